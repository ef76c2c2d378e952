// The drivers' opened source files and the entry check before each entry.
#include "engine/source_file.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/file_system_error.h"
#include "base/message_text.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

// The hook lives in a function-local static; an empty function means no call.
std::function<void(const fs::path&)>& beforeSourceOpen() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// Zero means no injected failure; any other value is used as an errno.
int& sourceOpenError() {
    static int value = 0;
    return value;
}

// The open of a source file with the test hooks.
platform::FileDescriptor openSource(const ScanEntry& entry, platform::OpenedFileStatus& status,
                                    std::error_code& error) {
    if (beforeSourceOpen()) beforeSourceOpen()(entry.path);
    // An injected failure leaves the same result as a real failed open: an empty descriptor,
    // zeroed status and an error code.
    if (sourceOpenError() != 0) {
        status = {};
        error = std::error_code(sourceOpenError(), std::generic_category());
        return {};
    }
    return platform::openRegularFileForReading(entry.path, platform::FinalLink::refuse, status, error);
}

}  // namespace

namespace detail {
void setBeforeSourceOpenForTesting(std::function<void(const fs::path&)> hook) {
    beforeSourceOpen() = std::move(hook);
}
void setSourceOpenErrorForTesting(int errnoValue) { sourceOpenError() = errnoValue; }
}  // namespace detail

// These codes mean the path no longer holds the regular file the scan saw; callers treat any other
// failure as the file being unreadable.
bool openFoundAnotherFile(const std::error_code& error) {
    return platform::isMissingPathError(error) || error == std::errc::is_a_directory ||
           error == std::errc::invalid_argument || error == std::errc::too_many_symbolic_link_levels;
}

SourceFile::SourceFile(const ScanEntry& entry, const char* unreadableMessage) : entry_(entry) {
    std::error_code error;
    platform::OpenedFileStatus status;
    fd_ = openSource(entry, status, error);
    // Tested before openFoundAnotherFile, which also accepts this code, so a link in the file's
    // place gets its own message rather than the changed-since-scan one.
    if (error == std::errc::too_many_symbolic_link_levels)
        throw std::runtime_error("Quelle wurde durch eine Verknuepfung ersetzt: " +
                                 escapeForMessage(entry.name));
    // Gone, or no longer a regular file: not the file the scan saw.
    if (openFoundAnotherFile(error))
        throw std::runtime_error(kChangedSinceScanMessage + escapeForMessage(entry.name));
    // An empty descriptor without an error code still counts as unreadable.
    if (error || !fd_) throw std::runtime_error(unreadableMessage + escapeForMessage(entry.name));
    // The comparison uses the status of the opened descriptor, so what was checked is what will be
    // read.
    if (!matchesScan(entry, status))
        throw std::runtime_error(kChangedSinceScanMessage + escapeForMessage(entry.name));
}

std::size_t SourceFile::read(std::uint8_t* data, std::size_t length) {
    return platform::readFully(fd_.get(), data, length).bytes;
}

// Reads the status of the open descriptor, not the path; a failed status query counts as changed.
bool SourceFile::unchangedSinceScan() const {
    std::error_code error;
    const platform::OpenedFileStatus status = platform::descriptorStatus(fd_.get(), error);
    return !error && matchesScan(entry_, status);
}

platform::FileDescriptor openSourceForStage(const ScanEntry& entry, platform::OpenedFileStatus& status,
                                            std::error_code* error) {
    std::error_code opened;
    platform::FileDescriptor fd = openSource(entry, status, opened);
    // A missing descriptor without an error code is reported as io_error, so a caller that passes
    // error always sees a nonzero code on failure.
    if (opened || !fd) {
        status = {};
        if (error != nullptr) *error = opened ? opened : std::make_error_code(std::errc::io_error);
        return {};
    }
    // Cleared on success so a value left from an earlier call does not read as a failure.
    if (error != nullptr) error->clear();
    return fd;
}

void checkEntryStillThere(const ScanEntry& entry) {
    std::error_code error;
    // The query does not follow links, so a link put in the entry's place is seen as a link and
    // not as its target.
    const platform::EntryKind kind = platform::entryKindNoFollow(entry.path, error);
    if (error) throw fileSystemError(pathToUtf8(entry.path), error);
    if (kind == platform::EntryKind::symbolicLink)
        throw std::runtime_error("Quelle wurde durch eine Verknuepfung ersetzt: " +
                                 escapeForMessage(entry.name));
    if (kind == platform::EntryKind::missing)
        throw std::runtime_error(kChangedSinceScanMessage + escapeForMessage(entry.name));
}

fs::path checkedSourceFolder(const fs::path& sourceIn) {
    std::error_code error;
    const fs::file_status status = fs::status(sourceIn, error);
    // A missing path is not an error here: its status is not a directory, so it gets the message
    // asking for an existing folder.
    if (error && !platform::isMissingPathError(error)) throw fileSystemError(pathToUtf8(sourceIn), error);
    if (!fs::is_directory(status)) throw std::runtime_error("Bitte ein vorhandenes Quellverzeichnis auswaehlen.");
    // is_directory above follows links, so a link to a folder passes it; this separate check
    // refuses that case.
    if (isReparsePoint(sourceIn))
        throw std::runtime_error("Quellverzeichnis darf keine Verknuepfung (symbolischer Link) sein.");
    // canonical yields the absolute, resolved form both drivers pack from; its failure is named by
    // the path as given.
    fs::path source = fs::canonical(sourceIn, error);
    if (error) throw fileSystemError(pathToUtf8(sourceIn), error);
    return source;
}

}  // namespace oxa

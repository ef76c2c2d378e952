// A source file opened by a compression driver for its one sequential pass,
// with the checks against what the scan saw, and the step before each entry
// that refuses a link or a vanished entry in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

#include "engine/source_scan.h"
#include "platform/files.h"

namespace oxa {

// Every check after the scan is made on what was opened (fstat of the
// descriptor), never again on the path, so nothing put in its place meanwhile
// is read or waited on: a link is not followed, and a FIFO or device is
// refused without blocking.
// Opening a scanned file finds it gone, of another type, or of another size,
// time or stamp than the scan saw (matchesScan).
inline constexpr char kChangedSinceScanMessage[] = "Quelldatei wurde nach der Analyse veraendert: ";

namespace detail {
// Test seam of both drivers: called with each source file's path right before it is opened
// for reading, after the checks of the scan, so a test can change the file at
// the last moment. An empty function switches it off.
void setBeforeSourceOpenForTesting(std::function<void(const std::filesystem::path&)> hook);
// Test seam of both drivers: every open of a source file fails with this
// errno value (0 switches it off), as an unreadable file would for a user
// whom the tests, running as root, cannot be.
void setSourceOpenErrorForTesting(int errnoValue);
}  // namespace detail

// Whether an open's failure shows that the entry is no longer the regular
// file the scan saw (gone, a link, another type), not that it cannot be read.
bool openFoundAnotherFile(const std::error_code& error);

class SourceFile {
  public:
    // Runs the test hook first. A link: "Quelle wurde durch eine Verknuepfung
    // ersetzt: " + name; gone, another type, or not as the scan saw it
    // (matchesScan): "Quelldatei wurde nach der Analyse veraendert: " + name;
    // any other failure: unreadableMessage + name.
    SourceFile(const ScanEntry& entry, const char* unreadableMessage);

    // Reads up to length bytes; fewer only at the end of the file.
    std::size_t read(std::uint8_t* data, std::size_t length);

    // Whether the opened file still has the scanned size, time and stamp.
    bool unchangedSinceScan() const;

  private:
    const ScanEntry& entry_;
    platform::FileDescriptor fd_;
};

// Opens the entry's file as SourceFile does (the test hooks first, a link at
// its name refused, no wait on a FIFO or device), for a stage that reads it
// on its own. Anything but a regular file, or any failure, gives an empty
// descriptor; status is then left zero, and error (when given) says why.
platform::FileDescriptor openSourceForStage(const ScanEntry& entry, platform::OpenedFileStatus& status,
                                            std::error_code* error = nullptr);

// A link in the entry's place is refused, and an entry that vanished since
// the scan is named as changed, like any other change.
void checkEntryStillThere(const ScanEntry& entry);

// The source folder both drivers pack, made canonical: it must be an existing
// folder and not itself a link ("Bitte ein vorhandenes Quellverzeichnis
// auswaehlen.", "Quellverzeichnis darf keine Verknuepfung (symbolischer
// Link) sein."); any other failure is the file-system error of the path.
std::filesystem::path checkedSourceFolder(const std::filesystem::path& sourceIn);

}  // namespace oxa

// Source scan: directory walk, refusals, skips, progress and the byte order.
#include "engine/source_scan.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "base/archive_names.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "engine/change_step_wait.h"
#include "engine/direct_container.h"
#include "platform/files.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

constexpr char kLinkRefusedMessage[] = "Verknuepfungen (symbolische Links) werden nicht archiviert: ";
constexpr char kUnsupportedTypeMessage[] = "Nicht unterstuetzter Dateityp: ";

std::string lowerCLocale(const std::string& text) {
    std::string lowered = text;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The stamp of a file the scan has just measured, taken last: every later
// check compares it with what it finds, so a change between the scan's
// queries is refused there like any other. A file that is no longer one
// here has vanished or been replaced during the walk.
platform::FileStamp scannedStamp(const fs::path& path) {
    std::error_code error;
    platform::OpenedFileStatus status;
    const platform::EntryKind kind = platform::entryKindNoFollow(path, status, error);
    if (error) throw fileSystemError(pathToUtf8(path), error);
    if (kind == platform::EntryKind::symbolicLink)
        throw std::runtime_error(kLinkRefusedMessage + escapeForMessage(pathToUtf8(path)));
    if (kind != platform::EntryKind::regularFile)
        throw std::runtime_error(kUnsupportedTypeMessage + escapeForMessage(pathToUtf8(path)));
    return status.stamp;
}

}  // namespace

bool matchesScan(const ScanEntry& entry, const platform::OpenedFileStatus& status) {
    return status.sizeBytes == entry.size && status.modificationSeconds == entry.mtime &&
           status.stamp == entry.stamp;
}

bool archiveNameLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
}

std::vector<ScanEntry> scanSourceDirectory(const fs::path& source, const Options& options,
                                           Progress& progress, const ProgressCallback& report,
                                           CancelFlag cancel) {
    std::vector<ScanEntry> entries;
    // Depth first, each folder's entry before its contents. One listing per
    // open folder, so a folder that cannot be opened or listed is known and
    // named; links are never followed.
    std::vector<std::pair<fs::path, fs::directory_iterator>> open;
    auto descend = [&](const fs::path& folder) {
        std::error_code error;
        fs::directory_iterator listing(folder, error);
        if (error) throw fileSystemError(pathToUtf8(folder), error);
        open.emplace_back(folder, std::move(listing));
    };
    descend(source);
    while (!open.empty()) {
        auto& [folder, listing] = open.back();
        if (listing == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::path path = listing->path();
        std::error_code walkError;
        listing.increment(walkError);
        if (walkError) throw fileSystemError(pathToUtf8(folder), walkError);

        throwIfCancelled(cancel);
        if (isReparsePoint(path))
            throw std::runtime_error(kLinkRefusedMessage + escapeForMessage(pathToUtf8(path)));

        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        fs::file_type type = status.type();
        if (error) {
            // Vanished meanwhile: neither folder nor file, refused below.
            if (!platform::isMissingPathError(error)) throw fileSystemError(pathToUtf8(path), error);
            type = fs::file_type::not_found;
        }
        const bool isDirectory = type == fs::file_type::directory;

        const std::string leaf = lowerCLocale(pathToUtf8(path.filename()));
        const bool skipCandidate =
            isDirectory ? leaf.find(".oxa.diagnose-") != std::string::npos
                        : type == fs::file_type::regular && leaf.size() >= 4 && endsWith(leaf, ".oxa");
        if (options.skipArchives && skipCandidate) continue;  // a skipped folder is not entered
        if (!isDirectory && type != fs::file_type::regular)
            throw std::runtime_error(kUnsupportedTypeMessage + escapeForMessage(pathToUtf8(path)));

        ScanEntry entry;
        entry.path = path;
        entry.name = pathToUtf8(path.lexically_relative(source));
        entry.isDirectory = isDirectory;
        if (!isDirectory) {
            const std::uintmax_t size = fs::file_size(path, error);
            if (error) throw fileSystemError(pathToUtf8(path), error);
            entry.size = static_cast<std::uint64_t>(size);
        }
        entry.mtime = fileTimeSeconds(path);
        if (!isDirectory) entry.stamp = scannedStamp(path);
        validateArchivePath(entry.name);
        // Every reader refuses these times, so no archive may carry one.
        if (!isValidFileTimeSeconds(entry.mtime))
            throw std::runtime_error("Ungueltiger Zeitstempel: " + escapeForMessage(entry.name));

        if (entry.size > UINT64_MAX - progress.total) throw std::runtime_error("Groessenueberlauf.");
        progress.total += entry.size;
        if (!isDirectory) progress.fileCount += 1;
        progress.item = entry.name;
        entries.push_back(std::move(entry));
        if (entries.size() > options.maxEntries) throw std::runtime_error("Zu viele Archiveintraege.");
        if (report) report(progress);
        if (isDirectory) descend(path);
    }

    std::sort(entries.begin(), entries.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return archiveNameLess(a.name, b.name);
    });
    // The readers refuse names equal up to ASCII case; the later name in
    // archive order is the one named.
    std::unordered_set<std::string> lowered;
    for (const ScanEntry& entry : entries)
        if (!lowered.insert(asciiLower(entry.name)).second)
            throw std::runtime_error("Doppelter Archivpfad: " + escapeForMessage(entry.name));
    // No file is read within the clock step of its last change, where a
    // write would leave its stamp as the scan saw it. The wait is part of
    // the scan: it reports and sees the cancel flag as the walk does.
    waitPastScannedChanges(entries, [&] {
        throwIfCancelled(cancel);
        if (report) report(progress);
    });
    return entries;
}

}  // namespace oxa

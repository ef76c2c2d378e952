// The source scan: one flat list of the directories and regular files below a
// source folder, with archive names, sizes and modification times, sorted by
// name as bytes. Its order is the entry order of every archive and of the
// source digest. Links and every other file type are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/records.h"
#include "platform/files.h"

namespace oxa {

struct ScanEntry {
    std::filesystem::path path;  // source folder joined with the relative path
    std::string name;            // archive name: UTF-8, "/" separators
    bool isDirectory = false;
    std::uint64_t size = 0;      // 0 for a directory
    std::int64_t mtime = 0;      // Unix seconds
    // A file's identity and times to the nanosecond, from an lstat right
    // after its size and time; never stored, only compared (zero for a folder).
    platform::FileStamp stamp;
};

// Whether a status of the entry's file (from its descriptor or its path) is
// of the file and state the scan saw: the same size, time and stamp. A file
// rewritten in place with the same size within the second of its last
// change, or with its time put back, fails this by its status-change time.
bool matchesScan(const ScanEntry& entry, const platform::OpenedFileStatus& status);

// Byte-wise order of archive names: unsigned bytes over the common length,
// then the shorter name first.
bool archiveNameLess(const std::string& a, const std::string& b);

// source: canonical path of an existing directory that is no link. Updates
// progress.total, progress.fileCount and progress.item and calls report after
// every accepted entry. Refuses names that collide when ASCII letters are
// lowered ("Doppelter Archivpfad: ") and times the readers would refuse
// ("Ungueltiger Zeitstempel: "), so that every scanned tree can be read back.
// A folder that cannot be opened or listed, and a failed status or size
// query, end the scan with "Dateisystemfehler (Windows-Fehler " + code + "): "
// + that path. Before it returns it waits, where a file changed a moment ago,
// until the clock that stamps file times is a step past every file's last
// change (waitPastScannedChanges), so that no write during a later read can
// leave a file's stamp as the scan saw it.
std::vector<ScanEntry> scanSourceDirectory(const std::filesystem::path& source,
                                           const Options& options, Progress& progress,
                                           const ProgressCallback& report, CancelFlag cancel);

}  // namespace oxa

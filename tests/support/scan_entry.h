// The entry the source scan gives a file or folder a test has written: its
// size, time and stamp from one lstat, as every check after the scan
// compares them.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "engine/source_scan.h"
#include "platform/files.h"

namespace oxa::test {

inline ScanEntry scanEntryOf(const std::filesystem::path& path, const std::string& name) {
    std::error_code error;
    platform::OpenedFileStatus status;
    const platform::EntryKind kind = platform::entryKindNoFollow(path, status, error);
    if (error || (kind != platform::EntryKind::regularFile && kind != platform::EntryKind::directory))
        throw std::runtime_error("no file or folder to scan: " + path.string());
    ScanEntry e;
    e.path = path;
    e.name = name;
    e.isDirectory = kind == platform::EntryKind::directory;
    e.mtime = status.modificationSeconds;
    if (!e.isDirectory) {
        e.size = status.sizeBytes;
        e.stamp = status.stamp;
    }
    return e;
}

}  // namespace oxa::test

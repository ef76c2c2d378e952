// Shared test views of a restored tree: the relative names below a folder,
// and every entry with its kind, bytes and modification time, so two trees
// compare with ==.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "support/test_files.h"

namespace oxa::test {

inline std::set<std::string> treeNames(const std::filesystem::path& root) {
    std::set<std::string> names;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        names.insert(it->path().lexically_relative(root).string());
    return names;
}

struct TreeEntry {
    bool folder = false;
    std::vector<std::uint8_t> bytes;
    std::int64_t time = 0;
    bool operator==(const TreeEntry&) const = default;
};

// Every file and folder below root: relative name -> (is folder, bytes, time).
inline std::map<std::string, TreeEntry> snapshot(const std::filesystem::path& root) {
    std::map<std::string, TreeEntry> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        TreeEntry e;
        e.folder = entry.is_directory();
        if (!e.folder) e.bytes = readFile(entry.path());
        e.time = fileTimeSeconds(entry.path());
        out[std::filesystem::relative(entry.path(), root).string()] = e;
    }
    return out;
}

}  // namespace oxa::test

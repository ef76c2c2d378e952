// The rules between the entry names of one archive, shared by every container
// version: each name valid, no two names equal once ASCII letters are lowered,
// and every parent an earlier directory entry. Only the lowered names stay in
// memory.
#pragma once

#include <string>
#include <unordered_set>

namespace oxa {

// ASCII letters lowered, every other byte unchanged.
std::string asciiLower(const std::string& name);

class EntryPathSet {
  public:
    // Checks name against the earlier entries and records it: the messages of
    // validateArchivePath, duplicatePrefix + name for a name met before, and
    // "Elternverzeichnis fehlt im Archiv: " + name when the part before the
    // last "/" is not an earlier directory. Returns the lowered parent name
    // ("" for a top-level entry).
    std::string admit(const std::string& name, bool isDirectory, const char* duplicatePrefix);

  private:
    std::unordered_set<std::string> names_;
    std::unordered_set<std::string> directories_;
};

}  // namespace oxa

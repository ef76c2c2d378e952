// Name rules between the entries of one archive.
#include "engine/entry_paths.h"

#include <stdexcept>
#include <utility>

#include "base/archive_names.h"
#include "base/message_text.h"

namespace oxa {

std::string asciiLower(const std::string& name) {
    std::string lowered = name;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

std::string EntryPathSet::admit(const std::string& name, bool isDirectory, const char* duplicatePrefix) {
    validateArchivePath(name);
    std::string lowered = asciiLower(name);
    if (names_.count(lowered) != 0) throw std::runtime_error(duplicatePrefix + escapeForMessage(name));
    std::string parent;
    const std::size_t slash = lowered.rfind('/');
    if (slash != std::string::npos) {
        parent = lowered.substr(0, slash);
        if (directories_.count(parent) == 0)
            throw std::runtime_error("Elternverzeichnis fehlt im Archiv: " + escapeForMessage(name));
    }
    if (isDirectory) directories_.insert(lowered);
    names_.insert(std::move(lowered));
    return parent;
}

}  // namespace oxa

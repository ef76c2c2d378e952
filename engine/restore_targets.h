// The destination side of every restore: a restored file created exclusively
// (never truncating what appeared meanwhile, never following a link at its
// name), and the status queries that decide whether a target may be made.
// Failures name the entry by its archive name, never by a path in a work folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace oxa {

// The texts a container version gives the three failures of a restored file;
// each is followed by the entry's archive name.
struct RestoredFileMessages {
    const char* create;
    const char* write;
    const char* close;
};

class RestoredFile {
  public:
    RestoredFile(const std::filesystem::path& target, const std::string& name,
                 const RestoredFileMessages& messages);
    RestoredFile(const RestoredFile&) = delete;
    RestoredFile& operator=(const RestoredFile&) = delete;
    ~RestoredFile();

    void write(const std::uint8_t* data, std::size_t length);
    void close();

  private:
    std::string name_;
    RestoredFileMessages messages_;
    int fd_ = -1;
};

// True when something exists at target (links followed) or target is a link
// (even a dangling one). Query errors other than a missing path raise the
// file-system error naming subject.
bool existsOrIsLink(const std::filesystem::path& target, const std::string& subject);

// True for an existing directory (links followed); errors as above.
bool isExistingDirectory(const std::filesystem::path& path, const std::string& subject);

// The part of an archive name behind its last "/".
std::string lastComponent(const std::string& name);

}  // namespace oxa

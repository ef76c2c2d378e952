// The destination side of every restore: a restored file created exclusively
// (never truncating what appeared meanwhile, never following a link at its
// name), the folders made so far, and the status queries that decide whether
// a target may be made.
// Failures name the entry by its archive name, never by a path in a work folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// The folders one restore has made below its destination, each known by the
// offset of its entry's record (the parent the name rules found, see
// EntryPathSet). Children are placed in the folder actually created for their
// case-folded parent, whatever case their own name gives it; the folders'
// times are set once every entry exists. Each folder keeps only its own last
// component and its parent, so memory follows the folders' count and not the
// length of their paths; a path is joined again when it is asked for.
class RestoredFolders {
  public:
    explicit RestoredFolders(std::filesystem::path destination) : destination_(std::move(destination)) {}

    // The folder made for the entry whose record is at parentRecord (the
    // destination for kTopLevelParent). Asking for a folder not made is a
    // programming error: std::out_of_range.
    std::filesystem::path folderOf(std::uint64_t parentRecord) const;

    // Creates the folder entry `name` at target (folderOf(parentRecord) and
    // one component more), which must not exist yet. Records come in archive
    // order: each offset above the one before.
    void create(std::uint64_t record, std::uint64_t parentRecord, const std::filesystem::path& target,
                const std::string& name, std::int64_t mtime);

    // Deepest folders first, so that setting a time never changes one set
    // before.
    void setTimes() const;

  private:
    // No parent index: the folder lies in the destination itself.
    static constexpr std::size_t kInDestination = SIZE_MAX;
    struct Made {
        std::uint64_t record;
        std::size_t parent;  // index into made_, or kInDestination
        std::filesystem::path component;
        std::int64_t mtime;
    };
    std::size_t indexOf(std::uint64_t record) const;
    std::filesystem::path pathOf(std::size_t index) const;

    std::filesystem::path destination_;
    // Sorted by record: made in archive order.
    std::vector<Made> made_;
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

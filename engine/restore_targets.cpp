// Restored files and folders and the target status queries.
#include "engine/restore_targets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/archive_names.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "engine/entry_paths.h"
#include "platform/files.h"

namespace oxa {
namespace fs = std::filesystem;

// Binary search is valid because create refuses any record not above the last, so made_ stays
// sorted by record; a record never created throws out_of_range instead of yielding a wrong folder.
std::size_t RestoredFolders::indexOf(std::uint64_t record) const {
    if (record == kTopLevelParent) return kInDestination;
    const auto found = std::lower_bound(made_.begin(), made_.end(), record,
                                        [](const Made& made, std::uint64_t r) { return made.record < r; });
    if (found == made_.end() || found->record != record) throw std::out_of_range("restored folder");
    return static_cast<std::size_t>(found - made_.begin());
}

// Collects indices from the folder up to one lying in the destination, then appends components
// outermost first; a folder at index 2 whose parent is index 0 gives destination /
// made_[0].component / made_[2].component.
fs::path RestoredFolders::pathOf(std::size_t index) const {
    std::vector<std::size_t> chain;
    for (std::size_t i = index; i != kInDestination; i = made_[i].parent) chain.push_back(i);
    fs::path path = destination_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path /= made_[*it].component;
    return path;
}

fs::path RestoredFolders::folderOf(std::uint64_t parentRecord) const { return pathOf(indexOf(parentRecord)); }

void RestoredFolders::create(std::uint64_t record, std::uint64_t parentRecord, const fs::path& target,
                             const std::string& name, std::int64_t mtime) {
    // The order check runs before anything is created, keeping indexOf's search valid; a repeated
    // or lower record throws logic_error.
    if (!made_.empty() && record <= made_.back().record) throw std::logic_error("restored folder order");
    const std::size_t parent = indexOf(parentRecord);
    std::error_code error;
    // create_directory returns false without an error code when something already exists at
    // target, so that case gets its own message.
    if (!fs::create_directory(target, error)) {
        if (error) throw fileSystemError(name, error);
        throw std::runtime_error("Verzeichnis nicht erstellbar.");
    }
    // Only the last component is stored; pathOf joins the full path again from the parent chain.
    made_.push_back(Made{record, parent, target.filename(), mtime});
}

void RestoredFolders::setTimes() const {
    // A parent is always made before its children, so walking made_ backwards sets every child's
    // time before its parent's.
    for (std::size_t i = made_.size(); i-- > 0;) setFileTimeSeconds(pathOf(i), made_[i].mtime);
}

RestoredFile::RestoredFile(const fs::path& target, const std::string& name,
                           const RestoredFileMessages& messages)
    : name_(name), messages_(messages) {
    // O_EXCL fails if anything appeared at target and O_NOFOLLOW refuses a link there, so nothing
    // existing is truncated or followed; the umask narrows 0666.
    fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error(messages_.create + escapeForMessage(name_));
}

RestoredFile::~RestoredFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RestoredFile::write(const std::uint8_t* data, std::size_t length) {
    // write may take fewer bytes than asked; the loop resumes after them, retries on EINTR, and
    // treats a zero-byte write as a failure so it cannot spin forever.
    while (length > 0) {
        const ssize_t written = ::write(fd_, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::runtime_error(messages_.write + escapeForMessage(name_));
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void RestoredFile::close() {
    // fd_ is cleared before closing, so the destructor never closes this descriptor again, even
    // when close fails and throws.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw std::runtime_error(messages_.close + escapeForMessage(name_));
}

bool existsOrIsLink(const fs::path& target, const std::string& subject) {
    std::error_code error;
    // status follows links, so a dangling link reads as missing here; symlink_status below then
    // finds the link itself.
    const fs::file_status followed = fs::status(target, error);
    if (error && !platform::isMissingPathError(error)) throw fileSystemError(subject, error);
    if (fs::exists(followed)) return true;
    const fs::file_status own = fs::symlink_status(target, error);
    if (error && !platform::isMissingPathError(error)) throw fileSystemError(subject, error);
    return fs::is_symlink(own);
}

bool isExistingDirectory(const fs::path& path, const std::string& subject) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error && !platform::isMissingPathError(error)) throw fileSystemError(subject, error);
    return fs::is_directory(status);
}

std::string lastComponent(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace oxa

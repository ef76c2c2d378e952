// Restored files and folders and the target status queries.
#include "engine/restore_targets.h"

#include <fcntl.h>
#include <unistd.h>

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

const fs::path& RestoredFolders::folderOf(const std::string& parentKey) const {
    return parentKey.empty() ? destination_ : byKey_.at(parentKey);
}

void RestoredFolders::create(const fs::path& target, const std::string& name, std::int64_t mtime) {
    std::error_code error;
    if (!fs::create_directory(target, error)) {
        if (error) throw fileSystemError(name, error);
        throw std::runtime_error("Verzeichnis nicht erstellbar.");
    }
    byKey_.emplace(asciiLower(name), target);
    times_.emplace_back(target, mtime);
}

void RestoredFolders::setTimes() const {
    for (auto it = times_.rbegin(); it != times_.rend(); ++it) setFileTimeSeconds(it->first, it->second);
}

RestoredFile::RestoredFile(const fs::path& target, const std::string& name,
                           const RestoredFileMessages& messages)
    : name_(name), messages_(messages) {
    fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error(messages_.create + escapeForMessage(name_));
}

RestoredFile::~RestoredFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RestoredFile::write(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd_, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::runtime_error(messages_.write + escapeForMessage(name_));
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void RestoredFile::close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw std::runtime_error(messages_.close + escapeForMessage(name_));
}

bool existsOrIsLink(const fs::path& target, const std::string& subject) {
    std::error_code error;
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

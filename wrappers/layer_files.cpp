// POSIX file access of the encryption and protection layers.
#include "wrappers/layer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/archive_names.h"
#include "base/file_system_error.h"

namespace oxa::layers {

// On any failure fd_, size_ and position_ keep their earlier values; only a successful open
// replaces them and resets the sequential position to 0.
bool InputFile::open(const std::filesystem::path& path) noexcept {
    // Never waits in the open: a FIFO or a device is refused like a folder.
    std::error_code ec;
    platform::OpenedFileStatus status;
    // The final link of path is followed, so a symlink to a regular file is accepted.
    platform::FileDescriptor fd =
        platform::openRegularFileForReading(path, platform::FinalLink::follow, status, ec);
    if (ec || !fd) return false;
    fd_ = std::move(fd);
    // The size is taken from the status read at open time and is not refreshed, so later growth of
    // the file does not show in size().
    size_ = status.sizeBytes;
    position_ = 0;
    return true;
}

std::size_t InputFile::read(void* data, std::size_t n, bool& error) noexcept {
    error = false;
    // position_ advances by whatever count came back, even when the failed flag is set, so a
    // partial read still moves the cursor.
    const platform::ReadOutcome read = platform::readFullyAt(fd_.get(), position_, data, n);
    error = read.failed;
    position_ += read.bytes;
    return read.bytes;
}

bool InputFile::readExact(void* data, std::size_t n) noexcept {
    bool error = false;
    return read(data, n, error) == n && !error;
}

bool InputFile::atEnd() noexcept {
    std::uint8_t probe;
    bool error = false;
    // When a byte is still there it is consumed, so position_ moves on by one.
    return read(&probe, 1, error) == 0 && !error;
}

bool InputFile::readAt(std::uint64_t offset, void* data, std::size_t n) noexcept {
    // The sequential position is saved and restored around readExact, which reads at position_;
    // this is why readAt leaves seek() state unchanged.
    const std::uint64_t saved = position_;
    position_ = offset;
    const bool ok = readExact(data, n);
    position_ = saved;
    return ok;
}

bool OutputFile::create(const std::filesystem::path& path, std::error_code& ec) noexcept {
    fd_ = platform::createExclusiveFile(path, ec);
    // Both checks are needed: ec reports the failure, and the descriptor must also be valid.
    return !ec && static_cast<bool>(fd_);
}

namespace {

// Hands the n bytes to put(bytes, count, done) until all are written; put
// returns what write(2) does, done is the count already written. Interrupted
// calls are repeated; an error or a call that writes nothing fails.
template <class Put>
bool putAll(const void* data, std::size_t n, Put&& put) noexcept {
    // Example: n = 10 and the first call writes 6, so done = 6 and the next call is put(in + 6, 4,
    // 6).
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = put(in + done, n - done, done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A call that writes nothing would repeat forever, so it counts as a failure.
        if (w == 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

bool OutputFile::writeAll(const void* data, std::size_t n) noexcept {
    return putAll(data, n, [&](const std::uint8_t* in, std::size_t count, std::size_t) {
        // Writes at the descriptor's current offset; done is not needed because write(2) advances
        // that offset itself.
        return ::write(fd_.get(), in, count);
    });
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t n) noexcept {
    return putAll(data, n, [&](const std::uint8_t* in, std::size_t count, std::size_t done) {
        // pwrite leaves the file offset unchanged, so the target offset is offset + done; for
        // example, offset 100 after 6 bytes resumes at 106.
        return ::pwrite(fd_.get(), in, count, static_cast<off_t>(offset + done));
    });
}

bool OutputFile::currentSize(std::uint64_t& size) const noexcept {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool OutputFile::flush() noexcept { return ::fsync(fd_.get()) == 0; }

bool OutputFile::close() noexcept { return fd_.close() == 0; }

bool pathTaken(const std::filesystem::path& path) {
    std::error_code ec;
    const platform::EntryKind kind = platform::entryKindNoFollow(path, ec);
    // The final link is not followed, so a dangling link still counts as taken.
    if (ec) throw fileSystemError(pathToUtf8(path), ec);
    return kind != platform::EntryKind::missing;
}

std::uint64_t freeSpaceFor(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "out.oxa" has no parent, so the current directory is queried.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    const std::uint64_t free = platform::availableBytes(folder, ec);
    if (ec) throw fileSystemError(pathToUtf8(folder), ec);
    return free;
}

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path result = path;
    // += appends to the last name with no separator: "a/out" with ".mirror-read" gives
    // "a/out.mirror-read".
    result += suffix;
    return result;
}

}  // namespace oxa::layers

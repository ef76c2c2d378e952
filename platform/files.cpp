// Linux file services: exclusive private creation, durable no-replace
// publication, lstat link checks, modification times, free space and the
// errno -> Windows error code table.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace oxa::platform {
namespace {

constinit std::atomic<bool> renameNoReplaceUnavailable{false};
// Answers availableBytes in place of the volume when set (tests only).
constinit std::atomic<AvailableBytesProbe> availableBytesProbe{nullptr};
// Called after every path a publication has synced (tests only).
constinit std::atomic<SyncedPathHook> syncedPathHook{nullptr};

// Threads that issue the fsyncs of a published folder at most.
constexpr std::size_t kMaxSyncThreads = 8;

std::error_code errnoCode(int value) { return std::error_code(value, std::generic_category()); }

void setErrno(std::error_code& ec) { ec = errnoCode(errno); }

// open() retried on EINTR.
int openRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int fsyncRetry(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// fsync of the entry at path, opened without following a link.
void syncPath(const std::string& path, int extraFlags, std::error_code& ec) {
    FileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extraFlags));
    if (!fd) return setErrno(ec);
    if (fsyncRetry(fd.get()) != 0) return setErrno(ec);
    if (const int err = fd.close(); err != 0) ec = errnoCode(err);
}

bool stopRequested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// What a publication syncs before its move: the sync itself, then the test
// hook with the number of paths synced so far.
class PublicationSync {
  public:
    explicit PublicationSync(const std::atomic<bool>* stop) : stop_(stop) {}

    bool stopped() const { return stopRequested(stop_); }

    void sync(const std::string& path, int extraFlags, std::error_code& ec) {
        syncPath(path, extraFlags, ec);
        if (ec) return;
        const std::size_t count = synced_.fetch_add(1) + 1;
        if (const SyncedPathHook hook = syncedPathHook.load()) hook(count);
    }

  private:
    const std::atomic<bool>* stop_;
    std::atomic<std::size_t> synced_{0};
};

// The regular files and the folders below dir (links are not followed),
// each folder after everything inside it.
void listTree(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& folders,
              std::error_code& ec) {
    const int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return setErrno(ec);
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        setErrno(ec);
        ::close(fd);
        return;
    }
    std::vector<std::string> subfolders;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) setErrno(ec);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = dir + "/" + name;
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0) {
            setErrno(ec);
            break;
        }
        if (S_ISDIR(st.st_mode))
            subfolders.push_back(std::move(child));
        else if (S_ISREG(st.st_mode))
            files.push_back(std::move(child));
    }
    ::closedir(listing);
    for (const std::string& folder : subfolders) {
        if (ec) return;
        listTree(folder, files, folders, ec);
        if (!ec) folders.push_back(folder);
    }
}

// Every fsync is its own cache flush on most disks, so one file after the
// other costs a flush each; issued from several threads at once the device
// serves the waiting flushes together. The first failure is reported and
// stops the rest; a stop request is looked at before every path and ends
// the rest with ECANCELED.
void syncAll(const std::vector<std::string>& paths, int extraFlags, PublicationSync& sync,
             std::error_code& ec) {
    constexpr std::size_t kPathsPerThread = 16;
    const std::size_t threads =
        std::min<std::size_t>({kMaxSyncThreads, (paths.size() + kPathsPerThread - 1) / kPathsPerThread,
                               std::max(1u, std::thread::hardware_concurrency())});
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex firstErrorLock;
    auto work = [&] {
        std::error_code own;
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < paths.size();) {
            if (sync.stopped())
                own = errnoCode(ECANCELED);
            else
                sync.sync(paths[i], extraFlags, own);
            if (own) {
                const std::lock_guard<std::mutex> hold(firstErrorLock);
                if (!failed.exchange(true)) ec = own;
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads only make it slower.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
}

// fsync of every regular file and folder below dir (links are not followed),
// then of dir itself.
void syncTree(const std::string& dir, PublicationSync& sync, std::error_code& ec) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    listTree(dir, files, folders, ec);
    if (ec) return;
    syncAll(files, 0, sync, ec);
    if (ec) return;
    syncAll(folders, O_DIRECTORY, sync, ec);
    if (ec) return;
    if (sync.stopped()) {
        ec = errnoCode(ECANCELED);
        return;
    }
    sync.sync(dir, O_DIRECTORY, ec);
}

OpenedFileStatus statusOf(const struct stat& st) {
    OpenedFileStatus status;
    status.sizeBytes = static_cast<uint64_t>(st.st_size);
    // tv_nsec is never negative, so tv_sec is the time rounded down.
    status.modificationSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    status.stamp.device = static_cast<uint64_t>(st.st_dev);
    status.stamp.inode = static_cast<uint64_t>(st.st_ino);
    status.stamp.modificationNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    status.stamp.changeSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
    status.stamp.changeNanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    return status;
}

std::string parentOf(const std::filesystem::path& p) {
    const auto parent = p.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

uint32_t windowsErrorCode(int errnoValue) noexcept {
    switch (errnoValue) {
        case EEXIST:
        case ENOTEMPTY:
            return kWinAlreadyExists;
        case ENOENT:
            return kWinFileNotFound;
        case ENOTDIR:
            return kWinPathNotFound;
        case EACCES:
        case EPERM:
            return kWinAccessDenied;
        case EBUSY:
        case ETXTBSY:
            return kWinSharingViolation;
        case EXDEV:
            return kWinNotSameDevice;
        case ENOSPC:
            return kWinDiskFull;
        case ENAMETOOLONG:
            return kWinFilenameTooLong;
        case EINVAL:
            return kWinInvalidParameter;
        default:
            return kWinIoDevice;
    }
}

uint32_t windowsErrorCode(const std::error_code& ec) noexcept {
    if (!ec) return 0;
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return windowsErrorCode(ec.value());
    return kWinIoDevice;
}

bool isMissingPathError(const std::error_code& ec) noexcept {
    const uint32_t code = windowsErrorCode(ec);
    return code == kWinFileNotFound || code == kWinPathNotFound;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close reports EINTR; never retry.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

FileDescriptor createExclusiveFile(const std::filesystem::path& p, std::error_code& ec) noexcept {
    ec.clear();
    // O_EXCL also refuses a link at p, dangling or not, without following it.
    FileDescriptor fd(openRetry(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) setErrno(ec);
    return fd;
}

FileDescriptor openRegularFileForReading(const std::filesystem::path& p, FinalLink link,
                                         OpenedFileStatus& status, std::error_code& ec) noexcept {
    ec.clear();
    status = {};
    const int linkFlag = link == FinalLink::refuse ? O_NOFOLLOW : 0;
    FileDescriptor fd(openRetry(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | linkFlag));
    if (!fd) {
        setErrno(ec);
        return fd;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        setErrno(ec);
        return FileDescriptor();
    }
    if (!S_ISREG(st.st_mode)) {
        ec = errnoCode(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return FileDescriptor();
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        setErrno(ec);
        return FileDescriptor();
    }
    status = statusOf(st);
    return fd;
}

namespace {

// One read of at most 1 GiB per call, whatever the length: some kernels
// refuse or shorten larger counts anyway.
constexpr std::size_t kLargestSingleRead = std::size_t{1} << 30;

template <typename ReadOnce>
ReadOutcome readUntilDone(void* data, std::size_t length, ReadOnce readOnce) noexcept {
    ReadOutcome outcome;
    auto* out = static_cast<unsigned char*>(data);
    while (outcome.bytes < length) {
        const std::size_t piece = std::min(length - outcome.bytes, kLargestSingleRead);
        const ssize_t got = readOnce(out + outcome.bytes, piece, outcome.bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) outcome.failed = true;
        if (got <= 0) break;
        outcome.bytes += static_cast<std::size_t>(got);
    }
    return outcome;
}

}  // namespace

ReadOutcome readFully(int fd, void* data, std::size_t length) noexcept {
    return readUntilDone(data, length, [fd](unsigned char* at, std::size_t piece, std::size_t) {
        return ::read(fd, at, piece);
    });
}

ReadOutcome readFullyAt(int fd, uint64_t offset, void* data, std::size_t length) noexcept {
    constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > kLargestOffset || length > kLargestOffset - offset) return ReadOutcome{0, true};
    return readUntilDone(data, length, [fd, offset](unsigned char* at, std::size_t piece, std::size_t done) {
        return ::pread(fd, at, piece, static_cast<off_t>(offset + done));
    });
}

OpenedFileStatus descriptorStatus(int fd, std::error_code& ec) noexcept {
    ec.clear();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        setErrno(ec);
        return {};
    }
    return statusOf(st);
}

void createPrivateDirectory(const std::filesystem::path& p, std::error_code& ec) noexcept {
    ec.clear();
    if (::mkdir(p.c_str(), 0700) != 0) setErrno(ec);
}

void syncDescriptor(int fd, std::error_code& ec) noexcept {
    ec.clear();
    if (fsyncRetry(fd) != 0) setErrno(ec);
}

void syncFile(const std::filesystem::path& p, std::error_code& ec) noexcept {
    ec.clear();
    try {
        syncPath(p.string(), 0, ec);
    } catch (...) {
        ec = errnoCode(ENOMEM);
    }
}

void syncDirectory(const std::filesystem::path& p, std::error_code& ec) noexcept {
    ec.clear();
    try {
        syncPath(p.string(), O_DIRECTORY, ec);
    } catch (...) {
        ec = errnoCode(ENOMEM);
    }
}

void publishNoReplace(const std::filesystem::path& work, const std::filesystem::path& target,
                      std::error_code& ec, const std::atomic<bool>* stop) noexcept {
    ec.clear();
    try {
        struct stat st;
        if (::lstat(work.c_str(), &st) != 0) return setErrno(ec);
        const bool isFolder = S_ISDIR(st.st_mode);
        if (!isFolder && !S_ISREG(st.st_mode)) {
            ec = errnoCode(EINVAL);  // only files and folders are published
            return;
        }

        // The content must be on disk before the name appears.
        PublicationSync sync(stop);
        if (isFolder)
            syncTree(work.string(), sync, ec);
        else
            sync.sync(work.string(), 0, ec);
        if (ec) return;
        // The last point where a stop leaves nothing published: after the
        // move the output is in place and the publication has happened.
        if (sync.stopped()) {
            ec = errnoCode(ECANCELED);
            return;
        }

        int rc = -1;
        int err = EINVAL;
        if (!renameNoReplaceUnavailable.load(std::memory_order_relaxed)) {
            rc = ::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            err = rc == 0 ? 0 : errno;
        }
        if (rc != 0 && (err == EINVAL || err == ENOSYS)) {
            // The file system cannot refuse a replacing rename. A hard link
            // refuses an existing target by itself; a folder cannot be moved
            // safely that way.
            if (isFolder) {
                ec = errnoCode(EINVAL);
                return;
            }
            if (::link(work.c_str(), target.c_str()) != 0) return setErrno(ec);
            // The target is in place; a work name left behind is removed with
            // the work folder, so a failing unlink does not undo publication.
            (void)::unlink(work.c_str());
        } else if (rc != 0) {
            ec = errnoCode(err);
            return;
        }

        // Make the new name durable where the folder can be synced. The move
        // has happened: the output is in place, and reporting a failure now
        // would only make a retry find its own output as "already there".
        std::error_code syncError;
        syncPath(parentOf(target), O_DIRECTORY, syncError);
    } catch (...) {
        ec = errnoCode(ENOMEM);
    }
}

EntryKind entryKindNoFollow(const std::filesystem::path& p, OpenedFileStatus& status,
                            std::error_code& ec) noexcept {
    ec.clear();
    status = {};
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) setErrno(ec);
        return EntryKind::missing;
    }
    if (S_ISLNK(st.st_mode)) return EntryKind::symbolicLink;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EntryKind::other;
    status = statusOf(st);
    return S_ISREG(st.st_mode) ? EntryKind::regularFile : EntryKind::directory;
}

EntryKind entryKindNoFollow(const std::filesystem::path& p, std::error_code& ec) noexcept {
    OpenedFileStatus status;
    return entryKindNoFollow(p, status, ec);
}

bool isSymbolicLink(const std::filesystem::path& p, std::error_code& ec) noexcept {
    return entryKindNoFollow(p, ec) == EntryKind::symbolicLink;
}

int64_t modificationTimeSeconds(const std::filesystem::path& p, std::error_code& ec) noexcept {
    ec.clear();
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        setErrno(ec);
        return 0;
    }
    // tv_nsec is never negative, so tv_sec is the time rounded down.
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

SetTimeOutcome setModificationTimeSeconds(const std::filesystem::path& p, int64_t seconds,
                                          std::error_code& ec) noexcept {
    ec.clear();
    FileDescriptor fd(openRetry(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        setErrno(ec);
        return SetTimeOutcome::openFailed;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // access time stays
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    if (::futimens(fd.get(), times) != 0) {
        setErrno(ec);
        return SetTimeOutcome::setFailed;
    }
    return SetTimeOutcome::done;
}

uint64_t availableBytes(const std::filesystem::path& p, std::error_code& ec) noexcept {
    ec.clear();
    if (const AvailableBytesProbe probe = availableBytesProbe.load(std::memory_order_acquire))
        return probe(p, ec);
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) != 0) {
        setErrno(ec);
        return 0;
    }
    const uint64_t blocks = vfs.f_bavail;
    const uint64_t blockBytes = vfs.f_frsize;
    if (blockBytes != 0 && blocks > std::numeric_limits<uint64_t>::max() / blockBytes)
        return std::numeric_limits<uint64_t>::max();
    return blocks * blockBytes;
}

namespace detail {
void setRenameNoReplaceUnavailableForTesting(bool unavailable) noexcept {
    renameNoReplaceUnavailable.store(unavailable, std::memory_order_relaxed);
}

void setSyncedPathHookForTesting(SyncedPathHook hook) noexcept { syncedPathHook.store(hook); }

void setAvailableBytesProbeForTesting(AvailableBytesProbe probe) noexcept {
    availableBytesProbe.store(probe, std::memory_order_release);
}
}  // namespace detail

}  // namespace oxa::platform

// File-system services the engine needs from Linux: exclusive creation of
// private work files and folders, publication by a durable move that never
// replaces anything, full reads that survive signals, link checks without
// following links, modification times, free space, and the Windows error
// code that messages quote for an errno value. Uses nothing else of ours.
// Functions taking std::error_code& never throw; the code is an errno value
// in std::generic_category().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace oxa::platform {

// Windows error codes quoted in messages.
inline constexpr uint32_t kWinFileNotFound = 2;
inline constexpr uint32_t kWinPathNotFound = 3;
inline constexpr uint32_t kWinAccessDenied = 5;
inline constexpr uint32_t kWinNotSameDevice = 17;
inline constexpr uint32_t kWinSharingViolation = 32;
inline constexpr uint32_t kWinInvalidParameter = 87;
inline constexpr uint32_t kWinDiskFull = 112;
inline constexpr uint32_t kWinAlreadyExists = 183;
inline constexpr uint32_t kWinFilenameTooLong = 206;
inline constexpr uint32_t kWinIoDevice = 1117;

// The Windows error code equivalent to an errno value:
// EEXIST/ENOTEMPTY 183, ENOENT 2, ENOTDIR 3, EACCES/EPERM 5, EBUSY/ETXTBSY 32,
// EXDEV 17, ENOSPC 112, ENAMETOOLONG 206, EINVAL 87, anything else 1117.
uint32_t windowsErrorCode(int errnoValue) noexcept;

// Same for an error code: generic and system category values are errno
// values; anything else (or no error) maps as an unknown errno (1117), except
// that an empty code gives 0.
uint32_t windowsErrorCode(const std::error_code& ec) noexcept;

// True when ec says that the path does not exist: the errors whose Windows
// code is "file not found" (2) or "path not found" (3), that is ENOENT and
// ENOTDIR (a file where a folder was expected on the way). Every "is it
// missing?" decision uses this one rule.
bool isMissingPathError(const std::error_code& ec) noexcept;

// Owner of a POSIX file descriptor (closed on destruction). Move-only.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    // Closes the descriptor; returns the errno of close (0 on success).
    int close() noexcept;

  private:
    int fd_ = -1;
};

// Creates a new regular file for reading and writing, exclusively
// (O_CREAT|O_EXCL, never following a link at p), mode 0600. Anything already
// at p (file, folder, dangling link) makes it fail with EEXIST and is left alone.
FileDescriptor createExclusiveFile(const std::filesystem::path& p, std::error_code& ec) noexcept;

// Which file a status belongs to, and which state of it beyond its size and
// whole-second modification time: device and inode, and the modification and
// status-change times to the nanosecond as the file system keeps them. Every
// write, truncation, change of permissions, rename or link of a file moves
// its status-change time, which no user call can set back, so a file
// rewritten in place with the same size, even with its modification time put
// back, has another stamp.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t modificationNanoseconds = 0;
    int64_t changeSeconds = 0;
    uint32_t changeNanoseconds = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Size, modification time (Unix seconds, rounded down) and stamp of a file,
// taken from its descriptor or from lstat of its path. Two statuses with
// equal device and inode belong to the same file.
struct OpenedFileStatus {
    uint64_t sizeBytes = 0;
    int64_t modificationSeconds = 0;
    FileStamp stamp;
};

// Whether a link at the last element of the path is followed (archives the
// user names) or refused with ELOOP (files of a scanned tree).
enum class FinalLink { follow, refuse };

// Opens an existing regular file for reading without ever waiting in the
// open: O_NONBLOCK keeps a FIFO or a device from blocking until some writer
// appears, the type is then taken from the descriptor (fstat), and anything
// but a regular file is refused (EISDIR for a folder, EINVAL for every other
// type). O_NONBLOCK is cleared before the descriptor is handed out, so reads
// behave as usual. status is filled from the same fstat.
FileDescriptor openRegularFileForReading(const std::filesystem::path& p, FinalLink link,
                                         OpenedFileStatus& status, std::error_code& ec) noexcept;

// What a full read brought: the bytes that arrived, and whether it stopped
// on a read error rather than at the end of the file. Callers word their
// own message for each case.
struct ReadOutcome {
    std::size_t bytes = 0;
    bool failed = false;
};

// Reads until length bytes arrived, the file ends or a read fails; a read
// cut short by a signal is retried. readFullyAt reads at an offset (pread)
// and leaves the descriptor's position alone; an end past the largest file
// offset is a failure.
ReadOutcome readFully(int fd, void* data, std::size_t length) noexcept;
ReadOutcome readFullyAt(int fd, uint64_t offset, void* data, std::size_t length) noexcept;

// Size, time and stamp of an open descriptor (fstat), to see whether an
// opened file changed while it was read.
OpenedFileStatus descriptorStatus(int fd, std::error_code& ec) noexcept;

// Creates a new folder with mode 0700; an existing entry at p is EEXIST.
void createPrivateDirectory(const std::filesystem::path& p, std::error_code& ec) noexcept;

// fsync of an open descriptor, of a file by path, and of a folder by path.
void syncDescriptor(int fd, std::error_code& ec) noexcept;
void syncFile(const std::filesystem::path& p, std::error_code& ec) noexcept;
void syncDirectory(const std::filesystem::path& p, std::error_code& ec) noexcept;

// Publishes a finished work file or work folder under target without ever
// replacing anything there:
// 1. fsync the work file; for a folder every file and folder inside it and
//    the folder itself (links inside are not followed);
// 2. renameat2(RENAME_NOREPLACE) to target (EEXIST when target exists in any
//    form, including a dangling link; the existing entry is untouched);
// 3. fsync the folder that holds target. Once step 2 has succeeded the
//    publication has succeeded: a failure of this step is not reported.
// Where the file system lacks RENAME_NOREPLACE (EINVAL): a file is published
// by link() + unlink() of the work name; a folder is refused with EINVAL.
// A set stop flag is honoured before every path of step 1 and once more
// right before step 2: the publication then ends with ECANCELED, nothing is
// moved and the work entry stays for its owner to remove. Set later, after
// the last look, it no longer stops the move.
void publishNoReplace(const std::filesystem::path& work, const std::filesystem::path& target,
                      std::error_code& ec, const std::atomic<bool>* stop = nullptr) noexcept;

// What is at a path, without following a link there (lstat).
enum class EntryKind {
    missing,  // ENOENT or ENOTDIR on the way
    regularFile,
    directory,
    symbolicLink,  // the Linux form of a reparse point
    other,         // device, fifo, socket
};

// lstat-based kind; a missing path is EntryKind::missing with ec cleared;
// other lstat failures set ec (the kind is then EntryKind::missing).
EntryKind entryKindNoFollow(const std::filesystem::path& p, std::error_code& ec) noexcept;

// The same, with the status lstat gave (left zero unless the kind is a
// regular file or a directory).
EntryKind entryKindNoFollow(const std::filesystem::path& p, OpenedFileStatus& status,
                            std::error_code& ec) noexcept;

// True when p itself is a symbolic link (lstat). Missing path: false, ec clear.
bool isSymbolicLink(const std::filesystem::path& p, std::error_code& ec) noexcept;

// Modification time (st_mtim.tv_sec of stat, following links) in Unix seconds.
int64_t modificationTimeSeconds(const std::filesystem::path& p, std::error_code& ec) noexcept;

// Sets the modification time of an existing file or folder to seconds (whole
// seconds, nanoseconds 0) and leaves the access time alone: open with
// O_RDONLY|O_NOFOLLOW|O_CLOEXEC, then futimens. Which step failed is told
// apart because callers word the two failures differently.
enum class SetTimeOutcome { done, openFailed, setFailed };
SetTimeOutcome setModificationTimeSeconds(const std::filesystem::path& p, int64_t seconds,
                                          std::error_code& ec) noexcept;

// Bytes available to the caller on the volume of p (statvfs f_bavail * f_frsize,
// saturated at 2^64 - 1).
uint64_t availableBytes(const std::filesystem::path& p, std::error_code& ec) noexcept;

using AvailableBytesProbe = uint64_t (*)(const std::filesystem::path& p, std::error_code& ec) noexcept;

// Told the number of paths a publication has synced so far, after each of
// them; the folder syncs run on several threads, so calls may overlap.
using SyncedPathHook = void (*)(std::size_t syncedPaths) noexcept;

namespace detail {
// Test switch: true makes publishNoReplace act as if the file system lacked
// RENAME_NOREPLACE, so the link() + unlink() fallback can be exercised.
void setRenameNoReplaceUnavailableForTesting(bool unavailable) noexcept;
// Test seam: a probe that answers availableBytes for every path in place of
// the volume, which other processes fill and empty meanwhile; nullptr
// restores statvfs. availableBytes clears ec before it asks the probe.
void setAvailableBytesProbeForTesting(AvailableBytesProbe probe) noexcept;
// Test seam: a hook called after every path publishNoReplace syncs before
// its move, so a test can set the stop flag between two of them; nullptr
// removes it.
void setSyncedPathHookForTesting(SyncedPathHook hook) noexcept;
}  // namespace detail

}  // namespace oxa::platform

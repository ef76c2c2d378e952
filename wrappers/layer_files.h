// Plain POSIX file access for the encryption and protection layers: a reader
// with positioned and sequential reads, an exclusively created writer, a guard
// that removes an unfinished output, and little-endian field helpers. Short
// reads, read errors and write errors are reported to the caller, which words
// them in its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "platform/files.h"

namespace oxa::layers {

class InputFile {
  public:
    // False when the file cannot be opened or is not a regular file (a FIFO
    // or device is refused without waiting for a writer).
    bool open(const std::filesystem::path& path) noexcept;
    std::uint64_t size() const noexcept { return size_; }
    bool isOpen() const noexcept { return static_cast<bool>(fd_); }

    // Sequential reads from the current position.
    // Reads until n bytes or end of file; returns the count, error set on failure.
    std::size_t read(void* data, std::size_t n, bool& error) noexcept;
    // Exactly n bytes, else false (short read or error).
    bool readExact(void* data, std::size_t n) noexcept;
    // True when one more read reports end of file without an error.
    bool atEnd() noexcept;
    // Positions the sequential reads.
    void seek(std::uint64_t offset) noexcept { position_ = offset; }
    std::uint64_t position() const noexcept { return position_; }

    // Exactly n bytes at offset (does not move the sequential position).
    bool readAt(std::uint64_t offset, void* data, std::size_t n) noexcept;

  private:
    platform::FileDescriptor fd_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

class OutputFile {
  public:
    // Creates path exclusively (O_CREAT|O_EXCL, mode 0600, never through a
    // link); anything already there makes it fail and is left alone.
    bool create(const std::filesystem::path& path, std::error_code& ec) noexcept;
    bool writeAll(const void* data, std::size_t n) noexcept;
    bool writeAt(std::uint64_t offset, const void* data, std::size_t n) noexcept;
    // Size of the open file (fstat); false when it cannot be asked.
    bool currentSize(std::uint64_t& size) const noexcept;
    // fsync; false on failure.
    bool flush() noexcept;
    // Closes; false when close reports an error.
    bool close() noexcept;
    bool isOpen() const noexcept { return static_cast<bool>(fd_); }

  private:
    platform::FileDescriptor fd_;
};

// Removes the file it guards when it ends without commit(). Only ever set up
// for a file this process has just created exclusively.
class TempOutput {
  public:
    TempOutput() = default;
    explicit TempOutput(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;
    ~TempOutput() { discard(); }
    void arm(std::filesystem::path path) {
        path_ = std::move(path);
        armed_ = true;
    }
    void commit() noexcept { armed_ = false; }
    bool committed() const noexcept { return !armed_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    void discard() noexcept {
        if (!armed_) return;
        armed_ = false;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

  private:
    std::filesystem::path path_;
    bool armed_ = false;
};

// True when anything (file, folder, link of any kind, other) is at path.
// A status query that fails for another reason than a missing path throws
// fileSystemError naming path.
bool pathTaken(const std::filesystem::path& path);

// Free bytes on the volume that holds path's folder; throws fileSystemError
// naming that folder when the query fails.
std::uint64_t freeSpaceFor(const std::filesystem::path& path);

// `path` with `suffix` appended to its file name, in the same folder.
std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix);

// The layers' fixed-width fields, on the shared little-endian helpers.
inline std::uint64_t loadU64(const std::uint8_t* p) noexcept { return loadLE(p, 8); }
inline std::uint32_t loadU32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(loadLE(p, 4));
}
inline void storeU64(std::uint8_t* p, std::uint64_t v) noexcept { storeLE(p, v, 8); }
inline void storeU32(std::uint8_t* p, std::uint32_t v) noexcept { storeLE(p, v, 4); }

}  // namespace oxa::layers

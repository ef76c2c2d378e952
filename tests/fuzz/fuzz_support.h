// Shared pieces of the fuzz targets whose code under test reads files: one
// private folder per process (in memory under /dev/shm where there is one),
// made on first use and removed at exit, inputs written into it, and a check
// that aborts on a broken invariant so that libFuzzer reports it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace oxa::fuzz {

// The per-process folder; every iteration reuses it and leaves it empty.
class ScratchFolder {
  public:
    explicit ScratchFolder(const char* tag) {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
        std::string pattern = (base / (std::string("oxa-fuzz-") + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

    // Removes everything the last iteration left in the folder.
    void clear() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }

  private:
    std::filesystem::path path_;
};

// Aborts with a message when an invariant of the code under test is broken.
inline void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// Writes the bytes to a fresh file at path (replacing what was there).
inline void writeInput(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "input file cannot be created");
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        require(n > 0, "input file cannot be written");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace oxa::fuzz

// A source file rewritten in place while it is archived, as a program that
// updates a file of fixed size does (a database, a disk image, a recording):
// other bytes of the same size over the same inode, its modification time
// then set to a chosen instant to the nanosecond, so a test can put it back
// to exactly what the scan saw or keep it within the same second.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/bounded_call.h"
#include "support/test_files.h"

namespace oxa::test {

struct FileInstant {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

inline void setModificationInstant(const std::filesystem::path& path, FileInstant instant) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(instant.seconds), instant.nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat failed: " + path.string());
}

inline timespec changeInstantOf(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path.string());
    return st.st_ctim;
}

// File times come from a coarse clock (a few milliseconds a step), so a
// change right after another can carry the same status-change time; a real
// rewrite comes later than the scan. Waits until a change made now gets a
// later status-change time than the file's own, touching probe (a file
// outside the tree being archived) until it does.
inline void waitForTheNextFileTimeStep(const std::filesystem::path& file, const std::filesystem::path& probe) {
    const timespec own = changeInstantOf(file);
    writeFile(probe, std::string("x"));
    const bool later = waitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const timespec now{0, UTIME_NOW};
        const timespec times[2] = {now, now};
        if (::utimensat(AT_FDCWD, probe.c_str(), times, 0) != 0) return false;
        const timespec probed = changeInstantOf(probe);
        return probed.tv_sec > own.tv_sec || (probed.tv_sec == own.tv_sec && probed.tv_nsec > own.tv_nsec);
    });
    std::filesystem::remove(probe);
    if (!later) throw std::runtime_error("the file system's clock did not move on");
}

// Overwrites every byte of the file with other bytes (the size stays, no
// truncation, the same inode), then sets its modification time to instant.
inline void rewriteInPlace(const std::filesystem::path& path, FileInstant instant) {
    Bytes bytes = readFile(path);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(~b);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open for the rewrite failed: " + path.string());
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (written != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("rewrite failed: " + path.string());
    setModificationInstant(path, instant);
}

}  // namespace oxa::test

// The clock that stamps file times: a write after a reading of it never
// carries an earlier status-change time. The wait after the scan relies on
// that; a finer clock than the kernel's stamping one runs ahead of the stamps
// by up to a tick, so the wait could end while a write still keeps the
// scanned time.
#include "platform/file_time_clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/test_files.h"

namespace {

TEST(FileTimeClock, AWriteAfterAReadingIsNeverStampedBeforeIt) {
    const oxa::test::TempFolder folder("file-time-clock");
    // Many rounds, so that some readings fall late in a tick of the stamping
    // clock, where a finer clock is ahead of the stamp the write gets. Each
    // round writes a new file: a kernel that stamps a file finely once its
    // times were read would otherwise give every write after the first
    // round's fstat a stamp ahead of any reading.
    constexpr int kRounds = 2000;
    int stampedBefore = 0;
    std::int64_t firstReading = 0, firstStamp = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string path = (folder / ("datei-" + std::to_string(round))).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        const std::int64_t reading = oxa::platform::fileTimeClockNanoseconds();
        const char byte = static_cast<char>(round);
        ASSERT_EQ(::pwrite(fd, &byte, 1, 0), 1);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        const std::int64_t stamp = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        if (stamp < reading && stampedBefore++ == 0) {
            firstReading = reading;
            firstStamp = stamp;
        }
    }
    EXPECT_EQ(stampedBefore, 0) << stampedBefore << " of " << kRounds
                                << " rounds were stamped before their reading; the first read " << firstReading
                                << " and was stamped " << firstStamp;
}

}  // namespace

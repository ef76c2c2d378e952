// No source file is read within the clock step of its last change: a write
// in the same step as the file's previous change would leave every time of
// it as the scan saw it. The clock that stamps file times is a seam here, and
// the tests look at the clock's reading when the first read happens, never at
// the wall clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/records.h"
#include "engine/change_step_wait.h"
#include "engine/operations.h"
#include "engine/source_file.h"
#include "support/dedup_options.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kStep = 4000000;  // a 250 Hz kernel's coarse clock
constexpr std::int64_t kLongStep = 50000000;
constexpr std::int64_t kScanned = 1700000000 * kSecond;

// A clock that moves only when the wait sleeps.
class FakeFileTimeClock {
  public:
    explicit FakeFileTimeClock(std::int64_t start, std::int64_t step = kStep) : now_(start) {
        detail::setFileTimeClockForTesting({[this] { return now_; }, step, [this](std::int64_t slice) {
                                                ++sleeps_;
                                                now_ += slice;
                                            }});
    }
    ~FakeFileTimeClock() { detail::setFileTimeClockForTesting({}); }
    std::int64_t now() const { return now_; }
    int sleeps() const { return sleeps_; }

  private:
    std::int64_t now_;
    int sleeps_ = 0;
};

constexpr std::int64_t kMillisecond = 1000000;
constexpr std::int64_t kFine = 123456789;  // a nanosecond field of a fine stamp

ScanEntry fileStamped(std::int64_t changeNanoseconds, std::uint32_t modificationNanoseconds) {
    ScanEntry entry;
    entry.name = "datei";
    entry.size = 1;
    entry.stamp.changeSeconds = changeNanoseconds / kSecond;
    entry.stamp.changeNanoseconds = static_cast<std::uint32_t>(changeNanoseconds % kSecond);
    entry.stamp.modificationNanoseconds = modificationNanoseconds;
    return entry;
}

ScanEntry fileChangedAt(std::int64_t changeNanoseconds, bool wholeSeconds) {
    return fileStamped(changeNanoseconds, wholeSeconds ? 0 : kFine);
}

// From when each tree's files may be read, given the clock's reading after
// the scan and its step.
TEST(ChangeStepWait, TheFirstReadComesAStepAfterTheNewestChange) {
    ScanEntry folder;
    folder.name = "ordner";
    folder.isDirectory = true;
    const struct Row {
        const char* label;
        std::vector<ScanEntry> entries;
        std::int64_t readableFrom;
        std::int64_t now = kScanned;
        std::int64_t step = kStep;
    } rows[] = {
        {"nanoseconds, changed in this step", {fileChangedAt(kScanned, false)}, kScanned + kStep},
        {"nanoseconds, changed a millisecond ago", {fileChangedAt(kScanned - 1000000, false)},
         kScanned - 1000000 + kStep},
        {"whole seconds, changed in this second", {fileChangedAt(kScanned, true)}, kScanned + 2 * kSecond},
        {"whole seconds, changed a second ago", {fileChangedAt(kScanned - kSecond, true)}, kScanned + kSecond},
        {"older than a step", {fileChangedAt(kScanned - kStep, false), fileChangedAt(kScanned - 2 * kSecond, true)},
         kScanned},
        {"further ahead than the bound", {fileChangedAt(kScanned + 4 * kSecond, false)}, kScanned},
        {"the bound itself", {fileChangedAt(kScanned + 3 * kSecond, false)}, kScanned + 3 * kSecond + kStep},
        {"just past the bound", {fileChangedAt(kScanned + 3 * kSecond + 1, false)}, kScanned},
        // A copy from a machine whose clock runs a little ahead: the time is
        // waited for until its whole-second step has passed.
        {"whole seconds, 2.2 s ahead", {fileChangedAt(kScanned + 3 * kSecond, true)}, kScanned + 5 * kSecond,
         kScanned + 800 * kMillisecond},
        {"whole seconds, 3.2 s ahead", {fileChangedAt(kScanned + 4 * kSecond, true)}, kScanned + 800 * kMillisecond,
         kScanned + 800 * kMillisecond},
        {"the newest within the bound decides",
         {fileChangedAt(kScanned, false), fileChangedAt(kScanned - kSecond, true),
          fileChangedAt(kScanned + 5 * kSecond, true)},
         kScanned + kSecond},
        // Times cut to 10 ms (exFAT) or 1 ms take that as their step, never
        // less than the clock's.
        {"10 ms stamps", {fileStamped(kScanned + 30 * kMillisecond, 20 * kMillisecond)}, kScanned + 40 * kMillisecond,
         kScanned + 32 * kMillisecond},
        {"1 ms stamps, a coarser clock", {fileStamped(kScanned + 7 * kMillisecond, 3 * kMillisecond)},
         kScanned + 7 * kMillisecond + kStep, kScanned + 8 * kMillisecond},
        {"1 ms stamps, a finer clock", {fileStamped(kScanned + 7 * kMillisecond, 3 * kMillisecond)},
         kScanned + 8 * kMillisecond, kScanned + 7 * kMillisecond + 100000, 100000},
        {"1 us stamps, a finer clock", {fileStamped(kScanned + 7 * kMillisecond + 5000, 3000)},
         kScanned + 7 * kMillisecond + 6000, kScanned + 7 * kMillisecond + 5100, 100},
        // What tar, cp -p, rsync -t or touch -d leave: a whole-second
        // modification time beside the change time of a fine file system.
        {"whole-second modification, fine change", {fileStamped(kScanned + kFine, 0)}, kScanned + kFine + kStep,
         kScanned + kFine},
        {"whole-second modification, 10 ms change", {fileStamped(kScanned + 10 * kMillisecond, 0)},
         kScanned + 20 * kMillisecond, kScanned + 10 * kMillisecond},
        {"a folder is not read", {folder}, kScanned},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(readableFrom(row.entries, row.now, row.step), row.readableFrom);
        const FakeFileTimeClock clock(row.now, row.step);
        int ticks = 0;
        waitPastScannedChanges(row.entries, [&] { ++ticks; });
        EXPECT_GE(clock.now(), row.readableFrom);
        // Never later than the slice that reached it.
        EXPECT_LT(clock.now(), std::max(row.readableFrom, row.now + 1) + kChangeStepWaitMinSliceNanoseconds);
        if (row.readableFrom == row.now) {
            EXPECT_EQ(clock.sleeps(), 0);
        }
        EXPECT_EQ(ticks, clock.sleeps());
    }
}

// Through a whole compression: the tree's file was changed in the clock's
// current step, so its first open comes a step later (a step of 50 ms here,
// so that the wait takes several slices); the reports in between are the
// scan's, and a cancel during the wait ends the run.
TEST(ChangeStepWait, ACompressionReadsNoFileInTheStepOfItsLastChange) {
    const test::TempFolder root("change-step-wait");
    const fs::path source = root / "quelle";
    fs::create_directories(source);
    test::writeFile(source / "a.bin", test::randomBytes(5000, 3));
    struct stat st;
    ASSERT_EQ(::stat((source / "a.bin").c_str(), &st), 0);
    const std::int64_t changed = st.st_ctim.tv_sec * kSecond + st.st_ctim.tv_nsec;

    for (const std::int32_t mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Options options = test::dedupOptions();
        options.mode = mode;
        const FakeFileTimeClock clock(changed, kLongStep);
        std::int64_t firstOpen = -1;
        detail::setBeforeSourceOpenForTesting([&](const fs::path&) {
            if (firstOpen < 0) firstOpen = clock.now();
        });
        bool scanReportedWhileWaiting = false;
        const fs::path target = root / ("baum" + std::to_string(mode) + ".oxa");
        const std::string message = test::operationMessageOf([&] {
            compressDirectory(source, target, options, [&](const Progress& p) {
                if (clock.now() > changed && firstOpen < 0 &&
                    p.stage == static_cast<std::int32_t>(ProgressStage::scan))
                    scanReportedWhileWaiting = true;
            }, nullptr);
        });
        detail::setBeforeSourceOpenForTesting({});
        EXPECT_EQ(message, "<no exception>");
        EXPECT_GE(firstOpen, changed + kLongStep);
        EXPECT_TRUE(scanReportedWhileWaiting);
    }

    const FakeFileTimeClock clock(changed, kLongStep);
    std::atomic<bool> cancel{false};
    const std::string message = test::operationMessageOf([&] {
        compressDirectory(source, root / "abgebrochen.oxa", test::dedupOptions(), [&](const Progress&) {
            if (clock.now() > changed) cancel = true;
        }, &cancel);
    });
    EXPECT_EQ(message.rfind("Cancelled: ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(root / "abgebrochen.oxa"));
}

}  // namespace
}  // namespace oxa

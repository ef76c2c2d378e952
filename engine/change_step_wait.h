// The wait after the source scan that keeps every read of a source file out
// of the clock step of the file's last change. A write within the step of
// the file's previous change leaves all its times as they were, so no check
// after the scan could see it; once the clock that stamps file times has
// moved a step past a file's scanned status-change time, any write during a
// read moves that time, and the checks of the opened file see it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/source_scan.h"

namespace oxa {

// A stamp with both nanosecond fields zero comes from a file system that
// keeps whole seconds, or two-second steps: its clock step is taken as this.
inline constexpr std::int64_t kWholeSecondFileTimeStepNanoseconds = 2000000000;
// Finer file systems keep times cut to one of these (exFAT 10 ms):
// a stamp whose nanosecond fields are both whole multiples of one takes the
// coarsest such as its step, never less than the clock's own.
inline constexpr std::int64_t kFileTimeGranularitiesNanoseconds[] = {10000000, 1000000, 1000};
// A file whose change time lies further ahead of now than this carries a time
// from a clock well ahead of this machine's (a network share's server):
// waiting for it would not end soon, so it is read at once and its stamp
// checks stay. A time up to this far ahead (a copy from a machine whose clock
// runs a little fast, a clock stepped back) is waited for until its step has
// passed, at most this plus a whole-second step.
inline constexpr std::int64_t kMaxChangeAheadNanoseconds = 3000000000;
// The wait sleeps in slices of 1 to 20 ms, calling its tick between them.
inline constexpr std::int64_t kChangeStepWaitMinSliceNanoseconds = 1000000;
inline constexpr std::int64_t kChangeStepWaitSliceNanoseconds = 20000000;

// The clock instant (nanoseconds since the epoch) from which every file of
// entries may be read, given the clock's reading now and its step: the
// latest end of a file's own step (whole seconds where both nanosecond
// fields are zero, else the coarsest granularity above both are multiples
// of, never less than the clock's) past its status-change time, over the files
// whose change time is at most the bound ahead; now where none lies ahead.
std::int64_t readableFrom(const std::vector<ScanEntry>& entries, std::int64_t now, std::int64_t step);

// Waits until the clock that stamps file times has reached readableFrom of
// entries, calling tick (cancel and progress) before every slice of sleep.
void waitPastScannedChanges(const std::vector<ScanEntry>& entries, const std::function<void()>& tick);

namespace detail {
// Test seam: the file-time clock's reading, its step and the sleep of the
// wait. An empty now restores the real clock and sleep.
struct FileTimeClock {
    std::function<std::int64_t()> now;
    std::int64_t step = 1;
    std::function<void(std::int64_t nanoseconds)> sleep;
};
void setFileTimeClockForTesting(FileTimeClock clock);
}  // namespace detail

}  // namespace oxa

// The clock that file times come from: the kernel stamps a file's
// modification and status-change times with its coarse real-time clock (cut
// to the file system's granularity), which moves in steps of a few
// milliseconds. Two changes within one step carry the same times.
#pragma once

#include <cstdint>

namespace oxa::platform {

// The coarse real-time clock (CLOCK_REALTIME_COARSE) in nanoseconds since
// the Unix epoch.
std::int64_t fileTimeClockNanoseconds() noexcept;

// One step of that clock (its resolution), in nanoseconds; at least 1.
std::int64_t fileTimeClockStepNanoseconds() noexcept;

}  // namespace oxa::platform

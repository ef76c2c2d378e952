// The coarse real-time clock that stamps file times, and its step.
#include "platform/file_time_clock.h"

#include <time.h>

namespace oxa::platform {

std::int64_t fileTimeClockNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t fileTimeClockStepNanoseconds() noexcept {
    timespec step{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &step) != 0) return 1;
    const std::int64_t nanoseconds = static_cast<std::int64_t>(step.tv_sec) * 1000000000 + step.tv_nsec;
    return nanoseconds > 0 ? nanoseconds : 1;
}

}  // namespace oxa::platform

// ReportThrottle and its clock.
#include "engine/report_throttle.h"

#include <utility>

namespace oxa {
namespace {

// The override lives in a function-local static, so it exists before any throttle reads it; while
// it is empty, now() reads the real steady clock.
std::function<std::chrono::steady_clock::time_point()>& clockOverride() {
    static std::function<std::chrono::steady_clock::time_point()> clock;
    return clock;
}

std::chrono::steady_clock::time_point now() {
    return clockOverride() ? clockOverride()() : std::chrono::steady_clock::now();
}

}  // namespace

namespace detail {
void setReportClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
    clockOverride() = std::move(clock);
}
}  // namespace detail

ReportThrottle::ReportThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

bool ReportThrottle::due() {
    const std::chrono::steady_clock::time_point t = now();
    // The first call always passes, since last_ holds nothing yet; with a 50 ms interval and last_
    // at 100 ms, a call at 140 ms returns false and one at 150 ms returns true and moves last_ to
    // 150.
    if (started_ && t - last_ < interval_) return false;
    started_ = true;
    last_ = t;
    return true;
}

}  // namespace oxa

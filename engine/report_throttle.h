// The pace of progress reports from ticks that run far more often than a
// window can show them (a stage ticks per record, per block or per few
// thousand tokens): a report goes out at most once per interval of the
// steady clock. Reports at a change of stage and at the end do not pass here.
#pragma once

#include <chrono>
#include <functional>

namespace oxa {

inline constexpr std::chrono::milliseconds kTickReportInterval{50};

class ReportThrottle {
  public:
    explicit ReportThrottle(std::chrono::steady_clock::duration interval = kTickReportInterval);
    // True for the first call and for each call an interval or more after
    // the last one that was true.
    bool due();

  private:
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point last_{};
    bool started_ = false;
};

namespace detail {
// Test seam: the clock the throttles read (empty restores the steady clock).
void setReportClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace detail

}  // namespace oxa

/*
 * Measures format-stage phases in the calling thread's CPU seconds: a PhaseClock captures the
 * installed FormatPhaseTimes when built and adds the elapsed time to one field when destroyed.
 */
#include "media/format/format_phase_times.h"

#include <ctime>

namespace oxa::format::detail {

namespace {

thread_local FormatPhaseTimes* installedTimes = nullptr;

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

void setPhaseTimesForMeasurement(FormatPhaseTimes* times) { installedTimes = times; }

FormatPhaseTimes* phaseTimes() { return installedTimes; }

// Caught once, so a later install or removal does not redirect this clock.
PhaseClock::PhaseClock(double FormatPhaseTimes::*field) : times_(installedTimes), field_(field) {
    if (times_ != nullptr) start_ = threadCpuSeconds();
}

PhaseClock::~PhaseClock() {
    if (times_ != nullptr) times_->*field_ += threadCpuSeconds() - start_;
}

}  // namespace oxa::format::detail

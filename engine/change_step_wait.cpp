// The wait past the clock step of the scanned files' last changes.
#include "engine/change_step_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/file_time_clock.h"

namespace oxa {
namespace {

detail::FileTimeClock& clockOverride() {
    static detail::FileTimeClock clock;
    return clock;
}

std::int64_t changeNanoseconds(const platform::FileStamp& stamp) {
    // For example, 5 seconds and 250 nanoseconds give 5000000250.
    return stamp.changeSeconds * 1000000000 + stamp.changeNanoseconds;
}

// The clock step of a file's stamp.
std::int64_t fileTimeStep(const platform::FileStamp& stamp, std::int64_t clockStep) {
    const std::int64_t modification = stamp.modificationNanoseconds;
    const std::int64_t change = stamp.changeNanoseconds;
    if (modification == 0 && change == 0) return kWholeSecondFileTimeStepNanoseconds;
    // Granularities are tried coarsest first. Times of 20 ms and 30 ms past the second are both
    // multiples of 10 ms, so the step is the larger of 10 ms and the clock's step. Times of 1500
    // ns and 0 match none of them and fall back to the clock's step.
    for (const std::int64_t granularity : kFileTimeGranularitiesNanoseconds)
        if (modification % granularity == 0 && change % granularity == 0) return std::max(granularity, clockStep);
    return clockStep;
}

}  // namespace

namespace detail {
void setFileTimeClockForTesting(FileTimeClock clock) { clockOverride() = std::move(clock); }
}  // namespace detail

std::int64_t readableFrom(const std::vector<ScanEntry>& entries, std::int64_t now, std::int64_t step) {
    std::int64_t from = now;
    for (const ScanEntry& entry : entries) {
        if (entry.isDirectory) continue;
        const std::int64_t changed = changeNanoseconds(entry.stamp);
        // A change time more than the bound ahead of now is left out, so the wait cannot stretch
        // toward a far-off server clock.
        if (changed - now > kMaxChangeAheadNanoseconds) continue;
        // from ends as the latest change plus step over all files, and never earlier than now.
        from = std::max(from, changed + fileTimeStep(entry.stamp, step));
    }
    return from;
}

void waitPastScannedChanges(const std::vector<ScanEntry>& entries, const std::function<void()>& tick) {
    const detail::FileTimeClock& seam = clockOverride();
    const auto now = [&] { return seam.now ? seam.now() : platform::fileTimeClockNanoseconds(); };
    // With the seam set, its step replaces the real clock's step as well as its reading.
    const std::int64_t step = seam.now ? seam.step : platform::fileTimeClockStepNanoseconds();
    const std::int64_t from = readableFrom(entries, now(), step);
    // The clock is read again after every slice; when from is not ahead of the first reading, the
    // loop never runs.
    for (std::int64_t reading = now(); reading < from; reading = now()) {
        if (tick) tick();
        // The coarse clock moves in steps: a slice shorter than a millisecond
        // would only spin until its next step.
        const std::int64_t slice =
            std::clamp<std::int64_t>(from - reading, kChangeStepWaitMinSliceNanoseconds, kChangeStepWaitSliceNanoseconds);
        if (seam.now)
            seam.sleep(slice);
        else
            std::this_thread::sleep_for(std::chrono::nanoseconds(slice));
    }
}

}  // namespace oxa

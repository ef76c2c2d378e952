// The job worker's body and its throttled progress callback.
#include "gui/job_runner.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "gui/job_engine.h"

namespace oxa::gui {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ProgressPublisher::ProgressPublisher(GuiState& state, SteadyClock clock)
    : state_(state), clock_(std::move(clock)) {}

void ProgressPublisher::publish(const oxa::Progress& report) {
    const std::int64_t now = clock_();
    const std::int64_t last = lastPublish_.load(std::memory_order_relaxed);
    const bool final = report.stage == kDoneStage;
    // A dropped report costs this one clock reading.
    if (last != kNothingPublished && !final && now - last < kPublishIntervalNs) return;
    lastPublish_.store(now, std::memory_order_relaxed);
    std::lock_guard lock(state_.stateMutex);
    // A report from another engine thread can arrive after the final one; the
    // final figures stay.
    if (state_.snapshot.stage == kDoneStage && !final) return;
    state_.snapshot = report;
}

namespace {

oxa::Result runOperation(JobRequest& request, JobEngine& engine, const oxa::ProgressCallback& callback,
                         oxa::CancelFlag cancel) {
    switch (request.job) {
        case Job::compress:
            return engine.compressDirectory(request.source, request.archive, request.options, callback,
                                            cancel);
        case Job::extract:
            return engine.extractArchive(request.archive, request.output, request.options, callback, cancel);
        case Job::repair:
            return engine.repairArchive(request.archive, request.output, request.options, callback, cancel);
        case Job::protect:
            return engine.protectArchive(request.archive, request.output, request.options, callback, cancel);
        case Job::verify:
        default:
            return engine.verifyArchive(request.archive, request.options, callback, cancel);
    }
}

}  // namespace

void runJob(JobRequest& request, JobEngine& engine, GuiState& state, const SteadyClock& clock,
            const std::function<void()>& jobFinished) noexcept {
    try {
        ProgressPublisher publisher(state, clock);
        try {
            oxa::Result result = runOperation(request, engine, publisher.callback(), &state.cancelFlag);
            std::lock_guard lock(state.stateMutex);
            state.result = std::move(result);
            state.done = true;
        } catch (const oxa::Cancelled&) {
            std::lock_guard lock(state.stateMutex);
            state.cancelled = true;
        } catch (const std::exception& error) {
            std::lock_guard lock(state.stateMutex);
            state.errorText = error.what();
        } catch (...) {
            std::lock_guard lock(state.stateMutex);
            state.errorText = "Unbekannter interner Fehler.";
        }
    } catch (...) {
        // Only storing an outcome can get here (no memory for the text); the
        // window then shows a failure without a text. The end is still posted.
    }
    if (jobFinished) {
        try {
            jobFinished();
        } catch (...) {
        }
    }
}

}  // namespace oxa::gui

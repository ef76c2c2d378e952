// The job worker: the request a started job hands to its thread, the progress
// callback that copies engine reports into the shared snapshot (throttled,
// with an injectable clock), and runJob, which calls exactly one operation,
// stores exactly one outcome and then announces the end of the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>

#include "base/records.h"
#include "gui/control_ids.h"
#include "gui/gui_state.h"

namespace oxa::gui {

class JobEngine;

// The worker's whole input. Move-only: the password travels by shared
// reference and no second copy of a request exists.
struct JobRequest {
    Job job = Job::verify;
    std::filesystem::path source;   // compress only
    std::filesystem::path archive;  // for compress with ".oxa" appended when it had no extension
    std::filesystem::path output;   // extract: the new folder; repair, protect: the new file; else empty
    oxa::Options options;

    JobRequest() = default;
    JobRequest(JobRequest&&) noexcept = default;
    JobRequest& operator=(JobRequest&&) noexcept = default;
    JobRequest(const JobRequest&) = delete;
    JobRequest& operator=(const JobRequest&) = delete;
    ~JobRequest() = default;
};

// A steady clock in nanoseconds; tests replace it.
using SteadyClock = std::function<std::int64_t()>;
std::int64_t steadyNanoseconds();

// A report is copied at most once per interval, plus the first and the final
// (stage done) one.
inline constexpr std::int64_t kPublishIntervalNs = 70'000'000;
inline constexpr std::int64_t kNothingPublished = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int32_t kDoneStage = static_cast<std::int32_t>(oxa::ProgressStage::done);

// The progress callback of one job. It may be called from any engine thread;
// it touches only its own atomic time and, under stateMutex, the snapshot.
class ProgressPublisher {
  public:
    ProgressPublisher(GuiState& state, SteadyClock clock);
    ProgressPublisher(const ProgressPublisher&) = delete;
    ProgressPublisher& operator=(const ProgressPublisher&) = delete;

    void publish(const oxa::Progress& report);
    // A callback that refers to this publisher; it must not outlive it.
    oxa::ProgressCallback callback() {
        return [this](const oxa::Progress& report) { publish(report); };
    }

  private:
    GuiState& state_;
    SteadyClock clock_;
    std::atomic<std::int64_t> lastPublish_{kNothingPublished};
};

// Runs the operation of request.job (a kind outside 0..4 verifies) with a
// fresh publisher and the state's cancel flag, then stores the outcome under
// stateMutex: the result and done, or cancelled, or the error text
// ("Unbekannter interner Fehler." for a non-standard exception). Never throws;
// jobFinished runs in every case, last.
void runJob(JobRequest& request, JobEngine& engine, GuiState& state, const SteadyClock& clock,
            const std::function<void()>& jobFinished) noexcept;

}  // namespace oxa::gui

// A JobEngine for the window's job tests: it records every call (operation,
// paths, a copy of the Options) and answers with a scripted behaviour, so that
// the tests can check what a start hands to the engine and drive the worker
// through success, cancellation and failure.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/job_engine.h"
#include "tests/support/bounded_call.h"

namespace oxa::gui::testing {

struct EngineCall {
    std::string operation;         // "compress", "extract", "verify", "repair", "protect"
    std::filesystem::path first;   // source (compress) or archive
    std::filesystem::path second;  // archive (compress), target folder or output file; empty for verify
    oxa::Options options;
};

// Opened by the test; a gated behaviour waits for it, or throws Cancelled
// once the cancel flag is set. A gate that stays shut for the test's wait
// limit ends the test program instead of hanging it.
class Gate {
  public:
    void open() { opened_ = true; }
    bool isOpen() const { return opened_; }
    // True when opened, false when cancelled first.
    bool wait(oxa::CancelFlag cancel) const {
        const auto deadline = std::chrono::steady_clock::now() + oxa::test::kWaitLimit;
        while (!opened_) {
            if (cancel != nullptr && cancel->load()) return false;
            if (std::chrono::steady_clock::now() > deadline)
                oxa::test::endWaitThatRanOut("the gate's opening");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

  private:
    std::atomic<bool> opened_{false};
};

class FakeEngine final : public JobEngine {
  public:
    using Behaviour =
        std::function<oxa::Result(const EngineCall&, const oxa::ProgressCallback&, oxa::CancelFlag)>;

    // Default: an empty Result at once.
    Behaviour behaviour;
    // Default: no archive is encrypted.
    std::function<bool(const std::filesystem::path&)> encryptionTest;

    std::vector<EngineCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::filesystem::path> encryptionQueries() {
        std::lock_guard lock(mutex_);
        return queries_;
    }

    oxa::Result compressDirectory(const std::filesystem::path& source, const std::filesystem::path& archive,
                                  const oxa::Options& options, const oxa::ProgressCallback& callback,
                                  oxa::CancelFlag cancel) override {
        return run({"compress", source, archive, options}, callback, cancel);
    }
    oxa::Result extractArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                               const oxa::Options& options, const oxa::ProgressCallback& callback,
                               oxa::CancelFlag cancel) override {
        return run({"extract", archive, target, options}, callback, cancel);
    }
    oxa::Result verifyArchive(const std::filesystem::path& archive, const oxa::Options& options,
                              const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override {
        return run({"verify", archive, {}, options}, callback, cancel);
    }
    oxa::Result repairArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                              const oxa::Options& options, const oxa::ProgressCallback& callback,
                              oxa::CancelFlag cancel) override {
        return run({"repair", archive, output, options}, callback, cancel);
    }
    oxa::Result protectArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                               const oxa::Options& options, const oxa::ProgressCallback& callback,
                               oxa::CancelFlag cancel) override {
        return run({"protect", archive, output, options}, callback, cancel);
    }
    bool needsPassword(const std::filesystem::path& archive) override {
        {
            std::lock_guard lock(mutex_);
            queries_.push_back(archive);
        }
        return encryptionTest ? encryptionTest(archive) : false;
    }

  private:
    oxa::Result run(EngineCall call, const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        if (behaviour) return behaviour(call, callback, cancel);
        return {};
    }

    std::mutex mutex_;
    std::vector<EngineCall> calls_;
    std::vector<std::filesystem::path> queries_;
};

}  // namespace oxa::gui::testing

// Test helpers for calls that could block for good: time limits for waits on
// conditions, futures and threads, running a call on its own thread and
// giving up after the wait limit (a test must never hang), a way to
// free a reader that waits in open() on a FIFO, and a thread that runs without
// the capability that lets root ignore file permissions.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace oxa::test {

// How long any wait in a test may take: far beyond what a wait needs on a
// loaded machine, short enough that a hang ends the run instead of blocking it.
// Sanitized code runs several times slower (ThreadSanitizer up to ten times,
// more on a loaded machine), so a sanitizer build waits ten times as long.
#ifdef OXA_SANITIZED_BUILD
inline constexpr std::chrono::seconds kWaitLimit{600};
#else
inline constexpr std::chrono::seconds kWaitLimit{60};
#endif
// The same limit in milliseconds, for Qt's waits (QTRY_*_WITH_TIMEOUT).
inline constexpr int kWaitLimitMs = static_cast<int>(std::chrono::milliseconds(kWaitLimit).count());

// Ends the test program with an error: a wait ran out of time, and what it
// waited for may still refer to the test's stack, so the test cannot go on.
[[noreturn]] inline void endWaitThatRanOut(const char* what) {
    std::fprintf(stderr, "%s did not happen within %lld s; stopping the test program\n", what,
                 static_cast<long long>(kWaitLimit.count()));
    std::fflush(stderr);
    std::_Exit(1);
}

// Spins (yielding) until pred holds; false when limit passed first.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// future.get() after at most kWaitLimit; a future that is not ready by then
// ends the test program.
template <class Future>
decltype(auto) getWithinLimit(Future&& future) {
    if (future.wait_for(kWaitLimit) != std::future_status::ready) endWaitThatRanOut("a result");
    return std::forward<Future>(future).get();
}

// future.wait() for at most kWaitLimit, else the test program ends.
template <class Future>
void waitWithinLimit(const Future& future) {
    if (future.wait_for(kWaitLimit) != std::future_status::ready) endWaitThatRanOut("an awaited event");
}

// A thread whose join() waits at most kWaitLimit for its function to return
// (else the test program ends); the destructor joins too.
class BoundedThread {
  public:
    template <class F>
    explicit BoundedThread(F function) {
        auto done = std::make_shared<std::promise<void>>();
        finished_ = done->get_future();
        thread_ = std::thread([function = std::move(function), done]() mutable {
            struct Signal {
                std::shared_ptr<std::promise<void>> done;
                ~Signal() { done->set_value(); }
            } signal{done};
            function();
        });
    }
    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&&) = delete;
    ~BoundedThread() {
        if (thread_.joinable()) join();
    }
    void join() {
        waitWithinLimit(finished_);
        thread_.join();
    }

  private:
    std::future<void> finished_;
    std::thread thread_;
};

struct BoundedOutcome {
    bool finishedInTime = false;
    std::string message;  // what() of the exception the call threw, "" for none
};

// Runs call on a new thread and waits at most limit for it. When it is late,
// unblock() is called, which must make the call return (for example by
// opening the FIFO it waits on); if even that fails within the wait limit the
// test program ends with an error instead of hanging.
inline BoundedOutcome runBounded(const std::function<void()>& call, const std::function<void()>& unblock,
                                 std::chrono::milliseconds limit = kWaitLimit) {
    auto outcome = std::make_shared<BoundedOutcome>();
    std::packaged_task<void()> task([call, outcome] {
        try {
            call();
        } catch (const std::exception& error) {
            outcome->message = error.what();
        } catch (...) {
            outcome->message = "<unknown exception>";
        }
    });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    outcome->finishedInTime = done.wait_for(limit) == std::future_status::ready;
    if (!outcome->finishedInTime) {
        unblock();
        if (done.wait_for(kWaitLimit) != std::future_status::ready) {
            std::fprintf(stderr, "blocked call could not be freed; stopping the test program\n");
            std::_Exit(1);
        }
    }
    worker.join();
    return *outcome;
}

// Frees a reader waiting in open() on the FIFO at path: a writer that opens
// and closes at once lets the open return (the reader then sees end of file).
inline void releaseFifoReader(const std::filesystem::path& fifo) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline void makeFifo(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

// Runs call on a thread whose effective capabilities lack CAP_DAC_OVERRIDE
// and CAP_DAC_READ_SEARCH, so that file permissions hold for it even when the
// tests run as root (capabilities belong to each thread on Linux). Returns
// what() of the exception the call threw, "" for none.
inline std::string runWithFilePermissionsEnforced(const std::function<void()>& call) {
    std::string message;
    BoundedThread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) {
            message = "<capget failed>";
            return;
        }
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[capability / 32].effective &= ~(1u << (capability % 32));
        if (::syscall(SYS_capset, &header, data) != 0) {
            message = "<capset failed>";
            return;
        }
        try {
            call();
        } catch (const std::exception& error) {
            message = error.what();
        }
    });
    worker.join();
    return message;
}

}  // namespace oxa::test

// Test helpers for calls that could block for good: run the call on its own
// thread and give up after a few seconds (a test must never hang), a way to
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

namespace oxa::test {

struct BoundedOutcome {
    bool finishedInTime = false;
    std::string message;  // what() of the exception the call threw, "" for none
};

// Runs call on a new thread and waits at most limit for it. When it is late,
// unblock() is called, which must make the call return (for example by
// opening the FIFO it waits on); if even that fails within a few seconds the
// test program ends with an error instead of hanging.
inline BoundedOutcome runBounded(const std::function<void()>& call, const std::function<void()>& unblock,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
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
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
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
    std::thread worker([&] {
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

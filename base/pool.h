// The operation's fixed pool of worker threads with a bounded FIFO queue, and
// forEach, the index-sharing parallel loop on top of it. A task submitted from
// one of the pool's own workers runs inline, so nested parallel work cannot
// deadlock on a full queue; submitQueued is for the one caller that keeps a
// worker free for its nested tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/execution_context.h"

namespace oxa::parallel {

inline constexpr unsigned kMinPoolThreads = 1;
inline constexpr unsigned kMaxPoolThreads = 8;
// Tasks waiting in the queue (running tasks are not counted).
inline constexpr std::size_t kMaxQueuedTasks = 32;

// "Arbeitswarteschlange geschlossen.": submitting to a stopping pool.
[[noreturn]] void throwQueueClosed();

class Pool {
public:
    // Starts clamp(n, 1, 8) workers. If a thread cannot be started, the workers
    // already started are shut down and the exception passes on.
    explicit Pool(unsigned n);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs f on a worker (or at once when called from one of this pool's
    // workers) and delivers its result or exception through the future. Blocks
    // while kMaxQueuedTasks tasks are waiting. Throws only when the pool is
    // stopping.
    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

    // The same, but queued also when called from one of this pool's workers.
    // A worker that waits for such a task relies on another worker to run it:
    // the caller must make sure that fewer workers than threadCount() can be
    // waiting at any time, or it deadlocks.
    template <class F>
    auto submitQueued(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

    // Stops the pool: queued tasks still run, blocked and later submitters get
    // "Arbeitswarteschlange geschlossen.", then the workers are joined. A second
    // call finds nothing to join. Must not be called from one of the workers.
    void shutdown();

    std::size_t threadCount() const { return threads.size(); }
    // Statistics for observers; nothing in the engine depends on them.
    std::size_t queuedTasks() const;
    std::size_t blockedSubmitters() const;
    bool isStopping() const;

private:
    // Queue and stop flag live apart from the Pool object and are shared with
    // the workers: a task may hold the last owner of its pool, so the pool can
    // be destroyed on one of its own workers, which must then still find its
    // queue when the task returns.
    struct Shared {
        std::mutex mutex;
        std::condition_variable workAvailable;
        std::condition_variable spaceAvailable;
        std::deque<std::function<void()>> queue;
        bool stopping = false;
        std::size_t waitingSubmitters = 0;
    };

    static void workerLoop(Pool* pool, std::shared_ptr<Shared> shared);
    void enqueue(std::function<void()> item);

    std::shared_ptr<Shared> shared;
    std::vector<std::thread> threads;
    std::mutex joinMutex;  // serialises concurrent shutdown calls
};

std::shared_ptr<Pool> makePool(unsigned n);

// Shuts the pool down and releases it when the scope ends, also by an
// exception; a null pool is left alone.
struct shutdownPoolGuard {
    std::shared_ptr<Pool>& pool;
    ~shutdownPoolGuard();
};

template <class F>
auto Pool::submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> future = task->get_future();
    if (workerPool() == this) {
        (*task)();
        return future;
    }
    enqueue([task] { (*task)(); });
    return future;
}

template <class F>
auto Pool::submitQueued(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
}

// Calls body(i) once for every i in 0..count-1 unless a call throws, and
// returns when every call has finished. Runs in parallel on the calling
// thread's current pool; serially, in index order, when there is no pool, the
// pool has one thread, the caller is one of its workers, or count < 2. After a
// failure no new index is handed out; the first failure in task order is
// rethrown once every task has ended.
template <class Body>
void forEach(std::uint64_t count, Body&& body) {
    const std::shared_ptr<Pool> pool = currentPool();
    if (!pool || pool->threadCount() < 2 || pool.get() == workerPool() || count < 2) {
        for (std::uint64_t i = 0; i < count; ++i) body(i);
        return;
    }

    const bool ansParallel32 = ansParallel32Enabled();
    const bool parallel = parallelEnabled();
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> next{0};
    std::vector<std::future<void>> futures;
    const std::uint64_t taskCount =
        count < pool->threadCount() ? count : static_cast<std::uint64_t>(pool->threadCount());
    futures.reserve(static_cast<std::size_t>(taskCount));

    auto task = [&] {
        SavedPool saved = swapCurrentPool(pool, ansParallel32, parallel);
        struct Restore {
            SavedPool& saved;
            ~Restore() { restoreCurrentPool(std::move(saved)); }
        } restore{saved};
        while (!failed.load(std::memory_order_acquire)) {
            const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) break;
            try {
                body(i);
            } catch (...) {
                failed.store(true, std::memory_order_release);
                throw;
            }
        }
    };

    try {
        for (std::uint64_t t = 0; t < taskCount; ++t) futures.push_back(pool->submit(task));
    } catch (...) {
        failed.store(true, std::memory_order_release);
        for (auto& future : futures) future.wait();
        throw;
    }

    std::exception_ptr first;
    for (auto& future : futures) {
        try {
            future.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace oxa::parallel

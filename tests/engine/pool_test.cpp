// Worker pool: clamping, inline submission, back-pressure, shutdown; and the
// parallel loop: serial cases, failure handling and the adopted pool context.
#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/execution_context.h"
#include "base/records.h"
#include "support/bounded_call.h"
#include "support/pool_context.h"

namespace oxa::parallel {
namespace {

// Spins (yielding) until pred holds; the tests wait on events, not on time,
// yet at most test::kWaitLimit, after which the test program ends.
template <class Pred>
void waitUntil(Pred pred) {
    if (!test::waitUntil(pred)) test::endWaitThatRanOut("an awaited event");
}

using test::getWithinLimit;

using oxa::test::PoolContext;

// Occupies the single worker of a pool until release() is called.
struct Blocker {
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> gateFuture = gate.get_future().share();
    std::future<void> submitTo(Pool& pool) {
        auto startedFuture = started.get_future();
        auto future = pool.submit([this] {
            started.set_value();
            test::waitWithinLimit(gateFuture);
        });
        test::waitWithinLimit(startedFuture);
        return future;
    }
    void release() { gate.set_value(); }
};

// A one-worker pool whose worker is held by a Blocker and whose queue is
// full: kMaxQueuedTasks tasks that count into ran.
struct FullQueue {
    std::shared_ptr<Pool> pool = makePool(1);
    Blocker blocker;
    std::future<void> first = blocker.submitTo(*pool);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> queued;
    FullQueue() {
        for (std::size_t i = 0; i < kMaxQueuedTasks; ++i) queued.push_back(pool->submit([this] { ++ran; }));
    }
};

TEST(PoolTest, ThreadCountIsClamped) {
    struct Case {
        unsigned requested;
        std::size_t threads;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{8, 8}, Case{20, 8}}) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(makePool(c.requested)->threadCount(), c.threads);
    }
}

TEST(PoolTest, SubmitDeliversResultAndException) {
    auto pool = makePool(2);
    EXPECT_EQ(getWithinLimit(pool->submit([] { return 41 + 1; })), 42);
    auto failing = pool->submit([]() -> int { throw Cancelled(); });
    EXPECT_THROW(getWithinLimit(failing), Cancelled);
    // The worker survived the task's exception.
    EXPECT_EQ(getWithinLimit(pool->submit([] { return std::string("weiter"); })), "weiter");
}

TEST(PoolTest, SubmitFromAWorkerRunsInline) {
    auto pool = makePool(2);
    Pool* raw = pool.get();
    auto outer = pool->submit([raw] {
        const auto outerThread = std::this_thread::get_id();
        bool ran = false;
        std::thread::id innerThread;
        auto inner = raw->submit([&] {
            ran = true;
            innerThread = std::this_thread::get_id();
            return 7;
        });
        // Finished before submit returned, on this very thread.
        EXPECT_TRUE(ran);
        EXPECT_EQ(innerThread, outerThread);
        EXPECT_EQ(inner.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return getWithinLimit(inner);
    });
    EXPECT_EQ(getWithinLimit(outer), 7);
}

// submitQueued from a worker goes to the queue: another worker runs it while
// the submitting worker waits for it.
TEST(PoolTest, SubmitQueuedFromAWorkerRunsOnAnotherWorker) {
    auto pool = makePool(2);
    Pool* raw = pool.get();
    auto outer = pool->submit([raw] {
        const auto outerThread = std::this_thread::get_id();
        auto inner = raw->submitQueued([] { return std::this_thread::get_id(); });
        if (inner.wait_for(test::kWaitLimit) != std::future_status::ready)
            throw std::runtime_error("queued task did not run");
        return inner.get() != outerThread;
    });
    ASSERT_EQ(outer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(outer.get());
}

TEST(PoolTest, ThirtyThirdSubmitWaitsForAFreeQueueSlot) {
    FullQueue q;
    EXPECT_EQ(q.pool->queuedTasks(), 32u);

    std::atomic<bool> returned{false};
    std::future<void> last;
    test::BoundedThread submitter([&] {
        last = q.pool->submit([&q] { ++q.ran; });
        returned = true;
    });
    waitUntil([&] { return q.pool->blockedSubmitters() == 1; });
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(q.pool->queuedTasks(), 32u);

    q.blocker.release();
    submitter.join();
    EXPECT_TRUE(returned.load());
    getWithinLimit(q.first);
    for (auto& f : q.queued) getWithinLimit(f);
    getWithinLimit(last);
    EXPECT_EQ(q.ran.load(), 33);
}

TEST(PoolTest, ShutdownWakesBlockedSubmitterAndRunsQueuedTasks) {
    FullQueue q;

    std::string submitterMessage;
    test::BoundedThread submitter([&] {
        try {
            q.pool->submit([&q] { ++q.ran; });
        } catch (const std::runtime_error& e) {
            submitterMessage = e.what();
        }
    });
    waitUntil([&] { return q.pool->blockedSubmitters() == 1; });

    // Shutdown joins the worker, which is still blocked: run it on its own thread.
    test::BoundedThread stopper([&] { q.pool->shutdown(); });
    submitter.join();
    EXPECT_EQ(submitterMessage, "Arbeitswarteschlange geschlossen.");
    EXPECT_TRUE(q.pool->isStopping());

    q.blocker.release();
    stopper.join();
    // Every task accepted before the shutdown ran; the refused one did not.
    getWithinLimit(q.first);
    for (auto& f : q.queued) getWithinLimit(f);
    EXPECT_EQ(q.ran.load(), 32);

    try {
        q.pool->submit([] {});
        ADD_FAILURE() << "submit after shutdown did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Arbeitswarteschlange geschlossen.");
    }
    q.pool->shutdown();  // a second call finds nothing to join
}

TEST(PoolTest, LastOwnerReleasedInsideATask) {
    // The task's capture is the last owner, so the pool is destroyed on its own
    // worker when the finished task is dropped; that must not try to join the
    // worker from itself.
    auto pool = makePool(2);
    std::weak_ptr<Pool> watch = pool;
    std::promise<void> released;
    std::shared_future<void> releasedFuture = released.get_future().share();
    auto future = pool->submit([keep = pool, releasedFuture] { test::waitWithinLimit(releasedFuture); });
    pool.reset();
    released.set_value();
    getWithinLimit(future);
    waitUntil([&] { return watch.expired(); });
}

// Runs forEach(count) and reports the indices in call order and whether every
// call ran on the calling thread.
struct SerialRun {
    std::vector<std::uint64_t> order;
    bool allOnCaller = true;
};
SerialRun runLoop(std::uint64_t count) {
    SerialRun run;
    const auto caller = std::this_thread::get_id();
    std::mutex m;
    forEach(count, [&](std::uint64_t i) {
        std::lock_guard lock(m);
        run.order.push_back(i);
        if (std::this_thread::get_id() != caller) run.allOnCaller = false;
    });
    return run;
}

TEST(ForEachTest, SerialCasesRunInIndexOrderOnTheCaller) {
    const std::vector<std::uint64_t> five = {0, 1, 2, 3, 4};
    {
        SCOPED_TRACE("no current pool");
        PoolContext none(nullptr, true, true);
        const SerialRun run = runLoop(5);
        EXPECT_EQ(run.order, five);
        EXPECT_TRUE(run.allOnCaller);
    }
    {
        SCOPED_TRACE("count 1 with a pool");
        PoolContext context(makePool(4), true, true);
        const SerialRun run = runLoop(1);
        EXPECT_EQ(run.order, std::vector<std::uint64_t>{0});
        EXPECT_TRUE(run.allOnCaller);
        EXPECT_TRUE(runLoop(0).order.empty());
    }
    {
        SCOPED_TRACE("pool of one thread");
        PoolContext context(makePool(1), true, true);
        const SerialRun run = runLoop(5);
        EXPECT_EQ(run.order, five);
        EXPECT_TRUE(run.allOnCaller);
    }
    {
        SCOPED_TRACE("inside a task of the current pool");
        auto pool = makePool(4);
        SerialRun run = getWithinLimit(pool->submit([pool] {
            PoolContext adopt(pool, false, true);
            return runLoop(5);
        }));
        EXPECT_EQ(run.order, five);
        EXPECT_TRUE(run.allOnCaller);
    }
    {
        SCOPED_TRACE("serial failure ends the loop");
        PoolContext none(nullptr, false, false);
        std::vector<std::uint64_t> called;
        EXPECT_THROW(forEach(5,
                             [&](std::uint64_t i) {
                                 called.push_back(i);
                                 if (i == 2) throw std::runtime_error("zwei");
                             }),
                     std::runtime_error);
        EXPECT_EQ(called, (std::vector<std::uint64_t>{0, 1, 2}));
    }
}

TEST(ForEachTest, ParallelRunCallsEveryIndexOnceOnWorkers) {
    PoolContext context(makePool(4), true, true);
    constexpr std::uint64_t kCount = 200;
    std::vector<std::atomic<int>> calls(kCount);
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    forEach(kCount, [&](std::uint64_t i) {
        ++calls[i];
        if (std::this_thread::get_id() == caller) onCaller = true;
    });
    for (auto& c : calls) EXPECT_EQ(c.load(), 1);
    EXPECT_FALSE(onCaller.load());
}

TEST(ForEachTest, FailureStopsHandingOutIndicesAndIsRethrown) {
    // Two workers hold index 0 and index 1. Body 1 fails; body 0 returns only
    // after a marker task ran, and the marker can only run on the worker that
    // the failed task left, so the failure is recorded by then.
    auto pool = makePool(2);
    PoolContext context(pool, false, true);
    std::atomic<bool> started0{false}, started1{false}, markerRan{false}, finished0{false};
    std::mutex m;
    std::set<std::uint64_t> called;

    test::BoundedThread marker([&] {
        waitUntil([&] { return started0.load() && started1.load(); });
        getWithinLimit(pool->submit([&] { markerRan = true; }));
    });

    std::string message;
    try {
        forEach(100, [&](std::uint64_t i) {
            {
                std::lock_guard lock(m);
                called.insert(i);
            }
            if (i == 0) {
                started0 = true;
                waitUntil([&] { return markerRan.load(); });
                finished0 = true;
                return;
            }
            if (i == 1) {
                started1 = true;
                throw std::runtime_error("Index 1 fehlgeschlagen");
            }
            ADD_FAILURE() << "index " << i << " was handed out after the failure";
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    marker.join();
    EXPECT_EQ(message, "Index 1 fehlgeschlagen");
    EXPECT_TRUE(finished0.load());  // every task ended before the rethrow
    EXPECT_EQ(called, (std::set<std::uint64_t>{0, 1}));
}

TEST(ForEachTest, CancelledPassesUnchanged) {
    PoolContext context(makePool(3), false, true);
    EXPECT_THROW(forEach(50,
                         [](std::uint64_t i) {
                             if (i == 7) throw Cancelled();
                         }),
                 Cancelled);
}

TEST(ForEachTest, BodiesSeeTheCallersPoolContext) {
    auto pool = makePool(3);
    struct Flags {
        bool ans;
        bool parallel;
    };
    for (const Flags flags : {Flags{true, true}, Flags{false, true}, Flags{true, false}}) {
        PoolContext context(pool, flags.ans, flags.parallel);
        std::atomic<int> mismatches{0};
        forEach(64, [&](std::uint64_t) {
            if (currentPool() != pool || ansParallel32Enabled() != flags.ans ||
                parallelEnabled() != flags.parallel || workerPool() != pool.get())
                ++mismatches;
        });
        EXPECT_EQ(mismatches.load(), 0);
    }
    // The workers' own context is back after the loops.
    for (int i = 0; i < 6; ++i) {
        const bool clean = getWithinLimit(pool->submit(
            [] { return currentPool() == nullptr && !ansParallel32Enabled() && !parallelEnabled(); }));
        EXPECT_TRUE(clean);
    }
}

}  // namespace
}  // namespace oxa::parallel

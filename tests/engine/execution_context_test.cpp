// The thread-local execution context: fresh threads start empty, swap/restore
// pairs, adoption of a captured context in a task, and the DEFLATE budget.
#include "base/execution_context.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "accel/gpu_session.h"
#include "base/pool.h"
#include "support/bounded_call.h"

namespace oxa {
namespace {

// True only when every thread-local slot these tests touch is at its default: no GPU session, no
// current or worker pool, both parallel flags off, minimum gain off and no DEFLATE budget word. It
// is checked on a fresh thread and again after an adopted context has left its scope.
bool contextIsEmpty() {
    return currentGpuSession() == nullptr && parallel::currentPool() == nullptr &&
           parallel::workerPool() == nullptr && !ansParallel32Enabled() && !parallelEnabled() &&
           !minimumGain() && deflateWorkBudget() == nullptr;
}

// Installs a pool and the gain flag on the test thread, then checks that a new thread sees none of
// it, so the context is per thread and not shared. The restores undo the swaps in reverse order.
TEST(ExecutionContextTest, NewThreadsStartEmpty) {
    auto pool = parallel::makePool(1);
    auto saved = parallel::swapCurrentPool(pool, true, true);
    const bool gain = swapMinimumGainFlag(true);
    bool empty = false;
    test::BoundedThread([&] { empty = contextIsEmpty(); }).join();
    EXPECT_TRUE(empty);
    restoreMinimumGainFlag(gain);
    parallel::restoreCurrentPool(std::move(saved));
}

// The context is captured while pool, session and gain are all installed, and the test thread is
// restored at once. What a worker thread sees therefore comes only from the captured value.
// Adopt::poolOnly brings back the pool and its flags, gpuAndPool adds the session, and all adds
// the gain flag.
TEST(ExecutionContextTest, AdoptionInstallsAndRestoresWhatWasAsked) {
    auto pool = parallel::makePool(2);
    auto session = std::make_shared<gpu::Session>(false);
    auto savedPool = parallel::swapCurrentPool(pool, true, false);
    auto savedSession = swapCurrentGpuSession(session);
    const bool savedGain = swapMinimumGainFlag(true);
    const ExecutionContext captured = captureExecutionContext();
    restoreMinimumGainFlag(savedGain);
    restoreCurrentGpuSession(std::move(savedSession));
    parallel::restoreCurrentPool(std::move(savedPool));

    struct Case {
        Adopt what;
        bool session, gain;
    };
    for (const Case c : {Case{Adopt::poolOnly, false, false}, Case{Adopt::gpuAndPool, true, false},
                         Case{Adopt::all, true, true}}) {
        test::BoundedThread([&] {
            // Each level runs twice, the second time leaving the scope by an exception.
            // contextIsEmpty must hold after both exits, so the AdoptedContext destructor does the
            // restoring.
            for (int failing = 0; failing < 2; ++failing) {
                std::string message;
                try {
                    AdoptedContext adopted(captured, c.what);
                    EXPECT_EQ(parallel::currentPool(), pool);
                    EXPECT_TRUE(ansParallel32Enabled());
                    EXPECT_FALSE(parallelEnabled());
                    EXPECT_EQ(currentGpuSession() == session, c.session);
                    EXPECT_EQ(minimumGain(), c.gain);
                    if (failing) throw std::runtime_error("Aufgabe fehlgeschlagen");
                } catch (const std::runtime_error& error) {
                    message = error.what();
                }
                EXPECT_EQ(message, failing ? "Aufgabe fehlgeschlagen" : "");
                EXPECT_TRUE(contextIsEmpty());
            }
        }).join();
    }
}

TEST(ExecutionContextTest, DeflateBudget) {
    struct Case {
        std::uint64_t fileBytes, budget;
    };
    // The table fits eight budget units per file byte with a floor and a ceiling. At 0 and
    // 0x800000 bytes the floor 0x4000000 applies, and 0x800001 gives 0x4000008. From 0x10000000
    // on, the budget stays at 0x80000000, up to the all-ones size, where eight times would wrap.
    for (const Case c : {Case{0, 0x4000000}, Case{0x800000, 0x4000000}, Case{0x800001, 0x4000008},
                         Case{0x10000000, 0x80000000}, Case{0x10000001, 0x80000000},
                         Case{~0ull, 0x80000000}}) {
        EXPECT_EQ(deflateWorkBudgetFor(c.fileBytes), c.budget);
    }

    EXPECT_EQ(deflateWorkBudget(), nullptr);
    {
        // The guard installs its own word holding 100. Decrementing through the published pointer
        // and reading 99 from remaining() shows both refer to that same word.
        DeflateBudgetGuard outer(100);
        ASSERT_NE(deflateWorkBudget(), nullptr);
        *deflateWorkBudget() -= 1;
        EXPECT_EQ(outer.remaining(), 99u);
        std::uint64_t* outerWord = deflateWorkBudget();
        std::string message;
        try {
            // The nested guard shadows the outer word with 5. Unwinding out of it must bring back
            // the outer pointer, not null.
            DeflateBudgetGuard inner(5);
            EXPECT_EQ(*deflateWorkBudget(), 5u);
            throw std::runtime_error("Analyse fehlgeschlagen");
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, "Analyse fehlgeschlagen");
        EXPECT_EQ(deflateWorkBudget(), outerWord);
    }
    EXPECT_EQ(deflateWorkBudget(), nullptr);

    // This is the manual pair behind the guards. enterDeflateBudget records the earlier pointer in
    // scope.previous, null here because no guard is active, and restoreThreadLocalLimit puts that
    // pointer back.
    DeflateBudgetScope scope;
    enterDeflateBudget(scope, 7);
    EXPECT_EQ(deflateWorkBudget(), &scope.remaining);
    EXPECT_EQ(scope.previous, nullptr);
    restoreThreadLocalLimit(scope);
    EXPECT_EQ(deflateWorkBudget(), nullptr);
}

}  // namespace
}  // namespace oxa

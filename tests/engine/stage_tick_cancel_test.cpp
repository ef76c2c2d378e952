// The mode-0 driver's stage tick on the workers of a stage's parallel work:
// it checks the cancel flag there too, so a cancel during that work ends it
// within about a tick per worker instead of after all of it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/pool.h"
#include "engine/dedup_driver.h"
#include "engine/stage_selection.h"
#include "support/dedup_options.h"
#include "support/error_message.h"
#include "support/pool_context.h"
#include "support/test_files.h"
#include "support/ticking_stage.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

class StageTickCancel : public ::testing::Test {
  protected:
    ~StageTickCancel() override { detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, {}); }
    TempFolder out{"stage-tick-cancel"};
};

// The stand-in stage's work is 64 items of 100 ticks each on a pool of four;
// the first tick on a worker cancels. Each worker may be inside one tick when
// the flag is set; every later tick throws.
TEST_F(StageTickCancel, ACancelDuringAStagesParallelWorkEndsItWithinATickPerWorker) {
    constexpr std::uint64_t kItems = 64;
    constexpr int kTicksPerItem = 100;
    // Ticks beyond one per worker that the bound allows.
    constexpr int kSlackTicks = 2;
    fs::create_directories(out / "src");
    test::writeFile(out / "src" / "ton.wav", test::randomBytes(600000, 3));
    std::atomic<bool> cancel{false};
    std::atomic<int> ticksAfterCancel{0};
    detail::setWorkFileStageAnalysisForTesting(
        WorkFileStageId::special, test::tickingStage([&](const advanced::Tick& tick) {
            const std::thread::id loopThread = std::this_thread::get_id();
            parallel::forEach(kItems, [&](std::uint64_t) {
                for (int i = 0; i < kTicksPerItem; ++i) {
                    if (std::this_thread::get_id() != loopThread) cancel = true;
                    if (cancel) ++ticksAfterCancel;
                    tick();
                }
            });
        }));
    const auto pool = parallel::makePool(4);
    std::string message;
    {
        const test::PoolContext context(pool, false, true);
        Options o = test::dedupOptions();
        o.trialCompare = false;  // no trial beside the stage on the pool
        o.verify = false;        // the stand-in's records are no real record stream
        message = test::operationMessageOf(
            [&] { compressDeduplicated(out / "src", out / "a.oxa", o, {}, &cancel); });
    }
    pool->shutdown();
    EXPECT_EQ(message, "Cancelled: Vorgang abgebrochen.");
    EXPECT_FALSE(fs::exists(out / "a.oxa"));
    EXPECT_GE(ticksAfterCancel.load(), 1);
    EXPECT_LE(ticksAfterCancel.load(), static_cast<int>(pool->threadCount()) + kSlackTicks);
}

}  // namespace
}  // namespace oxa

// Resource planner with an injected probe and clock: the plan and its text,
// minimal mode, the memory-pressure threshold, pack worker counts, the
// per-thread snapshot and the application of a plan to the settings.

#include "accel/resource_planner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/bounded_call.h"

namespace oxa {
namespace {

using resources::kGiB;
using resources::kMiB;

// Builds a probe answer with known set, so the planner treats every figure as real; the third
// argument is the free RAM and the fourth the free page file.
SystemResources machine(std::uint64_t total, std::uint64_t available, std::uint64_t pageFile,
                        std::uint32_t logical, std::uint32_t cores) {
    SystemResources s;
    s.totalRam = total;
    s.availableRam = available;
    s.availablePageFile = pageFile;
    s.logicalCpus = logical;
    s.physicalCores = cores;
    s.known = true;
    return s;
}

// The machine of the worked example: 16 GiB, 8 GiB free, 10 GiB page file, 8 threads on 4 cores.
SystemResources workedExampleMachine() { return machine(16 * kGiB, 8 * kGiB, 10 * kGiB, 8, 4); }

// Leaves known false and all memory figures zero while keeping the CPU counts, which drives the
// planner into its fixed minimal plan and packWorkerCount to 1.
SystemResources unknownMachine() {
    SystemResources s;
    s.logicalCpus = 8;
    s.physicalCores = 4;
    return s;  // known false, memory figures 0
}

// Installs a probe that answers whatever the test sets, counts its calls, and
// a clock the test moves by hand. Both are removed again at the end.
class InjectedProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every probe call is counted before the lock, so tests can tell whether a snapshot was
        // reused or refreshed.
        setSystemProbe([this] {
            probes.fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex);
            return current;
        });
        // The steady clock is replaced too, so a snapshot's age depends only on nowNs as the test
        // advances it.
        setSteadyClock([this] { return nowNs.load(); });
    }
    void TearDown() override {
        // Empty functions remove both injections, so later tests, such as the one probing the real
        // machine, are unaffected.
        setSystemProbe({});
        setSteadyClock({});
    }
    void answer(const SystemResources& s) {
        std::lock_guard<std::mutex> lock(mutex);
        current = s;
    }
    // Makes the next snapshot use take the new figures at once.
    void answerNow(const SystemResources& s) {
        answer(s);
        // Advancing the clock by one full refresh interval makes the current thread's snapshot old
        // enough to be probed again on its next use.
        nowNs += resources::kProbeRefreshNs;
    }

    std::mutex mutex;
    SystemResources current = workedExampleMachine();
    std::atomic<std::uint64_t> nowNs{5'000'000'000};
    std::atomic<int> probes{0};
};

// Bounds every plan must keep: 1 to 8 workers, index and cache budgets of at most 512 MiB in whole
// multiples of 8 MiB, and exactly one worker in minimal mode.
void expectPlanInvariants(const ResourcePlan& plan) {
    EXPECT_GE(plan.workers, 1u);
    EXPECT_LE(plan.workers, 8u);
    EXPECT_LE(plan.indexBudget, 512 * kMiB);
    EXPECT_LE(plan.cacheBudget, 512 * kMiB);
    EXPECT_EQ(plan.indexBudget % (8 * kMiB), 0u);
    EXPECT_EQ(plan.cacheBudget % (8 * kMiB), 0u);
    if (plan.minimalMode) {
        EXPECT_EQ(plan.workers, 1u);
    }
}

TEST(PlanResources, WorkedExampleFourMiBPacks) {
    const ResourcePlan plan = planResources(workedExampleMachine(), 4 * kMiB, false);
    EXPECT_EQ(plan.systemReserve, 1717986918u);  // 16 GiB / 10 = 1,6 GiB
    EXPECT_EQ(plan.usableRam, 5153960755u);      // 3 x (8 GiB - reserve) / 4 = 4,8 GiB
    // 144 MiB per worker is 20 × the 4 MiB pack plus 64 MiB.
    EXPECT_EQ(plan.perWorkerBytes, 144 * kMiB);
    EXPECT_EQ(plan.workers, 4u);  // min(7 processor workers, 4 cores), memory allows 8
    // The rest after four workers, 5153960755 − 224 MiB − 4 × 144 MiB ≈ 4.0 GiB, halves to far
    // more than 512 MiB, so both budgets sit at their cap.
    EXPECT_EQ(plan.indexBudget, 512 * kMiB);
    EXPECT_EQ(plan.cacheBudget, 512 * kMiB);
    EXPECT_FALSE(plan.minimalMode);
    EXPECT_EQ(plan.system.totalRam, 16 * kGiB);
    // Sizes print with two decimals and a comma in the largest fitting unit; the 8 after the slash
    // is the logical CPU count.
    EXPECT_EQ(resourcePlanText(plan),
              "RAM verfuegbar 8,00 GiB / 16,00 GiB; CPU-Worker 4 / 8; Indexbudget 512,00 MiB; "
              "Cachebudget 512,00 MiB; Systemreserve 1,60 GiB");
}

TEST(PlanResources, WorkedExampleSixteenMiBIntensive) {
    const ResourcePlan plan = planResources(workedExampleMachine(), 16 * kMiB, true);
    // Intensive 16 MiB packs raise the per-worker charge to 576 MiB, and memory rather than
    // processors now limits the count to fewer than the four cores.
    EXPECT_EQ(plan.perWorkerBytes, 576 * kMiB);
    // spare = usable - (8 x 16 MiB + 192 MiB) = 4818416435; / (64 x 16 MiB + 128 MiB) = 3 memory workers
    EXPECT_EQ(plan.workers, 3u);
    EXPECT_EQ(plan.indexBudget, 512 * kMiB);
    EXPECT_EQ(plan.cacheBudget, 512 * kMiB);
    EXPECT_FALSE(plan.minimalMode);
    EXPECT_EQ(resourcePlanText(plan),
              "RAM verfuegbar 8,00 GiB / 16,00 GiB; CPU-Worker 3 / 8; Indexbudget 512,00 MiB; "
              "Cachebudget 512,00 MiB; Systemreserve 1,60 GiB");
}

TEST(PlanResources, SmallMachineRaisesZeroMemoryWorkersToOne) {
    const ResourcePlan plan = planResources(machine(4 * kGiB, 1 * kGiB, 3 * kGiB, 4, 2), 4 * kMiB, false);
    // Here the reserve is half of the 1 GiB free, 512 MiB, not a tenth of the 4 GiB total.
    EXPECT_EQ(plan.systemReserve, 512 * kMiB);
    // Usable memory is three quarters of what is left after the reserve: 3 × 512 MiB / 4 = 384
    // MiB.
    EXPECT_EQ(plan.usableRam, 384 * kMiB);
    // Spare 384 − 224 = 160 MiB fits one 144 MiB worker, fewer than the two processor workers that
    // min(4 − 1, 2) would allow.
    EXPECT_EQ(plan.workers, 1u);
    // spare 160 MiB - one worker of 144 MiB = 16 MiB: half to the index, the rest to the cache.
    EXPECT_EQ(plan.indexBudget, 8 * kMiB);
    EXPECT_EQ(plan.cacheBudget, 8 * kMiB);
    EXPECT_FALSE(plan.minimalMode);
    EXPECT_EQ(resourcePlanText(plan),
              "RAM verfuegbar 1,00 GiB / 4,00 GiB; CPU-Worker 1 / 4; Indexbudget 8,00 MiB; "
              "Cachebudget 8,00 MiB; Systemreserve 512,00 MiB");
}

TEST(PlanResources, RestOfFifteenMiBGivesIndexZeroAndCacheEight) {
    // m = 1070945622: reserve = m / 2 = 535472811, usable = 3 x 535472811 / 4 = 383 MiB,
    // spare = 383 - 224 = 159 MiB, one worker of 144 MiB, rest 15 MiB.
    const ResourcePlan plan = planResources(machine(4 * kGiB, 1070945622, 8 * kGiB, 4, 2), 4 * kMiB, false);
    EXPECT_EQ(plan.usableRam, 383 * kMiB);
    EXPECT_EQ(plan.workers, 1u);
    // Each budget is rounded down to 8 MiB: half of the 15 MiB rest is 7.5 MiB, giving an index
    // budget of 0, while the remaining 15 MiB still yields 8 MiB of cache.
    EXPECT_EQ(plan.indexBudget, 0u);
    EXPECT_EQ(plan.cacheBudget, 8 * kMiB);
    EXPECT_FALSE(plan.minimalMode);
}

TEST(PlanResources, ProcessorWorkers) {
    struct Case {
        std::uint32_t logical, cores, workers;
    };
    // Plenty of memory (64 GiB free), so only processors and the cap of 8 bind.
    const Case cases[] = {
        {1, 1, 1}, {2, 2, 1}, {3, 3, 2}, {4, 4, 3}, {8, 4, 4}, {16, 2, 2}, {16, 16, 8}, {64, 32, 8},
    };
    // Processor workers are one less than the logical CPUs but at least one, no more than the
    // physical cores and no more than 8: 8 logical on 4 cores gives min(7, 4) = 4, and 16 on 16
    // gives min(15, 16), capped to 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.logical) + " logical, " + std::to_string(c.cores) + " cores");
        const ResourcePlan plan =
            planResources(machine(128 * kGiB, 64 * kGiB, 64 * kGiB, c.logical, c.cores), 4 * kMiB, false);
        EXPECT_EQ(plan.workers, c.workers);
        EXPECT_FALSE(plan.minimalMode);
    }
}

TEST(PlanResources, LittleFreeMemoryAlwaysGivesTheMinimalPlan) {
    struct Case {
        const char* what;
        std::uint64_t available, pageFile;
    };
    // Free memory or free page file below 768 MiB each forces the minimal plan on its own, however
    // large the other figure and the machine are.
    const Case cases[] = {
        {"available memory below 768 MiB, page file large", 700 * kMiB, 100 * kGiB},
        {"page file below 768 MiB, available memory large", 100 * kGiB, 700 * kMiB},
        {"both tiny", 10 * kMiB, 10 * kMiB},
        {"nothing free", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ResourcePlan plan =
            planResources(machine(128 * kGiB, c.available, c.pageFile, 16, 8), 4 * kMiB, false);
        EXPECT_TRUE(plan.minimalMode);
        EXPECT_EQ(plan.workers, 1u);
        EXPECT_EQ(plan.indexBudget, 0u);
        EXPECT_EQ(plan.cacheBudget, 0u);
        EXPECT_EQ(plan.perWorkerBytes, 144 * kMiB);  // kept in the minimal plan
    }
}

TEST(PlanResources, MinimalModeFreeMemoryBoundary) {
    // With 1 MiB packs a machine with exactly 768 MiB free can still hold one
    // worker (usable 288 MiB >= base 200 MiB + worker 84 MiB); one byte less is minimal.
    const ResourcePlan at = planResources(machine(4 * kGiB, 768 * kMiB, 8 * kGiB, 4, 2), 1 * kMiB, false);
    // 768 MiB free gives a reserve of half of it, 384 MiB, and usable memory of 3 × 384 / 4 = 288
    // MiB.
    EXPECT_EQ(at.usableRam, 288 * kMiB);
    EXPECT_FALSE(at.minimalMode);
    const ResourcePlan below =
        planResources(machine(4 * kGiB, 768 * kMiB - 1, 8 * kGiB, 4, 2), 1 * kMiB, false);
    // One byte less still leaves 288 MiB usable after rounding, so only the 768 MiB free-memory
    // threshold makes this plan minimal.
    EXPECT_EQ(below.usableRam, 288 * kMiB);
    EXPECT_TRUE(below.minimalMode);
    EXPECT_EQ(below.systemReserve, 402653183u);  // reserve and usable memory keep their values
    // The same boundary on the page-file side.
    EXPECT_FALSE(planResources(machine(4 * kGiB, 4 * kGiB, 768 * kMiB, 4, 2), 1 * kMiB, false).minimalMode);
    EXPECT_TRUE(
        planResources(machine(4 * kGiB, 4 * kGiB, 768 * kMiB - 1, 4, 2), 1 * kMiB, false).minimalMode);
}

TEST(PlanResources, MinimalModeUsableMemoryBoundary) {
    // 4 MiB packs need base 224 MiB + one worker 144 MiB = 368 MiB of usable memory.
    // m = 1029002582: reserve m / 2, usable = 3 x 514501291 / 4 = 385875968 = 368 MiB.
    const ResourcePlan exact = planResources(machine(4 * kGiB, 1029002582, 8 * kGiB, 4, 2), 4 * kMiB, false);
    EXPECT_EQ(exact.usableRam, 368 * kMiB);
    EXPECT_FALSE(exact.minimalMode);
    const ResourcePlan short1 = planResources(machine(4 * kGiB, 1029002580, 8 * kGiB, 4, 2), 4 * kMiB, false);
    // Two bytes less free memory lowers the reserve by one byte, and 3 × 514501290 / 4 rounds down
    // to 385875967, one byte short of the 368 MiB needed.
    EXPECT_EQ(short1.usableRam, 368 * kMiB - 1);
    EXPECT_TRUE(short1.minimalMode);
    EXPECT_EQ(short1.workers, 1u);
    EXPECT_EQ(short1.indexBudget, 0u);
}

TEST(PlanResources, MinimalPlanText) {
    // 512 MiB free is below 768 MiB, so the plan is minimal; the 256 MiB reserve is half the free
    // memory, and the zero budgets print as "0 B".
    const ResourcePlan plan = planResources(machine(8 * kGiB, 512 * kMiB, 4 * kGiB, 8, 4), 4 * kMiB, false);
    ASSERT_TRUE(plan.minimalMode);
    EXPECT_EQ(resourcePlanText(plan),
              "RAM verfuegbar 512,00 MiB / 8,00 GiB; CPU-Worker 1 / 8; Indexbudget 0 B; Cachebudget 0 B; "
              "Systemreserve 256,00 MiB; Speicherdruck: Minimalbetrieb");
}

TEST(PlanResources, UnknownMemoryGivesTheFixedMinimalPlan) {
    // With unknown memory, unlike a plan made minimal by pressure, the index budget is 16 MiB
    // rather than 0, and every memory figure, the per-worker charge included, is 0.
    const ResourcePlan plan = planResources(unknownMachine(), 4 * kMiB, true);
    EXPECT_TRUE(plan.minimalMode);
    EXPECT_EQ(plan.workers, 1u);
    EXPECT_EQ(plan.indexBudget, 16 * kMiB);
    EXPECT_EQ(plan.cacheBudget, 0u);
    EXPECT_EQ(plan.systemReserve, 0u);
    EXPECT_EQ(plan.usableRam, 0u);
    EXPECT_EQ(plan.perWorkerBytes, 0u);
    EXPECT_EQ(resourcePlanText(plan),
              "RAM verfuegbar 0 B / 0 B; CPU-Worker 1 / 8; Indexbudget 16,00 MiB; Cachebudget 0 B; "
              "Systemreserve 0 B; Speicherdruck: Minimalbetrieb");
}

TEST(PlanResources, BudgetsStayBoundedAndAligned) {
    // Sweeps free memory from 0 to 40 GiB in uneven steps of 97 MiB + 12345 bytes across all three
    // pack sizes and both profiles, so rounding and the minimal-mode edges land on many different
    // values.
    for (const std::uint32_t pack : {1u * 1048576, 4u * 1048576, 16u * 1048576})
        for (const bool intensive : {false, true})
            for (std::uint64_t available = 0; available <= 40 * kGiB; available += 97 * kMiB + 12345) {
                SCOPED_TRACE(std::to_string(pack) + " " + std::to_string(intensive) + " " +
                             std::to_string(available));
                expectPlanInvariants(
                    planResources(machine(48 * kGiB, available, 40 * kGiB, 12, 6), pack, intensive));
            }
}

class MemoryPressureTest : public InjectedProbe {};

TEST_F(MemoryPressureTest, ThresholdIsOneFiftiethOfALargeMachine) {
    // On a 64 GiB machine the threshold is total / 50; pressure means free memory or free page
    // file strictly below it, so equality is no pressure.
    const std::uint64_t threshold = 64 * kGiB / 50;  // 1374389534, about 1,28 GiB
    struct Case {
        std::uint64_t available, pageFile;
        bool pressure;
    };
    const Case cases[] = {
        {threshold - 1, 64 * kGiB, true},
        {threshold, 64 * kGiB, false},
        {threshold + 1, 64 * kGiB, false},
        {64 * kGiB, threshold - 1, true},  // the page file alone decides as well
        {64 * kGiB, threshold, false},
        {256 * kMiB, 64 * kGiB, true},  // the 256 MiB floor does not apply here
        {0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.available) + " / " + std::to_string(c.pageFile));
        answerNow(machine(64 * kGiB, c.available, c.pageFile, 8, 4));
        // answerNow is needed for every case, because memoryPressure reads the thread's snapshot,
        // which would otherwise keep the first case's figures for a whole refresh interval.
        EXPECT_EQ(memoryPressure(), c.pressure);
    }
}

TEST_F(MemoryPressureTest, FloorOf256MiBOnASmallMachine) {
    // 8 GiB / 50 = 163 MiB, below the floor of 256 MiB.
    for (const auto& [available, pressure] :
         {std::pair{256 * kMiB - 1, true}, std::pair{256 * kMiB, false}, std::pair{256 * kMiB + 1, false},
          std::pair{200 * kMiB, true}}) {
        // Only the free-memory figure moves; the 8 GiB page file stays well above the floor
        // throughout.
        answerNow(machine(8 * kGiB, available, 8 * kGiB, 4, 2));
        EXPECT_EQ(memoryPressure(), pressure) << available;
    }
}

TEST_F(MemoryPressureTest, UnknownProbeIsNeverPressure) {
    answerNow(unknownMachine());
    // Unknown figures never report pressure, even though every memory value in them is zero.
    EXPECT_FALSE(memoryPressure());
}

class PackWorkerCountTest : public InjectedProbe {};

TEST_F(PackWorkerCountTest, FormulaCases) {
    const std::uint64_t threshold = 16 * kGiB / 50;  // 343597383
    const std::uint64_t perPack4MiB = 144 * kMiB;    // 20 x 4 MiB + 64 MiB
    struct Case {
        const char* what;
        std::uint64_t available;
        std::uint32_t requested;
        std::uint64_t packSize;
        std::uint32_t expected;
    };
    // The result is the request capped at 8, capped again by (min(free, page file) − threshold) /
    // (20 × pack + 64 MiB), and raised to 1 unless 0 was requested; 343597383 + 5 × 144 MiB admits
    // exactly 5, and a charge past 2^64 still gives 1.
    const Case cases[] = {
        {"plenty: capped at 8", 8 * kGiB, 100, 4 * kMiB, 8},
        {"plenty: the request binds", 8 * kGiB, 3, 4 * kMiB, 3},
        {"request 0 yields 0", 8 * kGiB, 0, 4 * kMiB, 0},
        {"headroom exactly 5 workers", threshold + 5 * perPack4MiB, 8, 4 * kMiB, 5},
        {"one byte short of 5", threshold + 5 * perPack4MiB - 1, 8, 4 * kMiB, 4},
        {"free equals the threshold: raised to 1", threshold, 8, 4 * kMiB, 1},
        {"free below the threshold: raised to 1", 100 * kMiB, 8, 4 * kMiB, 1},
        {"no memory, request 0", 0, 0, 4 * kMiB, 0},
        {"16 MiB packs: 384 MiB each", threshold + 2 * 384 * kMiB, 8, 16 * kMiB, 2},
        {"empty tasks cost 64 MiB", threshold + 3 * 64 * kMiB, 8, 0, 3},
        {"pack size whose charge would wrap 64 bits", 8 * kGiB, 8, std::uint64_t{1} << 62, 1},
        {"largest pack size", 8 * kGiB, 8, UINT64_MAX, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answerNow(machine(16 * kGiB, c.available, 32 * kGiB, 8, 4));
        EXPECT_EQ(packWorkerCount(c.requested, c.packSize), c.expected);
    }
}

TEST_F(PackWorkerCountTest, PageFileCountsAsWellAsAvailableMemory) {
    const std::uint64_t threshold = 16 * kGiB / 50;
    answerNow(machine(16 * kGiB, 8 * kGiB, threshold + 2 * 144 * kMiB, 8, 4));
    // Free memory is ample here, but the page file leaves headroom for only two 144 MiB workers,
    // so the smaller of the two figures decides.
    EXPECT_EQ(packWorkerCount(8, 4 * kMiB), 2u);
}

TEST_F(PackWorkerCountTest, UnknownProbeAnswersOneWhateverWasRequested) {
    answerNow(unknownMachine());
    // Unknown figures answer 1 even for a request of 0 or 1000, unlike known figures, where a
    // request of 0 stays 0.
    for (const std::uint32_t requested : {0u, 1u, 4u, 8u, 1000u})
        EXPECT_EQ(packWorkerCount(requested, 4 * kMiB), 1u);
}

class CachedProbeTest : public InjectedProbe {};

TEST_F(CachedProbeTest, SnapshotLivesTwoSecondsOnTheSteadyClock) {
    answer(machine(16 * kGiB, 8 * kGiB, 10 * kGiB, 8, 4));
    EXPECT_EQ(cachedSystemInfo().availableRam, 8 * kGiB);  // first use on this thread probes
    const int probesAfterFirst = probes.load();

    // The machine's free memory changes; within two seconds the snapshot stays.
    answer(machine(16 * kGiB, 100 * kMiB, 10 * kGiB, 8, 4));
    nowNs += resources::kProbeRefreshNs - 1;
    EXPECT_EQ(cachedSystemInfo().availableRam, 8 * kGiB);
    // memoryPressure and packWorkerCount read the same cached snapshot, so they still see 8 GiB
    // free: no pressure and the full 8 workers.
    EXPECT_FALSE(memoryPressure());
    EXPECT_EQ(packWorkerCount(8, 4 * kMiB), 8u);
    EXPECT_EQ(probes.load(), probesAfterFirst);  // no probe between refreshes

    nowNs += 1;  // exactly two seconds after the probe
    // The refresh happens as soon as the snapshot's age reaches the interval, not only once it
    // exceeds it.
    EXPECT_EQ(cachedSystemInfo().availableRam, 100 * kMiB);
    EXPECT_TRUE(memoryPressure());
    EXPECT_EQ(probes.load(), probesAfterFirst + 1);
}

TEST_F(CachedProbeTest, EveryThreadHasItsOwnSnapshot) {
    answer(machine(16 * kGiB, 8 * kGiB, 10 * kGiB, 8, 4));
    EXPECT_EQ(cachedSystemInfo().availableRam, 8 * kGiB);
    // The answer changes without the clock moving, so only a thread that has no snapshot yet can
    // see the new figure.
    answer(machine(16 * kGiB, 2 * kGiB, 10 * kGiB, 8, 4));
    std::uint64_t seenByOtherThread = 0;
    test::BoundedThread([&] { seenByOtherThread = cachedSystemInfo().availableRam; }).join();
    EXPECT_EQ(seenByOtherThread, 2 * kGiB);                // a new thread probes on first use
    EXPECT_EQ(cachedSystemInfo().availableRam, 8 * kGiB);  // this thread's copy is still young
}

TEST_F(CachedProbeTest, InstallingAProbeDropsOlderSnapshots) {
    answer(machine(16 * kGiB, 8 * kGiB, 10 * kGiB, 8, 4));
    EXPECT_EQ(cachedSystemInfo().availableRam, 8 * kGiB);
    // Installing a new probe invalidates this thread's young snapshot at once, with no clock
    // advance needed.
    setSystemProbe([] { return machine(4 * kGiB, 1 * kGiB, 1 * kGiB, 2, 1); });
    EXPECT_EQ(cachedSystemInfo().availableRam, 1 * kGiB);
}

TEST_F(CachedProbeTest, ThreadsAskWhileTheProbeIsReplaced) {
    // Readers on several threads see either machine, never a torn mixture.
    const SystemResources roomy = machine(16 * kGiB, 8 * kGiB, 10 * kGiB, 8, 4);
    const SystemResources tight = machine(16 * kGiB, 100 * kMiB, 10 * kGiB, 8, 4);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<test::BoundedThread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const SystemResources s = cachedSystemInfo();
                if (s.availableRam != roomy.availableRam && s.availableRam != tight.availableRam) wrong++;
                // The roomy machine allows the full 8 workers, and the tight one, with 100 MiB
                // free below the 16 GiB / 50 threshold, gives 1; any other count would mean mixed
                // figures.
                const std::uint32_t n = packWorkerCount(8, 4 * kMiB);
                if (n != 1 && n != 8) wrong++;
                (void)memoryPressure();
            }
        });
    for (int i = 0; i < 200; ++i) {
        const SystemResources next = i % 2 ? tight : roomy;
        // Each replacement drops older snapshots, so readers keep probing whichever machine is
        // installed at that moment.
        setSystemProbe([next] { return next; });
        nowNs += 1;
    }
    stop = true;
    for (test::BoundedThread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

class ApplyResourcePlanTest : public InjectedProbe {};

TEST_F(ApplyResourcePlanTest, WithoutAutomaticResourcesTheCopyIsUnchanged) {
    answer(unknownMachine());  // would clear useGpu if it were planned
    Options in;
    in.autoResources = false;
    in.workers = 6;
    in.indexBytes = 123 * kMiB;
    in.cacheBytes = 456;
    in.useGpu = true;
    in.resourcePlanText = "vorher";
    in.availableMemory = 7;
    in.usableMemory = 9;
    const Options out = applyResourcePlan(in);
    EXPECT_EQ(out.workers, 6u);
    EXPECT_EQ(out.indexBytes, 123 * kMiB);
    EXPECT_EQ(out.cacheBytes, 456u);
    EXPECT_TRUE(out.useGpu);
    EXPECT_EQ(out.resourcePlanText, "vorher");
    EXPECT_EQ(out.availableMemory, 7u);
    EXPECT_EQ(out.usableMemory, 9u);
    EXPECT_EQ(probes.load(), 0);  // nothing was probed
}

TEST_F(ApplyResourcePlanTest, WritesThePlanOfAFreshProbe) {
    // A young snapshot with other figures must not be used: the plan probes anew.
    answer(machine(4 * kGiB, 1 * kGiB, 3 * kGiB, 4, 2));
    EXPECT_EQ(cachedSystemInfo().totalRam, 4 * kGiB);
    answer(workedExampleMachine());

    Options in;
    in.resourcePlanText = "vorher";
    // The expected values are those of the worked example, not those of the 4 GiB machine still
    // held in the snapshot.
    const Options out = applyResourcePlan(in);
    EXPECT_EQ(out.workers, 4u);
    EXPECT_EQ(out.indexBytes, 512 * kMiB);
    EXPECT_EQ(out.cacheBytes, 512 * kMiB);
    // A plan that is not minimal leaves useGpu set.
    EXPECT_TRUE(out.useGpu);
    EXPECT_EQ(out.resourcePlanText,
              "RAM verfuegbar 8,00 GiB / 16,00 GiB; CPU-Worker 4 / 8; Indexbudget 512,00 MiB; "
              "Cachebudget 512,00 MiB; Systemreserve 1,60 GiB");
    EXPECT_EQ(out.availableMemory, 8 * kGiB);
    // availableMemory takes the probe's free RAM and usableMemory the plan's usable figure,
    // 5153960755 as in the worked example.
    EXPECT_EQ(out.usableMemory, 5153960755u);
    // Settings the plan does not own are carried over.
    EXPECT_EQ(out.packSize, in.packSize);
    EXPECT_TRUE(out.autoResources);
}

TEST_F(ApplyResourcePlanTest, UsesPackSizeAndIntensiveProfile) {
    Options in;
    in.packSize = 16 * 1048576;
    in.intensive = true;
    // The fixture's default answer is the worked-example machine, so this reproduces the intensive
    // 16 MiB plan with 3 workers.
    const Options out = applyResourcePlan(in);
    EXPECT_EQ(out.workers, 3u);
    EXPECT_EQ(out.indexBytes, 512 * kMiB);
}

// keepWorkers keeps a named count against the plan (also a minimal one) and
// the text names it; the budgets stay the plan's. Without a count there is
// nothing to keep.
TEST_F(ApplyResourcePlanTest, KeepWorkersKeepsANamedCount) {
    struct Case {
        const char* what;
        SystemResources probe;
        std::uint32_t workers;
        bool keep;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"kept above the plan", workedExampleMachine(), 6, true, 6},
        {"kept below the plan", workedExampleMachine(), 1, true, 1},
        {"replaced without keepWorkers", workedExampleMachine(), 6, false, 4},
        {"nothing to keep", workedExampleMachine(), 0, true, 4},
        {"kept in a minimal plan", machine(8 * kGiB, 512 * kMiB, 4 * kGiB, 8, 4), 5, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.probe);
        Options in;
        in.workers = c.workers;
        in.keepWorkers = c.keep;
        Options planned;
        // The reference is a plan without a kept count on the same probe answer, supplying the
        // budgets and GPU flag that keeping workers must not change.
        const Options reference = applyResourcePlan(planned);
        const Options out = applyResourcePlan(in);
        EXPECT_EQ(out.workers, c.expected);
        EXPECT_EQ(out.keepWorkers, c.keep);
        // The text is rebuilt around the kept count rather than the planned one.
        EXPECT_NE(out.resourcePlanText.find("CPU-Worker " + std::to_string(c.expected) + " / 8"),
                  std::string::npos)
            << out.resourcePlanText;
        EXPECT_EQ(out.indexBytes, reference.indexBytes);
        EXPECT_EQ(out.cacheBytes, reference.cacheBytes);
        EXPECT_EQ(out.useGpu, reference.useGpu);
    }
}

TEST_F(ApplyResourcePlanTest, MinimalPlanClearsUseGpu) {
    struct Case {
        const char* what;
        SystemResources probe;
        std::uint64_t indexBytes;
    };
    const Case cases[] = {
        {"memory query failed", unknownMachine(), 16 * kMiB},
        {"memory pressure", machine(8 * kGiB, 512 * kMiB, 4 * kGiB, 8, 4), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.probe);
        Options in;
        in.workers = 8;
        ASSERT_TRUE(in.useGpu);
        // Both kinds of minimal plan turn useGpu off and replace the requested 8 workers with 1;
        // only the index budget differs, 16 MiB for unknown memory and 0 under pressure.
        const Options out = applyResourcePlan(in);
        EXPECT_FALSE(out.useGpu);
        EXPECT_EQ(out.workers, 1u);
        EXPECT_EQ(out.indexBytes, c.indexBytes);
        EXPECT_EQ(out.cacheBytes, 0u);
        const std::string suffix = "; Speicherdruck: Minimalbetrieb";
        ASSERT_GE(out.resourcePlanText.size(), suffix.size());
        EXPECT_EQ(out.resourcePlanText.substr(out.resourcePlanText.size() - suffix.size()), suffix);
        // availableMemory still reports the probe's free RAM, which is 0 when the query failed.
        EXPECT_EQ(out.availableMemory, c.probe.availableRam);
    }
}

TEST(ProbeSystem, OperatingSystemFiguresAreConsistent) {
    const SystemResources s = probeSystem();  // no probe installed: the real machine
    EXPECT_TRUE(s.known);
    EXPECT_GT(s.totalRam, 0u);
    EXPECT_LE(s.availableRam, s.totalRam);
    EXPECT_GE(s.logicalCpus, 1u);
    EXPECT_GE(s.physicalCores, 1u);
    EXPECT_LE(s.physicalCores, s.logicalCpus);
    // A plan made from real figures must keep the same invariants as the injected ones and carry
    // the probe's figures through unchanged.
    const ResourcePlan plan = planResources(s, 4 * kMiB, false);
    expectPlanInvariants(plan);
    EXPECT_EQ(plan.system.logicalCpus, s.logicalCpus);
}

}  // namespace
}  // namespace oxa

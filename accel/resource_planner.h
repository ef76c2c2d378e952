// Resource planning: probes the machine's memory and processors, keeps a
// per-thread snapshot of that probe (at most two seconds old) for the
// memory-pressure and pack-worker questions asked inside read and write loops,
// and derives the plan (reserve, usable memory, workers, index and cache
// budgets) that automatic resources write into an operation's settings.
// Nothing is stored between runs; tests replace the probe and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/records.h"

namespace oxa {

// Limits of the plan, shared by the planner and its tests.
namespace resources {

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kGiB = 1073741824;

// Age after which a thread's snapshot of the probe is taken again.
inline constexpr std::uint64_t kProbeRefreshNs = 2000000000;
// Free memory below max(kPressureFloorBytes, total / kPressureTotalDivisor) is pressure.
inline constexpr std::uint64_t kPressureFloorBytes = 256 * kMiB;
inline constexpr std::uint64_t kPressureTotalDivisor = 50;
// Memory charged per pack in flight: kPackWorkerPackFactor x pack size + kPackWorkerBaseBytes.
inline constexpr std::uint64_t kPackWorkerPackFactor = 20;
inline constexpr std::uint64_t kPackWorkerBaseBytes = 64 * kMiB;
inline constexpr std::uint32_t kMaxPlannedWorkers = 8;
// Index and cache budgets: at most 512 MiB each, in steps of 8 MiB.
inline constexpr std::uint64_t kMaxBudgetBytes = 512 * kMiB;
inline constexpr std::uint64_t kBudgetStepBytes = 8 * kMiB;
// Index budget of the plan made without valid memory figures.
inline constexpr std::uint64_t kUnknownIndexBudgetBytes = 16 * kMiB;
// Less than this much free memory always gives the minimal plan.
inline constexpr std::uint64_t kMinimalModeFreeBytes = 768 * kMiB;

}  // namespace resources

// One probe of the machine; a plain value.
struct SystemResources {
    std::uint64_t totalRam = 0;           // physical memory; 0 when the query failed
    std::uint64_t availableRam = 0;       // available physical memory, never above totalRam
    std::uint64_t availablePageFile = 0;  // available commit (physical + swap) bytes
    std::uint32_t logicalCpus = 1;        // processors the process may run on, at least 1
    std::uint32_t physicalCores = 1;      // at least 1, at most logicalCpus
    bool known = false;                   // the memory figures are valid
};

// The plan of one operation; a plain value.
struct ResourcePlan {
    SystemResources system;            // the probe the plan was made from
    std::uint64_t systemReserve = 0;   // left to the rest of the machine
    std::uint64_t usableRam = 0;       // the operation's total
    std::uint64_t indexBudget = 0;     // deduplication index, multiple of 8 MiB
    std::uint64_t cacheBudget = 0;     // working cache, multiple of 8 MiB
    std::uint64_t perWorkerBytes = 0;  // charged per worker
    std::uint32_t workers = 1;         // 1 to 8
    bool minimalMode = false;          // memory pressure: one worker, no index or cache budget
};

// Probes the operating system now (or asks the probe installed by
// setSystemProbe). Never fails: a failed memory query leaves known false.
SystemResources probeSystem();

// The calling thread's snapshot, probed again first when it is two seconds old
// (or when the probe or clock was replaced since it was taken).
const SystemResources& cachedSystemInfo();

// True when the snapshot is valid and min(available, page file) is below
// max(256 MiB, total / 50).
bool memoryPressure();

// How many packs of packSize bytes may be worked on at once: 1 to 8 by free
// memory, never more than requested (so a request of 0 gives 0); 1 when the
// snapshot is not valid.
std::uint32_t packWorkerCount(std::uint32_t requested, std::uint64_t packSize);

// The plan for that probe, pack size and search profile. Pure.
ResourcePlan planResources(const SystemResources& system, std::uint32_t packSize, bool intensive);

// The one-line German text of a plan.
std::string resourcePlanText(const ResourcePlan& plan);

// A copy of the settings; with autoResources set, probed anew and planned for
// its packSize and intensive flag, with workers, indexBytes, cacheBytes,
// resourcePlanText, availableMemory and usableMemory replaced and useGpu
// cleared by a minimal plan. keepWorkers with a worker count of 1 to 8 keeps
// that count, also in a minimal plan (free memory still limits the packs in
// flight at run time), and the plan's text names it.
Options applyResourcePlan(const Options& options);

// Test seams. An empty function restores the operating system's probe or the
// steady clock. Installing either makes every thread take a new snapshot on
// its next use. Safe to call from any thread.
void setSystemProbe(std::function<SystemResources()> probe);
void setSteadyClock(std::function<std::uint64_t()> nowNs);

// The operating system's figures, bypassing any installed probe.
SystemResources probeOperatingSystem();

}  // namespace oxa

// Resource planner: the probe of the machine, the per-thread snapshot behind
// the memory-pressure and pack-worker answers, the plan and its text.

#include "accel/resource_planner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/memory_pressure.h"
#include "platform/system_probe.h"

namespace oxa {

using namespace resources;

namespace {

// Guards the products in planResources: a 32-bit pack size times at most 64, plus 128 MiB,
// multiplied by the largest worker count, stays below the 64-bit limit.
static_assert(std::uint64_t{64} * std::numeric_limits<std::uint32_t>::max() + 128 * kMiB <
                  std::numeric_limits<std::uint64_t>::max() / kMaxPlannedWorkers,
              "pack-size products of the plan fit in 64 bits");

// The installed seams. The flags let the common case (nothing installed) skip
// the lock: the clock is read on every memoryPressure() call.
struct Seams {
    std::mutex mutex;
    // Held as shared pointers to const functions: a reader copies the pointer under the mutex and
    // calls it outside, so a concurrent replace cannot destroy the function in use.
    std::shared_ptr<const std::function<SystemResources()>> probe;
    std::shared_ptr<const std::function<std::uint64_t()>> clock;
    // Read without the lock; a true flag sends the reader to the mutex for the pointer.
    std::atomic<bool> probeInstalled{false};
    std::atomic<bool> clockInstalled{false};
    // Bumped whenever a seam changes, so snapshots taken before are dropped.
    std::atomic<std::uint64_t> generation{0};
};

Seams& seams() {
    static Seams instance;
    return instance;
}

std::uint64_t steadyNowNs() {
    Seams& s = seams();
    if (s.clockInstalled.load(std::memory_order_acquire)) {
        std::shared_ptr<const std::function<std::uint64_t()>> clock;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            clock = s.clock;
        }
        // The flag can be stale: a pointer cleared since then falls through to the steady clock.
        if (clock) return (*clock)();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // A negative count from the clock's epoch is reported as 0.
    return ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0;
}

struct CachedProbe {
    SystemResources resources;
    std::uint64_t deadlineNs = 0;  // 0: the first use on a thread always probes
    std::uint64_t generation = 0;
};

// One cache per thread, so refreshing it needs no lock and a returned reference is never rewritten
// by another thread.
thread_local CachedProbe cachedSystemResources;

// min(available, page file) and the pressure threshold of a valid probe.
std::uint64_t freeMemory(const SystemResources& s) { return std::min(s.availableRam, s.availablePageFile); }
std::uint64_t pressureThreshold(const SystemResources& s) {
    // The larger of the fixed floor and a share of total RAM.
    return std::max(kPressureFloorBytes, s.totalRam / kPressureTotalDivisor);
}

std::uint64_t roundDownToBudgetStep(std::uint64_t bytes) {
    // Integer division rounds down: two and a half steps become two steps, anything below one step
    // becomes 0.
    return bytes / kBudgetStepBytes * kBudgetStepBytes;
}

}  // namespace

SystemResources probeOperatingSystem() {
    SystemResources s;
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0; both counts start at 1 or more and are overridden only by
    // platform answers that are not zero.
    s.logicalCpus = s.physicalCores = hardware > 1 ? hardware : 1;

    if (const std::optional<platform::MemoryStatus> memory = platform::queryMemoryStatus()) {
        s.totalRam = memory->totalPhysical;
        s.availableRam = memory->availablePhysical;
        s.availablePageFile = memory->availablePageFile;
        // known is set only here and only with a nonzero total.
        s.known = memory->totalPhysical != 0;
    }
    if (const std::uint32_t affinity = platform::queryAffinityCpuCount(); affinity != 0)
        s.logicalCpus = affinity;
    if (const std::uint32_t cores = platform::queryPhysicalCoreCount(); cores != 0)
        s.physicalCores = std::min(cores, s.logicalCpus);

    s.logicalCpus = std::max<std::uint32_t>(1, s.logicalCpus);
    s.physicalCores = std::max<std::uint32_t>(1, std::min(s.physicalCores, s.logicalCpus));
    s.availableRam = std::min(s.availableRam, s.totalRam);
    return s;
}

SystemResources probeSystem() {
    Seams& s = seams();
    if (s.probeInstalled.load(std::memory_order_acquire)) {
        std::shared_ptr<const std::function<SystemResources()>> probe;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            probe = s.probe;
        }
        if (probe) return (*probe)();
    }
    return probeOperatingSystem();
}

const SystemResources& cachedSystemInfo() {
    CachedProbe& cache = cachedSystemResources;
    // The generation is read before probing: a seam installed meanwhile bumps it again, so the
    // next call probes anew instead of keeping a result from the old seam.
    const std::uint64_t generation = seams().generation.load(std::memory_order_acquire);
    const std::uint64_t now = steadyNowNs();
    // Refreshes when the deadline has passed or any seam changed since this thread's last probe.
    if (now >= cache.deadlineNs || cache.generation != generation) {
        cache.resources = probeSystem();
        // Saturates at the largest value instead of wrapping, which would make every later call
        // probe.
        cache.deadlineNs = now > std::numeric_limits<std::uint64_t>::max() - kProbeRefreshNs
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now + kProbeRefreshNs;
        cache.generation = generation;
    }
    return cache.resources;
}

bool memoryPressure() {
    const SystemResources& s = cachedSystemInfo();
    // An unknown probe never reports pressure.
    if (!s.known) return false;
    return freeMemory(s) < pressureThreshold(s);
}

namespace {

// Work-file caches ask the ground floor's pressure question; the planner,
// which owns the probe, answers it for the whole process from start-up on.
const bool pressureQueryInstalled = [] {
    // Runs during static initialisation of this file's objects.
    installMemoryPressureQuery(&memoryPressure);
    return true;
}();

}  // namespace

std::uint32_t packWorkerCount(std::uint32_t requested, std::uint64_t packSize) {
    const SystemResources& s = cachedSystemInfo();
    if (!s.known) return 1;
    const std::uint64_t free = freeMemory(s);
    const std::uint64_t threshold = pressureThreshold(s);
    // Only memory above the pressure threshold is shared out among workers.
    const std::uint64_t headroom = free > threshold ? free - threshold : 0;
    // A pack size so large that the charge per worker does not fit in 64 bits
    // leaves room for no worker beyond the one that always runs.
    std::uint64_t n = 0;
    if (packSize <=
        (std::numeric_limits<std::uint64_t>::max() - kPackWorkerBaseBytes) / kPackWorkerPackFactor)
        n = headroom / (kPackWorkerPackFactor * packSize + kPackWorkerBaseBytes);
    // At least one worker even without headroom; a requested count of 0 still yields 0 through the
    // min below.
    n = std::clamp<std::uint64_t>(n, 1, kMaxPlannedWorkers);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, requested));
}

ResourcePlan planResources(const SystemResources& system, std::uint32_t packSize, bool intensive) {
    ResourcePlan plan;
    plan.system = system;
    if (!system.known) {
        plan.indexBudget = kUnknownIndexBudgetBytes;
        plan.minimalMode = true;
        return plan;
    }
    const std::uint64_t pack = packSize;
    const std::uint64_t m = freeMemory(system);

    // Example: 20 GiB total and 10 GiB free: the reserve is min(max(512 MiB, 2 GiB), 5 GiB) = 2
    // GiB, and usableRam is min(10 GiB, 3 x 8 GiB / 4) = 6 GiB.
    plan.systemReserve = std::min(std::max(512 * kMiB, system.totalRam / 10), m / 2);
    const std::uint64_t afterReserve = m > plan.systemReserve ? (3 * (m - plan.systemReserve)) / 4 : 0;
    plan.usableRam = std::min(system.totalRam / 2, afterReserve);
    plan.perWorkerBytes = (intensive ? 32 : 20) * pack + 64 * kMiB;

    const std::uint64_t base = 8 * pack + 192 * kMiB;
    // Continuing with a 16 MiB pack: base is 320 MiB and spare 5824 MiB; not intensive,
    // perWorkerBytes is 384 MiB.
    const std::uint64_t spare = plan.usableRam > base ? plan.usableRam - base : 0;

    // Continuing: 8 logical CPUs and 4 cores give cpuBound 4, spare / 768 MiB gives 7 memory
    // workers, so 4 run if the cap allows.
    const std::uint64_t processorWorkers = system.logicalCpus <= 2 ? 1 : system.logicalCpus - 1;
    const std::uint64_t memoryWorkers =
        std::clamp<std::uint64_t>(spare / ((intensive ? 64 : 40) * pack + 128 * kMiB), 1, kMaxPlannedWorkers);
    const std::uint64_t cpuBound =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(processorWorkers, system.physicalCores));
    plan.workers =
        static_cast<std::uint32_t>(std::min({cpuBound, std::uint64_t{kMaxPlannedWorkers}, memoryWorkers}));

    const std::uint64_t charged = plan.workers * plan.perWorkerBytes;
    const std::uint64_t rest = spare > charged ? spare - charged : 0;
    // Four workers charge 1536 MiB, leaving 4288 MiB: the index takes half, 2144 MiB before the
    // cap and step rounding, and the cache what remains after it.
    plan.indexBudget = roundDownToBudgetStep(std::min(rest / 2, kMaxBudgetBytes));
    plan.cacheBudget = roundDownToBudgetStep(std::min(rest - plan.indexBudget, kMaxBudgetBytes));

    // Minimal mode overrides the figures above with one worker and no budgets, when free memory is
    // below kMinimalModeFreeBytes or a single worker does not fit beside the base.
    if (m < kMinimalModeFreeBytes || plan.usableRam < base + plan.perWorkerBytes) {
        plan.minimalMode = true;
        plan.workers = 1;
        plan.indexBudget = 0;
        plan.cacheBudget = 0;
    } else {
        plan.minimalMode = false;
    }
    return plan;
}

std::string resourcePlanText(const ResourcePlan& plan) {
    std::string text = "RAM verfuegbar " + formatByteSize(plan.system.availableRam) + " / " +
                       formatByteSize(plan.system.totalRam) + "; CPU-Worker " + std::to_string(plan.workers) +
                       " / " + std::to_string(plan.system.logicalCpus) + "; Indexbudget " +
                       formatByteSize(plan.indexBudget) + "; Cachebudget " +
                       formatByteSize(plan.cacheBudget) + "; Systemreserve " +
                       formatByteSize(plan.systemReserve);
    if (plan.minimalMode) text += "; Speicherdruck: Minimalbetrieb";
    return text;
}

// Probes afresh rather than using the thread's cache; with autoResources off the options come back
// unchanged.
Options applyResourcePlan(const Options& options) {
    Options out = options;
    if (!out.autoResources) return out;
    const SystemResources system = probeSystem();
    ResourcePlan plan = planResources(system, out.packSize, out.intensive);
    // A kept count also stands in the plan's text, so that the text names
    // the workers that run.
    if (out.keepWorkers && out.workers != 0)
        plan.workers = out.workers;
    else
        out.workers = plan.workers;
    out.indexBytes = plan.indexBudget;
    out.cacheBytes = plan.cacheBudget;
    // Minimal mode also takes the GPU out of the operation.
    if (plan.minimalMode) out.useGpu = false;
    out.resourcePlanText = resourcePlanText(plan);
    out.availableMemory = system.availableRam;
    out.usableMemory = plan.usableRam;
    return out;
}

void setSystemProbe(std::function<SystemResources()> probe) {
    Seams& s = seams();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty function uninstalls the seam; either way the generation bump makes every thread
    // reprobe on its next cachedSystemInfo call.
    s.probe = probe ? std::make_shared<const std::function<SystemResources()>>(std::move(probe)) : nullptr;
    s.probeInstalled.store(s.probe != nullptr, std::memory_order_release);
    s.generation.fetch_add(1, std::memory_order_acq_rel);
}

void setSteadyClock(std::function<std::uint64_t()> nowNs) {
    Seams& s = seams();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A changed clock also invalidates every thread's snapshot, since deadlines measured on the
    // old clock no longer apply.
    s.clock = nowNs ? std::make_shared<const std::function<std::uint64_t()>>(std::move(nowNs)) : nullptr;
    s.clockInstalled.store(s.clock != nullptr, std::memory_order_release);
    s.generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace oxa

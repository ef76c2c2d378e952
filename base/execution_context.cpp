// Storage of the thread-local execution context and its swap/restore pairs.
#include "base/execution_context.h"

#include <utility>

namespace oxa {
namespace {

thread_local std::shared_ptr<gpu::Session> tlsGpuSession;
thread_local std::shared_ptr<parallel::Pool> tlsCurrentPool;
thread_local parallel::Pool* tlsWorkerPool = nullptr;
thread_local bool tlsAnsParallel32Enabled = false;
thread_local bool tlsParallelEnabled = false;
thread_local bool tlsMinimumGain = false;
thread_local std::uint64_t* tlsDeflateWorkBudget = nullptr;
thread_local std::uint64_t* tlsJpegWorkBudget = nullptr;

}  // namespace

namespace parallel {

// Moves the thread's old pool out before installing the new one, so the pool and both flags are
// saved and replaced as one triple; restoreCurrentPool puts back exactly that triple.
SavedPool swapCurrentPool(std::shared_ptr<Pool> pool, bool ansParallel32Enabled,
                          bool parallelEnabled) {
    SavedPool saved{std::move(tlsCurrentPool), tlsAnsParallel32Enabled, tlsParallelEnabled};
    tlsCurrentPool = std::move(pool);
    tlsAnsParallel32Enabled = ansParallel32Enabled;
    tlsParallelEnabled = parallelEnabled;
    return saved;
}

void restoreCurrentPool(SavedPool saved) {
    tlsCurrentPool = std::move(saved.pool);
    tlsAnsParallel32Enabled = saved.ansParallel32Enabled;
    tlsParallelEnabled = saved.parallelEnabled;
}

const std::shared_ptr<Pool>& currentPool() { return tlsCurrentPool; }
Pool* workerPool() { return tlsWorkerPool; }
void setWorkerPool(Pool* pool) { tlsWorkerPool = pool; }

}  // namespace parallel

std::shared_ptr<gpu::Session> swapCurrentGpuSession(std::shared_ptr<gpu::Session> session) {
    std::shared_ptr<gpu::Session> previous = std::move(tlsGpuSession);
    tlsGpuSession = std::move(session);
    return previous;
}

void restoreCurrentGpuSession(std::shared_ptr<gpu::Session> previous) {
    tlsGpuSession = std::move(previous);
}

const std::shared_ptr<gpu::Session>& currentGpuSession() { return tlsGpuSession; }

bool swapMinimumGainFlag(bool value) {
    const bool previous = tlsMinimumGain;
    tlsMinimumGain = value;
    return previous;
}

void restoreMinimumGainFlag(bool previous) { tlsMinimumGain = previous; }
bool minimumGain() { return tlsMinimumGain; }
bool ansParallel32Enabled() { return tlsAnsParallel32Enabled; }
bool parallelEnabled() { return tlsParallelEnabled; }

namespace {
thread_local std::uint64_t tlsWorkBudgetOverride = 0;
}  // namespace

namespace detail {
void setWorkBudgetForTesting(std::uint64_t budget) { tlsWorkBudgetOverride = budget; }
}  // namespace detail

// The test override wins over every size. Otherwise: 1 MiB gives 8 MiB, raised to the 64 MiB
// floor; 100 MiB gives 800 MiB; from 256 MiB (kMax / 8) up the cap is returned before multiplying,
// so 8 x fileBytes never overflows.
std::uint64_t deflateWorkBudgetFor(std::uint64_t fileBytes) {
    if (tlsWorkBudgetOverride != 0) return tlsWorkBudgetOverride;
    if (fileBytes >= kMaxDeflateWorkBudget / 8) return kMaxDeflateWorkBudget;
    const std::uint64_t budget = fileBytes * 8;
    return budget < kMinDeflateWorkBudget ? kMinDeflateWorkBudget : budget;
}

std::uint64_t* deflateWorkBudget() { return tlsDeflateWorkBudget; }

// The old pointer is saved before the thread's pointer moves to this scope, so nested scopes form
// a chain through previous. Restores must run in the reverse order of entries, as the guards'
// lifetimes ensure.
void enterDeflateBudget(DeflateBudgetScope& scope, std::uint64_t budget) {
    scope.remaining = budget;
    scope.previous = tlsDeflateWorkBudget;
    tlsDeflateWorkBudget = &scope.remaining;
}

void restoreThreadLocalLimit(const DeflateBudgetScope& scope) {
    tlsDeflateWorkBudget = scope.previous;
}

// Same clamp and same test override as the DEFLATE budget.
std::uint64_t jpegWorkBudgetFor(std::uint64_t fileBytes) { return deflateWorkBudgetFor(fileBytes); }

std::uint64_t* jpegWorkBudget() { return tlsJpegWorkBudget; }

void enterJpegBudget(JpegBudgetScope& scope, std::uint64_t budget) {
    scope.remaining = budget;
    scope.previous = tlsJpegWorkBudget;
    tlsJpegWorkBudget = &scope.remaining;
}

void restoreThreadLocalLimit(const JpegBudgetScope& scope) {
    tlsJpegWorkBudget = scope.previous;
}

// Copies the shared pointers, so a task holding the captured context keeps the session and pool
// alive until it ends.
ExecutionContext captureExecutionContext() {
    return ExecutionContext{tlsGpuSession, tlsCurrentPool, tlsAnsParallel32Enabled,
                            tlsParallelEnabled, tlsMinimumGain};
}

// Swaps the session (all but poolOnly), then the pool triple (every mode), then the minimum-gain
// flag (only all). savedSession_ stays null when the session is not swapped.
AdoptedContext::AdoptedContext(const ExecutionContext& context, Adopt what) : what_(what) {
    if (what_ != Adopt::poolOnly) savedSession_ = swapCurrentGpuSession(context.gpuSession);
    savedPool_ = parallel::swapCurrentPool(context.pool, context.ansParallel32Enabled,
                                           context.parallelEnabled);
    if (what_ == Adopt::all) savedMinimumGain_ = swapMinimumGainFlag(context.minimumGain);
}

// Undoes the constructor's swaps in reverse order and only those it made, so the thread ends with
// the values it had before adoption, also when the destructor runs during an exception.
AdoptedContext::~AdoptedContext() {
    if (what_ == Adopt::all) restoreMinimumGainFlag(savedMinimumGain_);
    parallel::restoreCurrentPool(std::move(savedPool_));
    if (what_ != Adopt::poolOnly) restoreCurrentGpuSession(std::move(savedSession_));
}

}  // namespace oxa

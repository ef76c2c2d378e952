// The thread-local execution context of one operation: its GPU session, its
// worker pool with the two search flags, the minimum-gain flag and the DEFLATE
// and JPEG work budgets. Each item is a separate thread-local value that starts null or
// false on every new thread; code on other threads sees an operation's values
// only when its task adopted them (AdoptedContext).
#pragma once

#include <cstdint>
#include <memory>

namespace oxa::gpu {
class Session;
}

namespace oxa::parallel {
class Pool;

// The previous pool context, returned by swapCurrentPool.
struct SavedPool {
    std::shared_ptr<Pool> pool;
    bool ansParallel32Enabled = false;
    bool parallelEnabled = false;
};

// Installs pool and flags as the calling thread's context; returns the old one.
SavedPool swapCurrentPool(std::shared_ptr<Pool> pool, bool ansParallel32Enabled,
                          bool parallelEnabled);
void restoreCurrentPool(SavedPool saved);

// The operation's pool (null when parallel work is off or outside a task that
// adopted it) and the pool whose worker the calling thread is (null elsewhere).
const std::shared_ptr<Pool>& currentPool();
Pool* workerPool();
// Only Pool::workerLoop sets this.
void setWorkerPool(Pool* pool);

}  // namespace oxa::parallel

namespace oxa {

std::shared_ptr<gpu::Session> swapCurrentGpuSession(std::shared_ptr<gpu::Session> session);
void restoreCurrentGpuSession(std::shared_ptr<gpu::Session> previous);
const std::shared_ptr<gpu::Session>& currentGpuSession();

bool swapMinimumGainFlag(bool value);
void restoreMinimumGainFlag(bool previous);
// A candidate must save at least max(32, size / 1000) bytes when this is set.
bool minimumGain();

bool ansParallel32Enabled();
bool parallelEnabled();

// DEFLATE work budget of the file that the format stage examines, in decoded
// bytes (the analysis also charges a fixed amount per block header). The
// analysis counts *deflateWorkBudget() down and fails when it is spent.
inline constexpr std::uint64_t kMinDeflateWorkBudget = 0x4000000;   // 64 MiB decoded
inline constexpr std::uint64_t kMaxDeflateWorkBudget = 0x80000000;  // 2 GiB decoded
// clamp(8 x file size, 64 Mi, 2 Gi), without overflow for any size.
std::uint64_t deflateWorkBudgetFor(std::uint64_t fileBytes);

namespace detail {
// Test seam: the calling thread's per-file DEFLATE and JPEG budgets are this
// many units whatever the file's size (0 restores the rule).
void setWorkBudgetForTesting(std::uint64_t budget);
}  // namespace detail

struct DeflateBudgetScope {
    std::uint64_t remaining = 0;
    std::uint64_t* previous = nullptr;
};

// Null outside a budget scope.
std::uint64_t* deflateWorkBudget();
// Fills scope.remaining with budget, keeps the old pointer in scope.previous
// and points deflateWorkBudget at scope.remaining. The scope must stay where
// it is until restoreThreadLocalLimit(scope).
void enterDeflateBudget(DeflateBudgetScope& scope, std::uint64_t budget);
void restoreThreadLocalLimit(const DeflateBudgetScope& scope);

// A budget scope that restores the previous budget when it ends, also by an
// exception.
class DeflateBudgetGuard {
public:
    explicit DeflateBudgetGuard(std::uint64_t budget) { enterDeflateBudget(scope_, budget); }
    ~DeflateBudgetGuard() { restoreThreadLocalLimit(scope_); }
    DeflateBudgetGuard(const DeflateBudgetGuard&) = delete;
    DeflateBudgetGuard& operator=(const DeflateBudgetGuard&) = delete;
    std::uint64_t remaining() const { return scope_.remaining; }

private:
    DeflateBudgetScope scope_;
};

// JPEG work budget of the file that the format stage examines, in bytes that
// JPEG candidates read (marker walk, scan data, findJpegEnd); the same rule
// as the DEFLATE budget. The video stage's calls run without one.
std::uint64_t jpegWorkBudgetFor(std::uint64_t fileBytes);

struct JpegBudgetScope {
    std::uint64_t remaining = 0;
    std::uint64_t* previous = nullptr;
};

// Null outside a budget scope.
std::uint64_t* jpegWorkBudget();
void enterJpegBudget(JpegBudgetScope& scope, std::uint64_t budget);
void restoreThreadLocalLimit(const JpegBudgetScope& scope);

class JpegBudgetGuard {
public:
    explicit JpegBudgetGuard(std::uint64_t budget) { enterJpegBudget(scope_, budget); }
    ~JpegBudgetGuard() { restoreThreadLocalLimit(scope_); }
    JpegBudgetGuard(const JpegBudgetGuard&) = delete;
    JpegBudgetGuard& operator=(const JpegBudgetGuard&) = delete;
    std::uint64_t remaining() const { return scope_.remaining; }

private:
    JpegBudgetScope scope_;
};

// The calling thread's values, captured when a task is created so that the task
// can install them on the thread that runs it.
struct ExecutionContext {
    std::shared_ptr<gpu::Session> gpuSession;
    std::shared_ptr<parallel::Pool> pool;
    bool ansParallel32Enabled = false;
    bool parallelEnabled = false;
    bool minimumGain = false;
};
ExecutionContext captureExecutionContext();

// What a task adopts of a captured context.
enum class Adopt {
    poolOnly,       // parallel loop tasks
    gpuAndPool,     // pack tasks, tensor record tasks
    all,            // trial tasks, tensor chunk tasks
};

// Installs a captured context for the lifetime of the object and restores the
// thread's previous values when it ends (minimum gain, pool context, GPU
// session: the reverse of the swaps).
class AdoptedContext {
public:
    AdoptedContext(const ExecutionContext& context, Adopt what);
    ~AdoptedContext();
    AdoptedContext(const AdoptedContext&) = delete;
    AdoptedContext& operator=(const AdoptedContext&) = delete;

private:
    Adopt what_;
    std::shared_ptr<gpu::Session> savedSession_;
    parallel::SavedPool savedPool_;
    bool savedMinimumGain_ = false;
};

}  // namespace oxa

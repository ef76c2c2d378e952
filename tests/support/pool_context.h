// Installs a pool context on the calling thread for the length of a scope
// and restores the previous one, also when a test assertion or an exception
// leaves the scope early.
#pragma once

#include <memory>
#include <utility>

#include "base/execution_context.h"
#include "base/pool.h"

namespace oxa::test {

struct PoolContext {
    parallel::SavedPool saved;
    PoolContext(std::shared_ptr<parallel::Pool> pool, bool ansParallel32, bool parallel)
        : saved(parallel::swapCurrentPool(std::move(pool), ansParallel32, parallel)) {}
    ~PoolContext() { parallel::restoreCurrentPool(std::move(saved)); }
    PoolContext(const PoolContext&) = delete;
    PoolContext& operator=(const PoolContext&) = delete;
};

}  // namespace oxa::test

// The installed memory-pressure query: one atomic function pointer.
#include "base/memory_pressure.h"

#include <atomic>

namespace oxa {
namespace {

std::atomic<MemoryPressureQuery> installedQuery{nullptr};

}  // namespace

void installMemoryPressureQuery(MemoryPressureQuery query) noexcept {
    installedQuery.store(query, std::memory_order_release);
}

bool currentMemoryPressure() {
    const MemoryPressureQuery query = installedQuery.load(std::memory_order_acquire);
    return query != nullptr && query();
}

}  // namespace oxa

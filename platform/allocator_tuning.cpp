// The glibc settings behind keepFreedBuffersMapped and returnFreedMemory.
#include "platform/allocator_tuning.h"

#include <malloc.h>

#include <climits>

namespace oxa::platform {

void keepFreedBuffersMapped() noexcept {
    // 32 MiB is the largest mapping threshold glibc accepts; above it a
    // buffer is still mapped and unmapped on its own.
    static const bool tuned = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReusedBufferBytes)) != 0 &&
                              mallopt(M_TRIM_THRESHOLD, INT_MAX) != 0;
    static_cast<void>(tuned);
}

void returnFreedMemory() noexcept { malloc_trim(0); }

}  // namespace oxa::platform

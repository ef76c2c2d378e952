// Constructors of the engine's exceptions and the option limit check.
#include "base/records.h"

namespace oxa {

Cancelled::Cancelled() : std::runtime_error("Vorgang abgebrochen.") {}

namespace format {
Unsupported::Unsupported(const char* message) : std::runtime_error(message) {}
}  // namespace format

void validateOptions(const Options& options) {
    // Only a value strictly above the limit fails, so exactly 512 MiB passes, and so does a zero
    // cache.
    if (options.cacheBytes > kMaxCacheBytes)
        throw std::runtime_error("Arbeitscache: hoechstens 512 MiB.");
    // Zero passes because only the upper bound is checked, so 0 (automatic) and 1 to 8 are
    // accepted and 9 throws.
    if (options.workers > kMaxWorkers)
        throw std::runtime_error("Kandidaten-Worker: 0 (Auto) oder 1 bis 8.");
    // The pack size must equal one of the three constants exactly, so 0x200000 throws even though
    // it lies between 1 and 4 MiB.
    if (options.packSize != kPackSize1MiB && options.packSize != kPackSize4MiB &&
        options.packSize != kPackSize16MiB)
        throw std::runtime_error("Blockgroesse muss 1, 4 oder 16 MiB betragen.");
}

}  // namespace oxa

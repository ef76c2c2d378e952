// Both checksums wrap zlib's implementations, which work in chunks of at most
// UINT_MAX bytes per call.
#include "media/format/checksums.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace oxa::format {

namespace {
// A 1 GiB chunk fits into zlib's uInt, so the casts below never cut a length. For example, a 3 GiB
// span takes three calls.
constexpr std::size_t kChunkBytes = std::size_t{1} << 30;
static_assert(kChunkBytes <= UINT_MAX);
}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    // uLong may be wider than 32 bits, but both checksums fit in 32 bits, so narrowing the result
    // at the end loses nothing.
    uLong value = crc;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kChunkBytes);
        value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<std::uint32_t>(value);
}

// Continues from the adler value it is given. Callers start a fresh sum at 1, not 0.
std::uint32_t adler32Update(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
    uLong value = adler;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kChunkBytes);
        value = ::adler32(value, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace oxa::format

// The one way to run a reversible filter: the forward dispatcher used by the
// method search, the inverse dispatcher used by the packet-frame reader (with
// every parameter and length check), and the display name. Both go through
// one table of the 21 filter identifiers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codecs/filtered_block.h"
#include "codecs/filters/filter_ids.h"

namespace oxa::advanced {

// Forward transform of input by filter (0..20, else kUnknownFilterMessage).
// The transform checks its own parameter; filters whose parameter is 0 in the
// frame ignore it here. reference: the dictionary window, used by filter 1
// only. The tick runs once before and once after the transform.
FilteredBlock applyFilter(std::uint8_t filter, std::uint32_t parameter,
                          const std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& reference,
                          const FilterTick& tick = {});

// Exactly decodedBytes bytes rebuilt from stream, or a runtime error: the
// identifier, then the parameter, then the length rule of the filter are
// checked before the inverse runs, and its result length after. window: the
// preceding data, used by filter 1 only (a view: it is never copied).
std::vector<std::uint8_t> decodeFilter(std::uint8_t filter, std::uint32_t parameter,
                                       const std::vector<std::uint8_t>& stream, std::uint64_t decodedBytes,
                                       std::span<const std::uint8_t> window, const FilterTick& tick = {});

// "Byte-Shuffle/p=4"; unknown identifiers are named "Unbekannt".
std::string filterName(std::uint8_t filter, std::uint32_t parameter);

// Filter 19: the block sort adds 4 bytes per started 64 KiB.
inline constexpr std::uint64_t kBwtBlockBytes = 65536;
inline constexpr std::uint64_t kBwtBlockHeadBytes = 4;

// The filter-19 intermediate length n + 4 ceil(n / 64 Ki); no overflow for
// any n up to kMaxFilterIntermediateBytes.
inline constexpr std::uint64_t bwtIntermediateBytes(std::uint64_t n) {
    const std::uint64_t blocks = n / kBwtBlockBytes + (n % kBwtBlockBytes != 0);
    return n + kBwtBlockHeadBytes * blocks;
}

// Whether bwtIntermediateBytes(n) stays within kMaxFilterIntermediateBytes
// (decided without overflow for every n).
inline constexpr bool bwtIntermediateAccepted(std::uint64_t n) {
    return n <= kMaxFilterIntermediateBytes && bwtIntermediateBytes(n) <= kMaxFilterIntermediateBytes;
}
}  // namespace oxa::advanced

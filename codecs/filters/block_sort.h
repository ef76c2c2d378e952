// Filter 8: the cyclic block sort of blocks of up to 64 KiB with
// move-to-front coding of the last column, encoder and decoder side by side.
// The sort of one block is callable on its own, so that a caller can sort a
// block once and derive both filter 8 and filter 19 from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/filters/filter_ids.h"

namespace oxa::advanced {

// The block length kBwtBlockBytes and the 4-byte primary index
// kBwtBlockHeadBytes are the limits of filter_dispatch.h, which the filter-19
// length rule is built on.

inline constexpr char kBwtPrimaryIndexMessage[] = "Ungueltiger BWT-Startindex.";

// Working memory of sortBlockRotations, kept between the blocks of one input.
struct BlockSortScratch {
    std::vector<std::int32_t> suffixes;
    std::vector<std::uint8_t> root;
};

// Sorts the cyclic rotations of block (1..kBwtBlockBytes bytes), writes
// the byte before each sorted rotation into lastColumn (block.size() bytes)
// and returns the row of rotation 0. Rotations that are equal as strings
// are ordered by (start + H - 1) mod m, H the least power of two >= m: the
// order that prefix doubling with stable counting sorts gives them.
std::uint32_t sortBlockRotations(std::span<const std::uint8_t> block, std::uint8_t* lastColumn,
                                 BlockSortScratch& scratch);

// The stream of filter 8: per block the primary index (u32 little-endian)
// and the move-to-front codes of the last column; n + 4 ceil(n / 64 Ki) bytes.
std::vector<std::uint8_t> encodeBwtMtf(std::span<const std::uint8_t> input, const FilterTick& tick = {});

// Exactly n bytes rebuilt from a filter-8 stream, or kTruncatedStreamMessage,
// kBwtPrimaryIndexMessage, kTrailingStreamDataMessage.
std::vector<std::uint8_t> decodeBwtMtf(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                       const FilterTick& tick = {});

}  // namespace oxa::advanced

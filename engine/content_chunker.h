// Content-defined chunking: the gear-hash cut rule that finds chunk boundaries
// from the content alone, so that equal content gives equal chunks wherever it
// occurs. Holds the cut masks, the gear table and the per-file chunker state;
// the lengths the header records are in chunking_rule.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/chunking_rule.h"

namespace oxa {

// Below kChunkMaskSwitchBytes a cut needs 14 low hash bits zero, from then on 12.
inline constexpr std::uint64_t kShortChunkCutMask = 0x3FFF;
inline constexpr std::uint64_t kLongChunkCutMask = 0xFFF;

// 256 pseudo-random constants indexed by byte value. No format stores them: a
// different table moves the cuts, never whether an archive can be read.
using GearTable = std::array<std::uint64_t, 256>;
extern const GearTable kGearTable;

// The cut rule's state for one file; reset at the start of every file, carried
// from one byte range to the next within it.
struct ContentChunker {
    // The gear hash of the open chunk; only its last 64 bytes shape it, so it
    // is kept from 64 bytes before the shortest possible cut on (before that
    // it stays 0, and every cut is the same as with the full hash).
    std::uint64_t hash = 0;
    // Bytes in the current (open) chunk.
    std::uint32_t length = 0;

    void reset() noexcept {
        hash = 0;
        length = 0;
    }

    // Feeds data[0..size) and stops at the first cut: returns the number of
    // bytes up to and including the cut byte (1..size), or 0 when the range
    // holds no cut (all its bytes then belong to the open chunk). The caller
    // feeds the rest of the range again after a cut.
    std::size_t findCut(const std::uint8_t* data, std::size_t size) noexcept;
};

}  // namespace oxa

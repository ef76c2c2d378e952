// Layout filters: byte shuffle (2), delta or XOR then shuffle (3, 4), bit
// planes (5), record transposition (17) and x86 branch targets (20). They
// change the order or representation of bytes but never their number; each
// function runs both directions and returns a new vector of the input's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/filters/filter_ids.h"

namespace oxa::advanced {

// A bit-plane block; a final shorter block stays unchanged.
inline constexpr std::size_t kBitPlaneBlockBytes = 256;
// Record widths of filter 17 are 2^p bytes for p in this range.
inline constexpr std::uint32_t kMinRecordWidthLog2 = 4;
inline constexpr std::uint32_t kMaxRecordWidthLog2 = 8;
// The x86 walk calls the tick at visited positions that are multiples of this.
inline constexpr std::size_t kX86TickInterval = 65536;
// An x86 call or jump with a 32-bit displacement: opcode byte + 4 bytes.
inline constexpr std::size_t kX86BranchBytes = 5;

// Filter 2: W planes of n div W bytes (byte i of every whole word), then the
// tail. The GPU is offered the work first. Width not 1, 2, 4 or 8:
// kWordWidthMessage.
std::vector<std::uint8_t> shuffleBytes(std::span<const std::uint8_t> input, std::uint32_t width,
                                       bool inverse);

// Filters 3 (xorMode false: differences modulo 2^(8W)) and 4 (xorMode true):
// each whole word replaced by its difference to (or XOR with) the previous
// word, the first with 0, then shuffled with shuffleBytes.
std::vector<std::uint8_t> deltaShuffleFilter(std::span<const std::uint8_t> input, std::uint32_t width,
                                             bool xorMode, bool inverse);

// Filter 5: every whole 256-byte block becomes eight planes of 32 bytes, plane
// j holding bit j of every byte. The GPU is offered the work first.
std::vector<std::uint8_t> transposeBitPlanes(std::span<const std::uint8_t> input, bool inverse);

// Filter 17: records of 2^p bytes (p in 4..8, else kRecordWidthMessage)
// transposed column by column; the tick runs once per column.
std::vector<std::uint8_t> recordTransposition(std::span<const std::uint8_t> input, std::uint32_t p,
                                              bool inverse, const FilterTick& tick);

// Filter 20: the 32-bit operand after each E8/E9 opcode the walk lands on is
// turned from relative to absolute (forward) or back (inverse).
std::vector<std::uint8_t> x86BranchFilter(std::span<const std::uint8_t> input, bool inverse,
                                          const FilterTick& tick);

// The CPU computations of filters 2 and 5 without the GPU offer: what the
// filters give when the GPU declines, and what the GPU layer checks its own
// results against.
std::vector<std::uint8_t> shuffleBytesCpu(std::span<const std::uint8_t> input, std::uint32_t width,
                                          bool inverse);
std::vector<std::uint8_t> transposeBitPlanesCpu(std::span<const std::uint8_t> input, bool inverse);

namespace detail {
// The loop variants; all give the same bytes. The fastest one the processor
// has is chosen once, at first use.
enum class LayoutPath { portable, sse2, avx2 };
bool layoutPathAvailable(LayoutPath path);
LayoutPath layoutPath();
// Test seam: forces a path (one that is available) for every later call.
void setLayoutPath(LayoutPath path);
}  // namespace detail

}  // namespace oxa::advanced

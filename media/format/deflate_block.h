// DEFLATE block headers: the fixed tables of the format (length and distance
// bases and extra bits, the fixed code lengths) and parseDeflateBlock, which
// reads one header and builds the block's two decoders.
#pragma once

#include <array>
#include <cstdint>

#include "media/format/deflate_bits.h"
#include "media/format/huffman_decoder.h"

namespace oxa::format {

inline constexpr std::uint32_t kEndOfBlockSymbol = 256;
inline constexpr std::uint32_t kMaxLengthSymbol = 285;
inline constexpr std::uint32_t kMaxDistanceSymbol = 29;
inline constexpr std::uint32_t kMaxLiteralLengthCodes = 286;

// Indexed by length symbol - 257 (0..28) and by distance symbol (0..29).
extern const std::array<std::uint16_t, 29> kLengthBase;
extern const std::array<std::uint8_t, 29> kLengthExtraBits;
extern const std::array<std::uint16_t, 30> kDistanceBase;
extern const std::array<std::uint8_t, 30> kDistanceExtraBits;

struct DeflateBlock {
    std::uint32_t type = 0;   // 0 stored, 1 fixed, 2 dynamic
    std::uint32_t final = 0;  // BFINAL
    std::uint32_t storedLength = 0;
    // The decoders of a dynamic block; empty for stored and fixed blocks,
    // whose fixed decoders are built once and shared.
    HuffmanDecoder literalLength;
    HuffmanDecoder distance;

    const HuffmanDecoder& literalLengthDecoder() const;
    const HuffmanDecoder& distanceDecoder() const;
};

// Reads one block header from the reader's position. alignmentBase is the
// bit position modulo 8 at which the reader's bit 0 lies in the stream being
// rebuilt (0 when the reader covers the stream itself); it decides how many
// bits bring a stored block to a byte boundary.
DeflateBlock parseDeflateBlock(DeflateBitReader& reader, std::uint32_t alignmentBase);

}  // namespace oxa::format

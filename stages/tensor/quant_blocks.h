// Channels of quantised GGML blocks (Q8_0 to Q6_K). Mode 4 gives every field
// of the block its own channel across the chunk's blocks (16-bit scales split
// into exponent, sign and mantissa; packed 4- and 2-bit values one per byte).
// Mode 6 models Q8_0 and Q4_K: Q8_0 blocks sorted into four groups by the
// size of their quants, Q4_K quants as residuals against a value predicted
// from the block's scales.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stages/tensor/channel_stream.h"
#include "stages/tensor/tensor_unsupported.h"

namespace oxa::llm {

enum class QuantFieldKind : std::uint32_t {
    bytes = 0,    // one channel: the bytes
    f16 = 1,      // three dense bit fields: exponent, sign, mantissa
    nibbles = 2,  // one channel: low nibble, then high nibble of every byte
    twoBit = 3,   // one channel: bits 0-1, 2-3, 4-5, 6-7 of every byte
};

// One field of a block: `size` bytes at `offset`.
struct QuantField {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    QuantFieldKind kind = QuantFieldKind::bytes;
};

// The fields of a quantised layout (16 to 25) in coding order; they tile the
// block. Other layouts: "Quantlayout nicht unterstuetzt".
std::span<const QuantField> quantBlockFields(std::uint32_t layout);

// Mode 4: the field channels of a chunk of whole blocks, and their inverse.
TensorChannels splitQuantFields(std::span<const std::uint8_t> chunk, std::uint32_t layout, const Tick& tick);
std::vector<std::uint8_t> joinQuantFields(const TensorChannels& channels, std::uint64_t rawLength,
                                          std::uint32_t layout);

// Channel counts of mode 6.
inline constexpr std::size_t kQ8ContextChannels = 9;
inline constexpr std::size_t kQ4KContextChannels = 11;
// Ticks of the mode-6 encoder, in blocks.
inline constexpr std::size_t kQ8ContextTickBlocks = 2048;
inline constexpr std::size_t kQ4KContextTickBlocks = 1024;

// Mode 6 (Q8_0 and Q4_K only): the context channels of a chunk of whole
// blocks, and their inverse.
TensorChannels encodeQuantContexts(std::span<const std::uint8_t> chunk, std::uint32_t layout,
                                   const Tick& tick);
std::vector<std::uint8_t> decodeQuantContexts(const TensorChannels& channels, std::uint64_t rawLength,
                                              std::uint32_t layout);

// The 4-bit value (0 to 15) expected to dequantise to zero in a Q4_K
// sub-block, dmin x mn / (d x sc) rounded and capped at 15, from the 16-bit
// patterns of d and dmin and the 6-bit scale and minimum; 8 when that value
// is undefined (a negative, infinite or zero scale, or sc = 0).
std::uint8_t predictQuantValue(std::uint16_t d, std::uint16_t dmin, std::uint32_t sc, std::uint32_t mn);

// The 12 scale bytes of a Q4_K block from its eight 6-bit scales and minima
// ("Q4_K-Skalenwert" for a value above 63), and their inverse.
std::array<std::uint8_t, 12> packQ4KScales(const std::array<std::uint8_t, 8>& scales,
                                           const std::array<std::uint8_t, 8>& minima);
void unpackQ4KScales(const std::uint8_t* scaleBytes, std::array<std::uint8_t, 8>& scales,
                     std::array<std::uint8_t, 8>& minima);

}  // namespace oxa::llm

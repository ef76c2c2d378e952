// The tensor record coder: one chunk of a model file (whole elements or blocks
// of one layout, at most 1 MiB) into a tensor record and back. A record is a
// mode byte, a layout byte and either the chunk (mode 0) or a channel stream
// of the mode's channels. The encoder keeps the shortest candidate and decodes
// it again before it returns it. Also holds the dense bit fields and byte
// planes the modes are built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stages/tensor/channel_stream.h"
#include "stages/tensor/model_plan.h"
#include "stages/tensor/tensor_unsupported.h"

namespace oxa::llm {

enum class TensorMode : std::uint8_t {
    raw = 0,            // the chunk unchanged, no channel stream
    identity = 1,       // one channel: the chunk
    bytePlanes = 2,     // one channel per byte of the element
    floatFields = 3,    // exponent, sign and mantissa as dense bit fields
    quantFields = 4,    // the fields of quantised blocks
    symbolFloat = 5,    // exponent byte planes, sign bits, mantissa byte planes
    quantContexts = 6,  // context split of Q8_0 and Q4_K blocks
};

// The highest mode each stream version may use.
inline constexpr std::uint8_t kMaxTensorModeV1 = 4;
inline constexpr std::uint8_t kMaxTensorModeV2 = 6;

// Mode byte and layout byte in front of every record.
inline constexpr std::size_t kTensorRecordHeadBytes = 2;
// Elements between two ticks of the bit field and plane builders.
inline constexpr std::size_t kTensorTickElements = 32768;
// Widest bit field: the mantissa of F64. A field and the bits still pending
// in the 64-bit accumulator of the packers never exceed 64 bits.
inline constexpr unsigned kMaxBitFieldWidth = 52;
static_assert(kMaxBitFieldWidth + 7 <= 64);
// Byte planes are built for elements of at most this many bytes.
inline constexpr unsigned kMaxBytePlaneElementBytes = 8;

// ---- the record -----------------------------------------------------------------

// Codes one chunk (1 to 1 MiB, a multiple of the layout's bytes). Tries modes
// 1, 3, 4, 2, 5, 6 in this order, each where its condition holds, keeps the
// strictly shortest (mode 0 wins ties), and decodes the choice again as
// version 2 when extended is set and as version 3 when the thread's
// ANS-Parallel32 flag is set too ("Tensor-Rundlauf nicht byteidentisch").
std::vector<std::uint8_t> encodeTensorBlock(std::span<const std::uint8_t> chunk, std::uint32_t layout,
                                            bool intensive, const Tick& tick, bool extended);

// Decodes one record into exactly rawLength bytes. version2OrLater allows
// modes 5 and 6, the FP8 layouts and coders 3 and 4; version3 (only together
// with version2OrLater) allows coder 5 too.
std::vector<std::uint8_t> decodeTensorRecord(std::span<const std::uint8_t> record, std::uint64_t rawLength,
                                             const Tick& tick, bool version2OrLater, bool version3);

// One encoder candidate: builds the mode's channels, codes them and replaces
// best when the record is strictly shorter. Returns whether it did.
bool tryTransformMode(std::vector<std::uint8_t>& best, std::span<const std::uint8_t> chunk,
                      std::uint32_t layout, TensorMode mode, bool intensive, const Tick& tick, bool extended);

// The channels of a mode (1 to 6) for a chunk of whole elements or blocks.
TensorChannels buildTransform(std::span<const std::uint8_t> chunk, std::uint32_t layout, TensorMode mode,
                              const Tick& tick);

// The raw bytes that the channels of a mode (1 to 6) rebuild; rawLength must
// be a multiple of the layout's bytes.
std::vector<std::uint8_t> reconstructTensorBlock(const TensorChannels& channels, std::uint64_t rawLength,
                                                 std::uint32_t layout, TensorMode mode);

// ---- float fields (mode 3) and symbol floats (mode 5) ------------------------------

TensorChannels splitFloatFields(std::span<const std::uint8_t> chunk, const TensorLayout& layout,
                                const Tick& tick);
std::vector<std::uint8_t> joinFloatFields(const TensorChannels& channels, const TensorLayout& layout,
                                          std::uint64_t rawLength);

TensorChannels splitSymbolFloat(std::span<const std::uint8_t> chunk, const TensorLayout& layout,
                                const Tick& tick);
std::vector<std::uint8_t> reconstructSymbolFloat(const TensorChannels& channels, const TensorLayout& layout,
                                                 std::uint64_t rawLength);

// The symbol-float channels from channels[channelIndex] on, ORed into target
// (whole elements of the layout); channelIndex ends behind the last channel
// used. Channels after them are not looked at.
void unpackSymbolFloatChannels(std::span<std::uint8_t> target, const TensorChannels& channels,
                               std::size_t& channelIndex, const TensorLayout& layout);

// ---- dense bit fields and byte planes ----------------------------------------------

// The field (v >> startBit) of width bits of every element v (elementBytes
// little-endian bytes each), packed lowest bit first: ceil(width x n / 8)
// bytes, unused bits of the last byte 0. tick runs at every 32768th element.
std::vector<std::uint8_t> packBitField(std::span<const std::uint8_t> elements, unsigned elementBytes,
                                       unsigned startBit, unsigned width, const Tick& tick);

// ORs the fields of packed into the target elements, each shifted left by
// startBit. packed must be exactly ceil(width x n / 8) bytes
// ("Tensor-Bitfeldlaenge") with the unused bits zero ("Tensor-Bitfeldpadding").
void unpackBitField(std::span<std::uint8_t> target, std::span<const std::uint8_t> packed,
                    unsigned elementBytes, unsigned startBit, unsigned width);

// Appends ceil(width / 8) planes of n bytes: plane k holds the bits
// startBit + 8k .. of every element, at most 8 of them.
void extractBitPlanes(std::span<const std::uint8_t> elements, unsigned elementBytes, unsigned startBit,
                      unsigned width, TensorChannels& channels, const Tick& tick);

// ORs ceil(width / 8) planes, from channels[channelIndex] on, into the target
// elements; each must be n bytes ("Symbolfloat-Kanallaenge") whose values fit
// the plane's bits ("Symbolfloat-Wertebereich").
void packSymbolPlanes(std::span<std::uint8_t> target, const TensorChannels& channels,
                      std::size_t& channelIndex, unsigned elementBytes, unsigned startBit, unsigned width);

}  // namespace oxa::llm

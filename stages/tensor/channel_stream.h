// The tensor channel stream: a list of up to 32 byte channels, each coded by
// the smallest of the entropy coders the settings allow and stored with a
// 9-byte head (coder, raw length, stored length). The reader checks every
// head and the length budgets before it allocates or decodes any channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stages/tensor/tensor_unsupported.h"

namespace oxa::llm {

// The coder of one channel, one byte in its head.
enum class TensorCoderId : std::uint8_t {
    stored = 0,         // the channel itself
    ansO0 = 1,          // order-0 rANS
    contextAns = 2,     // context rANS with 4 context bits
    segmentAns = 3,     // rANS in 64 KiB segments (version 2 and 3)
    constant = 4,       // one byte, repeated raw-length times (version 2 and 3)
    ansParallel32 = 5,  // 32-lane rANS (version 3)
};

// The highest coder each stream version may use.
inline constexpr std::uint8_t kMaxTensorCoderV1 = 2;
inline constexpr std::uint8_t kMaxTensorCoderV2 = 4;
inline constexpr std::uint8_t kMaxTensorCoderV3 = 5;

inline constexpr std::uint32_t kMaxTensorChannels = 32;
// Raw length of one channel and of all channels of a stream (4 MiB + 4 KiB).
inline constexpr std::uint64_t kMaxTensorChannelBytes = 4194304;
inline constexpr std::uint64_t kMaxTensorChannelTotalBytes = 4198400;
// coder byte, u32 raw length, u32 stored length
inline constexpr std::size_t kTensorChannelHeadBytes = 9;

// Settings of the coders the encoder tries.
inline constexpr unsigned kTensorContextBits = 4;
inline constexpr std::uint32_t kTensorSegmentLog2 = 16;
inline constexpr std::size_t kMinContextCodedChannelBytes = 256;
inline constexpr std::size_t kMinSegmentCodedChannelBytes = 131072;
inline constexpr std::size_t kMinParallelCodedChannelBytes = 65536;
// Piece length of the segmented coder's estimate (its segment size).
inline constexpr std::size_t kSegmentEstimatePieceBytes = std::size_t{1} << kTensorSegmentLog2;

// The coders of the codec library handle far more than a channel may hold.
static_assert(kMaxTensorChannelBytes <= (std::uint64_t{1} << 24));
static_assert(kMaxTensorChannelTotalBytes <= 0xFFFFFFFFu);

inline constexpr char kTensorChannelCountMessage[] = "Tensor-Kanalzahl";
inline constexpr char kTensorChannelNumberMessage[] = "Tensor-Kanalanzahl";
inline constexpr char kTensorChannelBoundMessage[] = "Tensor-Kanalgrenze";
inline constexpr char kTensorChannelBudgetMessage[] = "Tensor-Kanalbudget";
inline constexpr char kTensorConstantChannelMessage[] = "Tensor-Konstantkanal";

using TensorChannels = std::vector<std::vector<std::uint8_t>>;

// Codes the channels (1 to 32, "Tensor-Kanalzahl" otherwise) into a stream.
// Coders 0 and 1 always compete; coder 2 with intensive or extended; coders
// 4, 3 and 5 only with extended, coder 5 only while the thread's ANS-Parallel32
// flag is set. A channel or a list that the reader's budgets would refuse is
// refused here with the reader's message. tick runs once per channel and is
// passed to every coder.
std::vector<std::uint8_t> encodeChannels(const TensorChannels& channels, bool intensive, const Tick& tick,
                                         bool extended);

// Decodes a stream. version2OrLater and version3 say which coders it may use
// (version3 counts only together with version2OrLater). Framing faults:
// runtime errors "Abgeschnittener OXA-3-Transformationsstrom." and
// "Unerwartete Transformations-Zusatzdaten.", Unsupported for counts, lengths,
// coders and budgets; the coders' own failures pass through.
TensorChannels decodeChannels(std::span<const std::uint8_t> stream, const Tick& tick, bool version2OrLater,
                              bool version3);

// The size in bytes that the segmented coder (64 KiB segments) would at most
// need for the channel by an order-0 estimate with its table and segment
// overheads; the segmented coder is tried only when the best coding so far is
// larger. Computed in double precision without contraction, so it is the same
// on every build.
double segmentAnsEstimate(std::span<const std::uint8_t> channel);

}  // namespace oxa::llm

// Codec "ANS-Segmente": a block cut into segments of 2^16 or 2^18 bytes,
// each stored raw or as an ANS-O0 stream, coded and decoded in parallel on
// the operation's pool. Stream: version 1, log2 of the segment size, then per
// segment a mode byte (0 stored, 1 ANS-O0), the u32 stored length, the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/tick.h"

namespace oxa::advanced {

inline constexpr std::uint8_t kSegmentAnsVersion = 1;
inline constexpr std::uint32_t kSegmentAnsSmallLog2 = 16;
inline constexpr std::uint32_t kSegmentAnsLargeLog2 = 18;
// mode byte and u32 stored length
inline constexpr std::size_t kSegmentAnsHeadBytes = 5;

// Codes 1..2^24 bytes with segments of 2^log2SegmentBytes (16 or 18) bytes;
// "Segment-ANS: Ungueltige Eingabe." otherwise.
std::vector<std::uint8_t> encodeSegmentAns(std::span<const std::uint8_t> input, std::uint32_t log2SegmentBytes,
                                           const Tick& tick = {});
inline std::vector<std::uint8_t> encodeSegmentAns(const std::vector<std::uint8_t>& input,
                                                  std::uint32_t log2SegmentBytes, const Tick& tick = {}) {
    return encodeSegmentAns(std::span<const std::uint8_t>(input), log2SegmentBytes, tick);
}

// Decodes exactly decodedSize (1..2^24) bytes or throws std::runtime_error.
std::vector<std::uint8_t> decodeSegmentAns(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                           const Tick& tick = {});
inline std::vector<std::uint8_t> decodeSegmentAns(const std::vector<std::uint8_t>& stream,
                                                  std::uint64_t decodedSize, const Tick& tick = {}) {
    return decodeSegmentAns(std::span<const std::uint8_t>(stream), decodedSize, tick);
}

}  // namespace oxa::advanced

// Codec "ANS-Parallel32": 64 KiB segments, each stored raw or with one
// order-0 table and 32 interleaved rANS lanes that code independently, so a
// segment can also run on a GPU. Stream: magic "PAR" 0x01, then per segment a
// mode byte (0 stored, 1 lanes), the u32 stored length and the payload; a lane
// payload is the order-0 table, 32 lane heads (u32 initial state, u16 length)
// and the lanes' bytes, lane 0 first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accel/cuda_backend.h"
#include "codecs/tick.h"

namespace oxa::advanced {

inline constexpr std::uint32_t kPar1Magic = 0x01524150;  // "PAR" 0x01 read as u32
inline constexpr std::uint32_t kPar1SegmentBytes = cuda_backend::kSegmentSymbols;
inline constexpr std::uint32_t kPar1Lanes = cuda_backend::kLanes;
inline constexpr std::size_t kPar1SegmentHeadBytes = 5;  // mode byte, u32 stored length
inline constexpr std::size_t kPar1LaneHeadBytes = 6;     // u32 state, u16 length
// Blocks of at least this size are offered to the CUDA module first.
inline constexpr std::uint64_t kPar1CudaMinBytes = 262144;

// Bytes one lane of a segment of `symbols` symbols may hold: a lane never
// needs more than two bytes per symbol. The encoder's lane capacity and the
// decoder's lane limit are this same bound.
constexpr std::uint32_t par1LaneCapacity(std::uint32_t symbols) {
    return 2 * ((symbols + kPar1Lanes - 1) / kPar1Lanes + 4);
}
static_assert(par1LaneCapacity(kPar1SegmentBytes) <= 0xFFFF, "lane lengths are stored as u16");

// Codes 1..2^24 bytes ("PAR1: Eingabegroesse." otherwise).
std::vector<std::uint8_t> encodeParallelAns(std::span<const std::uint8_t> input, const Tick& tick = {});
inline std::vector<std::uint8_t> encodeParallelAns(const std::vector<std::uint8_t>& input, const Tick& tick = {}) {
    return encodeParallelAns(std::span<const std::uint8_t>(input), tick);
}

// Decodes exactly decodedSize (1..2^24) bytes or throws std::runtime_error.
std::vector<std::uint8_t> decodeParallelAns(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                            const Tick& tick = {});
inline std::vector<std::uint8_t> decodeParallelAns(const std::vector<std::uint8_t>& stream,
                                                   std::uint64_t decodedSize, const Tick& tick = {}) {
    return decodeParallelAns(std::span<const std::uint8_t>(stream), decodedSize, tick);
}

namespace detail {
// The CPU lane decoders; all give the same bytes and messages.
enum class Par1LanePath { portable, avx2, avx512 };
// The path chosen once for this processor.
Par1LanePath par1BestLanePath();
// Test and bench seam: use this path from now on (never one the processor
// lacks: those fall back to the best available).
void setPar1LanePath(Par1LanePath path);
// The lane payload the CPU lane coder makes of one segment (1..65536 bytes),
// whether or not the stream would store it.
std::vector<std::uint8_t> par1LanePayload(std::span<const std::uint8_t> segment);
}  // namespace detail

}  // namespace oxa::advanced

// analyzeDeflateStream: decodes one DEFLATE stream completely and splits it
// into the six streams of a DEFLATE recipe (block headers verbatim, token
// kinds, literal bytes, distance symbols, the two extra-bit streams), with
// the stream's lengths and the checksums of its decompressed bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/format/deflate_bits.h"
#include "media/format/format_part.h"

namespace oxa::format {

// Only this much of the span is read.
inline constexpr std::uint64_t kMaxDeflateInputBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxDeflateOutputBytes = std::uint64_t{256} << 20;
inline constexpr std::uint32_t kMaxDeflateBlocks = 262144;
inline constexpr std::uint32_t kMaxDeflateHeaderBits = 8192;
// Per stream of token kinds, literals and distance symbols, and per header stream.
inline constexpr std::uint64_t kMaxDeflateTokenStreamBytes = std::uint64_t{128} << 20;
// What every block header costs of the per-file work budget, whose unit is
// the decoded byte: about a header parse and two table builds. Without it a
// chain of blocks that emit nothing would be free.
inline constexpr std::uint64_t kDeflateBlockHeaderCost = 1024;

inline constexpr char kDeflateWorkBudgetMessage[] = "DEFLATE: kumulatives Datei-Arbeitslimit";

struct DeflateAnalysis {
    // Per block: varint header bit count, the header bits repacked from bit 0,
    // u32 count (tokens, or LEN of a stored block); then the padding bit count
    // and the padding value.
    std::vector<std::uint8_t> headers;
    std::vector<std::uint8_t> literals;
    std::vector<std::uint8_t> tokenKinds;       // 0 literal, length symbol - 256 for a match
    std::vector<std::uint8_t> distanceSymbols;  // 0..29
    DeflateBitWriter lengthExtra{kMaxRecordedStreamBytes};
    DeflateBitWriter distanceExtra{kMaxRecordedStreamBytes};
    std::uint64_t compressedLength = 0;
    std::uint64_t rawLength = 0;
    std::uint32_t adler32 = 1;
    std::uint32_t crc32 = 0;
    std::uint32_t blockCount = 0;
    std::uint32_t maxDistance = 0;
};

// Bytes behind the final block are not examined. Charges the thread's DEFLATE
// work budget (when one is set) one unit per decoded byte and
// kDeflateBlockHeaderCost per block.
DeflateAnalysis analyzeDeflateStream(std::span<const std::uint8_t> stream, const Tick& tick);

}  // namespace oxa::format

// Entropy coder identifiers of a packet frame's sub-blocks, their display
// names and the limits that the frame reader enforces. The writer side (the
// method search) checks the same limits, so it never stores what a reader
// refuses.
#pragma once

#include <cstdint>

namespace oxa {

enum class CodecId : std::uint8_t {
    raw = 0,
    oxa1 = 1,
    kontext2 = 2,
    ansO0 = 3,
    ansContext16 = 4,
    ansContext256 = 5,
    lzSubstreams = 6,
    ansSegments = 7,
    ansParallel32 = 8,
};

inline constexpr unsigned kCodecCount = 9;

inline const char* codecName(unsigned codec) {
    static constexpr const char* kNames[kCodecCount] = {
        "RAW",          "OXA-1",          "Kontext-2",        "ANS-O0",         "ANS-Kontext16",
        "ANS-Kontext256", "LZ-Teilstr\xC3\xB6me", "ANS-Segmente", "ANS-Parallel32"};
    return codec < kCodecCount ? kNames[codec] : "Unbekannt";
}

// Sub-block head: m (u32), filter (u8), parameter (u8), codec (u8), o (u32), v (u32).
inline constexpr std::uint64_t kSubBlockHeadSize = 15;
inline constexpr std::uint64_t kFrameHeadSize = 5;  // version (u8), count (u32)
inline constexpr std::uint32_t kMaxSubBlocks = 256;
inline constexpr std::uint64_t kMaxPacketSize = 0x1000000;       // 16 MiB
inline constexpr std::uint64_t kMaxSubBlockCodedLength = 0x1000000;  // o <= 2^24

// The reader's bound on a sub-block's filter output o for m decoded bytes.
inline constexpr bool codedLengthFitsReader(std::uint64_t coded, std::uint64_t decoded) {
    return coded >= 1 && coded <= kMaxSubBlockCodedLength && coded <= 4 * decoded + 4096;
}

// Highest filter and codec id each frame version may carry.
inline constexpr unsigned highestFilterOfFrameVersion(unsigned version) {
    return version == 1 ? 13 : 20;
}
inline constexpr unsigned highestCodecOfFrameVersion(unsigned version) {
    return version == 1 ? 2 : version == 2 ? 3 : version == 3 ? 7 : 8;
}
inline constexpr unsigned kHighestFrameVersion = 4;

}  // namespace oxa

// The vocabulary every reversible filter shares: the identifiers 0..20, the
// tick callable, the word helpers (width check and mask) and the messages
// that more than one filter family raises. The transforms live in their own
// file pairs; codecs/filters/filter_dispatch.h is the one way to call them.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "codecs/tick.h"

namespace oxa::advanced {

enum class FilterId : std::uint8_t {
    original = 0,
    deltaDictionary = 1,
    byteShuffle = 2,
    deltaShuffle = 3,
    xorShuffle = 4,
    bitShuffle = 5,
    numberFormula = 6,
    periodCorrection = 7,
    bwtMtf = 8,
    reverse = 9,
    invert = 10,
    xorMask = 11,
    byteSwap = 12,
    textNumbers = 13,
    internalPatterns = 14,
    factorsPowers = 15,
    runLengths = 16,
    recordTransposition = 17,
    internalPatternsDelta = 18,
    bwtMtfRunLengths = 19,
    x86Relative = 20,
};

// The highest identifier any filter table knows; a packet frame may allow less.
inline constexpr std::uint8_t kMaxFilterId = 20;
inline constexpr std::uint32_t kFilterIdCount = kMaxFilterId + 1;

// Called before and after each transform and inside long ones, so the caller
// can check cancellation and report progress. May be empty; an exception
// thrown from it passes through every filter unchanged. The same callable as
// the coders' Tick, so filters hand it on to the LZ layer as it is.
using FilterTick = Tick;

inline constexpr char kUnknownFilterMessage[] = "Unbekannter OXA-Filter.";
inline constexpr char kUnknownFrameFilterMessage[] = "Unbekannter OXA-3-Filter.";
inline constexpr char kWordWidthMessage[] = "Ungueltige OXA-Wortbreite.";
inline constexpr char kRecordWidthMessage[] = "Ungueltige Satzbreite.";
inline constexpr char kFilterParameterMessage[] = "Ungueltiger OXA-Filterparameter.";
inline constexpr char kPreservedLengthMessage[] = "Falsche Laenge fuer laengentreuen OXA-Filter.";
inline constexpr char kPatternIntermediateMessage[] = "Ungueltige interne Musterzwischenlaenge.";
inline constexpr char kBwtIntermediateMessage[] = "BWT-Zwischenlaenge ueberschreitet Limit.";
inline constexpr char kFilterOutputSizeMessage[] = "OXA-Filter hat falsche Ausgabegroesse.";

// Limit of the two composite filters' intermediate streams.
inline constexpr std::uint64_t kMaxFilterIntermediateBytes = std::uint64_t{1} << 24;
// Largest output a filter decoder makes: a packet's sub-block or a composite
// filter's intermediate stream, both at most 16 MiB.
inline constexpr std::uint64_t kMaxFilterOutputBytes = std::uint64_t{1} << 24;
static_assert(kMaxFilterIntermediateBytes <= kMaxFilterOutputBytes);
// Filter 18: the pattern stream holds at most 2n + 128 bytes for n input bytes.
inline constexpr std::uint64_t kPatternIntermediateSlack = 128;
inline constexpr std::uint32_t kPatternLengthBytes = 4;

// Whether m is an intermediate pattern length the filter-18 reader accepts for
// n: 1 <= m <= 2^24 and m <= 2n + 128 (without overflow for every n). The
// filter-18 writer refuses the same lengths.
inline constexpr bool patternIntermediateAccepted(std::uint64_t m, std::uint64_t n) {
    return m >= 1 && m <= kMaxFilterIntermediateBytes &&
           (m <= kPatternIntermediateSlack || (m - kPatternIntermediateSlack + 1) / 2 <= n);
}

// Throws kFilterOutputSizeMessage when a decoder is asked for more than
// kMaxFilterOutputBytes: decoders whose few input bytes can claim any size
// (periods, runs) call it before they size their output from the claim.
inline void checkFilterOutputSize(std::uint64_t n) {
    if (n > kMaxFilterOutputBytes) throw std::runtime_error(kFilterOutputSizeMessage);
}

inline constexpr bool isWordWidth(std::uint32_t width) {
    return width == 1 || width == 2 || width == 4 || width == 8;
}

// Throws kWordWidthMessage unless width is 1, 2, 4 or 8.
inline void checkWordWidth(std::uint32_t width) {
    if (!isWordWidth(width)) throw std::runtime_error(kWordWidthMessage);
}

// 2^(8 width) - 1, all 64 bits for width 8; word arithmetic is masked with it.
inline std::uint64_t wordMask(std::uint32_t width) {
    checkWordWidth(width);
    return width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

}  // namespace oxa::advanced

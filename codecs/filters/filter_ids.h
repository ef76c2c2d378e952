// The vocabulary every reversible filter shares: the identifiers 0..20, the
// tick callable, the word helpers (width check and mask) and the messages
// that more than one filter family raises. The transforms live in their own
// file pairs; codecs/filters/filter_dispatch.h is the one way to call them.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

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
// thrown from it passes through every filter unchanged.
using FilterTick = std::function<void()>;

inline void callTick(const FilterTick& tick) {
    if (tick) tick();
}

inline constexpr char kUnknownFilterMessage[] = "Unbekannter OXA-Filter.";
inline constexpr char kUnknownFrameFilterMessage[] = "Unbekannter OXA-3-Filter.";
inline constexpr char kWordWidthMessage[] = "Ungueltige OXA-Wortbreite.";
inline constexpr char kRecordWidthMessage[] = "Ungueltige Satzbreite.";
inline constexpr char kFilterParameterMessage[] = "Ungueltiger OXA-Filterparameter.";
inline constexpr char kPreservedLengthMessage[] = "Falsche Laenge fuer laengentreuen OXA-Filter.";
inline constexpr char kPatternIntermediateMessage[] = "Ungueltige interne Musterzwischenlaenge.";
inline constexpr char kBwtIntermediateMessage[] = "BWT-Zwischenlaenge ueberschreitet Limit.";
inline constexpr char kFilterOutputSizeMessage[] = "OXA-Filter hat falsche Ausgabegroesse.";
// Refusal of a filter whose transform this program does not contain yet.
inline constexpr char kFilterNotBuiltMessage[] = "OXA-Filter ist in diesem Programm nicht enthalten.";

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

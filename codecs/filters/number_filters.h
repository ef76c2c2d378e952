// Number model filters: 6 (groups of 128 words, the cheapest of five
// predictors plus bit-packed residuals and outliers) and 15 (groups of 256
// words, raw, common factor or exact powers), with the LSB-first bit packing
// they share. Encoders return a new vector; decoders exactly n bytes or throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "codecs/filters/filter_ids.h"

namespace oxa::advanced {

inline constexpr std::size_t kFormulaGroupWords = 128;
inline constexpr std::size_t kFactorGroupWords = 256;
inline constexpr unsigned kFormulaModes = 5;
// The byte-order flag of the filter-15 parameter.
inline constexpr std::uint32_t kFactorSwapFlag = 0x10;
inline constexpr unsigned kMaxPackedBits = 64;

inline constexpr char kFormulaModeMessage[] = "Ungueltiger OXA-Zahlenfilter.";
inline constexpr char kFormulaPaddingMessage[] = "Nicht-null Bitpacking-Padding.";
inline constexpr char kOutlierCountMessage[] = "Ungueltige Zahlenausreisser.";
inline constexpr char kOutlierIndexMessage[] = "Ausreisserindex ausserhalb Gruppe.";
inline constexpr char kOutlierOverflowMessage[] = "Zahlenausreisser-Ueberlauf.";
inline constexpr char kFrameOfReferenceMessage[] = "FOR-Wert ausserhalb Wortbreite.";
inline constexpr char kFactorParameterMessage[] = "Ungueltiger Faktorparameter.";
inline constexpr char kFactorBitWidthMessage[] = "Ungueltige Faktor-Bitbreite.";
inline constexpr char kFactorPaddingMessage[] = "Ungueltiges Faktor-Bitpadding.";
inline constexpr char kFactorModelMessage[] = "Ungueltiges gemeinsames Faktormodell.";
inline constexpr char kFactorOverflowMessage[] = "Faktor-Rekonstruktionsueberlauf.";
inline constexpr char kPowerModelMessage[] = "Ungueltiges Potenzmodell.";
inline constexpr char kPowerOverflowMessage[] = "Potenz-Rekonstruktionsueberlauf.";
inline constexpr char kUnknownFactorModelMessage[] = "Unbekanntes Faktormodell.";

// Filter 6 with word width W (1, 2, 4 or 8, else kWordWidthMessage).
std::vector<std::uint8_t> encodeNumberFormula(std::span<const std::uint8_t> input, std::uint32_t width,
                                              const FilterTick& tick = {});
std::vector<std::uint8_t> decodeNumberFormula(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                              std::uint32_t width, const FilterTick& tick = {});

// Filter 15 with parameter W or W + kFactorSwapFlag.
std::vector<std::uint8_t> encodeFactors(std::span<const std::uint8_t> input, std::uint32_t parameter,
                                        const FilterTick& tick = {});
std::vector<std::uint8_t> decodeFactors(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                        std::uint32_t parameter, const FilterTick& tick = {});

// W of a filter-15 parameter: kWordWidthMessage when its low 4 bits are not
// 1, 2, 4 or 8, kFactorParameterMessage when any other bit but 0x10 is set.
std::uint32_t factorWordWidth(std::int32_t parameter);

// Appends the low bits bits (0..64) of each value, least significant bit
// first, ceil(count * bits / 8) bytes with the unused high bits zero.
void packBits(std::vector<std::uint8_t>& out, const std::vector<std::uint64_t>& values, unsigned bits);
// Reads count values of bits bits and advances the cursor past them:
// kFactorBitWidthMessage, kTruncatedStreamMessage, kFactorPaddingMessage.
std::vector<std::uint64_t> unpackBits(Cursor& cursor, std::uint64_t count, unsigned bits);

}  // namespace oxa::advanced

// The token filters of recurring structures, encoder and decoder side by
// side: period plus corrections (7), decimal numbers in text as zigzag
// differences (13) and runs of equal bytes (16). Filters 13 and 16 share one
// token form: varint T = 2 len (len literal bytes follow) or T = 2 len + 1
// (a token for len output bytes). Encoders return a new vector; decoders
// exactly n bytes or throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/filters/filter_ids.h"

namespace oxa::advanced {

// Filter 7: periods of 1..kMaxPeriod bytes, chosen on the first
// kPeriodProbeBytes bytes at a cost of kPeriodCorrectionCost per mismatch.
inline constexpr std::size_t kMaxPeriod = 64;
inline constexpr std::size_t kPeriodProbeBytes = 4096;
inline constexpr std::uint64_t kPeriodCorrectionCost = 3;
// Filter 13: runs of fewer digits stay literal.
inline constexpr std::size_t kMinTextNumberDigits = 3;
// Filter 16: shorter runs stay literal.
inline constexpr std::size_t kMinRunBytes = 4;

inline constexpr char kPeriodMessage[] = "Ungueltige OXA-Periode.";
inline constexpr char kPeriodCorrectionCountMessage[] = "Zu viele Periodenkorrekturen.";
inline constexpr char kPeriodCorrectionMessage[] = "Ungueltige Periodenkorrektur.";
inline constexpr char kTextNumberLengthMessage[] = "Ungueltige Textzahlen-Tokenlaenge.";
inline constexpr char kTextNumberWidthMessage[] = "Textzahl passt nicht in Originalbreite.";
inline constexpr char kRunLengthMessage[] = "Ungueltige Lauflänge.";

// The 64-bit zigzag code of a difference and its inverse.
inline constexpr std::uint64_t zigzag(std::uint64_t difference) {
    return (difference << 1) ^ (0 - (difference >> 63));
}
inline constexpr std::uint64_t unzigzag(std::uint64_t code) { return (code >> 1) ^ (0 - (code & 1)); }

// Filter 7: period P, its P base bytes, the correction count and per
// correction a varint gap and the byte. An empty input gives an empty stream.
std::vector<std::uint8_t> encodePeriod(std::span<const std::uint8_t> input, const FilterTick& tick = {});
// kFilterOutputSizeMessage (n above kMaxFilterOutputBytes),
// kTruncatedStreamMessage, kPeriodMessage, kPeriodCorrectionCountMessage,
// kPeriodCorrectionMessage, kTrailingStreamDataMessage and the varint messages.
std::vector<std::uint8_t> decodePeriod(const std::vector<std::uint8_t>& stream, std::uint64_t n);

// Filter 13: runs of digits become the zigzag difference to the previous
// number token where that is shorter.
std::vector<std::uint8_t> encodeTextNumbers(std::span<const std::uint8_t> input, const FilterTick& tick = {});
// kFilterOutputSizeMessage (n above kMaxFilterOutputBytes),
// kTextNumberLengthMessage, kTextNumberWidthMessage, kTruncatedStreamMessage,
// kTrailingStreamDataMessage and the varint messages.
std::vector<std::uint8_t> decodeTextNumbers(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                            const FilterTick& tick = {});

// Filter 16: runs of kMinRunBytes or more equal bytes become a length and
// the byte.
std::vector<std::uint8_t> encodeRunLengths(std::span<const std::uint8_t> input, const FilterTick& tick = {});
// kFilterOutputSizeMessage (n above kMaxFilterOutputBytes),
// kRunLengthMessage, kTruncatedStreamMessage, kTrailingStreamDataMessage and
// the varint messages.
std::vector<std::uint8_t> decodeRunLengths(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                           const FilterTick& tick = {});

}  // namespace oxa::advanced

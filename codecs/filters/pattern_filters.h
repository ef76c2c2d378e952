// Filter 14 (built-in text patterns replaced by one- or two-byte references,
// everything else kept as literal runs) and filter 18 (filter 14, then the LZ
// tokens of filter 1 against an empty reference), each forward and inverse.
// Encoders return a new vector; decoders return exactly n bytes or throw.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/filters/filter_ids.h"

namespace oxa::advanced {

inline constexpr std::uint8_t kPatternStreamVersion = 1;
// Version byte and table digest in front of the tokens.
inline constexpr std::size_t kPatternHeadBytes = 33;
// The tick runs at every walked position that is a multiple of this.
inline constexpr std::uint64_t kPatternTickInterval = 4096;

inline constexpr char kPatternVersionMessage[] = "Unbekannte interne Musterversion.";
inline constexpr char kPatternTableMessage[] = "Interne Mustertabelle stimmt nicht mit Archiv ueberein.";
inline constexpr char kPatternReferenceMessage[] = "Ungueltiger interner Musterverweis.";
inline constexpr char kPatternLiteralMessage[] = "Ungueltige Muster-Literallaenge.";

// Filter 14: version 1, the table digest, then tokens (odd T: entry T >> 1;
// even T = 2 len: len literal bytes follow). Greedy: at each position the
// longest entry that fits, matches and is longer than its token plus one.
std::vector<std::uint8_t> encodeInternalPatterns(std::span<const std::uint8_t> input,
                                                 const FilterTick& tick = {});

// Exactly n bytes from a filter-14 stream. Throws kTruncatedStreamMessage,
// kPatternVersionMessage, kPatternTableMessage, kPatternReferenceMessage,
// kPatternLiteralMessage, kTrailingStreamDataMessage and the varint messages.
std::vector<std::uint8_t> decodeInternalPatterns(std::span<const std::uint8_t> stream, std::uint64_t n,
                                                 const FilterTick& tick = {});

// Filter 18: the filter-14 stream's length m (u32 little-endian), then its LZ
// tokens. Empty when m breaks patternIntermediateAccepted (m above 2^24 or
// above 2n + 128): the reader would refuse such a stream, so the trial fails.
std::vector<std::uint8_t> encodeInternalPatternsDelta(std::span<const std::uint8_t> input,
                                                      const FilterTick& tick = {});

// Exactly n bytes from a filter-18 stream. Throws kTruncatedStreamMessage
// (fewer than 4 bytes), kPatternIntermediateMessage, then the messages of the
// LZ decoder and of decodeInternalPatterns.
std::vector<std::uint8_t> decodeInternalPatternsDelta(std::span<const std::uint8_t> stream, std::uint64_t n,
                                                      const FilterTick& tick = {});

}  // namespace oxa::advanced

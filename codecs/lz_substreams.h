// Codec "LZ-Teilströme": an LZ token stream split into three sub-streams
// (token values, match distances, literal bytes), each stored raw or coded
// with ANS-O0 or context ANS (4 or 8 context bits), whichever is shortest.
// Stream: version 1, then per sub-stream u8 mode, u32 raw length, u32 stored
// length and the stored bytes; nothing after the third.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/tick.h"

namespace oxa::advanced {

inline constexpr std::uint8_t kLzSubstreamsVersion = 1;
// Token streams of 1..16 MiB, and so every sub-stream, are what either side
// takes; the lengths of one token stream's tokens add up to at most 16 MiB.
inline constexpr std::uint64_t kLzSubstreamsMaxBytes = std::uint64_t{1} << 24;
// Mode byte, u32 raw length, u32 stored length.
inline constexpr std::uint64_t kLzSubstreamHeadBytes = 9;
// A coded sub-stream is longer than this; shorter sub-streams only try ANS-O0
// when they are at most kLzSubstreamContextMinBytes - 1 bytes long.
inline constexpr std::uint64_t kLzSubstreamMinCodedBytes = 3;
inline constexpr std::uint64_t kLzSubstreamContextMinBytes = 256;
// Rebuilding ticks before every this many tokens.
inline constexpr std::uint64_t kLzSubstreamTickTokens = 4096;

enum class LzSubstreamMode : std::uint8_t { stored = 0, ansO0 = 1, context4 = 2, context8 = 3 };

inline constexpr char kLzSubstreamsBadTokenLengthMessage[] = "LZ-Teilströme: Ungueltige Tokenlaenge.";
inline constexpr char kLzSubstreamsBadDistanceMessage[] = "LZ-Teilströme: Ungueltiger Abstand.";
inline constexpr char kLzSubstreamsBadSizeMessage[] = "LZ-Teilströme: Ungueltige Ausgabegroesse.";
inline constexpr char kLzSubstreamsBadVersionMessage[] = "LZ-Teilströme: Unbekannte Version.";
inline constexpr char kLzSubstreamsBadHeadMessage[] = "LZ-Teilströme: Ungueltiger Kopf.";
inline constexpr char kLzSubstreamsSizeSumMessage[] = "LZ-Teilströme: Groessensumme stimmt nicht.";
inline constexpr char kLzSubstreamsBadLengthMessage[] = "LZ-Teilströme: Ungueltige Laenge.";
inline constexpr char kLzSubstreamsOutputLimitMessage[] = "LZ-Teilströme: Ausgabegrenze ueberschritten.";
inline constexpr char kLzSubstreamsOutputSizeMessage[] = "LZ-Teilströme: Ausgabegroesse stimmt nicht.";

// Codes a token stream of 1..16 MiB (kLzSubstreamsBadSizeMessage otherwise,
// since no decoder would take it). A malformed token stream gives
// kLzSubstreamsBadTokenLengthMessage, kLzSubstreamsBadDistanceMessage, the
// truncation or the varint messages.
std::vector<std::uint8_t> encodeLzSubstreams(std::span<const std::uint8_t> tokens, const Tick& tick = {});
inline std::vector<std::uint8_t> encodeLzSubstreams(const std::vector<std::uint8_t>& tokens,
                                                    const Tick& tick = {}) {
    return encodeLzSubstreams(std::span<const std::uint8_t>(tokens), tick);
}

// The token stream of exactly decodedSize (1..16 MiB) bytes, or a runtime
// error; the sub-stream decoders' messages pass through.
std::vector<std::uint8_t> decodeLzSubstreams(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                             const Tick& tick = {});
inline std::vector<std::uint8_t> decodeLzSubstreams(const std::vector<std::uint8_t>& stream,
                                                    std::uint64_t decodedSize, const Tick& tick = {}) {
    return decodeLzSubstreams(std::span<const std::uint8_t>(stream), decodedSize, tick);
}

}  // namespace oxa::advanced

// Codec "Kontext-2": the "OXA-1" model run unchanged as a first stage, three
// long contexts (the last 8, 16 and 32 bytes, through rolling hashes) and a
// second mixer over the four predictions, coded with the binary arithmetic
// coder. The stream has no head: the coder's bytes and its four flush bytes;
// an empty block codes to 00 00 00 00. The decoded length comes from the caller.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/oxa1.h"

namespace oxa::advanced {

// Largest block either direction accepts.
inline constexpr std::uint64_t kContext2MaxBlockBytes = std::uint64_t{1} << 24;
// The progress callable runs before byte i whenever i is a multiple of this.
inline constexpr std::uint64_t kContext2ProgressInterval = 4096;

// (position, total) as for "OXA-1": encoding passes (bytes coded, output
// bytes so far + 4), decoding (bytes decoded, coded length). May be empty;
// a throw (for example Cancelled) abandons the call.
using Context2Progress = Oxa1Progress;

// Codes a block of at most kContext2MaxBlockBytes ("Erweiterter OXA-Block zu
// gross." above).
std::vector<std::uint8_t> encodeContext2(std::span<const std::uint8_t> input,
                                         const Context2Progress& progress = {});
inline std::vector<std::uint8_t> encodeContext2(const std::vector<std::uint8_t>& input,
                                                const Context2Progress& progress = {}) {
    return encodeContext2(std::span<const std::uint8_t>(input), progress);
}

// Decodes exactly decodedSize bytes or throws std::runtime_error with one of
// "Erweiterter OXA-Block zu gross.", "Ungueltiger OXA-Datenstrom.",
// "Beschaedigtes OXA-Intervall.", "OXA-Datenstrom ist abgeschnitten.",
// "OXA-Abschluss stimmt nicht ueberein.".
std::vector<std::uint8_t> decodeContext2(std::span<const std::uint8_t> coded, std::uint64_t decodedSize,
                                         const Context2Progress& progress = {});
inline std::vector<std::uint8_t> decodeContext2(const std::vector<std::uint8_t>& coded,
                                                std::uint64_t decodedSize,
                                                const Context2Progress& progress = {}) {
    return decodeContext2(std::span<const std::uint8_t>(coded), decodedSize, progress);
}

}  // namespace oxa::advanced

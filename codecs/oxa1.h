// Codec "OXA-1": a block coded bit by bit with the context-mixing model of
// oxa1_model.h and the binary arithmetic coder. The stream has no head: the
// coder's bytes and its four flush bytes; an empty block codes to 00 00 00 00.
// The decoded length is not stored; the caller supplies it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace oxa::advanced {

// Largest block either direction accepts.
inline constexpr std::uint64_t kOxa1MaxBlockBytes = std::uint64_t{1} << 24;
// The progress callable runs before byte i whenever i is a multiple of this.
inline constexpr std::uint64_t kOxa1ProgressInterval = 4096;

// (position, total): encoding passes (bytes coded, output bytes so far + 4),
// decoding (bytes decoded, coded length). May be empty. It may throw (for
// example Cancelled) to abandon the call; nothing is returned then.
using Oxa1Progress = std::function<void(std::uint64_t position, std::uint64_t total)>;

// Codes a block of at most kOxa1MaxBlockBytes ("OXA-Block ist zu gross." above).
std::vector<std::uint8_t> encodeOxa1(std::span<const std::uint8_t> input, const Oxa1Progress& progress = {});
inline std::vector<std::uint8_t> encodeOxa1(const std::vector<std::uint8_t>& input,
                                            const Oxa1Progress& progress = {}) {
    return encodeOxa1(std::span<const std::uint8_t>(input), progress);
}

// Decodes exactly decodedSize bytes or throws std::runtime_error with one of
// "OXA-Block ist zu gross.", "Ungueltiger OXA-Datenstrom.",
// "Beschaedigtes OXA-Intervall.", "OXA-Datenstrom ist abgeschnitten.",
// "OXA-Abschluss stimmt nicht ueberein.".
std::vector<std::uint8_t> decodeOxa1(std::span<const std::uint8_t> coded, std::uint64_t decodedSize,
                                     const Oxa1Progress& progress = {});
inline std::vector<std::uint8_t> decodeOxa1(const std::vector<std::uint8_t>& coded, std::uint64_t decodedSize,
                                            const Oxa1Progress& progress = {}) {
    return decodeOxa1(std::span<const std::uint8_t>(coded), decodedSize, progress);
}

namespace detail {
// Test seam: true runs the learning step and the decoder's candidate hashing
// without vector instructions on any processor (both paths give the same
// streams).
void setOxa1ForcePortable(bool portable);
// Whether the processor has the vector learning step (AVX2).
bool oxa1VectorLearningAvailable();
}  // namespace detail

}  // namespace oxa::advanced

// The DEFLATE recipe: a stream's six analysis streams packed as format
// sub-streams, and the re-encoder that rebuilds the identical bit stream
// from them (same block headers, codes, tokens, extra bits and padding).
#pragma once

#include <cstdint>
#include <vector>

#include "media/format/deflate_analysis.h"
#include "media/format/format_part.h"

namespace oxa::format {

inline constexpr std::uint8_t kDeflateRecipeVersion = 1;
inline constexpr std::size_t kDeflateRecipeHeadBytes = 21;
// All six streams of one recipe together.
inline constexpr std::uint64_t kMaxDeflateRecipeStreamBytes = std::uint64_t{192} << 20;
inline constexpr std::uint64_t kMaxDeflateTokenCount = std::uint64_t{128} << 20;

// The sub-stream budget of a recipe of this compressed length and block
// count: every token costs at least a bit of the stream, so no real stream
// declares more.
std::uint64_t deflateRecipeStreamBudget(std::uint64_t compressedLength, std::uint64_t blockCount);

std::vector<std::uint8_t> encodeDeflateRecipe(const DeflateAnalysis& analysis, const Tick& tick, bool strong);

// Rebuilds the DEFLATE stream. A recipe that declares a compressed length
// other than expectedLength is refused before any sub-stream is read.
std::vector<std::uint8_t> decodeDeflateRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                              std::uint64_t expectedLength);

}  // namespace oxa::format

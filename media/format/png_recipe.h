// The PNG recipe: the file without its IDAT payloads (the skeleton), where
// each payload belongs, and the concatenated payloads as a zlib wrapper
// recipe plus whatever payload bytes follow the zlib stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/format/format_part.h"

namespace oxa::format {

inline constexpr std::uint8_t kPngRecipeVersion = 1;
inline constexpr std::uint64_t kMaxPngBytes = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kMaxPngChunks = 1000000;
inline constexpr std::uint64_t kMaxPngWrapperRecipeBytes = std::uint64_t{128} << 20;
inline constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// input runs from the signature to the end of the available data. Returns
// kind 4, the recipe and the PNG length (signature through IEND).
FormatCandidate encodePngRecipe(std::span<const std::uint8_t> input, const Tick& tick, bool strong);

// Rebuilds the PNG. A recipe whose PNG length is not expectedLength is
// refused before anything is decoded.
std::vector<std::uint8_t> decodePngRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                          std::uint64_t expectedLength);

}  // namespace oxa::format

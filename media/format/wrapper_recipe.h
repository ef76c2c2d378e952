// The gzip and zlib wrapper recipe: header and trailer stored verbatim around
// the DEFLATE recipe of the body, after the whole wrapper was verified
// (header fields, header CRC, trailer against the body's checksums).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/format/format_part.h"

namespace oxa::format {

enum class WrapperForm { zlib, gzip };

inline constexpr std::uint8_t kWrapperRecipeVersion = 1;
inline constexpr std::uint64_t kMaxWrapperHeaderBytes = std::uint64_t{1} << 20;

inline constexpr std::uint8_t wrapperTrailerBytes(WrapperForm form) {
    return form == WrapperForm::gzip ? 8 : 4;
}

// input runs from the first header byte to the end of the available data.
// Returns kind 5 (gzip) or 2 (zlib), the recipe and the covered length.
FormatCandidate encodeWrapperRecipe(std::span<const std::uint8_t> input, WrapperForm form, const Tick& tick,
                                    bool strong);

// Rebuilds header, DEFLATE stream and trailer; a recipe whose parts cannot
// add up to expectedLength is refused before the body is decoded.
std::vector<std::uint8_t> decodeWrapperRecipe(const std::vector<std::uint8_t>& recipe, WrapperForm form,
                                              const Tick& tick, std::uint64_t expectedLength);

}  // namespace oxa::format

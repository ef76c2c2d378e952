// The kinds of parts in a format file and what one candidate encoder hands
// back. Shared by the format file and every recipe.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/tick.h"

namespace oxa::format {

// The progress and cancellation callback of the format stage; may be empty.
using Tick = advanced::Tick;

enum class FormatPartKind : std::uint8_t {
    raw = 0,
    jpeg = 1,
    zlib = 2,
    deflate = 3,
    png = 4,
    gzip = 5,
};
inline constexpr std::uint8_t kMaxFormatPartKind = 5;

struct FormatCandidate {
    FormatPartKind kind = FormatPartKind::raw;
    std::vector<std::uint8_t> recipe;
    // Input bytes, from the candidate's offset, that the recipe rebuilds.
    std::uint64_t length = 0;
};

// Every buffer a recipe or the format file grows is held below this.
inline constexpr std::uint64_t kMaxFormatBufferBytes = std::uint64_t{512} << 20;
inline constexpr char kFormatBufferLimitMessage[] = "Formatpuffer-Limit";
// The message of a recipe whose declared output is not what its part yields.
inline constexpr char kWrongRebuiltSizeMessage[] = "Formatdatei: Rekonstruierter Strom hat falsche Groesse";

}  // namespace oxa::format

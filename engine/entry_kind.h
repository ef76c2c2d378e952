// The kinds of entry a deduplicated container stores: a directory, a plain
// file rebuilt by concatenating its chunks, and the six kinds a structured
// stage rebuilds from the bytes their chunks cover.
#pragma once

#include <cstdint>

namespace oxa {

enum class EntryKind : std::uint8_t {
    directory = 0,
    file = 1,
    formatFile = 2,
    tensorModel = 3,
    video = 4,
    specialText = 5,
    specialPcm = 6,
    specialRaster = 7,
};

inline constexpr std::uint8_t kHighestEntryKind = 7;

}  // namespace oxa

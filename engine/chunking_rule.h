// The content-defined chunking rule as every deduplicated container header
// records it: the rule number and the three chunk lengths that bound a cut.
// A reader accepts no other values; the chunker cuts by the same constants.
#pragma once

#include <cstdint>

namespace oxa {

inline constexpr std::uint32_t kChunkingRule = 1;
inline constexpr std::uint32_t kMinChunkBytes = 2048;
// From this chunk length on the narrower cut mask applies.
inline constexpr std::uint32_t kChunkMaskSwitchBytes = 8192;
inline constexpr std::uint32_t kMaxChunkBytes = 65536;
static_assert(kMinChunkBytes < kChunkMaskSwitchBytes && kChunkMaskSwitchBytes < kMaxChunkBytes);

}  // namespace oxa

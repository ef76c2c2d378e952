// The built-in text pattern table of filters 14 and 18: 258 fixed byte
// strings whose numbers streams store, the SHA-256 digest that every stream
// carries so a different table is refused, and the encoder's first-byte index.
// The table bytes are part of the archive format and never change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace oxa::advanced {

inline constexpr std::uint32_t kPatternCount = 258;
inline constexpr std::size_t kPatternTableBytes = 2019;
// The longest entry; no reference writes more bytes than this.
inline constexpr std::size_t kLongestPatternBytes = 32;

using PatternFirstByteIndex = std::array<std::vector<std::uint32_t>, 256>;

// The table, entry i at index i; built once on first use, read-only after.
const std::vector<std::string>& builtinTextPatterns();

// SHA-256 over each entry's length (u32 little-endian) and bytes, in table
// order. Computed on every call (about 3 KB of input).
Digest patternTableDigest();

// For every byte value the numbers of the entries that begin with it, longest
// first, equal lengths in table order.
void buildPatternFirstByteIndex(PatternFirstByteIndex& out);

}  // namespace oxa::advanced

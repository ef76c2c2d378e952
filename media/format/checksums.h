// CRC-32 (the reflected polynomial EDB88320 of gzip, ZIP and PNG) and
// Adler-32 over byte spans, continued from a running value.
#pragma once

#include <cstdint>
#include <span>

namespace oxa::format {

// crc32Of(whole) == crc32Update(crc32Update(0, a), b) for whole = a + b.
std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
inline std::uint32_t crc32Of(std::span<const std::uint8_t> bytes) { return crc32Update(0, bytes); }

// Starts at 1 for an empty input.
std::uint32_t adler32Update(std::uint32_t adler, std::span<const std::uint8_t> bytes);

}  // namespace oxa::format

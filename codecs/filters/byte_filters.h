// The byte-wise filters that are their own inverse: reverse order (9),
// complement (10), XOR with a mask byte (11) and byte order inside each word
// (12). Each returns a new vector of the input's length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace oxa::advanced {

// The last byte first.
std::vector<std::uint8_t> reverseBytes(std::span<const std::uint8_t> input);
// Every byte complemented.
std::vector<std::uint8_t> invertBytes(std::span<const std::uint8_t> input);
// Every byte XORed with mask.
std::vector<std::uint8_t> xorBytes(std::span<const std::uint8_t> input, std::uint8_t mask);
// The bytes of each whole word of width bytes (1, 2, 4 or 8, else
// kWordWidthMessage) in reverse order; the tail of n mod width bytes unchanged.
std::vector<std::uint8_t> swapWordBytes(std::span<const std::uint8_t> input, std::uint32_t width);

}  // namespace oxa::advanced

// Move-to-front over the 256 byte values, the list reset for every call:
// the coding of the block sort's last column. decodeMoveToFront takes the
// AVX2 loop when the processor has it (chosen once), else the SSE2 one; both
// are callable by name so that tests can hold them against each other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa::advanced {

// codes[j] = the position of values[j] in the list, which then moves to front.
void encodeMoveToFront(const std::uint8_t* values, std::size_t count, std::uint8_t* codes);

// The inverse: values[j] = the list entry at codes[j], which then moves to front.
void decodeMoveToFront(const std::uint8_t* codes, std::size_t count, std::uint8_t* values);

namespace detail {
void decodeMoveToFrontSse2(const std::uint8_t* codes, std::size_t count, std::uint8_t* values);
// Only where moveToFrontHasAvx2().
void decodeMoveToFrontAvx2(const std::uint8_t* codes, std::size_t count, std::uint8_t* values);
bool moveToFrontHasAvx2();
}  // namespace detail

}  // namespace oxa::advanced

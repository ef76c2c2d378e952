// Cheap prices of a block before anything is coded: the order-0 and order-1
// entropy in bytes and the least saving the method search asks of a
// candidate. Used to rank candidates, to spot nearly incompressible packs and
// to sort chunks when unique data is grouped.
#pragma once

#include <cstdint>
#include <vector>

namespace oxa {

// Sum over the byte values of c * log2(n / c), in bytes; 0 for empty data.
double entropyBytes(const std::vector<std::uint8_t>& data);

// Order-1 estimate with the high nibble of the previous byte as context plus a
// model cost per distinct (context, byte) pair; never above the length.
// Blocks shorter than 128 bytes are priced by entropyBytes.
double estimateOrder1Entropy(const std::vector<std::uint8_t>& data);

}  // namespace oxa

namespace oxa::advanced {

// max(n / 500, 1024): the bytes a candidate must save on a block of n bytes.
std::uint64_t searchBudgetFloor(std::uint64_t n);

}  // namespace oxa::advanced

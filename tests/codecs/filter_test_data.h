// Inputs shared by the filter tests: reproducible noise and structured data
// (slowly growing 32-bit counters with scattered x86 branch opcodes, so that
// every filter has something to rewrite).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace oxa::test {

inline std::vector<std::uint8_t> filterNoise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() >> 56);
    return bytes;
}

inline std::vector<std::uint8_t> filterStructured(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t counter = static_cast<std::uint32_t>(seed * 977);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4 == 0) counter += 3 + static_cast<std::uint32_t>((i >> 7) & 1);
        bytes[i] = static_cast<std::uint8_t>(counter >> (8 * (i % 4)));
        if (i % 97 == 13) bytes[i] = 0xE8;
        if (i % 211 == 50) bytes[i] = 0xE9;
    }
    return bytes;
}

}  // namespace oxa::test

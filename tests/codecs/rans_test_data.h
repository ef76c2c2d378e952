// Inputs shared by the rANS coder tests: the kinds of block a coder meets
// (noise, text, machine-code-like skewed bytes, long runs, every byte value,
// one rare symbol in a sea of another), all reproducible from a seed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "oxa1_test_data.h"

namespace oxa::test {

// Bytes with a steep distribution and short-range structure, as in program
// binaries: mostly small values and zeros, some opcodes repeating.
inline std::vector<std::uint8_t> binaryBytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint32_t r = static_cast<std::uint32_t>(seed >> 40);
        const std::uint32_t kind = r & 7;
        bytes[i] = kind < 3 ? 0 : kind < 5 ? static_cast<std::uint8_t>(r >> 8 & 15)
                 : kind < 7 ? static_cast<std::uint8_t>(0x48 + (r >> 8 & 3))
                            : static_cast<std::uint8_t>(r >> 8);
    }
    return bytes;
}

// Runs of random length (1..4096) of random values.
inline std::vector<std::uint8_t> runBytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n);
    while (bytes.size() < n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t run = 1 + (seed >> 52);
        bytes.insert(bytes.end(), std::min(run, n - bytes.size()), static_cast<std::uint8_t>(seed >> 24));
    }
    return bytes;
}

// Every byte value, each 1 + (value % 7) times, shuffled by a seed.
inline std::vector<std::uint8_t> allByteValues(std::uint64_t seed) {
    std::vector<std::uint8_t> bytes;
    for (unsigned v = 0; v < 256; ++v) bytes.insert(bytes.end(), 1 + v % 7, static_cast<std::uint8_t>(v));
    for (std::size_t i = bytes.size(); i > 1; --i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(bytes[i - 1], bytes[(seed >> 33) % i]);
    }
    return bytes;
}

// n bytes of `common` with one `rare` byte at position `at`.
inline std::vector<std::uint8_t> oneRareSymbol(std::size_t n, std::size_t at, std::uint8_t common = 'a',
                                               std::uint8_t rare = 'b') {
    std::vector<std::uint8_t> bytes(n, common);
    bytes[at] = rare;
    return bytes;
}

// A named input for tables of round-trip cases.
struct NamedInput {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<NamedInput> typicalInputs() {
    return {
        {"one byte", {0x7F}},
        {"two values", {'A', 'B'}},
        {"all byte values", allByteValues(1)},
        {"noise", randomBytes(100000, 2)},
        {"text", textBytes(150000, 3)},
        {"binary", binaryBytes(200000, 4)},
        {"runs", runBytes(300000, 5)},
        {"long run", std::vector<std::uint8_t>(70000, 0xEE)},
        {"rare symbol", oneRareSymbol(1 << 20, 12345)},
    };
}

}  // namespace oxa::test

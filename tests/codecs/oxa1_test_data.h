// Deterministic inputs for the coder tests: the same bytes on every machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oxa::test {

// Uniform bytes from a 64-bit linear congruential generator (top byte).
inline std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::uint8_t>(seed >> 56);
    }
    return bytes;
}

// Text-like bytes: words of a small vocabulary, spaces, punctuation and line
// breaks, so that every context model and the match model have work to do.
inline std::vector<std::uint8_t> textBytes(std::size_t n, std::uint64_t seed) {
    static const char* const kWords[] = {
        "the",   "archive", "coder", "of",     "and",    "block", "bytes", "model",   "a",      "stream",
        "to",    "is",      "Datei", "Ordner", "in",     "with",  "every", "context", "match",  "bit",
        "table", "weight",  "mixer", "range",  "0x8000", "42",    "value", "state",   "header", "size"};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n + 16);
    while (bytes.size() < n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const std::string word = kWords[(seed >> 33) % (sizeof(kWords) / sizeof(kWords[0]))];
        bytes.insert(bytes.end(), word.begin(), word.end());
        const std::uint32_t r = static_cast<std::uint32_t>(seed >> 59);
        bytes.push_back(r == 0 ? '\n' : r == 1 ? ',' : r == 2 ? '.' : ' ');
    }
    bytes.resize(n);
    return bytes;
}

}  // namespace oxa::test

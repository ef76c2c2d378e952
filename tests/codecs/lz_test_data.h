// Inputs for the LZ tests and fuzz seeds: text-like words, a real binary
// (this test program), runs of equal bytes and noise, all reproducible.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace oxa::test {

using LzBytes = std::vector<std::uint8_t>;

inline LzBytes lzNoise(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    LzBytes out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(rng());
    return out;
}

// Words from a small vocabulary with punctuation: many repeats of 8+ bytes.
inline LzBytes lzText(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"archive", "the",   "compression", "of",       "dictionary",
                                         "window",  "and",   "literal",     "match",    "distance",
                                         "stream",  "token", "Woerterbuch", "position", "block",
                                         "history", "ring",  "bucket"};
    std::mt19937 rng(seed);
    LzBytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const std::string word = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

// Runs of one byte value with random lengths (1..300).
inline LzBytes lzRuns(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    LzBytes out;
    out.reserve(size + 300);
    while (out.size() < size) out.insert(out.end(), 1 + rng() % 300, static_cast<std::uint8_t>(rng() % 4));
    out.resize(size);
    return out;
}

// Up to size bytes of this program's own file: machine code, tables, strings.
inline LzBytes lzBinary(std::size_t size) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    LzBytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (out.size() > size) out.resize(size);
    return out;
}

}  // namespace oxa::test

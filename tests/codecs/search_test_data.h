// Blocks for the method-search tests: reproducible text, structured binary
// records, noise and zeros, and a recorder for the search's progress lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/codecs/filter_test_data.h"

namespace oxa::test {

// Words of a small vocabulary in sentences: order-0 and order-1 redundancy
// and repeats for the LZ filter.
inline std::vector<std::uint8_t> searchText(std::size_t n, std::uint64_t seed) {
    static const char* const kWords[] = {
        "Archiv",  "Daten", "Block", "Filter", "und",       "der",  "die", "das",   "Kodierung", "Suche",
        "schnell", "klein", "Paket", "Rahmen", "Verfahren", "wird", "mit", "einem", "Test",      "nicht"};
    std::mt19937_64 random(seed);
    std::string text;
    while (text.size() < n) {
        text += kWords[random() % 20];
        text += random() % 9 == 0 ? ".\n" : " ";
    }
    return std::vector<std::uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// A text half followed by a noise half: the split search should cut it.
inline std::vector<std::uint8_t> searchTextThenNoise(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> data = searchText(n / 2, seed);
    const std::vector<std::uint8_t> noise = filterNoise(n - n / 2, seed + 1);
    data.insert(data.end(), noise.begin(), noise.end());
    return data;
}

struct ProgressLog {
    std::vector<std::string> lines;
    std::size_t count(const std::string& prefix) const {
        std::size_t c = 0;
        for (const std::string& line : lines) c += line.rfind(prefix, 0) == 0;
        return c;
    }
};

}  // namespace oxa::test

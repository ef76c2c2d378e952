// A canonical Huffman decoder for alphabets of up to 288 symbols: a nine-bit
// look-up table for short codes and a node tree for the rest. The tree's
// nodes are numbered in the order build creates them (root 0, new nodes
// appended), which models that index by node keep relying on.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "media/format/deflate_bits.h"

namespace oxa::format {

struct HuffmanNode {
    std::int32_t child0 = -1;
    std::int32_t child1 = -1;
    std::int32_t symbol = -1;
};

struct HuffmanFastEntry {
    std::int32_t symbol = -1;
    std::uint32_t length = 0;
};

class HuffmanDecoder {
  public:
    static constexpr unsigned kMaxSymbols = 288;
    static constexpr unsigned kMaxCodeLength = 16;
    static constexpr unsigned kFastBits = 9;

    std::vector<HuffmanNode> tree;
    std::array<std::uint32_t, kMaxSymbols> codes{};
    std::array<std::uint32_t, kMaxSymbols> lengths{};
    std::array<HuffmanFastEntry, std::size_t{1} << kFastBits> fast{};

    // Fresh: only the root node, every code and fast entry empty.
    HuffmanDecoder() : tree(1) {}

    // Rebuilds the decoder from the code lengths (0 = no code); entry j is
    // symbol j, or (*symbols)[j] when a list is given.
    void build(const std::vector<std::uint32_t>& codeLengths,
               const std::vector<std::uint32_t>* symbols = nullptr);

    // Decodes one symbol from the reader.
    std::uint32_t decode(DeflateBitReader& reader) const;

    bool hasCode(std::uint32_t symbol) const { return symbol < kMaxSymbols && lengths[symbol] != 0; }

  private:
    void reset();
};

}  // namespace oxa::format

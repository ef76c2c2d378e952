// Canonical codes are assigned per length in symbol order; incomplete codes
// are accepted, over-subscribed ones refused.
#include "media/format/huffman_decoder.h"

#include "base/records.h"

namespace oxa::format {

namespace {

// Mirrors the low length bits; code 0b110 at length 3 becomes 0b011. The fast table is indexed
// this way, so the code's first bit sits at bit 0 of the peeked value.
std::uint32_t reverseBits(std::uint32_t code, unsigned length) {
    std::uint32_t reversed = 0;
    for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
    return reversed;
}

}  // namespace

// Leaves only the root node and clears every code, length and fast entry, so a rebuild keeps
// nothing from an earlier alphabet.
void HuffmanDecoder::reset() {
    tree.assign(1, HuffmanNode{});
    codes.fill(0);
    lengths.fill(0);
    fast.fill(HuffmanFastEntry{});
}

void HuffmanDecoder::build(const std::vector<std::uint32_t>& codeLengths,
                           const std::vector<std::uint32_t>* symbols) {
    if (codeLengths.size() > kMaxSymbols) throw Unsupported("Huffman-Alphabet zu gross");
    reset();

    // Counts codes per length; length 0 means no code, and anything above 16 is refused.
    std::array<std::uint32_t, kMaxCodeLength + 1> count{};
    for (const std::uint32_t length : codeLengths) {
        if (length > kMaxCodeLength) throw Unsupported("Ungueltige Huffman-Laenge");
        if (length > 0) ++count[length];
    }

    std::array<std::uint32_t, kMaxCodeLength + 1> next{};
    std::uint32_t code = 0;
    // Canonical first codes per length. For lengths {2,1,3,3}: next[1]=0, next[2]=(0+1)<<1=2,
    // next[3]=(2+1)<<1=6. Symbol 1 gets 0, symbol 0 gets 10, and symbols 2 and 3 get 110 and 111.
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        code = (code + count[length - 1]) << 1;  // count[0] stays 0
        // Refuses more codes at a length than its code space holds; fewer are allowed, so
        // incomplete codes pass.
        if (std::uint64_t{code} + count[length] > (std::uint64_t{1} << length))
            throw Unsupported("Ueberbelegter Huffman-Baum");
        next[length] = code;
    }

    // A symbol may receive only one code. A symbols list shorter than codeLengths is refused with
    // the same message.
    std::array<bool, kMaxSymbols> seen{};
    for (std::size_t j = 0; j < codeLengths.size(); ++j) {
        const std::uint32_t length = codeLengths[j];
        if (length == 0) continue;
        std::uint32_t symbol = static_cast<std::uint32_t>(j);
        if (symbols != nullptr) {
            if (j >= symbols->size()) throw Unsupported("Doppeltes Huffman-Symbol");
            symbol = (*symbols)[j];
        }
        if (symbol >= kMaxSymbols || seen[symbol]) throw Unsupported("Doppeltes Huffman-Symbol");
        seen[symbol] = true;
        const std::uint32_t symbolCode = next[length]++;
        codes[symbol] = symbolCode;
        lengths[symbol] = length;

        // Walks the code from its most significant bit, creating missing nodes on the way; passing
        // through an existing leaf means one code is a prefix of another.
        std::int32_t node = 0;
        for (unsigned bit = length; bit-- > 0;) {
            if (tree[node].symbol >= 0) throw Unsupported("Huffman-Praefixfehler");
            const bool one = ((symbolCode >> bit) & 1u) != 0;
            std::int32_t child = one ? tree[node].child1 : tree[node].child0;
            if (child < 0) {
                child = static_cast<std::int32_t>(tree.size());
                tree.push_back(HuffmanNode{});
                (one ? tree[node].child1 : tree[node].child0) = child;
            }
            node = child;
        }
        HuffmanNode& leaf = tree[node];
        if (leaf.symbol >= 0 || leaf.child0 >= 0 || leaf.child1 >= 0) throw Unsupported("Huffman-Kollision");
        leaf.symbol = static_cast<std::int32_t>(symbol);

        // Fills every entry of the 512-slot table whose low length bits match the reversed code. A
        // 3-bit code fills 512 / 8 = 64 entries.
        if (length <= kFastBits) {
            const std::uint32_t reversed = reverseBits(symbolCode, length);
            for (std::uint32_t index = reversed; index < fast.size(); index += std::uint32_t{1} << length)
                fast[index] = HuffmanFastEntry{static_cast<std::int32_t>(symbol), length};
        }
    }
}

std::uint32_t HuffmanDecoder::decode(DeflateBitReader& reader) const {
    // The fast path needs nine readable bits. A slot without a symbol belongs to a longer code,
    // which the tree walk decodes from the root.
    if (reader.bitsLeft() >= kFastBits) {
        const HuffmanFastEntry& entry = fast[reader.peek(kFastBits)];
        if (entry.symbol >= 0) {
            reader.skip(entry.length);
            return static_cast<std::uint32_t>(entry.symbol);
        }
    }
    std::int32_t node = 0;
    unsigned steps = 0;
    while (tree[node].symbol < 0) {
        if (++steps > kMaxCodeLength) throw Unsupported("Huffman-Code zu lang");
        if (reader.bitsLeft() == 0) throw Unsupported(kBitstreamTruncatedMessage);
        const std::int32_t child = reader.read(1) != 0 ? tree[node].child1 : tree[node].child0;
        // Because incomplete codes are accepted, a bit path can end at a missing child.
        if (child < 0) throw Unsupported("Nicht definierter Huffman-Code");
        node = child;
    }
    return static_cast<std::uint32_t>(tree[node].symbol);
}

}  // namespace oxa::format

// Fixed blocks copy two decoders built once; dynamic blocks build three.
#include "media/format/deflate_block.h"

#include <vector>

#include "base/records.h"

namespace oxa::format {

// These are the DEFLATE length bases for symbols 257..285. The last entry is 258 with no extra
// bits, so symbol 284 with all its extra bits set (227 + 31) also reaches 258.
const std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                   15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                   67, 83, 99, 115, 131, 163, 195, 227, 258};
const std::array<std::uint8_t, 29> kLengthExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const std::array<std::uint8_t, 30> kDistanceExtraBits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

namespace {

// This is the order in which a dynamic header lists the 3-bit lengths of the 19 code-length
// symbols.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

struct FixedDecoders {
    HuffmanDecoder literalLength;
    HuffmanDecoder distance;
    FixedDecoders() {
        std::vector<std::uint32_t> lengths(288);
        // The fixed literal/length code lengths: symbols 0..143 use 8 bits, 144..255 use 9,
        // 256..279 use 7 and 280..287 use 8. The fixed distance code has 32 symbols of 5 bits
        // each.
        for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        literalLength.build(lengths);
        distance.build(std::vector<std::uint32_t>(32, 5));
    }
};

const FixedDecoders& fixedDecoders() {
    // This function-local static is built on first use, and C++ runs that initialization once even
    // when several threads reach it.
    static const FixedDecoders decoders;
    return decoders;
}

void readDynamicTables(DeflateBitReader& reader, DeflateBlock& block) {
    // HLIT, HDIST and HCLEN carry offsets. Example: stored values 29, 29 and 15 give 286
    // literal/length codes, 30 distance codes and 19 code-length codes.
    const std::uint32_t literalCount = reader.read(5) + 257;
    const std::uint32_t distanceCount = reader.read(5) + 1;
    const std::uint32_t codeLengthCount = reader.read(4) + 4;
    // Five bits allow up to 288 literal/length codes, and anything above 286 is refused here. The
    // distance count comes from 5 bits and gets no check here.
    if (literalCount > kMaxLiteralLengthCodes) throw Unsupported("DEFLATE: reservierte Laengencodes");

    // Code-length symbols that are not listed keep length 0, so the code-length decoder has no
    // code for them.
    std::vector<std::uint32_t> codeLengthLengths(19, 0);
    for (std::uint32_t i = 0; i < codeLengthCount; ++i)
        codeLengthLengths[kCodeLengthOrder[i]] = reader.read(3);
    HuffmanDecoder codeLengthDecoder;
    codeLengthDecoder.build(codeLengthLengths);

    const std::uint32_t total = literalCount + distanceCount;
    std::vector<std::uint32_t> lengths;
    lengths.reserve(total);
    // The literal/length and distance lengths are decoded as one run, so a repeat may cross from
    // the literal part into the distance part. The split happens only at the end.
    while (lengths.size() < total) {
        const std::uint32_t symbol = codeLengthDecoder.decode(reader);
        if (symbol < 16) {
            lengths.push_back(symbol);
            continue;
        }
        std::uint32_t value = 0;
        std::uint32_t repeat = 0;
        if (symbol == 16) {
            // Symbol 16 repeats the previous length 3..6 times, and it needs a previous value to
            // exist.
            if (lengths.empty()) throw Unsupported("DEFLATE: Wiederholung ohne Vorwert");
            value = lengths.back();
            repeat = 3 + reader.read(2);
        } else if (symbol == 17) {
            // Symbols 17 and 18 repeat zero: 17 covers 3..10 times and 18 covers 11..138 times.
            // Their value stays 0.
            repeat = 3 + reader.read(3);
        } else if (symbol == 18) {
            repeat = 11 + reader.read(7);
        } else {
            throw Unsupported("DEFLATE: Codelaengensymbol");
        }
        // Example: total 288 with 280 lengths already read leaves room for 8, so a symbol 18
        // repeat of 11 is refused.
        if (repeat > total - lengths.size()) throw Unsupported("DEFLATE: Codelaengen-Wiederholung zu lang");
        lengths.insert(lengths.end(), repeat, value);
    }
    // A code table without a code for end-of-block could never end the block, so it is refused.
    if (lengths[kEndOfBlockSymbol] == 0) throw Unsupported("DEFLATE: Blockende fehlt");
    block.literalLength.build(std::vector<std::uint32_t>(lengths.begin(), lengths.begin() + literalCount));
    block.distance.build(std::vector<std::uint32_t>(lengths.begin() + literalCount, lengths.end()));
}

}  // namespace

// Type 1 returns the shared fixed decoders. Any other type returns the block's own member, which
// parseDeflateBlock fills only for type 2.
const HuffmanDecoder& DeflateBlock::literalLengthDecoder() const {
    return type == 1 ? fixedDecoders().literalLength : literalLength;
}

const HuffmanDecoder& DeflateBlock::distanceDecoder() const {
    return type == 1 ? fixedDecoders().distance : distance;
}

DeflateBlock parseDeflateBlock(DeflateBitReader& reader, std::uint32_t alignmentBase) {
    DeflateBlock block;
    // BFINAL is read before the 2-bit BTYPE, least significant bit first.
    block.final = reader.read(1);
    block.type = reader.read(2);
    switch (block.type) {
        case 0: {
            // The skip brings the rebuilt stream, not the reader, to a byte boundary. Example:
            // alignmentBase 5 with position 3 skips 0 bits, while alignmentBase 0 with position 3
            // skips 5.
            const unsigned skipBits =
                static_cast<unsigned>((8 - ((alignmentBase + reader.position) & 7)) & 7);
            reader.read(skipBits);
            block.storedLength = reader.read(16);
            const std::uint32_t complement = reader.read(16);
            // NLEN must be the ones' complement of LEN, so the XOR of the two 16-bit values is
            // 0xFFFF.
            if ((block.storedLength ^ complement) != 0xFFFF) throw Unsupported("DEFLATE: LEN/NLEN ungueltig");
            break;
        }
        case 1:
            break;
        case 2:
            readDynamicTables(reader, block);
            break;
        default:
            // BTYPE 3 is the only value left out of 0..3.
            throw Unsupported("DEFLATE: reservierter Blocktyp");
    }
    return block;
}

}  // namespace oxa::format

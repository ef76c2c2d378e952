// Hand-built DEFLATE streams for the format-stage tests: a writer of fixed
// and dynamic blocks token by token, zlib-made streams of every strategy,
// and the fixtures beside these tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/format/deflate_bits.h"
#include "media/format/huffman_decoder.h"

namespace oxa::format::test {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path fixturePath(const std::string& name) {
    return std::filesystem::path(OXA_TEST_DATA_DIR) / ".." / "media" / "fixtures" / name;
}

inline Bytes readFixture(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    if (!in) throw std::runtime_error("fixture missing: " + name);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::uint32_t> fixedLiteralLengths() {
    std::vector<std::uint32_t> lengths(288);
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return lengths;
}

// Writes blocks symbol by symbol with the codes of the given code lengths.
class BlockWriter {
  public:
    DeflateBitWriter out{1u << 24};

    void fixedHeader(bool final) {
        out.putBits(final ? 1 : 0, 1);
        out.putBits(1, 2);
        static const HuffmanDecoder fixedLiteral = [] {
            HuffmanDecoder d;
            d.build(fixedLiteralLengths());
            return d;
        }();
        static const HuffmanDecoder fixedDistance = [] {
            HuffmanDecoder d;
            d.build(std::vector<std::uint32_t>(32, 5));
            return d;
        }();
        literal_ = fixedLiteral;
        distance_ = fixedDistance;
    }

    // A dynamic header that sends every code length with a 4-bit code.
    void dynamicHeader(bool final, const std::vector<std::uint32_t>& literalLengths,
                       const std::vector<std::uint32_t>& distanceLengths) {
        out.putBits(final ? 1 : 0, 1);
        out.putBits(2, 2);
        out.putBits(static_cast<std::uint32_t>(literalLengths.size() - 257), 5);
        out.putBits(static_cast<std::uint32_t>(distanceLengths.size() - 1), 5);
        out.putBits(15, 4);  // all 19 code length code lengths
        static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        for (const unsigned symbol : order) out.putBits(symbol < 16 ? 4 : 0, 3);
        for (const auto* lengths : {&literalLengths, &distanceLengths})
            for (const std::uint32_t length : *lengths) putCode(length, 4);  // symbol L has code L
        literal_.build(literalLengths);
        distance_.build(distanceLengths);
    }

    void literal(std::uint32_t symbol) { putSymbol(literal_, symbol); }
    void endOfBlock() { putSymbol(literal_, 256); }
    // A length symbol with its extra value and a distance symbol with its extra value.
    void match(std::uint32_t lengthSymbol, std::uint32_t lengthExtra, unsigned lengthBits,
               std::uint32_t distanceSymbol, std::uint32_t distanceExtra, unsigned distanceBits) {
        putSymbol(literal_, lengthSymbol);
        out.putBits(lengthExtra, lengthBits);
        putSymbol(distance_, distanceSymbol);
        out.putBits(distanceExtra, distanceBits);
    }
    // A code written most significant bit first.
    void putCode(std::uint32_t code, unsigned length) {
        for (unsigned bit = length; bit-- > 0;) out.putBits((code >> bit) & 1, 1);
    }
    Bytes bytes() const { return out.bytes; }

  private:
    void putSymbol(const HuffmanDecoder& decoder, std::uint32_t symbol) {
        putCode(decoder.codes[symbol], decoder.lengths[symbol]);
    }
    HuffmanDecoder literal_;
    HuffmanDecoder distance_;
};

// A zlib (wbits 8..15), raw (negative wbits) or gzip (wbits + 16) stream of data.
inline Bytes zlibCompress(const Bytes& data, int level, int strategy, int windowBits, int flushEvery = 0,
                          int flush = Z_SYNC_FLUSH) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 9, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&z, data.size()) + 64 + (flushEvery ? data.size() / flushEvery * 16 : 0));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t n =
            flushEvery ? std::min<std::size_t>(flushEvery, data.size() - at) : data.size() - at;
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(n);
        at += n;
        if (deflate(&z, at == data.size() ? Z_FINISH : (flushEvery ? flush : Z_NO_FLUSH)) == Z_STREAM_ERROR)
            throw std::runtime_error("deflate");
    }
    if (data.empty()) deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text with repeats and some noise, the same for every call.
inline Bytes sampleText(std::size_t bytes, std::uint32_t seed = 1) {
    static const char* words[] = {"archiv ", "daten ",  "block ", "strom ",
                                  "rezept ", "format ", "bild\n", "kopf "};
    Bytes out;
    std::uint32_t state = seed;
    while (out.size() < bytes) {
        state = state * 1103515245u + 12345u;
        const char* word = words[(state >> 16) & 7];
        out.insert(out.end(), word, word + std::char_traits<char>::length(word));
        if (((state >> 8) & 15) == 0) out.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    out.resize(bytes);
    return out;
}

}  // namespace oxa::format::test

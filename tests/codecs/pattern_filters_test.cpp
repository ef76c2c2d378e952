// Filters 14 and 18: the known answers, the encoder against a literal model of
// the greedy walk, round trips over text, source code, binary and random data,
// the malformed-stream tables (one row per message, in check order), and the
// filter-18 writer refusing an intermediate stream its reader would refuse.
#include "codecs/filters/pattern_filters.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/filters/text_patterns.h"
#include "filter_test_data.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Version byte and table digest: the head of every filter-14 stream.
Bytes head() {
    Bytes out{1};
    const oxa::Digest digest = patternTableDigest();
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

Bytes headPlus(std::initializer_list<std::uint8_t> tail) {
    Bytes out = head();
    out.insert(out.end(), tail);
    return out;
}

// The encoder as the rule reads: at each position the index list of the byte
// in order, skipping entries that do not fit or do not save space.
Bytes modelEncode(const Bytes& in) {
    PatternFirstByteIndex index;
    buildPatternFirstByteIndex(index);
    const std::vector<std::string>& table = builtinTextPatterns();
    Bytes out = head();
    std::size_t lit = 0, d = 0;
    const std::size_t n = in.size();
    auto literal = [&](std::size_t end) {
        oxa::appendVarint(out, 2 * (end - lit));
        out.insert(out.end(), in.begin() + lit, in.begin() + end);
    };
    while (d < n) {
        bool matched = false;
        for (std::uint32_t g : index[in[d]]) {
            const std::string& e = table[g];
            Bytes token;
            oxa::appendVarint(token, 2 * g + 1);
            if (e.size() > n - d || token.size() + 1 >= e.size()) continue;
            if (!std::equal(e.begin(), e.end(), in.begin() + d,
                            [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
                continue;
            if (lit < d) literal(d);
            out.insert(out.end(), token.begin(), token.end());
            d += e.size();
            lit = d;
            matched = true;
            break;
        }
        if (!matched) ++d;
    }
    if (lit < n) literal(n);
    return out;
}

// Text made of table entries, their prefixes and plain words, so that
// matches start, overlap and end everywhere.
Bytes patternText(std::size_t n, std::uint64_t seed) {
    const std::vector<std::string>& table = builtinTextPatterns();
    const std::vector<std::string> words = {"house", " x", "int>", "\n", "std:", "<b>", "0000", "==", " "};
    std::mt19937_64 random(seed);
    std::string text;
    while (text.size() < n) {
        const std::uint64_t r = random();
        if (r % 3 == 0) {
            text += words[(r >> 8) % words.size()];
        } else {
            const std::string& e = table[(r >> 8) % table.size()];
            text += (r % 7 == 1) ? e.substr(0, e.size() - 1) : e;
        }
    }
    text.resize(n);
    return bytesOf(text);
}

Bytes sourceCode(std::size_t n) {
    std::string text;
    for (int i = 0; text.size() < n; ++i)
        text += "#include <vector>\nnamespace oxa {\n    static constexpr std::uint32_t kValue" +
                std::to_string(i) + " = " + std::to_string(i * 7) +
                ";\n    if (x) return nullptr;\n} // namespace\r\n";
    text.resize(n);
    return bytesOf(text);
}

// ---- known answers ---------------------------------------------------------

TEST(InternalPatterns, KnownAnswers) {
    struct Case {
        std::string input;
        std::vector<std::uint8_t> tokens;  // after version and digest
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"#include <vector>", {0x01, 0x10, '<', 'v', 'e', 'c', 't', 'o', 'r', '>'}},
        {"std::vector<int>", {0x27, 0x08, 'i', 'n', 't', '>'}},
        {"in the house", {0x04, 'i', 'n', 0xD7, 0x02, 0x0A, 'h', 'o', 'u', 's', 'e'}},
        {"\r\n", {0x04, 0x0D, 0x0A}},
        {"\r\n    x", {0xF3, 0x03, 0x02, 'x'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes stream = encodeInternalPatterns(bytesOf(c.input));
        Bytes expected = head();
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(stream, expected);
        EXPECT_EQ(decodeInternalPatterns(stream, c.input.size()), bytesOf(c.input));
    }
    EXPECT_EQ(encodeInternalPatterns(Bytes{}).size(), kPatternHeadBytes);
}

TEST(InternalPatterns, DecoderTakesReferencesTheEncoderNeverWrites) {
    // Entries 113 "=>", 244 CR LF, 245 and 248 save nothing but decode.
    const Bytes stream = headPlus({0xE3, 0x01, 0xE9, 0x03, 0xEB, 0x03, 0xF1, 0x03});
    EXPECT_EQ(decodeInternalPatterns(stream, 8), bytesOf("=>\r\n\n\n\t\t"));
}

TEST(InternalPatterns, EncoderFollowsTheGreedyRule) {
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        const Bytes in = patternText(1 + seed * 53, seed);
        ASSERT_EQ(encodeInternalPatterns(in), modelEncode(in)) << seed;
    }
}

// ---- round trips -----------------------------------------------------------

TEST(PatternFilters, RoundTrips) {
    for (const std::size_t n : {0, 1, 255, 257, 65537}) {
        const std::vector<std::pair<const char*, Bytes>> inputs = {
            {"text", patternText(n, n)},
            {"source", sourceCode(n)},
            {"binary", oxa::test::filterStructured(n, 3)},
            {"random", oxa::test::filterNoise(n, n + 1)},
        };
        for (const auto& [kind, in] : inputs) {
            SCOPED_TRACE(std::string(kind) + " n=" + std::to_string(n));
            const Bytes p = encodeInternalPatterns(in);
            EXPECT_EQ(decodeInternalPatterns(p, n), in);
            const Bytes pd = encodeInternalPatternsDelta(in);
            ASSERT_GE(pd.size(), kPatternLengthBytes);
            EXPECT_EQ(oxa::loadLE(pd.data(), kPatternLengthBytes), p.size());
            EXPECT_EQ(decodeInternalPatternsDelta(pd, n), in);
            // Through the dispatcher, which ignores any window for filter 18.
            const Bytes window = bytesOf("#include <vector>");
            EXPECT_EQ(applyFilter(14, 0, in, window).bytes, p);
            EXPECT_EQ(applyFilter(18, 0, in, window).bytes, pd);
            EXPECT_EQ(decodeFilter(18, 0, pd, n, window), in);
        }
    }
    // Source code shrinks.
    const Bytes source = sourceCode(65537);
    EXPECT_LT(encodeInternalPatterns(source).size(), source.size() * 3 / 4);
}

TEST(PatternFilters, TickRunsAndItsErrorPassesThrough) {
    const Bytes in = sourceCode(20000);
    int ticks = 0;
    const Bytes stream = encodeInternalPatterns(in, [&] { ++ticks; });
    EXPECT_GE(ticks, 1);
    // The decoder ticks at the start and then at most once per 4096 output
    // bytes, not once per token.
    ticks = 0;
    EXPECT_EQ(decodeInternalPatterns(stream, in.size(), [&] { ++ticks; }), in);
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, static_cast<int>((in.size() + kPatternTickInterval - 1) / kPatternTickInterval));
    const FilterTick stop = [] { throw std::logic_error("stop"); };
    EXPECT_EQ(messageOf<std::logic_error>([&] { (void)encodeInternalPatterns(in, stop); }), "stop");
    EXPECT_EQ(messageOf<std::logic_error>([&] { (void)decodeInternalPatterns(stream, in.size(), stop); }),
              "stop");
    EXPECT_EQ(messageOf<std::logic_error>([&] { (void)encodeInternalPatternsDelta(in, stop); }), "stop");
}

// ---- malformed filter-14 streams -------------------------------------------

Bytes withDigestByte(std::size_t at) {
    Bytes s = head();
    s[at] ^= 0x01;
    return s;
}

TEST(InternalPatterns, MalformedStreams) {
    struct Case {
        const char* what;
        Bytes stream;
        std::uint64_t n;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty stream", {}, 0, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"version 2", {2}, 0, "Unbekannte interne Musterversion."},
        {"version 2 before the length", Bytes(40, 2), 0, "Unbekannte interne Musterversion."},
        {"20 bytes, version 1",
         [] {
             Bytes s(20, 0);
             s[0] = 1;
             return s;
         }(),
         0, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"digest byte 1 differs", withDigestByte(1), 0,
         "Interne Mustertabelle stimmt nicht mit Archiv ueberein."},
        {"digest byte 32 differs", withDigestByte(32), 0,
         "Interne Mustertabelle stimmt nicht mit Archiv ueberein."},
        // token 517 = entry 258, one past the table
        {"entry 258", headPlus({0x85, 0x04}), 40, "Ungueltiger interner Musterverweis."},
        // token 513 = entry 256, 32 dashes, with 10 bytes still to write
        {"entry longer than the rest", headPlus({0x81, 0x04}), 10, "Ungueltiger interner Musterverweis."},
        {"token 0", headPlus({0x00}), 5, "Ungueltige Muster-Literallaenge."},
        // literal of 3 bytes where 2 remain to be written
        {"literal longer than the rest", headPlus({0x06, 'a', 'b', 'c'}), 2,
         "Ungueltige Muster-Literallaenge."},
        // literal of 3 bytes with 2 bytes left in the stream
        {"literal bytes cut", headPlus({0x06, 'a', 'b'}), 3, "Abgeschnittener OXA-3-Transformationsstrom."},
        // entry 0 (9 bytes) and then no token for the last byte
        {"tokens end early", headPlus({0x01}), 10, "Abgeschnittener OXA-3-Transformationsstrom."},
        // varint 0x81 with no second byte
        {"token cut", headPlus({0x81}), 10, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"token not canonical", headPlus({0x81, 0x00}), 10, "Nicht kanonischer OXA-3-Varint."},
        {"token overflows", headPlus({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 10,
         "OXA-3-Varint-Ueberlauf."},
        // literal "a" then one byte more
        {"byte after the last token", headPlus({0x02, 'a', 0x02}), 1,
         "Unerwartete Transformations-Zusatzdaten."},
        {"n = 0 with a token", headPlus({0x02}), 0, "Unerwartete Transformations-Zusatzdaten."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)decodeInternalPatterns(c.stream, c.n); }), c.message) << c.what;
}

TEST(InternalPatterns, ClaimedLengthDoesNotSizeTheOutput) {
    // A huge n with a 34-byte stream: the tokens run out long before.
    EXPECT_EQ(messageOf([&] { (void)decodeInternalPatterns(headPlus({0x01}), ~std::uint64_t{0}); }),
              "Abgeschnittener OXA-3-Transformationsstrom.");
}

// ---- malformed filter-18 streams -------------------------------------------

// m as 4 bytes, then the given LZ tokens.
Bytes deltaStream(std::uint32_t m, const Bytes& lz) {
    Bytes s;
    oxa::appendLE(s, m, 4);
    s.insert(s.end(), lz.begin(), lz.end());
    return s;
}

// LZ tokens: one literal run of the bytes.
Bytes lzLiteral(const Bytes& bytes) {
    Bytes s;
    oxa::appendVarint(s, 2 * bytes.size());
    s.insert(s.end(), bytes.begin(), bytes.end());
    return s;
}

TEST(InternalPatternsDelta, MalformedStreams) {
    const Bytes good = headPlus({0x02, 'a'});  // decodes to "a"
    Bytes badVersion = good;
    badVersion[0] = 2;
    struct Case {
        const char* what;
        Bytes stream;
        std::uint64_t n;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"3 bytes", {0x23, 0x00, 0x00}, 1, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"m = 0", deltaStream(0, lzLiteral(good)), 1, "Ungueltige interne Musterzwischenlaenge."},
        {"m = 2n + 129", deltaStream(2 * 1 + 129, lzLiteral(good)), 1,
         "Ungueltige interne Musterzwischenlaenge."},
        {"m = 2^24 + 1", deltaStream((1u << 24) + 1, lzLiteral(good)), std::uint64_t{1} << 30,
         "Ungueltige interne Musterzwischenlaenge."},
        // the LZ layer's own refusals come next
        {"LZ token 0", deltaStream(35, {0x00}), 1, "Ungueltige OXA-Delta-Laenge."},
        {"LZ match before the start", deltaStream(35, {0x11, 0x01}), 1,
         "OXA-Delta-Verweis ausserhalb des Woerterbuchs."},
        {"LZ tokens end early", deltaStream(36, lzLiteral(good)), 1,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"byte after the LZ tokens",
         [&] {
             Bytes s = deltaStream(35, lzLiteral(good));
             s.push_back(0);
             return s;
         }(),
         1, "Unerwartete Transformations-Zusatzdaten."},
        // then the pattern stream's
        {"pattern version 2", deltaStream(35, lzLiteral(badVersion)), 1, "Unbekannte interne Musterversion."},
        {"pattern stream for another n", deltaStream(35, lzLiteral(good)), 2,
         "Abgeschnittener OXA-3-Transformationsstrom."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)decodeInternalPatternsDelta(c.stream, c.n); }), c.message) << c.what;
    EXPECT_EQ(decodeInternalPatternsDelta(deltaStream(35, lzLiteral(good)), 1), bytesOf("a"));
}

// ---- the filter-18 writer keeps to its reader's limit -----------------------

TEST(InternalPatternsDelta, WriterRefusesAnIntermediateStreamAboveTheLimit) {
    // Bytes without any pattern: the pattern stream is the 33-byte head, a
    // 4-byte literal token and the input, so n + 37 bytes.
    const std::size_t largest = (std::size_t{1} << 24) - 37;
    Bytes in(largest, 0x01);
    const Bytes accepted = encodeInternalPatternsDelta(in);
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(oxa::loadLE(accepted.data(), 4), std::uint64_t{1} << 24);
    EXPECT_EQ(decodeFilter(18, 0, accepted, in.size(), {}), in);

    in.push_back(0x01);  // the pattern stream would be 2^24 + 1 bytes
    EXPECT_EQ(encodeInternalPatterns(in).size(), (std::size_t{1} << 24) + 1);
    EXPECT_TRUE(encodeInternalPatternsDelta(in).empty());
    const FilteredBlock block = applyFilter(18, 0, in, {});
    EXPECT_EQ(block.filter, 18);
    EXPECT_TRUE(block.bytes.empty());
}

}  // namespace

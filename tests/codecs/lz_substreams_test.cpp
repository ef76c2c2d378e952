// Codec "LZ-Teilströme": the layout of known token streams, the choice of the
// shortest sub-stream coding, round trips over the tokens of text, binaries,
// runs and noise, and the malformed-stream tables of both directions with
// their exact messages in check order.
#include "codecs/lz_substreams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "codecs/lz_dictionary.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "lz_test_data.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::test::lzBinary;
using oxa::test::lzNoise;
using oxa::test::lzRuns;
using oxa::test::lzText;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

// 2^24, the bound for decoded size, token lengths and distances that the cases below exceed by
// one.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 24;

// One value in the library's varint format, the same one the token streams use.
Bytes varint(std::uint64_t value) {
    Bytes out;
    oxa::appendVarint(out, value);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One sub-stream: u8 mode, u32 raw length, u32 stored length, stored bytes.
Bytes substream(std::uint8_t mode, std::uint32_t rawBytes, const Bytes& stored) {
    // Each head is 9 bytes: the mode, then the raw and stored lengths as 4-byte little-endian. The
    // mode walk in the round-trip test relies on this layout.
    Bytes out = {mode};
    oxa::appendLE(out, rawBytes, 4);
    oxa::appendLE(out, stored.size(), 4);
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}
// Mode 0 keeps the bytes as they are, so the raw and stored lengths are equal.
Bytes storedSubstream(const Bytes& raw) { return substream(0, static_cast<std::uint32_t>(raw.size()), raw); }

// A codec-6 stream with the three sub-streams stored as they are.
Bytes storedStream(const Bytes& tokens, const Bytes& distances, const Bytes& literals) {
    // The leading byte is stream version 1.
    return concat({{1}, storedSubstream(tokens), storedSubstream(distances), storedSubstream(literals)});
}

TEST(LzSubstreams, OneLiteralTokenLayout) {
    const Bytes bytes = lzNoise(1000, 3);
    // 2000 is even, so this is a literal token of 2000 / 2 = 1000 bytes; with no odd token, the
    // distance sub-stream is empty.
    const Bytes tokens = concat({varint(2000), bytes});
    // version; tokens: the 2 bytes of varint 2000, stored (ANS-O0 needs at
    // least 9); no distances; noise literals stored.
    const Bytes expected =
        concat({{1}, storedSubstream(varint(2000)), storedSubstream({}), storedSubstream(bytes)});
    const Bytes coded = encodeLzSubstreams(tokens);
    EXPECT_EQ(coded, expected);
    EXPECT_EQ(decodeLzSubstreams(coded, tokens.size()), tokens);
}

// The best coding of one sub-stream by the codec's rule, from the coders.
Bytes expectedSubstream(const Bytes& raw) {
    // Starts from stored (mode 0) and takes a coder only when it is strictly smaller, so a tie
    // keeps the earlier mode. Context ANS with 4 and then 8 bits (modes 2 and 3) is tried only
    // above 255 bytes and gets the best size so far; an empty result is skipped. Empty input stays
    // stored, with no bytes.
    std::uint8_t mode = 0;
    Bytes best = raw;
    if (!raw.empty()) {
        Bytes o0 = encodeAnsO0(raw);
        if (o0.size() < best.size()) best = o0, mode = 1;
        if (raw.size() > 255) {
            for (int bits : {4, 8}) {
                Bytes context = encodeContextAns(raw, bits, {}, best.size());
                if (!context.empty() && context.size() < best.size())
                    best = context, mode = bits == 4 ? 2 : 3;
            }
        }
    }
    return substream(mode, static_cast<std::uint32_t>(raw.size()), best);
}

// The three sub-streams of a token stream, split here independently.
void split(const Bytes& tokens, Bytes& values, Bytes& distances, Bytes& literals) {
    // An odd value is a match, and its distance varint follows; an even value is a literal run of
    // value / 2 bytes. Values and distances are written back as varints, so the size check in the
    // test depends on each one re-encoding to its own length.
    Cursor cursor(tokens);
    while (!cursor.atEnd()) {
        const std::uint64_t t = oxa::readVarint(cursor);
        oxa::appendVarint(values, t);
        if (t & 1) {
            oxa::appendVarint(distances, oxa::readVarint(cursor));
        } else {
            const std::uint8_t* bytes = oxa::takeBytes(cursor, t >> 1);
            literals.insert(literals.end(), bytes, bytes + (t >> 1));
        }
    }
}

TEST(LzSubstreams, EachSubstreamTakesItsShortestCodingAndRoundTrips) {
    const std::vector<Bytes> inputs = {lzText(300000, 1), lzBinary(400000), lzRuns(200000, 2),
                                       concat({lzNoise(20000, 4), lzNoise(20000, 4)}), lzText(120, 5)};
    // One flag for each mode from 0 to 3, set when any head uses that mode.
    std::vector<std::uint8_t> modesSeen(4, 0);
    for (const Bytes& input : inputs) {
        const Bytes tokens = encodeReferenceLz(input, {}, {}).data;
        Bytes values, distances, literals;
        split(tokens, values, distances, literals);
        ASSERT_EQ(values.size() + distances.size() + literals.size(), tokens.size());
        const Bytes expected = concat(
            {{1}, expectedSubstream(values), expectedSubstream(distances), expectedSubstream(literals)});
        const Bytes coded = encodeLzSubstreams(tokens);
        ASSERT_EQ(coded, expected) << input.size();
        EXPECT_EQ(decodeLzSubstreams(coded, tokens.size()), tokens);
        // Record the modes of the three heads.
        std::uint64_t pos = 1;
        for (int k = 0; k < 3; ++k) {
            modesSeen[coded[pos]] = 1;
            pos += 9 + oxa::loadLE(coded.data() + pos + 5, 4);
        }
    }
    EXPECT_EQ(modesSeen[0], 1);
    EXPECT_EQ(modesSeen[1], 1);
    // The two context modes are counted together, since either width may win.
    EXPECT_TRUE(modesSeen[2] || modesSeen[3]);
}

TEST(LzSubstreams, ShortSubstreamsOnlyTryOrderZero) {
    // Literal bytes cycling through 16 high nibbles: each follows from the
    // one before, so context ANS codes them smaller than ANS-O0, but it is
    // only tried from 256 bytes on.
    for (std::size_t size : {std::size_t{255}, std::size_t{256}}) {
        Bytes bytes(size);
        // The values 0x00, 0x10, ..., 0xF0, repeating.
        for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>((k % 16) << 4);
        const Bytes orderZero = encodeAnsO0(bytes);
        // Guards the premise: if context coding did not beat order zero here, the test could not
        // show the size rule.
        ASSERT_LT(encodeContextAns(bytes, 4).size(), orderZero.size());
        const Bytes tokens = concat({varint(2 * size), bytes});
        // At 255 bytes the rule stops at ANS-O0 even though context coding would be smaller; at
        // 256 the context modes are tried, and the check below requires that one of them is
        // chosen.
        const Bytes literalPart = size == 255 ? substream(1, static_cast<std::uint32_t>(size), orderZero)
                                              : expectedSubstream(bytes);
        if (size == 256) {
            EXPECT_NE(literalPart[0], 1);
        }
        const Bytes coded = encodeLzSubstreams(tokens);
        // The 2-byte token varint stays stored, and there are no distances.
        EXPECT_EQ(coded, concat({{1}, storedSubstream(varint(2 * size)), storedSubstream({}), literalPart}));
        EXPECT_EQ(decodeLzSubstreams(coded, tokens.size()), tokens);
    }
}

TEST(LzSubstreams, EncoderRefusesMalformedTokenStreams) {
    struct Case {
        const char* name;
        Bytes tokens;
        const char* message;
    };
    // Encodings used: 0x80 sets the continuation bit with nothing after it; 0x80 0x00 spends two
    // bytes on zero; 0x01 is a match of length 0; 0x11 = 17 is a match of 8 whose distance
    // follows; 0x03 0x01 is a match of 1 at distance 1 that pushes the total past kLimit; 0x06
    // announces 3 literal bytes where only two follow.
    const std::vector<Case> cases = {
        {"empty token stream", {}, "LZ-Teilströme: Ungueltige Ausgabegroesse."},
        {"token varint cut short", {0x80}, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"token varint not canonical", {0x80, 0x00}, "Nicht kanonischer OXA-3-Varint."},
        {"T = 1", {0x01, 0x01}, "LZ-Teilströme: Ungueltige Tokenlaenge."},
        {"lengths above 16 MiB", concat({varint(2 * kLimit + 1), {1}, {0x03, 0x01}}),
         "LZ-Teilströme: Ungueltige Tokenlaenge."},
        {"distance 0", {0x11, 0x00}, "LZ-Teilströme: Ungueltiger Abstand."},
        {"distance 16 MiB + 1", concat({{0x11}, varint(kLimit + 1)}), "LZ-Teilströme: Ungueltiger Abstand."},
        {"distance missing", {0x11}, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"literal bytes cut short", {0x06, 'a', 'b'}, "Abgeschnittener OXA-3-Transformationsstrom."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { encodeLzSubstreams(c.tokens); }), c.message) << c.name;
    // A token stream above 16 MiB would give a stream no decoder takes.
    const Bytes tooLong(kLimit + 1, 0);
    // Refused on its size alone, with the output-size message.
    EXPECT_EQ(messageOf([&] { encodeLzSubstreams(tooLong); }), "LZ-Teilströme: Ungueltige Ausgabegroesse.");
}

TEST(LzSubstreams, DecoderRefusesMalformedStreamsInCheckOrder) {
    // A valid stream: literal "ab", match of 8 at distance 2 (10 token bytes).
    const Bytes values = {0x04, 0x11};
    const Bytes distances = {0x02};
    const Bytes literals = {'a', 'b'};
    const Bytes good = storedStream(values, distances, literals);
    ASSERT_EQ(decodeLzSubstreams(good, 5), (Bytes{0x04, 'a', 'b', 0x11, 0x02}));
    const Bytes ansLiterals = encodeAnsO0(Bytes(40, 'a'));  // 9 bytes for 40 raw
    struct Case {
        const char* name;
        Bytes stream;
        std::uint64_t decodedSize;
        const char* message;
    };
    // decodedSize is the expected token-stream length. The raw lengths of good sum to 2 + 1 + 2 =
    // 5, so 4 and 6 miss from either side. Other sizes follow their streams: 8 = 2 + 4 + 2 for the
    // long distance, and 41 = 1 token byte + 40 literals. A head cut short is version plus 8 of
    // its 9 bytes. Each message is that of the first check the case breaks.
    const std::vector<Case> cases = {
        {"decoded size 0", good, 0, "LZ-Teilströme: Ungueltige Ausgabegroesse."},
        {"decoded size 16 MiB + 1", good, kLimit + 1, "LZ-Teilströme: Ungueltige Ausgabegroesse."},
        {"empty stream", {}, 5, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"version 2", concat({{2}, Bytes(good.begin() + 1, good.end())}), 5,
         "LZ-Teilströme: Unbekannte Version."},
        {"first head cut short",
         {1, 0, 2, 0, 0, 0, 2, 0, 0},
         5,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"third head missing", concat({{1}, storedSubstream(values), storedSubstream(distances)}), 5,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"mode 4",
         concat({{1}, substream(4, 2, values), storedSubstream(distances), storedSubstream(literals)}), 5,
         "LZ-Teilströme: Ungueltiger Kopf."},
        {"raw lengths above the decoded size", good, 4, "LZ-Teilströme: Ungueltiger Kopf."},
        // stored length 3 with 2 body bytes and the two heads behind it
        {"stored length beyond the stream", concat({{1, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0, 0}, values}), 5,
         "LZ-Teilströme: Ungueltiger Kopf."},
        {"mode 0 with stored != raw",
         concat({{1}, substream(0, 3, values), storedSubstream(distances), storedSubstream(literals)}), 6,
         "LZ-Teilströme: Ungueltiger Kopf."},
        {"mode 1 with raw length 0", concat({{1}, substream(1, 0, {})}), 5,
         "LZ-Teilströme: Ungueltiger Kopf."},
        {"mode 1 with stored length 3", concat({{1}, substream(1, 5, {1, 2, 3})}), 5,
         "LZ-Teilströme: Ungueltiger Kopf."},
        {"mode 2 with stored length = raw length", concat({{1}, substream(2, 5, {1, 2, 3, 4, 5})}), 5,
         "LZ-Teilströme: Ungueltiger Kopf."},
        {"coded body refused by its decoder",
         concat({{1}, substream(1, 40, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0})}), 40, "Ungueltige ANS-Tabelle."},
        {"raw lengths short of the decoded size", good, 6, "LZ-Teilströme: Groessensumme stimmt nicht."},
        {"byte after the third sub-stream", concat({good, {0}}), 5,
         "Unerwartete Transformations-Zusatzdaten."},
        {"token varint cut short", storedStream({0x04, 0x91}, distances, literals), 5,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"token varint not canonical", storedStream({0x04, 0x91, 0x00}, distances, literals), 6,
         "Nicht kanonischer OXA-3-Varint."},
        {"T = 0", storedStream({0x00, 0x11}, distances, literals), 5, "LZ-Teilströme: Ungueltige Laenge."},
        // matches of 16 MiB and then 1: the sum passes the limit at the second
        {"lengths above 16 MiB", storedStream(concat({varint(2 * kLimit + 1), {0x03}}), {1, 1}, {}), 7,
         "LZ-Teilströme: Ungueltige Laenge."},
        {"distance 0", storedStream(values, {0x00}, literals), 5, "LZ-Teilströme: Ungueltiger Abstand."},
        {"distance 16 MiB + 1", storedStream(values, varint(kLimit + 1), literals), 8,
         "LZ-Teilströme: Ungueltiger Abstand."},
        {"distances run out", storedStream({0x04, 0x11, 0x11}, distances, literals), 6,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"literals run out", storedStream({0x06, 0x11}, distances, literals), 5,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"distance left over", storedStream(values, {0x02, 0x02}, literals), 6,
         "Unerwartete Transformations-Zusatzdaten."},
        {"literal left over", storedStream(values, distances, {'a', 'b', 'c'}), 6,
         "Unerwartete Transformations-Zusatzdaten."},
        {"coded literals decode",
         concat({{1}, storedSubstream({80}), storedSubstream({}), substream(1, 40, ansLiterals)}), 41, ""},
    };
    // An empty expected message means decoding succeeds.
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { decodeLzSubstreams(c.stream, c.decodedSize); }), c.message) << c.name;
}

TEST(LzSubstreams, TicksAndCancelling) {
    const Bytes tokens = encodeReferenceLz(lzText(100000, 9), {}, {}).data;
    const Bytes coded = encodeLzSubstreams(tokens);
    int ticks = 0;
    // Decoding reports progress through the tick callback at least once.
    EXPECT_EQ(decodeLzSubstreams(coded, tokens.size(), [&] { ++ticks; }), tokens);
    EXPECT_GT(ticks, 0);
    int calls = 0;
    // Throws on the second call, so the first tick passes and the cancel lands mid-work; its
    // message must come out unchanged.
    const Tick cancelLater = [&] {
        if (++calls == 2) throw std::runtime_error("Vorgang abgebrochen.");
    };
    EXPECT_EQ(messageOf([&] { encodeLzSubstreams(tokens, cancelLater); }), "Vorgang abgebrochen.");
    // Reset, so the decoder also reaches the throwing second tick.
    calls = 0;
    EXPECT_EQ(messageOf([&] { decodeLzSubstreams(coded, tokens.size(), cancelLater); }),
              "Vorgang abgebrochen.");
}

}  // namespace

// "ANS-O0": hand-computed streams (a repeated byte, two symbols, a symbol of
// frequency 1), stream digests over lengths and kinds of input, the empty
// block, every decoder message in check order for both decoder paths, the
// decoded size off by one, round trips over typical inputs and the tick.
#include "codecs/rans_order0.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/rans_tables.h"
#include "rans_test_data.h"
#include "support/error_message.h"

namespace {

using oxa::advanced::decodeAnsO0;
using oxa::advanced::encodeAnsO0;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

constexpr char kTruncated[] = "Abgeschnittener OXA-3-Transformationsstrom.";
constexpr char kTrailing[] = "Unerwartete Transformations-Zusatzdaten.";

// "AB": both frequency 2048; B from 2^23: q = 4096, x = 4096 * 4096 + 2048;
// then A: q = 8193, x = 8193 * 4096 = 0x02001000. No byte is emitted.
const Bytes kTwoSymbolStream = {
    0x02, 0x00,              // two symbols
    0x41, 0x00, 0x08,        // 'A' 2048
    0x42, 0x00, 0x08,        // 'B' 2048
    0x00, 0x10, 0x00, 0x02,  // state 0x02001000
};

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Decodes with the fast steps taking the slot by a shift and mask, and by a
// bit-field extract where the CPU has one; both must give the same.
Bytes decodeBothPaths(const Bytes& stream, std::uint64_t size) {
    Bytes plain(size);
    oxa::advanced::detail::decodeAnsO0IntoUsing(false, stream, plain, {});
    if (oxa::advanced::detail::ansO0BitFieldExtractAvailable()) {
        Bytes extracted(size);
        oxa::advanced::detail::decodeAnsO0IntoUsing(true, stream, extracted, {});
        EXPECT_EQ(extracted, plain);
    }
    return plain;
}

// The failure of a decode into size bytes on both paths.
void expectFailureOnBothPaths(const Bytes& stream, std::uint64_t size, const std::string& message,
                              const std::string& name) {
    Bytes out(size);
    EXPECT_EQ(messageOf([&] { oxa::advanced::detail::decodeAnsO0IntoUsing(false, stream, out, {}); }),
              message)
        << name;
    if (oxa::advanced::detail::ansO0BitFieldExtractAvailable()) {
        EXPECT_EQ(messageOf([&] { oxa::advanced::detail::decodeAnsO0IntoUsing(true, stream, out, {}); }),
                  message)
            << name;
    }
}

TEST(AnsO0, NineBytesOfOneValue) {
    const Bytes stream = encodeAnsO0(Bytes(9, 0x41));
    const Bytes expected = {0x01, 0x00, 0x41, 0x00, 0x10, 0x00, 0x00, 0x80, 0x00};
    EXPECT_EQ(stream, expected);
    // A single-symbol table never changes the state: any size decodes.
    for (std::uint64_t n : {1u, 9u, 10u, 100000u}) EXPECT_EQ(decodeAnsO0(stream, n), Bytes(n, 0x41));
}

TEST(AnsO0, RepeatedByteOfAnyValueAndLengthCodesToNineBytes) {
    for (unsigned v : {0u, 0x41u, 0xFFu})
        for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{65536}, std::size_t{200001}}) {
            const Bytes stream = encodeAnsO0(Bytes(n, std::uint8_t(v)));
            const Bytes expected = {0x01, 0x00, std::uint8_t(v), 0x00, 0x10, 0x00, 0x00, 0x80, 0x00};
            EXPECT_EQ(stream, expected) << v << " x " << n;
        }
}

TEST(AnsO0, TwoSymbolsHandComputed) {
    EXPECT_EQ(encodeAnsO0(Bytes{'A', 'B'}), kTwoSymbolStream);
    EXPECT_EQ(decodeAnsO0(kTwoSymbolStream, 2), (Bytes{'A', 'B'}));
}

// Fault regression: a frequency-1 symbol divides by 1 through the
// reciprocal 2^32. 4096 'a' and one 'b' give 'a' 4095 and 'b' 1; 'b' is
// coded first from 2^23: one byte 00 is emitted (x = 2^15 < 2^19), then
// x = 2^15 * 4096 + 4095 with the quotient 2^15 of a division by 1.
TEST(AnsO0, FrequencyOneSymbolRoundTrips) {
    Bytes input(4097, 'a');
    input.back() = 'b';
    const Bytes stream = encodeAnsO0(input);
    ASSERT_GE(stream.size(), 12u);
    const Bytes table = {0x02, 0x00, 'a', 0xFF, 0x0F, 'b', 0x01, 0x00};
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 8), table);
    EXPECT_EQ(decodeAnsO0(stream, input.size()), input);
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2048}})
        EXPECT_EQ(decodeAnsO0(encodeAnsO0(oxa::test::oneRareSymbol(4097, at)), 4097),
                  oxa::test::oneRareSymbol(4097, at));
}

TEST(AnsO0, AllByteValuesTakeA770ByteHeader) {
    const Bytes input = oxa::test::allByteValues(9);
    const Bytes stream = encodeAnsO0(input);
    ASSERT_GE(stream.size(), 774u);
    EXPECT_EQ(stream[0], 0x00);
    EXPECT_EQ(stream[1], 0x01);  // 256 symbols
    for (unsigned s = 0; s < 256; ++s) EXPECT_EQ(stream[2 + 3 * s], s);
    EXPECT_EQ(decodeAnsO0(stream, input.size()), input);
}

TEST(AnsO0, EmptyInputAndSizeZero) {
    EXPECT_TRUE(encodeAnsO0(Bytes{}).empty());
    EXPECT_EQ(messageOf([] { decodeAnsO0(Bytes{}, 0); }), "Ungueltige ANS-Ausgabegroesse.");
}

TEST(AnsO0, RoundTrips) {
    for (const auto& input : oxa::test::typicalInputs()) {
        const Bytes stream = encodeAnsO0(input.bytes);
        EXPECT_EQ(decodeAnsO0(stream, input.bytes.size()), input.bytes) << input.name;
        EXPECT_EQ(decodeBothPaths(stream, input.bytes.size()), input.bytes) << input.name;
    }
}

// The emitted bytes are written into the stream itself, sized by the coded
// length its table predicts; an area too small from the start must grow
// without changing a byte.
TEST(AnsO0, EmittedAreaGrowsToTheSameStream) {
    for (const auto& input : oxa::test::typicalInputs()) {
        const Bytes expected = encodeAnsO0(input.bytes);
        for (std::size_t room : {0, 1, 2, 3, 17, 4096})
            EXPECT_EQ(oxa::advanced::detail::encodeAnsO0WithRoom(input.bytes, room, {}), expected)
                << input.name << " room " << room;
    }
}

// Below a limit the encoder gives the same stream when it is shorter than
// the limit and nothing otherwise, also when it stops early: at the stream's
// own length, one byte above and below it, at the input's length (the raw
// copy a caller compares with) and far below.
TEST(AnsO0, BelowALimitGivesTheSameStreamOrNothing) {
    std::vector<oxa::test::NamedInput> inputs = oxa::test::typicalInputs();
    // Noise of 1 MiB gains nothing: its stream passes the input's length by
    // the table and a little, which the bound sees only part-way through.
    inputs.push_back({"noise 1 MiB", oxa::test::randomBytes(1 << 20, 6)});
    for (const auto& input : inputs) {
        const Bytes expected = encodeAnsO0(input.bytes);
        const std::size_t n = expected.size();
        for (const std::size_t limit : {n + 1, n, n - 1, input.bytes.size(), n / 2, std::size_t{1}}) {
            const Bytes limited = oxa::advanced::encodeAnsO0Below(input.bytes, limit);
            EXPECT_EQ(limited, n < limit ? expected : Bytes{}) << input.name << " limit " << limit;
        }
        EXPECT_EQ(oxa::advanced::detail::encodeAnsO0Limited(input.bytes, 3, n + 1, {}), expected)
            << input.name;
    }
}

// The bound stops the coder at a tick before the end: of 64 ticks that a
// full run of 4 MiB of noise calls, far fewer run against a limit of the
// input's length.
TEST(AnsO0, BelowALimitStopsEarlyOnNoise) {
    const Bytes noise = oxa::test::randomBytes(std::size_t{4} << 20, 7);
    int full = 0;
    int limited = 0;
    encodeAnsO0(noise, [&] { ++full; });
    EXPECT_TRUE(oxa::advanced::encodeAnsO0Below(noise, noise.size(), [&] { ++limited; }).empty());
    EXPECT_EQ(full, 128);  // 64 while counting, 64 while coding
    EXPECT_LT(limited, 64 + 4);
}

TEST(AnsO0, OneRareSymbolInSixteenMebibytes) {
    const std::size_t n = std::size_t{1} << 24;
    const Bytes input = oxa::test::oneRareSymbol(n, n - 3);
    const Bytes stream = encodeAnsO0(input);
    EXPECT_EQ(stream[2], 'a');
    EXPECT_EQ(stream[3] | stream[4] << 8, 4095);
    EXPECT_EQ(stream[5], 'b');
    EXPECT_EQ(stream[6] | stream[7] << 8, 1);
    EXPECT_EQ(decodeAnsO0(stream, n), input);
}

// Coded length and FNV-1a digest of the streams of four kinds of input per
// length: the coded bytes are the format and must not change with the
// coder's loops.
struct KnownStream {
    std::size_t bytes;
    std::size_t textCoded;
    std::uint64_t textDigest;
    std::size_t binaryCoded;
    std::uint64_t binaryDigest;
    std::size_t noiseCoded;
    std::uint64_t noiseDigest;
    std::size_t runsCoded;
    std::uint64_t runsDigest;
};

TEST(AnsO0, StreamsMatchKnownDigests) {
    const KnownStream known[] = {
        {1, 9, 0x3a3e69c47db6e5d7ull, 9, 0xcf43ece570e1f5cbull, 9, 0xd03750bcdefe457eull, 9,
         0x3b0209c7bfce0e3bull},
        {2, 12, 0x9253a3ca7099554aull, 9, 0xcf43ece570e1f5cbull, 12, 0x1b962366b264ea84ull, 9,
         0x3b0209c7bfce0e3bull},
        {255, 237, 0x54c0b241e5b4c65full, 251, 0x39a35f2f414f562dull, 740, 0x90d34c8efbd9578eull, 9,
         0x3b0209c7bfce0e3bull},
        {256, 241, 0x13a049fe2a50706aull, 251, 0xc850e2e6c9f8580dull, 741, 0x9c2b10b74d112483ull, 9,
         0x3b0209c7bfce0e3bull},
        {65537, 35482, 0x024487032b20f2a1ull, 35491, 0x94a614187eb966f3ull, 66295, 0x51a37f080f889053ull,
         38219, 0xefcb35b79deeab4eull},
        {16777216, 9062513, 0x6bf43cbec62eb2f9ull, 8897081, 0x68e5fd8a8253537bull, 16777990,
         0xc02b6abd93a8ddcbull, 16730404, 0x9abd10a9c3a76614ull},
    };
    for (const KnownStream& k : known) {
        const struct {
            const char* name;
            Bytes input;
            std::size_t coded;
            std::uint64_t digest;
        } kinds[] = {
            {"text", oxa::test::textBytes(k.bytes, 7), k.textCoded, k.textDigest},
            {"binary", oxa::test::binaryBytes(k.bytes, 8), k.binaryCoded, k.binaryDigest},
            {"noise", oxa::test::randomBytes(k.bytes, 9), k.noiseCoded, k.noiseDigest},
            {"runs", oxa::test::runBytes(k.bytes, 10), k.runsCoded, k.runsDigest},
        };
        for (const auto& kind : kinds) {
            const Bytes stream = encodeAnsO0(kind.input);
            EXPECT_EQ(stream.size(), kind.coded) << kind.name << " " << k.bytes;
            EXPECT_EQ(fnv1a(stream), kind.digest) << kind.name << " " << k.bytes;
            EXPECT_EQ(decodeBothPaths(stream, k.bytes), kind.input) << kind.name << " " << k.bytes;
        }
    }
}

// The encoder divides the state before its renormalisation shift by 8n and
// shifts the quotient by 8n more: that needs the multiply-and-shift exact
// for every state below 2^31, at and beside each multiple of f * 2^8n.
TEST(AnsO0, EncoderQuotientOfTheUnshiftedStateIsExact) {
    constexpr std::uint64_t kStates = std::uint64_t{1} << 31;
    for (std::uint32_t f = 1; f <= 4096; ++f) {
        const oxa::advanced::AnsEncoderSymbol e = oxa::advanced::makeAnsEncoderSymbol(f, 0);
        for (unsigned n = 0; n <= 2; ++n) {
            const std::uint64_t unit = std::uint64_t{f} << (8 * n);
            const std::uint64_t last = (kStates - 1) / unit;
            for (std::uint64_t k :
                 {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2048}, last / 3, last - 1, last}) {
                for (std::int64_t d : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                                       static_cast<std::int64_t>(unit) - 1}) {
                    const std::int64_t x = static_cast<std::int64_t>(k * unit) + d;
                    if (x < 0 || static_cast<std::uint64_t>(x) >= kStates) continue;
                    const std::uint64_t u = static_cast<std::uint64_t>(x);
                    ASSERT_EQ((u * e.multiplier) >> (e.shift + 8 * n), (u >> (8 * n)) / f)
                        << "f=" << f << " n=" << n << " x=" << x;
                }
            }
        }
    }
}

struct BadStream {
    const char* name;
    Bytes stream;
    std::uint64_t size;
    const char* message;
};

// One row per decoder check, in the order the decoder makes them.
std::vector<BadStream> badStreams() {
    Bytes trailing = kTwoSymbolStream;
    trailing.push_back(0x00);
    return {
        {"size 0", kTwoSymbolStream, 0, "Ungueltige ANS-Ausgabegroesse."},
        {"size above 2^24", kTwoSymbolStream, (1u << 24) + 1, "Ungueltige ANS-Ausgabegroesse."},
        {"one byte", {0x01}, 1, kTruncated},
        {"count 0", {0x00, 0x00}, 1, "Ungueltige ANS-Tabelle."},
        {"count 257", {0x01, 0x01}, 1, "Ungueltige ANS-Tabelle."},
        {"entry cut", {0x01, 0x00, 0x41, 0x00}, 1, kTruncated},
        {"symbols not ascending",
         {0x02, 0x00, 0x42, 0x00, 0x08, 0x41, 0x00, 0x08, 0x00, 0x00, 0x80, 0x00},
         1,
         "Beschaedigte ANS-Frequenzen."},
        {"equal symbols",
         {0x02, 0x00, 0x41, 0x00, 0x08, 0x41, 0x00, 0x08, 0x00, 0x00, 0x80, 0x00},
         1,
         "Beschaedigte ANS-Frequenzen."},
        {"frequency 0",
         {0x01, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00},
         1,
         "Beschaedigte ANS-Frequenzen."},
        {"frequency above what is left",
         {0x02, 0x00, 0x41, 0x00, 0x08, 0x42, 0x01, 0x08, 0x00, 0x00, 0x80, 0x00},
         1,
         "Beschaedigte ANS-Frequenzen."},
        {"sum below 4096",
         {0x01, 0x00, 0x41, 0xFF, 0x0F, 0x00, 0x00, 0x80, 0x00},
         1,
         "ANS-Frequenzsumme stimmt nicht."},
        {"state cut", {0x01, 0x00, 0x41, 0x00, 0x10, 0x00, 0x00, 0x80}, 1, kTruncated},
        {"state 2^31",
         {0x01, 0x00, 0x41, 0x00, 0x10, 0x00, 0x00, 0x00, 0x80},
         1,
         "Ungueltiger ANS-Anfangszustand."},
        {"state below 2^23",
         {0x01, 0x00, 0x41, 0x00, 0x10, 0xFF, 0xFF, 0x7F, 0x00},
         1,
         "Ungueltiger ANS-Anfangszustand."},
        // Two symbols of 2048 from 2^23: the first symbol leaves 2^22 and
        // needs a byte that is not there.
        {"renormalisation byte missing",
         {0x02, 0x00, 0x41, 0x00, 0x08, 0x42, 0x00, 0x08, 0x00, 0x00, 0x80, 0x00},
         1,
         kTruncated},
        {"final state", kTwoSymbolStream, 1, "ANS-Endzustand stimmt nicht."},
        {"trailing byte", trailing, 2, kTrailing},
    };
}

TEST(AnsO0, MalformedStreams) {
    for (const BadStream& bad : badStreams())
        EXPECT_EQ(messageOf([&] { decodeAnsO0(bad.stream, bad.size); }), bad.message) << bad.name;
}

// The checks do not depend on how the fast steps find the slot. The decoded
// size is checked before any output is touched, so those rows go through
// decodeAnsO0 alone.
TEST(AnsO0, MalformedStreamsOnBothDecoderPaths) {
    for (const BadStream& bad : badStreams()) {
        if (bad.size < 1 || bad.size > oxa::advanced::kAnsMaxBlockBytes) continue;
        expectFailureOnBothPaths(bad.stream, bad.size, bad.message, bad.name);
    }
}

// Streams cut short end inside the unchecked runs' margin or before it: the
// checked steps must report the missing byte, on both paths.
TEST(AnsO0, CutStreamsOnBothDecoderPaths) {
    const Bytes input = oxa::test::textBytes(5000, 21);
    const Bytes stream = encodeAnsO0(input);
    for (std::size_t cut : {1, 2, 3, 4, 31, 32, 33, 100, 1000}) {
        const Bytes shorter(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(cut));
        expectFailureOnBothPaths(shorter, input.size(), kTruncated, "cut " + std::to_string(cut));
    }
}

TEST(AnsO0, DecodedSizeOffByOne) {
    for (const auto& input : oxa::test::typicalInputs()) {
        const Bytes stream = encodeAnsO0(input.bytes);
        if (stream[0] == 1 && stream[1] == 0) continue;  // one symbol: every size decodes
        const std::size_t n = input.bytes.size();
        const std::string shorter = messageOf([&] { decodeAnsO0(stream, n - 1); });
        EXPECT_TRUE(shorter == "ANS-Endzustand stimmt nicht." || shorter == kTrailing)
            << input.name << shorter;
        const std::string longer = messageOf([&] { decodeAnsO0(stream, n + 1); });
        EXPECT_TRUE(longer == "ANS-Endzustand stimmt nicht." || longer == kTruncated) << input.name << longer;
    }
}

TEST(AnsO0, TickRunsEvery65536Bytes) {
    const Bytes input = oxa::test::randomBytes(2 * 65536 + 5, 11);
    int ticks = 0;
    const oxa::advanced::Tick tick = [&] { ++ticks; };
    const Bytes stream = encodeAnsO0(input, tick);
    EXPECT_EQ(ticks, 3 + 2);  // counting at 0, 65536, 131072; coding with 131072 and 65536 left
    ticks = 0;
    EXPECT_EQ(decodeAnsO0(stream, input.size(), tick), input);
    EXPECT_EQ(ticks, 3);
    const oxa::advanced::Tick cancel = [] { throw std::runtime_error("Vorgang abgebrochen."); };
    EXPECT_EQ(messageOf([&] { encodeAnsO0(input, cancel); }), "Vorgang abgebrochen.");
    EXPECT_EQ(messageOf([&] { decodeAnsO0(stream, input.size(), cancel); }), "Vorgang abgebrochen.");
}

}  // namespace

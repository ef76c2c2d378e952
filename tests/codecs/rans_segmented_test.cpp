// "ANS-Segmente": stored and coded segments, the segment boundaries of both
// segment sizes, every decoder message in check order, the decoded size off
// by one, round trips, and the same bytes serially and on a pool.
#include "codecs/rans_segmented.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/pool.h"
#include "codecs/rans_order0.h"
#include "rans_test_data.h"
#include "support/error_message.h"
#include "support/pool_context.h"

namespace {

using oxa::advanced::decodeSegmentAns;
using oxa::advanced::encodeSegmentAns;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

// Tests the segmented ANS format: a version byte 1 and a log2 segment-size byte, then per segment
// a mode byte (0 stored, 1 coded), a 4-byte little-endian length L and L payload bytes. segmentsOf
// parses that layout so tests can count segments and check their modes. Round trips run serially
// and on a four-worker pool through withPool, and the pool output must equal the serial bytes.
// Malformed streams are built by patching one known ten-byte coded stream, and each is expected to
// fail with one exact decoder message.
constexpr char kTruncated[] = "Abgeschnittener OXA-3-Transformationsstrom.";
constexpr char kTrailing[] = "Unerwartete Transformations-Zusatzdaten.";

// The segments of a stream: (mode, stored length).
std::vector<std::pair<int, std::uint32_t>> segmentsOf(const Bytes& stream) {
    // Assumes a well-formed stream; for the nine-'A' stream this walks pos 2, reads mode 0 and L
    // 9, and moves to 2 + 5 + 9 = 16, the stream's end.
    std::vector<std::pair<int, std::uint32_t>> segments;
    for (std::size_t pos = 2; pos < stream.size();) {
        const std::uint32_t length = std::uint32_t(oxa::loadLE(&stream[pos + 1], 4));
        segments.emplace_back(stream[pos], length);
        pos += 5 + length;
    }
    return segments;
}

// Runs body with a pool of four workers as the thread's current pool.
template <class Body>
void withPool(Body&& body) {
    // The guard shuts the pool down when the scope ends, even if body throws; the context makes
    // the pool the thread's current one only for body.
    auto pool = oxa::parallel::makePool(4);
    oxa::parallel::shutdownPoolGuard guard{pool};
    const oxa::test::PoolContext context(pool, false, true);
    body();
}

TEST(SegmentAns, NineEqualBytesAreStoredTenAreCoded) {
    // The ANS-O0 stream of a repeated byte takes 9 bytes: not shorter than 9.
    Bytes nine = {0x01, 0x10, 0x00, 0x09, 0x00, 0x00, 0x00};
    nine.insert(nine.end(), 9, 0x41);
    EXPECT_EQ(encodeSegmentAns(Bytes(9, 0x41), 16), nine);
    // Coded payload of 9 bytes: symbol count 1, entry 'A' with frequency 0x1000 = 4096, then the
    // 4-byte state 0x00800000. Since 9 is below the raw 10, the segment is coded.
    Bytes ten = {0x01, 0x12, 0x01, 0x09, 0x00, 0x00, 0x00, 0x01,
                 0x00, 0x41, 0x00, 0x10, 0x00, 0x00, 0x80, 0x00};
    EXPECT_EQ(encodeSegmentAns(Bytes(10, 0x41), 18), ten);
    EXPECT_EQ(decodeSegmentAns(ten, 10), Bytes(10, 0x41));
    EXPECT_EQ(decodeSegmentAns(nine, 9), Bytes(9, 0x41));
}

TEST(SegmentAns, SegmentBoundaries) {
    struct Case {
        std::size_t size;
        std::uint32_t log2;
        std::size_t segments;
    };
    // A size one past a whole segment leaves a one-byte tail segment, e.g. 2^18 + 1 with 2^16-byte
    // segments gives 4 full segments plus 1.
    for (const Case& c : {Case{65536, 16, 1}, Case{65537, 16, 2}, Case{1u << 18, 18, 1},
                          Case{(1u << 18) + 1, 18, 2}, Case{(1u << 18) + 1, 16, 5}}) {
        const Bytes input = oxa::test::textBytes(c.size, c.size);
        const Bytes stream = encodeSegmentAns(input, c.log2);
        const auto segments = segmentsOf(stream);
        ASSERT_EQ(segments.size(), c.segments) << c.size;
        EXPECT_EQ(segments.front().first, 1);
        // A one-byte tail is always expected to be stored: mode 0, L 1.
        if (c.size % (std::size_t{1} << c.log2) == 1) {
            EXPECT_EQ(segments.back(), std::make_pair(0, 1u));
        }
        EXPECT_EQ(decodeSegmentAns(stream, c.size), input);
    }
}

TEST(SegmentAns, RoundTripsSeriallyAndOnAPool) {
    std::vector<oxa::test::NamedInput> inputs = oxa::test::typicalInputs();
    // 300000 noise bytes followed by 500000 text bytes put segments of different kinds into one
    // stream.
    inputs.push_back({"noise and text", oxa::test::randomBytes(300000, 8)});
    const Bytes text = oxa::test::textBytes(500000, 9);
    inputs.back().bytes.insert(inputs.back().bytes.end(), text.begin(), text.end());
    // Running the encoder on the pool must not change its output, so the serial stream is the
    // reference for both sizes.
    for (std::uint32_t log2 : {16u, 18u})
        for (const auto& input : inputs) {
            const Bytes serial = encodeSegmentAns(input.bytes, log2);
            EXPECT_EQ(decodeSegmentAns(serial, input.bytes.size()), input.bytes) << input.name;
            withPool([&] {
                EXPECT_EQ(encodeSegmentAns(input.bytes, log2), serial) << input.name;
                EXPECT_EQ(decodeSegmentAns(serial, input.bytes.size()), input.bytes) << input.name;
            });
        }
}

TEST(SegmentAns, EncoderRefusesBadInput) {
    // Only log2 16 and 18 are accepted; 0, 15, 17 and 24 are refused.
    for (std::uint32_t log2 : {0u, 15u, 17u, 24u})
        EXPECT_EQ(messageOf([&] { encodeSegmentAns(Bytes{1}, log2); }), "Segment-ANS: Ungueltige Eingabe.");
    EXPECT_EQ(messageOf([] { encodeSegmentAns(Bytes{}, 16); }), "Segment-ANS: Ungueltige Eingabe.");
    // Inputs longer than 2^24 bytes are refused, as empty input is.
    EXPECT_EQ(messageOf([] { encodeSegmentAns(Bytes((1u << 24) + 1), 16); }),
              "Segment-ANS: Ungueltige Eingabe.");
}

TEST(SegmentAns, DecodedSizeOffByOne) {
    // 70000 ends in a 4464-byte tail, 65536 fills exactly one segment, and 65537 ends in a
    // one-byte stored tail, so the wrong size hits different checks.
    for (std::size_t n : {std::size_t{70000}, std::size_t{65536}, std::size_t{65537}}) {
        const Bytes input = oxa::test::textBytes(n, n);
        const Bytes stream = encodeSegmentAns(input, 16);
        // The last segment decodes with one symbol less or more, or its head
        // no longer fits the raw length.
        const std::string shorter = messageOf([&] { decodeSegmentAns(stream, n - 1); });
        EXPECT_TRUE(shorter == "ANS-Endzustand stimmt nicht." || shorter == kTrailing ||
                    shorter == "Segment-ANS: Ungueltiger Teilblockkopf.")
            << n << ": " << shorter;
        const std::string longer = messageOf([&] { decodeSegmentAns(stream, n + 1); });
        EXPECT_TRUE(longer == "ANS-Endzustand stimmt nicht." || longer == kTruncated ||
                    longer == "Segment-ANS: Ungueltiger Teilblockkopf.")
            << n << ": " << longer;
    }
}

// size is the expected decoded size passed to the decoder, and message is the exact text it must
// throw.
struct BadStream {
    const char* name;
    Bytes stream;
    std::uint64_t size;
    const char* message;
};

std::vector<BadStream> badStreams() {
    // Ten 'A': one coded segment of 9 bytes.
    const Bytes good = {0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x00, 0x01,
                        0x00, 0x41, 0x00, 0x10, 0x00, 0x00, 0x80, 0x00};
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes s = good;
        s[at] = value;
        return s;
    };
    // Overwrites the segment length L at offsets 3..6, after the version, log2 and mode bytes.
    const auto withLength = [&](std::uint32_t length) {
        Bytes s = good;
        oxa::storeLE(&s[3], length, 4);
        return s;
    };
    Bytes storedShort = {0x01, 0x10, 0x00, 0x09, 0x00, 0x00, 0x00};  // mode 0, L 9 of 10
    storedShort.insert(storedShort.end(), 9, 0x41);
    Bytes trailing = good;
    trailing.push_back(0x00);
    Bytes badState = good;
    badState[15] = 0x80;  // state 0x80800000
    // The cases follow the decoder's check order: the output size is rejected before the stream is
    // read, then header, segment head, payload length and trailing bytes. A coded segment needs 0
    // < L < raw length, and a stored one needs L equal to it.
    return {
        {"size 0", good, 0, "Segment-ANS: Ungueltige Ausgabegroesse."},
        {"size above 2^24", good, (1u << 24) + 1, "Segment-ANS: Ungueltige Ausgabegroesse."},
        {"empty", {}, 10, kTruncated},
        {"version 2", with(0, 2), 10, "Segment-ANS: Unbekannte Version."},
        {"no log2", {0x01}, 10, kTruncated},
        {"log2 17", with(1, 17), 10, "Segment-ANS: Ungueltige Segmentgroesse."},
        {"head cut", Bytes(good.begin(), good.begin() + 6), 10, kTruncated},
        {"mode 2", with(2, 2), 10, "Segment-ANS: Ungueltiger Teilblockkopf."},
        {"L 0", withLength(0), 10, "Segment-ANS: Ungueltiger Teilblockkopf."},
        {"L above the raw length", withLength(11), 10, "Segment-ANS: Ungueltiger Teilblockkopf."},
        {"stored with L != raw", storedShort, 10, "Segment-ANS: Ungueltiger Teilblockkopf."},
        {"coded with L = raw", withLength(10), 10, "Segment-ANS: Ungueltiger Teilblockkopf."},
        {"segment bytes cut", Bytes(good.begin(), good.end() - 1), 10, kTruncated},
        {"bytes after the last segment", trailing, 10, kTrailing},
        {"segment does not decode", badState, 10, "Ungueltiger ANS-Anfangszustand."},
    };
}

TEST(SegmentAns, MalformedStreams) {
    for (const BadStream& bad : badStreams()) {
        EXPECT_EQ(messageOf([&] { decodeSegmentAns(bad.stream, bad.size); }), bad.message) << bad.name;
    }
}

TEST(SegmentAns, FailingSegmentOnAPool) {
    const Bytes input = oxa::test::textBytes(10 * 65536, 12);
    Bytes stream = encodeSegmentAns(input, 16);
    // The seventh segment's state: 2 + 6 x (5 + L) + 5 + table.
    std::size_t pos = 2;
    // Each skip moves over the 5-byte head and L payload bytes, so pos ends on the seventh
    // segment's mode byte.
    for (int i = 0; i < 6; ++i) pos += 5 + oxa::loadLE(&stream[pos + 1], 4);
    // The symbol count sits after the 5-byte head; each table entry takes 3 bytes.
    const std::size_t m = oxa::loadLE(&stream[pos + 5], 2);
    // Offset 3 within the 4-byte little-endian state is its most significant byte, so 0xFF puts
    // the initial state out of range, and the error must come back through the pool.
    stream[pos + 5 + 2 + 3 * m + 3] = 0xFF;
    withPool([&] {
        EXPECT_EQ(messageOf([&] { decodeSegmentAns(stream, input.size()); }),
                  "Ungueltiger ANS-Anfangszustand.");
    });
}

TEST(SegmentAns, Ticks) {
    const Bytes input = oxa::test::textBytes(3 * 65536, 13);
    int ticks = 0;
    const oxa::advanced::Tick tick = [&] { ++ticks; };
    const Bytes stream = encodeSegmentAns(input, 16, tick);
    // The encoder ticks once plus once per segment, here three segments of 65536 bytes.
    EXPECT_EQ(ticks, 1 + 3);
    ticks = 0;
    EXPECT_EQ(decodeSegmentAns(stream, input.size(), tick), input);
    EXPECT_EQ(ticks, 3 + 1);
}

}  // namespace

// "ANS-Parallel32": hand-built streams (a stored byte, a single-symbol lane
// segment), segment boundaries and short lanes, every decoder message in
// check order on every lane decoder, round trips with identical bytes from
// every lane decoder, serially, on a pool and with an enabled GPU session
// that has no CUDA module.
#include "codecs/rans_parallel32.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accel/gpu_session.h"
#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "rans_test_data.h"
#include "support/error_message.h"
#include "support/pool_context.h"

namespace {

using oxa::advanced::decodeParallelAns;
using oxa::advanced::encodeParallelAns;
using oxa::advanced::detail::Par1LanePath;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

// Streams that end early or run on past their last segment give these messages, not the ones
// prefixed with PAR1, so both are matched as exact strings.
constexpr char kTruncated[] = "Abgeschnittener OXA-3-Transformationsstrom.";
constexpr char kTrailing[] = "Unerwartete Transformations-Zusatzdaten.";
// Every decoding test loops over all three lane decoders and switches between them with
// setPar1LanePath, a setting that outlives the test.
constexpr Par1LanePath kPaths[] = {Par1LanePath::portable, Par1LanePath::avx2, Par1LanePath::avx512};

// Restores the best lane decoder when a test ends.
struct PathGuard {
    // Decoding tests create a guard first, so that the lane decoder chosen last is replaced by the
    // best one even when an ASSERT leaves the test early.
    ~PathGuard() { oxa::advanced::detail::setPar1LanePath(oxa::advanced::detail::par1BestLanePath()); }
};

template <class Body>
void withPool(Body&& body) {
    // The pool has four workers; the guard shuts it down when withPool returns, and the context
    // makes it the pool that body runs its encoding and decoding on.
    auto pool = oxa::parallel::makePool(4);
    oxa::parallel::shutdownPoolGuard guard{pool};
    const oxa::test::PoolContext context(pool, true, true);
    body();
}

// One lane segment (mode 1): table entries (symbol, frequency),
// 32 lane heads (state, length) and the lane bytes.
Bytes laneSegmentStream(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& table,
                        std::vector<std::pair<std::uint32_t, std::uint16_t>> heads = {},
                        const Bytes& laneBytes = {}) {
    // Missing heads are filled with state 2^23 and length 0, which is an empty lane; a caller
    // names only the lanes it wants to differ.
    heads.resize(32, {0x800000, 0});
    Bytes payload;
    // The payload holds a 2-byte symbol count, 3 bytes per table entry, then 32 heads of 6 bytes
    // each and the lane bytes. For a single symbol that gives 2 + 3 + 192 = 197 bytes.
    oxa::appendLE(payload, table.size(), 2);
    for (auto [s, f] : table) payload.push_back(s), oxa::appendLE(payload, f, 2);
    for (auto [state, length] : heads) oxa::appendLE(payload, state, 4), oxa::appendLE(payload, length, 2);
    payload.insert(payload.end(), laneBytes.begin(), laneBytes.end());
    // The stream is a 4-byte head followed by one segment: a mode byte (1 for lanes) and a 4-byte
    // little-endian payload length L, which is computed here so that it always matches.
    Bytes s = {0x50, 0x41, 0x52, 0x01, 0x01};
    oxa::appendLE(s, payload.size(), 4);
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

TEST(ParallelAns, OneByteIsStored) {
    // The stored form is mode 0 and L = 1, followed by the raw byte. A single byte is never put
    // into lanes.
    const Bytes expected = {0x50, 0x41, 0x52, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x41};
    EXPECT_EQ(encodeParallelAns(Bytes{0x41}), expected);
    EXPECT_EQ(decodeParallelAns(expected, 1), Bytes{0x41});
}

TEST(ParallelAns, RepeatedByteTakesTheSmallestLanePayload) {
    // Table 01 00 41 00 10, every lane state 2^23 and length 0: 197 bytes.
    const Bytes expected = laneSegmentStream({{0x41, 4096}});
    ASSERT_EQ(expected.size(), 4 + 5 + 197u);
    EXPECT_EQ(encodeParallelAns(Bytes(1000, 0x41)), expected);
    EXPECT_EQ(decodeParallelAns(expected, 1000), Bytes(1000, 0x41));
    // 197 symbols: the payload is not shorter, so the segment is stored.
    const Bytes stored = encodeParallelAns(Bytes(197, 0x41));
    // The mode byte at offset 4 tells the forms apart. At 198 symbols the 197-byte lane payload is
    // shorter than the raw bytes, so the encoder switches to lanes.
    EXPECT_EQ(stored[4], 0x00);
    EXPECT_EQ(encodeParallelAns(Bytes(198, 0x41))[4], 0x01);
}

TEST(ParallelAns, LanesWithoutSymbolsAreEmpty) {
    // Fewer than 32 symbols: lanes 20..31 hold nothing and keep 2^23.
    const Bytes segment = oxa::test::randomBytes(20, 3);
    const Bytes payload = oxa::advanced::detail::par1LanePayload(segment);
    // The walk reads the symbol count m, skips the table to the 32 heads, and sums the lane
    // lengths from them.
    const std::size_t m = oxa::loadLE(&payload[0], 2);
    const std::size_t heads = 2 + 3 * m;
    std::size_t laneBytes = 0;
    for (unsigned j = 0; j < 32; ++j) {
        const std::uint32_t state = std::uint32_t(oxa::loadLE(&payload[heads + 6 * j], 4));
        const std::uint32_t length = std::uint32_t(oxa::loadLE(&payload[heads + 6 * j + 4], 2));
        laneBytes += length;
        // With one symbol per lane for lanes 0..19, the remaining lanes must keep the untouched
        // head.
        if (j >= 20) {
            EXPECT_EQ(state, 0x800000u) << j;
            EXPECT_EQ(length, 0u) << j;
        } else {
            // The bound is two bytes per symbol in the lane plus 8. Each of these lanes holds one
            // symbol, so the limit is 10; the bad-stream row for length 73 checks the same rule
            // with 32 symbols per lane.
            EXPECT_LE(length, 2u * 1 + 8);
        }
    }
    // The payload must be exactly the table, the heads and the lane bytes, with nothing between or
    // after them.
    EXPECT_EQ(payload.size(), heads + 32 * 6 + laneBytes);
}

TEST(ParallelAns, SegmentBoundariesAndEveryLaneDecoder) {
    PathGuard guard;
    for (std::size_t n :
         {std::size_t{65536}, std::size_t{65537}, std::size_t{65536 + 20}, std::size_t{65536 + 300},
          std::size_t{3 * 65536 + 31}, std::size_t{1} << 18, (std::size_t{1} << 18) + 1}) {
        const Bytes input = oxa::test::textBytes(n, n);
        const Bytes stream = encodeParallelAns(input);
        std::size_t segments = 0;
        // Segments are walked from offset 4, each taking 5 bytes plus its L. The sizes around
        // 65536 check that a segment holds at most 65536 bytes; for example, 65537 gives two
        // segments, the second one a single byte.
        for (std::size_t pos = 4; pos < stream.size(); pos += 5 + oxa::loadLE(&stream[pos + 1], 4))
            ++segments;
        EXPECT_EQ(segments, (n + 65535) / 65536);
        for (Par1LanePath path : kPaths) {
            oxa::advanced::detail::setPar1LanePath(path);
            EXPECT_EQ(decodeParallelAns(stream, n), input) << n;
        }
    }
}

TEST(ParallelAns, RoundTripsSeriallyOnAPoolAndWithAGpuSession) {
    PathGuard guard;
    std::vector<oxa::test::NamedInput> inputs = oxa::test::typicalInputs();
    inputs.push_back({"text 600000", oxa::test::textBytes(600000, 4)});
    for (const auto& input : inputs) {
        // The serial stream is the reference: the pooled encoder and the GPU-session encoder must
        // reproduce it byte for byte.
        const Bytes serial = encodeParallelAns(input.bytes);
        for (Par1LanePath path : kPaths) {
            oxa::advanced::detail::setPar1LanePath(path);
            EXPECT_EQ(decodeParallelAns(serial, input.bytes.size()), input.bytes) << input.name;
        }
        withPool([&] {
            EXPECT_EQ(encodeParallelAns(input.bytes), serial) << input.name;
            EXPECT_EQ(decodeParallelAns(serial, input.bytes.size()), input.bytes) << input.name;
        });
        // Without a CUDA module the enabled session codes on the CPU.
        const auto previous = oxa::swapCurrentGpuSession(std::make_shared<oxa::gpu::Session>(true));
        const Bytes withGpu = encodeParallelAns(input.bytes);
        const Bytes back = decodeParallelAns(serial, input.bytes.size());
        // The previous session is put back before the checks run, so later tests code with
        // whatever session was current before.
        oxa::restoreCurrentGpuSession(previous);
        EXPECT_EQ(withGpu, serial) << input.name;
        EXPECT_EQ(back, input.bytes) << input.name;
    }
}

TEST(ParallelAns, EncoderRefusesBadSizes) {
    // Both an empty input and an input above 2^24 bytes are refused before anything is coded.
    EXPECT_EQ(messageOf([] { encodeParallelAns(Bytes{}); }), "PAR1: Eingabegroesse.");
    EXPECT_EQ(messageOf([] { encodeParallelAns(Bytes((1u << 24) + 1)); }), "PAR1: Eingabegroesse.");
}

TEST(ParallelAns, DecodedSizeOffByOne) {
    for (std::size_t n : {std::size_t{1000}, std::size_t{65536}, std::size_t{70000}}) {
        const Bytes input = oxa::test::textBytes(n, n + 1);
        const Bytes stream = encodeParallelAns(input);
        for (std::size_t size : {n - 1, n + 1}) {
            const std::string message = messageOf([&] { decodeParallelAns(stream, size); });
            // A decoded size that is one too many or too few can trip any of these checks,
            // depending on where the segment and lane limits fall relative to the real data. The
            // test only requires that one of them is reported.
            EXPECT_TRUE(message == "PAR1: Slice-Grenzen." || message == "PAR1: Lane-Grenze." ||
                        message == "PAR1: Lane abgeschnitten." ||
                        message == "PAR1: Lane-Endzustand/Restbytes." || message == kTruncated)
                << n << " as " << size << ": " << message;
        }
    }
}

struct BadStream {
    const char* name;
    Bytes stream;
    std::uint64_t size;
    const char* message;
};

std::vector<BadStream> badStreams() {
    // The good stream is a valid 206-byte lane segment decoding to 1000 'A', every lane empty at
    // 2^23. Each row changes one thing about it.
    const Bytes good = laneSegmentStream({{0x41, 4096}});  // 1000 'A'
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes s = good;
        s[at] = value;
        return s;
    };
    const auto withLength = [&](const Bytes& base, std::uint32_t length) {
        Bytes s = base;
        // This rewrites only L at offset 5 and leaves the payload as it is, so L and the actual
        // data disagree.
        oxa::storeLE(&s[5], length, 4);
        return s;
    };
    // Lane payload cut to its first `bytes` bytes (with a matching L).
    const auto payloadOf = [&](std::size_t bytes) {
        // This keeps the 9 head bytes and the first `bytes` bytes of the payload, with L set to
        // match, so the failure falls inside the payload rather than at the segment limit. For
        // example, payloadOf(4) ends after the count and two bytes of the first entry.
        Bytes s(good.begin(), good.begin() + 9 + std::ptrdiff_t(bytes));
        oxa::storeLE(&s[5], bytes, 4);
        return s;
    };
    // A stored segment must carry exactly the raw length; 999 of 1000 fails at the segment limits.
    Bytes storedShort = {0x50, 0x41, 0x52, 0x01, 0x00, 0xE7, 0x03, 0x00, 0x00};  // mode 0, L 999 of 1000
    storedShort.resize(storedShort.size() + 999, 0x41);
    Bytes cutPayload(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> halves = {{0x41, 2048}, {0x42, 2048}};
    // Rows follow the decoder's check order: output size, head, segment limits, table, lane heads,
    // lane sum, trailing bytes, then the states and bytes of each lane. Offset 9 is the low byte
    // of the symbol count and offset 10 its high byte, which turns 1 into 257.
    return {
        {"size 0", good, 0, "PAR1: Ausgabegroesse."},
        {"size above 2^24", good, (1u << 24) + 1, "PAR1: Ausgabegroesse."},
        {"three bytes", {0x50, 0x41, 0x52}, 1000, kTruncated},
        {"magic", with(3, 0x02), 1000, "PAR1: Formatkennung."},
        {"head cut", Bytes(good.begin(), good.begin() + 8), 1000, kTruncated},
        {"mode 2", with(4, 2), 1000, "PAR1: Slice-Grenzen."},
        {"L 0", withLength(good, 0), 1000, "PAR1: Slice-Grenzen."},
        {"L above the raw length", withLength(good, 1001), 1000, "PAR1: Slice-Grenzen."},
        {"stored with L != raw", storedShort, 1000, "PAR1: Slice-Grenzen."},
        {"lanes with L = raw", withLength(good, 1000), 1000, "PAR1: Slice-Grenzen."},
        {"payload cut", cutPayload, 1000, kTruncated},
        {"payload of one byte", payloadOf(1), 1000, kTruncated},
        {"symbol count 0", with(9, 0x00), 1000, "PAR1: Symbolzahl."},
        {"symbol count 257", with(10, 0x01), 1000, "PAR1: Symbolzahl."},
        {"entry cut", payloadOf(4), 1000, kTruncated},
        {"frequency 0", laneSegmentStream({{0x41, 0}}), 1000, "PAR1: Frequenzen."},
        {"symbols not ascending", laneSegmentStream({{0x42, 2048}, {0x41, 2048}}), 1000, "PAR1: Frequenzen."},
        {"frequency above what is left", laneSegmentStream({{0x41, 2048}, {0x42, 2049}}), 1000,
         "PAR1: Frequenzen."},
        {"sum 4095", laneSegmentStream({{0x41, 4095}}), 1000, "PAR1: Frequenzsumme."},
        {"lane head cut", payloadOf(5 + 6 * 31 + 3), 1000, kTruncated},
        // 1000 symbols: at most 2 x 32 + 8 = 72 bytes per lane.
        {"lane length 73", laneSegmentStream({{0x41, 4096}}, {{0x800000, 73}}, Bytes(73)), 1000,
         "PAR1: Lane-Grenze."},
        {"lane sum", laneSegmentStream({{0x41, 4096}}, {{0x800000, 2}}, Bytes(1)), 1000, "PAR1: Lane-Summe."},
        {"bytes after the last segment", trailing, 1000, kTrailing},
        {"lane state 2^31", laneSegmentStream({{0x41, 4096}}, {{0x800000, 0}, {0x80000000u, 0}}), 1000,
         "PAR1: Ungueltiger Anfangszustand."},
        // Two symbols of 2048 from 2^23: lane 0's first symbol needs a byte.
        {"lane runs out", laneSegmentStream(halves), 1000, "PAR1: Lane abgeschnitten."},
        {"lane end state", laneSegmentStream({{0x41, 4096}}, {{0x800001, 0}}), 1000,
         "PAR1: Lane-Endzustand/Restbytes."},
        {"lane byte left", laneSegmentStream({{0x41, 4096}}, {{0x800000, 1}}, Bytes(1)), 1000,
         "PAR1: Lane-Endzustand/Restbytes."},
        // Lane 0 fails at its end before lane 1's bad state is looked at.
        {"first failing lane wins", laneSegmentStream({{0x41, 4096}}, {{0x800001, 0}, {0x7FFFFF, 0}}), 1000,
         "PAR1: Lane-Endzustand/Restbytes."},
    };
}

TEST(ParallelAns, MalformedStreamsOnEveryLaneDecoder) {
    PathGuard guard;
    for (Par1LanePath path : kPaths) {
        oxa::advanced::detail::setPar1LanePath(path);
        // Every lane decoder must report the same first failure for each row, including the row
        // where lane 0 fails before lane 1.
        for (const BadStream& bad : badStreams())
            EXPECT_EQ(messageOf([&] { decodeParallelAns(bad.stream, bad.size); }), bad.message)
                << bad.name << " path " << int(path);
    }
}

TEST(ParallelAns, MovedLaneByteFailsInLaneDecoding) {
    PathGuard guard;
    const Bytes input = oxa::test::textBytes(5000, 6);
    Bytes stream = encodeParallelAns(input);
    ASSERT_EQ(stream[4], 1);
    const std::size_t m = oxa::loadLE(&stream[9], 2);
    // Payload starts at offset 9. Lane 0's length is at heads + 4 and lane 1's at heads + 10.
    // Moving one byte keeps the total, so the lane-sum check passes and the fault shows only while
    // decoding.
    const std::size_t heads = 9 + 2 + 3 * m;
    // Lane 0 gives one byte to lane 1: the sum still fits.
    oxa::storeLE(&stream[heads + 4], oxa::loadLE(&stream[heads + 4], 2) - 1, 2);
    oxa::storeLE(&stream[heads + 10], oxa::loadLE(&stream[heads + 10], 2) + 1, 2);
    for (Par1LanePath path : kPaths) {
        oxa::advanced::detail::setPar1LanePath(path);
        const std::string message = messageOf([&] { decodeParallelAns(stream, input.size()); });
        EXPECT_TRUE(message == "PAR1: Lane abgeschnitten." || message == "PAR1: Lane-Endzustand/Restbytes.")
            << message;
    }
}

// Stored and lane segments interleaved, so that the lane pairs are not
// neighbours in the output and the output is brought into existence while
// segments are already being decoded: serially, on a pool, and on a pool
// after a CUDA attempt that found no module.
TEST(ParallelAns, MixedStoredAndLaneSegments) {
    PathGuard guard;
    Bytes input;
    for (const Bytes& part :
         {oxa::test::textBytes(65536, 1), oxa::test::randomBytes(65536, 2), oxa::test::textBytes(65536, 3),
          oxa::test::textBytes(65536, 4), oxa::test::randomBytes(65536, 5), oxa::test::textBytes(65536, 6),
          oxa::test::textBytes(65536, 7), oxa::test::randomBytes(1000, 8)})
        input.insert(input.end(), part.begin(), part.end());
    // Text segments shrink and go into lanes, while noise segments and the 1000-byte tail are
    // stored. This gives the mode pattern asserted below, with lane segments split up by stored
    // ones.
    const Bytes stream = encodeParallelAns(input);
    std::vector<int> modes;
    for (std::size_t pos = 4; pos < stream.size(); pos += 5 + oxa::loadLE(&stream[pos + 1], 4))
        modes.push_back(stream[pos]);
    ASSERT_EQ(modes, (std::vector<int>{1, 0, 1, 1, 0, 1, 1, 0}));
    for (Par1LanePath path : kPaths) {
        oxa::advanced::detail::setPar1LanePath(path);
        EXPECT_EQ(decodeParallelAns(stream, input.size()), input) << int(path);
        withPool([&] {
            EXPECT_EQ(decodeParallelAns(stream, input.size()), input) << int(path);
            // Inside the pool the session is swapped in only for this decode and restored before
            // the check.
            const auto previous = oxa::swapCurrentGpuSession(std::make_shared<oxa::gpu::Session>(true));
            const Bytes back = decodeParallelAns(stream, input.size());
            oxa::restoreCurrentGpuSession(previous);
            EXPECT_EQ(back, input) << int(path);
        });
    }
}

// The vector decoder runs pairs of equal segments in step: a failure in
// either segment of a pair, or in the single last one, must still be named,
// serially and on a pool.
TEST(ParallelAns, FailingSegmentOfAPairIsNamed) {
    PathGuard guard;
    const Bytes input = oxa::test::textBytes(4 * 65536 + 1000, 9);
    const Bytes good = encodeParallelAns(input);
    std::vector<std::size_t> segmentAt;
    for (std::size_t pos = 4; pos < good.size(); pos += 5 + oxa::loadLE(&good[pos + 1], 4))
        segmentAt.push_back(pos);
    // 4 x 65536 + 1000 bytes of text give five lane segments. Segments 0 and 1 and segments 2 and
    // 3 form pairs, and segment 4 is left alone, so corrupting each in turn covers both positions
    // in a pair and the single one.
    ASSERT_EQ(segmentAt.size(), 5u);
    for (std::size_t i = 0; i < segmentAt.size(); ++i) {
        Bytes stream = good;
        const std::size_t pos = segmentAt[i];
        ASSERT_EQ(stream[pos], 1) << i;
        const std::size_t m = oxa::loadLE(&stream[pos + 5], 2);
        // The segment's payload starts at pos + 5 and its heads follow the 2-byte count and the
        // table.
        const std::size_t heads = pos + 5 + 2 + 3 * m;
        // Lane 0 gives one byte to lane 1: the sum still fits.
        oxa::storeLE(&stream[heads + 4], oxa::loadLE(&stream[heads + 4], 2) - 1, 2);
        oxa::storeLE(&stream[heads + 10], oxa::loadLE(&stream[heads + 10], 2) + 1, 2);
        const auto check = [&] {
            const std::string message = messageOf([&] { decodeParallelAns(stream, input.size()); });
            EXPECT_TRUE(message == "PAR1: Lane abgeschnitten." ||
                        message == "PAR1: Lane-Endzustand/Restbytes.")
                << "segment " << i << ": " << message;
        };
        for (Par1LanePath path : kPaths) {
            oxa::advanced::detail::setPar1LanePath(path);
            check();
            // The same check runs serially and on a pool for every lane decoder, because the
            // vector decoder's pairing has to report the failing segment either way.
            withPool(check);
        }
    }
}

TEST(ParallelAns, Ticks) {
    const Bytes input = oxa::test::textBytes(2 * 65536 + 7, 14);
    int ticks = 0;
    const oxa::advanced::Tick tick = [&] { ++ticks; };
    const Bytes stream = encodeParallelAns(input, tick);
    // The three segments give three ticks plus one more, for the encoder and decoder alike.
    EXPECT_EQ(ticks, 3 + 1);
    ticks = 0;
    EXPECT_EQ(decodeParallelAns(stream, input.size(), tick), input);
    EXPECT_EQ(ticks, 3 + 1);
}

}  // namespace

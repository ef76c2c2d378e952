// Packet frames: the writer's record and frame builders and their refusals,
// the table of damaged frames with the reader's exact messages in check
// order, the edge cases of versions, codecs and coverage, the dictionary
// reference across sub-blocks and packs, multi-codec frames coded with the
// real encoders, the statistics, and ticks that throw.
#include "codecs/search/packet_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "codecs/lz_dictionary.h"
#include "lz_test_data.h"
#include "support/error_message.h"
#include "support/frame_builder.h"

namespace {

using namespace oxa::advanced;
using oxa::test::buildFrame;
using oxa::test::BuiltFrame;
using oxa::test::FramePart;
using oxa::test::lzBinary;
using oxa::test::lzNoise;
using oxa::test::lzText;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t k16MiB = 0x1000000;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes u32(std::uint32_t value) {
    Bytes out;
    oxa::appendLE(out, value, 4);
    return out;
}

Bytes varint(std::uint64_t value) {
    Bytes out;
    oxa::appendVarint(out, value);
    return out;
}

// A sub-block head written field by field.
Bytes head(std::uint32_t m, std::uint8_t filter, std::uint8_t parameter, std::uint8_t codec, std::uint32_t o,
           std::uint32_t v) {
    return concat({u32(m), {filter}, {parameter}, {codec}, u32(o), u32(v)});
}

// Frame version and sub-block count.
Bytes frameHead(std::uint8_t version, std::uint32_t count) { return concat({{version}, u32(count)}); }

std::vector<std::uint8_t> prepareAndReconstruct(const Bytes& frame, std::uint64_t packetSize,
                                                unsigned maxVersion, const Bytes& window = {},
                                                SearchStatistics* statistics = nullptr) {
    return oxa::reconstructPacket(prepareDecode(frame, packetSize, {}, maxVersion), window, {}, statistics);
}

TEST(PacketFrameWriter, RecordLayoutIsTheFifteenByteHeadThenTheStoredBytes) {
    Bytes records;
    const Bytes stored = {0xAA, 0xBB, 0xCC};
    appendSubBlockRecord(records, 3, 0, 0, 0, 3, stored);
    const Bytes expected = {
        0x03, 0x00, 0x00, 0x00,  // m = 3
        0x00,                    // filter 0
        0x00,                    // parameter 0
        0x00,                    // codec 0 "RAW"
        0x03, 0x00, 0x00, 0x00,  // o = 3
        0x03, 0x00, 0x00, 0x00,  // v = 3
        0xAA, 0xBB, 0xCC,        // stored bytes
    };
    EXPECT_EQ(records, expected);

    const Bytes frame = buildPacketFrame(3, 1, records);
    Bytes expectedFrame = {0x03, 0x01, 0x00, 0x00, 0x00};  // version 3, count 1
    expectedFrame.insert(expectedFrame.end(), expected.begin(), expected.end());
    EXPECT_EQ(frame, expectedFrame);

    const PreparedDecode prepared = prepareDecode(frame, 3, {}, 4);
    EXPECT_EQ(oxa::reconstructPacket(prepared, {}, {}, nullptr), stored);
}

TEST(PacketFrameWriter, WritesEveryFieldLittleEndian) {
    Bytes records;
    const Bytes stored = {1, 2, 3, 4, 5};
    appendSubBlockRecord(records, 0x010203, 2, 4, 3, 0x020304, stored);
    const Bytes head(records.begin(), records.begin() + 15);
    const Bytes expected = {
        0x03, 0x02, 0x01, 0x00,  // m = 0x010203
        0x02,                    // filter 2
        0x04,                    // parameter 4
        0x03,                    // codec 3
        0x04, 0x03, 0x02, 0x00,  // o = 0x020304
        0x05, 0x00, 0x00, 0x00,  // v = 5
    };
    EXPECT_EQ(head, expected);
    EXPECT_EQ(records.size(), 20u);
}

TEST(PacketFrameWriter, RefusesWhatTheReaderRefuses) {
    const Bytes three = {1, 2, 3};
    const Bytes four = {1, 2, 3, 4};
    struct Case {
        const char* what;
        std::uint64_t m;
        std::uint32_t filter, parameter, codec;
        std::uint64_t o;
        const Bytes* stored;
    };
    const Case cases[] = {
        {"m = 0", 0, 0, 0, 0, 3, &three},
        {"m above 16 MiB", 0x1000001, 0, 0, 3, 5, &four},
        {"filter 21", 3, 21, 0, 0, 3, &three},
        {"parameter 256", 3, 2, 256, 0, 3, &three},
        {"codec 9", 3, 0, 0, 9, 5, &four},
        {"codec 6 without filter 1", 3, 5, 0, 6, 5, &four},
        {"o = 0", 3, 0, 0, 0, 0, &three},
        {"o above 4m + 4096", 1, 0, 0, 3, 4101, &four},
        {"o above 2^24", 0x800000, 0, 0, 3, 0x1000001, &four},
        {"raw with v != o", 3, 0, 0, 0, 4, &three},
        {"coded with v = 3", 3, 0, 0, 3, 5, &three},
        {"coded with v = o", 3, 0, 0, 3, 4, &four},
    };
    for (const Case& c : cases) {
        Bytes records;
        EXPECT_THROW(appendSubBlockRecord(records, c.m, c.filter, c.parameter, c.codec, c.o, *c.stored),
                     std::logic_error)
            << c.what;
        EXPECT_TRUE(records.empty()) << c.what;
        EXPECT_FALSE(subBlockFitsReader(4, c.m, c.filter, c.parameter, c.codec, c.o, c.stored->size()))
            << c.what;
    }
    // The largest o the reader takes for m = 1 is accepted.
    EXPECT_TRUE(subBlockFitsReader(3, 1, 0, 0, 3, 4100, 4));
}

TEST(PacketFrameWriter, VersionLimitsAreTheReadersLimits) {
    EXPECT_FALSE(subBlockFitsReader(1, 3, 14, 0, 0, 3, 3));
    EXPECT_TRUE(subBlockFitsReader(1, 3, 13, 0, 0, 3, 3));
    EXPECT_FALSE(subBlockFitsReader(3, 3, 0, 0, 8, 5, 4));
    EXPECT_TRUE(subBlockFitsReader(4, 3, 0, 0, 8, 5, 4));
    EXPECT_FALSE(subBlockFitsReader(2, 3, 0, 0, 4, 5, 4));
    EXPECT_FALSE(subBlockFitsReader(0, 3, 0, 0, 0, 3, 3));
    EXPECT_FALSE(subBlockFitsReader(5, 3, 0, 0, 0, 3, 3));
    EXPECT_EQ(frameVersionToWrite(false), 3);
    EXPECT_EQ(frameVersionToWrite(true), 4);

    Bytes records;
    appendSubBlockRecord(records, 5, 0, 0, 8, 5, Bytes{1, 2, 3, 4});
    EXPECT_THROW(buildPacketFrame(3, 1, records), std::logic_error);  // codec 8 needs version 4
    EXPECT_NO_THROW(buildPacketFrame(4, 1, records));
}

TEST(PacketFrameWriter, FrameRefusesACountThatDoesNotMatchTheRecords) {
    Bytes records;
    appendSubBlockRecord(records, 2, 0, 0, 0, 2, Bytes{7, 8});
    appendSubBlockRecord(records, 1, 0, 0, 0, 1, Bytes{9});
    EXPECT_THROW(buildPacketFrame(3, 0, records), std::logic_error);
    EXPECT_THROW(buildPacketFrame(3, 1, records), std::logic_error);  // a record left over
    EXPECT_THROW(buildPacketFrame(3, 3, records), std::logic_error);  // one missing
    EXPECT_THROW(buildPacketFrame(3, 257, records), std::logic_error);
    EXPECT_THROW(buildPacketFrame(5, 2, records), std::logic_error);
    Bytes cut(records.begin(), records.end() - 1);
    EXPECT_THROW(buildPacketFrame(3, 2, cut), std::logic_error);  // ends inside the second record
    const Bytes frame = buildPacketFrame(3, 2, records);
    EXPECT_EQ(oxa::reconstructPacket(prepareDecode(frame, 3, {}, 3), {}, {}, nullptr), (Bytes{7, 8, 9}));
}

// ---- reader: damaged frames -------------------------------------------------

constexpr char kTruncated[] = "Abgeschnittener OXA-3-Transformationsstrom.";
constexpr char kHeadBad[] = "Ungueltiger OXA-Unterblockkopf.";

// A valid raw sub-block of 3 bytes, written byte by byte.
const Bytes kRawHead = {
    0x03, 0x00, 0x00, 0x00,  // m = 3
    0x00,                    // filter 0
    0x00,                    // parameter 0
    0x00,                    // codec 0 "RAW"
    0x03, 0x00, 0x00, 0x00,  // o = 3
    0x03, 0x00, 0x00, 0x00,  // v = 3
};
const Bytes kRawBytes = {'a', 'b', 'c'};

struct BadFrame {
    const char* label;
    std::uint64_t packetSize;
    unsigned maxVersion;
    Bytes frame;
    const char* message;
};

// One row per check, in the order in which the reader makes them; where two
// faults meet in one frame, the earlier check's message wins.
std::vector<BadFrame> badFrames() {
    const Bytes valid = concat({{0x03}, {0x01, 0x00, 0x00, 0x00}, kRawHead, kRawBytes});
    return {
        {"packet size 0", 0, 4, valid, "Ungueltiges OXA-Paketlimit."},
        {"packet size above 16 MiB", k16MiB + 1, 4, valid, "Ungueltiges OXA-Paketlimit."},
        {"packet size 0 before an empty frame", 0, 4, {}, "Ungueltiges OXA-Paketlimit."},
        {"empty frame", 3, 4, {}, kTruncated},
        {"version 0", 3, 4,
         concat({{0x00},                    // version 0
                 {0x01, 0x00, 0x00, 0x00},  // count 1
                 kRawHead,
                 kRawBytes}),
         "Unbekannte OXA-Frame-Version."},
        {"version 5", 3, 4, concat({{0x05}, {0x01, 0x00, 0x00, 0x00}, kRawHead, kRawBytes}),
         "Unbekannte OXA-Frame-Version."},
        {"version 4 under the limit 3", 3, 3, concat({{0x04}, {0x01, 0x00, 0x00, 0x00}, kRawHead, kRawBytes}),
         "Unbekannte OXA-Frame-Version."},
        {"version 2 under the limit 1", 3, 1, concat({{0x02}, {0x01, 0x00, 0x00, 0x00}, kRawHead, kRawBytes}),
         "Unbekannte OXA-Frame-Version."},
        {"version byte alone", 3, 4, {0x03}, kTruncated},
        {"count cut after 3 bytes",
         3,
         4,
         {0x03,               // version 3
          0x01, 0x00, 0x00},  // three of the four count bytes
         kTruncated},
        {"count 0", 3, 4, concat({{0x03}, {0x00, 0x00, 0x00, 0x00}, kRawHead, kRawBytes}),
         "Ungueltige OXA-Unterblockzahl."},
        {"count 257", 1000, 4,
         concat({{0x03},
                 {0x01, 0x01, 0x00, 0x00},  // count 257
                 Bytes(257 * 15, 0)}),
         "Ungueltige OXA-Unterblockzahl."},
        {"count above the packet size", 1, 4,
         concat({{0x03},
                 {0x02, 0x00, 0x00, 0x00},  // count 2 for a packet of 1 byte
                 Bytes(30, 0)}),
         "Ungueltige OXA-Unterblockzahl."},
        {"count beyond the heads the frame can hold", 6, 4,
         concat({{0x03},
                 {0x02, 0x00, 0x00, 0x00},  // count 2, but (23 - 5) / 15 = 1
                 kRawHead,
                 kRawBytes}),
         "Ungueltige OXA-Unterblockzahl."},
        {"second head cut to 4 bytes", 20, 4,
         concat({frameHead(3, 2),
                 head(/*m*/ 11, /*filter*/ 0, /*parameter*/ 0, /*codec*/ 0, /*o*/ 11, /*v*/ 11),
                 Bytes(11, 'x'),
                 {0x09, 0x00, 0x00, 0x00}}),  // m of the second head, then nothing
         kTruncated},
        {"filter 21 in version 3", 3, 4,
         concat({frameHead(3, 1),
                 head(/*m*/ 3, /*filter*/ 21, /*parameter*/ 0, /*codec*/ 0, /*o*/ 3, /*v*/ 3), kRawBytes}),
         "Ungueltige Filterkennung."},
        {"filter 14 in version 1", 3, 4,
         concat({frameHead(1, 1),
                 head(/*m*/ 3, /*filter*/ 14, /*parameter*/ 0, /*codec*/ 0, /*o*/ 3, /*v*/ 3), kRawBytes}),
         "Ungueltige Filterkennung."},
        {"filter 21 in a second head of 7 bytes", 20, 4,
         concat({frameHead(3, 2),
                 head(/*m*/ 8, /*filter*/ 0, /*parameter*/ 0, /*codec*/ 0, /*o*/ 8, /*v*/ 8),
                 Bytes(8, 'x'),
                 {0x01, 0x00, 0x00, 0x00,  // m = 1
                  0x15,                    // filter 21
                  0x00, 0x00}}),           // parameter, codec; the rest missing
         "Ungueltige Filterkennung."},
        {"second head cut to 7 bytes", 20, 4,
         concat({frameHead(3, 2),
                 head(/*m*/ 8, /*filter*/ 0, /*parameter*/ 0, /*codec*/ 0, /*o*/ 8, /*v*/ 8),
                 Bytes(8, 'x'),
                 {0x01, 0x00, 0x00, 0x00,  // m = 1
                  0x00,                    // filter 0
                  0x00, 0x00}}),           // parameter, codec; the rest missing
         kTruncated},
        {"m = 0", 3, 4, concat({frameHead(3, 1), head(/*m*/ 0, 0, 0, 0, /*o*/ 3, /*v*/ 3), kRawBytes}),
         kHeadBad},
        {"m above the packet size", 3, 4,
         concat({frameHead(3, 1), head(/*m*/ 4, 0, 0, 0, /*o*/ 3, /*v*/ 3), kRawBytes}), kHeadBad},
        {"second m above what the first left", 5, 4,
         concat({frameHead(3, 2), kRawHead, kRawBytes, head(/*m*/ 3, 0, 0, 0, /*o*/ 3, /*v*/ 3), kRawBytes}),
         kHeadBad},
        {"o = 0", 3, 4, concat({frameHead(3, 1), head(/*m*/ 3, 0, 0, 0, /*o*/ 0, /*v*/ 0), kRawBytes}),
         kHeadBad},
        {"o above 2^24", 0x400000, 4,
         concat({frameHead(3, 1), head(/*m*/ 0x400000, 0, 0, /*codec*/ 3, /*o*/ 0x1000001, /*v*/ 4),
                 Bytes(4, 0)}),
         kHeadBad},
        {"o = 4m + 4097", 1, 4,
         concat({frameHead(3, 1), head(/*m*/ 1, 0, 0, /*codec*/ 3, /*o*/ 4101, /*v*/ 4), Bytes(4, 0)}),
         kHeadBad},
        {"codec 8 in version 3", 3, 4,
         concat({frameHead(3, 1), head(/*m*/ 3, 0, 0, /*codec*/ 8, /*o*/ 5, /*v*/ 4), Bytes(4, 0)}),
         kHeadBad},
        {"codec 4 in version 2", 3, 4,
         concat({frameHead(2, 1), head(/*m*/ 3, 0, 0, /*codec*/ 4, /*o*/ 5, /*v*/ 4), Bytes(4, 0)}),
         kHeadBad},
        {"codec 3 in version 1", 3, 4,
         concat({frameHead(1, 1), head(/*m*/ 3, 0, 0, /*codec*/ 3, /*o*/ 5, /*v*/ 4), Bytes(4, 0)}),
         kHeadBad},
        {"codec 9 in version 4", 3, 4,
         concat({frameHead(4, 1), head(/*m*/ 3, 0, 0, /*codec*/ 9, /*o*/ 5, /*v*/ 4), Bytes(4, 0)}),
         kHeadBad},
        {"v beyond the frame", 3, 4,
         concat({frameHead(3, 1), head(/*m*/ 3, 0, 0, /*codec*/ 3, /*o*/ 0x1000, /*v*/ 0x7FFFFFFF),
                 Bytes(8, 0)}),
         kHeadBad},
        {"raw with v below o", 3, 4,
         concat({frameHead(3, 1), head(/*m*/ 3, 0, 0, /*codec*/ 0, /*o*/ 3, /*v*/ 2), Bytes(2, 0)}),
         kHeadBad},
        {"raw with v above o", 3, 4,
         concat({frameHead(3, 1), head(/*m*/ 3, 0, 0, /*codec*/ 0, /*o*/ 3, /*v*/ 4), Bytes(4, 0)}),
         kHeadBad},
        {"coded with v = 3", 3, 4,
         concat({frameHead(3, 1), head(/*m*/ 3, 0, 0, /*codec*/ 3, /*o*/ 5, /*v*/ 3), Bytes(3, 0)}),
         kHeadBad},
        {"coded with v = o", 3, 4,
         concat({frameHead(3, 1), head(/*m*/ 3, 0, 0, /*codec*/ 3, /*o*/ 5, /*v*/ 5), Bytes(5, 0)}),
         kHeadBad},
        {"codec 6 behind filter 5", 3, 4,
         concat(
             {frameHead(3, 1), head(/*m*/ 3, /*filter*/ 5, 0, /*codec*/ 6, /*o*/ 5, /*v*/ 4), Bytes(4, 0)}),
         "LZ-Teilstromcodec ohne Woerterbuchfilter."},
        {"sub-blocks short of the packet", 4, 4, concat({frameHead(3, 1), kRawHead, kRawBytes}),
         "OXA-Unterbloecke decken Paket nicht ab."},
        {"short of the packet and a trailing byte", 4, 4,
         concat({frameHead(3, 1), kRawHead, kRawBytes, {0x00}}), "OXA-Unterbloecke decken Paket nicht ab."},
        {"one trailing byte", 3, 4, concat({frameHead(3, 1), kRawHead, kRawBytes, {0x00}}),
         "Unerwartete Transformations-Zusatzdaten."},
    };
}

TEST(PacketFrameReader, DamagedFramesGiveTheirMessageInCheckOrder) {
    for (const BadFrame& row : badFrames()) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(messageOf([&] { prepareDecode(row.frame, row.packetSize, {}, row.maxVersion); }),
                  row.message);
    }
}

// Codec errors and filter errors pass through unchanged.
TEST(PacketFrameReader, DecoderAndFilterErrorsPassThrough) {
    const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes coded =
        concat({frameHead(3, 1), head(/*m*/ 64, 0, 0, /*codec*/ 3, /*o*/ 64, /*v*/ 5), garbage});
    const std::string direct = messageOf([&] { decodeAnsO0(garbage, 64); });
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(messageOf([&] { prepareDecode(coded, 64, {}, 4); }), direct);

    // Filter 2 with word width 3: accepted by the frame, refused by the filter.
    const Bytes badWidth =
        concat({frameHead(3, 1), head(/*m*/ 3, /*filter*/ 2, /*parameter*/ 3, /*codec*/ 0, 3, 3), kRawBytes});
    const PreparedDecode prepared = prepareDecode(badWidth, 3, {}, 4);
    EXPECT_EQ(messageOf([&] { oxa::reconstructPacket(prepared, {}, {}, nullptr); }),
              "Ungueltige OXA-Wortbreite.");
}

// What only a hand-made prepared frame can break: the reconstruction's own
// length checks, before the filter allocates anything.
TEST(PacketFrameReader, ReconstructionLengthChecks) {
    PreparedDecode tooLong;
    tooLong.packetSize = 3;
    tooLong.subBlocks.push_back(PreparedSubBlock{4, 0, 0, 0, Bytes(4, 'x')});
    EXPECT_EQ(messageOf([&] { oxa::reconstructPacket(tooLong, {}, {}, nullptr); }),
              "OXA-Rekonstruktionslaenge.");

    PreparedDecode huge;
    huge.packetSize = 3;
    huge.subBlocks.push_back(PreparedSubBlock{~std::uint64_t{0}, 0, 0, 0, Bytes(3, 'x')});
    EXPECT_EQ(messageOf([&] { oxa::reconstructPacket(huge, {}, {}, nullptr); }),
              "OXA-Rekonstruktionslaenge.");

    PreparedDecode shortOfIt;
    shortOfIt.packetSize = 4;
    shortOfIt.subBlocks.push_back(PreparedSubBlock{3, 0, 0, 0, Bytes(3, 'x')});
    SearchStatistics statistics;
    EXPECT_EQ(messageOf([&] { oxa::reconstructPacket(shortOfIt, {}, {}, &statistics); }),
              "OXA-Rekonstruktion unvollstaendig.");
    EXPECT_EQ(statistics.subBlocks, 0u);  // nothing is counted for a failed packet
}

// ---- reader: edge cases -------------------------------------------------------

TEST(PacketFrameReader, VersionLimitsAdmitWhatTheyAllow) {
    const Bytes v4 = concat({frameHead(4, 1), kRawHead, kRawBytes});
    EXPECT_EQ(prepareAndReconstruct(v4, 3, 4), kRawBytes);
    // Version 1 admits filter 13 (here refused later by its own inverse, not by the frame).
    const Bytes v1 = concat(
        {frameHead(1, 1), head(/*m*/ 3, /*filter*/ 13, /*parameter*/ 0, /*codec*/ 0, 3, 3), kRawBytes});
    EXPECT_NO_THROW(prepareDecode(v1, 3, {}, 1));
}

TEST(PacketFrameReader, SingleRawSubBlockAndItsStatistics) {
    const Bytes frame = concat({frameHead(3, 1), kRawHead, kRawBytes});
    const PreparedDecode prepared = prepareDecode(frame, 3, {}, 3);
    EXPECT_EQ(prepared.packetSize, 3u);
    ASSERT_EQ(prepared.subBlocks.size(), 1u);
    EXPECT_EQ(prepared.subBlocks[0].decodedLength, 3u);
    EXPECT_EQ(prepared.subBlocks[0].bytes, kRawBytes);

    SearchStatistics statistics;
    statistics.filterUses[0] = 10;  // statistics are added, never replaced
    EXPECT_EQ(oxa::reconstructPacket(prepared, {}, {}, &statistics), kRawBytes);
    SearchStatistics expected;
    expected.filterUses[0] = 11;
    expected.codecUses[0] = 1;
    expected.subBlocks = 1;
    EXPECT_EQ(std::memcmp(&statistics, &expected, sizeof expected), 0);
    EXPECT_EQ(statistics.splitPacks, 0u);

    oxa::Result result;
    oxa::addPackStatistics(result, statistics);
    EXPECT_EQ(result.framePacks, 1u);
    EXPECT_EQ(result.frameTotals[0], 0u);
    EXPECT_EQ(result.filterUses[0], 11u);
    EXPECT_EQ(result.codecUses[0], 1u);
}

TEST(PacketFrameReader, AddPackStatisticsWordByWord) {
    SearchStatistics s;
    for (unsigned i = 0; i < 21; ++i) s.filterUses[i] = 100 + i;
    for (unsigned j = 0; j < 9; ++j) s.codecUses[j] = 200 + j;
    s.subBlocks = 7;
    s.context2SubBlocks = 3;
    s.lzMatchedBytes = 12345;
    s.splitPacks = 1;
    oxa::Result result;
    result.codecUses[1] = 5;  // an earlier whole-pack OXA-1
    oxa::addPackStatistics(result, s);
    oxa::addPackStatistics(result, s);
    EXPECT_EQ(result.framePacks, 2u);
    EXPECT_EQ(result.frameTotals[0], 2u);
    EXPECT_EQ(result.frameTotals[1], 6u);
    EXPECT_EQ(result.frameTotals[2], 24690u);
    for (unsigned i = 0; i < 21; ++i) EXPECT_EQ(result.filterUses[i], 2 * (100 + i)) << i;
    for (unsigned j = 0; j < 9; ++j) EXPECT_EQ(result.codecUses[j], 2 * (200 + j) + (j == 1 ? 5 : 0)) << j;
}

// Token streams of filter 1 written by hand: the first sub-block's matches
// reach into the window only; a later one's reach the sub-blocks before it
// and, behind them, the window.
TEST(PacketFrameReader, DictionaryReferenceOfFirstAndLaterSubBlocks) {
    const Bytes window = lzNoise(1000, 7);
    const Bytes first = concat({varint(2 * 8 + 1),
                                varint(1000),  // match of 8 at distance 1000: window[0, 8)
                                varint(2 * 2),
                                {'x', 'y'}});  // literal run "xy"
    const Bytes later =
        concat({varint(2 * 8 + 1), varint(10),     // match of 8 at distance 10: first[0, 8)
                varint(2 * 8 + 1), varint(518)});  // 18 bytes of packet, then window[500, 508)
    const Bytes tail = lzNoise(14, 8);
    const auto lzHead = [](std::uint32_t m, const Bytes& tokens) {
        const auto o = static_cast<std::uint32_t>(tokens.size());
        return head(m, /*filter*/ 1, /*parameter*/ 0, /*codec*/ 0, o, o);
    };
    const Bytes frame = concat({frameHead(3, 3), lzHead(10, first), first, lzHead(16, later), later,
                                head(14, 0, 0, 0, 14, 14), tail});
    const Bytes w0(window.begin(), window.begin() + 8);
    const Bytes w500(window.begin() + 500, window.begin() + 508);
    const Bytes expected = concat({w0, {'x', 'y'}, w0, w500, tail});
    SearchStatistics statistics;
    EXPECT_EQ(prepareAndReconstruct(frame, 40, 3, window, &statistics), expected);
    EXPECT_EQ(statistics.lzMatchedBytes, 24u);
    EXPECT_EQ(statistics.filterUses[1], 2u);
    EXPECT_EQ(statistics.splitPacks, 1u);

    // One byte further back than the window reaches, in the first and in a later sub-block.
    const Bytes beyondFirst = concat({varint(2 * 8 + 1), varint(1001), varint(4), {'x', 'y'}});
    const Bytes beyondLater = concat({varint(2 * 8 + 1), varint(10), varint(2 * 8 + 1), varint(1019)});
    const Bytes badFirst = concat({frameHead(3, 3), lzHead(10, beyondFirst), beyondFirst, lzHead(16, later),
                                   later, head(14, 0, 0, 0, 14, 14), tail});
    const Bytes badLater = concat({frameHead(3, 3), lzHead(10, first), first, lzHead(16, beyondLater),
                                   beyondLater, head(14, 0, 0, 0, 14, 14), tail});
    EXPECT_EQ(messageOf([&] { prepareAndReconstruct(badFirst, 40, 3, window); }), kLzBadDistanceMessage);
    EXPECT_EQ(messageOf([&] { prepareAndReconstruct(badLater, 40, 3, window); }), kLzBadDistanceMessage);
    // The first pack of a stream has no window at all.
    EXPECT_EQ(messageOf([&] { prepareAndReconstruct(frame, 40, 3, {}); }), kLzBadDistanceMessage);
}

// The reference never holds more than the last 16 MiB of the stream: from a
// window of 16 MiB + 7 bytes, a match at distance 16 MiB at the start of the
// packet reads window[7]; behind 18 bytes of output it reads window[25].
TEST(PacketFrameReader, DictionaryReferenceIsCappedAt16MiB) {
    Bytes window = lzNoise(k16MiB + 7, 9);
    const Bytes farMatch = concat({varint(2 * 8 + 1), varint(k16MiB)});
    const Bytes tooFar = concat({varint(2 * 8 + 1), varint(k16MiB + 1)});
    const auto lzHead = [](std::uint32_t m, const Bytes& tokens) {
        const auto o = static_cast<std::uint32_t>(tokens.size());
        return head(m, /*filter*/ 1, /*parameter*/ 0, /*codec*/ 0, o, o);
    };
    const Bytes ten = lzNoise(10, 10);
    const Bytes frame = concat({frameHead(3, 3), lzHead(8, farMatch), farMatch, head(10, 0, 0, 0, 10, 10),
                                ten, lzHead(8, farMatch), farMatch});
    const Bytes expected = concat({Bytes(window.begin() + 7, window.begin() + 15), ten,
                                   Bytes(window.begin() + 25, window.begin() + 33)});
    // After sub-blocks 1 and 2 (18 bytes), distance 16 MiB lands on window[7 + 18].
    EXPECT_EQ(prepareAndReconstruct(frame, 26, 3, window), expected);

    const Bytes bad = concat({frameHead(3, 2), head(10, 0, 0, 0, 10, 10), ten, lzHead(8, tooFar), tooFar});
    EXPECT_EQ(messageOf([&] { prepareAndReconstruct(bad, 18, 3, window); }), kLzBadDistanceMessage);
}

// ---- frames of real encoder output -----------------------------------------------

std::vector<FramePart> everyCodecParts(const Bytes& window) {
    Bytes repeated(window.end() - 3000, window.end());  // the dictionary finds it in the window
    const Bytes text = lzText(4000, 21);
    repeated.insert(repeated.end(), text.begin(), text.end());
    return {
        {lzText(5000, 11), 0, 0, 1},   // OXA-1
        {lzText(5000, 12), 0, 0, 2},   // Kontext-2
        {lzText(6000, 13), 0, 0, 3},   // ANS-O0
        {lzBinary(8000), 2, 4, 4},     // byte shuffle of 4, ANS-Kontext16
        {lzText(6000, 14), 9, 0, 5},   // reverse, ANS-Kontext256
        {repeated, 1, 0, 6},           // dictionary LZ, LZ-Teilstroeme
        {lzText(7000, 15), 0, 0, 7},   // ANS-Segmente
        {lzText(7000, 16), 10, 0, 8},  // invert, ANS-Parallel32
        {lzNoise(300, 17), 0, 0, 0},   // RAW
        {lzText(5000, 18), 19, 0, 3},  // block sort, move-to-front and runs, ANS-O0
        {repeated, 1, 0, 0},           // the same bytes again, their tokens stored raw
    };
}

TEST(PacketFrameRoundTrip, EveryCodecInOneFrameAgainstAWindow) {
    const Bytes window = lzText(20000, 20);
    const BuiltFrame built = buildFrame(4, everyCodecParts(window), window);
    SearchStatistics statistics;
    const Bytes packet = prepareAndReconstruct(built.frame, built.packet.size(), 4, window, &statistics);
    EXPECT_EQ(packet, built.packet);
    // The read side counts what the write side recorded, word for word.
    EXPECT_EQ(std::memcmp(&statistics, &built.statistics, sizeof statistics), 0);
    for (unsigned codec = 0; codec < 9; ++codec) EXPECT_GE(statistics.codecUses[codec], 1u) << codec;
    EXPECT_EQ(statistics.subBlocks, 11u);
    EXPECT_EQ(statistics.context2SubBlocks, 1u);
    EXPECT_EQ(statistics.splitPacks, 1u);
    EXPECT_GT(statistics.lzMatchedBytes, 6000u);

    // The same frame as version 3 refuses its codec-8 sub-block.
    Bytes v3 = built.frame;
    v3[0] = 3;
    EXPECT_EQ(messageOf([&] { prepareDecode(v3, built.packet.size(), {}, 4); }), kHeadBad);
}

TEST(PacketFrameRoundTrip, SplitFramesOverACorpus) {
    struct Pack {
        Bytes bytes;
        std::uint8_t firstFilter;
        std::uint32_t firstCodec;
    };
    // Runs take the run-length filter stored raw; their LZ tokens are too few to code.
    const std::vector<Pack> corpus = {
        {lzText(30000, 31), 1, 6}, {lzBinary(30000), 1, 6}, {oxa::test::lzRuns(30000, 32), 16, 0}};
    Bytes window;
    for (const Pack& pack : corpus) {
        const Bytes& bytes = pack.bytes;
        SCOPED_TRACE(window.size());
        // Three cuts of each pack, each coded its own way.
        const std::vector<FramePart> parts = {
            {Bytes(bytes.begin(), bytes.begin() + 10000), pack.firstFilter, 0, pack.firstCodec},
            {Bytes(bytes.begin() + 10000, bytes.begin() + 20000), 0, 0, 3},
            {Bytes(bytes.begin() + 20000, bytes.end()), 1, 0, 1},
        };
        const BuiltFrame built = buildFrame(3, parts, window);
        ASSERT_EQ(built.packet, bytes);
        SearchStatistics statistics;
        EXPECT_EQ(prepareAndReconstruct(built.frame, bytes.size(), 3, window, &statistics), bytes);
        EXPECT_EQ(std::memcmp(&statistics, &built.statistics, sizeof statistics), 0);
        window.insert(window.end(), bytes.begin(), bytes.end());
    }
}

// ---- ticks ----------------------------------------------------------------------------

struct TickStop {};

TEST(PacketFrameTicks, AThrowingTickPassesThroughBothSteps) {
    const Bytes window = lzText(20000, 20);
    const BuiltFrame built = buildFrame(4, everyCodecParts(window), window);
    std::uint64_t prepareTicks = 0;
    const PreparedDecode prepared = prepareDecode(
        built.frame, built.packet.size(), [&] { ++prepareTicks; }, 4);
    std::uint64_t reconstructTicks = 0;
    oxa::reconstructPacket(
        prepared, window, [&] { ++reconstructTicks; }, nullptr);
    // At least one per sub-block, and more from inside the decoders.
    EXPECT_GT(prepareTicks, 11u);
    EXPECT_GT(reconstructTicks, 11u);

    for (std::uint64_t stopAt :
         {std::uint64_t{1}, std::uint64_t{2}, prepareTicks / 3, prepareTicks / 2, prepareTicks}) {
        SCOPED_TRACE(stopAt);
        std::uint64_t ticks = 0;
        const Tick tick = [&] {
            if (++ticks == stopAt) throw TickStop{};
        };
        EXPECT_THROW(prepareDecode(built.frame, built.packet.size(), tick, 4), TickStop);
    }
    for (std::uint64_t stopAt :
         {std::uint64_t{1}, std::uint64_t{2}, reconstructTicks / 3, reconstructTicks / 2, reconstructTicks}) {
        SCOPED_TRACE(stopAt);
        std::uint64_t ticks = 0;
        SearchStatistics statistics;
        const Tick tick = [&] {
            if (++ticks == stopAt) throw TickStop{};
        };
        EXPECT_THROW(oxa::reconstructPacket(prepared, window, tick, &statistics), TickStop);
        EXPECT_EQ(statistics.subBlocks, 0u);
    }
}

}  // namespace

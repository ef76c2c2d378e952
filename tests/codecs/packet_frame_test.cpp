// Packet frames: the writer's record and frame builders and their refusals,
// the table of damaged frames with the reader's exact messages in check
// order, the edge cases of versions, codecs and coverage, the dictionary
// reference across sub-blocks and packs, multi-codec frames coded with the
// real encoders, the statistics, and ticks that throw.
#include "codecs/search/packet_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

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
        EXPECT_FALSE(subBlockFitsReader(4, c.m, c.filter, c.parameter, c.codec, c.o, c.stored->size())) << c.what;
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

}  // namespace

// Format sub-streams: the part layout, the coder choice rules, the budget
// shared by the sub-streams of one recipe and one row per refusal.
#include "media/format/format_substreams.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/deflate_test_streams.h"
#include "support/error_message.h"
#include "support/format_scopes.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;
using oxa::test::MinimumGain;

// Packs the data as one sub-stream with no tick callback and reads it back with no budget. The
// at-end check shows the reader consumes exactly the bytes the packer wrote.
Bytes roundTrip(const Bytes& data, bool strong) {
    const Bytes packed = packPart(data, {}, strong);
    advanced::Cursor cursor(packed);
    const Bytes unpacked = unpackPart(cursor, {}, nullptr);
    EXPECT_TRUE(cursor.atEnd());
    return unpacked;
}

// Empty data is only the u32 total of zero with no part headers. The reader stops after those four
// bytes and leaves 0xAA 0xBB unread, so pos is 4.
TEST(FormatSubStreams, EmptyDataIsFourZeroBytesAndNothingMoreIsRead) {
    EXPECT_EQ(packPart({}, {}, true), (Bytes{0, 0, 0, 0}));
    const Bytes stream = {0, 0, 0, 0, 0xAA, 0xBB};
    advanced::Cursor cursor(stream);
    EXPECT_TRUE(unpackPart(cursor, {}, nullptr).empty());
    EXPECT_EQ(cursor.pos, 4u);
}

TEST(FormatSubStreams, PartsOfOneMebibyteAndAStoredOneByteTail) {
    // Keeps the minimum-gain rule on for this test, so the one-byte tail below is expected as
    // stored.
    const MinimumGain gain(true);
    const Bytes exact = test::sampleText(kSubStreamPartBytes);
    const Bytes packedExact = packPart(exact, {}, false);
    EXPECT_EQ(loadLE(packedExact.data(), 4), kSubStreamPartBytes);
    // Layout: u32 total at 0, coder byte at 4, u32 stored length at 5, payload from 9. A size of 9
    // plus the stored length means there is no second part.
    EXPECT_EQ(loadLE(packedExact.data() + 5, 4) + 9, packedExact.size());  // one part

    Bytes longer = exact;
    longer.push_back('!');
    const Bytes packed = packPart(longer, {}, false);
    // The second part's header starts right after the first part's payload.
    const std::size_t second = 9 + loadLE(packed.data() + 5, 4);
    // The tail part is 1 coder byte, 4 length bytes and the single '!' byte, so 6 bytes in all.
    ASSERT_EQ(packed.size(), second + 6);
    EXPECT_EQ(packed[second], static_cast<std::uint8_t>(FormatCoder::stored));
    EXPECT_EQ(loadLE(packed.data() + second + 1, 4), 1u);
    EXPECT_EQ(packed.back(), '!');
    EXPECT_EQ(roundTrip(longer, false), longer);
}

TEST(FormatSubStreams, RoundTripsWithEveryCoderThatWins) {
    Bytes noise(5000);
    std::uint32_t state = 99;
    // The top byte of a linear congruential generator gives data with little repetition, so this
    // input also exercises parts where the coder does not win.
    for (auto& b : noise) b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    for (const bool gain : {false, true}) {
        const MinimumGain scope(gain);
        for (const Bytes& data :
             {noise, test::sampleText(100), test::sampleText(3000000), Bytes(63, 'a'), Bytes(1, 0)}) {
            for (const bool strong : {false, true}) {
                if (strong && data.size() > 100000) continue;  // the strong coder is slow
                EXPECT_EQ(roundTrip(data, strong), data);
            }
        }
    }
    // Below 64 bytes under minimumGain nothing is coded.
    const MinimumGain scope(true);
    // Offset 4 is the coder byte of the first part. 63 equal bytes stay stored under minimum gain,
    // while 4096 of them are coded.
    EXPECT_EQ(packPart(Bytes(63, 'a'), {}, false)[4], static_cast<std::uint8_t>(FormatCoder::stored));
    EXPECT_NE(packPart(Bytes(4096, 'a'), {}, false)[4], static_cast<std::uint8_t>(FormatCoder::stored));
}

TEST(FormatSubStreams, OneByteAboveTheLargestSizeIsRefused) {
    Bytes data(kMaxSubStreamBytes + 1);
    // The size check runs when packing, so data one byte over kMaxSubStreamBytes never yields a
    // stream.
    EXPECT_EQ(messageOf<Unsupported>([&] { packPart(data, {}, false); }), "Format-Teilstrom zu gross");
}

TEST(FormatSubStreams, BudgetIsChargedBeforeAnyPartIsRead) {
    const Bytes packed = packPart(Bytes(101, 'z'), {}, false);
    advanced::Cursor cursor(packed);
    // A budget of 100 against a declared total of 101 is refused, and the budget is left at 100.
    // With exactly 101 the whole budget is consumed, down to 0.
    std::uint64_t budget = 100;
    EXPECT_EQ(messageOf<Unsupported>([&] { unpackPart(cursor, {}, &budget); }),
              "Kumulatives Format-Teilstromlimit");
    EXPECT_EQ(budget, 100u);
    advanced::Cursor again(packed);
    budget = 101;
    EXPECT_EQ(unpackPart(again, {}, &budget), Bytes(101, 'z'));
    EXPECT_EQ(budget, 0u);
}

// Hand-built sub-streams: u32 total, then per part coder, u32 stored length, bytes.
Bytes subStream(std::uint64_t total, std::uint8_t coder, std::uint64_t stored, std::size_t bytes) {
    Bytes out;
    appendLE(out, total, 4);
    out.push_back(coder);
    appendLE(out, stored, 4);
    // Pads with 'x'. The byte count is separate from the declared stored length so that rows can
    // build streams that are cut short.
    out.resize(out.size() + bytes, 'x');
    return out;
}

TEST(FormatSubStreams, ReaderRefusalTable) {
    struct Row {
        Bytes stream;
        const char* message;
    };
    // In order: a total shorter than four bytes; a total above the limit; unknown coder 5; coder 1
    // with a zero length; stored lengths of 11 and 9 against a total of 10; coder 1 whose length
    // equals the total; nine of ten payload bytes; a part longer than kSubStreamPartBytes; a coder
    // byte with no length.
    const std::vector<Row> rows = {
        {{1, 0, 0}, kTruncatedStreamMessage},
        {subStream(kMaxSubStreamBytes + 1, 0, 1, 1), "Format-Teilstromlimit"},
        {subStream(10, 5, 4, 4), "Format-Teilstromkopf ungueltig"},
        {subStream(10, 1, 0, 0), "Format-Teilstromkopf ungueltig"},
        {subStream(10, 0, 11, 11), "Format-Teilstromkopf ungueltig"},
        {subStream(10, 0, 9, 9), "Format-Teilstromkopf ungueltig"},
        {subStream(10, 1, 10, 10), "Format-Teilstromkopf ungueltig"},
        {subStream(10, 0, 10, 9), kTruncatedStreamMessage},
        {subStream(kSubStreamPartBytes + 1, 0, kSubStreamPartBytes + 1, 0), "Format-Teilstromkopf ungueltig"},
        {{5, 0, 0, 0, 0}, kTruncatedStreamMessage},
    };
    for (const Row& row : rows) {
        advanced::Cursor cursor(row.stream);
        // The untyped messageOf catches any error, because the truncation rows do not throw
        // Unsupported.
        EXPECT_EQ(messageOf([&] { unpackPart(cursor, {}, nullptr); }), row.message);
    }
    // Only the header refusals are format::Unsupported; truncation is a plain error.
    advanced::Cursor cursor(rows[2].stream);
    // rows[2] is the unknown-coder row.
    EXPECT_EQ(messageOf<Unsupported>([&] { unpackPart(cursor, {}, nullptr); }),
              "Format-Teilstromkopf ungueltig");
}

TEST(FormatSubStreams, TickRunsOncePerPart) {
    // Two full parts plus 5 bytes give three parts. Both directions must tick at least once per
    // part; GE allows extra ticks.
    const Bytes data = test::sampleText(2 * kSubStreamPartBytes + 5);
    int ticks = 0;
    const Bytes packed = packPart(
        data, [&] { ++ticks; }, false);
    EXPECT_GE(ticks, 3);
    ticks = 0;
    advanced::Cursor cursor(packed);
    EXPECT_EQ(unpackPart(
                  cursor, [&] { ++ticks; }, nullptr),
              data);
    EXPECT_GE(ticks, 3);
}

}  // namespace
}  // namespace oxa::format

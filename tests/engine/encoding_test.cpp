// Little-endian integers, canonical varints and their messages, byte-size
// texts, checked counters and the source-digest entry record.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_message.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The largest uint64_t serves as the all-ones mask for eight-byte loads, the value needing a full
// ten-byte varint, the biggest byte size to format and the counter at the overflow edge.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using oxa::test::messageOf;

// appendLE writes exactly n bytes, least significant first: bytes above n are dropped and a short
// value is padded with zeros, so 0xABCDEF in four bytes becomes EF CD AB 00.
TEST(AppendLE, KeepsTheLowNBytesLeastSignificantFirst) {
    Bytes out;
    oxa::appendLE(out, 0x1122334455667788ull, 1);
    EXPECT_EQ(out, (Bytes{0x88}));
    out.clear();
    oxa::appendLE(out, 0x1122334455667788ull, 8);
    EXPECT_EQ(out, (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    out.clear();
    oxa::appendLE(out, 0xABCDEFull, 4);
    EXPECT_EQ(out, (Bytes{0xEF, 0xCD, 0xAB, 0x00}));
    for (unsigned n = 1; n <= 8; ++n) {
        Bytes bytes;
        oxa::appendLE(bytes, 0x0102030405060708ull, n);
        ASSERT_EQ(bytes.size(), n);
        // For n below 8 the mask keeps the low 8n bits, so for n = 3 loadLE must give 0x060708;
        // for n = 8 the shift by 64 would be undefined, so kMax is used instead.
        const uint64_t mask = n == 8 ? kMax : (uint64_t(1) << (8 * n)) - 1;
        EXPECT_EQ(oxa::loadLE(bytes.data(), n), 0x0102030405060708ull & mask);
    }
}

// A cursor read advances pos by the bytes taken; a read that does not fit throws the truncation
// message and leaves pos where it was.
TEST(ReadLE, ReadsAndAdvancesOrRefusesTruncation) {
    const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05};
    oxa::advanced::Cursor cursor(data);
    EXPECT_EQ(oxa::readLE(cursor, 2), 0x0201u);
    EXPECT_EQ(cursor.pos, 2u);
    EXPECT_EQ(oxa::readByte(cursor), 0x03u);
    // After two bytes and one byte pos is 3 of 5, so only 2 remain and a three-byte read is
    // refused.
    EXPECT_EQ(messageOf([&] { oxa::readLE(cursor, 3); }), "Abgeschnittener OXA-3-Transformationsstrom.");
    EXPECT_EQ(cursor.pos, 3u);  // unchanged by the refused read
    EXPECT_EQ(messageOf([&] { oxa::expectCursorEnd(cursor); }), "Unerwartete Transformations-Zusatzdaten.");
    // takeBytes hands back a pointer into the data rather than a copy, then moves the cursor to
    // the end.
    const uint8_t* rest = oxa::takeBytes(cursor, 2);
    EXPECT_EQ(rest[0], 0x04);
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_NO_THROW(oxa::expectCursorEnd(cursor));
    EXPECT_EQ(messageOf([&] { oxa::readByte(cursor); }), "Abgeschnittener OXA-3-Transformationsstrom.");
    // A cursor standing beyond the end reports nothing left.
    cursor.pos = 99;
    // With pos 99 on five bytes, remaining() gives 0 instead of a wrapped-around huge count.
    EXPECT_EQ(cursor.remaining(), 0u);
    EXPECT_EQ(messageOf([&] { oxa::takeBytes(cursor, 1); }), "Abgeschnittener OXA-3-Transformationsstrom.");
}

// Varints carry seven bits per byte, low group first, with the high bit set while more bytes
// follow; 300 gives 0x2C | 0x80 = 0xAC and then 300 >> 7 = 2, and kMax spends nine bytes on 63
// bits and puts its top bit in a tenth byte of 0x01.
TEST(Varint, EncodingsOfTheEdgeValues) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {uint64_t(1) << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {kMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes out{0xEE};  // appended behind what is there
        oxa::appendVarint(out, c.value);
        Bytes expected{0xEE};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(out, expected) << c.value;

        uint8_t raw[oxa::kMaxVarintBytes];
        ASSERT_EQ(oxa::encodeVarint(c.value, raw), c.bytes.size());
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), raw));

        // Starting at position 1 skips the 0xEE prefix, and pos must end exactly at out.size(), so
        // the reader takes every encoded byte and nothing more.
        oxa::advanced::Cursor cursor(out, 1);
        EXPECT_EQ(oxa::readVarint(cursor), c.value);
        EXPECT_EQ(cursor.pos, out.size());
    }
}

TEST(Varint, RoundTripOfEveryLength) {
    Bytes stream;
    std::vector<uint64_t> values;
    // The all-ones values 2^bits - 1 and their successors sit on every length boundary, e.g. 127
    // in one byte and 128 in two; reading them back from one concatenated stream also shows that
    // each read stops at its own last byte.
    for (unsigned bits = 0; bits <= 64; ++bits) {
        const uint64_t v = bits == 64 ? kMax : (uint64_t(1) << bits) - 1;
        values.push_back(v);
        values.push_back(v + 1);  // wraps to 0 at the top, also fine
    }
    for (uint64_t v : values) oxa::appendVarint(stream, v);
    oxa::advanced::Cursor cursor(stream);
    for (uint64_t v : values) ASSERT_EQ(oxa::readVarint(cursor), v);
    EXPECT_TRUE(cursor.atEnd());
}

TEST(Varint, RefusedInputsWithMessagesAndConsumedBytes) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
        uint64_t consumed;  // the cursor stays behind every byte read
    };
    // A final zero byte after a continuation adds no bits and would give a second spelling of the
    // same value, so it is refused as non-canonical; a tenth byte above 1 would need bits beyond
    // 64 and is an overflow.
    const Case cases[] = {
        {"final zero after the first byte", {0x80, 0x00}, "Nicht kanonischer OXA-3-Varint.", 2},
        {"nine FF then 02: tenth byte above 1",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
         "OXA-3-Varint-Ueberlauf.",
         10},
        {"nine FF then 81: tenth byte above 1 with continuation",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81},
         "OXA-3-Varint-Ueberlauf.",
         10},
        {"nine 80 then 00: zero tenth byte",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "Nicht kanonischer OXA-3-Varint.",
         10},
        {"80 at the end of the input", {0x80}, "Abgeschnittener OXA-3-Transformationsstrom.", 1},
        {"empty input", {}, "Abgeschnittener OXA-3-Transformationsstrom.", 0},
        {"nine continuation bytes and no tenth",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "Abgeschnittener OXA-3-Transformationsstrom.",
         9},
    };
    for (const auto& c : cases) {
        Bytes data = c.bytes;
        // Where the input does not run out, a byte behind the refused varint
        // must stay unread.
        if (c.consumed == c.bytes.size() && std::string(c.message).rfind("Abgeschnitten", 0) != 0)
            data.push_back(0x05);
        // The consumed count shows that the reader stops at the byte that decided the refusal, not
        // at the end of the buffer.
        oxa::advanced::Cursor cursor(data);
        EXPECT_EQ(messageOf([&] { oxa::readVarint(cursor); }), c.message) << c.what;
        EXPECT_EQ(cursor.pos, c.consumed) << c.what;
    }
    // A single 00 reads as 0; a varint never reads past its last byte.
    const Bytes zero{0x00, 0x80};
    // The 0x80 after the zero would be a truncated varint if it were read, so pos 1 proves the
    // reader does not look ahead.
    oxa::advanced::Cursor cursor(zero);
    EXPECT_EQ(oxa::readVarint(cursor), 0u);
    EXPECT_EQ(cursor.pos, 1u);
}

TEST(Varint, SharedStepWithOwnMessages) {
    // Another reader (a work-file cursor) feeds bytes from its own source.
    const Bytes bytes{0x80, 0x00};
    size_t at = 0;
    EXPECT_EQ(messageOf([&] {
                  // decodeVarint pulls bytes through a callback and takes its own overflow and
                  // non-canonical messages, so other readers share the rules with their own
                  // wording; at reaching 2 shows both bytes were pulled before the refusal.
                  oxa::decodeVarint([&] { return bytes.at(at++); }, "Ueberlauf im Blockverweis.",
                                    "Nicht kanonischer Blockverweis.");
              }),
              "Nicht kanonischer Blockverweis.");
    EXPECT_EQ(at, 2u);
    uint64_t result = 0;
    // The second argument is the byte's index: at index 9, the tenth byte, 0x02 overflows; 0x85 at
    // index 0 adds 5 and asks for more, then 0x01 at index 1 adds 128, giving 133.
    EXPECT_EQ(oxa::varintStep(result, 9, 0x02), oxa::VarintStep::overflow);
    result = 0;
    EXPECT_EQ(oxa::varintStep(result, 0, 0x85), oxa::VarintStep::more);
    EXPECT_EQ(oxa::varintStep(result, 1, 0x01), oxa::VarintStep::done);
    EXPECT_EQ(result, 133u);
}

// Below 1024 the text is whole bytes; above it, a binary unit up to PiB with two decimals and a
// comma. 1048575 stays in KiB and rounds to 1024,00, and kMax is about 2^64 / 2^50 = 16384 PiB.
TEST(FormatByteSize, Table) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1,00 KiB"},
        {1536, "1,50 KiB"},
        {1048575, "1024,00 KiB"},
        {1048576, "1,00 MiB"},
        {uint64_t(5) << 30, "5,00 GiB"},
        {(uint64_t(3) << 40) + (uint64_t(1) << 39), "3,50 TiB"},
        {uint64_t(1) << 50, "1,00 PiB"},
        {uint64_t(1) << 60, "1024,00 PiB"},
        {kMax, "16384,00 PiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(oxa::formatByteSize(c.bytes), c.text) << c.bytes;
}

// checkedAdd may reach kMax exactly; a sum past it throws and leaves the counter at its old value,
// both at kMax + 1 and at 2 + (kMax - 1).
TEST(CheckedAdd, AddsOrRefusesAndKeepsTheCounter) {
    uint64_t counter = 10;
    oxa::checkedAdd(counter, 5);
    EXPECT_EQ(counter, 15u);
    counter = kMax - 1;
    oxa::checkedAdd(counter, 1);
    EXPECT_EQ(counter, kMax);
    oxa::checkedAdd(counter, 0);
    EXPECT_EQ(counter, kMax);
    EXPECT_EQ(messageOf([&] { oxa::checkedAdd(counter, 1); }), "Groessenueberlauf.");
    EXPECT_EQ(counter, kMax);
    counter = 2;
    EXPECT_EQ(messageOf([&] { oxa::checkedAdd(counter, kMax - 1); }), "Groessenueberlauf.");
    EXPECT_EQ(counter, 2u);
}

TEST(HashEntryRecord, DirectoryRecordBytes) {
    oxa::Sha256 state;
    // The record is kind (0 for a directory), a four-byte name length, the name, an eight-byte
    // size and an eight-byte mtime in two's complement, 21 bytes plus the name, so "ab/c" gives
    // 25.
    oxa::hashEntryRecord(state, "ab/c", true, 0, -2);
    const Bytes expected{
        0x00,                                            // directory
        0x04, 0x00, 0x00, 0x00,                          // name length
        'a',  'b',  '/',  'c',                           // name
        0,    0,    0,    0,    0,    0,    0,    0,     // size 0
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // mtime -2, two's complement
    };
    EXPECT_EQ(state.byteCount(), 21u + 4u);
    EXPECT_EQ(oxa::sha256Final(state), oxa::sha256(expected.data(), expected.size()));
}

TEST(HashEntryRecord, FileRecordThenContentDigest) {
    const std::string content = "hello";
    const oxa::Digest contentDigest = oxa::sha256(content.data(), content.size());
    oxa::Sha256 state;
    oxa::hashEntryRecord(state, "x.txt", false, content.size(), 1700000000);
    // For a file the caller feeds the content digest right after the record, giving 21 + 5 + 32 =
    // 58 bytes.
    state.update(contentDigest.data(), contentDigest.size());

    Bytes expected{0x01, 0x05, 0x00, 0x00, 0x00, 'x', '.', 't', 'x', 't'};  // file, length, name
    oxa::appendLE(expected, 5, 8);                                          // size
    oxa::appendLE(expected, 1700000000, 8);                                 // mtime
    expected.insert(expected.end(), contentDigest.begin(), contentDigest.end());
    EXPECT_EQ(state.byteCount(), 21u + 5u + 32u);
    EXPECT_EQ(oxa::sha256Final(state), oxa::sha256(expected.data(), expected.size()));

    // Every field counts.
    auto digestOf = [&](const std::string& name, bool dir, uint64_t size, int64_t mtime) {
        oxa::Sha256 s;
        oxa::hashEntryRecord(s, name, dir, size, mtime);
        return oxa::sha256Final(s);
    };
    // Changing any single field (name, kind, size or time) must change the digest.
    const oxa::Digest base = digestOf("x.txt", false, 5, 100);
    EXPECT_NE(base, digestOf("x.txu", false, 5, 100));
    EXPECT_NE(base, digestOf("x.txt", true, 5, 100));
    EXPECT_NE(base, digestOf("x.txt", false, 6, 100));
    EXPECT_NE(base, digestOf("x.txt", false, 5, 101));
}

TEST(HashEntryRecord, NoEntriesGiveTheEmptyDigest) {
    // With no record fed, the state yields the well-known SHA-256 of empty input.
    oxa::Sha256 state;
    EXPECT_EQ(oxa::toHex(oxa::sha256Final(state)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace

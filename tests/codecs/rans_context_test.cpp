// Context rANS: the stream of a one-byte block in both table modes, every
// decoder message in check order, the decoded size off by one, the budget
// and estimate rules, round trips with 4 and 8 context bits, and the tick.
#include "codecs/rans_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "codecs/rans_order0.h"
#include "rans_test_data.h"
#include "support/error_message.h"

namespace {

using oxa::advanced::decodeContextAns;
using oxa::advanced::encodeContextAns;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

constexpr char kTruncated[] = "Abgeschnittener OXA-3-Transformationsstrom.";
constexpr char kTrailing[] = "Unerwartete Transformations-Zusatzdaten.";

// Context 0 holds 'A' with 4096 (varint 80 20); contexts 1.. are empty.
Bytes oneByteRawTable(unsigned contexts) {
    Bytes raw = {0x01, 0x41, 0x80, 0x20};
    raw.insert(raw.end(), contexts - 1, 0x00);
    return raw;
}

// A mode-0 stream: head, raw table, four states, payload bytes.
Bytes rawModeStream(std::uint8_t bits, const Bytes& raw, std::vector<std::uint32_t> states = {},
                    const Bytes& payload = {}) {
    Bytes s = {0x01, bits, 0x00};
    oxa::appendLE(s, raw.size(), 4);  // R
    oxa::appendLE(s, raw.size(), 4);  // S
    s.insert(s.end(), raw.begin(), raw.end());
    states.resize(4, 0x800000);
    for (std::uint32_t x : states) oxa::appendLE(s, x, 4);
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

TEST(ContextAns, OneByteWithFourBitsStoresTheRawTable) {
    // The 19-byte raw table would take 21 bytes of ANS-O0 head alone.
    const Bytes stream = encodeContextAns(Bytes{0x41}, 4);
    EXPECT_EQ(stream, rawModeStream(4, oneByteRawTable(16)));
    EXPECT_EQ(decodeContextAns(stream, 1, 4), Bytes{0x41});
}

TEST(ContextAns, OneByteWithEightBitsCodesTheTable) {
    const Bytes stream = encodeContextAns(Bytes{0x41}, 8);
    ASSERT_GE(stream.size(), 27u);
    EXPECT_EQ(stream[0], 1);
    EXPECT_EQ(stream[1], 8);
    EXPECT_EQ(stream[2], 1);  // ANS-O0 table
    EXPECT_EQ(oxa::loadLE(&stream[3], 4), 259u);
    const std::uint64_t stored = oxa::loadLE(&stream[7], 4);
    ASSERT_EQ(stream.size(), 11 + stored + 16);  // no payload: the state stays 2^23
    const Bytes table(stream.begin() + 11, stream.begin() + 11 + std::ptrdiff_t(stored));
    EXPECT_EQ(table, oxa::advanced::encodeAnsO0(oneByteRawTable(256)));
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(oxa::loadLE(&stream[11 + stored + 4 * i], 4), 0x800000u);
    EXPECT_EQ(decodeContextAns(stream, 1, 8), Bytes{0x41});
}

TEST(ContextAns, RoundTrips) {
    for (int bits : {4, 8})
        for (const auto& input : oxa::test::typicalInputs()) {
            const Bytes stream = encodeContextAns(input.bytes, bits);
            EXPECT_EQ(decodeContextAns(stream, input.bytes.size(), std::uint32_t(bits)), input.bytes)
                << input.name << " bits " << bits;
        }
}

TEST(ContextAns, DecodedSizeOffByOne) {
    for (const auto& input : oxa::test::typicalInputs()) {
        if (input.bytes.size() < 2) continue;
        const Bytes stream = encodeContextAns(input.bytes, 8);
        const std::size_t n = input.bytes.size();
        // One symbol per context: the states never move, every size decodes.
        if (input.name == "long run" || input.name == "two values") continue;
        const std::string shorter = messageOf([&] { decodeContextAns(stream, n - 1, 8); });
        EXPECT_TRUE(shorter == "Kontext-ANS: Endzustand stimmt nicht." || shorter == kTrailing)
            << input.name << ": " << shorter;
        const std::string longer = messageOf([&] { decodeContextAns(stream, n + 1, 8); });
        EXPECT_TRUE(longer == "Kontext-ANS: Endzustand stimmt nicht." || longer == kTruncated ||
                    longer == "Kontext-ANS: Nicht definierter Kontext.")
            << input.name << ": " << longer;
    }
}

TEST(ContextAns, EncoderRefusesBadInput) {
    for (int bits : {0, 5, 16})
        EXPECT_EQ(messageOf([&] { encodeContextAns(Bytes{1}, bits); }), "Ungueltige Kontext-ANS-Eingabe.");
    EXPECT_EQ(messageOf([] { encodeContextAns(Bytes{}, 8); }), "Ungueltige Kontext-ANS-Eingabe.");
    EXPECT_EQ(messageOf([] { encodeContextAns(Bytes((1u << 24) + 1), 8); }), "Ungueltige Kontext-ANS-Eingabe.");
}

TEST(ContextAns, EstimateAndBudget) {
    const Bytes input = oxa::test::textBytes(100000, 21);
    double estimate = -1;
    const Bytes stream = encodeContextAns(input, 8, {}, oxa::advanced::kNoByteBudget, &estimate);
    ASSERT_FALSE(stream.empty());
    // The estimate is written without a budget and is close to the size.
    EXPECT_NEAR(estimate, double(stream.size()), 0.01 * double(stream.size()) + 16);

    // Minimum gain off: only the second test (estimate > budget + 32) runs.
    const std::uint64_t tight = std::uint64_t(estimate) - 40;
    double second = -1;
    EXPECT_TRUE(encodeContextAns(input, 8, {}, tight, &second).empty());
    EXPECT_EQ(second, estimate);
    EXPECT_FALSE(encodeContextAns(input, 8, {}, std::uint64_t(estimate) - 31).empty());

    // Minimum gain on: the first, table-free estimate gives up early.
    const bool saved = oxa::swapMinimumGainFlag(true);
    double first = -1;
    const Bytes none = encodeContextAns(input, 8, {}, 10, &first);
    oxa::restoreMinimumGainFlag(saved);
    EXPECT_TRUE(none.empty());
    EXPECT_GT(first, 74.0);
    EXPECT_LT(first, estimate);
}

TEST(ContextAns, TickRuns) {
    const Bytes input = oxa::test::randomBytes(65536 + 3, 13);
    int ticks = 0;
    const oxa::advanced::Tick tick = [&] { ++ticks; };
    const Bytes stream = encodeContextAns(input, 4, tick);
    // 2 counting, 16 contexts, 2 + 2 in the table's ANS-O0 coder or none, 2 coding.
    EXPECT_GE(ticks, 2 + 16 + 2);
    ticks = 0;
    EXPECT_EQ(decodeContextAns(stream, input.size(), 4, tick), input);
    EXPECT_GE(ticks, 16 + 2);
    const oxa::advanced::Tick cancel = [] { throw std::runtime_error("Vorgang abgebrochen."); };
    EXPECT_EQ(messageOf([&] { decodeContextAns(stream, input.size(), 4, cancel); }), "Vorgang abgebrochen.");
}

struct BadStream {
    const char* name;
    Bytes stream;
    std::uint64_t size;
    std::uint32_t bits;
    const char* message;
};

std::vector<BadStream> badStreams() {
    const Bytes good = rawModeStream(4, oneByteRawTable(16));
    const auto withByte = [&](std::size_t at, std::uint8_t value) {
        Bytes s = good;
        s[at] = value;
        return s;
    };
    // A raw table whose context 0 is `head` and contexts 1..15 are empty.
    const auto table = [](Bytes head) {
        head.insert(head.end(), 15, 0x00);
        return rawModeStream(4, head);
    };
    Bytes headOnly(good.begin(), good.begin() + 5);
    Bytes storedTooLong = good;
    oxa::storeLE(&storedTooLong[7], good.size() - 10, 4);  // S one above what follows the head
    Bytes rawNotEqual = good;
    oxa::storeLE(&rawNotEqual[3], 20, 4);  // mode 0 with R 20, S 19
    Bytes codedNotShorter = good;
    codedNotShorter[2] = 1;  // mode 1 with S = R
    Bytes badCodedTable = good;
    badCodedTable[2] = 1;
    oxa::storeLE(&badCodedTable[7], 2, 4);  // S 2 < R 19: the table's ANS-O0 stream is 01 41
    Bytes tableLeft = oneByteRawTable(16);
    tableLeft.push_back(0x00);
    Bytes stateCut = good;
    stateCut.pop_back();
    Bytes stateHigh = good;
    oxa::storeLE(&stateHigh[good.size() - 8], 0x80000000u, 4);  // state 2
    Bytes finalState = good;
    oxa::storeLE(&finalState[good.size() - 12], 0x800001u, 4);  // state 1, unused for one byte
    Bytes trailing = good;
    trailing.push_back(0x00);
    return {
        {"size 0", good, 0, 4, "Ungueltige Kontext-ANS-Ausgabegroesse."},
        {"size above 2^24", good, (1u << 24) + 1, 4, "Ungueltige Kontext-ANS-Ausgabegroesse."},
        {"bits 5", good, 1, 5, "Ungueltige Kontext-ANS-Ausgabegroesse."},
        {"empty", {}, 1, 4, kTruncated},
        {"version 2", withByte(0, 2), 1, 4, "Unbekannte Kontext-ANS-Version."},
        {"only the version", {0x01}, 1, 4, kTruncated},
        {"bits byte 8 read with 4", withByte(1, 8), 1, 4, "Unbekannte Kontext-ANS-Version."},
        {"head cut", headOnly, 1, 4, kTruncated},
        {"mode 2", withByte(2, 2), 1, 4, "Ungueltiger Kontext-ANS-Tabellenkopf."},
        {"R 0", [&] { Bytes s = good; oxa::storeLE(&s[3], 0, 4); return s; }(), 1, 4,
         "Ungueltiger Kontext-ANS-Tabellenkopf."},
        {"R 200001", [&] { Bytes s = good; oxa::storeLE(&s[3], 200001, 4); return s; }(), 1, 4,
         "Ungueltiger Kontext-ANS-Tabellenkopf."},
        {"S 0", [&] { Bytes s = good; oxa::storeLE(&s[7], 0, 4); return s; }(), 1, 4,
         "Ungueltiger Kontext-ANS-Tabellenkopf."},
        {"S beyond the stream", storedTooLong, 1, 4, "Ungueltiger Kontext-ANS-Tabellenkopf."},
        {"mode 0 with S != R", rawNotEqual, 1, 4, "Ungueltiger Kontext-ANS-Tabellenkopf."},
        {"mode 1 with S = R", codedNotShorter, 1, 4, "Ungueltiger Kontext-ANS-Tabellenkopf."},
        {"bad ANS-O0 table", badCodedTable, 1, 4, "Ungueltige ANS-Tabelle."},
        {"257 symbols", table({0x81, 0x02}), 1, 4, "Kontext-ANS: Zu viele Tabellensymbole."},
        {"entry cut", rawModeStream(4, {0x01, 0x41}), 1, 4, kTruncated},
        {"non-canonical varint", table({0x01, 0x41, 0x80, 0x00}), 1, 4, "Nicht kanonischer OXA-3-Varint."},
        {"symbols not ascending", table({0x02, 0x42, 0x80, 0x10, 0x41, 0x80, 0x10}), 1, 4,
         "Kontext-ANS: Ungueltige Frequenzen."},
        {"frequency 0", table({0x01, 0x41, 0x00}), 1, 4, "Kontext-ANS: Ungueltige Frequenzen."},
        {"frequency above what is left", table({0x02, 0x41, 0x80, 0x10, 0x42, 0x81, 0x10}), 1, 4,
         "Kontext-ANS: Ungueltige Frequenzen."},
        {"sum 2048", table({0x01, 0x41, 0x80, 0x10}), 1, 4, "Kontext-ANS: Frequenzsumme stimmt nicht."},
        {"raw table not used up", rawModeStream(4, tableLeft), 1, 4, kTrailing},
        {"state cut", stateCut, 1, 4, kTruncated},
        {"state 2^31", stateHigh, 1, 4, "Kontext-ANS: Ungueltiger Zustand."},
        // 'A' (0x41) leads to context 4, which has no table.
        {"undefined context", good, 2, 4, "Kontext-ANS: Nicht definierter Kontext."},
        // Two symbols of 2048 from 2^23: the first leaves 2^22 and needs a byte.
        {"renormalisation byte missing", table({0x02, 0x41, 0x80, 0x10, 0x42, 0x80, 0x10}), 1, 4, kTruncated},
        {"final state", finalState, 1, 4, "Kontext-ANS: Endzustand stimmt nicht."},
        {"trailing byte", trailing, 1, 4, kTrailing},
    };
}

TEST(ContextAns, MalformedStreams) {
    for (const BadStream& bad : badStreams())
        EXPECT_EQ(messageOf([&] { decodeContextAns(bad.stream, bad.size, bad.bits); }), bad.message) << bad.name;
}

}  // namespace

// The filter table and its two dispatchers: a round trip of every filter
// over its parameters, lengths and data; the parameter-rejection matrix and
// the length rules with their exact messages; names; ticks; the trivial
// filters' known answers.
#include "codecs/filters/filter_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "codecs/filters/number_filters.h"
#include "codecs/filters/run_period_filters.h"
#include "filter_test_data.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

// The window passed wherever a filter should see no earlier data.
const Bytes kEmpty;

// The unit that decides a filter's tail: word width, block or record size.
std::size_t unitOf(std::uint8_t filter, std::uint32_t parameter) {
    // The round trip tries unit - 1 as a length: the longest input that holds no whole unit.
    // Filter 15 takes its width from the low four bits, so 20 gives 4. Filter 17's parameter is a
    // shift, so 5 gives 32-byte records. For filters mapped to 1, unit - 1 is 0 again and adds no
    // new length.
    switch (filter) {
        case 2:
        case 3:
        case 4:
        case 6:
        case 12:
            return parameter;
        case 15:
            return parameter & 15;
        case 5:
            return 256;
        case 17:
            return std::size_t{1} << parameter;
        case 20:
            return 5;
        default:
            return 1;
    }
}

// One filter id with every parameter the round trip runs it under.
struct FilterParameters {
    std::uint8_t id;
    std::vector<std::uint32_t> parameters;
};

// Filter 1 is left out because its output depends on a window; it has its own test below. Filters
// without a parameter run only with 0. Filter 11 runs with masks up to the full 32-bit range.
const std::vector<FilterParameters> kEveryFilter = {
    {0, {0}},
    {2, {1, 2, 4, 8}},
    {3, {1, 2, 4, 8}},
    {4, {1, 2, 4, 8}},
    {5, {0}},
    {6, {1, 2, 4, 8}},
    {7, {0}},
    {8, {0}},
    {9, {0}},
    {10, {0}},
    {11, {0, 1, 0x5A, 255, 200, 0xFFFFFFFF}},
    {12, {1, 2, 4, 8}},
    {13, {0}},
    {14, {0}},
    {15, {1, 2, 4, 8, 17, 18, 20, 24}},
    {16, {0}},
    {17, {4, 5, 6, 7, 8}},
    {18, {0}},
    {19, {0}},
    {20, {0}},
};

TEST(FilterDispatch, EveryFilterRoundTrips) {
    for (const FilterParameters& filter : kEveryFilter) {
        for (const std::uint32_t parameter : filter.parameters) {
            const std::size_t unit = unitOf(filter.id, parameter);
            // 255 and 257 sit on either side of 256, and 65537 is one past 2^16.
            for (const std::size_t n : {std::size_t{0}, std::size_t{1}, unit - 1, std::size_t{255},
                                        std::size_t{257}, std::size_t{65537}}) {
                for (int structured = 0; structured < 2; ++structured) {
                    SCOPED_TRACE(filterName(filter.id, parameter) + " n=" + std::to_string(n) +
                                 (structured ? " structured" : " random"));
                    // Noise is seeded per filter and parameter, so the parameters of one filter do
                    // not all see the same bytes. Structured data depends on the filter only.
                    const Bytes input = structured ? oxa::test::filterStructured(n, filter.id)
                                                   : oxa::test::filterNoise(n, filter.id * 31 + parameter);
                    const FilteredBlock block = applyFilter(filter.id, parameter, input, kEmpty);
                    EXPECT_EQ(block.filter, filter.id);
                    EXPECT_EQ(block.parameter, parameter);
                    // With the empty window, none of these filters may report matched bytes.
                    EXPECT_EQ(block.matchedBytes, 0u);
                    if (filter.id == 7 && n == 0) {
                        // The frame never carries an empty block; the period
                        // filter's decoder needs at least its period byte.
                        EXPECT_TRUE(block.bytes.empty());
                        EXPECT_EQ(messageOf([&] { (void)decodeFilter(7, 0, block.bytes, 0, kEmpty); }),
                                  oxa::kTruncatedStreamMessage);
                        continue;
                    }
                    // Each decoder is given the original length n and must return the input byte
                    // for byte.
                    EXPECT_EQ(decodeFilter(filter.id, parameter, block.bytes, n, kEmpty), input);
                }
            }
        }
    }
}

TEST(FilterDispatch, LengthPreservingFiltersKeepTheLength) {
    // 1001 = 7 × 11 × 13 is a multiple of none of the widths 2, 4 and 8, nor of 5, 256 or the
    // 64-byte records of filter 17 with 6. So every filter here also meets a tail.
    const Bytes input = oxa::test::filterStructured(1001, 3);
    for (const auto& [id, parameter] : std::vector<std::pair<std::uint8_t, std::uint32_t>>{
             {0, 0}, {2, 4}, {3, 8}, {4, 2}, {5, 0}, {9, 0}, {10, 0}, {11, 7}, {12, 8}, {17, 6}, {20, 0}})
        EXPECT_EQ(applyFilter(id, parameter, input, kEmpty).bytes.size(), input.size()) << int(id);
}

// The 64 zero bytes with n = 64 are the same for every case, so the message alone shows which
// parameter rule fired.
TEST(FilterDispatch, DecoderRejectsParameters) {
    struct Case {
        std::uint8_t id;
        std::uint32_t parameter;
        const char* message;
    };
    // Filter 1 is among the ids below whose frame parameter must be 0.
    std::vector<Case> cases;
    // Filters whose frame parameter is 0, built or not.
    for (const std::uint8_t id : {0, 1, 5, 7, 8, 9, 10, 13, 14, 16, 18, 19, 20})
        for (const std::uint32_t p : {1u, 4u, 0x80000000u}) cases.push_back({id, p, kFilterParameterMessage});
    // 0x102 is refused as well, so the width is not cut down to its low byte before the check.
    for (const std::uint8_t id : {2, 3, 4, 6, 12})
        for (const std::uint32_t p : {0u, 3u, 5u, 16u, 0x102u}) cases.push_back({id, p, kWordWidthMessage});
    // 0x13 and 0xFFFFFFF3 both have width 3. The latter also has refused upper bits, yet it gets
    // the width message, so the width is checked first.
    for (const std::uint32_t p : {0u, 3u, 5u, 0x13u, 0xFFFFFFF3u})
        cases.push_back({15, p, kWordWidthMessage});
    // Here the low four bits give width 4 or 1, which is valid. The bits above are 2, 0x10 or
    // larger, while the accepted values in the round trip have 0 or 1 there. For example, 36 =
    // 0x24.
    for (const std::uint32_t p : {36u, 0x21u, 0x104u, 0xFFFFFFF4u})
        cases.push_back({15, p, kFactorParameterMessage});
    // Filter 17 takes only shifts 4 to 8, that is, records of 16 to 256 bytes.
    for (const std::uint32_t p : {0u, 3u, 9u, 16u}) cases.push_back({17, p, kRecordWidthMessage});
    // Ids 21 and up have no entry in the table.
    for (const std::uint8_t id : {21, 22, 200, 255}) cases.push_back({id, 0, kUnknownFrameFilterMessage});
    const Bytes stream(64, 0);
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)decodeFilter(c.id, c.parameter, stream, 64, kEmpty); }), c.message)
            << int(c.id) << " p=" << c.parameter;
}

TEST(FilterDispatch, XorMaskAcceptsEveryParameter) {
    const Bytes input = oxa::test::filterNoise(100, 5);
    // Only the low byte of the parameter masks the data, so 0x1FF acts as 0xFF. The decoder is
    // given the same full value back.
    for (const std::uint32_t p : {200u, 0x1FFu, 0xFFFFFFFFu}) {
        const Bytes stream = applyFilter(11, p, input, kEmpty).bytes;
        EXPECT_EQ(stream[0], static_cast<std::uint8_t>(input[0] ^ (p & 0xFF)));
        EXPECT_EQ(decodeFilter(11, p, stream, input.size(), kEmpty), input);
    }
}

TEST(FilterDispatch, ForwardTransformsCheckTheirOwnParameters) {
    struct Case {
        std::uint8_t id;
        std::uint32_t parameter;
        const char* message;
    };
    // The forward direction answers an unknown id with kUnknownFilterMessage, not with the
    // decoder's frame variant.
    const std::vector<Case> cases = {
        {2, 3, kWordWidthMessage},         {3, 0, kWordWidthMessage},       {4, 16, kWordWidthMessage},
        {6, 5, kWordWidthMessage},         {12, 3, kWordWidthMessage},      {15, 3, kWordWidthMessage},
        {15, 36, kFactorParameterMessage}, {17, 3, kRecordWidthMessage},    {17, 9, kRecordWidthMessage},
        {21, 0, kUnknownFilterMessage},    {255, 0, kUnknownFilterMessage},
    };
    const Bytes input(40, 1);
    // Each bad parameter must be refused by the forward transform itself, before any decoding.
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)applyFilter(c.id, c.parameter, input, kEmpty); }), c.message)
            << int(c.id);
    // Filters whose frame parameter is 0 ignore whatever they are given.
    for (const std::uint8_t id : {0, 5, 9, 10, 20})
        EXPECT_EQ(applyFilter(id, 7, input, kEmpty).bytes, applyFilter(id, 0, input, kEmpty).bytes)
            << int(id);
}

TEST(FilterDispatch, LengthErrorPair) {
    const Bytes input = oxa::test::filterStructured(100, 1);
    // Filter 2 stands for the group whose output must equal n. Filter 20 stands for the group
    // checked against the expected output size. One extra byte triggers each message.
    Bytes shuffled = applyFilter(2, 4, input, kEmpty).bytes;
    shuffled.push_back(0);
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(2, 4, shuffled, 100, kEmpty); }), kPreservedLengthMessage);
    Bytes branches = applyFilter(20, 0, input, kEmpty).bytes;
    branches.push_back(0);
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(20, 0, branches, 100, kEmpty); }), kFilterOutputSizeMessage);
    // The other members of each group, and one byte short.
    for (const std::uint8_t id : {0, 3, 4, 5, 9, 10, 11, 12}) {
        // Filters 3, 4 and 12 need a valid width to reach the length check, and 2 is valid for all
        // three.
        const std::uint32_t p = (id == 3 || id == 4 || id == 12) ? 2 : 0;
        EXPECT_EQ(messageOf([&] { (void)decodeFilter(id, p, Bytes(99), 100, kEmpty); }),
                  kPreservedLengthMessage)
            << int(id);
    }
    // Filter 17 keeps the length in the forward test above, yet its decoder reports the
    // output-size message.
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(17, 4, Bytes(101), 100, kEmpty); }),
              kFilterOutputSizeMessage);
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(20, 0, Bytes(99), 100, kEmpty); }),
              kFilterOutputSizeMessage);
}

// Filter 18 stores the intermediate pattern length first; the dispatcher
// checks it before anything else runs.
Bytes patternStream(std::uint32_t m) {
    // The length m is stored little-endian, lowest byte first.
    Bytes stream = {static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(m >> 8),
                    static_cast<std::uint8_t>(m >> 16), static_cast<std::uint8_t>(m >> 24)};
    stream.push_back(0);  // first byte of the token stream
    return stream;
}

TEST(FilterDispatch, PatternIntermediateLengthRule) {
    const std::uint64_t n = 1000;
    // Fewer than four bytes cannot hold m and are refused whatever n is, even n = 0.
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(18, 0, Bytes(3), n, kEmpty); }),
              oxa::kTruncatedStreamMessage);
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(18, 0, Bytes{}, 0, kEmpty); }),
              oxa::kTruncatedStreamMessage);
    struct Case {
        std::uint32_t m;
        std::uint64_t n;
        bool accepted;
    };
    // The cases trace the rule 1 ≤ m ≤ 2n + 128 and m ≤ 2^24. For n = 1000 the bound is 2128. For
    // n = 2^24 the cap wins. For the largest n, where 2n + 128 would overflow 64 bits, the cap
    // still holds.
    const std::vector<Case> cases = {
        {0, n, false},
        {1, n, true},
        {2 * n + 128, n, true},
        {2 * n + 129, n, false},
        {128, 0, true},
        {129, 0, false},
        {1u << 24, 1u << 24, true},
        {(1u << 24) + 1, 1u << 24, false},
        {(1u << 24) + 1, ~std::uint64_t{0}, false},
        {0xFFFFFFFF, ~std::uint64_t{0}, false},
        {1u << 24, ~std::uint64_t{0}, true},
    };
    for (const Case& c : cases) {
        // An accepted length reaches the LZ decoder, which refuses the token 0.
        EXPECT_EQ(messageOf([&] { (void)decodeFilter(18, 0, patternStream(c.m), c.n, kEmpty); }),
                  c.accepted ? "Ungueltige OXA-Delta-Laenge." : kPatternIntermediateMessage)
            << c.m << " " << c.n;
        // The public predicate must agree with the decoder on every case.
        EXPECT_EQ(patternIntermediateAccepted(c.m, c.n), c.accepted);
    }
    // The parameter is checked before the stream.
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(18, 1, Bytes(3), n, kEmpty); }), kFilterParameterMessage);
}

TEST(FilterDispatch, BwtIntermediateLengthRule) {
    // n = 2^24 - 1024 needs 256 block heads: exactly 2^24 intermediate bytes.
    const std::uint64_t largest = (std::uint64_t{1} << 24) - 1024;
    // The largest accepted length reaches the run-length decoder, which
    // refuses a token head of 0.
    EXPECT_EQ(messageOf([&] { (void)decodeFilter(19, 0, Bytes(8), largest, kEmpty); }), kRunLengthMessage);
    // Each head adds four bytes, so one byte past the largest length already exceeds 2^24. Lengths
    // near 2^64, where the added head bytes would wrap a 64-bit sum, must be refused too.
    for (const std::uint64_t n :
         {largest + 1, std::uint64_t{1} << 24, ~std::uint64_t{0}, ~std::uint64_t{0} - 65535})
        EXPECT_EQ(messageOf([&] { (void)decodeFilter(19, 0, Bytes(8), n, kEmpty); }), kBwtIntermediateMessage)
            << n;
    // An empty block is accepted.
    EXPECT_TRUE(bwtIntermediateAccepted(0));
    EXPECT_TRUE(bwtIntermediateAccepted(largest));
    EXPECT_FALSE(bwtIntermediateAccepted(largest + 1));
}

// Filter 1 goes through the same table: its matches may reach into the window
// given to both directions, and the dispatcher passes the match count on.
TEST(FilterDispatch, DictionaryFilterUsesTheWindowBothWays) {
    // The input copies 40000 window bytes from offset 1000, then adds 3000 bytes of other noise,
    // 43000 bytes in all. Noise does not compress, so only matches into the window can halve the
    // stream.
    const Bytes window = oxa::test::filterNoise(70000, 5);
    Bytes input(window.begin() + 1000, window.begin() + 41000);
    const Bytes tail = oxa::test::filterNoise(3000, 6);
    input.insert(input.end(), tail.begin(), tail.end());
    const FilteredBlock block = applyFilter(1, 0, input, window);
    EXPECT_EQ(block.filter, 1);
    EXPECT_EQ(block.parameter, 0u);
    // At least the 40000 copied bytes must be found as matches.
    EXPECT_GE(block.matchedBytes, 40000u);
    EXPECT_LT(block.bytes.size(), input.size() / 2);
    EXPECT_EQ(decodeFilter(1, 0, block.bytes, input.size(), window), input);
    // Without the window the same stream reaches before its start.
    EXPECT_THROW((void)decodeFilter(1, 0, block.bytes, input.size(), kEmpty), std::runtime_error);
    // With no window the filter finds only repeats inside the block.
    const FilteredBlock alone = applyFilter(1, 0, input, kEmpty);
    EXPECT_EQ(decodeFilter(1, 0, alone.bytes, input.size(), kEmpty), input);
}


// Ids 0 to 20 in order. Each name is followed by /p= and the parameter in decimal.
TEST(FilterDispatch, Names) {
    const std::vector<std::string> names = {"Original",
                                            "Delta/Woerterbuch",
                                            "Byte-Shuffle",
                                            "Delta+Shuffle",
                                            "XOR+Shuffle",
                                            "Bit-Shuffle",
                                            "Zahlen/Formel+Bitpacking",
                                            "Periode+Korrektur",
                                            "BWT+MTF",
                                            "Umkehrung",
                                            "Invertierung",
                                            "XOR-Maske",
                                            "Byte-Tausch",
                                            "Textzahlen-Token",
                                            "Interne-Muster-v1",
                                            "Faktoren+exakte-Potenzen",
                                            "Lauflaengen",
                                            "Datensatz-Transposition",
                                            "Interne-Muster+Delta",
                                            "BWT+MTF+Lauflaengen",
                                            "x86-Relativadressen"};
    for (std::size_t id = 0; id < names.size(); ++id)
        EXPECT_EQ(filterName(static_cast<std::uint8_t>(id), 17), names[id] + "/p=17");
    EXPECT_EQ(filterName(2, 4), "Byte-Shuffle/p=4");
    EXPECT_EQ(filterName(0, 0), "Original/p=0");
    // Ids without a table entry fall back to one shared name, and the full 32-bit parameter prints
    // unsigned.
    EXPECT_EQ(filterName(25, 3), "Unbekannt/p=3");
    EXPECT_EQ(filterName(21, 4294967295u), "Unbekannt/p=4294967295");
}

// wordMask gives the all-ones value of w bytes. Any width other than 1, 2, 4 or 8 makes both
// helpers throw the width message.
TEST(FilterDispatch, WordHelpers) {
    EXPECT_EQ(wordMask(1), 0xFFu);
    EXPECT_EQ(wordMask(2), 0xFFFFu);
    EXPECT_EQ(wordMask(4), 0xFFFFFFFFu);
    EXPECT_EQ(wordMask(8), ~std::uint64_t{0});
    for (const std::uint32_t w : {0u, 3u, 5u, 6u, 7u, 9u, 16u, 0xFFFFFFFFu}) {
        EXPECT_EQ(messageOf([&] { (void)wordMask(w); }), kWordWidthMessage) << w;
        EXPECT_EQ(messageOf([&] { checkWordWidth(w); }), kWordWidthMessage) << w;
    }
    // Valid widths throw nothing.
    for (const std::uint32_t w : {1u, 2u, 4u, 8u}) EXPECT_EQ(messageOf([&] { checkWordWidth(w); }), "");
}

TEST(FilterDispatch, TrivialFiltersKnownAnswers) {
    const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Filter 12 reverses each whole p-byte word and leaves a shorter tail as it is. With p = 4,
    // bytes 8 and 9 stay in place.
    EXPECT_EQ(applyFilter(12, 4, ten, kEmpty).bytes, (Bytes{3, 2, 1, 0, 7, 6, 5, 4, 8, 9}));
    EXPECT_EQ(applyFilter(12, 2, ten, kEmpty).bytes, (Bytes{1, 0, 3, 2, 5, 4, 7, 6, 9, 8}));
    EXPECT_EQ(applyFilter(12, 8, ten, kEmpty).bytes, (Bytes{7, 6, 5, 4, 3, 2, 1, 0, 8, 9}));
    EXPECT_EQ(applyFilter(9, 0, ten, kEmpty).bytes, (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(applyFilter(10, 0, Bytes{0x00, 0xFF, 0x5A}, kEmpty).bytes, (Bytes{0xFF, 0x00, 0xA5}));
    // Only the low byte 0xF0 of 0x1F0 is used, so 0x0F ^ 0xF0 = 0xFF.
    EXPECT_EQ(applyFilter(11, 0x1F0, Bytes{0x00, 0xFF, 0x0F}, kEmpty).bytes, (Bytes{0xF0, 0x0F, 0xFF}));
    // Identities, and each self-inverse filter applied twice, on lengths that
    // cross the 64-bit steps of the loops.
    for (const std::size_t n : {0, 1, 7, 8, 9, 17, 63, 64, 65, 1000}) {
        const Bytes input = oxa::test::filterNoise(n, n);
        // XOR with 0, swapping one-byte words and filter 0 must change nothing.
        EXPECT_EQ(applyFilter(11, 0, input, kEmpty).bytes, input);
        EXPECT_EQ(applyFilter(12, 1, input, kEmpty).bytes, input);
        EXPECT_EQ(applyFilter(0, 0, input, kEmpty).bytes, input);
        for (const auto& [id, p] : std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                 {0, 0}, {9, 0}, {10, 0}, {11, 0xA7}, {12, 2}, {12, 4}, {12, 8}}) {
            const Bytes once = applyFilter(id, p, input, kEmpty).bytes;
            EXPECT_EQ(applyFilter(id, p, once, kEmpty).bytes, input) << int(id) << " n=" << n;
            for (std::size_t i = 0; i < n; ++i) {
                // For the byte swap, a byte inside the complete words comes from the mirrored
                // place in its word. With p = 4, i = 5 takes input[4 + (3 - 1)] = input[6]. With n
                // = 9, byte 8 lies past n - n % p = 8 and stays.
                const std::uint8_t expected = id == 0           ? input[i]
                                              : id == 9         ? input[n - 1 - i]
                                              : id == 10        ? static_cast<std::uint8_t>(~input[i])
                                              : id == 11        ? static_cast<std::uint8_t>(input[i] ^ 0xA7)
                                              : (i < n - n % p) ? input[i - i % p + (p - 1 - i % p)]
                                                                : input[i];
                ASSERT_EQ(once[i], expected) << int(id) << " p=" << p << " n=" << n << " i=" << i;
            }
        }
    }
}

TEST(FilterDispatch, TicksAroundEachTransform) {
    int ticks = 0;
    // Counts every call of the tick.
    const FilterTick count = [&] { ++ticks; };
    const Bytes input(1000, 3);
    (void)applyFilter(0, 0, input, kEmpty, count);
    // One tick comes before any check and one after the transform.
    EXPECT_EQ(ticks, 2);
    ticks = 0;
    (void)decodeFilter(9, 0, input, 1000, kEmpty, count);
    EXPECT_EQ(ticks, 2);
    // A failed check: only the first call.
    ticks = 0;
    (void)messageOf([&] { (void)decodeFilter(9, 1, input, 1000, kEmpty, count); });
    // Filter 9's parameter must be 0, but the tick before the check still runs.
    EXPECT_EQ(ticks, 1);
    ticks = 0;
    (void)messageOf([&] { (void)decodeFilter(30, 0, input, 1000, kEmpty, count); });
    EXPECT_EQ(ticks, 1);
    // Record transposition ticks once per column, also without a whole record.
    ticks = 0;
    (void)applyFilter(17, 5, Bytes(10), kEmpty, count);
    // Ten bytes hold no whole 32-byte record, yet all 32 columns tick.
    EXPECT_EQ(ticks, 2 + 32);
    ticks = 0;
    (void)decodeFilter(17, 8, Bytes(1000), 1000, kEmpty, count);
    EXPECT_EQ(ticks, 2 + 256);
    // Filter 6 once per group of 128 words; filter 15 once per 256 words.
    ticks = 0;
    (void)applyFilter(6, 1, Bytes(129), kEmpty, count);
    // 129 one-byte words fill one group of 128 and start a second, so there are 2 ticks.
    EXPECT_EQ(ticks, 2 + 2);
    ticks = 0;
    (void)applyFilter(15, 2, Bytes(1026), kEmpty, count);
    // 1026 bytes of 2-byte words make 513 words, which is three groups of up to 256.
    EXPECT_EQ(ticks, 2 + 3);
    // An empty tick is never called, and a throwing one passes through.
    (void)applyFilter(17, 4, input, kEmpty, FilterTick{});
    struct Stop {};
    int calls = 0;
    // The fifth call throws. Both transforms below reach it: filter 17 with p = 4 ticks 2 + 16
    // times on 1000 bytes, and filter 6 decoding 1000 one-byte words ticks 2 + 8 times.
    const FilterTick stop = [&] {
        if (++calls == 5) throw Stop{};
    };
    EXPECT_THROW((void)applyFilter(17, 4, input, kEmpty, stop), Stop);
    // Reset so that only the decode's ticks are counted; the forward call inside it has no tick.
    calls = 0;
    EXPECT_THROW((void)decodeFilter(6, 1, applyFilter(6, 1, input, kEmpty).bytes, 1000, kEmpty, stop), Stop);
}

}  // namespace

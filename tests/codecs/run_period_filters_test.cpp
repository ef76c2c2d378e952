// Filters 7, 13 and 16: the known answers of their token choices, round
// trips over lengths and kinds of data, and one malformed stream per decoder
// message, each built byte by byte.
#include "codecs/filters/run_period_filters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "filter_test_data.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::kTrailingStreamDataMessage;
using oxa::kTruncatedStreamMessage;
using oxa::kVarintNonCanonicalMessage;
using oxa::kVarintOverflowMessage;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes varint(std::uint64_t value) {
    Bytes out;
    oxa::appendVarint(out, value);
    return out;
}

// Ten bytes that overflow a u64, and a padded (non-canonical) zero.
const Bytes kOverflowVarint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
const Bytes kNonCanonicalVarint = {0x80, 0x00};

struct Case {
    const char* what;
    Bytes stream;
    std::uint64_t n;
    const char* message;
};

using Decoder = std::function<Bytes(const Bytes&, std::uint64_t)>;

void expectMessages(const Decoder& decode, const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)decode(c.stream, c.n); }), c.message) << c.what;
}

// Text with numbers of every width, separators and runs of digits too long
// for a u64.
Bytes numberText(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string out;
    std::uint64_t counter = 1000000;
    while (out.size() < n) {
        switch (random() % 6) {
            case 0:
                counter += random() % 7;
                out += std::to_string(counter);
                break;
            case 1:
                out += std::to_string(random());
                break;
            case 2:
                out += "000" + std::to_string(random() % 100);
                break;
            case 3:
                out += "12345678901234567890123";
                break;
            case 4:
                out += ", id=";
                break;
            default:
                out += " t\n";
                break;
        }
    }
    out.resize(n);
    return text(out);
}

// Fixed-size records with a few changed bytes: what filter 7 is for.
Bytes records(std::size_t n, std::size_t period) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % period * 37);
    for (std::size_t i = 5; i < n; i += 1009) out[i] ^= 0x5A;
    return out;
}

// Runs of every length 1..70 between single bytes.
Bytes runs(std::size_t n) {
    Bytes out;
    for (std::size_t len = 1; out.size() < n; len = len % 70 + 1)
        out.insert(out.end(), len, static_cast<std::uint8_t>(len));
    out.resize(n);
    return out;
}

std::vector<Bytes> roundTripInputs(std::size_t n) {
    return {oxa::test::filterNoise(n, n + 1),
            oxa::test::filterStructured(n, 3),
            numberText(n, n),
            records(n, 3),
            records(n, 64),
            records(n, 65),
            runs(n),
            Bytes(n, 0),
            Bytes(n, '7')};
}

TEST(TokenFilters, RoundTrips) {
    for (const std::size_t n : {0, 1, 2, 3, 4, 255, 257, 4097, 65537, 140000}) {
        const std::vector<Bytes> inputs = roundTripInputs(n);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE("n=" + std::to_string(n) + " kind " + std::to_string(k));
            const Bytes& in = inputs[k];
            // The frame never carries an empty block: filter 7 writes nothing
            // for it, and its decoder needs at least the period byte.
            if (n > 0) {
                ASSERT_EQ(decodePeriod(encodePeriod(in), n), in);
            }
            ASSERT_EQ(decodeTextNumbers(encodeTextNumbers(in), n), in);
            ASSERT_EQ(decodeRunLengths(encodeRunLengths(in), n), in);
        }
    }
}

// ---- filter 7 ---------------------------------------------------------------------

TEST(PeriodFilter, KnownAnswers) {
    // period 1, base 00, no corrections
    EXPECT_EQ(encodePeriod(Bytes(100, 0)), (Bytes{0x01, 0x00, 0x00}));
    EXPECT_TRUE(encodePeriod(Bytes{}).empty());
    Bytes groups;
    for (int i = 0; i < 1000; ++i) groups = cat({groups, {0x41, 0x42, 0x43}});
    groups[500] = 0x58;
    // P = 3, base, K = 1, gap 497 = F1 03 (from position 3), byte 58
    const Bytes expected = {0x03, 0x41, 0x42, 0x43, 0x01, 0xF1, 0x03, 0x58};
    EXPECT_EQ(encodePeriod(groups), expected);
    EXPECT_EQ(decodePeriod(expected, groups.size()), groups);
}

TEST(PeriodFilter, ChoosesTheCheapestPeriodAndTheSmallerOnTies) {
    // Period 2 fits exactly; 4, 6, ... fit too but cost more base bytes.
    Bytes abab;
    for (int i = 0; i < 50; ++i) abab = cat({abab, {'a', 'b'}});
    EXPECT_EQ(encodePeriod(abab), (Bytes{2, 'a', 'b', 0}));
    // abcX repeated: P = 4 costs 4; P = 1..3 mismatch almost everywhere.
    Bytes four;
    for (int i = 0; i < 30; ++i) four = cat({four, text("abcX")});
    EXPECT_EQ(encodePeriod(four), cat({{4}, text("abcX"), {0}}));
    // Two bytes: P = 1 costs 3 * 1 + 1 = 4, P = 2 costs 2; P at most n.
    EXPECT_EQ(encodePeriod(Bytes{5, 6}), (Bytes{2, 5, 6, 0}));
    EXPECT_EQ(encodePeriod(Bytes{9}), (Bytes{1, 9, 0}));
    // Random bytes: any period keeps almost every byte as a correction; the
    // first one reaching the least cost is kept.
    const Bytes noise = oxa::test::filterNoise(5000, 1);
    EXPECT_EQ(decodePeriod(encodePeriod(noise), noise.size()), noise);
}

TEST(PeriodFilter, PeriodAboveLimitOrLengthIsRefused) {
    EXPECT_EQ(messageOf([] { (void)decodePeriod(cat({{65}, Bytes(65, 1), {0}}), 1000); }), kPeriodMessage);
    EXPECT_EQ(messageOf([] { (void)decodePeriod(Bytes{3, 1, 2, 3, 0}, 2); }), kPeriodMessage);
    EXPECT_EQ(decodePeriod(cat({{64}, Bytes(64, 1), {0}}), 64), Bytes(64, 1));
}

TEST(PeriodFilter, MalformedStreams) {
    expectMessages(
        decodePeriod,
        {
            {"empty stream", {}, 5, kTruncatedStreamMessage},
            {"empty stream for n = 0", {}, 0, kTruncatedStreamMessage},
            {"period 0", {0, 0}, 5, kPeriodMessage},
            {"period 65", {65}, 100, kPeriodMessage},
            {"period above n", {5, 1, 2, 3, 4, 5, 0}, 4, kPeriodMessage},
            {"any period for n = 0", {1, 0, 0}, 0, kPeriodMessage},
            {"two of three base bytes", {3, 1, 2}, 10, kTruncatedStreamMessage},
            {"no correction count", {1, 7}, 10, kTruncatedStreamMessage},
            {"count overflows", cat({{1, 7}, kOverflowVarint}), 10, kVarintOverflowMessage},
            {"count not canonical", cat({{1, 7}, kNonCanonicalVarint}), 10, kVarintNonCanonicalMessage},
            {"count above n - P", {1, 7, 10}, 10, kPeriodCorrectionCountMessage},
            {"gap 9 from position 1 of 10", {1, 7, 1, 9, 0xAA}, 10, kPeriodCorrectionMessage},
            {"gap of 2^64 - 1", cat({{1, 7, 1}, varint(~std::uint64_t{0}), {0xAA}}), 10,
             kPeriodCorrectionMessage},
            {"second correction after the last byte",
             {1, 7, 2, 8, 0xAA, 0, 0xBB},
             10,
             kPeriodCorrectionMessage},
            {"correction without its byte", {1, 7, 1, 3}, 10, kTruncatedStreamMessage},
            {"correction without its gap", {1, 7, 2, 3, 0xAA}, 10, kTruncatedStreamMessage},
            {"gap overflows", cat({{1, 7, 1}, kOverflowVarint}), 10, kVarintOverflowMessage},
            {"one byte more", {1, 7, 0, 0}, 10, kTrailingStreamDataMessage},
        });
    // The last possible correction is accepted.
    EXPECT_EQ(decodePeriod(Bytes{1, 7, 1, 8, 0xAA}, 10), cat({Bytes(9, 7), {0xAA}}));
}

// ---- filter 13 ----------------------------------------------------------------------

TEST(TextNumbers, KnownAnswers) {
    // A first 6-digit number of value 8192 or more: its code 16384 needs 3
    // varint bytes, and 1 + 3 + 2 is not below 6.
    EXPECT_EQ(encodeTextNumbers(text("123456")), cat({{12}, text("123456")}));
    EXPECT_EQ(encodeTextNumbers(text("008192")), cat({{12}, text("008192")}));
    // 8191: code 16382 in 2 bytes, T = 13.
    EXPECT_EQ(encodeTextNumbers(text("008191")), (Bytes{13, 0xFE, 0x7F}));
    // Two 8-digit numbers one apart around a comma: token 17 with the code of
    // the value, literal comma, token 17 with code 2.
    const Bytes pair = text("12345678,12345679");
    const Bytes expected = cat({{17}, varint(2 * 12345678), {2, ','}, {17, 2}});
    EXPECT_EQ(encodeTextNumbers(pair), expected);
    EXPECT_EQ(decodeTextNumbers(expected, pair.size()), pair);
    // Leading zeros are kept: ten digits, token 21 with the code of 12345.
    const Bytes padded = text("0000012345");
    EXPECT_EQ(encodeTextNumbers(padded), cat({{21}, varint(2 * 12345)}));
    EXPECT_EQ(decodeTextNumbers(encodeTextNumbers(padded), 10), padded);
    // 25 digits exceed 2^64 - 1 and stay literal; so do runs of 1 or 2 digits.
    const Bytes big = text("1234567890123456789012345");
    EXPECT_EQ(encodeTextNumbers(big), cat({{50}, big}));
    EXPECT_EQ(encodeTextNumbers(text("a12b")), cat({{8}, text("a12b")}));
    // 2^64 - 1 itself fits (20 digits); one more does not.
    EXPECT_EQ(encodeTextNumbers(text("18446744073709551615")), cat({{41}, varint(1)}));
    EXPECT_EQ(encodeTextNumbers(text("18446744073709551616")), cat({{40}, text("18446744073709551616")}));
    // Differences wrap: from 2^64 - 1 down to 1000 is +1001 modulo 2^64.
    const Bytes wrap = text("18446744073709551615 00000001000");
    EXPECT_EQ(encodeTextNumbers(wrap), cat({{41}, varint(1), {2, ' '}, {23}, varint(2 * 1001)}));
    EXPECT_EQ(decodeTextNumbers(encodeTextNumbers(wrap), wrap.size()), wrap);
    // A decreasing number has an odd zigzag code.
    EXPECT_EQ(encodeTextNumbers(text("50000000,49999999")),
              cat({{17}, varint(2 * 50000000), {2, ','}, {17, 1}}));
    EXPECT_TRUE(encodeTextNumbers(Bytes{}).empty());
}

TEST(TextNumbers, MalformedStreams) {
    expectMessages(
        [](const Bytes& s, std::uint64_t n) { return decodeTextNumbers(s, n); },
        {
            {"token 0", {0}, 5, kTextNumberLengthMessage},
            {"token 1", {1}, 5, kTextNumberLengthMessage},
            {"literal longer than n", {12, 'a', 'b', 'c', 'd', 'e', 'f'}, 5, kTextNumberLengthMessage},
            {"number longer than n", {13, 0}, 5, kTextNumberLengthMessage},
            {"second token past n", {4, 'a', 'b', 7, 0}, 4, kTextNumberLengthMessage},
            {"literal of 5 with 3 bytes", {10, 'a', 'b', 'c'}, 5, kTruncatedStreamMessage},
            {"number without its code", {7}, 3, kTruncatedStreamMessage},
            {"no token at all", {}, 3, kTruncatedStreamMessage},
            {"1000 in 3 digits", cat({{7}, varint(2 * 1000)}), 3, kTextNumberWidthMessage},
            {"a negative first value is a 20-digit number", {7, 1}, 3, kTextNumberWidthMessage},
            {"token head overflows", kOverflowVarint, 3, kVarintOverflowMessage},
            {"code not canonical", cat({{7}, kNonCanonicalVarint}), 3, kVarintNonCanonicalMessage},
            {"one byte more", {6, '1', '2', '3', 0}, 3, kTrailingStreamDataMessage},
            {"n = 0 takes only an empty stream", {2, 'a'}, 0, kTrailingStreamDataMessage},
        });
    // The widest value that fits in its width, padded: 999 in 3, 7 in 3.
    EXPECT_EQ(decodeTextNumbers(cat({{7}, varint(2 * 999)}), 3), text("999"));
    EXPECT_EQ(decodeTextNumbers(Bytes{7, 14}, 3), text("007"));
}

// ---- filter 16 ----------------------------------------------------------------------

TEST(RunLengths, KnownAnswers) {
    // 2 * 10 + 1 = 0x15
    EXPECT_EQ(encodeRunLengths(Bytes(10, 0x41)), (Bytes{0x15, 0x41}));
    EXPECT_EQ(encodeRunLengths(Bytes{0x41, 0x41, 0x41, 0x42}), (Bytes{0x08, 0x41, 0x41, 0x41, 0x42}));
    // Literal, run of 4, literal; a run of 200 needs a two-byte head (401).
    EXPECT_EQ(encodeRunLengths(Bytes{1, 2, 2, 2, 2, 3}), (Bytes{2, 1, 9, 2, 2, 3}));
    EXPECT_EQ(encodeRunLengths(Bytes(200, 9)), (Bytes{0x91, 0x03, 9}));
    EXPECT_TRUE(encodeRunLengths(Bytes{}).empty());
}

TEST(RunLengths, MalformedStreams) {
    expectMessages([](const Bytes& s, std::uint64_t n) { return decodeRunLengths(s, n); },
                   {
                       {"token 0", {0}, 5, kRunLengthMessage},
                       {"token 1", {1}, 5, kRunLengthMessage},
                       {"run longer than n", {13, 7}, 5, kRunLengthMessage},
                       {"literal longer than n", {12, 1, 2, 3, 4, 5, 6}, 5, kRunLengthMessage},
                       {"run past the bytes still expected", {9, 7, 5, 7}, 5, kRunLengthMessage},
                       {"run without its byte", {9}, 4, kTruncatedStreamMessage},
                       {"literal of 4 with 2 bytes", {8, 1, 2}, 4, kTruncatedStreamMessage},
                       {"no token at all", {}, 4, kTruncatedStreamMessage},
                       {"token head overflows", kOverflowVarint, 4, kVarintOverflowMessage},
                       {"token head not canonical", kNonCanonicalVarint, 4, kVarintNonCanonicalMessage},
                       {"one byte more", {9, 7, 0}, 4, kTrailingStreamDataMessage},
                       {"n = 0 takes only an empty stream", {3, 7}, 0, kTrailingStreamDataMessage},
                   });
    EXPECT_EQ(decodeRunLengths(Bytes{9, 7, 2, 8}, 5), (Bytes{7, 7, 7, 7, 8}));
}

TEST(TokenFilters, TicksPassThrough) {
    struct Stop {};
    const FilterTick stop = [] { throw Stop{}; };
    const Bytes input = numberText(70000, 1);
    EXPECT_THROW((void)encodePeriod(input, stop), Stop);
    EXPECT_THROW((void)encodeTextNumbers(input, stop), Stop);
    EXPECT_THROW((void)encodeRunLengths(input, stop), Stop);
    EXPECT_THROW((void)decodeTextNumbers(encodeTextNumbers(input), input.size(), stop), Stop);
    EXPECT_THROW((void)decodeRunLengths(encodeRunLengths(input), input.size(), stop), Stop);
    int ticks = 0;
    (void)encodeRunLengths(Bytes(3 * 65536, 1), [&] { ++ticks; });
    EXPECT_EQ(ticks, 1 + 3);  // pos 0, then run lengths 65536, 131072, 196608
    // The decoders tick at the start and once the output passes 65536 bytes,
    // not once per token.
    ticks = 0;
    (void)decodeTextNumbers(encodeTextNumbers(input), input.size(), [&] { ++ticks; });
    EXPECT_EQ(ticks, 2);
    ticks = 0;
    (void)decodeRunLengths(encodeRunLengths(input), input.size(), [&] { ++ticks; });
    EXPECT_EQ(ticks, 2);
}

}  // namespace

// The binary arithmetic coder: hand-computed streams, round trips over random
// decisions and probabilities, the clamp of probability 0, and every decoder
// message.
#include "codecs/arithmetic_coder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_message.h"

namespace oxa::advanced {
// Sets registers that no byte stream can produce (the decoder keeps
// low <= code <= high by construction), to reach the damaged-interval check.
struct ArithmeticDecoderTestPeer {
    static void setRegisters(ArithmeticDecoder& d, std::uint32_t low, std::uint32_t high,
                             std::uint32_t code) {
        d.low_ = low;
        d.high_ = high;
        d.code_ = code;
    }
};
}  // namespace oxa::advanced

namespace {

using oxa::advanced::ArithmeticDecoder;
using oxa::advanced::ArithmeticEncoder;
using Bytes = std::vector<std::uint8_t>;

using oxa::test::messageOf;

struct Decision {
    std::uint32_t bit;
    std::uint32_t probability;
};

Bytes encodeAll(const std::vector<Decision>& decisions) {
    ArithmeticEncoder encoder;
    for (const Decision& d : decisions) encoder.encodeBit(d.bit, d.probability);
    return encoder.finish();
}

TEST(ArithmeticCoder, HandComputedStreams) {
    struct Case {
        const char* what;
        std::vector<Decision> decisions;
        Bytes stream;
    };
    const std::vector<Case> cases = {
        // Nothing coded: the flush writes low = 0.
        {"empty", {}, {0x00, 0x00, 0x00, 0x00}},
        // split = (0xFFFFFFFF * 0x8000) >> 16 = 0x7FFFFFFF; a one sets
        // low = 0x80000000; top bytes 0x80 / 0xFF differ, nothing shifts.
        {"one at one half", {{1, 0x8000}}, {0x80, 0x00, 0x00, 0x00}},
        // A zero keeps low = 0: high = 0x7FFFFFFF.
        {"zero at one half", {{0, 0x8000}}, {0x00, 0x00, 0x00, 0x00}},
        // split = 0xFFFFFFFF * 1 >> 16 = 0xFFFF; a zero sets high = 0xFFFF,
        // which shares two top bytes with low = 0: two bytes 00 shift out.
        {"zero at 65535", {{0, 65535}}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // A one there: low = 0x10000, high = 0xFFFFFFFF; nothing shifts and
        // the flush writes 00 01 00 00.
        {"one at 65535", {{1, 65535}}, {0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeAll(c.decisions), c.stream) << c.what;
        ArithmeticDecoder decoder(c.stream);
        for (const Decision& d : c.decisions) EXPECT_EQ(decoder.decodeBit(d.probability), d.bit) << c.what;
        EXPECT_NO_THROW(decoder.finish()) << c.what;
        EXPECT_EQ(decoder.position(), c.stream.size()) << c.what;
    }
}

TEST(ArithmeticCoder, RoundTripsRandomDecisions) {
    std::uint64_t seed = 99;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(seed >> 32);
    };
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Decision> decisions(5000);
        for (Decision& d : decisions) {
            const std::uint32_t kind = next() % 4;
            // Extremes, the OXA-1 limits, and anything in between.
            d.probability = kind == 0   ? (next() & 1 ? 1u : 65535u)
                            : kind == 1 ? (next() & 1 ? 16u : 65520u)
                                        : 1 + next() % 65535;
            // Mostly the likely decision, sometimes the unlikely one.
            const bool likelyOne = d.probability >= 0x8000;
            d.bit = (next() % 10 == 0) ? !likelyOne : likelyOne;
        }
        const Bytes stream = encodeAll(decisions);
        ArithmeticDecoder decoder(stream);
        for (std::size_t i = 0; i < decisions.size(); ++i)
            ASSERT_EQ(decoder.decodeBit(decisions[i].probability), decisions[i].bit) << trial << " " << i;
        EXPECT_NO_THROW(decoder.finish());
    }
}

TEST(ArithmeticCoder, LongRunsAtTheExtremeProbability) {
    // A third of the decisions are the unlikely zero at p = 65535: each
    // costs 16 bits and leaves the interval near byte boundaries; the round
    // trip must hold throughout.
    std::vector<Decision> decisions;
    for (int i = 0; i < 20000; ++i) decisions.push_back({static_cast<std::uint32_t>(i % 3 == 0), 65535});
    const Bytes stream = encodeAll(decisions);
    ArithmeticDecoder decoder(stream);
    for (const Decision& d : decisions) ASSERT_EQ(decoder.decodeBit(d.probability), d.bit);
    EXPECT_NO_THROW(decoder.finish());
}

TEST(ArithmeticCoder, ProbabilityZeroCountsAsOne) {
    // With p = 0 a one would set low = high + 1; both sides clamp to 1.
    const Bytes withZero = encodeAll({{1, 0}, {0, 0}, {1, 0}});
    EXPECT_EQ(withZero, encodeAll({{1, 1}, {0, 1}, {1, 1}}));
    ArithmeticDecoder decoder(withZero);
    EXPECT_EQ(decoder.decodeBit(0), 1u);
    EXPECT_EQ(decoder.decodeBit(0), 0u);
    EXPECT_EQ(decoder.decodeBit(0), 1u);
    EXPECT_NO_THROW(decoder.finish());
}

TEST(ArithmeticCoder, FinishHandsOverTheOutput) {
    ArithmeticEncoder encoder;
    encoder.encodeBit(0, 65535);
    EXPECT_EQ(encoder.size(), 2u);  // the two bytes of the hand case above
    const Bytes out = encoder.finish();
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(encoder.size(), 0u);
}

TEST(ArithmeticCoder, DecoderMessages) {
    // Fewer than four bytes cannot fill the code register.
    for (std::size_t n = 0; n < 4; ++n) {
        const Bytes shortStream(n, 0x00);
        EXPECT_EQ(messageOf([&] { ArithmeticDecoder d(shortStream); }), "Ungueltiger OXA-Datenstrom.") << n;
    }
    // A zero at p = 65535 shifts two bytes: with only the four register
    // bytes there is nothing left to shift in.
    const Bytes four = {0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(messageOf([&] {
                  ArithmeticDecoder d(four);
                  d.decodeBit(65535);
              }),
              "OXA-Datenstrom ist abgeschnitten.");
    // One byte more than the flush: not consumed exactly.
    const Bytes five = {0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(messageOf([&] { ArithmeticDecoder(five).finish(); }), "OXA-Abschluss stimmt nicht ueberein.");
    // Code 1 after no decision: low is 0.
    const Bytes codeOne = {0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(messageOf([&] { ArithmeticDecoder(codeOne).finish(); }),
              "OXA-Abschluss stimmt nicht ueberein.");
    // Registers with code below low or above high.
    for (const auto& [low, high, code] :
         {std::tuple{0x100u, 0x01FFFFFFu, 0xFFu}, {0u, 0x00FFFFFFu, 0x01000000u}}) {
        ArithmeticDecoder d(four);
        oxa::advanced::ArithmeticDecoderTestPeer::setRegisters(d, low, high, code);
        EXPECT_EQ(messageOf([&] { d.decodeBit(0x8000); }), "Beschaedigtes OXA-Intervall.");
    }
}

TEST(ArithmeticCoder, NoByteStreamLeavesTheInterval) {
    // The decoder keeps low <= code <= high for any input: damaged streams
    // end in the truncation or end check, never in the interval check.
    std::uint64_t seed = 5;
    for (int trial = 0; trial < 200; ++trial) {
        Bytes stream(4 + trial % 40);
        for (auto& b : stream) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<std::uint8_t>(seed >> 56);
        }
        const std::string message = messageOf([&] {
            ArithmeticDecoder d(stream);
            for (int i = 0; i < 4000; ++i) d.decodeBit(1 + (i * 7919) % 65535);
        });
        EXPECT_EQ(message, "OXA-Datenstrom ist abgeschnitten.") << trial;
    }
}

}  // namespace

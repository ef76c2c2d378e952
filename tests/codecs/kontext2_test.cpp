// "Kontext-2": frozen streams, agreement with the literal reference model in
// both directions, round trips, every decoder message in check order, and
// the progress callable (its calls and cancelling through it).
#include "codecs/kontext2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "base/sha256.h"
#include "codecs/arithmetic_coder.h"
#include "codecs/kontext2_model.h"
#include "codecs/oxa1.h"
#include "kontext2_reference_model.h"
#include "context_mixing_checks.h"
#include "oxa1_test_data.h"
#include "support/error_message.h"

namespace {

using oxa::advanced::decodeContext2;
using oxa::advanced::encodeContext2;
using oxa::test::messageOf;
using oxa::test::randomBytes;
using oxa::test::referenceDecodeContext2;
using oxa::test::referenceEncodeContext2;
using oxa::test::textBytes;
using Bytes = std::vector<std::uint8_t>;

std::string digestOf(const Bytes& bytes) { return oxa::toHex(oxa::sha256(bytes.data(), bytes.size())); }

// Fast and reference coder must agree on the stream, and both decoders on
// the bytes.
void expectBothCoders(const Bytes& input, const Bytes& stream) {
    EXPECT_EQ(encodeContext2(input), stream);
    EXPECT_EQ(referenceEncodeContext2(input), stream);
    EXPECT_EQ(decodeContext2(stream, input.size()), input);
    EXPECT_EQ(referenceDecodeContext2(stream, input.size()), input);
}

// Inputs that stress each model part: runs, a period of 5 (match model), a
// period of 40 (longer than every context), every byte value in turn,
// incompressible bytes, text.
std::vector<std::pair<std::string, Bytes>> varietyInputs(std::size_t n) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    inputs.emplace_back("zeros", Bytes(n, 0x00));
    inputs.emplace_back("ones", Bytes(n, 0xFF));
    Bytes period5(n), period40(n), values(n), runs(n);
    const Bytes record = randomBytes(40, 17);
    for (std::size_t i = 0; i < n; ++i) {
        period5[i] = static_cast<std::uint8_t>("abcde"[i % 5]);
        period40[i] = record[i % 40];
        values[i] = static_cast<std::uint8_t>(i);
        runs[i] = static_cast<std::uint8_t>((i / 37) * 11);
    }
    inputs.emplace_back("period 5", period5);
    inputs.emplace_back("period 40", period40);
    inputs.emplace_back("all values", values);
    inputs.emplace_back("runs of 37", runs);
    inputs.emplace_back("random", randomBytes(n, n + 1));
    inputs.emplace_back("text", textBytes(n, n + 2));
    return inputs;
}

Bytes allValuesTwice() {
    Bytes bytes(512);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(Context2, ShortGoldenStreams) {
    struct Case {
        Bytes input;
        Bytes stream;
    };
    // The first byte is coded at p = 0x8000 per bit and comes out verbatim;
    // nine 0x41 bytes reach the 8-byte context with the ninth.
    const std::vector<Case> cases = {
        {{}, {0x00, 0x00, 0x00, 0x00}},
        {{0x61}, {0x61, 0x00, 0x00, 0x00, 0x00}},
        {{0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41},
         {0x41, 0x41, 0x49, 0x3F, 0x30, 0x90, 0x11, 0xDC, 0xE9, 0xFB, 0x74}},
        {{0x61, 0x20, 0x69, 0x73, 0x20, 0x6F, 0x66, 0x20, 0x72, 0x61, 0x6E, 0x67},
         {0x61, 0x20, 0x6A, 0x1F, 0x1A, 0x91, 0x20, 0x0D, 0xC7, 0x1E, 0xEC, 0xB1, 0xAE, 0x23, 0xFF}},
        {{0x1C, 0x53, 0xBC, 0x58, 0x9E, 0x61, 0x80, 0x7B, 0x8D, 0xB3},
         {0x1C, 0x54, 0x3D, 0x0B, 0x8E, 0x23, 0x76, 0x42, 0x0A, 0xD1, 0xDE, 0x30, 0x13}},
    };
    for (const Case& c : cases) expectBothCoders(c.input, c.stream);
}

TEST(Context2, GoldenStreamDigests) {
    struct Case {
        const char* what;
        Bytes input;
        std::size_t streamBytes;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"text 4095", textBytes(4095, 11), 2442,
         "5ef1640be97cbe75a7e18dd517008b0722f22e07e2c8157783a82ca040226c9a"},
        {"text 4096", textBytes(4096, 11), 2443,
         "0440fe466234dd83af5aff0d421eb900e64fb0f0c9a1533989ae5e4647645a03"},
        {"text 4097", textBytes(4097, 11), 2444,
         "47ead7bdbe8597d88f93febf145c28fb30b73c5e4b6ef0a381b0dd270c4eb531"},
        {"all values twice", allValuesTwice(), 408,
         "ea36d89e9d3e5553e2561dfbfdc93b3e98d800724b6132aa2bbca3eb0e7f2fc9"},
        {"random 65536", randomBytes(65536, 5), 65578,
         "f7acf927257dd02a0874a4a441695cbb87764d3aa20f25f65dea71a840da42ae"},
        {"zeros 70000", Bytes(70000, 0x00), 50,
         "cc2786e1f9910a9d811400edcddaf7075195f7a16b216dcbefba3bc7c4f2ae51"},
        {"text 300000", textBytes(300000, 13), 105269,
         "7417dff6a7dad7b2a229a695eab955948d9fb0a0d30baa2bd79ae37a8c3178d8"},
    };
    for (const Case& c : cases) {
        const Bytes fast = encodeContext2(c.input);
        EXPECT_EQ(fast.size(), c.streamBytes) << c.what;
        EXPECT_EQ(digestOf(fast), c.digest) << c.what;
        EXPECT_EQ(digestOf(referenceEncodeContext2(c.input)), c.digest) << c.what;
        EXPECT_EQ(decodeContext2(fast, c.input.size()), c.input) << c.what;
        EXPECT_EQ(referenceDecodeContext2(fast, c.input.size()), c.input) << c.what;
    }
}

TEST(Context2, AgreesWithTheReferenceOnManySizes) {
    // Around each context span (8, 16, 32 bytes), the byte tree (256), the
    // progress interval (4096) and beyond.
    const std::size_t sizes[] = {0,  1,  2,  3,  4,  5,   7,   8,   9,    15,   16,   17,   31,
                                 32, 33, 34, 63, 64, 255, 256, 257, 1000, 4095, 4097, 8193, 20000};
    for (std::size_t n : sizes) {
        for (const auto& [what, input] : varietyInputs(n)) {
            const Bytes stream = encodeContext2(input);
            ASSERT_EQ(stream, referenceEncodeContext2(input)) << what << " " << n;
            ASSERT_EQ(decodeContext2(stream, n), input) << what << " " << n;
        }
    }
}

TEST(Context2, ReferenceDecoderAgreesOnLargerText) {
    const Bytes input = textBytes(100000, 23);
    const Bytes stream = encodeContext2(input);
    // The long contexts start at 0x8000 and pull a confident first stage
    // towards one half: on text without long repeats the stream is larger
    // than OXA-1's (this text: OXA-1 about a fifth of the input).
    EXPECT_LT(stream.size(), input.size() / 2);
    EXPECT_EQ(referenceDecodeContext2(stream, input.size()), input);
}

TEST(Context2, FirstEightBytesCodeLikeOxa1) {
    // Before byte 8 only the first stage feeds the second mixer, and its
    // weight alone gives p = q0: the stream is the OXA-1 stream. From byte
    // 8 on the 8-byte context joins in.
    for (const auto& [what, input] : varietyInputs(12)) {
        for (std::size_t n = 0; n <= 8; ++n) {
            const Bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(encodeContext2(prefix), oxa::advanced::encodeOxa1(prefix)) << what << " " << n;
        }
    }
    const Bytes text = textBytes(9, 3);
    EXPECT_NE(encodeContext2(text), oxa::advanced::encodeOxa1(text));
}

TEST(Context2, EmptyBlock) {
    EXPECT_EQ(encodeContext2(Bytes{}), (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(decodeContext2(Bytes{0x00, 0x00, 0x00, 0x00}, 0), Bytes{});
}

TEST(Context2, DecoderMessagesInCheckOrder) {
    const Bytes input = textBytes(5000, 31);
    const Bytes stream = encodeContext2(input);
    Bytes appended = stream;
    appended.push_back(0x00);
    const Bytes fourZeros = {0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* what;
        Bytes coded;
        std::uint64_t size;
        const char* message;
    };
    // One row per check, in the order the decoder makes them; each row also
    // breaks no check after its own where it can. "Beschaedigtes
    // OXA-Intervall." cannot come from any byte stream (every decision keeps
    // low <= code <= high); the arithmetic coder's tests reach it by setting
    // the registers, and the damaged-stream test below never sees it.
    const std::vector<Case> cases = {
        // Size first: even a stream too short to start is refused for it.
        {"size 2^24 + 1, no bytes", {}, (std::uint64_t{1} << 24) + 1, "Erweiterter OXA-Block zu gross."},
        {"size above 2^24", stream, (std::uint64_t{1} << 24) + 1, "Erweiterter OXA-Block zu gross."},
        {"huge size", fourZeros, ~std::uint64_t{0}, "Erweiterter OXA-Block zu gross."},
        {"no bytes", {}, 0, "Ungueltiger OXA-Datenstrom."},
        {"three bytes", {0x00, 0x00, 0x00}, 1, "Ungueltiger OXA-Datenstrom."},
        // The largest size passes the size check; the four bytes run out.
        {"size 2^24, four bytes", fourZeros, std::uint64_t{1} << 24, "OXA-Datenstrom ist abgeschnitten."},
        {"size one over", stream, input.size() + 1, "OXA-Datenstrom ist abgeschnitten."},
        {"size one short", stream, input.size() - 1, "OXA-Abschluss stimmt nicht ueberein."},
        {"one byte appended", appended, input.size(), "OXA-Abschluss stimmt nicht ueberein."},
        {"empty block, code not low", {0x00, 0x00, 0x00, 0x01}, 0, "OXA-Abschluss stimmt nicht ueberein."},
        {"empty block, five bytes",
         {0x00, 0x00, 0x00, 0x00, 0x00},
         0,
         "OXA-Abschluss stimmt nicht ueberein."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { decodeContext2(c.coded, c.size); }), c.message) << c.what;
        EXPECT_EQ(messageOf([&] { referenceDecodeContext2(c.coded, c.size); }), c.message) << c.what;
    }
    // One byte removed: the decoder runs out or the end check fails.
    const Bytes shortened(stream.begin(), stream.end() - 1);
    const std::string removed = messageOf([&] { decodeContext2(shortened, input.size()); });
    EXPECT_TRUE(removed == "OXA-Datenstrom ist abgeschnitten." ||
                removed == "OXA-Abschluss stimmt nicht ueberein.")
        << removed;
}

TEST(Context2, DecodedSizeOffByOneFails) {
    // One byte more runs out of input or leaves the end state wrong; one
    // byte less leaves input unread.
    for (std::size_t n : {1, 8, 9, 40, 5000}) {
        for (const Bytes& input : {textBytes(n, n), randomBytes(n, n)}) {
            const Bytes stream = encodeContext2(input);
            const std::string over = messageOf([&] { decodeContext2(stream, n + 1); });
            EXPECT_TRUE(over == "OXA-Datenstrom ist abgeschnitten." ||
                        over == "OXA-Abschluss stimmt nicht ueberein.")
                << n << ": " << over;
            EXPECT_EQ(over, messageOf([&] { referenceDecodeContext2(stream, n + 1); })) << n;
            EXPECT_EQ(messageOf([&] { decodeContext2(stream, n - 1); }),
                      "OXA-Abschluss stimmt nicht ueberein.")
                << n;
        }
    }
}

TEST(Context2, ZeroBlockStreamAlsoDecodesToOneZeroMore) {
    // The stream stores no length: while code and low are both 0 a very
    // certain zero byte needs no input, so the stream of n zero bytes is
    // also a stream of n + 1 zero bytes (and of n - 1). The caller's size
    // decides; the pack digests check the bytes.
    const Bytes zeros(5000, 0x00);
    const Bytes stream = encodeContext2(zeros);
    EXPECT_EQ(decodeContext2(stream, 5001), Bytes(5001, 0x00));
    EXPECT_EQ(referenceDecodeContext2(stream, 5001), Bytes(5001, 0x00));
    EXPECT_EQ(decodeContext2(stream, 4999), Bytes(4999, 0x00));
}

TEST(Context2, DamagedStreamsBehaveLikeTheReference) {
    // A changed byte decodes to other bytes or fails; the fast decoder must
    // give exactly the reference's bytes or message.
    const Bytes input = textBytes(3000, 41);
    const Bytes stream = encodeContext2(input);
    std::uint64_t seed = 3;
    for (int trial = 0; trial < 60; ++trial) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        Bytes damaged = stream;
        damaged[(seed >> 33) % damaged.size()] ^= static_cast<std::uint8_t>(1 + (seed >> 56) % 255);
        Bytes fastBytes, referenceBytes;
        const std::string fastMessage = messageOf([&] { fastBytes = decodeContext2(damaged, input.size()); });
        const std::string referenceMessage =
            messageOf([&] { referenceBytes = referenceDecodeContext2(damaged, input.size()); });
        EXPECT_EQ(fastMessage, referenceMessage) << trial;
        EXPECT_NE(fastMessage, "Beschaedigtes OXA-Intervall.") << trial;
        EXPECT_EQ(fastBytes, referenceBytes) << trial;
    }
}

TEST(Context2, EncoderRefusesBlocksAbove16MiB) {
    const Bytes tooLarge((std::size_t{1} << 24) + 1, 0x00);
    EXPECT_EQ(messageOf([&] { encodeContext2(tooLarge); }), "Erweiterter OXA-Block zu gross.");
}

TEST(Context2, ProgressEvery4096Bytes) {
    oxa::test::expectProgressEvery4096Bytes(
        [](const Bytes& input, const auto& progress) { return encodeContext2(input, progress); },
        [](const Bytes& stream, std::uint64_t n, const auto& progress) { return decodeContext2(stream, n, progress); },
        true);
}

TEST(Context2, ThrowingProgressAbandonsTheCall) {
    const Bytes input = textBytes(20000, 61);
    const Bytes stream = encodeContext2(input);
    std::vector<std::uint64_t> positions;
    const auto cancelAt8192 = [&](std::uint64_t position, std::uint64_t) {
        positions.push_back(position);
        if (position == 8192) throw oxa::Cancelled();
    };
    EXPECT_THROW(encodeContext2(input, cancelAt8192), oxa::Cancelled);
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 4096, 8192}));
    positions.clear();
    try {
        decodeContext2(stream, input.size(), cancelAt8192);
        ADD_FAILURE() << "not cancelled";
    } catch (const oxa::Cancelled& e) {
        EXPECT_STREQ(e.what(), "Vorgang abgebrochen.");
    }
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 4096, 8192}));
    // Any other error passes through the same way, and a later call starts afresh.
    EXPECT_EQ(messageOf([&] {
                  encodeContext2(input, [](std::uint64_t, std::uint64_t) { throw std::runtime_error("x"); });
              }),
              "x");
    EXPECT_EQ(encodeContext2(input), stream);
}

TEST(Context2, PortableLearningGivesTheSameStreams) {
    // The first stage learns with vector instructions where the processor
    // has them; the portable steps must give identical streams.
    struct RestoreVectorPath {
        ~RestoreVectorPath() { oxa::advanced::detail::setOxa1ForcePortable(false); }
    } restore;
    for (const auto& [what, input] : varietyInputs(9000)) {
        oxa::advanced::detail::setOxa1ForcePortable(false);
        const Bytes vector = encodeContext2(input);
        oxa::advanced::detail::setOxa1ForcePortable(true);
        const Bytes portable = encodeContext2(input);
        EXPECT_EQ(portable, vector) << what;
        EXPECT_EQ(decodeContext2(vector, input.size()), input) << what;
        oxa::advanced::detail::setOxa1ForcePortable(false);
        EXPECT_EQ(decodeContext2(portable, input.size()), input) << what;
    }
}

TEST(Context2, ReciprocalQuotientIsExact) {
    // The mixers divide by multiplying with ceil(2^64 / d): exact for every
    // 32-bit numerator. Checked on each divisor a weight sum can take and the
    // numerators on both sides of its quotient steps, up to 2^32 - 1.
    const std::uint32_t largestSum = 5 * oxa::advanced::oxa1::kMaxWeight;
    for (std::uint32_t d = 2; d <= largestSum; ++d) {
        const std::uint64_t r = oxa::advanced::kontext2::reciprocalOf(d);
        for (const std::uint64_t q : {std::uint64_t{1}, std::uint64_t{16}, std::uint64_t{65520},
                                      std::uint64_t{65535}, std::uint64_t{0xFFFFFFFFu} / d}) {
            for (const std::uint64_t n : {q * d - 1, q * d, q * d + d - 1}) {
                if (n > std::uint64_t{0xFFFFFFFFu}) continue;
                const auto quotient =
                    static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * r) >> 64);
                ASSERT_EQ(quotient, n / d) << n << " / " << d;
            }
        }
    }
}

TEST(Context2, ModelInterfaceCodesTheSameStream) {
    // The plain per-bit interface with the shared arithmetic coder gives the
    // same stream as encodeContext2, its probabilities stay in 16..65520,
    // and its first stage is the OXA-1 model bit for bit.
    const Bytes input = [] {
        Bytes bytes = textBytes(6000, 71);
        bytes.insert(bytes.end(), 3000, 0x00);
        return bytes;
    }();
    oxa::advanced::Context2Model model;
    oxa::advanced::Oxa1Model oxa1;
    oxa::advanced::ArithmeticEncoder encoder;
    std::uint32_t lowest = 65536, highest = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        model.beginByte(input.data(), i);
        oxa1.beginByte(input.data(), i);
        for (int b = 7; b >= 0; --b) {
            const std::uint32_t bit = (input[i] >> b) & 1;
            const std::uint32_t p = model.predict();
            ASSERT_EQ(model.firstStagePrediction(), oxa1.predict()) << i;
            if (i < 8) {
                ASSERT_EQ(p, model.firstStagePrediction()) << i;
            }
            lowest = std::min(lowest, p);
            highest = std::max(highest, p);
            encoder.encodeBit(bit, p);
            model.update(bit);
            oxa1.update(bit);
        }
    }
    EXPECT_EQ(encoder.finish(), encodeContext2(input));
    EXPECT_EQ(lowest, 16u);
    EXPECT_LE(highest, 65520u);
}

}  // namespace

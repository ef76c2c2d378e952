// "OXA-1": frozen streams, agreement with the literal reference model in
// both directions, round trips, every decoder message, and the progress
// callable (its calls and cancelling through it).
#include "codecs/oxa1.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codecs/arithmetic_coder.h"
#include "codecs/oxa1_model.h"
#include "base/records.h"
#include "base/sha256.h"
#include "oxa1_reference_model.h"
#include "context_mixing_checks.h"
#include "oxa1_test_data.h"
#include "support/error_message.h"

namespace {

using oxa::advanced::decodeOxa1;
using oxa::advanced::encodeOxa1;
using oxa::test::randomBytes;
using oxa::test::referenceDecodeOxa1;
using oxa::test::referenceEncodeOxa1;
using oxa::test::textBytes;
using Bytes = std::vector<std::uint8_t>;

// Hashing the whole stream lets a long golden stream be pinned by one hex string; its length is
// checked on its own, so a wrong size and wrong content show up as separate failures.
std::string digestOf(const Bytes& bytes) { return oxa::toHex(oxa::sha256(bytes.data(), bytes.size())); }

using oxa::test::messageOf;

// Fast and reference coder must agree on the stream, and both decoders on
// the bytes.
void expectBothCoders(const Bytes& input, const Bytes& stream) {
    // Both encoders are compared with the given stream, and both decoders decode that stream
    // rather than either encoder's output, so a broken encoder cannot hide a broken decoder; the
    // decoded length always comes from input.size().
    EXPECT_EQ(encodeOxa1(input), stream);
    EXPECT_EQ(referenceEncodeOxa1(input), stream);
    EXPECT_EQ(decodeOxa1(stream, input.size()), input);
    EXPECT_EQ(referenceDecodeOxa1(stream, input.size()), input);
}

TEST(Oxa1, ShortGoldenStreams) {
    struct Case {
        Bytes input;
        Bytes stream;
    };
    // Every first byte is coded at p = 0x8000 per bit (fresh nodes, fresh
    // mixer sets), so it comes out verbatim, followed by the coder's bytes.
    const std::vector<Case> cases = {
        {{}, {0x00, 0x00, 0x00, 0x00}},
        {{0x61}, {0x61, 0x00, 0x00, 0x00, 0x00}},
        {{0x61, 0x20}, {0x61, 0x1F, 0xFF, 0xE0, 0x00}},
        {{0x61, 0x20, 0x69}, {0x61, 0x20, 0x69, 0xA9, 0x58, 0x2B}},
        {{0x61, 0x20, 0x69, 0x73}, {0x61, 0x20, 0x6A, 0x1E, 0xF9, 0x1B, 0x22}},
        {{0x61, 0x20, 0x69, 0x73, 0x20}, {0x61, 0x20, 0x6A, 0x1F, 0x1A, 0x18, 0x4C, 0x00}},
        {{0x1C, 0x53, 0xBC, 0x58, 0x9E}, {0x1C, 0x54, 0x3D, 0x0B, 0x8D, 0xC2, 0x40, 0x28}},
    };
    // These assertions tie the frozen inputs to the generators: if textBytes or randomBytes ever
    // produced other bytes, the test stops here instead of reporting wrong streams for inputs that
    // no longer match.
    ASSERT_EQ(textBytes(5, 7), cases[5].input);
    ASSERT_EQ(randomBytes(5, 3), cases[6].input);
    for (const Case& c : cases) expectBothCoders(c.input, c.stream);
}

TEST(Oxa1, GoldenStreamDigests) {
    struct Case {
        const char* what;
        Bytes input;
        std::size_t streamBytes;
        const char* digest;
    };
    // The three text sizes sit on either side of 4096 and all expect 1524 stream bytes; the random
    // case expects 65603 bytes, 67 more than its 65536 input bytes, since incompressible bytes
    // cannot shrink.
    const std::vector<Case> cases = {
        {"text 4095", textBytes(4095, 11), 1524,
         "a9eac5dd17c42a270e56a640b2ac37c893bb0bc40330868eca1718a5bdef5e26"},
        {"text 4096", textBytes(4096, 11), 1524,
         "8ec51d967fefd4d798b62bfbd14c9775b29fdf593d6f7aab95a5bab882cef285"},
        {"text 4097", textBytes(4097, 11), 1524,
         "ad301944d37d4562ea8e1f0bde0f980aa4b121351a4201101438fcd1d1f74fe7"},
        {"random 65536", randomBytes(65536, 5), 65603,
         "9efe4b2d68fec712fbb5010755c36cb12ed19c969efd93d9c2e34a112f07c11e"},
        {"text 300000", textBytes(300000, 13), 57881,
         "e8de9ccadf51221ce07ac08b742312bddfe2140ba28db7578d168ec22b6eceac"},
    };
    for (const Case& c : cases) {
        const Bytes fast = encodeOxa1(c.input);
        EXPECT_EQ(fast.size(), c.streamBytes) << c.what;
        EXPECT_EQ(digestOf(fast), c.digest) << c.what;
        // The reference stream is compared only by digest, which is enough because the fast
        // stream's digest is already pinned to the same value.
        const Bytes reference = referenceEncodeOxa1(c.input);
        EXPECT_EQ(digestOf(reference), c.digest) << c.what;
        EXPECT_EQ(decodeOxa1(fast, c.input.size()), c.input) << c.what;
        EXPECT_EQ(referenceDecodeOxa1(fast, c.input.size()), c.input) << c.what;
    }
}

// Inputs that stress each model part: runs (order-0/1 certainty), a period
// of 5 bytes (match model from byte 4 on), a period longer than the match
// context, incompressible bytes, and text.
std::vector<std::pair<std::string, Bytes>> varietyInputs(std::size_t n) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    inputs.emplace_back("zeros", Bytes(n, 0x00));
    inputs.emplace_back("ones", Bytes(n, 0xFF));
    Bytes period5(n), period300(n), ramp(n);
    // The fixed seed 17 gives period300 the same 300 random bytes at every size, so the period is
    // longer than the match context yet identical across runs.
    const Bytes block = randomBytes(300, 17);
    for (std::size_t i = 0; i < n; ++i) {
        period5[i] = static_cast<std::uint8_t>("abcde"[i % 5]);
        period300[i] = block[i % 300];
        // The byte steps by 7 and gains 1 every 256 bytes, truncated to 8 bits: i = 37 gives 259 &
        // 0xFF = 3, and i = 256 gives (1792 + 1) & 0xFF = 1.
        ramp[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    inputs.emplace_back("period 5", period5);
    inputs.emplace_back("period 300", period300);
    inputs.emplace_back("ramp", ramp);
    // Seeds derived from n give every size different random and text bytes instead of prefixes of
    // one sequence.
    inputs.emplace_back("random", randomBytes(n, n + 1));
    inputs.emplace_back("text", textBytes(n, n + 2));
    return inputs;
}

TEST(Oxa1, AgreesWithTheReferenceOnManySizes) {
    std::vector<std::size_t> sizes;
    // Every size from 0 to 12 covers the shortest streams byte by byte; the list below adds sizes
    // on either side of 256, 4096 and 8192.
    for (std::size_t n = 0; n <= 12; ++n) sizes.push_back(n);
    for (std::size_t n : {17, 31, 64, 255, 256, 257, 1000, 4095, 4097, 8193, 20000}) sizes.push_back(n);
    for (std::size_t n : sizes) {
        for (const auto& [what, input] : varietyInputs(n)) {
            const Bytes stream = encodeOxa1(input);
            // ASSERT ends the test at the first mismatch, so one fault does not repeat across
            // every later size and input.
            ASSERT_EQ(stream, referenceEncodeOxa1(input)) << what << " " << n;
            ASSERT_EQ(decodeOxa1(stream, n), input) << what << " " << n;
        }
    }
}

TEST(Oxa1, ReferenceDecoderAgreesOnLargerText) {
    const Bytes input = textBytes(100000, 23);
    const Bytes stream = encodeOxa1(input);
    // For 100000 bytes of text the stream must stay below 33333 bytes, which guards against a
    // model that still round-trips but has stopped compressing.
    EXPECT_LT(stream.size(), input.size() / 3);
    EXPECT_EQ(referenceDecodeOxa1(stream, input.size()), input);
}

TEST(Oxa1, EmptyBlock) {
    // Even an empty block yields the four coder bytes, and size 0 makes the decoder accept exactly
    // these.
    EXPECT_EQ(encodeOxa1(Bytes{}), (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(decodeOxa1(Bytes{0x00, 0x00, 0x00, 0x00}, 0), Bytes{});
}

TEST(Oxa1, DecoderMessages) {
    const Bytes input = textBytes(5000, 31);
    const Bytes stream = encodeOxa1(input);
    Bytes appended = stream;
    appended.push_back(0x00);
    const Bytes shortened(stream.begin(), stream.end() - 1);
    const Bytes fourZeros = {0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* what;
        Bytes coded;
        std::uint64_t size;
        const char* message;
    };
    // The size check comes first: four zero bytes with the largest 64-bit size still give the size
    // message, while 2^24 itself passes, so the limit is inclusive. With the true stream, one byte
    // too few to decode ends in the end check and one too many runs out of bytes.
    const std::vector<Case> cases = {
        {"size above 2^24", stream, (std::uint64_t{1} << 24) + 1, "OXA-Block ist zu gross."},
        {"huge size", fourZeros, ~std::uint64_t{0}, "OXA-Block ist zu gross."},
        {"no bytes", {}, 0, "Ungueltiger OXA-Datenstrom."},
        {"three bytes", {0x00, 0x00, 0x00}, 1, "Ungueltiger OXA-Datenstrom."},
        // The largest size passes the size check; the four bytes run out.
        {"size 2^24, four bytes", fourZeros, std::uint64_t{1} << 24, "OXA-Datenstrom ist abgeschnitten."},
        {"one byte appended", appended, input.size(), "OXA-Abschluss stimmt nicht ueberein."},
        {"size one short", stream, input.size() - 1, "OXA-Abschluss stimmt nicht ueberein."},
        {"size one over", stream, input.size() + 1, "OXA-Datenstrom ist abgeschnitten."},
        {"empty block, code not low", {0x00, 0x00, 0x00, 0x01}, 0, "OXA-Abschluss stimmt nicht ueberein."},
        {"empty block, five bytes",
         {0x00, 0x00, 0x00, 0x00, 0x00},
         0,
         "OXA-Abschluss stimmt nicht ueberein."},
    };
    for (const Case& c : cases) {
        // Each case must make both decoders report the same text, so the reference model also
        // fixes the order of the checks.
        EXPECT_EQ(messageOf([&] { decodeOxa1(c.coded, c.size); }), c.message) << c.what;
        EXPECT_EQ(messageOf([&] { referenceDecodeOxa1(c.coded, c.size); }), c.message) << c.what;
    }
    // One byte removed: the decoder runs out or the end check fails.
    const std::string removed = messageOf([&] { decodeOxa1(shortened, input.size()); });
    // Removing the last byte can be noticed either while decoding or only at the final comparison,
    // so both messages are accepted.
    EXPECT_TRUE(removed == "OXA-Datenstrom ist abgeschnitten." ||
                removed == "OXA-Abschluss stimmt nicht ueberein.")
        << removed;
}

TEST(Oxa1, DamagedStreamsBehaveLikeTheReference) {
    // A flipped byte decodes to other bytes or fails; the fast decoder must
    // give exactly the reference's bytes or message.
    const Bytes input = textBytes(3000, 41);
    const Bytes stream = encodeOxa1(input);
    std::uint64_t seed = 3;
    for (int trial = 0; trial < 60; ++trial) {
        // The same generator step as randomBytes; bits from 33 up choose the position and the top
        // byte chooses the mask.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        Bytes damaged = stream;
        // The mask 1 + x % 255 lies in 1..255 and is never zero, so every trial really changes one
        // byte.
        damaged[(seed >> 33) % damaged.size()] ^= static_cast<std::uint8_t>(1 + (seed >> 56) % 255);
        std::string fastMessage, referenceMessage;
        Bytes fastBytes, referenceBytes;
        // A decoder that throws leaves its byte vector empty, so comparing both messages and both
        // vectors covers success and failure alike.
        fastMessage = messageOf([&] { fastBytes = decodeOxa1(damaged, input.size()); });
        referenceMessage = messageOf([&] { referenceBytes = referenceDecodeOxa1(damaged, input.size()); });
        EXPECT_EQ(fastMessage, referenceMessage) << trial;
        EXPECT_EQ(fastBytes, referenceBytes) << trial;
    }
}

TEST(Oxa1, EncoderRefusesBlocksAbove16MiB) {
    // One byte over 2^24 is the smallest refused block; the encoder uses the same message as the
    // decoder's size check.
    const Bytes tooLarge((std::size_t{1} << 24) + 1, 0x00);
    EXPECT_EQ(messageOf([&] { encodeOxa1(tooLarge); }), "OXA-Block ist zu gross.");
}

TEST(Oxa1, ProgressEvery4096Bytes) {
    oxa::test::expectProgressEvery4096Bytes(
        [](const Bytes& input, const auto& progress) { return encodeOxa1(input, progress); },
        [](const Bytes& stream, std::uint64_t n, const auto& progress) { return decodeOxa1(stream, n, progress); },
        false);
}

TEST(Oxa1, ProgressCanCancel) {
    const Bytes input = textBytes(20000, 61);
    const Bytes stream = encodeOxa1(input);
    std::uint64_t lastPosition = 0;
    // The second argument is ignored; throwing at 8192 must come out of encode and decode as
    // oxa::Cancelled, and lastPosition shows that 8192 was reached and that no call followed it.
    const auto cancelAt8192 = [&](std::uint64_t position, std::uint64_t) {
        lastPosition = position;
        if (position == 8192) throw oxa::Cancelled();
    };
    EXPECT_THROW(encodeOxa1(input, cancelAt8192), oxa::Cancelled);
    EXPECT_EQ(lastPosition, 8192u);
    lastPosition = 0;
    try {
        decodeOxa1(stream, input.size(), cancelAt8192);
        ADD_FAILURE() << "not cancelled";
    } catch (const oxa::Cancelled& e) {
        // The cancel type carries its own message text, checked here as it leaves the decoder.
        EXPECT_STREQ(e.what(), "Vorgang abgebrochen.");
    }
    EXPECT_EQ(lastPosition, 8192u);
}

TEST(Oxa1, PortableLearningGivesTheSameStreams) {
    // The byte-wise learning step runs with vector instructions where the
    // processor has them; the portable step must give identical streams.
    struct RestoreVectorPath {
        // The force-portable switch is global, so the destructor turns the vector path back on
        // however the test body ends, before other tests run.
        ~RestoreVectorPath() { oxa::advanced::detail::setOxa1ForcePortable(false); }
    } restore;
    for (const auto& [what, input] : varietyInputs(9000)) {
        oxa::advanced::detail::setOxa1ForcePortable(false);
        const Bytes vector = encodeOxa1(input);
        oxa::advanced::detail::setOxa1ForcePortable(true);
        const Bytes portable = encodeOxa1(input);
        EXPECT_EQ(portable, vector) << what;
        EXPECT_EQ(portable, referenceEncodeOxa1(input)) << what;
        // Streams are decoded crosswise: the vector stream with the portable step still on, and
        // the portable stream after switching back, so each learning step must read the other's
        // output.
        EXPECT_EQ(decodeOxa1(vector, input.size()), input) << what;
        oxa::advanced::detail::setOxa1ForcePortable(false);
        EXPECT_EQ(decodeOxa1(portable, input.size()), input) << what;
    }
    const Bytes text = textBytes(300000, 13);
    oxa::advanced::detail::setOxa1ForcePortable(true);
    // The portable step must reproduce the digest pinned for 300000 text bytes in
    // GoldenStreamDigests.
    EXPECT_EQ(digestOf(encodeOxa1(text)), "e8de9ccadf51221ce07ac08b742312bddfe2140ba28db7578d168ec22b6eceac");
}

TEST(Oxa1, ModelInterfaceCodesTheSameStream) {
    // The plain per-bit interface (for coders that build on the model) with
    // the shared arithmetic coder gives the same stream as encodeOxa1, and
    // its probabilities stay in 16..65520, reaching the lower limit.
    const Bytes input = [] {
        Bytes bytes = textBytes(6000, 71);
        // The 3000 zero bytes after the text drive the model to near certainty, which is how the
        // lowest prediction reaches its floor of 16.
        bytes.insert(bytes.end(), 3000, 0x00);
        return bytes;
    }();
    oxa::advanced::Oxa1Model model;
    oxa::advanced::ArithmeticEncoder encoder;
    // The start values lie outside any possible prediction, so the first bit sets both bounds.
    std::uint32_t lowest = 65536, highest = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        // beginByte receives the whole buffer and the position, so the model sees only bytes
        // before i; it must precede that byte's eight predict and update pairs.
        model.beginByte(input.data(), i);
        // Bits go from the most significant down, in the order encodeOxa1 codes them; any other
        // order would give a different stream.
        for (int b = 7; b >= 0; --b) {
            const std::uint32_t bit = (input[i] >> b) & 1;
            // The probability must come before the bit is coded and update must follow with the
            // true bit, mirroring what a decoder can know at each step.
            const std::uint32_t p = model.predict();
            lowest = std::min(lowest, p);
            highest = std::max(highest, p);
            encoder.encodeBit(bit, p);
            model.update(bit);
        }
    }
    EXPECT_EQ(encoder.finish(), encodeOxa1(input));
    EXPECT_EQ(lowest, 16u);
    // The upper bound 65520 is 65536 minus 16, the mirror of the lower bound.
    EXPECT_LE(highest, 65520u);
}

}  // namespace

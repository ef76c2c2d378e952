// The tensor channel stream: which coder each channel gets under which
// settings, the versions' coder limits, the reader's framing checks in their
// order, and the estimate that gates the segmented coder.
#include "stages/tensor/channel_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/records.h"
#include "stages/tensor/tensor_stream_bytes.h"
#include "stages/tensor/tensor_weights.h"
#include "support/error_message.h"
#include "support/pool_context.h"

namespace oxa::llm {
namespace {

using test::appendChannelHead;
using test::messageOf;
using Bytes = std::vector<std::uint8_t>;

struct Head {
    std::uint8_t coder;
    std::uint32_t rawBytes;
    std::uint32_t storedBytes;
};

// The heads of a well-formed stream, in order.
std::vector<Head> headsOf(const Bytes& stream) {
    std::vector<Head> heads;
    std::size_t pos = 1;
    for (unsigned i = 0; i < stream.at(0); ++i) {
        Head head{stream.at(pos), static_cast<std::uint32_t>(loadLE(&stream.at(pos + 1), 4)),
                  static_cast<std::uint32_t>(loadLE(&stream.at(pos + 5), 4))};
        heads.push_back(head);
        pos += kTensorChannelHeadBytes + head.storedBytes;
    }
    EXPECT_EQ(pos, stream.size());
    return heads;
}

Head onlyHead(const Bytes& channel, bool intensive, bool extended) {
    const Bytes stream = encodeChannels({channel}, intensive, {}, extended);
    const auto heads = headsOf(stream);
    EXPECT_EQ(heads.size(), 1u);
    return heads.at(0);
}

Bytes randomBytes(std::size_t n, std::uint64_t seed, unsigned modulo = 256, unsigned offset = 0) {
    test::WeightSource source(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(source.next() % modulo + offset);
    return out;
}

// A channel whose 64 KiB halves use different symbols: 0..7 and 16..23, then
// 8..15 and 24..31. Order 0 and 16 contexts of the high nibble both see 32
// symbols; per-segment tables see 16.
Bytes segmentShiftedChannel(std::size_t n, std::uint64_t seed) {
    test::WeightSource source(seed);
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = source.next() % 16;
        const unsigned base = (i / 65536) % 2 == 0 ? 0 : 8;
        out[i] = static_cast<std::uint8_t>((v < 8 ? v : v + 8) + base);
    }
    return out;
}

TEST(TensorChannelStream, EmptyChannelIsStoredWithBothLengthsZero) {
    for (const bool extended : {false, true}) {
        const Head head = onlyHead({}, true, extended);
        EXPECT_EQ(head.coder, 0);
        EXPECT_EQ(head.rawBytes, 0u);
        EXPECT_EQ(head.storedBytes, 0u);
    }
    const Bytes stream = encodeChannels({Bytes{}}, false, {}, false);
    EXPECT_EQ(stream, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const auto channels = decodeChannels(stream, {}, false, false);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_TRUE(channels[0].empty());
}

TEST(TensorChannelStream, RepeatedByteIsConstantOnlyWithExtendedMethods) {
    const Bytes one{7};
    EXPECT_EQ(onlyHead(one, false, true).coder, 0);  // a 1-byte channel is never constant

    const Bytes thousand(1000, 0x5A);
    EXPECT_EQ(onlyHead(thousand, false, false).coder, 1);
    EXPECT_EQ(onlyHead(thousand, true, false).coder, 1);
    const Head constant = onlyHead(thousand, false, true);
    EXPECT_EQ(constant.coder, 4);
    EXPECT_EQ(constant.storedBytes, 1u);
    const Bytes stream = encodeChannels({thousand}, false, {}, true);
    EXPECT_EQ(stream.size(), 1 + kTensorChannelHeadBytes + 1);
    EXPECT_EQ(decodeChannels(stream, {}, true, false).at(0), thousand);
}

// Coders 0 and 1 only with both switches off, and such a stream reads in
// every version.
TEST(TensorChannelStream, PlainSettingsUseOnlyStoredAndOrderZero) {
    const TensorChannels channels{randomBytes(300, 1), randomBytes(5000, 2, 4), Bytes(2000, 3),
                                  segmentShiftedChannel(200000, 3), Bytes{}};
    const Bytes stream = encodeChannels(channels, false, {}, false);
    for (const Head& head : headsOf(stream)) EXPECT_LE(head.coder, 1);
    for (const auto& [v2, v3] : {std::pair{false, false}, {true, false}, {true, true}})
        EXPECT_EQ(decodeChannels(stream, {}, v2, v3), channels);
}

// A channel with a strong order-1 pattern: each byte's high nibble follows
// the previous byte's.
Bytes contextChannel(std::size_t n, std::uint64_t seed) {
    test::WeightSource source(seed);
    Bytes out(n);
    unsigned previous = 0;
    for (auto& b : out) {
        const unsigned high = ((previous >> 4) + 1 + source.next() % 2) % 16;
        b = static_cast<std::uint8_t>((high << 4) | (source.next() % 16));
        previous = b;
    }
    return out;
}

TEST(TensorChannelStream, ContextCoderNeedsIntensiveOrExtendedAnd256Bytes) {
    const Bytes channel = contextChannel(20000, 5);
    EXPECT_EQ(onlyHead(channel, false, false).coder, 0);  // uniform bytes to an order-0 coder
    EXPECT_EQ(onlyHead(channel, true, false).coder, 2);
    EXPECT_EQ(onlyHead(channel, false, true).coder, 2);
    const Bytes stream = encodeChannels({channel}, true, {}, false);
    EXPECT_EQ(decodeChannels(stream, {}, false, false).at(0), channel);

    const Bytes shortChannel = contextChannel(255, 5);
    EXPECT_NE(onlyHead(shortChannel, true, true).coder, 2);
}

TEST(TensorChannelStream, SegmentCoderWhenSegmentsDifferAndTheEstimateIsBeaten) {
    const Bytes channel = segmentShiftedChannel(4 * 65536, 7);
    EXPECT_GE(channel.size(), kMinSegmentCodedChannelBytes);
    EXPECT_LE(onlyHead(channel, true, false).coder, 2);  // no segments without extended methods
    const Head head = onlyHead(channel, false, true);
    EXPECT_EQ(head.coder, 3);
    const Bytes stream = encodeChannels({channel}, false, {}, true);
    EXPECT_EQ(decodeChannels(stream, {}, true, false).at(0), channel);
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeChannels(stream, {}, false, false); }),
              "Tensor-Kanalgrenze");

    // Below 128 KiB the segmented coder is not tried.
    const Bytes shorter(channel.begin(), channel.begin() + kMinSegmentCodedChannelBytes - 1);
    EXPECT_NE(onlyHead(shorter, false, true).coder, 3);
}

// Coder 5 is reached by the thread's ANS-Parallel32 flag alone; without a
// CUDA module the 32-lane coder runs on the processor.
TEST(TensorChannelStream, ParallelCoderFollowsTheThreadFlag) {
    const Bytes channel = segmentShiftedChannel(100000, 9);  // below the segmented coder's minimum
    EXPECT_NE(onlyHead(channel, false, true).coder, 5);
    Bytes stream;
    {
        test::PoolContext flag(nullptr, true, false);
        ASSERT_TRUE(ansParallel32Enabled());
        const Head head = onlyHead(channel, false, true);
        EXPECT_EQ(head.coder, 5);
        EXPECT_NE(onlyHead(channel, false, false).coder, 5);  // only with extended methods
        stream = encodeChannels({channel}, false, {}, true);
        EXPECT_NE(onlyHead(segmentShiftedChannel(kMinParallelCodedChannelBytes - 1, 9), false, true).coder,
                  5);
    }
    EXPECT_EQ(decodeChannels(stream, {}, true, true).at(0), channel);
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeChannels(stream, {}, true, false); }), "Tensor-Kanalgrenze");
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeChannels(stream, {}, false, true); }), "Tensor-Kanalgrenze");
}

// The tick runs before every channel (and inside the coders); stored channels
// call no coder, so reading them ticks exactly once per channel.
TEST(TensorChannelStream, TickRunsPerChannelAndCancelPassesThrough) {
    const TensorChannels channels{Bytes(10, 1), Bytes{}, Bytes(3, 2)};
    int ticks = 0;
    const Tick tick = [&] { ++ticks; };
    const Bytes stream = encodeChannels(channels, false, tick, false);
    EXPECT_GE(ticks, 3);
    ticks = 0;
    EXPECT_EQ(decodeChannels(test::storedStream(channels), tick, false, false), channels);
    EXPECT_EQ(ticks, 3);
    const Tick cancel = [] { throw Cancelled(); };
    EXPECT_THROW(encodeChannels(channels, false, cancel, false), Cancelled);
    EXPECT_THROW(decodeChannels(stream, cancel, false, false), Cancelled);
}

TEST(TensorChannelStream, EncoderRefusesWhatTheReaderWouldRefuse) {
    EXPECT_EQ(messageOf<Unsupported>([] { encodeChannels(TensorChannels(33, Bytes{1}), false, {}, false); }),
              "Tensor-Kanalzahl");
    EXPECT_EQ(messageOf<Unsupported>([] { encodeChannels({}, false, {}, false); }), "Tensor-Kanalzahl");
    EXPECT_EQ(messageOf<Unsupported>(
                  [] { encodeChannels({Bytes(kMaxTensorChannelBytes + 1, 0)}, false, {}, true); }),
              "Tensor-Kanalgrenze");
    EXPECT_EQ(
        messageOf<Unsupported>([] { encodeChannels(TensorChannels(3, Bytes(1400000, 0)), false, {}, true); }),
        "Tensor-Kanalbudget");
    // 32 channels at the limits pass.
    TensorChannels most(32, Bytes{9});
    most[0] = Bytes(kMaxTensorChannelBytes, 1);
    most[1] = Bytes(kMaxTensorChannelTotalBytes - kMaxTensorChannelBytes - 30, 2);
    EXPECT_EQ(decodeChannels(encodeChannels(most, false, {}, true), {}, true, false), most);
}

// ---- reader --------------------------------------------------------------------------

struct StreamCase {
    const char* what;
    Bytes stream;
    bool version2;
    bool version3;
    std::string message;
    bool runtime;  // std::runtime_error rather than Unsupported
};

Bytes oneStoredChannel(Bytes channel) { return test::storedStream({channel}); }

// One row per message, in the order the reader checks them.
std::vector<StreamCase> readerCases() {
    std::vector<StreamCase> cases;
    cases.push_back({"empty stream", {}, true, true, "Abgeschnittener OXA-3-Transformationsstrom.", true});
    cases.push_back({"count 0", {0}, true, true, "Tensor-Kanalanzahl", false});
    {
        Bytes s{1};
        s.insert(s.end(), {0, 1, 0, 0, 0, 1, 0, 0});  // head cut after 8 of 9 bytes
        cases.push_back({"cut head", s, true, true, "Abgeschnittener OXA-3-Transformationsstrom.", true});
    }
    {
        Bytes s{1};
        appendChannelHead(s, 3, 10, 5);  // coder 3 in a version 1 stream
        s.insert(s.end(), 5, 0);
        cases.push_back({"coder above the version", s, false, false, "Tensor-Kanalgrenze", false});
    }
    {
        Bytes s{3};
        for (int i = 0; i < 3; ++i) {
            appendChannelHead(s, 4, 1400000, 1);  // constant channels: small streams, large raw lengths
            s.push_back(0);
        }
        cases.push_back({"4,200,000 raw bytes", s, true, false, "Tensor-Kanalbudget", false});
    }
    {
        Bytes s{1};
        appendChannelHead(s, 4, 10, 2);  // a constant channel of two stored bytes
        s.insert(s.end(), {1, 1});
        cases.push_back({"constant of two bytes", s, true, false, "Tensor-Konstantkanal", false});
    }
    {
        Bytes s = oneStoredChannel({1, 2, 3});
        s.push_back(0);  // spare byte
        cases.push_back({"spare byte", s, true, true, "Unerwartete Transformations-Zusatzdaten.", true});
    }
    return cases;
}

TEST(TensorChannelStream, ReaderMutationTable) {
    for (const auto& c : readerCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(test::kindAndMessageOf([&] { decodeChannels(c.stream, {}, c.version2, c.version3); }),
                  std::string(c.runtime ? "runtime: " : "Unsupported: ") + c.message);
    }
}

// Every way a head leaves the bounds gives the same message.
TEST(TensorChannelStream, ChannelBoundTable) {
    struct Row {
        const char* what;
        std::uint8_t coder;
        std::uint32_t rawBytes;
        std::uint32_t storedBytes;
        std::size_t bytesBehind;
        bool version2;
        bool version3;
    };
    const Row rows[] = {
        {"coder 3 in version 1", 3, 10, 5, 5, false, false},
        {"coder 4 in version 1", 4, 10, 1, 1, false, false},
        {"coder 5 in version 1", 5, 10, 5, 5, false, false},
        {"coder 5 in version 2", 5, 10, 5, 5, true, false},
        {"coder 6 in version 3", 6, 10, 5, 5, true, true},
        {"raw length above 4 MiB", 1, 4194305, 5, 5, true, true},
        {"stored above raw", 0, 5, 6, 6, true, true},
        {"stored beyond the stream", 1, 100, 50, 49, true, true},
        {"stored channel with differing lengths", 0, 10, 9, 9, true, true},
        {"coded channel as long as raw", 1, 10, 10, 10, true, true},
        {"coded empty channel", 1, 0, 0, 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes s{1};
        appendChannelHead(s, row.coder, row.rawBytes, row.storedBytes);
        s.insert(s.end(), row.bytesBehind, 0);
        EXPECT_EQ(messageOf<Unsupported>([&] { decodeChannels(s, {}, row.version2, row.version3); }),
                  "Tensor-Kanalgrenze");
    }
    Bytes over{33};
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeChannels(over, {}, true, true); }), "Tensor-Kanalanzahl");
}

// The framing pass checks every head before any channel is decoded: a stream
// whose third channel breaks the budget is refused before the first channel's
// tick, and the first channel is never built.
TEST(TensorChannelStream, BudgetsHoldBeforeAnythingIsDecoded) {
    Bytes s{3};
    appendChannelHead(s, 4, 4194304, 1);
    s.push_back(7);
    appendChannelHead(s, 0, 3000, 3000);
    s.insert(s.end(), 3000, 0);
    appendChannelHead(s, 4, 2000, 1);  // 4,199,304 raw bytes in all
    s.push_back(7);
    int ticks = 0;
    EXPECT_EQ(messageOf<Unsupported>([&] {
                  decodeChannels(
                      s, [&] { ++ticks; }, true, false);
              }),
              "Tensor-Kanalbudget");
    EXPECT_EQ(ticks, 0);

    // A damaged coded channel followed by a cut head: the framing fault wins.
    Bytes t{2};
    appendChannelHead(t, 1, 100, 10);
    t.insert(t.end(), 10, 0xFF);
    t.insert(t.end(), {0, 1, 0});
    EXPECT_EQ(messageOf([&] { decodeChannels(t, {}, true, false); }),
              "Abgeschnittener OXA-3-Transformationsstrom.");
}

// A coder's own refusal is a runtime error of the coder, not the stream's.
TEST(TensorChannelStream, CoderFailuresPassThrough) {
    Bytes s{1};
    appendChannelHead(s, 1, 100, 10);
    s.insert(s.end(), 10, 0xFF);
    const std::string result = test::kindAndMessageOf([&] { decodeChannels(s, {}, true, true); });
    EXPECT_EQ(result.rfind("runtime: ", 0), 0u) << result;
}

TEST(TensorChannelStream, ConstantChannelOfFourMegabytes) {
    Bytes s{1};
    appendChannelHead(s, 4, 4194304, 1);
    s.push_back(0xAB);
    const auto channels = decodeChannels(s, {}, true, false);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0], Bytes(4194304, 0xAB));
}

TEST(TensorChannelStream, SegmentEstimate) {
    EXPECT_DOUBLE_EQ(segmentAnsEstimate({}), 2 + 32);
    // 10 equal bytes: one symbol, no bits: min(3 + 0 + 6, 10) + 5.
    EXPECT_DOUBLE_EQ(segmentAnsEstimate(Bytes(10, 4)), 2 + 14 + 32);
    // 4 distinct bytes: the piece is capped at its length: min(12 + 1 + 6, 4) + 5.
    EXPECT_DOUBLE_EQ(segmentAnsEstimate(Bytes{1, 2, 3, 4}), 2 + 9 + 32);
    // 256 bytes, two symbols half each: 256 bits = 32 bytes: min(6 + 32 + 6, 256) + 5.
    Bytes halves(256, 0);
    for (std::size_t i = 0; i < 128; ++i) halves[i] = 1;
    EXPECT_DOUBLE_EQ(segmentAnsEstimate(halves), 2 + 49 + 32);
    // Two pieces: 65,536 zeros (min(9, 65536) + 5) and one more byte (min(9, 1) + 5).
    EXPECT_DOUBLE_EQ(segmentAnsEstimate(Bytes(65537, 0)), 2 + 14 + 6 + 32);
}

}  // namespace
}  // namespace oxa::llm

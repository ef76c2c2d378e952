// Channel blocks: the trial rule on small and large channels, the block
// layout, round trips of every mode, and one row per reader check.
#include "stages/special/channel_packer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/execution_context.h"
#include "codecs/lz_dictionary.h"
#include "codecs/rans_order0.h"
#include "support/error_message.h"

namespace oxa::special::impl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets the thread's minimum-gain flag for one scope.
class MinimumGainScope {
  public:
    // The constructor keeps whatever swapMinimumGainFlag returns and the destructor passes it to
    // restoreMinimumGainFlag. A test that sets the flag therefore hands the earlier setting back
    // to later tests, even when an expectation fails inside the scope.
    explicit MinimumGainScope(bool on) : previous_(swapMinimumGainFlag(on)) {}
    ~MinimumGainScope() { restoreMinimumGainFlag(previous_); }

  private:
    bool previous_;
};

// Each byte is the low 8 bits of one mt19937 draw, so a fixed seed gives the same channel on every
// run. Bytes like these are expected to stay raw in the "random" row below.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// Few symbols with skewed frequencies: order-0 rANS wins clearly.
Bytes skewedBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    // About one draw in 16 yields a value from 0 to 3. Every other byte is 7, so one symbol
    // dominates.
    for (auto& b : out) b = static_cast<std::uint8_t>((random() % 16 == 0) ? random() % 4 : 7);
    return out;
}

// Long repeats: LZ wins.
Bytes repeatedText(std::size_t n) {
    const std::string line = "2026-12-16 16:20:01 service started with options alpha beta gamma\n";
    Bytes out;
    while (out.size() < n) out.insert(out.end(), line.begin(), line.end());
    // Whole copies of the line are appended until there are at least n bytes, then the result is
    // cut to exactly n, so the last copy may be partial.
    out.resize(n);
    return out;
}

// A channel block with the given head fields and payload bytes.
Bytes block(std::uint8_t mode, std::uint32_t rawBytes, std::uint32_t payloadBytes, const Bytes& payload) {
    // The head is 9 bytes: the mode, then the raw length in 4 little-endian bytes, then the
    // payload length in 4 little-endian bytes. The payload length comes from the argument, not
    // from payload.size(), so a test can build a head that disagrees with its payload.
    Bytes out{mode};
    appendLE(out, rawBytes, 4);
    appendLE(out, payloadBytes, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct Unpacked {
    Bytes channel;
    std::uint64_t budget = 0;
    std::uint64_t position = 0;
};

// unpackChannel lowers result.budget by the raw length it produced. The caller reads the remaining
// budget and the cursor position afterwards.
Unpacked unpackAll(const Bytes& bytes, std::uint64_t budget) {
    advanced::Cursor cursor(bytes);
    Unpacked result;
    result.budget = budget;
    result.channel = unpackChannel(cursor, result.budget, {});
    result.position = cursor.pos;
    return result;
}

std::string unpackMessage(const Bytes& bytes, std::uint64_t budget = kMaxChannelBytes) {
    // messageOf runs the lambda and returns the message of what it throws; the reader table in the
    // PCM tests shows it returns an empty string when nothing is thrown.
    return test::messageOf([&] { unpackAll(bytes, budget); });
}

TEST(SpecialChannelPacker, EmptyChannelIsNineZeroBytes) {
    // An empty channel packs to mode 0 with both lengths 0. Reading it back consumes exactly the 9
    // head bytes and leaves the budget of 5 as it was.
    EXPECT_EQ(packChannel({}, true, {}, true), Bytes(9, 0));
    const Unpacked back = unpackAll(Bytes(9, 0), 5);
    EXPECT_TRUE(back.channel.empty());
    EXPECT_EQ(back.budget, 5u);
    EXPECT_EQ(back.position, 9u);
}

TEST(SpecialChannelPacker, FifteenBytesStayRawWhateverTheSwitches) {
    // Fifteen equal bytes stay raw under both flag settings, with 15 in both length fields. The
    // next test shows that 16 equal bytes can be coded.
    const Bytes channel(15, 0x41);
    for (bool gain : {false, true}) {
        MinimumGainScope scope(gain);
        EXPECT_EQ(packChannel(channel, true, {}, true), block(0, 15, 15, channel)) << gain;
    }
}

TEST(SpecialChannelPacker, SixteenEqualBytesUseOrderZeroOnlyWithoutMinimumGain) {
    const Bytes channel(16, 0x41);
    // The expected payload is made by the same order-0 coder, so this test checks the packer's
    // choice and block layout, not the coder's output.
    const Bytes coded = advanced::encodeAnsO0(channel);
    ASSERT_LT(coded.size(), 16u);
    ASSERT_GT(16 - coded.size(), 0u);
    {
        MinimumGainScope scope(false);
        EXPECT_EQ(packChannel(channel, false, {}, false), block(1, 16, static_cast<std::uint32_t>(coded.size()), coded));
    }
    {
        MinimumGainScope scope(true);  // it would have to save 32 bytes
        // With the flag set, the order-0 payload saves fewer bytes than the required gain, so the
        // block stays raw with the channel as its payload.
        EXPECT_EQ(packChannel(channel, false, {}, false), block(0, 16, 16, channel));
    }
}

TEST(SpecialChannelPacker, MinimumGainNeedsATenthOfAPerCentOnLargeChannels) {
    const Bytes channel(100000, 0);
    struct Row {
        bool gain;
        std::size_t candidateBytes;
        bool kept;
    };
    const Row rows[] = {
        {false, 99999, true},  // any strictly shorter candidate
        {false, 100000, false},  // equal size is never taken
        {true, 99901, false},  // saves 99 of the 100 needed
        {true, 99900, true},   // saves exactly 100
        {false, 0, false},     // empty candidate: the coder gave up
    };
    for (const Row& row : rows) {
        MinimumGainScope scope(row.gain);
        // The context starts with the channel itself as the best candidate, in raw mode.
        // keepSmallerCandidate replaces best and bestMode only when the new candidate qualifies.
        CandidateContext context{channel, &channel, ChannelMode::raw};
        keepSmallerCandidate(context, Bytes(row.candidateBytes, 1), ChannelMode::contextAns);
        EXPECT_EQ(context.bestMode, row.kept ? ChannelMode::contextAns : ChannelMode::raw) << row.candidateBytes;
        EXPECT_EQ(context.best.size(), row.kept ? row.candidateBytes : channel.size());
    }
    // 31999 bytes needs 32 bytes of saving, slightly more than a tenth of a percent. 100000 needs
    // exactly 100.
    EXPECT_EQ(requiredChannelGain(31999), 32u);
    EXPECT_EQ(requiredChannelGain(100000), 100u);
}

TEST(SpecialChannelPacker, LaterEquallyShortCandidateKeepsTheEarlierMode) {
    MinimumGainScope scope(false);
    const Bytes channel(300, 0);
    CandidateContext context{channel, &channel, ChannelMode::raw};
    keepSmallerCandidate(context, Bytes(40, 1), ChannelMode::ansO0);
    // An LZ candidate of the same 40 bytes does not displace the earlier one, so the order in
    // which candidates are tried settles ties.
    keepSmallerCandidate(context, Bytes(40, 2), ChannelMode::lz);
    EXPECT_EQ(context.bestMode, ChannelMode::ansO0);
    EXPECT_EQ(context.best, Bytes(40, 1));
}

TEST(SpecialChannelPacker, EveryModeRoundTripsAndCountsTheBudget) {
    MinimumGainScope scope(false);
    struct Row {
        const char* name;
        Bytes channel;
        bool allowOxa1;
        bool allowLz;
        ChannelMode expected;
    };
    const Row rows[] = {
        {"random", randomBytes(5000, 1), true, true, ChannelMode::raw},
        {"skewed", skewedBytes(200, 2), false, false, ChannelMode::ansO0},
        {"repeats without LZ", repeatedText(20000), false, false, ChannelMode::contextAns},
        {"repeats with LZ", repeatedText(20000), false, true, ChannelMode::lz},
        {"repeats with OXA-1", repeatedText(20000), true, false, ChannelMode::oxa1},
    };
    for (const Row& row : rows) {
        // For each row, packChannel takes the channel, the OXA-1 switch, an empty third argument
        // and the LZ switch. The row's expected mode follows from which coders the switches allow.
        const Bytes packed = packChannel(row.channel, row.allowOxa1, {}, row.allowLz);
        ASSERT_GE(packed.size(), kChannelHeadBytes) << row.name;
        EXPECT_EQ(packed[0], static_cast<std::uint8_t>(row.expected)) << row.name;
        EXPECT_EQ(loadLE(packed.data() + 1, 4), row.channel.size()) << row.name;
        // The payload length at offset 5 must equal everything after the kChannelHeadBytes head,
        // and the raw length at offset 1 must equal the channel size.
        EXPECT_EQ(loadLE(packed.data() + 5, 4), packed.size() - kChannelHeadBytes) << row.name;
        Bytes stream = packed;
        stream.push_back(0xEE);  // the cursor must stop in front of the next byte
        // The budget is the channel size plus 3, so a correct read leaves exactly 3 and stops at
        // the end of the packed block.
        const Unpacked back = unpackAll(stream, row.channel.size() + 3);
        EXPECT_EQ(back.channel, row.channel) << row.name;
        EXPECT_EQ(back.budget, 3u) << row.name;
        EXPECT_EQ(back.position, packed.size()) << row.name;
    }
}

TEST(SpecialChannelPacker, ChannelAboveFourMebibytesIsRefused) {
    // Packing refuses a channel one byte above kMaxChannelBytes.
    EXPECT_EQ(test::messageOf([] { packChannel(Bytes(kMaxChannelBytes + 1, 0), false, {}, false); }),
              kChannelLimitMessage);
}

TEST(SpecialChannelPacker, ReadBlockTakesExactlyWhatIsLeft) {
    const Bytes bytes{1, 2, 3};
    // The cursor starts at offset 1. Reading 2 bytes takes the last two and leaves pos at 3, so
    // asking for 1 more byte reports a truncated stream.
    advanced::Cursor cursor(bytes, 1);
    EXPECT_EQ(readBlock(cursor, 2), (Bytes{2, 3}));
    EXPECT_EQ(cursor.pos, 3u);
    EXPECT_EQ(test::messageOf([&] { readBlock(cursor, 1); }), kTruncatedStreamMessage);
}

// A plain LZ payload of the bytes with its token length field off by
// lengthDelta.
Bytes plainLzPayload(const Bytes& bytes, std::int64_t lengthDelta = 0, std::uint8_t flag = 0) {
    // The payload is a flag byte, a 4-byte little-endian token length, then the tokens.
    // lengthDelta changes only the length field and leaves the tokens intact, so ±1 makes the
    // length disagree with the tokens.
    const Bytes tokens = advanced::encodeReferenceLz(bytes, {}, {}).bytes;
    Bytes payload{flag};
    appendLE(payload, static_cast<std::uint64_t>(static_cast<std::int64_t>(tokens.size()) + lengthDelta), 4);
    payload.insert(payload.end(), tokens.begin(), tokens.end());
    return payload;
}

Bytes lzBlock(const Bytes& payload, std::uint32_t rawBytes) {
    // Mode 4 is the LZ block mode, and the head's payload length is the payload's real size.
    return block(4, rawBytes, static_cast<std::uint32_t>(payload.size()), payload);
}

TEST(SpecialChannelPacker, ReaderRefusalsInCheckOrder) {
    const Bytes abc(100, 'a');
    const Bytes validLz = plainLzPayload(abc);
    // The untouched payload decodes back to 100 'a' bytes, so each row below differs from a valid
    // block only in the fault it names.
    ASSERT_EQ(unpackAll(lzBlock(validLz, 100), 100).channel, abc);
    struct Row {
        const char* name;
        Bytes bytes;
        std::uint64_t budget;
        const char* message;
    };
    Bytes tooLongLz{0};
    // The field 217 is one past 2 × 100 + 16 = 216. The zeros from resize pad the block to 50
    // bytes, because the length field is refused before any token is read.
    appendLE(tooLongLz, 2 * 100 + 17, 4);  // tokens beyond 2 x raw + 16
    tooLongLz.resize(50, 0);
    // The first row is 8 bytes, one short of a head. A raw block needs a payload equal to its raw
    // length; a coded block needs a non-empty payload strictly shorter than it. The
    // raw-above-4-MiB row has an unlimited budget, so only the size cap can refuse it.
    const Row rows[] = {
        {"head cut off", Bytes{0, 1, 0, 0, 0, 1, 0, 0}, 100, kTruncatedStreamMessage},
        {"mode 5", block(5, 10, 5, Bytes(5, 0)), 100, kChannelHeadMessage},
        {"raw above 4 MiB", block(0, kMaxChannelBytes + 1, 0, {}), UINT64_MAX, kChannelHeadMessage},
        // refused before the (absent) payload is looked at
        {"raw above budget", block(0, 100, 100, {}), 99, kChannelHeadMessage},
        {"payload above raw", block(1, 10, 11, Bytes(11, 0)), 100, kChannelHeadMessage},
        {"mode 0 payload short", block(0, 10, 9, Bytes(9, 0)), 100, kChannelHeadMessage},
        {"mode 2 payload equals raw", block(2, 10, 10, Bytes(10, 0)), 100, kChannelHeadMessage},
        {"mode 1 payload empty", block(1, 10, 0, {}), 100, kChannelHeadMessage},
        {"payload cut off", block(0, 10, 10, Bytes(9, 0)), 100, kTruncatedStreamMessage},
        {"LZ payload under 5 bytes", block(4, 10, 4, Bytes{0, 1, 0, 0}), 100, kTruncatedStreamMessage},
        {"LZ flag 2", lzBlock(plainLzPayload(abc, 0, 2), 100), 100, kLzChannelLimitMessage},
        {"LZ tokens beyond 2n+16", lzBlock(tooLongLz, 100), 100, kLzChannelLimitMessage},
        {"plain LZ tokens one too few", lzBlock(plainLzPayload(abc, -1), 100), 100, kLzLengthMessage},
        {"plain LZ tokens one too many", lzBlock(plainLzPayload(abc, +1), 100), 100, kLzLengthMessage},
    };
    // Each row is read with its own budget and must fail with exactly the listed message.
    for (const Row& row : rows) EXPECT_EQ(unpackMessage(row.bytes, row.budget), row.message) << row.name;
}

TEST(SpecialChannelPacker, DecoderFailuresPassThrough) {
    // A mode-1 block whose payload is no order-0 stream fails with the
    // coder's own message, never with a success of the wrong length.
    const std::string message = unpackMessage(block(1, 10, 3, Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(message.empty());
    // The test only requires some non-empty message that is not the channel head message.
    EXPECT_NE(message, kChannelHeadMessage);
}

}  // namespace
}  // namespace oxa::special::impl

// Filter 1: known token streams, the decoder's checks with their exact
// messages in check order, agreement of both encoders with the literal model
// (step 1 and 4, lazy or not), streams of many blocks through one Dictionary
// decoded with the stream window, matches out of the window, more than
// 16 MiB of stream (the ring wraps), the greedy streaming encoder equal to the
// one-shot one against the stream window, one-shot calls in a row (also after a
// cancelled one) equal to fresh calls, the window builder and the limits.
#include "codecs/lz_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "lz_reference_model.h"
#include "lz_test_data.h"
#include "support/bounded_call.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::test::lzBinary;
using oxa::test::lzNoise;
using oxa::test::lzRuns;
using oxa::test::lzText;
using oxa::test::messageOf;
using oxa::test::ModelDictionary;
using oxa::test::modelReferenceLz;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
const Tick kNoTick;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes lastBytes(const Bytes& bytes, std::uint64_t count) {
    count = std::min<std::uint64_t>(count, bytes.size());
    return Bytes(bytes.end() - static_cast<long>(count), bytes.end());
}

// Keeps the decoded stream and hands each block the window a frame decoder
// would: the last 16 MiB of the preceding output.
struct StreamDecoder {
    Bytes output;
    Bytes decode(const Bytes& tokens, std::uint64_t size) {
        const Bytes window = lastBytes(output, kLzWindowBytes);
        Bytes block = decodeDictionaryDelta(tokens, size, window, kNoTick);
        output.insert(output.end(), block.begin(), block.end());
        return block;
    }
};

TEST(LzTokens, NineEqualBytesGiveOneLiteralAndOneMatch) {
    const Bytes nine(9, 0x41);
    const Bytes expected = {0x02, 0x41, 0x11, 0x01};
    const FilteredBlock oneShot = encodeReferenceLz(nine, {}, kNoTick);
    EXPECT_EQ(oneShot.filter, 1);
    EXPECT_EQ(oneShot.parameter, 0u);
    EXPECT_EQ(oneShot.bytes, expected);
    EXPECT_EQ(oneShot.matchedBytes, 8u);
    Dictionary dictionary;
    const FilteredBlock streamed = encodeDictionaryBlock(dictionary, nine, kNoTick, false, 1);
    EXPECT_EQ(streamed.bytes, expected);
    EXPECT_EQ(streamed.matchedBytes, 8u);
    EXPECT_EQ(decodeDictionaryDelta(expected, 9, {}, kNoTick), nine);
}

TEST(LzTokens, EightEqualBytesStayOneLiteralRun) {
    const Bytes eight(8, 0x41);
    Bytes expected(9, 0x41);  // token 0x10, then the eight bytes
    expected[0] = 0x10;
    EXPECT_EQ(encodeReferenceLz(eight, {}, kNoTick).bytes, expected);
    Dictionary dictionary;
    EXPECT_EQ(encodeDictionaryBlock(dictionary, eight, kNoTick, false, 1).bytes, expected);
}

TEST(LzTokens, NoRepeatedStringGivesOneLiteralToken) {
    for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{100000}}) {
        const Bytes data = lzNoise(n, 7);
        Bytes expected;
        oxa::appendVarint(expected, 2 * n);
        expected.insert(expected.end(), data.begin(), data.end());
        const FilteredBlock block = encodeReferenceLz(data, {}, kNoTick);
        EXPECT_EQ(block.bytes, expected) << n;
        EXPECT_EQ(block.matchedBytes, 0u);
        Dictionary dictionary;
        EXPECT_EQ(encodeDictionaryBlock(dictionary, data, kNoTick, true, 1).bytes, expected) << n;
    }
    Dictionary dictionary;
    EXPECT_TRUE(encodeDictionaryBlock(dictionary, {}, kNoTick, false, 1).bytes.empty());
    EXPECT_TRUE(encodeReferenceLz({}, lzText(100, 1), kNoTick).bytes.empty());
}

// ---- decoder checks --------------------------------------------------------

TEST(LzDecoder, MalformedStreamsInCheckOrder) {
    const Bytes window = {'w', 'i', 'n', 'd', 'o'};  // usable window: 5 bytes
    struct Case {
        const char* name;
        Bytes stream;
        std::uint64_t decodedSize;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no token for a non-empty output", {}, 1, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"token varint cut short", {0x82}, 1, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"token varint not canonical", {0x82, 0x00}, 1, "Nicht kanonischer OXA-3-Varint."},
        {"token varint above 64 bits",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
         1,
         "OXA-3-Varint-Ueberlauf."},
        {"T = 0", {0x00}, 1, "Ungueltige OXA-Delta-Laenge."},
        {"T = 1 (match of length 0)", {0x01, 0x01}, 1, "Ungueltige OXA-Delta-Laenge."},
        {"literal run longer than the output", {0x04, 'a', 'b'}, 1, "Ungueltige OXA-Delta-Laenge."},
        // literal 'a', then a match of 9 where 8 remain; the missing distance
        // is never read
        {"match longer than the output", {0x02, 'a', 0x13}, 9, "Ungueltige OXA-Delta-Laenge."},
        {"distance missing", {0x02, 'a', 0x11}, 9, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"distance varint not canonical",
         {0x02, 'a', 0x11, 0x81, 0x00},
         9,
         "Nicht kanonischer OXA-3-Varint."},
        {"D = 0", {0x02, 'a', 0x11, 0x00}, 9, "OXA-Delta-Verweis ausserhalb des Woerterbuchs."},
        // output 1 byte + window 5 bytes: D = 7 is one too far
        {"D = output + window + 1",
         {0x02, 'a', 0x11, 0x07},
         9,
         "OXA-Delta-Verweis ausserhalb des Woerterbuchs."},
        {"literal bytes cut short", {0x06, 'a', 'b'}, 3, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"trailing zero byte", {0x02, 'a', 0x00}, 1, "Unerwartete Transformations-Zusatzdaten."},
        {"bytes with decoded size 0", {0x02, 'a'}, 0, "Unerwartete Transformations-Zusatzdaten."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { decodeDictionaryDelta(c.stream, c.decodedSize, window, kNoTick); }),
                  c.message)
            << c.name;
}

TEST(LzDecoder, DistanceUpToOutputPlusWindow) {
    const Bytes window = {'w', 'i', 'n', 'd', 'o'};
    // literal 'a', match of 8 at D = 6 = 1 + 5: starts at the window's first
    // byte, runs on into the output ("windoa" then "wi").
    const Bytes stream = {0x02, 'a', 0x11, 0x06};
    EXPECT_EQ(decodeDictionaryDelta(stream, 9, window, kNoTick),
              (Bytes{'a', 'w', 'i', 'n', 'd', 'o', 'a', 'w', 'i'}));
    // Without a window only the output itself can be referred to.
    EXPECT_EQ(messageOf([&] {
                  decodeDictionaryDelta(Bytes{0x02, 'a', 0x11, 0x02}, 9, {}, kNoTick);
              }),
              "OXA-Delta-Verweis ausserhalb des Woerterbuchs.");
    EXPECT_EQ(decodeDictionaryDelta(Bytes{0x02, 'a', 0x11, 0x01}, 9, {}, kNoTick), Bytes(9, 'a'));
    EXPECT_TRUE(decodeDictionaryDelta(Bytes{}, 0, window, kNoTick).empty());
}

TEST(LzDecoder, OnlyTheLast16MiBOfTheWindowCount) {
    Bytes window(kLzWindowBytes + 3, 0);
    window[3] = 'x';        // the oldest usable byte, 16 MiB back
    window[2] = 'y';        // one byte too far back
    Bytes stream = {0x11};  // match of 8 at D = 2^24
    oxa::appendVarint(stream, kLzWindowBytes);
    const Bytes out = decodeDictionaryDelta(stream, 8, window, kNoTick);
    EXPECT_EQ(out, concat(Bytes{'x'}, Bytes(7, 0)));
    // D = 2^24 + 1 is beyond the distance limit even with output before it.
    Bytes farther = {0x02, 'a', 0x11};
    oxa::appendVarint(farther, kLzWindowBytes + 1);
    EXPECT_EQ(messageOf([&] { decodeDictionaryDelta(farther, 9, window, kNoTick); }),
              "OXA-Delta-Verweis ausserhalb des Woerterbuchs.");
}

TEST(LzDecoder, OverlappingCopiesOfEveryShortPeriod) {
    // Periods 1..40 with lengths around the 16-byte copy steps, checked
    // against a byte-at-a-time copy.
    for (std::uint64_t distance = 1; distance <= 40; ++distance) {
        for (std::uint64_t length : {8u, 15u, 16u, 17u, 31u, 33u, 100u, 70000u}) {
            const Bytes head = lzNoise(distance, static_cast<std::uint32_t>(distance));
            Bytes stream;
            oxa::appendVarint(stream, 2 * distance);
            stream.insert(stream.end(), head.begin(), head.end());
            oxa::appendVarint(stream, 2 * length + 1);
            oxa::appendVarint(stream, distance);
            Bytes expected = head;
            for (std::uint64_t k = 0; k < length; ++k)
                expected.push_back(expected[expected.size() - distance]);
            ASSERT_EQ(decodeDictionaryDelta(stream, expected.size(), {}, kNoTick), expected)
                << distance << " " << length;
        }
    }
}

TEST(LzDecoder, CopiesOutOfTheWindowIntoTheOutput) {
    // A literal of 3 bytes, then matches whose source starts in a 100-byte
    // window at every depth, of lengths that end inside the window, at its
    // end and beyond it; checked against a byte-at-a-time copy.
    const Bytes window = lzNoise(100, 61);
    const Bytes head = {'x', 'y', 'z'};
    for (std::uint64_t distance = 4; distance <= 103; ++distance) {
        for (std::uint64_t length : {1u, 8u, 15u, 16u, 17u, 40u, 99u, 150u}) {
            Bytes stream = {0x06, 'x', 'y', 'z'};
            oxa::appendVarint(stream, 2 * length + 1);
            oxa::appendVarint(stream, distance);
            Bytes all = concat(window, head);
            for (std::uint64_t k = 0; k < length; ++k) all.push_back(all[all.size() - distance]);
            const Bytes expected(all.begin() + 100, all.end());
            ASSERT_EQ(decodeDictionaryDelta(stream, expected.size(), window, kNoTick), expected)
                << distance << " " << length;
        }
    }
}

TEST(LzDecoder, TicksBeforeEachTokenAndEvery64KiBOfACopy) {
    // literal 'a', then a match of 65537 at distance 1: token ticks 2, copy
    // ticks at copy bytes 0 and 65536.
    Bytes stream = {0x02, 'a'};
    oxa::appendVarint(stream, 2 * 65537 + 1);
    oxa::appendVarint(stream, 1);
    int ticks = 0;
    const Tick counting = [&] { ++ticks; };
    EXPECT_EQ(decodeDictionaryDelta(stream, 65538, {}, counting), Bytes(65538, 'a'));
    EXPECT_EQ(ticks, 4);
    const Tick cancelling = [&] { throw std::runtime_error("Vorgang abgebrochen."); };
    EXPECT_EQ(messageOf([&] { decodeDictionaryDelta(stream, 65538, {}, cancelling); }),
              "Vorgang abgebrochen.");
}

// ---- agreement with the literal model --------------------------------------

std::vector<Bytes> corpus() {
    return {lzText(200000, 1), lzBinary(300000), lzRuns(100000, 2), lzNoise(50000, 3),
            concat(lzNoise(30000, 4), lzNoise(30000, 4))};
}

TEST(LzEncoders, OneShotEqualsModelAndRoundTrips) {
    const std::vector<Bytes> inputs = corpus();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Bytes& data = inputs[k];
        for (const Bytes& reference :
             {Bytes{}, lastBytes(inputs[(k + 1) % inputs.size()], 70000),
              Bytes(data.begin(), data.begin() + static_cast<long>(data.size() / 3))}) {
            const FilteredBlock block = encodeReferenceLz(data, reference, kNoTick);
            const oxa::test::ModelTokens model = modelReferenceLz(data, reference);
            ASSERT_EQ(block.bytes, model.tokens) << k;
            EXPECT_EQ(block.matchedBytes, model.matchedBytes);
            EXPECT_EQ(decodeDictionaryDelta(block.bytes, data.size(), reference, kNoTick), data) << k;
        }
    }
}

TEST(LzEncoders, StreamingEqualsModelForStepAndLazy) {
    const std::vector<Bytes> inputs = corpus();
    for (const unsigned step : {1u, 4u}) {
        for (const bool lazy : {false, true}) {
            Dictionary dictionary;
            ModelDictionary model;
            StreamDecoder decoder;
            std::uint64_t matched = 0;
            // Blocks of varied sizes cut from the corpus, including blocks
            // shorter than 8 bytes and an empty one.
            std::mt19937 rng(step * 2 + lazy);
            for (const Bytes& input : inputs) {
                for (std::size_t at = 0; at < input.size();) {
                    const std::size_t size =
                        std::min<std::size_t>(input.size() - at, rng() % 4 == 0 ? rng() % 9 : rng() % 40000);
                    const Bytes block(input.begin() + static_cast<long>(at),
                                      input.begin() + static_cast<long>(at + size));
                    at += size;
                    const FilteredBlock coded = encodeDictionaryBlock(dictionary, block, kNoTick, lazy, step);
                    const oxa::test::ModelTokens expected = model.encode(block, lazy, step);
                    ASSERT_EQ(coded.bytes, expected.tokens)
                        << "step " << step << " lazy " << lazy << " at " << at;
                    ASSERT_EQ(coded.matchedBytes, expected.matchedBytes);
                    ASSERT_EQ(decoder.decode(coded.bytes, block.size()), block);
                    matched += coded.matchedBytes;
                }
            }
            EXPECT_EQ(dictionary.position(), decoder.output.size());
            EXPECT_GT(matched, decoder.output.size() / 4);
        }
    }
}

// The trial packing codes filter 1 with the one-shot encoder against the
// stream's last 16 MiB in place of the streaming dictionary: greedy with step
// 1, both give the same tokens for every block of a stream.
TEST(LzEncoders, GreedyStreamingEqualsOneShotAgainstTheStreamWindow) {
    Bytes stream;
    for (const Bytes& input : corpus()) stream.insert(stream.end(), input.begin(), input.end());
    Dictionary dictionary;
    std::mt19937 rng(5);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t size = std::min<std::size_t>(stream.size() - at, rng() % 3 == 0 ? rng() % 9 : rng() % 90000);
        const Bytes block(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + size));
        const Bytes before(stream.begin(), stream.begin() + static_cast<long>(at));
        const FilteredBlock streamed = encodeDictionaryBlock(dictionary, block, kNoTick, false, 1);
        const FilteredBlock oneShot = encodeReferenceLz(block, before, kNoTick);
        ASSERT_EQ(streamed.bytes, oneShot.bytes) << at;
        ASSERT_EQ(streamed.matchedBytes, oneShot.matchedBytes) << at;
        at += size;
    }
}

TEST(LzEncoders, LazyLeavesAShortMatchForALongerOneAtTheNextByte) {
    // History: "ABCDEFGH" + '#', then "BCDEFGHIJKLMNOPQRSTU" + '#'. The block
    // "ABCDEFGHIJKLMNOPQRSTU": at 0 a match of 8, at 1 one of 20.
    const std::string history = "ABCDEFGH#BCDEFGHIJKLMNOPQRSTU#";
    const std::string text = "ABCDEFGHIJKLMNOPQRSTU";
    const Bytes first(history.begin(), history.end());
    const Bytes second(text.begin(), text.end());
    {
        Dictionary dictionary;
        encodeDictionaryBlock(dictionary, first, kNoTick, false, 1);
        // greedy: match 8 at D = 30, then "IJKLMNOPQRSTU" (13, to the block's
        // end) from history position 16: D = 30 + 8 - 16
        const Bytes tokens = encodeDictionaryBlock(dictionary, second, kNoTick, false, 1).bytes;
        EXPECT_EQ(tokens, (Bytes{2 * 8 + 1, 30, 2 * 13 + 1, 22}));
    }
    {
        Dictionary dictionary;
        encodeDictionaryBlock(dictionary, first, kNoTick, true, 1);
        // lazy: literal 'A', then the match of 20 from history position 9:
        // D = 30 + 1 - 9
        const Bytes tokens = encodeDictionaryBlock(dictionary, second, kNoTick, true, 1).bytes;
        EXPECT_EQ(tokens, (Bytes{2, 'A', 2 * 20 + 1, 22}));
    }
}

TEST(LzEncoders, StepFourSearchesEveryFourthPositionWhileNothingMatches) {
    // 16 distinct bytes, two filler bytes, the same 16 again: distance 18 is
    // found with step 1, never with step 4 (searched and inserted positions
    // are all multiples of 4).
    Bytes data(16);
    for (int k = 0; k < 16; ++k) data[k] = static_cast<std::uint8_t>(0x30 + k);
    Bytes block = data;
    block.push_back(0xF0);
    block.push_back(0xF1);
    block.insert(block.end(), data.begin(), data.end());
    Dictionary stepOne;
    const Bytes one = encodeDictionaryBlock(stepOne, block, kNoTick, false, 1).bytes;
    Bytes expectedOne = {2 * 18};
    expectedOne.insert(expectedOne.end(), block.begin(), block.begin() + 18);
    expectedOne.insert(expectedOne.end(), {2 * 16 + 1, 18});
    EXPECT_EQ(one, expectedOne);
    Dictionary stepFour;
    Bytes expectedFour = {2 * 34};
    expectedFour.insert(expectedFour.end(), block.begin(), block.end());
    EXPECT_EQ(encodeDictionaryBlock(stepFour, block, kNoTick, false, 4).bytes, expectedFour);
}

// ---- streams of blocks -----------------------------------------------------

TEST(LzDictionary, SecondBlockRefersToTheFirstOnlyInTheSameDictionary) {
    const Bytes pack = lzNoise(5000, 11);
    Dictionary shared;
    encodeDictionaryBlock(shared, pack, kNoTick, false, 1);
    const FilteredBlock again = encodeDictionaryBlock(shared, pack, kNoTick, false, 1);
    EXPECT_EQ(again.matchedBytes, pack.size());
    // one match of 5000 at D = 5000
    Bytes expected;
    oxa::appendVarint(expected, 2 * 5000 + 1);
    oxa::appendVarint(expected, 5000);
    EXPECT_EQ(again.bytes, expected);
    EXPECT_EQ(decodeDictionaryDelta(again.bytes, pack.size(), pack, kNoTick), pack);

    Dictionary fresh;
    EXPECT_EQ(encodeDictionaryBlock(fresh, pack, kNoTick, false, 1).matchedBytes, 0u);
    EXPECT_EQ(fresh.position(), 5000u);
    EXPECT_EQ(fresh.fill(), 5000u);
}

TEST(LzDictionary, ManySmallBlocksDecodeWithTheStreamWindow) {
    // 3000 blocks of 0..700 bytes of text: most matches reach back into
    // earlier blocks, many start there and run on into the block.
    const Bytes text = lzText(1000000, 5);
    Dictionary dictionary;
    StreamDecoder decoder;
    std::mt19937 rng(9);
    std::uint64_t matched = 0;
    std::size_t at = 0;
    for (int k = 0; k < 3000 && at < text.size(); ++k) {
        const std::size_t size = std::min<std::size_t>(text.size() - at, rng() % 700);
        const Bytes block(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + size));
        at += size;
        const FilteredBlock coded = encodeDictionaryBlock(dictionary, block, kNoTick, false, 1);
        ASSERT_EQ(decoder.decode(coded.bytes, block.size()), block) << k;
        // Without the window the first match reaching back must fail.
        if (coded.matchedBytes > 0 && k > 0 && block.size() > 0) {
            bool reachesBack = false;
            oxa::advanced::Cursor cursor(coded.bytes);
            std::uint64_t produced = 0;
            while (!cursor.atEnd()) {
                const std::uint64_t t = oxa::readVarint(cursor);
                if (t & 1) {
                    reachesBack = reachesBack || oxa::readVarint(cursor) > produced;
                } else {
                    cursor.pos += t >> 1;
                }
                produced += t >> 1;
            }
            if (reachesBack) {
                EXPECT_EQ(messageOf([&] { decodeDictionaryDelta(coded.bytes, block.size(), {}, kNoTick); }),
                          "OXA-Delta-Verweis ausserhalb des Woerterbuchs.");
            }
        }
        matched += coded.matchedBytes;
    }
    EXPECT_GT(matched, at / 2);
}

// The distance of the match token that covers block offset `offset`, 0 when a
// literal run covers it.
std::uint64_t distanceCovering(const Bytes& tokens, std::uint64_t offset) {
    Cursor cursor(tokens);
    std::uint64_t produced = 0;
    while (!cursor.atEnd()) {
        const std::uint64_t t = oxa::readVarint(cursor);
        const std::uint64_t distance = (t & 1) ? oxa::readVarint(cursor) : 0;
        if (!(t & 1)) cursor.pos += t >> 1;
        produced += t >> 1;
        if (produced > offset) return distance;
    }
    return 0;
}

TEST(LzDictionary, MoreThan16MiBOfStreamAcrossTheRingWrap) {
    // 20 MiB of zeros in 1 MiB blocks (the last two as one block of 2 MiB),
    // with two noise pieces repeated later: a marker across absolute position
    // 2^24 (where the ring wraps), repeated 3 MiB later, and a piece repeated
    // exactly 16 MiB later. Zeros fill one bucket only, so the pieces' entries
    // survive until they are wanted.
    const std::uint64_t total = 20 * kMiB;
    Bytes stream(total, 0);
    Bytes marker = lzNoise(300, 22);
    marker[0] = 0xAA;  // ends the zero run before it exactly
    const std::uint64_t markerAt = kLzWindowBytes - 100;
    const std::uint64_t markerAgain = markerAt + 3 * kMiB;
    std::copy(marker.begin(), marker.end(), stream.begin() + static_cast<long>(markerAt));
    std::copy(marker.begin(), marker.end(), stream.begin() + static_cast<long>(markerAgain));
    Bytes piece = lzNoise(1000, 23);
    piece[0] = 0xAA;
    const std::uint64_t pieceAt = kMiB / 2;
    const std::uint64_t pieceAgain = pieceAt + kLzMaxDistance;
    std::copy(piece.begin(), piece.end(), stream.begin() + static_cast<long>(pieceAt));
    std::copy(piece.begin(), piece.end(), stream.begin() + static_cast<long>(pieceAgain));

    Dictionary dictionary;
    StreamDecoder decoder;
    bool markerFound = false;
    bool pieceFound = false;
    for (std::uint64_t at = 0; at < total;) {
        const std::uint64_t size = at < 18 * kMiB ? kMiB : total - at;
        const Bytes block(stream.begin() + static_cast<long>(at),
                          stream.begin() + static_cast<long>(at + size));
        const FilteredBlock coded = encodeDictionaryBlock(dictionary, block, kNoTick, false, 1);
        ASSERT_EQ(decoder.decode(coded.bytes, size), block) << at;
        // The one-shot encoder against the stream window gives the same
        // tokens, also where the window is cut at 16 MiB.
        const Bytes window(stream.begin() + static_cast<long>(at - std::min(at, kLzWindowBytes)),
                           stream.begin() + static_cast<long>(at));
        ASSERT_EQ(encodeReferenceLz(block, window, kNoTick).bytes, coded.bytes) << at;
        if (markerAgain >= at && markerAgain < at + size) {
            EXPECT_EQ(distanceCovering(coded.bytes, markerAgain - at), 3 * kMiB);
            markerFound = true;
        }
        if (pieceAgain >= at && pieceAgain < at + size) {
            EXPECT_EQ(distanceCovering(coded.bytes, pieceAgain - at), kLzMaxDistance);
            pieceFound = true;
        }
        at += size;
    }
    EXPECT_TRUE(markerFound && pieceFound);
    EXPECT_EQ(dictionary.position(), total);
    EXPECT_EQ(dictionary.fill(), kLzWindowBytes);
}

TEST(LzDictionary, FullSizeBlockAndLimits) {
    Dictionary dictionary;
    const Bytes full = lzRuns(kLzMaxDictionaryBlockBytes, 31);
    const FilteredBlock coded = encodeDictionaryBlock(dictionary, full, kNoTick, false, 4);
    EXPECT_EQ(decodeDictionaryDelta(coded.bytes, full.size(), {}, kNoTick), full);
    EXPECT_EQ(dictionary.fill(), kLzWindowBytes);

    const Bytes small = lzText(100, 1);
    for (unsigned step : {0u, 2u, 3u, 5u, 8u})
        EXPECT_EQ(messageOf([&] { encodeDictionaryBlock(dictionary, small, kNoTick, false, step); }),
                  "Ungueltiges Woerterbuch-Suchraster.")
            << step;
    const Bytes tooLarge(kLzMaxDictionaryBlockBytes + 1, 0);
    EXPECT_EQ(messageOf([&] { encodeDictionaryBlock(dictionary, tooLarge, kNoTick, false, 1); }),
              "Woerterbuch-Eingabe ueberschreitet Limit.");
    // A refused block leaves the dictionary as it was.
    EXPECT_EQ(dictionary.position(), kLzWindowBytes);
}

TEST(LzDictionary, ReadU64ReadsRingBlockAndBothAcrossTheirBorder) {
    Dictionary dictionary;
    const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    encodeDictionaryBlock(dictionary, first, kNoTick, false, 1);
    const Bytes block = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_EQ(dictionary.readU64(0, block), 0x0807060504030201u);
    EXPECT_EQ(dictionary.readU64(2, block), 0x0A09080706050403u);
    EXPECT_EQ(dictionary.readU64(5, block), 0x0D0C0B0A09080706u);
    EXPECT_EQ(dictionary.readU64(12, block), 0x14131211100F0E0Du);
}

TEST(LzReference, OnlyTheLast16MiBOfTheReferenceCount) {
    const Bytes piece = lzNoise(64, 41);
    Bytes reference = concat(piece, Bytes(kLzWindowBytes - piece.size(), 0));
    // The piece lies exactly 16 MiB back: one match at D = 2^24.
    Bytes expected;
    oxa::appendVarint(expected, 2 * 64 + 1);
    oxa::appendVarint(expected, kLzWindowBytes);
    FilteredBlock block = encodeReferenceLz(piece, reference, kNoTick);
    EXPECT_EQ(block.bytes, expected);
    EXPECT_EQ(decodeDictionaryDelta(block.bytes, piece.size(), reference, kNoTick), piece);
    // One more byte behind it pushes the piece's first byte out of the
    // reference, and the rest lies 16 MiB + 1 back: all literal.
    reference.push_back(0);
    block = encodeReferenceLz(piece, reference, kNoTick);
    expected.clear();
    oxa::appendVarint(expected, 2 * 64);
    expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_EQ(block.bytes, expected);
    EXPECT_EQ(decodeDictionaryDelta(block.bytes, piece.size(), reference, kNoTick), piece);
}

// ---- calls in a row ----------------------------------------------------------

// The one-shot encoder keeps its match table on the thread from call to call;
// what a call leaves there must never reach the next one. A fresh call runs on
// a new thread, whose table has never been used.
struct OneShotCall {
    Bytes data;
    Bytes reference;
};

Bytes freshOneShot(const OneShotCall& call) {
    Bytes tokens;
    oxa::test::BoundedThread([&] { tokens = encodeReferenceLz(call.data, call.reference, kNoTick).bytes; }).join();
    return tokens;
}

TEST(LzEncoders, OneShotCallsInARowEqualFreshCalls) {
    const Bytes text = lzText(30000, 11);
    const Bytes large = lzText(400000, 12);  // more positions than a call zeroes bucket by bucket
    // Neighbours share most of their 8-byte strings at other positions, so
    // that an entry left over from the call before would find a match.
    const Bytes shifted(text.begin() + 3, text.end());
    const Bytes slice(large.begin() + 1000, large.begin() + 41000);
    const struct {
        const char* name;
        std::vector<OneShotCall> calls;
    } cases[] = {
        {"small then shifted small", {{text, {}}, {shifted, {}}}},
        {"large then a slice of it", {{large, {}}, {slice, {}}}},
        {"small, large, small", {{shifted, {}}, {large, {}}, {text, {}}}},
        {"with a reference then without", {{slice, large}, {slice, {}}, {text, shifted}}},
        {"binary, noise, text", {{lzBinary(70000), {}}, {lzNoise(20000, 13), {}}, {text, {}}}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> fresh;
        for (const OneShotCall& call : c.calls) fresh.push_back(freshOneShot(call));
        oxa::test::BoundedThread([&] {
            for (std::size_t k = 0; k < c.calls.size(); ++k)
                EXPECT_EQ(encodeReferenceLz(c.calls[k].data, c.calls[k].reference, kNoTick).bytes, fresh[k])
                    << c.name << ", call " << k;
        }).join();
    }
}

TEST(LzEncoders, OneShotCallAfterACancelledOneEqualsAFreshCall) {
    const Bytes large = lzText(400000, 14);
    const Bytes small(large.begin() + 500, large.begin() + 20500);
    std::uint64_t ticksOfLarge = 0;
    encodeReferenceLz(large, {}, [&] { ++ticksOfLarge; });
    ASSERT_GT(ticksOfLarge, 4u);
    const OneShotCall after[] = {{small, {}}, {large, {}}};
    for (const OneShotCall& call : after) {
        const Bytes fresh = freshOneShot(call);
        for (const std::uint64_t ticksBeforeCancel : {std::uint64_t{0}, std::uint64_t{2}, ticksOfLarge / 2}) {
            oxa::test::BoundedThread([&] {
                std::uint64_t ticks = 0;
                const Tick cancelling = [&] {
                    if (ticks++ == ticksBeforeCancel) throw std::runtime_error("cancelled");
                };
                EXPECT_THROW(encodeReferenceLz(large, {}, cancelling), std::runtime_error);
                EXPECT_EQ(encodeReferenceLz(call.data, call.reference, kNoTick).bytes, fresh)
                    << call.data.size() << " bytes after a cancel at tick " << ticksBeforeCancel;
            }).join();
        }
    }
}

// ---- window builder --------------------------------------------------------

TEST(LzWindow, PreviousThenCurrentPrefixCutTo16MiB) {
    const Bytes previous = {1, 2, 3, 4, 5};
    const Bytes current = {10, 11, 12, 13};
    EXPECT_EQ(buildDictionaryWindow(previous, current, 2), (Bytes{1, 2, 3, 4, 5, 10, 11}));
    EXPECT_EQ(buildDictionaryWindow(previous, current, 0), previous);
    EXPECT_EQ(buildDictionaryWindow({}, current, 4), current);

    Bytes bigPrevious = lzNoise(kLzWindowBytes + 10, 51);
    Bytes window = buildDictionaryWindow(bigPrevious, current, 3);
    ASSERT_EQ(window.size(), kLzWindowBytes);
    EXPECT_TRUE(std::equal(window.begin(), window.end() - 3,
                           bigPrevious.end() - static_cast<long>(kLzWindowBytes - 3)));
    EXPECT_EQ(Bytes(window.end() - 3, window.end()), (Bytes{10, 11, 12}));

    const Bytes bigCurrent = lzNoise(kLzWindowBytes + 7, 52);
    window = buildDictionaryWindow(previous, bigCurrent, kLzWindowBytes + 5);
    EXPECT_EQ(window,
              Bytes(bigCurrent.begin() + 5, bigCurrent.begin() + static_cast<long>(kLzWindowBytes + 5)));
    EXPECT_THROW(buildDictionaryWindow(previous, current, 5), std::out_of_range);
}

}  // namespace

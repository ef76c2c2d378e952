// The pack coder end to end: encodeExtendedPacket over a corpus read back
// through the frame reader (with a preceding window and with splits), the
// statistics of both directions, the choice among the three pack forms, the
// split search's rules, determinism across workers and pools, and the trial
// packed size.
#include "codecs/search/extended_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "base/encoding.h"
#include "base/pool.h"
#include "codecs/lz_dictionary.h"
#include "codecs/oxa1.h"
#include "codecs/search/codec_ids.h"
#include "codecs/search/method_search.h"
#include "codecs/search/packet_frame.h"
#include "codecs/search/trial_size.h"
#include "tests/codecs/filter_test_data.h"
#include "tests/codecs/search_test_data.h"
#include "tests/support/error_message.h"
#include "tests/support/pool_context.h"

namespace oxa {
namespace {

using advanced::SearchOptions;
using advanced::SearchStatistics;
using Bytes = std::vector<std::uint8_t>;

// What the pack reader does with a payload of each method.
Bytes decodePack(const ExtendedPacket& packet, std::uint64_t rawBytes, const Bytes& window,
                 SearchStatistics* statistics) {
    switch (packet.method) {
        case kPackMethodStored:
            return packet.payload;
        case kPackMethodOxa1:
            return advanced::decodeOxa1(packet.payload, rawBytes);
        default: {
            const advanced::PreparedDecode prepared = advanced::prepareDecode(
                packet.payload, rawBytes, {}, advanced::kFrameVersionWrittenParallel32);
            return reconstructPacket(prepared, window, {}, statistics);
        }
    }
}

bool statisticsEqual(const SearchStatistics& a, const SearchStatistics& b) {
    return std::memcmp(&a, &b, sizeof(SearchStatistics)) == 0;
}

SearchOptions fullOptions() {
    SearchOptions options;
    options.allowSplit = true;
    options.tryContext2 = true;
    options.internalPatterns = true;
    options.factors = true;
    options.contextSegmentAns = true;
    options.lzSubstreams = true;
    options.ansParallel32 = true;
    return options;
}

struct CorpusCase {
    const char* name;
    Bytes data;
    Bytes window;
};

std::vector<CorpusCase> corpus() {
    std::vector<CorpusCase> cases;
    cases.push_back({"text", test::searchText(60000, 1), {}});
    cases.push_back({"binary", test::filterStructured(70000, 2), {}});
    cases.push_back({"random", test::filterNoise(30000, 3), {}});
    cases.push_back({"zeros", Bytes(50000, 0), {}});
    cases.push_back({"one byte", Bytes{0x5A}, {}});
    // The pack repeats text that precedes it in the stream: filter 1 refers
    // into the window.
    const Bytes earlier = test::searchText(40000, 4);
    Bytes repeated(earlier.begin() + 1000, earlier.begin() + 31000);
    cases.push_back({"window", repeated, earlier});
    // Text then noise: long enough to split, with ends of different entropy.
    cases.push_back({"split", test::searchTextThenNoise(262144, 5), {}});
    return cases;
}

TEST(ExtendedPacket, CorpusRoundTripsThroughTheFrameReader) {
    for (bool speed : {false, true}) {
        for (const CorpusCase& c : corpus()) {
            SearchOptions options = fullOptions();
            options.speed = speed;
            const ExtendedPacket packet = encodeExtendedPacket(c.data, c.window, options, {});
            SCOPED_TRACE(std::string(c.name) + (speed ? " speed" : ""));
            ASSERT_LE(packet.method, kPackMethodFrame);
            SearchStatistics read;
            EXPECT_EQ(decodePack(packet, c.data.size(), c.window, &read), c.data);
            if (packet.method == kPackMethodFrame) {
                EXPECT_TRUE(statisticsEqual(read, packet.statistics));
            } else {
                EXPECT_TRUE(statisticsEqual(packet.statistics, SearchStatistics{}));
            }
            EXPECT_LE(packet.payload.size(), c.data.size());
        }
    }
}

TEST(ExtendedPacket, RedundantDataIsFramedAndReferencesTheWindow) {
    const std::vector<CorpusCase> cases = corpus();
    const CorpusCase& text = cases[0];
    const ExtendedPacket packet = encodeExtendedPacket(text.data, {}, fullOptions(), {});
    EXPECT_EQ(packet.method, kPackMethodFrame);
    EXPECT_LT(packet.payload.size(), text.data.size() / 3);
    EXPECT_EQ(packet.statistics.subBlocks, 1u);

    const CorpusCase& window = cases[5];
    const ExtendedPacket withWindow = encodeExtendedPacket(window.data, window.window, fullOptions(), {});
    const ExtendedPacket withoutWindow = encodeExtendedPacket(window.data, {}, fullOptions(), {});
    EXPECT_LT(withWindow.payload.size() * 4, withoutWindow.payload.size());
    EXPECT_EQ(withWindow.statistics.filterUses[1], 1u);
    EXPECT_GT(withWindow.statistics.lzMatchedBytes, 0u);
    // Without the window the reader cannot rebuild it.
    EXPECT_ANY_THROW(decodePack(withWindow, window.data.size(), {}, nullptr));
}

// Without coder sampling no full test spends the pack's budget on the whole
// block, so the halves (text coded, noise stored) beat every whole coding.
TEST(ExtendedPacket, TextThenNoiseIsSplitAndCountedOnce) {
    const Bytes data = test::searchTextThenNoise(262144, 5);
    SearchOptions options = fullOptions();
    options.quick = true;
    const ExtendedPacket packet = encodeExtendedPacket(data, {}, options, {});
    ASSERT_EQ(packet.method, kPackMethodFrame);
    EXPECT_EQ(packet.statistics.subBlocks, 2u);
    EXPECT_EQ(packet.statistics.splitPacks, 1u);
    EXPECT_EQ(loadLE(packet.payload.data() + 1, 4), 2u);
    // The first sub-block covers the left half: 262144 / 2 rounded down to 64 KiB.
    EXPECT_EQ(loadLE(packet.payload.data() + 5, 4), 131072u);
    SearchStatistics read;
    EXPECT_EQ(decodePack(packet, data.size(), {}, &read), data);
    EXPECT_TRUE(statisticsEqual(read, packet.statistics));
    // Without allowSplit the same pack stays one sub-block.
    SearchOptions whole = options;
    whole.allowSplit = false;
    EXPECT_EQ(encodeExtendedPacket(data, {}, whole, {}).statistics.subBlocks, 1u);
}

// The analysed bytes only show progress: they rise to the block's length
// without ever falling, through the split halves too, and the bytes coded
// are those of a search without the hook.
TEST(ExtendedPacket, AnalysedBytesRiseToTheBlockLengthAndChangeNothing) {
    struct Case {
        const char* name;
        Bytes data;
        bool intensive;
        bool speed;
    };
    const Case cases[] = {
        {"text", test::searchText(60000, 1), false, true},
        {"split", test::searchTextThenNoise(262144, 5), false, false},
        {"split twice", test::searchTextThenNoise(262144, 7), true, false},
        {"random", test::filterNoise(30000, 3), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchOptions options = fullOptions();
        options.intensive = c.intensive;
        options.speed = c.speed;
        std::vector<std::uint64_t> seen;
        SearchOptions metered = options;
        metered.analysedBytes = [&seen](std::uint64_t bytes) { seen.push_back(bytes); };
        const ExtendedPacket packet = encodeExtendedPacket(c.data, {}, metered, {});
        // The intensive search is the slowest; the others show the bytes are
        // those of a search without the hook.
        if (!c.intensive) {
            const ExtendedPacket plain = encodeExtendedPacket(c.data, {}, options, {});
            EXPECT_EQ(packet.payload, plain.payload);
            EXPECT_EQ(packet.method, plain.method);
        }
        ASSERT_GE(seen.size(), 3u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GT(seen.front(), 0u);
        EXPECT_LT(seen.front(), c.data.size());
        EXPECT_EQ(seen.back(), c.data.size());
    }
}

TEST(ExtendedPacket, BytesNoCoderShortensAreStored) {
    const Bytes data = test::filterNoise(20000, 6);
    for (bool intensive : {false, true}) {
        SearchOptions options = fullOptions();
        options.intensive = intensive;
        const ExtendedPacket packet = encodeExtendedPacket(data, {}, options, {});
        EXPECT_EQ(packet.method, kPackMethodStored);
        EXPECT_EQ(packet.payload, data);
        EXPECT_TRUE(statisticsEqual(packet.statistics, SearchStatistics{}));
    }
}

TEST(ExtendedPacket, RefusesEmptyAndOversizedPacks) {
    EXPECT_EQ(test::messageOf([] { encodeExtendedPacket({}, {}, SearchOptions{}, {}); }),
              kExtendedPacketSizeMessage);
    const Bytes large(kMaxPacketSize + 1, 0);
    EXPECT_EQ(test::messageOf([&] { encodeExtendedPacket(large, {}, SearchOptions{}, {}); }),
              kExtendedPacketSizeMessage);
}

TEST(ExtendedPacket, FullTestBudgetPerProfile) {
    SearchOptions options;
    EXPECT_EQ(packFullTestBudget(options), 2);
    options.speed = true;
    EXPECT_EQ(packFullTestBudget(options), 1);
    options.intensive = true;
    EXPECT_EQ(packFullTestBudget(options), 8);
}

// A leaf whose one record is a stored sub-block of filter 0 padded to the
// given record length would be nonsense for the reader; the form choice
// looks only at lengths, so a hand-made leaf shows its tie rules.
advanced::Leaf leafOfLengths(const Bytes& data, std::size_t storedBytes, std::size_t oxa1Bytes) {
    advanced::Leaf leaf;
    Bytes stored(storedBytes, 0x11);
    advanced::appendSubBlockRecord(leaf.records, data.size(), 0, 0, 3, data.size(), stored);
    leaf.wholeBlockOxa1.assign(oxa1Bytes, 0x22);
    leaf.statistics.subBlocks = 1;
    leaf.statistics.filterUses[0] = 1;
    leaf.statistics.codecUses[3] = 1;
    return leaf;
}

TEST(ExtendedPacket, TiesKeepTheEarlierForm) {
    const Bytes data(1000, 0x33);
    // Frame = 5 + 15 + 100 = 120 bytes; OXA-1 of 120 bytes: a tie, method 1 wins.
    ExtendedPacket tie = choosePackForm(data, leafOfLengths(data, 100, 120), false);
    EXPECT_EQ(tie.method, kPackMethodOxa1);
    EXPECT_EQ(tie.payload.size(), 120u);
    EXPECT_TRUE(statisticsEqual(tie.statistics, SearchStatistics{}));
    // One byte longer OXA-1 coding: the frame wins.
    ExtendedPacket frame = choosePackForm(data, leafOfLengths(data, 100, 121), false);
    EXPECT_EQ(frame.method, kPackMethodFrame);
    EXPECT_EQ(frame.payload.size(), 120u);
    EXPECT_EQ(frame.payload[0], advanced::kFrameVersionWritten);
    EXPECT_EQ(frame.statistics.codecUses[3], 1u);
    EXPECT_EQ(frame.statistics.splitPacks, 0u);
    EXPECT_EQ(choosePackForm(data, leafOfLengths(data, 100, 121), true).payload[0],
              advanced::kFrameVersionWrittenParallel32);
    // OXA-1 as long as the raw pack: stored wins; an empty alternative is none.
    const Bytes shortData(119, 0x33);
    ExtendedPacket stored = choosePackForm(shortData, leafOfLengths(shortData, 100, 119), false);
    EXPECT_EQ(stored.method, kPackMethodStored);
    EXPECT_EQ(stored.payload, shortData);
    EXPECT_EQ(choosePackForm(data, leafOfLengths(data, 100, 0), false).method, kPackMethodFrame);
}

TEST(SplitSearch, CutPointAndSizeRule) {
    EXPECT_EQ(advanced::splitPoint(131072), 65536u);
    EXPECT_EQ(advanced::splitPoint(200000), 65536u);
    EXPECT_EQ(advanced::splitPoint(262144), 131072u);
    EXPECT_EQ(advanced::splitPoint(16777216), 8388608u);

    SearchOptions options;
    options.allowSplit = true;
    options.quick = true;
    options.intensive = true;  // no entropy test: only the size decides
    const Bytes shortBlock = test::searchTextThenNoise(131071, 8);
    advanced::SearchBudget budget{0};
    EXPECT_EQ(advanced::splitSearch(shortBlock, {}, options, 0, budget, {}, "W").statistics.subBlocks, 1u);
    const Bytes block = test::searchTextThenNoise(131072, 8);
    const advanced::Leaf leaf = advanced::splitSearch(block, {}, options, 0, budget, {}, "W");
    ASSERT_GE(leaf.statistics.subBlocks, 2u);
    EXPECT_EQ(loadLE(leaf.records.data(), 4), 65536u >> (leaf.statistics.subBlocks > 2 ? 1 : 0));
}

TEST(SplitSearch, EqualEndsAreNotSplitWithoutIntensive) {
    // Text at both ends, noise in the middle.
    Bytes data = test::searchText(65536, 9);
    const Bytes noise = test::filterNoise(131072, 10);
    const Bytes tail = test::searchText(65536, 9);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), tail.begin(), tail.end());
    SearchOptions options;
    options.allowSplit = true;
    options.quick = true;
    advanced::SearchBudget budget{0};
    EXPECT_EQ(advanced::splitSearch(data, {}, options, 0, budget, {}, "W").statistics.subBlocks, 1u);
    options.intensive = true;
    EXPECT_GE(advanced::splitSearch(data, {}, options, 0, budget, {}, "W").statistics.subBlocks, 2u);
}

// Noise whose right half starts with k bytes of 7-bit noise: the whole block
// is stored, and the right half alone starts to pay for a coding near
// k = 23,168. There the halves' records together are exactly as long as the
// whole block's, and a tie keeps the whole block; 128 bytes more and the
// halves are shorter and kept.
TEST(SplitSearch, HalvesAsLongAsTheWholeKeepTheWholeBlock) {
    SearchOptions options;
    options.allowSplit = true;
    options.quick = true;
    options.intensive = true;  // no entropy test: only the sizes decide
    struct Case {
        std::size_t sevenBitBytes;
        std::int64_t halvesMinusWhole;
        bool split;
    };
    for (const Case c : {Case{23168, 0, false}, Case{23296, -9, true}}) {
        SCOPED_TRACE(c.sevenBitBytes);
        Bytes data = test::filterNoise(131072, 12);
        const std::uint64_t g = advanced::splitPoint(data.size());
        for (std::size_t i = 0; i < c.sevenBitBytes; ++i) data[g + i] &= 0x7F;
        advanced::SearchBudget budget{0};
        const advanced::Leaf whole = advanced::leafImpl(data, {}, options, budget, {});
        const Bytes left(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(g));
        const Bytes right(data.begin() + static_cast<std::ptrdiff_t>(g), data.end());
        const Bytes window = advanced::buildDictionaryWindow({}, data, g);
        const std::size_t halves = advanced::leafImpl(left, {}, options, budget, {}).records.size() +
                                   advanced::leafImpl(right, window, options, budget, {}).records.size();
        // The fixture itself: the two sizes the rule compares.
        ASSERT_EQ(static_cast<std::int64_t>(halves) - static_cast<std::int64_t>(whole.records.size()),
                  c.halvesMinusWhole);

        const advanced::Leaf leaf = advanced::splitSearch(data, {}, options, 0, budget, {}, "W");
        EXPECT_EQ(leaf.statistics.subBlocks, c.split ? 2u : 1u);
        if (c.split) {
            EXPECT_EQ(leaf.records.size(), halves);
        } else {
            EXPECT_TRUE(leaf.records == whole.records);
        }
    }
}

// Text then noise with room for every full test: OXA-1 of the whole block
// finishes, yet the two halves are shorter; the split result still offers
// the whole block's OXA-1 coding.
TEST(SplitSearch, SplitResultKeepsTheWholeBlockOxa1Alternative) {
    const Bytes data = test::searchTextThenNoise(131072, 11);
    SearchOptions options = fullOptions();
    options.intensive = true;
    options.tryContext2 = false;
    advanced::SearchBudget budget{100};
    const advanced::Leaf leaf = advanced::splitSearch(data, {}, options, 0, budget, {}, "W");
    ASSERT_GE(leaf.statistics.subBlocks, 2u);
    EXPECT_FALSE(leaf.wholeBlockOxa1.empty());
    advanced::SearchBudget wholeBudget{100};
    const advanced::Leaf whole = advanced::leafImpl(data, {}, options, wholeBudget, {});
    EXPECT_EQ(leaf.wholeBlockOxa1, whole.wholeBlockOxa1);
    EXPECT_LT(leaf.records.size(), whole.records.size());
}

// With the selector and the speed profile off, the bytes do not depend on
// the number of trial workers or on whether a pool runs them.
TEST(ExtendedPacket, BytesDoNotDependOnWorkersOrPool) {
    Bytes data = test::filterStructured(200000, 12);
    const Bytes text = test::searchText(200000, 13);
    data.insert(data.end(), text.begin(), text.end());
    SearchOptions options = fullOptions();
    options.workers = 1;
    const ExtendedPacket reference = encodeExtendedPacket(data, {}, options, {});
    auto pool = parallel::makePool(4);
    struct Case {
        std::uint32_t workers;
        bool pool;
        bool memoryAdaptive;
    };
    for (const Case c :
         {Case{2, false, false}, Case{8, false, false}, Case{4, true, false}, Case{8, true, true}}) {
        const test::PoolContext context(c.pool ? pool : nullptr, false, c.pool);
        options.workers = c.workers;
        options.memoryAdaptive = c.memoryAdaptive;
        const ExtendedPacket packet = encodeExtendedPacket(data, {}, options, {});
        EXPECT_EQ(packet.method, reference.method) << c.workers << c.pool;
        EXPECT_EQ(packet.payload, reference.payload) << c.workers << c.pool;
        EXPECT_TRUE(statisticsEqual(packet.statistics, reference.statistics));
    }
    pool->shutdown();
}

// Every pack is coded as the pack writer codes it: filter 1 from a streaming
// dictionary (greedy, or lazy with "Intensiv"), the search, one head each.
TEST(FormatTrialSize, CountsOneHeadPerPackOfTheStreamedCoding) {
    // Text whose third pack repeats its first: filter 1 refers back a pack.
    Bytes data = test::searchText(65536 + 32768, 14);
    data.insert(data.end(), data.begin(), data.begin() + 40000);
    for (const bool intensive : {false, true}) {
        SCOPED_TRACE(intensive);
        Options options;
        options.packSize = 65536;
        options.speed = false;
        options.intensive = intensive;
        options.workers = 1;
        options.autoResources = false;
        std::uint64_t ticks = 0;
        const advanced::Tick tick = [&] { ++ticks; };
        const std::uint64_t total = formatTrialSize(data, options, tick);

        // The packs coded one after another with a streaming dictionary.
        advanced::Dictionary dictionary;
        std::uint64_t expected = 0;
        for (std::uint64_t offset = 0; offset < data.size(); offset += 65536) {
            const std::uint64_t n = std::min<std::uint64_t>(65536, data.size() - offset);
            const Bytes pack(data.begin() + offset, data.begin() + offset + n);
            const Bytes reference(data.begin(), data.begin() + offset);
            const advanced::FilteredBlock coding =
                advanced::encodeDictionaryBlock(dictionary, pack, {}, intensive, 1);
            SearchOptions search = trialSearchOptions(options, {});
            search.dictionaryCoding = &coding;
            search.dictionaryInput = pack.data();
            expected += 41 + encodeExtendedPacket(pack, reference, search, {}).payload.size();
        }
        EXPECT_EQ(total, expected);
        EXPECT_GE(ticks, 3u);
        EXPECT_LT(total, data.size());

        EXPECT_EQ(formatTrialSize({}, options, tick), 0u);
        EXPECT_THROW(formatTrialSize(data, options, advanced::Tick{}), std::bad_function_call);
    }
}

TEST(FormatTrialSize, MapsTheEngineOptions) {
    Options options;
    options.speed = true;
    options.intensive = false;
    options.allowSplit = options.tryContext2 = true;
    options.workers = 0;
    SearchOptions s = trialSearchOptions(options, {});
    EXPECT_TRUE(s.speed);
    EXPECT_TRUE(s.quick);
    EXPECT_FALSE(s.allowSplit);
    EXPECT_FALSE(s.tryContext2);
    EXPECT_FALSE(s.useSelector);
    EXPECT_FALSE(s.incompressible);
    EXPECT_GE(s.workers, 1u);
    EXPECT_LE(s.workers, 4u);
    options.intensive = true;
    s = trialSearchOptions(options, {});
    EXPECT_FALSE(s.speed);
    EXPECT_FALSE(s.quick);
    EXPECT_TRUE(s.allowSplit);
    EXPECT_TRUE(s.tryContext2);
    EXPECT_TRUE(s.intensive);
}

}  // namespace
}  // namespace oxa

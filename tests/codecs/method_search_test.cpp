// The method search on one block: the analysis sample, the candidate lists,
// the ranking with its speed pre-test and exploration, the acceptance and
// give-up rules, the trial workers, failures in trials and the selector.
#include "codecs/search/method_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/execution_context.h"
#include "base/pool.h"
#include "base/records.h"
#include "codecs/filters/filter_ids.h"
#include "codecs/search/codec_ids.h"
#include "codecs/search/leaf_search.h"
#include "codecs/search/online_selector.h"
#include "tests/codecs/filter_test_data.h"
#include "tests/codecs/search_test_data.h"
#include "tests/support/error_message.h"
#include "tests/support/pool_context.h"

namespace oxa::advanced {
namespace {

using test::ProgressLog;

// The empty reference passed to every search here.
const Bytes kNoReference;

// Quick mode, where the filter candidate list is empty.
SearchOptions quickOptions() {
    SearchOptions options;
    options.quick = true;
    return options;
}

// The filter of the one record of a leaf (offset 4 of the head).
std::uint8_t recordFilter(const Leaf& leaf) { return leaf.records.at(4); }
// The codec byte sits at offset 6 of the record head.
std::uint8_t recordCodec(const Leaf& leaf) { return leaf.records.at(6); }

TEST(SampleForAnalysis, ShortBlocksAreTheirOwnSample) {
    // A block exactly as long as the sample comes back unchanged, as does a 3-byte one.
    const Bytes data = test::filterNoise(kAnalysisSampleBytes, 1);
    EXPECT_EQ(sampleForAnalysis(data), data);
    EXPECT_EQ(sampleForAnalysis(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
}

TEST(SampleForAnalysis, LongerBlocksGiveThreeWindows) {
    struct Case {
        std::size_t n;
        std::size_t middle;
        std::size_t last;
    };
    // The sample is three 4096-byte windows: the block's start, one from (n / 16) * 8, and one
    // from n - 4096 rounded down to a multiple of 8.
    const Case cases[] = {
        {12289, 6144, 8192},     // (12289 / 16) * 8; (12289 - 4096) rounded down to 8
        {100003, 50000, 95904},  // 6250 * 8; 95907 rounded down to 8
        {4194304, 2097152, 4194304 - 4096},
    };
    for (const Case& c : cases) {
        // Seeding with n gives each length its own noise, so a window from the wrong offset cannot
        // compare equal.
        const Bytes data = test::filterNoise(c.n, c.n);
        const Bytes sample = sampleForAnalysis(data);
        ASSERT_EQ(sample.size(), kAnalysisSampleBytes) << c.n;
        EXPECT_EQ(0, std::memcmp(sample.data(), data.data(), 4096)) << c.n;
        EXPECT_EQ(0, std::memcmp(sample.data() + 4096, data.data() + c.middle, 4096)) << c.n;
        EXPECT_EQ(0, std::memcmp(sample.data() + 8192, data.data() + c.last, 4096)) << c.n;
    }
}

// For each width parameter 2, 4 and 8: filters 2, 3, 4 and 6; then filter 15 with factors, and
// with intensive as well, filter 15 with bit 0x10 set in the parameter. That gives 12, 15 or 18
// entries.
std::vector<FilterCandidate> widthCandidates(bool factors, bool intensive) {
    std::vector<FilterCandidate> list;
    for (std::uint32_t p : {2u, 4u, 8u}) {
        for (std::uint8_t f : {2, 3, 4, 6}) list.push_back({f, p});
        if (factors) list.push_back({15, p});
        if (factors && intensive) list.push_back({15, p | 0x10});
    }
    return list;
}

TEST(FilterCandidates, FollowTheFlags) {
    const std::vector<FilterCandidate> fixed = {{6, 1}, {5, 0},  {7, 0},  {13, 0}, {16, 0},
                                                {8, 0}, {19, 0}, {17, 4}, {17, 5}, {17, 6}};
    const std::vector<FilterCandidate> patterns = {{14, 0}, {18, 0}};
    const std::vector<FilterCandidate> intensiveTail = {{17, 7}, {17, 8}, {9, 0}, {10, 0},
                                                        {12, 2}, {12, 4}, {12, 8}};
    struct Case {
        bool intensive, factors, internalPatterns;
    };
    const Case cases[] = {{false, false, false}, {false, true, false}, {false, false, true},
                          {true, false, false},  {true, true, true},   {false, true, true}};
    for (const Case& c : cases) {
        SearchOptions options;
        options.intensive = c.intensive;
        options.factors = c.factors;
        options.internalPatterns = c.internalPatterns;
        // List order: width candidates, the fixed ten, filters 14 and 18 with internal patterns,
        // filter 20 always, then the intensive tail.
        std::vector<FilterCandidate> expected = widthCandidates(c.factors, c.intensive);
        expected.insert(expected.end(), fixed.begin(), fixed.end());
        if (c.internalPatterns) expected.insert(expected.end(), patterns.begin(), patterns.end());
        expected.push_back({20, 0});
        if (c.intensive) expected.insert(expected.end(), intensiveTail.begin(), intensiveTail.end());
        EXPECT_EQ(filterCandidates(options), expected) << c.intensive << c.factors << c.internalPatterns;
    }
    // 12 width candidates, 3 factor candidates and their 3 intensive variants.
    SearchOptions all;
    all.intensive = all.factors = all.internalPatterns = true;
    // 38 in all; the shortest list, with no flags, has 12 + 10 + 1 = 23.
    EXPECT_EQ(filterCandidates(all).size(), 12u + 6u + 10u + 2u + 1u + 7u);
}

TEST(FilterCandidates, NoneWhenQuickOrIncompressible) {
    SearchOptions quick;
    quick.quick = true;
    quick.intensive = quick.factors = true;
    // Quick overrides the intensive and factors flags.
    EXPECT_TRUE(filterCandidates(quick).empty());
    SearchOptions incompressible;
    incompressible.incompressible = true;
    EXPECT_TRUE(filterCandidates(incompressible).empty());
}

TEST(LeafSearch, QuickAndIncompressibleTryExactlyFiltersZeroAndOne) {
    const Bytes data = test::searchText(20000, 3);
    for (bool quick : {true, false}) {
        SearchOptions options;
        options.quick = quick;
        options.incompressible = !quick;
        options.intensive = options.factors = options.internalPatterns = true;
        SearchBudget budget{2};
        LeafSearch search(data, kNoReference, options, budget, {});
        // Both modes skip ranking: only filters 0 and 1, with estimates of 0, and filter 0 passes
        // the sample through unchanged.
        const std::vector<Choice> choices = search.rankedCandidates(sampleForAnalysis(data));
        ASSERT_EQ(choices.size(), 2u);
        EXPECT_EQ(choices[0].filter, 0);
        EXPECT_EQ(choices[1].filter, 1);
        EXPECT_EQ(choices[0].filteredSample, sampleForAnalysis(data));
        EXPECT_EQ(choices[0].correctedEstimate, 0.0);
        EXPECT_EQ(choices[1].correctedEstimate, 0.0);
    }
}

// Entry i gets filter i + 2 and equal corrected and base estimates, so a filter number shows its
// list position.
std::vector<Choice> choicesWithEstimates(const std::vector<double>& estimates) {
    std::vector<Choice> list;
    for (std::size_t i = 0; i < estimates.size(); ++i) {
        Choice c;
        c.filter = static_cast<std::uint8_t>(i + 2);
        c.correctedEstimate = estimates[i];
        c.baseEstimate = estimates[i];
        list.push_back(c);
    }
    return list;
}

std::vector<std::uint8_t> filtersOf(const std::vector<Choice>& list) {
    std::vector<std::uint8_t> filters;
    for (const Choice& c : list) filters.push_back(c.filter);
    return filters;
}

TEST(RankCandidates, StableSortKeepsListOrderOnTies) {
    SearchOptions options;
    // Filters 2..7 with estimates; 3, 4 and 6 tie at 0.3.
    const auto ranked =
        rankCandidates(choicesWithEstimates({0.5, 0.3, 0.3, 0.9, 0.3, 0.1}), options, 1, 0, {});
    // After the options come the sample ratio, the margin and the exploration counter. Ranking is
    // ascending by estimate, and without intensive only the top three stay: 0.1 (filter 7), then 3
    // and 4 from the three tied at 0.3.
    EXPECT_EQ(filtersOf(ranked), (std::vector<std::uint8_t>{7, 3, 4}));
    options.intensive = true;
    const auto intensive =
        rankCandidates(choicesWithEstimates({0.5, 0.3, 0.3, 0.9, 0.3, 0.1}), options, 1, 0, {});
    // Intensive keeps up to seven, here all six, with 6 after 3 and 4 in list order.
    EXPECT_EQ(filtersOf(intensive), (std::vector<std::uint8_t>{7, 3, 4, 6, 2, 5}));
}

// The real lists hold 23 to 38 candidates, beyond the short ranges that a
// plain sort also leaves in order: ties among that many keep list order, in
// the top ranks and at the deeper position the exploration reaches.
TEST(RankCandidates, TiesInListsAsLongAsTheRealOnesKeepListOrder) {
    // Filters 2, 3, ... in list order carry these estimates.
    const auto cyclic = [](std::size_t n, std::vector<double> pattern) {
        std::vector<double> estimates;
        for (std::size_t i = 0; i < n; ++i) estimates.push_back(pattern[i % pattern.size()]);
        return estimates;
    };
    // Sorted ascending, the ten at 0.1 (filters 15 to 24) come first. So the top seven are 15 to
    // 21, and counter 16 * 2 + 15 adds sorted position 7 + (2 mod 16) = 9, filter 24.
    std::vector<double> tiedTail;  // 13 distinct estimates above 10 equal ones
    for (int i = 0; i < 13; ++i) tiedTail.push_back(0.9 - 0.01 * i);
    tiedTail.insert(tiedTail.end(), 10, 0.1);
    // 0.2 falls on every odd list index, 19 entries: filters 3, 5, 7 and on, which lead the
    // ranking.
    const std::vector<double> threeClasses = cyclic(38, {0.4, 0.2, 0.3, 0.2});
    // Index 17 is filter 19, which ranks first at 0.1; filters 2 and 3 then lead the 30 ties.
    std::vector<double> oneBelow(31, 0.3);  // 31 equal but the 18th
    oneBelow[17] = 0.1;
    struct Case {
        const char* name;
        std::vector<double> estimates;
        bool intensive;
        std::optional<std::uint64_t> exploration;
        std::vector<std::uint8_t> expected;
    };
    // Exploration in these counts: a counter c with c mod 16 = 15 adds sorted position top + ((c /
    // 16) mod (size - top)), where top is 3, or 7 with intensive.
    const Case cases[] = {
        {"23 equal", std::vector<double>(23, 0.5), false, {}, {2, 3, 4}},
        {"23 equal, intensive", std::vector<double>(23, 0.5), true, {}, {2, 3, 4, 5, 6, 7, 8}},
        // Counter 16 * 8 + 15: position 7 + (8 mod 16) = 15 joins the top seven.
        {"23 equal, exploring", std::vector<double>(23, 0.5), true, 16 * 8 + 15, {2, 3, 4, 5, 6, 7, 8, 17}},
        {"38 in three classes", threeClasses, true, {}, {3, 5, 7, 9, 11, 13, 15}},
        // 19 tied at 0.2, then 9 at 0.3, then 10 at 0.4: position
        // 7 + (26 mod 31) = 33 is the sixth at 0.4, list index 20.
        {"38 in three classes, exploring", threeClasses, true, 16 * 26 + 15, {3, 5, 7, 9, 11, 13, 15, 22}},
        {"23 with a tied tail", tiedTail, true, {}, {15, 16, 17, 18, 19, 20, 21}},
        {"23 with a tied tail, exploring", tiedTail, true, 16 * 2 + 15, {15, 16, 17, 18, 19, 20, 21, 24}},
        {"31 equal but one", oneBelow, false, {}, {19, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.estimates.size(), 23u);
        SearchOptions options;
        options.intensive = c.intensive;
        EXPECT_EQ(filtersOf(rankCandidates(choicesWithEstimates(c.estimates), options, 1, 0, c.exploration)),
                  c.expected);
    }
}

TEST(RankCandidates, SpeedPreTestKeepsOnlyCandidatesThatBeatTheSampleByTheMargin) {
    SearchOptions options;
    options.speed = true;
    // Sample ratio 0.5, margin 0.1: an estimate must stay below 0.4.
    auto ranked = rankCandidates(choicesWithEstimates({0.45, 0.2, 0.39, 0.1}), options, 0.5, 0.1, {});
    EXPECT_EQ(filtersOf(ranked), (std::vector<std::uint8_t>{5, 3, 4}));
    // The lower of corrected and base estimate counts.
    auto list = choicesWithEstimates({0.1, 0.2, 0.3});
    list[2].correctedEstimate = 0.35;
    list[2].baseEstimate = 0.45;
    // min(0.35, 0.45) = 0.35 is below 0.4, so filter 4 stays.
    ranked = rankCandidates(list, options, 0.5, 0.1, {});
    EXPECT_EQ(filtersOf(ranked), (std::vector<std::uint8_t>{2, 3, 4}));
    // No survivor: only filters 0 and 1 will be tried.
    ranked = rankCandidates(choicesWithEstimates({0.45, 0.41, 0.40}), options, 0.5, 0.1, {});
    EXPECT_TRUE(ranked.empty());
    // Speed mode never explores.
    ranked = rankCandidates(choicesWithEstimates({0.45, 0.41, 0.40, 0.1}), options, 0.5, 0.1, 15);
    EXPECT_EQ(filtersOf(ranked), (std::vector<std::uint8_t>{5}));
}

TEST(RankCandidates, EverySixteenthSearchExploresOneMoreCandidate) {
    SearchOptions options;
    // Ten candidates in ascending estimate order: filters 2..11.
    std::vector<double> estimates;
    // Estimates 0.1 to 1.0 ascend, so sorted order is list order; 10 - 3 = 7 candidates lie beyond
    // the top three, hence mod 7.
    for (int i = 0; i < 10; ++i) estimates.push_back(0.1 * (i + 1));
    struct Case {
        std::uint64_t counter;
        std::vector<std::uint8_t> expected;
    };
    // Counters 14 and 16 are not 15 mod 16 and add nothing; 127 = 16 * 7 + 15 wraps back to
    // position 3.
    const Case cases[] = {
        {14, {2, 3, 4}},    {15, {2, 3, 4, 5}},   // position 3 + (0 mod 7) = 3
        {31, {2, 3, 4, 6}},                       // position 3 + (1 mod 7) = 4
        {16, {2, 3, 4}},    {127, {2, 3, 4, 5}},  // position 3 + (7 mod 7) = 3
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filtersOf(rankCandidates(choicesWithEstimates(estimates), options, 1, 0, c.counter)),
                  c.expected)
            << c.counter;
    }
    // Counter 16 * 13 + 15 = 223: position 3 + (13 mod 7) = 9, the last one.
    EXPECT_EQ(filtersOf(rankCandidates(choicesWithEstimates(estimates), options, 1, 0, 223)),
              (std::vector<std::uint8_t>{2, 3, 4, 11}));
    // Nothing beyond the top ranks: nothing to explore.
    EXPECT_EQ(filtersOf(rankCandidates(choicesWithEstimates({0.3, 0.2, 0.1}), options, 1, 0, 15)),
              (std::vector<std::uint8_t>{4, 3, 2}));
}

TEST(SearchRules, MinimumGainInSpeedMode) {
    struct Case {
        std::uint64_t length, best, output;
        bool minimumGain, accepted;
    };
    // codingAccepted(length, best, output, minimumGain): a coding of length bytes must be below
    // best and at least 4 bytes. With minimum gain, the saving best - length must also reach
    // minimumSaving: 32 at 30000 bytes and 100 at 100000.
    const Case cases[] = {
        {30000 - 31, 30000, 30000, true, false},  // 31 saved, 32 required
        {30000 - 32, 30000, 30000, true, true},
        {30000 - 31, 30000, 30000, false, true},
        {100000 - 99, 100000, 100000, true, false},  // 100 required
        {100000 - 100, 100000, 100000, true, true},
        {500, 500, 1000, false, false},  // not smaller
        {3, 500, 1000, false, false},    // the reader needs more than 3 stored bytes
        {4, 500, 1000, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codingAccepted(c.length, c.best, c.output, c.minimumGain), c.accepted)
            << c.length << " " << c.best;
    EXPECT_EQ(minimumSaving(30000), 32u);
    EXPECT_EQ(minimumSaving(100000), 100u);
}

TEST(SearchRules, FullTestsGiveUpWhenTheyCannotWin) {
    struct Case {
        std::uint8_t filter;
        std::uint32_t codec;
        std::uint64_t out, record, block;
        bool givesUp;
    };
    // fullTestGivesUp(filter, codec, out, record, block): filter 0 with codec 1 stops once out
    // reaches min(record + 5, block); every other pair stops once out + 15 reaches record.
    const Case
        cases[] =
            {
                {0, 1, 1004, 1000, 5000, false},  // the whole-block alternative may run to record + 5
                {0, 1, 1005, 1000, 5000, true},
                {0, 1, 899, 1000, 900, false},  // ... or to the block length when that is smaller
                {0, 1, 900, 1000, 900, true},
                {0, 2, 984, 1000, 5000, false},  // every other full test stops at out + 15 = record
                {0, 2, 985, 1000, 5000, true},
                {1, 1, 985, 1000, 5000, true},
                {1, 1, 984, 1000, 5000, false},
            };
    for (const Case& c : cases)
        EXPECT_EQ(fullTestGivesUp(c.filter, c.codec, c.out, c.record, c.block), c.givesUp)
            << int(c.filter) << "/" << c.codec << " " << c.out;
    // A 4 MiB block is given 0.75 seconds.
    EXPECT_DOUBLE_EQ(fullTestSeconds(4194304), 0.75);
}

TEST(SearchRules, TrialWorkers) {
    SearchOptions options;
    options.workers = 6;
    // Blocks under 262144 bytes get one worker. From there the option's count applies, with 0 read
    // as 1 and 20 cut to 8.
    EXPECT_EQ(trialWorkerCount(options, 200 * 1024), 1u);
    EXPECT_EQ(trialWorkerCount(options, 262143), 1u);
    EXPECT_EQ(trialWorkerCount(options, 262144), 6u);
    options.workers = 0;
    EXPECT_EQ(trialWorkerCount(options, 262144), 1u);
    options.workers = 20;
    EXPECT_EQ(trialWorkerCount(options, 262144), 8u);
}

TEST(SearchRules, OutputsTheReaderRefusesDoNotCount) {
    // o <= 4 m + 4096.
    EXPECT_TRUE(filterOutputFitsReader(7, Bytes(4 * 10 + 4096), 10));
    EXPECT_FALSE(filterOutputFitsReader(7, Bytes(4 * 10 + 4097), 10));
    EXPECT_FALSE(filterOutputFitsReader(7, Bytes{}, 10));
    // Filter 18: the stored intermediate length must be within 2n + 128.
    Bytes patterns(64);
    // 148 = 2 * 10 + 128 is the largest intermediate length allowed for n = 10; a 3-byte output is
    // too short to hold the length.
    patterns[0] = 128 + 2 * 10;  // u32 LE intermediate length for n = 10
    EXPECT_TRUE(filterOutputFitsReader(18, patterns, 10));
    patterns[0] = 128 + 2 * 10 + 1;
    EXPECT_FALSE(filterOutputFitsReader(18, patterns, 10));
    EXPECT_FALSE(filterOutputFitsReader(18, Bytes{1, 0, 0}, 10));
    // Filter 19: n + 4 ceil(n / 64 Ki) <= 2^24.
    EXPECT_TRUE(filterOutputFitsReader(19, Bytes(100), 16776192));
    EXPECT_FALSE(filterOutputFitsReader(19, Bytes(100), 16776193));
}

TEST(LeafSearch, BlockSortTrialRefusesBlocksBeyondTheIntermediateLimit) {
    // 16,776,193 + 4 x 257 exceeds 2^24: the trial fails before sorting.
    const Bytes large(16776193, 0);
    SearchOptions options = quickOptions();
    SearchBudget budget;
    LeafSearch search(large, kNoReference, options, budget, {});
    Choice choice;
    choice.filter = 19;
    // A block over the filter-19 bound is refused as a plain failed trial: not ok, no error, no
    // output.
    const Trial refused = search.runTrial(choice);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error);
    EXPECT_TRUE(refused.filtered.empty());
}

TEST(LeafSearch, BlockSortTrialRunsOnBlocksAtTheLimit) {
    // 16776192 is the largest n whose n + 4 * 256 stays within 2^24.
    const Bytes data(16776192, 0x41);
    SearchOptions options = quickOptions();
    SearchBudget budget;
    LeafSearch search(data, kNoReference, options, budget, {});
    Choice choice;
    choice.filter = 19;
    const Trial trial = search.runTrial(choice);
    EXPECT_TRUE(trial.ok);
    EXPECT_FALSE(trial.filtered.empty());
    // Filter 8 reuses the same sorted output.
    choice.filter = 8;
    const Trial sorted = search.runTrial(choice);
    EXPECT_TRUE(sorted.ok);
    // The output is n + 4 * 256 bytes, exactly 2^24.
    EXPECT_EQ(sorted.filtered.size(), 16776192u + 4 * 256);
}

// Three trials in one group of three workers: the first failure in candidate
// order is rethrown, whichever worker failed first.
TEST(LeafSearch, ThrowingTrialIsRethrownInCandidateOrder) {
    // 262144 bytes reaches the size at which trials run on several workers.
    const Bytes data = test::searchText(262144, 5);
    auto choice = [](std::uint8_t filter, std::uint32_t parameter) {
        Choice c;
        c.filter = filter;
        c.parameter = parameter;
        return c;
    };
    // Filter 2 with parameter 3 fails with the word-width message, filter 21 with the
    // unknown-filter message; the two lists differ only in which comes first.
    const std::vector<Choice> widthFirst = {choice(0, 0), choice(2, 3), choice(21, 0)};
    const std::vector<Choice> unknownFirst = {choice(0, 0), choice(21, 0), choice(2, 3)};
    auto pool = parallel::makePool(3);
    for (bool withPool : {false, true}) {
        // One pass without the pool and one with it, so both the serial and the pooled group paths
        // are checked.
        const test::PoolContext context(withPool ? pool : nullptr, false, withPool);
        SearchOptions options;
        options.workers = 3;
        // Repeated rounds give different worker timings a chance to finish the later trial first.
        for (int round = 0; round < 3; ++round) {
            SearchBudget budget;
            LeafSearch a(data, kNoReference, options, budget, {});
            EXPECT_EQ(test::messageOf([&] { a.runTrials(widthFirst); }), kWordWidthMessage);
            // A failed group leaves the leaf without a record.
            EXPECT_TRUE(a.leaf().records.empty());
            LeafSearch b(data, kNoReference, options, budget, {});
            EXPECT_EQ(test::messageOf([&] { b.runTrials(unknownFirst); }), kUnknownFilterMessage);
        }
    }
    // The pool is shut down after both passes that used it.
    pool->shutdown();
}

// A cancel while a group of trials runs ends the search with Cancelled once
// the group has finished: no later group starts, no full test runs, and the
// minimum-gain flag is back.
TEST(LeafSearch, CancelMidGroup) {
    const Bytes data = test::searchText(262144, 6);
    auto pool = parallel::makePool(2);
    for (bool withPool : {false, true}) {
        const test::PoolContext context(withPool ? pool : nullptr, false, withPool);
        std::atomic<bool> groupStarted{false};
        std::atomic<int> ticksInGroup{0};
        SearchOptions options;
        options.workers = 2;
        options.speed = true;
        // Throws Cancelled on the second tick after the first group line; ticks before that line
        // pass.
        options.tick = [&] {
            if (groupStarted && ++ticksInGroup == 2) throw Cancelled();
        };
        ProgressLog log;
        const SearchProgress progress = [&](const std::string& line) {
            log.lines.push_back(line);
            // A line starting with the group text marks that a group of trials began.
            if (line.rfind(kParallelCandidatesText, 0) == 0) groupStarted = true;
        };
        SearchBudget budget{1};
        // The flag is cleared before the search and must read false again after the cancel.
        const bool previous = swapMinimumGainFlag(false);
        EXPECT_THROW(leafImpl(data, {}, options, budget, progress), Cancelled);
        EXPECT_FALSE(minimumGain());
        restoreMinimumGainFlag(previous);
        // Exactly one group started and its line is the last, so nothing ran after the cancel.
        EXPECT_EQ(log.count(kParallelCandidatesText), 1u);
        EXPECT_EQ(log.lines.back().rfind(kParallelCandidatesText, 0), 0u);
        EXPECT_EQ(log.count(kFullTestText), 0u);
        // The budget is untouched: no full test ran.
        EXPECT_EQ(budget.fullTests, 1);
    }
    pool->shutdown();
}

TEST(LeafSearch, RestoresTheMinimumGainFlagAndReportsOnlyItsTexts) {
    const Bytes data = test::searchText(30000, 7);
    for (bool speed : {false, true}) {
        SearchOptions options;
        options.speed = speed;
        options.factors = options.internalPatterns = options.contextSegmentAns = options.lzSubstreams = true;
        std::atomic<bool> flagSeen{!speed};
        options.tick = [&] {
            if (minimumGain() != speed) flagSeen = false;
        };
        ProgressLog log;
        SearchBudget budget{2};
        // Set to the opposite of speed; after the search it must read that same value.
        const bool previous = swapMinimumGainFlag(!speed);
        const Leaf leaf =
            leafImpl(data, {}, options, budget, [&](const std::string& line) { log.lines.push_back(line); });
        EXPECT_EQ(minimumGain(), !speed);
        restoreMinimumGainFlag(previous);
        EXPECT_FALSE(leaf.records.empty());
        EXPECT_EQ(leaf.statistics.subBlocks, 1u);
        for (const std::string& line : log.lines) {
            const bool known = line == kAnalysisProgressText || line.rfind(kParallelCandidatesText, 0) == 0 ||
                               line.rfind(kFullTestText, 0) == 0;
            EXPECT_TRUE(known) << line;
        }
        // Filters 0 and 1 and three ranked candidates, one per group.
        if (!speed) {
            // 30000 bytes is under the 262144-byte threshold, so each group holds a single trial.
            EXPECT_EQ(log.count(std::string(kParallelCandidatesText) + "1"), 5u);
        }
    }
}

TEST(LeafSearch, BudgetOfOneRunsOnlyTheBestPredictedFullTest) {
    const Bytes data = test::searchText(40000, 8);
    SearchOptions options;
    options.intensive = true;
    options.tryContext2 = true;
    ProgressLog log;
    SearchBudget budget{1};
    LeafSearch search(data, kNoReference, options, budget,
                      [&](const std::string& line) { log.lines.push_back(line); });
    // The steps in order: trials on the ranked candidates, coder sampling, then full tests from
    // the plan.
    search.runTrials(search.rankedCandidates(sampleForAnalysis(data)));
    search.sampleCoders();
    // Intensive with tryContext2 plans at least two full tests, more than the budget of one
    // allows.
    ASSERT_GE(search.plannedFullTests().size(), 2u);
    search.runFullTests();
    // The single unit of budget went to the one full test that ran.
    EXPECT_EQ(budget.fullTests, 0);
    ASSERT_EQ(log.count(kFullTestText), 1u);
    // Sorted by prediction: the one that ran has the smallest.
    const auto& planned = search.plannedFullTests();
    for (std::size_t i = 1; i < planned.size(); ++i)
        EXPECT_LE(planned[i - 1].predictedBytes, planned[i].predictedBytes);
}

TEST(LeafSearch, TextIsCodedAndRecordedWithItsStatistics) {
    const Bytes data = test::searchText(50000, 9);
    SearchOptions options;
    options.contextSegmentAns = options.lzSubstreams = true;
    SearchBudget budget{2};
    const Leaf leaf = leafImpl(data, {}, options, budget, {});
    // The record is a 15-byte head followed by the coded block, under half the input for text.
    ASSERT_GE(leaf.records.size(), 15u);
    EXPECT_LT(leaf.records.size(), data.size() / 2);
    const std::uint8_t filter = recordFilter(leaf);
    const std::uint8_t codec = recordCodec(leaf);
    EXPECT_NE(codec, 0);
    EXPECT_EQ(leaf.statistics.filterUses[filter], 1u);
    EXPECT_EQ(leaf.statistics.codecUses[codec], 1u);
    // context2SubBlocks counts blocks coded with codec 2.
    EXPECT_EQ(leaf.statistics.context2SubBlocks, codec == 2 ? 1u : 0u);
    EXPECT_EQ(leaf.statistics.splitPacks, 0u);
}

// Intensive plans a full test for every kept trial; on noise each one gives
// up (NoGain) or loses, none leaves the search, and the stored record stays.
TEST(LeafSearch, NoiseIsStoredUnfiltered) {
    const Bytes data = test::filterNoise(20000, 10);
    for (bool intensive : {false, true}) {
        SearchOptions options;
        options.contextSegmentAns = true;
        options.intensive = intensive;
        ProgressLog log;
        SearchBudget budget{8};
        const Leaf leaf = leafImpl(data, kNoReference, options, budget,
                                   [&](const std::string& line) { log.lines.push_back(line); });
        // A stored record is the 15-byte head followed by the block as it is, with filter 0 and
        // codec 0.
        EXPECT_EQ(leaf.records.size(), 15 + data.size());
        EXPECT_EQ(recordFilter(leaf), 0);
        EXPECT_EQ(recordCodec(leaf), 0);
        EXPECT_TRUE(leaf.wholeBlockOxa1.empty());
        if (intensive) {
            // Intensive runs all eight budgeted full tests and uses up the budget; without it,
            // none run.
            EXPECT_EQ(log.count(kFullTestText), 8u);
            EXPECT_EQ(budget.fullTests, 0);
        } else {
            EXPECT_EQ(log.count(kFullTestText), 0u);
        }
    }
}

// The selector corrects, observes and explores; the exploration example:
// with the counter at 15, one candidate beyond the top three is tried.
TEST(LeafSearch, SelectorObservesAndExplores) {
    const Bytes data = test::filterStructured(30000, 11);
    for (std::uint64_t counter : {14u, 15u}) {
        OnlineSelector main;
        // Calling nextExploration counter times sets the count the fork starts from; 15 is a count
        // at which an exploration falls, 14 is not.
        for (std::uint64_t i = 0; i < counter; ++i) main.nextExploration();
        OnlineSelector fork = main.fork();
        SearchOptions options;
        options.useSelector = true;
        options.selector = &fork;
        ProgressLog log;
        SearchBudget budget{2};
        leafImpl(data, {}, options, budget, [&](const std::string& line) { log.lines.push_back(line); });
        // Each search advances the fork's exploration counter once.
        EXPECT_EQ(fork.explorations(), counter + 1);
        // At 15, the exploration adds a sixth group to the usual five.
        const std::size_t groups = counter == 15 ? 6 : 5;
        EXPECT_EQ(log.count(kParallelCandidatesText), groups) << counter;
        // One observation per successful trial, on the filter's slot.
        std::size_t filterObservations = 0;
        for (const SelectorObservation& o : fork.observations()) {
            EXPECT_LT(o.slot, kSelectorSlotCount);
            // Observations on slots 0 to 20 are counted as filter observations; feature 0 must be
            // 1.0 in every observation.
            filterObservations += o.slot <= 20;
            EXPECT_EQ(o.features[0], 1.0);
        }
        EXPECT_GE(filterObservations, 2u);
        EXPECT_LE(filterObservations, groups);
        // Replaying the fork gives the main selector the same slots.
        OnlineSelector direct = main;
        main.replay(fork);
        for (const SelectorObservation& o : fork.observations())
            direct.observe(o.slot, o.features, o.base, o.actual);
        for (unsigned s = 0; s < kSelectorSlotCount; ++s)
            EXPECT_EQ(main.slots()[s].count, direct.slots()[s].count);
    }
}

TEST(LeafSearch, SelectorIsNotTouchedWhenNotUsed) {
    const Bytes data = test::searchText(20000, 12);
    OnlineSelector selector;
    SearchOptions options;
    options.selector = &selector;
    options.useSelector = false;
    SearchBudget budget{2};
    leafImpl(data, {}, options, budget, {});
    // Without useSelector, the selector is neither advanced nor given observations.
    EXPECT_EQ(selector.explorations(), 0u);
    for (const SelectorSlot& slot : selector.slots()) EXPECT_EQ(slot.count, 0u);
}

}  // namespace
}  // namespace oxa::advanced

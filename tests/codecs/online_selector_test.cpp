// The learning method selector: block features and corrections with numbers
// worked by hand, the learning step, the exploration counter, forks replayed
// in pack order, the profile written and read back bit for bit in any process
// locale, every refusal of a malformed profile, and a save that never tears
// the profile it replaces.
#include "codecs/search/online_selector.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <optional>
#include <string>

#include "support/error_message.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxa::advanced::blockFeatures;
using oxa::advanced::OnlineSelector;
using oxa::advanced::SelectorFeatures;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

// Eleven fields per slot line: the observation count, the mean squared error and the nine weights,
// all zero as in a fresh profile.
const char* const kZeroLine = "0 0 0 0 0 0 0 0 0 0 0";

// A profile of 63 slot lines: the given ones, all others zero.
std::string profileWith(const std::map<unsigned, std::string>& lines, unsigned slotLines = 63) {
    // The header names format version 1, 63 slots and 9 features; the refusal table shows that
    // changing any one of the three numbers gets the version refusal.
    std::string text = "OXA_SELECTOR 1 63 9\n";
    // Fewer than 63 lines gives a header that promises more slots than follow, which the loader
    // refuses with the statistics message.
    for (unsigned s = 0; s < slotLines; ++s) {
        const auto found = lines.find(s);
        text += found == lines.end() ? kZeroLine : found->second;
        text += '\n';
    }
    return text;
}

// A selector whose slots are the given profile lines.
OnlineSelector selectorWith(const std::map<unsigned, std::string>& lines) {
    OnlineSelector selector;
    // The status text loadText returns is dropped here; callers pass only lines within the limits
    // the accepted-profile test shows.
    selector.loadText(profileWith(lines));
    return selector;
}

// Feature 0 is the bias input that blockFeatures fills with 1 in the examples below, so
// unitFeature(0) gives a vector whose dot product with the weights is just weight 0.
SelectorFeatures unitFeature(unsigned index, double value = 1) {
    SelectorFeatures f{};
    f[index] = value;
    return f;
}

// Comparing bit patterns tells -0 from 0 and catches a difference in the last bit, where an
// equality test on doubles would let -0 equal 0.
std::uint64_t bitsOf(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// Counts, errors and weights equal bit for bit.
void expectSameSlots(const OnlineSelector& a, const OnlineSelector& b) {
    // Every slot up to kSelectorSlotCount is compared, not only those a test touched, so a stray
    // write to another slot shows too.
    for (unsigned s = 0; s < oxa::advanced::kSelectorSlotCount; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        EXPECT_EQ(a.slots()[s].count, b.slots()[s].count);
        EXPECT_EQ(bitsOf(a.slots()[s].meanSquaredError), bitsOf(b.slots()[s].meanSquaredError));
        for (unsigned i = 0; i < 9; ++i)
            EXPECT_EQ(bitsOf(a.slots()[s].weights[i]), bitsOf(b.slots()[s].weights[i]));
    }
}

// A reproducible run of observations over several slots, features and ratios.
struct Sighting {
    // Slot the observation is filed under; sightings keeps it below kSelectorSlotCount.
    unsigned slot;
    SelectorFeatures features;
    // Estimate before correction, passed to observe as the base.
    double base;
    // Outcome the learner is told, within about 0.43 of base.
    double actual;
};

// Each sighting draws four noise bytes: byte 0 sets the sample length and the offset of actual
// from base, byte 1 the sample pattern and the slot, byte 2 the pattern's shift and the last
// blockFeatures argument, byte 3 the base; the same n and seed give the same list, so two runs can
// be compared.
std::vector<Sighting> sightings(unsigned n, std::uint32_t seed) {
    std::vector<Sighting> list;
    const Bytes noise = oxa::test::randomBytes(n * 4, seed);
    for (unsigned k = 0; k < n; ++k) {
        // Lengths run from 64 to 64 + 255 * 8 = 2104 bytes; a noise byte of 10 gives 144.
        Bytes sample(64 + noise[4 * k] * 8);
        for (std::size_t i = 0; i < sample.size(); ++i)
            sample[i] = static_cast<std::uint8_t>((i * noise[4 * k + 1]) >> (noise[4 * k + 2] & 7));
        // Base lies in [0, 1] in steps of 1/255.
        const double base = noise[4 * k + 3] / 255.0;
        // Offsets run from -128/300 to 127/300; a noise byte of 200 puts actual 72/300 = 0.24
        // above base.
        const double actual = base + (static_cast<int>(noise[4 * k]) - 128) / 300.0;
        // Reusing byte 1 ties the slot to the sample's stride; since 256 values taken mod 63 cover
        // 0..62, every slot can still come up.
        const unsigned slot = noise[4 * k + 1] % oxa::advanced::kSelectorSlotCount;
        list.push_back(
            {slot, blockFeatures(sample, sample.size() * 40, base, 0.7, noise[4 * k + 2]), base, actual});
    }
    return list;
}

// ---------------------------------------------------------------- features

TEST(BlockFeatures, WorkedExample) {
    // 'a' 'a' 'b' 0: counts 2, 1, 1 of 4 -> entropy 0.5 * 1 * 0.125 + 2 * 0.25 * 2 * 0.125.
    const Bytes block = {'a', 'a', 'b', 0};
    // The length, the two ratios and the last number become features 3, 1, 2 and 8 in that order;
    // features 4 to 7 come from the bytes of the block.
    const SelectorFeatures f = blockFeatures(block, 4096, 0.5, 3.0, 33);
    // Feature 0 is the constant bias input.
    EXPECT_EQ(f[0], 1.0);
    EXPECT_EQ(f[1], 0.5);
    EXPECT_EQ(f[2], 2.0);  // clamped to [0, 2]
    EXPECT_EQ(f[3], 0.5);  // log2(4096) / 24
    // Entropy in bits per byte divided by 8: 1.5 bits / 8 = 0.1875.
    EXPECT_EQ(f[4], 0.1875);
    EXPECT_EQ(f[5], 0.75);        // three printable bytes of four
    EXPECT_EQ(f[6], 0.25);        // one repeat (position 1), counted over all 4
    EXPECT_EQ(f[7], 0.25);        // one zero byte
    EXPECT_EQ(f[8], 1.0 / 31.0);  // 33 & 31 = 1
}

TEST(BlockFeatures, EdgeValues) {
    struct Row {
        const char* name;
        Bytes block;
        std::uint64_t length;
        double r1, r2;
        std::uint32_t t;
        SelectorFeatures expected;
    };
    // The rows also pin the clamps: a first ratio of -1 becomes 0 while 1.25 and 2 pass unchanged,
    // and a second ratio of 2.5 becomes 2.
    const Row rows[] = {
        // Empty block: features 4..7 are 0; a length of 0 counts as 1.
        {"empty", {}, 0, -1.0, 2.5, 31, {1, 0, 2, 0, 0, 0, 0, 0, 1}},
        // TAB, LF, CR, 126 and blanks are printable; 31 and 127 are not.
        {"printable",
         {9, 10, 13, 31, 127, 126, 32, 32},
         1,
         2.0,
         0.0,
         32,
         {1, 2, 0, 0, 0.34375, 0.75, 0.125, 0, 0}},
        // One byte value only: no entropy, every later position repeats.
        {"constant", Bytes(16, 0), 1u << 24, 1.25, 1.0, 15, {1, 1.25, 1, 1, 0, 0, 0.9375, 1, 15.0 / 31.0}},
    };
    // Constant row: the length 2^24 gives log2 24 / 24 = 1, the zero byte is not printable, and 15
    // of 16 positions repeat their predecessor.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Printable row: six single bytes at 3 bits each and 32 twice at 2 bits give (6 * 3 + 2 *
        // 2) / 8 = 2.75 bits, and 2.75 / 8 = 0.34375; the last argument 32 masks to 0.
        const SelectorFeatures f = blockFeatures(row.block, row.length, row.r1, row.r2, row.t);
        for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(f[i], row.expected[i]) << "feature " << i;
    }
}

// ---------------------------------------------------------------- predict

TEST(OnlineSelectorPredict, FreshSelectorChangesNothing) {
    // A default selector has count 0 in every slot, so no slot is old enough to correct.
    const OnlineSelector selector;
    const SelectorFeatures f = blockFeatures(Bytes{1, 2, 3}, 100, 0.4, 1.0, 3);
    // Slots 63 and 1000 lie past the last slot, 62, and also leave the base as it is.
    for (unsigned slot : {0u, 20u, 21u, 62u, 63u, 1000u}) EXPECT_EQ(selector.predict(slot, f, 0.4), 0.4);
}

// The expectations below fit this rule: with fewer than 4 observations the base is returned;
// otherwise the dot product of weights and features is clamped to plus or minus min(0.01 * count,
// 0.2), added to the base, and the sum is floored at 0.
TEST(OnlineSelectorPredict, WorkedCorrections) {
    // Slot lines: count, error, weights 0..8.
    const OnlineSelector selector = selectorWith({
        {1, "3 0 1 0 0 0 0 0 0 0 0"},         // too young to correct
        {2, "4 0 0.5 0 0 0 0 0 0 0 0"},       // limit 0.04
        {3, "4 0 -0.25 0.5 0 0 0 0 0 0 0"},   // p = -0.25 + 0.5 * f1
        {4, "20 0 1.5 0 0 0 0 0 0 0 0"},      // limit 0.2
        {5, "1000000 0 -1 0 0 0 0 0 0 0 0"},  // limit stays 0.2
        {62, "10 0 0 0 0 0 0 0 0 0 0.5"},     // limit 0.1, p = 0.5 * f8
    });
    const SelectorFeatures bias = unitFeature(0);
    SelectorFeatures f1 = bias;
    f1[1] = 0.48;  // p = -0.25 + 0.24 = -0.01, inside the limit
    SelectorFeatures f8 = bias;
    f8[8] = 0.1;  // p = 0.05

    // Count 3: the base comes back exactly.
    EXPECT_EQ(selector.predict(1, bias, 0.3), 0.3);
    // 0.5 is cut to 0.04 at count 4: 0.3 + 0.04.
    EXPECT_DOUBLE_EQ(selector.predict(2, bias, 0.3), 0.34);
    EXPECT_DOUBLE_EQ(selector.predict(3, f1, 0.3), 0.29);
    // 1.5 is cut to the cap 0.2: 0.3 + 0.2.
    EXPECT_DOUBLE_EQ(selector.predict(4, bias, 0.3), 0.5);
    // -1 is cut to -0.2: 0.3 - 0.2.
    EXPECT_DOUBLE_EQ(selector.predict(5, bias, 0.3), 0.1);
    EXPECT_EQ(selector.predict(5, bias, 0.15), 0.0);  // max(0, 0.15 - 0.2)
    // 0.05 lies inside the limit 0.1 at count 10.
    EXPECT_DOUBLE_EQ(selector.predict(62, f8, 0.3), 0.35);
    SelectorFeatures f8big = bias;
    f8big[8] = 1;  // p = 0.5, cut to the limit 0.1
    EXPECT_DOUBLE_EQ(selector.predict(62, f8big, 0.3), 0.4);
    // Slot 63 is past the end, whatever the bias weight.
    EXPECT_EQ(selector.predict(63, bias, 0.3), 0.3);
}

TEST(OnlineSelectorPredict, LearnedCorrectionStaysWithinItsLimit) {
    // Four observations that all say "much worse than estimated".
    OnlineSelector selector;
    // Features 1 and 2 sit at their upper clamp of 2.
    const SelectorFeatures f = {1, 2, 2, 1, 1, 1, 1, 1, 1};
    // Actual 10 against base 0.1 starts with an error far above the clamp of 1, so the weights
    // move by their largest step.
    for (int i = 0; i < 3; ++i) selector.observe(7, f, 0.1, 10.0);
    // Three observations are one short of the four a slot needs before it corrects.
    EXPECT_EQ(selector.predict(7, f, 0.5), 0.5);
    selector.observe(7, f, 0.1, 10.0);
    const double four = selector.predict(7, f, 0.5);
    EXPECT_GT(four, 0.5);
    // The limit at count 4 is 0.04; the small margin allows for rounding in the limit and the sum.
    EXPECT_LE(four - 0.5, 0.04 + 1e-15);
    for (int i = 0; i < 100; ++i) selector.observe(7, f, 0.1, 10.0);
    // After 104 observations the limit has reached its cap of 0.2 and the learned correction fills
    // it.
    EXPECT_DOUBLE_EQ(selector.predict(7, f, 0.5), 0.7);
}

// ---------------------------------------------------------------- observe

TEST(OnlineSelectorObserve, WorkedLearningSteps) {
    OnlineSelector selector;
    SelectorFeatures f = unitFeature(0);
    f[1] = 0.5;
    // Step 1: weights 0, err = 0.75 - 0.5 = 0.25, S = 1 + 1 + 0.25 = 2.25.
    selector.observe(2, f, 0.5, 0.75);
    // A reference into the slot table, so the later checks see the second step's values.
    const auto& s = selector.slots()[2];
    EXPECT_EQ(s.count, 1u);
    EXPECT_DOUBLE_EQ(s.weights[0], 1.0 / 75);   // 0.12 * 0.25 / 2.25
    EXPECT_DOUBLE_EQ(s.weights[1], 1.0 / 150);  // times f1 = 0.5
    for (unsigned i = 2; i < 9; ++i) EXPECT_EQ(s.weights[i], 0.0);
    EXPECT_DOUBLE_EQ(s.meanSquaredError, 0.003125);  // 0.05 * 0.25^2
    // Step 2: err = 0.25 - 1/75 - 0.5/150 = 7/30.
    selector.observe(2, f, 0.5, 0.75);
    // The error in step 2 uses the full dot product 1/75 + 0.5/150 even though predict would not
    // yet correct a slot with count 1.
    EXPECT_EQ(s.count, 2u);
    // Step 2 adds 0.12 * (7/30) / 2.25 = 14/1125 to 15/1125.
    EXPECT_DOUBLE_EQ(s.weights[0], 29.0 / 1125);
    // Half of that for w1, since f1 = 0.5.
    EXPECT_DOUBLE_EQ(s.weights[1], 29.0 / 2250);
    // The error average keeps 0.95 of its old value and adds 0.05 of the new squared error
    // (7/30)^2 = 49/900.
    EXPECT_DOUBLE_EQ(s.meanSquaredError, 0.95 * 0.003125 + 0.05 * 49.0 / 900);
    // Other slots are untouched.
    EXPECT_EQ(selector.slots()[1].count, 0u);
    EXPECT_EQ(selector.slots()[3].count, 0u);
}

TEST(OnlineSelectorObserve, ErrorAndWeightsAreClamped) {
    // err = clamp(5 - 0, -1, 1) = 1 with S = 2: w0 = 0.06; error 0.05.
    OnlineSelector selector;
    selector.observe(0, unitFeature(0), 0.0, 5.0);
    EXPECT_DOUBLE_EQ(selector.slots()[0].weights[0], 0.06);
    EXPECT_DOUBLE_EQ(selector.slots()[0].meanSquaredError, 0.05);
    // The mirror case: base 5 and actual 0 clamp the error to -1.
    selector.observe(1, unitFeature(0), 5.0, 0.0);
    EXPECT_DOUBLE_EQ(selector.slots()[1].weights[0], -0.06);

    // A weight at its bound stays there.
    OnlineSelector bounded = selectorWith({{9, "5 0 2 -2 0 0 0 0 0 0 0"}});
    SelectorFeatures f = unitFeature(0);
    f[1] = 1;
    bounded.observe(9, f, 0.0, 5.0);  // base + p = 0 + 2 - 2 = 0, err = 1
    // 2 + 0.04 would pass the weight bound of 2, so w0 stays at 2.
    EXPECT_EQ(bounded.slots()[9].weights[0], 2.0);
    // S = 1 + 1 + 1 = 3, so w1 moves by 0.12 / 3 = 0.04 toward 0.
    EXPECT_DOUBLE_EQ(bounded.slots()[9].weights[1], -2.0 + 0.12 / 3);
}

TEST(OnlineSelectorObserve, IgnoresInvalidSlotsAndNonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A fork records what it observes, so the test can also see that no ignored call left a
    // record.
    OnlineSelector fork = OnlineSelector().fork();
    const std::string before = fork.profileText();
    // Slot 63 is one past the end.
    fork.observe(63, unitFeature(0), 0.5, 0.6);
    // Each of the next calls carries a NaN or an infinity in actual, base or a feature; comparing
    // the whole profile text shows no count, error or weight moved.
    fork.observe(0, unitFeature(0), 0.5, nan);
    fork.observe(0, unitFeature(0), nan, 0.6);
    fork.observe(0, unitFeature(0), inf, 0.6);
    fork.observe(0, unitFeature(0), 0.5, -inf);
    fork.observe(0, unitFeature(1, nan), 0.5, 0.6);
    EXPECT_EQ(fork.profileText(), before);
    EXPECT_TRUE(fork.observations().empty());
    // Slot 62 exists.
    fork.observe(62, unitFeature(0), 0.5, 0.6);
    EXPECT_EQ(fork.slots()[62].count, 1u);
    EXPECT_EQ(fork.observations().size(), 1u);
}

TEST(OnlineSelectorObserve, MainSelectorDoesNotRecord) {
    OnlineSelector main;
    // The main selector still learns from observe but keeps no list of observations.
    main.observe(3, unitFeature(0), 0.5, 0.6);
    EXPECT_FALSE(main.recording());
    EXPECT_TRUE(main.observations().empty());
}

// ---------------------------------------------------------------- exploration

TEST(OnlineSelectorExploration, ReturnsTheValueBeforeIncrementing) {
    OnlineSelector selector;
    EXPECT_EQ(selector.explorations(), 0u);
    // The count before the increment comes back, so the first call gives 0.
    EXPECT_EQ(selector.nextExploration(), 0u);
    EXPECT_EQ(selector.explorations(), 1u);
    EXPECT_EQ(selector.nextExploration(), 1u);
    EXPECT_EQ(selector.nextExploration(), 2u);
    EXPECT_EQ(selector.explorations(), 3u);
}

TEST(OnlineSelectorExploration, LoadingRestartsTheCounter) {
    OnlineSelector selector;
    // Forty calls leave a counter that a reload must clear.
    for (int i = 0; i < 40; ++i) selector.nextExploration();
    // An all-zero profile loads and puts the counter back to 0.
    selector.loadText(profileWith({}));
    // The sixteenth search of the run is the first whose value is 15 mod 16.
    for (std::uint64_t search = 1; search <= 16; ++search) {
        const std::uint64_t c = selector.nextExploration();
        EXPECT_EQ(c, search - 1);
        EXPECT_EQ(c % 16 == 15, search == 16);
    }
    // A refused profile leaves the counter alone.
    EXPECT_NE(messageOf([&] { selector.loadText("OXA_SELECTOR 2 63 9\n"); }), "");
    EXPECT_EQ(selector.explorations(), 16u);
}

// ---------------------------------------------------------------- fork and replay

TEST(OnlineSelectorFork, CopiesSlotsAndCounterAndRecords) {
    // Slot 4 carries a nonzero error and weight, so a copy that dropped them would show.
    OnlineSelector main = selectorWith({{4, "20 0.5 0.25 0 0 0 0 0 0 0 0"}});
    // The counter reaches 5 before the fork.
    for (int i = 0; i < 5; ++i) main.nextExploration();
    const OnlineSelector fork = main.fork();
    expectSameSlots(fork, main);
    EXPECT_TRUE(fork.recording());
    EXPECT_TRUE(fork.observations().empty());
    EXPECT_EQ(fork.explorations(), 5u);
    // The fork remembers the counter at the fork so that replay can add only what the fork counted
    // since.
    EXPECT_EQ(fork.explorationsAtFork(), 5u);
    EXPECT_FALSE(main.recording());
}

TEST(OnlineSelectorFork, ReplayEqualsDirectObservation) {
    OnlineSelector main =
        selectorWith({{4, "20 0.5 0.25 0 0 0 0 0 0 0 0"}, {30, "7 0.1 -0.5 1 0 0 0 0 0 0 0.125"}});
    for (int i = 0; i < 3; ++i) main.nextExploration();
    // A plain copy of main, not a fork, serves as the result of feeding every sighting directly.
    OnlineSelector direct = main;

    // Two pack tasks forked from the same state; the second finishes first,
    // but the packs are replayed in stream order.
    OnlineSelector first = main.fork();
    OnlineSelector second = main.fork();
    const auto firstRun = sightings(40, 1);
    const auto secondRun = sightings(25, 2);
    for (const Sighting& s : secondRun) second.observe(s.slot, s.features, s.base, s.actual);
    // Each fork counts its own explorations; replay must add 7 and 4 to main's 3.
    for (int i = 0; i < 4; ++i) second.nextExploration();
    for (const Sighting& s : firstRun) first.observe(s.slot, s.features, s.base, s.actual);
    for (int i = 0; i < 7; ++i) first.nextExploration();
    // ASSERT stops the test unless the fork recorded every sighting, since the replay check below
    // relies on that list.
    ASSERT_EQ(first.observations().size(), firstRun.size());

    // Replay runs the fork's recorded observations again on main's current slots rather than
    // copying the fork's weights: after the first pack main matches direct, and the second pack
    // then learns on top of it, which is how main can equal direct below.
    main.replay(first);
    main.replay(second);
    for (const Sighting& s : firstRun) direct.observe(s.slot, s.features, s.base, s.actual);
    for (const Sighting& s : secondRun) direct.observe(s.slot, s.features, s.base, s.actual);
    // 7 + 4 explorations, the sum the two forks counted after forking.
    for (int i = 0; i < 11; ++i) direct.nextExploration();

    expectSameSlots(main, direct);
    EXPECT_EQ(main.explorations(), 3u + 7u + 4u);
    EXPECT_EQ(main.explorations(), direct.explorations());
    // Replay leaves main without a record list of its own.
    EXPECT_TRUE(main.observations().empty());
    // The second fork learned only its own pack, not the first one.
    EXPECT_NE(main.profileText(), second.profileText());
}

TEST(OnlineSelectorFork, ForkKeepsItsWeightsWhileTheMainSelectorLearns) {
    // Count 20 gives the full limit of 0.2, so w0 = 0.05 passes through unclipped.
    OnlineSelector main = selectorWith({{4, "20 0 0.05 0 0 0 0 0 0 0 0"}});
    const OnlineSelector fork = main.fork();
    // Actual 0.9, far above 0.2 + 0.05, keeps raising w0 in main only.
    for (int i = 0; i < 30; ++i) main.observe(4, unitFeature(0), 0.2, 0.9);
    // The fork's own copy still gives 0.3 + 0.05.
    EXPECT_DOUBLE_EQ(fork.predict(4, unitFeature(0), 0.3), 0.35);
    EXPECT_GT(main.predict(4, unitFeature(0), 0.3), 0.35);
}

// ---------------------------------------------------------------- profile text

TEST(OnlineSelectorProfile, FreshProfileBytes) {
    // Zeros are written as a bare 0, with no decimal point or exponent.
    std::string expected = "OXA_SELECTOR 1 63 9\n";
    for (int s = 0; s < 63; ++s) expected += "0 0 0 0 0 0 0 0 0 0 0\n";
    EXPECT_EQ(OnlineSelector().profileText(), expected);
}

TEST(OnlineSelectorProfile, NumbersUseSeventeenSignificantDigits) {
    // The line mixes an integer count, -0, a value with no short exact form, the smallest
    // subnormal and a subnormal that does not hold 1.5e-310 exactly.
    const OnlineSelector selector = selectorWith({{0,
                                                   "12 0.1 2 -2 0.5 -0 1e-5 0.30000000000000004 "
                                                   "4.9406564584124654e-324 1.5e-310 -1.0000000000000002"}});
    const std::string text = selector.profileText();
    // The first slot line runs from just past the header's newline through the next newline, which
    // the length, the distance between the two newlines, includes.
    const std::string line0 =
        text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n'));
    // Seventeen significant digits, as printf %.17g writes them, give e-05 style exponents, keep
    // the sign of -0 and let each value read back to the same bits.
    EXPECT_EQ(line0,
              "12 0.10000000000000001 2 -2 0.5 -0 1.0000000000000001e-05 0.30000000000000004 "
              "4.9406564584124654e-324 1.5000000000000201e-310 -1.0000000000000002\n");
}

// Switches the process locale for one scope and restores it on destruction; ok() tells whether the
// named locale exists.
class ProcessLocale {
  public:
    // saved_ captures the current global C++ locale before anything changes.
    explicit ProcessLocale(const char* name) : saved_(std::locale()) {
        // A null name only queries the C locale; the text is copied since the pointer setlocale
        // returns may be overwritten by a later call.
        const char* current = std::setlocale(LC_ALL, nullptr);
        savedC_ = current ? current : "C";
        try {
            // std::locale(name) throws std::runtime_error for a locale that is not installed,
            // leaving ok_ false; installing a named global locale also changes the C locale that
            // printf and strtod follow.
            std::locale::global(std::locale(name));
            ok_ = true;
        } catch (const std::runtime_error&) {
        }
    }
    ~ProcessLocale() {
        // Restoring the C++ locale first and then the C locale by its saved name puts both back
        // even when the C locale had been set apart from the C++ one.
        std::locale::global(saved_);
        std::setlocale(LC_ALL, savedC_.c_str());
    }
    bool ok() const { return ok_; }

  private:
    std::locale saved_;
    std::string savedC_;
    bool ok_ = false;
};

TEST(OnlineSelectorProfile, SaveLoadIsBitExactInAnyLocale) {
    // Slot 5 starts with weights on both bounds, -0 and 1e-300, so rare values travel through the
    // file too.
    OnlineSelector learned = selectorWith({{5, "3 0.25 0.1 -2 2 1e-300 -0 0.3 0.7 1.5 -1.25"}});
    // 300 sightings, all finite, each add one observation, so the profile holds 3 + 300 = 303 in
    // total.
    for (const Sighting& s : sightings(300, 9)) learned.observe(s.slot, s.features, s.base, s.actual);
    oxa::test::TempFolder folder("selector");

    struct Row {
        const char* locale;  // nullptr: the classic locale
    };
    // The classic row comes first so its bytes become the reference the other locale must match.
    const Row rows[] = {{nullptr}, {"de_DE.UTF-8"}};
    std::string reference;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale ? row.locale : "classic");
        std::optional<ProcessLocale> locale;
        if (row.locale) {
            locale.emplace(row.locale);
            if (!locale->ok()) {
                // GTEST_SKIP ends the test here, after the classic row has already run.
                GTEST_SKIP() << "locale " << row.locale << " is not installed";
            }
            // The process now writes decimal commas.
            char probe[16];
            // Checks that the switch reached the C library, so a writer that followed the locale
            // would write commas and fail below.
            std::snprintf(probe, sizeof probe, "%.1f", 0.5);
            ASSERT_STREQ(probe, "0,5");
        }
        // Each row writes into its own subfolder, which save creates.
        const fs::path first = folder / (std::string(row.locale ? "de" : "c") + "/selector-v1.model");
        learned.save(first);
        const std::string bytes = oxa::test::readText(first);
        EXPECT_EQ(bytes, learned.profileText());
        EXPECT_EQ(bytes.find(','), std::string::npos);
        if (reference.empty()) reference = bytes;
        EXPECT_EQ(bytes, reference);

        OnlineSelector loaded;
        // The status reports the counts of all slots added together.
        EXPECT_EQ(loaded.load(first), "Lernwerte geladen: 303 vollstaendige Beobachtungen");
        expectSameSlots(loaded, learned);
        const fs::path second = first.parent_path() / "again.model";
        // Saving what was loaded gives the same bytes, so no value changed on its way through the
        // text.
        loaded.save(second);
        EXPECT_EQ(oxa::test::readText(second), bytes);
    }
}

// ---------------------------------------------------------------- refusals

TEST(OnlineSelectorProfile, MalformedProfilesAreRefusedAndChangeNothing) {
    // Slot 0 holds data so the cut and extra-data rows act on a profile with real values.
    const std::string valid = profileWith({{0, "5 0.5 1 0 0 0 0 0 0 0 0"}});
    // The header promises 63 slots but only 62 lines follow.
    std::string sixtyTwoLines = profileWith({}, 62);
    struct Row {
        const char* name;
        std::string text;
        const char* message;
    };
    // The rows pin the limits: the header must be this word, version 1, 63 slots and 9 features; a
    // count an integer from 0 to 10^12; an error finite within 0..4; a weight finite within -2..2
    // and written with a decimal point; only whitespace after the last weight; and no more than
    // kMaxSelectorProfileBytes of text.
    const Row rows[] = {
        {"empty", "", "Unbekannte Lerndatei-Version."},
        {"other word", "OXA_SELECTOr 1 63 9\n", "Unbekannte Lerndatei-Version."},
        {"version 2", "OXA_SELECTOR 2 63 9\n", "Unbekannte Lerndatei-Version."},
        {"62 slots", "OXA_SELECTOR 1 62 9\n", "Unbekannte Lerndatei-Version."},
        {"8 features", "OXA_SELECTOR 1 63 8\n", "Unbekannte Lerndatei-Version."},
        {"header cut", "OXA_SELECTOR 1 63", "Unbekannte Lerndatei-Version."},
        {"header not a number", "OXA_SELECTOR one 63 9\n", "Unbekannte Lerndatei-Version."},
        {"header only", "OXA_SELECTOR 1 63 9\n", "Ungueltige Lernstatistik."},
        {"62 slot lines", sixtyTwoLines, "Ungueltige Lernstatistik."},
        {"count above 10^12", profileWith({{7, "1000000000001 0 0 0 0 0 0 0 0 0 0"}}),
         "Ungueltige Lernstatistik."},
        {"negative count", profileWith({{7, "-1 0 0 0 0 0 0 0 0 0 0"}}), "Ungueltige Lernstatistik."},
        {"count above 64 bits", profileWith({{7, "18446744073709551616 0 0 0 0 0 0 0 0 0 0"}}),
         "Ungueltige Lernstatistik."},
        {"count not a number", profileWith({{7, "x 0 0 0 0 0 0 0 0 0 0"}}), "Ungueltige Lernstatistik."},
        {"negative error", profileWith({{7, "1 -0.1 0 0 0 0 0 0 0 0 0"}}), "Ungueltige Lernstatistik."},
        {"error above 4", profileWith({{7, "1 4.0000000000000009 0 0 0 0 0 0 0 0 0"}}),
         "Ungueltige Lernstatistik."},
        {"error nan", profileWith({{7, "1 nan 0 0 0 0 0 0 0 0 0"}}), "Ungueltige Lernstatistik."},
        {"error inf", profileWith({{7, "1 inf 0 0 0 0 0 0 0 0 0"}}), "Ungueltige Lernstatistik."},
        {"error overflows", profileWith({{7, "1 1e400 0 0 0 0 0 0 0 0 0"}}), "Ungueltige Lernstatistik."},
        {"weight above 2", profileWith({{7, "1 0 0 0 0 2.0000000000000004 0 0 0 0 0"}}),
         "Ungueltiges Lerngewicht."},
        {"weight below -2", profileWith({{62, "1 0 0 0 0 0 0 0 0 0 -2.0000000000000004"}}),
         "Ungueltiges Lerngewicht."},
        {"weight nan", profileWith({{7, "1 0 nan 0 0 0 0 0 0 0 0"}}), "Ungueltiges Lerngewicht."},
        {"weight -inf", profileWith({{7, "1 0 -inf 0 0 0 0 0 0 0 0"}}), "Ungueltiges Lerngewicht."},
        {"weight overflows", profileWith({{7, "1 0 -1e309 0 0 0 0 0 0 0 0"}}), "Ungueltiges Lerngewicht."},
        {"weight decimal comma", profileWith({{7, "1 0 0,5 0 0 0 0 0 0 0 0"}}), "Ungueltiges Lerngewicht."},
        {"last weight missing", valid.substr(0, valid.size() - 3), "Ungueltiges Lerngewicht."},
        {"extra token", valid + "0\n", "Zusatzdaten in Lerndatei."},
        {"extra word", valid + "  x", "Zusatzdaten in Lerndatei."},
        {"too large", valid + std::string(oxa::advanced::kMaxSelectorProfileBytes + 1 - valid.size(), ' '),
         "Lerndatei ueberschreitet Limit."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a selector with a filled slot 3 and a counter of 1, so a partly
        // applied load or a reset counter would show.
        OnlineSelector selector = selectorWith({{3, "9 0.5 0.5 0 0 0 0 0 0 0 0"}});
        selector.nextExploration();
        const std::string before = selector.profileText();
        EXPECT_EQ(messageOf([&] { selector.loadText(row.text); }), row.message);
        // A refusal, even one found after 62 good slot lines, leaves every slot as before.
        EXPECT_EQ(selector.profileText(), before);
        EXPECT_EQ(selector.explorations(), 1u);
    }
}

TEST(OnlineSelectorProfile, AcceptedProfiles) {
    // dense is the form that profileText writes.
    const std::string dense = profileWith({{0, "5 0.5 1 0 0 0 0 0 0 0 0"}});
    std::string spread;  // the same fields with tabs, CR LF and runs of blanks
    for (char c : dense)
        spread += c == ' ' ? std::string("\t  ") : c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string oneLine = dense;
    // Newlines turned into blanks: line ends count as any other whitespace.
    for (char& c : oneLine)
        if (c == '\n') c = ' ';
    struct Row {
        const char* name;
        std::string text;
        const char* status;
    };
    // The bounds row sits exactly on each inclusive limit, count 10^12, error 4 and weights 2 and
    // -2, and its status adds both counts to 2 * 10^12.
    const Row rows[] = {
        {"dense", dense, "Lernwerte geladen: 5 vollstaendige Beobachtungen"},
        {"any whitespace", spread, "Lernwerte geladen: 5 vollstaendige Beobachtungen"},
        {"one line", oneLine, "Lernwerte geladen: 5 vollstaendige Beobachtungen"},
        {"bounds",
         profileWith({{1, "1000000000000 4 2 -2 0 0 0 0 0 0 0"}, {2, "1000000000000 0 -2 2 0 0 0 0 0 0 0"}}),
         "Lernwerte geladen: 2000000000000 vollstaendige Beobachtungen"},
        {"exactly the size limit",
         dense + std::string(oxa::advanced::kMaxSelectorProfileBytes - dense.size(), '\n'),
         "Lernwerte geladen: 5 vollstaendige Beobachtungen"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OnlineSelector selector;
        // On success loadText returns the status text.
        EXPECT_EQ(selector.loadText(row.text), row.status);
    }
    OnlineSelector spreadSelector;
    spreadSelector.loadText(spread);
    // Reading spread and writing again gives the dense form, so whitespace is not kept.
    EXPECT_EQ(spreadSelector.profileText(), dense);
}

// ---------------------------------------------------------------- files

TEST(OnlineSelectorFiles, ColdStartLeavesTheSelectorAlone) {
    oxa::test::TempFolder folder("selector");
    OnlineSelector selector = selectorWith({{3, "9 0.5 0.5 0 0 0 0 0 0 0 0"}});
    selector.nextExploration();
    const std::string before = selector.profileText();
    // An empty path counts as no saved profile.
    EXPECT_EQ(selector.load(""), "Kaltstart: keine gespeicherten Lernwerte");
    // So does a file in a folder that does not exist.
    EXPECT_EQ(selector.load(folder / "missing" / "selector-v1.model"),
              "Kaltstart: keine gespeicherten Lernwerte");
    // A cold start keeps the slots and the counter of 1.
    EXPECT_EQ(selector.profileText(), before);
    EXPECT_EQ(selector.explorations(), 1u);
}

TEST(OnlineSelectorFiles, FileRefusals) {
    oxa::test::TempFolder folder("selector");
    const std::string valid = profileWith({});
    const fs::path big = folder / "big.model";
    // One byte over the limit, with only blanks after a valid profile, so the size alone is at
    // fault.
    oxa::test::writeFile(
        big, valid + std::string(oxa::advanced::kMaxSelectorProfileBytes + 1 - valid.size(), ' '));
    OnlineSelector selector;
    EXPECT_EQ(messageOf([&] { selector.load(big); }), "Lerndatei ueberschreitet Limit.");
    const fs::path bad = folder / "bad.model";
    // A stray word after the last slot line.
    oxa::test::writeFile(bad, valid + "x");
    EXPECT_EQ(messageOf([&] { selector.load(bad); }), "Zusatzdaten in Lerndatei.");
    // A folder at the path fails in the size query, as the file system says.
    EXPECT_THROW(selector.load(folder.path()), fs::filesystem_error);
}

TEST(OnlineSelectorFiles, SaveCreatesFoldersAndReplacesTheProfile) {
    oxa::test::TempFolder folder("selector");
    // Two folder levels that do not exist yet.
    const fs::path path = folder / "a" / "b" / "selector-v1.model";
    OnlineSelector selector;
    selector.save(path);
    EXPECT_EQ(oxa::test::readText(path), selector.profileText());
    selector.observe(0, unitFeature(0), 0.5, 0.7);
    // Saving over an existing profile replaces it.
    selector.save(path);
    EXPECT_EQ(oxa::test::readText(path), selector.profileText());
    // Only the profile is left in its folder: no work file.
    std::vector<std::string> names;
    // Every entry is listed, so a leftover work file would break the equality.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"selector-v1.model"});
    OnlineSelector().save("");  // an empty path writes nothing
}

TEST(OnlineSelectorFiles, SaveThroughALinkReplacesItsTarget) {
    oxa::test::TempFolder folder("selector");
    const fs::path real = folder / "real.model";
    const fs::path link = folder / "link.model";
    OnlineSelector().save(real);
    // link points at real; save must follow it.
    fs::create_symlink(real, link);
    OnlineSelector learned = selectorWith({{1, "8 0 0.5 0 0 0 0 0 0 0 0"}});
    learned.save(link);
    // The link itself is not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(oxa::test::readText(real), learned.profileText());
}

TEST(OnlineSelectorFiles, FailedSaveKeepsTheOldProfileWhole) {
    oxa::test::TempFolder folder("selector");
    const fs::path path = folder / "selector-v1.model";
    const OnlineSelector old = selectorWith({{2, "6 0.5 0.25 0 0 0 0 0 0 0 0"}});
    // The old profile, with count 6, is on disk before the failed save.
    old.save(path);
    const std::string oldBytes = oxa::test::readText(path);

    OnlineSelector learned;
    // The new profile runs to far more than 200 bytes, so the write fails partway.
    for (const Sighting& s : sightings(200, 4)) learned.observe(s.slot, s.features, s.base, s.actual);
    {
        // The disk fills up after 200 bytes of the new profile.
        oxa::test::FileSizeLimit limit(200);
        // The failed write comes out as the save message, and the FileSizeLimit scope ends right
        // after, so the checks below can read and write again.
        EXPECT_EQ(messageOf([&] { learned.save(path); }), "Lerndatei konnte nicht gespeichert werden.");
    }
    // The old bytes are intact and no work file beginning with the profile's name is left behind.
    EXPECT_EQ(oxa::test::readText(path), oldBytes);
    EXPECT_FALSE(oxa::test::containsEntryStartingWith(folder.path(), "selector-v1.model.work"));
    OnlineSelector reloaded;
    // Reloading shows the old count of 6, not the 200 of the failed save.
    EXPECT_EQ(reloaded.load(path), "Lernwerte geladen: 6 vollstaendige Beobachtungen");
}

TEST(OnlineSelectorFiles, SaveFailures) {
    oxa::test::TempFolder folder("selector");
    // A folder where the profile should be cannot be replaced.
    fs::create_directory(folder / "taken");
    // The target is a folder, and the save reports failure.
    EXPECT_EQ(messageOf([&] { OnlineSelector().save(folder / "taken"); }),
              "Lerndatei konnte nicht gespeichert werden.");
    // The folder survives and no work file remains.
    EXPECT_TRUE(fs::is_directory(folder / "taken"));
    EXPECT_FALSE(oxa::test::containsEntryStartingWith(folder.path(), "taken.work"));
    // A file where a parent folder should be fails as the folder creation does.
    oxa::test::writeFile(folder / "file", std::string("x"));
    // Creating the folder sub fails because file is a regular file; that error comes out as the
    // file system's exception, not as the save message.
    EXPECT_THROW(OnlineSelector().save(folder / "file" / "sub" / "selector-v1.model"), fs::filesystem_error);
}

}  // namespace

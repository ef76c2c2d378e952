// The samples of a trial comparison above the trial limit: whole sides when
// they fit, else evenly spaced source windows of at least 64 KiB where the
// budget allows, mapped into the output exactly at segment boundaries and in
// proportion inside a segment, the output cut to the budget; the source side
// alone from the source's size.
#include "engine/trial_samples.h"

#include <gtest/gtest.h>

#include <numeric>

namespace oxa {
namespace {

std::uint64_t total(const std::vector<TrialWindow>& windows) {
    std::uint64_t sum = 0;
    for (const TrialWindow& w : windows) sum += w.length;
    return sum;
}

TEST(TrialSamples, WholeSidesWhenBothFitTheBudget) {
    const TrialSamplePlan plan = planTrialSamples({{1000, 400}, {500, 300}}, 1500);
    EXPECT_TRUE(plan.whole);
    ASSERT_EQ(plan.source.size(), 1u);
    EXPECT_EQ(plan.source[0].offset, 0u);
    EXPECT_EQ(plan.source[0].length, 1500u);
    ASSERT_EQ(plan.output.size(), 1u);
    EXPECT_EQ(plan.output[0].length, 700u);
    EXPECT_EQ(plan.outputStandsFor, 700u);
}

TEST(TrialSamples, EvenlySpacedWindowsOfTheBudget) {
    const struct Row {
        std::uint64_t source;
        std::uint64_t budget;
        std::size_t windows;
    } rows[] = {
        {64u << 20, 4u << 20, 16}, {64u << 20, 1u << 20, 16}, {64u << 20, 512u << 10, 8},
        {1u << 20, 65536, 1},      {1u << 20, 16384, 1},      {200000, 131072, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.source) + " / " + std::to_string(row.budget));
        const TrialSamplePlan plan = planTrialSamples({{row.source, row.source / 2}}, row.budget);
        EXPECT_FALSE(plan.whole);
        ASSERT_EQ(plan.source.size(), row.windows);
        EXPECT_EQ(total(plan.source), row.budget);
        const std::uint64_t stride = row.source / row.windows;
        for (std::size_t w = 0; w < plan.source.size(); ++w) {
            // Each window sits in the middle of its share of the source.
            const TrialWindow& window = plan.source[w];
            EXPECT_GE(window.offset, w * stride);
            EXPECT_LE(window.offset + window.length, (w + 1) * stride + 1);
            EXPECT_NEAR(static_cast<double>(window.offset + window.length / 2),
                        static_cast<double>(w * stride + stride / 2), 2.0);
        }
        // One segment: the output windows stand at half the offsets.
        ASSERT_EQ(plan.output.size(), plan.source.size());
        for (std::size_t w = 0; w < plan.output.size(); ++w) {
            EXPECT_NEAR(static_cast<double>(plan.output[w].offset), plan.source[w].offset / 2.0, 1.0);
            EXPECT_NEAR(static_cast<double>(plan.output[w].length), plan.source[w].length / 2.0, 1.0);
        }
        EXPECT_EQ(plan.outputTaken, plan.outputStandsFor);
    }
}

// The source windows do not depend on the output: the comparison reads them
// before the stage has written its output.
TEST(TrialSamples, SourceWindowsDependOnTheSourceSizeAndBudgetAlone) {
    const std::uint64_t mib = 1u << 20;
    const std::vector<std::vector<TrialSegment>> layouts = {
        {{9 * mib, 3 * mib}},
        {{mib, 10}, {7 * mib, 9 * mib}, {mib, 1}},
        {{4 * mib + 1, 4 * mib + 1}, {5 * mib - 1, 0}},
    };
    for (const std::uint64_t budget : {std::uint64_t{65536}, 4 * mib, 9 * mib - 1}) {
        for (const std::vector<TrialSegment>& segments : layouts) {
            const TrialSamplePlan plan = planTrialSamples(segments, budget);
            const std::vector<TrialWindow> windows = sourceTrialWindows(9 * mib, budget);
            ASSERT_EQ(plan.source.size(), windows.size()) << budget;
            for (std::size_t w = 0; w < windows.size(); ++w) {
                EXPECT_EQ(plan.source[w].offset, windows[w].offset) << budget << " " << w;
                EXPECT_EQ(plan.source[w].length, windows[w].length) << budget << " " << w;
            }
        }
    }
}

// Segments of very different output weight: a window inside the first maps
// into the first's output, one inside the second into the second's.
TEST(TrialSamples, OutputWindowsFollowTheSegments) {
    // Source 0..1 MiB rebuilt from 10 output bytes, 1..2 MiB from 1 MiB.
    const std::uint64_t mib = 1u << 20;
    const TrialSamplePlan plan = planTrialSamples({{mib, 10}, {mib, mib}}, 131072);
    ASSERT_EQ(plan.source.size(), 2u);
    ASSERT_EQ(plan.output.size(), 2u);
    EXPECT_EQ(plan.source[0].offset, mib / 2 - 32768);
    EXPECT_EQ(plan.output[0].offset, 4u);  // 10 x 491,520 / 1 MiB, rounded down
    EXPECT_EQ(plan.output[0].length, 1u);
    EXPECT_EQ(plan.source[1].offset, mib + mib / 2 - 32768);
    EXPECT_EQ(plan.output[1].offset, 10 + mib / 2 - 32768);
    EXPECT_EQ(plan.output[1].length, 65536u);
    // A window across a boundary stands for the output around it: source
    // 50..150 for output 500..1005, cut from its middle to the budget.
    const TrialSamplePlan across = planTrialSamples({{100, 1000}, {100, 10}}, 100);
    ASSERT_EQ(across.source.size(), 1u);
    EXPECT_EQ(across.source[0].offset, 50u);
    EXPECT_EQ(across.outputStandsFor, 505u);
    ASSERT_EQ(across.output.size(), 1u);
    EXPECT_EQ(across.output[0].offset, 500u + (505 - 100) / 2);
    EXPECT_EQ(across.output[0].length, 100u);
}

// Where the output stands larger than the source, its windows are cut from
// their middles to the budget and the plan says by how much.
TEST(TrialSamples, AnOutputLargerThanTheBudgetIsCut) {
    const TrialSamplePlan plan = planTrialSamples({{1u << 20, 4u << 20}}, 65536);
    ASSERT_EQ(plan.source.size(), 1u);
    EXPECT_EQ(plan.outputStandsFor, 4u * 65536);
    EXPECT_LE(total(plan.output), 65536u);
    EXPECT_EQ(plan.outputTaken, total(plan.output));
    ASSERT_EQ(plan.output.size(), 1u);
    EXPECT_EQ(plan.output[0].offset, plan.source[0].offset * 4 + (4 * 65536 - 65536) / 2);
}

TEST(TrialSamples, GatherReadsTheWindowsInOrder) {
    std::vector<std::uint8_t> side(1000);
    std::iota(side.begin(), side.end(), 0);
    const std::vector<std::uint8_t> got = gatherTrialSample(
        {{10, 3}, {500, 2}}, [&](std::uint64_t offset, std::uint8_t* to, std::uint64_t length) {
            std::copy(side.begin() + offset, side.begin() + offset + length, to);
        });
    EXPECT_EQ(got, (std::vector<std::uint8_t>{10, 11, 12, static_cast<std::uint8_t>(500),
                                              static_cast<std::uint8_t>(501)}));
}

}  // namespace
}  // namespace oxa

// Known values of the entropy estimates and the search's minimum saving.
#include "codecs/search/entropy_estimates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EntropyEstimates, Order0KnownValues) {
    EXPECT_EQ(oxa::entropyBytes({}), 0.0);
    EXPECT_EQ(oxa::entropyBytes(Bytes(1000, 0x37)), 0.0);
    Bytes every(256);
    for (unsigned i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
    EXPECT_DOUBLE_EQ(oxa::entropyBytes(every), 256.0);
    // Two values, 3:1 -> 3 * log2(4/3) + 1 * log2(4) bits.
    const double expected = (3 * std::log2(4.0 / 3.0) + 2.0) / 8.0;
    EXPECT_DOUBLE_EQ(oxa::entropyBytes({1, 1, 1, 2}), expected);
}

TEST(EntropyEstimates, Order1FallsBackBelow128BytesAndChargesDistinctPairs) {
    std::mt19937 rng(7);
    Bytes short127(127);
    for (auto& b : short127) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(oxa::estimateOrder1Entropy(short127), oxa::entropyBytes(short127));

    // One repeated value: no coding cost, only the pairs (context 0 for the
    // first byte and the value's own high nibble afterwards).
    EXPECT_DOUBLE_EQ(oxa::estimateOrder1Entropy(Bytes(128, 0x41)),
                     0.125 * 0.7213475204444817 * 2);
    EXPECT_DOUBLE_EQ(oxa::estimateOrder1Entropy(Bytes(128, 0x05)), 0.125 * 0.7213475204444817);
}

TEST(EntropyEstimates, Order1NeverExceedsTheLength) {
    std::mt19937 rng(11);
    for (std::size_t n : {128u, 300u, 4096u}) {
        Bytes random(n);
        for (auto& b : random) b = static_cast<std::uint8_t>(rng());
        EXPECT_LE(oxa::estimateOrder1Entropy(random), static_cast<double>(n));
    }
}

TEST(EntropyEstimates, BudgetFloor) {
    EXPECT_EQ(oxa::advanced::searchBudgetFloor(0), 1024u);
    EXPECT_EQ(oxa::advanced::searchBudgetFloor(512'499), 1024u);
    EXPECT_EQ(oxa::advanced::searchBudgetFloor(512'500), 1025u);
    EXPECT_EQ(oxa::advanced::searchBudgetFloor(16u << 20), (16u << 20) / 500);
}

}  // namespace

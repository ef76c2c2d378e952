#include "codecs/oxa1.h"

#include <gtest/gtest.h>

#include "oxa1_reference_model.h"

namespace {
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::uint8_t>(seed >> 56);
    }
    return v;
}
}  // namespace

TEST(Oxa1, MatchesReferenceQuick) {
    for (std::size_t n : {0, 1, 2, 5, 100, 5000}) {
        auto in = randomBytes(n, n);
        for (std::size_t i = 0; i < n; ++i) if (i % 3) in[i] = static_cast<std::uint8_t>('a' + i % 7);
        auto fast = oxa::advanced::encodeOxa1(in);
        auto ref = oxa::test::referenceEncodeOxa1(in);
        EXPECT_EQ(fast, ref) << n;
        EXPECT_EQ(oxa::advanced::decodeOxa1(fast, n), in);
        EXPECT_EQ(oxa::test::referenceDecodeOxa1(ref, n), in);
    }
}

// Shared rANS tables: frequency normalisation (sums, the minimum of 1, ties
// towards the smaller byte value in both fix-up directions, agreement with a
// literal one-step-at-a-time normaliser), the cost tables and the reciprocal
// division, including frequency 1.
#include "codecs/rans_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/error_message.h"

namespace {

using namespace oxa::advanced;

// Literal normaliser: each fix-up step scans all symbols for the best one.
AnsFrequencies literalNormalize(const AnsCounts& counts, std::uint64_t total) {
    AnsFrequencies f{};
    if (total == 0) return f;
    std::int64_t sum = 0;
    for (unsigned s = 0; s < 256; ++s) {
        if (!counts[s]) continue;
        f[s] =
            std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{counts[s]} * 4096 / total));
        sum += f[s];
    }
    while (sum < 4096) {
        int best = -1;
        double bestPriority = 0;
        for (unsigned s = 0; s < 256; ++s) {
            if (!f[s]) continue;
            const double p = double(counts[s]) * std::log2(1.0 / double(f[s]) + 1.0);
            if (best < 0 || p > bestPriority) best = int(s), bestPriority = p;
        }
        ++f[unsigned(best)], ++sum;
    }
    while (sum > 4096) {
        int best = -1;
        double bestPriority = 0;
        for (unsigned s = 0; s < 256; ++s) {
            if (f[s] < 2) continue;
            const double p = -double(counts[s]) * std::log2(double(f[s]) / double(f[s] - 1));
            if (best < 0 || p > bestPriority) best = int(s), bestPriority = p;
        }
        --f[unsigned(best)], --sum;
    }
    return f;
}

std::uint64_t sumOf(const AnsCounts& c) {
    std::uint64_t total = 0;
    for (auto v : c) total += v;
    return total;
}

TEST(AnsNormalisation, ZeroTotalGivesZeros) {
    EXPECT_EQ(normalizeAnsFrequencies(AnsCounts{}, 0), AnsFrequencies{});
}

TEST(AnsNormalisation, ExactScaleIsKept) {
    AnsCounts counts{};
    counts[3] = 1000, counts[200] = 3000, counts[255] = 96;
    const AnsFrequencies f = normalizeAnsFrequencies(counts, 4096);
    EXPECT_EQ(f, counts);
}

TEST(AnsNormalisation, RaisingTieGoesToTheSmallerByte) {
    // Three equal counts scale to 1365 each (sum 4095); the one missing step
    // has equal priorities and goes to the smallest byte value.
    AnsCounts counts{};
    counts['z'] = 1, counts['a'] = 1, counts['m'] = 1;
    const AnsFrequencies f = normalizeAnsFrequencies(counts, 3);
    EXPECT_EQ(f['a'], 1366u);
    EXPECT_EQ(f['m'], 1365u);
    EXPECT_EQ(f['z'], 1365u);
}

TEST(AnsNormalisation, LoweringTieGoesToTheSmallerByte) {
    // Symbols 5 and 9 scale to 2047 each, 101 rare symbols are raised to 1:
    // sum 4195, 99 steps down. The two big symbols alternate, the smaller
    // byte value first on every tie, so 5 is lowered once more than 9.
    AnsCounts counts{};
    counts[5] = 1000000, counts[9] = 1000000;
    for (unsigned s = 100; s < 201; ++s) counts[s] = 1;
    const AnsFrequencies f = normalizeAnsFrequencies(counts, sumOf(counts));
    EXPECT_EQ(f[5], 1997u);
    EXPECT_EQ(f[9], 1998u);
    for (unsigned s = 100; s < 201; ++s) EXPECT_EQ(f[s], 1u);
}

TEST(AnsNormalisation, RareSymbolKeepsFrequencyOne) {
    AnsCounts counts{};
    counts['a'] = (1u << 24) - 1, counts['b'] = 1;
    const AnsFrequencies f = normalizeAnsFrequencies(counts, 1u << 24);
    EXPECT_EQ(f['b'], 1u);
    EXPECT_EQ(f['a'], 4095u);
}

TEST(AnsNormalisation, AgreesWithTheLiteralNormaliser) {
    std::uint64_t seed = 7;
    for (int round = 0; round < 300; ++round) {
        AnsCounts counts{};
        const unsigned symbols = 1 + round % 256;
        for (unsigned i = 0; i < symbols; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            const unsigned s = unsigned(seed >> 56);
            // Mix of tiny and huge counts, so both fix-up directions run.
            const unsigned shift = unsigned(seed >> 20) % 20;
            counts[s] += 1 + unsigned(seed >> 33) % (1u << shift);
        }
        const std::uint64_t total = sumOf(counts);
        const AnsFrequencies f = normalizeAnsFrequencies(counts, total);
        ASSERT_EQ(f, literalNormalize(counts, total)) << "round " << round;
        std::uint32_t sum = 0;
        for (unsigned s = 0; s < 256; ++s) {
            sum += f[s];
            EXPECT_EQ(f[s] == 0, counts[s] == 0);
        }
        EXPECT_EQ(sum, 4096u);
    }
}

TEST(AnsNormalisation, CountsAboveTheirTotalFail) {
    AnsCounts counts{};
    counts[0] = 5000;
    EXPECT_EQ(oxa::test::messageOf([&] { normalizeAnsFrequencies(counts, 1); }),
              "ANS-Normalisierung fehlgeschlagen.");
}

TEST(AnsCostTables, Values) {
    const AnsCostTables& t = ansCostTables();
    EXPECT_EQ(t.gain[0], 0.0);
    EXPECT_EQ(t.loss[0], 0.0);
    EXPECT_EQ(t.loss[1], 0.0);
    EXPECT_EQ(t.codeLength[0], 0.0);
    EXPECT_EQ(t.gain[1], 1.0);
    EXPECT_EQ(t.loss[2], 1.0);
    EXPECT_EQ(t.codeLength[1], 12.0);
    EXPECT_EQ(t.codeLength[4096], 0.0);
    EXPECT_EQ(t.codeLength[1024], 2.0);
    EXPECT_EQ(&t, &ansCostTables());
}

// Fault regression: entry 1 is 2^32, which a 32-bit table cannot hold; the
// quotient must be right for frequency 1 up to the largest state.
TEST(AnsReciprocals, FrequencyOneQuotientIsExact) {
    const auto& r = ansReciprocals();
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], std::uint64_t{1} << 32);
    EXPECT_EQ(r[4096], std::uint64_t{1} << 20);
    for (std::uint32_t x : {0u, 1u, 0x7FFFFu, 0x800000u, 0x12345678u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(ansQuotient(x, 1, r[1]), x);
}

TEST(AnsReciprocals, QuotientIsExactAtEveryMultipleBoundary) {
    const auto& r = ansReciprocals();
    for (std::uint32_t f = 1; f <= 4096; ++f) {
        const std::uint64_t limit = std::uint64_t{f} << 19;  // encoder states stay below this
        for (std::uint64_t q : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2047},
                                std::uint64_t{1} << 18, (limit - 1) / f}) {
            for (std::int64_t d : {-1, 0, 1}) {
                const std::int64_t x = std::int64_t(q * f) + d;
                if (x < 0 || std::uint64_t(x) >= limit) continue;
                ASSERT_EQ(ansQuotient(std::uint32_t(x), f, r[f]), std::uint64_t(x) / f)
                    << "f=" << f << " x=" << x;
            }
        }
    }
}

// The encoder record's multiply-and-shift quotient is exact for every state
// it divides (x below f << 19), also where the plain reciprocal needs its
// correction step: just below and at every tested multiple of f.
TEST(AnsEncoderSymbol, QuotientIsExactAtEveryMultipleBoundary) {
    for (std::uint32_t f = 1; f <= 4096; ++f) {
        const AnsEncoderSymbol e = makeAnsEncoderSymbol(f, 0);
        ASSERT_EQ(e.complement, 4096 - f);
        const std::uint64_t limit = std::uint64_t{f} << 19;
        for (std::uint64_t q : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2047},
                                std::uint64_t{1} << 18, (limit - 1) / f}) {
            for (std::int64_t d : {-1, 0, 1}) {
                const std::int64_t x = std::int64_t(q * f) + d;
                if (x < 0 || std::uint64_t(x) >= limit) continue;
                ASSERT_EQ((std::uint64_t(x) * e.multiplier) >> e.shift, std::uint64_t(x) / f)
                    << "f=" << f << " x=" << x;
            }
        }
    }
}

TEST(AnsEncoderSymbol, RenormalisationLimits) {
    const AnsEncoderSymbol one = makeAnsEncoderSymbol(1, 7);
    EXPECT_EQ(one.cum, 7u);
    EXPECT_EQ(one.stateLimit, 1u << 19);
    EXPECT_EQ(one.twoByteLimit, 1u << 27);
    // 4096 << 27 does not fit: no state reaches the saturated limit.
    const AnsEncoderSymbol all = makeAnsEncoderSymbol(4096, 0);
    EXPECT_EQ(all.stateLimit, 1u << 31);
    EXPECT_EQ(all.twoByteLimit, 0xFFFFFFFFu);
    EXPECT_EQ(all.complement, 0u);
}

TEST(AnsTables, SlotsAndCumulative) {
    AnsFrequencies f{};
    f[2] = 1, f[7] = 4000, f[255] = 95;
    const AnsFrequencies cum = ansCumulative(f);
    EXPECT_EQ(cum[2], 0u);
    EXPECT_EQ(cum[7], 1u);
    EXPECT_EQ(cum[255], 4001u);
    auto slots = std::make_unique<AnsDecoderSlots>();
    buildAnsDecoderSlots(f, *slots);
    EXPECT_EQ(slots->symbol[0], 2);
    EXPECT_EQ(slots->symbol[1], 7);
    EXPECT_EQ(slots->bias[1], 0);
    EXPECT_EQ(slots->symbol[4000], 7);
    EXPECT_EQ(slots->bias[4000], 3999);
    EXPECT_EQ(slots->symbol[4001], 255);
    EXPECT_EQ(slots->freq[4095], 95);
    std::vector<std::uint8_t> plain(4096);
    buildAnsSlotTable(f, plain.data());
    for (unsigned j = 0; j < 4096; ++j) EXPECT_EQ(plain[j], slots->symbol[j]);
}

}  // namespace

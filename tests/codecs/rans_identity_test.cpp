// The context and order-0 rANS encoders' exact output, pinned by digests
// that were taken from the coders as they stood before their table setup was
// cut down to the contexts and symbols that occur. Every stored byte of an
// archive depends on these streams, so a change for speed must leave each
// one as it was: the streams with and without a budget, the estimates, the
// order-0 coder with a limit, and the normalised frequencies and encoder
// records of the shared table code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/execution_context.h"
#include "base/sha256.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_tables.h"
#include "rans_context_reference.h"
#include "rans_test_data.h"
#include "support/error_message.h"

namespace oxa::advanced {
namespace {

using Bytes = std::vector<std::uint8_t>;

class MinimumGainScope {
  public:
    explicit MinimumGainScope(bool on) : previous_(swapMinimumGainFlag(on)) {}
    ~MinimumGainScope() { restoreMinimumGainFlag(previous_); }
    MinimumGainScope(const MinimumGainScope&) = delete;
    MinimumGainScope& operator=(const MinimumGainScope&) = delete;

  private:
    bool previous_;
};

// Length-prefixed fields, so that moving a byte from one stream to the next
// changes the digest.
struct DigestFeed {
    Sha256 state;
    void bytes(const Bytes& b) {
        number(b.size());
        state.update(b.data(), b.size());
    }
    void number(std::uint64_t v) {
        std::uint8_t le[8];
        for (unsigned i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
        state.update(le, sizeof le);
    }
    void real(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        number(bits);
    }
    std::string hex() const { return toHex(sha256Final(state)); }
};

std::uint64_t nextRandom(std::uint64_t& seed) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 24;
}

// Bytes drawn from a few values: the contexts that occur are few and far
// apart in both context widths.
Bytes fromValues(std::size_t n, std::uint64_t seed, const Bytes& values) {
    Bytes b(n);
    for (auto& v : b) v = values[nextRandom(seed) % values.size()];
    return b;
}

struct Pattern {
    const char* name;
    Bytes (*make)(std::size_t n);
    const char* digest;
};

Bytes noise(std::size_t n) { return test::randomBytes(n, 11); }
Bytes text(std::size_t n) { return test::textBytes(n, 12); }
Bytes binary(std::size_t n) { return test::binaryBytes(n, 13); }
Bytes runs(std::size_t n) { return test::runBytes(n, 14); }
Bytes constant(std::size_t n) { return Bytes(n, 0x41); }
Bytes twoValues(std::size_t n) { return fromValues(n, 15, {0x00, 0xFF}); }
Bytes sparseValues(std::size_t n) { return fromValues(n, 16, {0x03, 0x47, 0x48, 0x9A, 0xF0}); }
Bytes highNibble(std::size_t n) {
    Bytes b = test::randomBytes(n, 17);
    for (auto& v : b) v |= 0xF0;
    return b;
}
Bytes ramp(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}
Bytes squares(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * i) >> 3);
    return b;
}
// Mostly one value with a rare other one: the rare symbol's context is
// seen once, and so is its successor.
Bytes rareSymbol(std::size_t n) {
    Bytes b(n, 'a');
    b[n / 2] = 'z';
    return b;
}
// Skewed small values under a handful of contexts, as DEFLATE extra bits
// and token kinds are.
Bytes skewed(std::size_t n) {
    Bytes b(n);
    std::uint64_t seed = 18;
    for (auto& v : b) {
        const std::uint64_t r = nextRandom(seed);
        v = static_cast<std::uint8_t>(r % 64 < 40 ? 0 : r % 64 < 56 ? 1 : r % 7);
    }
    return b;
}

// Sizes around every rule of the coders and their callers: tiny blocks, the
// sub-stream thresholds (64, 256, 1024), the pair counter's odd and even
// ends and the tick interval's chunks.
constexpr std::size_t kSizes[] = {1,    2,    3,    4,    5,     8,     15,    16,    17,    31,    63,
                                  64,   65,   100,  255,  256,   257,   511,   1000,  1023,  1024,  1025,
                                  1500, 2047, 4096, 5000, 16383, 65535, 65536, 65537, 70001, 131073};

// Everything the encoders give for one input.
void feedEncoders(DigestFeed& feed, const Bytes& input) {
    const std::size_t n = input.size();
    for (const int bits : {4, 8}) {
        for (const bool gain : {false, true}) {
            const MinimumGainScope scope(gain);
            for (const std::uint64_t budget : {kNoByteBudget, std::uint64_t{0}, std::uint64_t{n / 2},
                                               std::uint64_t{n}, std::uint64_t{n + 64}}) {
                if (!gain && budget != kNoByteBudget && budget != n / 2) continue;
                double estimate = -1;
                feed.bytes(encodeContextAns(input, bits, {}, budget, &estimate));
                feed.real(estimate);
            }
        }
    }
    feed.bytes(encodeAnsO0(input));
    for (const std::size_t limit : {std::size_t{0}, n / 2, n, n + 300})
        feed.bytes(encodeAnsO0Below(input, limit));
}

const Pattern kPatterns[] = {
    {"noise", noise, "f0fbb60c426a81a44a9dd1883bfde919f4d7ff6ff4aa4eafa39a8d6e5d4f84d7"},
    {"text", text, "30cab9668c754cb0e1f5f444c81faafc047c0a130592a59d565d2599f12b8883"},
    {"binary", binary, "0081de54cb436e2bd74ecf261cb8143caf601281bb95fa3365b7add8f57672dc"},
    {"runs", runs, "f616430639fb034dc735111ab48d9cdd884fca56773f289364aca3a796505721"},
    {"constant", constant, "2b51643e3f09bc8463ef5f084527a66f54bafbb9f2b13c75348a3e0843aba8bd"},
    {"two values", twoValues, "628b1cd045971c1140fb20507ebb9e72e527c01b0f1f975499a086457d567c7f"},
    {"sparse values", sparseValues, "5e75d167452bb8cdd7704c491df7dc808aeea25b5eec9575affa551232cd7df3"},
    {"high nibble", highNibble, "7fbe6b6a01f0ee97428f2645d01318f0caf633e76125be72cb48da2be6fe5527"},
    {"ramp", ramp, "ab6643390b050ebc6c3ee284dafcc7ed8a1a7122e5bb0d3d1aad2d7a51d976af"},
    {"squares", squares, "a1748eb0314a3467d7af031cb6bdfde143279baa4eab955f6ac95fbf2f83ec58"},
    {"rare symbol", rareSymbol, "63c71685f30800e1b84a89b42ea9432df65497102e1177256265b5c43f7e4a11"},
    {"skewed", skewed, "eb5c0f8d32ce25e9d69b4efa86fa74d618b3eb95aa57dd77e5872582de4cafae"},
};

TEST(RansIdentity, EncodersOverGeneratedInputsOfEverySize) {
    for (const Pattern& pattern : kPatterns) {
        DigestFeed feed;
        for (const std::size_t n : kSizes) feedEncoders(feed, pattern.make(n));
        EXPECT_EQ(feed.hex(), pattern.digest) << pattern.name;
    }
}

TEST(RansIdentity, EncodersOverTheSharedInputs) {
    struct Row {
        const char* name;
        const char* digest;
    };
    const Row rows[] = {
        {"one byte", "7aedf4dd55314574563904d72fa38c31297e0e1bd7314b0fc62f6e877aecfb39"},
        {"two values", "14502e92614c28103a6b8e08e92cfe8ff0c3620b2c2bed50b2bd32bf2388cc54"},
        {"all byte values", "858dfc666b2912146dcbec5ba135fac42e316dc94506e12574c8ddb0c37ed1d8"},
        {"noise", "b686955b44be02bf1fd41db172f4f01dc340b3d94d71d672e75d9ce4a31bcbaa"},
        {"text", "6c4e7c382611555505368813425f1ffdbf351e2c0963a3ae8a76329d287fbdb9"},
        {"binary", "db10f61a262bfbc2703c805aa82d0fd47f7ec7787270eb645cc574526c9e6f0f"},
        {"runs", "9bf761c4593b40a6f234a375d991a845fb8c1dd2fa5ffa77549bcb776390d3fc"},
        {"long run", "5f0602d66103c238fb1765e02e9ade41808f46482c32e95baa0e42ec4a076744"},
        {"rare symbol", "b28f6565a4eac406c78c73f3b788f1516e6c20ea96fc4fe2c13cbdcaeb646868"},
    };
    const std::vector<test::NamedInput> inputs = test::typicalInputs();
    ASSERT_EQ(inputs.size(), std::size(rows));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(inputs[i].name, rows[i].name);
        DigestFeed feed;
        feedEncoders(feed, inputs[i].bytes);
        EXPECT_EQ(feed.hex(), rows[i].digest) << rows[i].name;
    }
}

// Count tables of every shape normalisation meets: one symbol, a few, all
// 256, tiny and large totals, many symbols of count 1 (whose raise to 1
// overshoots 4096), and counts that do not match the total.
TEST(RansIdentity, NormalisedFrequenciesAndEncoderRecords) {
    DigestFeed feed;
    std::uint64_t seed = 19;
    for (unsigned round = 0; round < 3000; ++round) {
        AnsCounts counts{};
        const unsigned symbols = 1 + static_cast<unsigned>(nextRandom(seed) % 256);
        const unsigned shape = round % 5;
        std::uint64_t total = 0;
        for (unsigned k = 0; k < symbols; ++k) {
            const unsigned s = static_cast<unsigned>(nextRandom(seed) % 256);
            const std::uint64_t r = nextRandom(seed);
            const std::uint32_t c = shape == 0   ? 1
                                    : shape == 1 ? static_cast<std::uint32_t>(1 + r % 4)
                                    : shape == 2 ? static_cast<std::uint32_t>(1 + r % 1000)
                                    : shape == 3
                                        ? static_cast<std::uint32_t>(k == 0 ? 1 + r % 100000 : 1 + r % 3)
                                        : static_cast<std::uint32_t>(1 + r % 70000);
            counts[s] += c;
            total += c;
        }
        // Every seventh table claims a total that does not match.
        if (round % 7 == 6) total = total / 2 + 1;
        feed.number(total);
        try {
            const AnsFrequencies freq = normalizeAnsFrequencies(counts, total);
            for (const std::uint32_t f : freq) feed.number(f);
            const AnsEncoderTable table = makeAnsEncoderTable(freq);
            for (const AnsEncoderSymbol& e : table) {
                feed.number(e.multiplier);
                feed.number(e.cum);
                feed.number(e.stateLimit);
                feed.number(e.twoByteLimit);
                feed.number(e.complement);
                feed.number(e.shift);
            }
        } catch (const std::runtime_error& e) {
            feed.bytes(Bytes(e.what(), e.what() + std::strlen(e.what())));
        }
    }
    EXPECT_EQ(feed.hex(), "26b5788a77092c37d84886274a885734b343733a804736cf04b96d43e9b18521");
    EXPECT_EQ(normalizeAnsFrequencies(AnsCounts{}, 0), AnsFrequencies{});
}

// Random inputs against the plain coder: a random length, an alphabet of
// random size and spread, and a random chance to repeat the previous byte,
// so that the occurring contexts range from one to all.
TEST(RansIdentity, ContextCoderMatchesThePlainOneOnRandomInputs) {
    std::uint64_t seed = 20;
    for (unsigned round = 0; round < 400; ++round) {
        const std::size_t n = 1 + nextRandom(seed) % (round % 10 == 9 ? 100000 : 3000);
        Bytes alphabet(1 + nextRandom(seed) % 256);
        for (auto& v : alphabet) v = static_cast<std::uint8_t>(nextRandom(seed));
        const unsigned repeat = static_cast<unsigned>(nextRandom(seed) % 100);
        Bytes input(n);
        for (std::size_t i = 0; i < n; ++i)
            input[i] = i > 0 && nextRandom(seed) % 100 < repeat
                           ? input[i - 1]
                           : alphabet[nextRandom(seed) % alphabet.size()];
        const int bits = round % 2 == 0 ? 4 : 8;
        const bool gain = round % 3 != 0;
        const MinimumGainScope scope(gain);
        const std::uint64_t budgets[] = {kNoByteBudget, nextRandom(seed) % (n + 100)};
        for (const std::uint64_t budget : budgets) {
            double fast = -1;
            double plain = -1;
            const Bytes coded = encodeContextAns(input, bits, {}, budget, &fast);
            ASSERT_EQ(coded, test::referenceEncodeContextAns(input, bits, budget, &plain))
                << "round " << round << ", " << n << " bytes, budget " << budget;
            ASSERT_EQ(fast, plain) << "round " << round;
            if (!coded.empty()) {
                ASSERT_EQ(decodeContextAns(coded, n, static_cast<std::uint32_t>(bits)), input)
                    << "round " << round;
            }
        }
    }
}

TEST(RansIdentity, NormalisationMatchesThePlainOneOnRandomCounts) {
    std::uint64_t seed = 21;
    for (unsigned round = 0; round < 5000; ++round) {
        AnsCounts counts{};
        std::uint64_t total = 0;
        const unsigned symbols = 1 + static_cast<unsigned>(nextRandom(seed) % 256);
        const std::uint32_t largest =
            1 + static_cast<std::uint32_t>(nextRandom(seed) % (round % 2 ? 8 : 50000));
        for (unsigned k = 0; k < symbols; ++k) {
            const std::uint32_t c = 1 + static_cast<std::uint32_t>(nextRandom(seed) % largest);
            counts[nextRandom(seed) % 256] += c;
            total += c;
        }
        if (round % 11 == 10) total = 1 + nextRandom(seed) % total;
        std::string fastError;
        std::string plainError;
        AnsFrequencies fast{};
        AnsFrequencies plain{};
        try {
            fast = normalizeAnsFrequencies(counts, total);
        } catch (const std::runtime_error& e) {
            fastError = e.what();
        }
        try {
            plain = test::referenceNormalizeAnsFrequencies(counts, total);
        } catch (const std::runtime_error& e) {
            plainError = e.what();
        }
        ASSERT_EQ(fastError, plainError) << "round " << round;
        ASSERT_EQ(fast, plain) << "round " << round;
    }
}

// The context coder keeps its counts per thread between calls. A call that
// ends early, by a tick that cancels while it counts (large blocks tick per
// 64 KiB chunk) or while it writes the table (one tick per context), must
// leave no count behind: the next block's stream would carry them.
TEST(RansIdentity, CancelledEncodeLeavesNothingForTheNext) {
    const Bytes large = test::textBytes(200000, 22);
    const Bytes small = test::binaryBytes(3000, 23);
    struct Row {
        const char* name;
        const Bytes* input;
        int bits;
        int cancelAtTick;  // 1 = the first tick
    };
    const Row rows[] = {
        {"large, first chunk counted", &large, 8, 2},      {"large, three chunks counted", &large, 4, 4},
        {"large, table half written", &large, 8, 4 + 128}, {"small, table half written", &small, 8, 1 + 100},
        {"small, before counting", &small, 4, 1},
    };
    for (const Row& row : rows) {
        int ticks = 0;
        const Tick cancel = [&] {
            if (++ticks == row.cancelAtTick) throw std::runtime_error("Vorgang abgebrochen.");
        };
        EXPECT_EQ(test::messageOf([&] { encodeContextAns(*row.input, row.bits, cancel); }),
                  "Vorgang abgebrochen.")
            << row.name;
        for (const Bytes* next : {&small, &large})
            for (const int bits : {4, 8})
                EXPECT_EQ(encodeContextAns(*next, bits),
                          test::referenceEncodeContextAns(*next, bits, kNoByteBudget, nullptr))
                    << row.name;
    }
}

// A tick that codes another block while the first is being coded gets its
// own working tables; both streams are those of separate calls.
TEST(RansIdentity, EncodeInsideATickCodesBothBlocks) {
    const Bytes outer = test::textBytes(5000, 24);
    const Bytes inner = test::runBytes(4000, 25);
    for (const int bits : {4, 8}) {
        // The tenth tick falls while the outer call writes its table, its
        // counts in place.
        Bytes innerStream;
        int ticks = 0;
        const Tick tick = [&] {
            if (++ticks == 10) innerStream = encodeContextAns(inner, bits);
        };
        EXPECT_EQ(encodeContextAns(outer, bits, tick),
                  test::referenceEncodeContextAns(outer, bits, kNoByteBudget, nullptr));
        EXPECT_EQ(innerStream, test::referenceEncodeContextAns(inner, bits, kNoByteBudget, nullptr));
    }
}

// Counts that name no symbol but claim a total are refused, not read past.
TEST(RansIdentity, CountsWithoutSymbolsButATotalAreRefused) {
    EXPECT_EQ(test::messageOf([] { normalizeAnsFrequencies(AnsCounts{}, 5); }),
              "ANS-Normalisierung fehlgeschlagen.");
}

}  // namespace
}  // namespace oxa::advanced

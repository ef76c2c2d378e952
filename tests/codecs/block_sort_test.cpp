// Filter 8: the rotation sort against two slow references (a direct sort of
// the rotations with the tie rule for equal rotations, and prefix doubling
// with stable counting sorts step by step), the known answers, round trips,
// and one malformed stream per decoder message, built byte by byte.
#include "codecs/filters/block_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/filters/run_period_filters.h"
#include "filter_test_data.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::kTrailingStreamDataMessage;
using oxa::kTruncatedStreamMessage;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

// The last column and the row that holds rotation 0; the defaulted equality compares both, so a
// fast and a slow sort must also agree on the primary index.
struct Sorted {
    Bytes last;
    std::uint32_t primary = 0;
    bool operator==(const Sorted&) const = default;
};

// Row r holds the rotation starting at order[r]; its last byte is the one before that start,
// s[(start + m - 1) % m], where adding m first keeps start 0 from wrapping the unsigned value. For
// banana, rotation 0 lands in row 3 and contributes s[5] = 'a'.
Sorted fromOrder(const Bytes& s, const std::vector<std::size_t>& order) {
    const std::size_t m = s.size();
    Sorted result;
    for (std::size_t r = 0; r < m; ++r) {
        result.last.push_back(s[(order[r] + m - 1) % m]);
        if (order[r] == 0) result.primary = static_cast<std::uint32_t>(r);
    }
    return result;
}

// Slow reference 1: sorts the rotations by comparing them byte by byte;
// equal rotations by (start + H - 1) mod m, H the least power of two >= m.
Sorted slowRotationSort(const Bytes& s) {
    const std::size_t m = s.size();
    const std::size_t h = std::bit_ceil(m);
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), 0);
    // Rotations are compared over all m bytes cyclically, so a tie means the two rotations are
    // equal, which happens only in periodic blocks. Ties are then ordered by (start + H - 1) % m:
    // for four equal bytes H = 4 gives keys 3, 0, 1, 2 for starts 0..3, so the rows are rotations
    // 1, 2, 3, 0.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint8_t x = s[(a + k) % m], y = s[(b + k) % m];
            if (x != y) return x < y;
        }
        return (a + h - 1) % m < (b + h - 1) % m;
    });
    return fromOrder(s, order);
}

// Slow reference 2: the prefix doubling itself. Counting sort by byte
// (stable), then with h = 1, 2, 4, ...: shift every entry back by h, stable
// counting sort by rank, new ranks from (rank(p), rank(p + h)) pairs; stop
// when all ranks differ or 2h >= m.
Sorted prefixDoubling(const Bytes& s) {
    const std::size_t m = s.size();
    std::vector<std::size_t> sa(m), rank(m), next(m), shifted(m);
    {
        // count is offset by one so that after the prefix sum count[c] is the first slot of byte
        // c's bucket; filling with p ascending keeps the sort stable. The ranks that follow are
        // dense class numbers in byte order, not the byte values.
        std::vector<std::size_t> count(257, 0);
        for (const std::uint8_t c : s) ++count[c + 1];
        for (std::size_t v = 1; v < 257; ++v) count[v] += count[v - 1];
        for (std::size_t p = 0; p < m; ++p) sa[count[s[p]]++] = p;
        std::vector<std::size_t> classOf(256, 0);
        std::size_t classes = 0;
        std::vector<bool> present(256, false);
        for (const std::uint8_t c : s) present[c] = true;
        for (std::size_t v = 0; v < 256; ++v)
            if (present[v]) classOf[v] = classes++;
        for (std::size_t p = 0; p < m; ++p) rank[p] = classOf[s[p]];
    }
    // A block of one byte needs no refinement: sa = {0} and its rank is 0.
    if (m >= 2) {
        for (std::size_t h = 1;; h *= 2) {
            // sa is ordered by the first h bytes, so stepping each entry back by h lists the
            // positions p in order of rank(p + h); a stable sort by rank(p) then orders by the
            // pair (rank(p), rank(p + h)), that is, by the first 2h bytes.
            for (std::size_t r = 0; r < m; ++r) shifted[r] = (sa[r] + m - h % m) % m;
            std::vector<std::size_t> count(m + 1, 0);
            for (const std::size_t p : shifted) ++count[rank[p] + 1];
            for (std::size_t v = 1; v <= m; ++v) count[v] += count[v - 1];
            for (const std::size_t p : shifted) sa[count[rank[p]]++] = p;
            // A new rank starts wherever the pair differs from the previous row's pair, so rows
            // with equal 2h-byte prefixes share a rank.
            next[sa[0]] = 0;
            for (std::size_t r = 1; r < m; ++r) {
                const std::size_t a = sa[r - 1], b = sa[r];
                const bool differs = rank[a] != rank[b] || rank[(a + h) % m] != rank[(b + h) % m];
                next[b] = next[a] + (differs ? 1 : 0);
            }
            rank = next;
            // Either all m ranks are distinct, or 2h >= m and the prefixes cover whole rotations;
            // any rows still tied are then equal rotations, left in the order the stable sorts
            // produced, which the first test checks against the tie rule.
            if (rank[sa[m - 1]] == m - 1 || 2 * h >= m) break;
        }
    }
    return fromOrder(s, std::vector<std::size_t>(sa.begin(), sa.end()));
}

// sortBlockRotations writes the last column into the buffer it is given and returns the primary
// index, so the buffer is sized to the block first.
Sorted fastSort(const Bytes& s) {
    BlockSortScratch scratch;
    Sorted result;
    result.last.resize(s.size());
    result.primary = sortBlockRotations(s, result.last.data(), scratch);
    return result;
}

Bytes power(const Bytes& root, std::size_t copies) {
    Bytes out;
    for (std::size_t k = 0; k < copies; ++k) out.insert(out.end(), root.begin(), root.end());
    return out;
}

// Letters from 'a' upwards; an alphabet of 1 gives a constant block in which every rotation ties.
Bytes randomBytes(std::mt19937_64& random, std::size_t n, unsigned alphabet) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>('a' + random() % alphabet);
    return out;
}

// Seeded with n, so the same length always yields the same text; the last word is cut off at n.
Bytes textLike(std::size_t n) {
    static const char* const words[] = {"the ",  "block ", "sort ", "of ",   "a ",
                                        "text ", "2026 ",  "\n",    "rows ", "and "};
    Bytes out;
    std::mt19937_64 random(n);
    while (out.size() < n) {
        const char* w = words[random() % 10];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// The first n bytes of root repeated.
Bytes periodic(const Bytes& root, std::size_t n) {
    // n need not be a multiple of the root's length; the root must not be empty.
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = root[i % root.size()];
    return out;
}

// Only for failure messages.
std::string show(const Bytes& s) { return std::string(s.begin(), s.end()); }

// The two references are first checked against each other on small, tie-heavy blocks (alphabets of
// 1 to 3 and exact powers), so the later comparisons of the fast sort against both test the tie
// rule from two sides.
TEST(BlockSort, TieRuleOfTheSlowSortIsThePrefixDoublingOrder) {
    std::mt19937_64 random(7);
    for (std::size_t m = 1; m <= 64; ++m) {
        for (const unsigned alphabet : {1u, 2u, 3u}) {
            const Bytes s = randomBytes(random, m, alphabet);
            ASSERT_EQ(slowRotationSort(s), prefixDoubling(s)) << show(s);
        }
    }
    for (std::size_t q = 1; q <= 6; ++q)
        for (std::size_t copies = 1; copies <= 20; ++copies) {
            const Bytes s = power(randomBytes(random, q, 2), copies);
            ASSERT_EQ(slowRotationSort(s), prefixDoubling(s)) << show(s);
        }
}

TEST(BlockSort, MatchesTheSlowSortsOnRandomBlocks) {
    std::mt19937_64 random(11);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t m = 1 + random() % 300;
        const unsigned alphabet = std::vector<unsigned>{1, 2, 3, 4, 26, 256}[random() % 6];
        Bytes s = randomBytes(random, m, alphabet);
        // The 256-letter case replaces the letters with arbitrary bytes.
        if (alphabet == 256)
            for (auto& b : s) b = static_cast<std::uint8_t>(random());
        const Sorted fast = fastSort(s);
        ASSERT_EQ(fast, slowRotationSort(s)) << "m=" << m << " alphabet=" << alphabet;
        ASSERT_EQ(fast, prefixDoubling(s)) << "m=" << m;
    }
}

TEST(BlockSort, MatchesTheSlowSortsOnPeriodicBlocks) {
    std::mt19937_64 random(13);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t q = 1 + random() % 12;
        const std::size_t copies = 1 + random() % 24;
        Bytes s = power(randomBytes(random, q, 1 + random() % 3), copies);
        // Every rotation of a periodic block, and cut-off periodic blocks.
        std::rotate(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(random() % s.size()), s.end());
        // Cutting a rotated power short breaks the period, so equal rotations disappear partway
        // through a run.
        if (trial % 3 == 0 && s.size() > 1) s.resize(1 + random() % (s.size() - 1));
        ASSERT_EQ(fastSort(s), slowRotationSort(s)) << show(s);
        ASSERT_EQ(fastSort(s), prefixDoubling(s)) << show(s);
    }
    // Lengths around powers of two, where H - 1 mod m changes.
    for (const std::size_t m : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129}) {
        for (const std::size_t q : {1, 2, 3, 4}) {
            if (m % q != 0) continue;
            // A period of 1 uses 'x', which makes the whole block one repeated byte; m % q skips
            // lengths the period does not divide.
            const Bytes s = power(Bytes(q == 1 ? Bytes{'x'} : randomBytes(random, q, 2)), m / q);
            ASSERT_EQ(fastSort(s), slowRotationSort(s)) << show(s);
        }
    }
}

// Full-size blocks are checked only against prefix doubling: the direct reference compares up to m
// bytes per pair, and most of these blocks are periodic.
TEST(BlockSort, MatchesPrefixDoublingOnWholeBlocks) {
    std::mt19937_64 random(17);
    std::vector<Bytes> blocks = {
        Bytes(65536, 0),
        power(Bytes{'a', 'b', 'c'}, 21845),  // 65535 bytes, period 3
        periodic(Bytes{'a', 'b', 'c'}, 65536),
        power(Bytes{'a', 'b', 'a', 'b', 'b'}, 13107),  // 65535 bytes
        power(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 8192),    // 65536 bytes, period 8
        oxa::test::filterNoise(65536, 3),
        oxa::test::filterStructured(65536, 4),
        randomBytes(random, 65536, 2),
    };
    for (const Bytes& s : blocks) ASSERT_EQ(fastSort(s), prefixDoubling(s)) << s.size();
}

TEST(BlockSort, KnownAnswers) {
    // banana: rows abanan anaban ananab banana nabana nanaba; last column
    // nnbaaa; move-to-front codes of n, n, b, a, a, a.
    const Bytes banana = {'b', 'a', 'n', 'a', 'n', 'a'};
    // The stream is a 4-byte little-endian primary index (3) followed by the codes. After n moves
    // to the front, b (98) sits at 99; after b moves, a (97) sits behind n and b, also at 99.
    EXPECT_EQ(encodeBwtMtf(banana), (Bytes{3, 0, 0, 0, 110, 0, 99, 99, 0, 0}));
    // Four equal bytes: rows in the order of rotations 1, 2, 3, 0.
    EXPECT_EQ(encodeBwtMtf(Bytes(4, 0x61)), (Bytes{3, 0, 0, 0, 97, 0, 0, 0}));
    // Ten equal bytes: H = 16 puts rotation 0 behind rotations 5..9.
    EXPECT_EQ(encodeBwtMtf(Bytes(10, 0x41)), (Bytes{5, 0, 0, 0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // One byte: index 0 and the byte's own value as its code.
    for (const std::uint8_t b : {0, 1, 0x61, 255}) EXPECT_EQ(encodeBwtMtf(Bytes{b}), (Bytes{0, 0, 0, 0, b}));
    // Empty input gives an empty stream with no index, and decoding zero bytes accepts it.
    EXPECT_TRUE(encodeBwtMtf(Bytes{}).empty());
    EXPECT_EQ(decodeBwtMtf(Bytes{}, 0), Bytes{});
}

// All four rows are the same rotation, so every index from 0 to 3 names a correct row. In ababab
// the three rows of ababab sort first, so indices 0, 1 and 2 all decode to the same text.
TEST(BlockSort, DecoderAcceptsAnyRowAmongEqualRotations) {
    for (std::uint8_t x = 0; x < 4; ++x)
        EXPECT_EQ(decodeBwtMtf(Bytes{x, 0, 0, 0, 97, 0, 0, 0}, 4), Bytes(4, 0x61)) << int(x);
    const Bytes abab = power(Bytes{'a', 'b'}, 3);
    Bytes stream = encodeBwtMtf(abab);
    for (std::uint8_t x : {0, 1, 2}) {
        stream[0] = x;
        EXPECT_EQ(decodeBwtMtf(stream, abab.size()), abab) << int(x);
    }
}

TEST(BlockSort, EveryCodeIsAValidSymbol) {
    // No move-to-front code can name a byte outside the list, so any codes
    // decode: here every code is 255 and every index the last row.
    for (const std::size_t n : {1, 2, 255, 65536, 65537}) {
        Bytes stream;
        // Blocks hold at most 65536 bytes, so 65537 becomes a block of 65536 and a block of 1;
        // each index is m - 1, the last row, which is always in range.
        for (std::size_t at = 0; at < n; at += 65536) {
            const std::size_t m = std::min<std::size_t>(65536, n - at);
            oxa::appendLE(stream, m - 1, 4);
            stream.insert(stream.end(), m, 255);
        }
        EXPECT_EQ(decodeBwtMtf(stream, n).size(), n);
    }
}

TEST(BlockSort, StreamLengthAndBlocks) {
    const Bytes input = oxa::test::filterNoise(65537, 9);
    const Bytes stream = encodeBwtMtf(input);
    // Two blocks: 65537 codes plus two 4-byte indices is 65545, and the second block starts at 4 +
    // 65536 = 65540.
    ASSERT_EQ(stream.size(), 65545u);
    // The second block is the last byte alone: index 0, its own value.
    EXPECT_EQ(Bytes(stream.begin() + 65540, stream.end()), (Bytes{0, 0, 0, 0, input.back()}));
    EXPECT_EQ(decodeBwtMtf(stream, input.size()), input);
}

TEST(BlockSort, RoundTrips) {
    for (const std::size_t n : {0, 1, 2, 255, 257, 65535, 65536, 65537, 200000}) {
        const std::vector<Bytes> inputs = {oxa::test::filterNoise(n, n), oxa::test::filterStructured(n, 2),
                                           textLike(n), Bytes(n, 0), periodic(Bytes{7, 8, 9}, n)};
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const Bytes stream = encodeBwtMtf(inputs[k]);
            // One 4-byte index per block; (n + 65535) / 65536 rounds up and gives no blocks for n
            // = 0.
            ASSERT_EQ(stream.size(), n + 4 * ((n + 65535) / 65536)) << n << " kind " << k;
            ASSERT_EQ(decodeBwtMtf(stream, n), inputs[k]) << n << " kind " << k;
        }
    }
}

TEST(BlockSort, MalformedStreams) {
    const Bytes six = encodeBwtMtf(Bytes{'b', 'a', 'n', 'a', 'n', 'a'});
    const Bytes two = encodeBwtMtf(oxa::test::filterNoise(65537, 5));
    const auto with = [](Bytes s, std::size_t at, std::uint8_t value) {
        s[at] = value;
        return s;
    };
    const auto cut = [](Bytes s, std::size_t size) {
        s.resize(size);
        return s;
    };
    const auto longer = [](Bytes s) {
        s.push_back(0);
        return s;
    };
    struct Case {
        const char* what;
        Bytes stream;
        std::uint64_t n;
        const char* message;
    };
    // six is 10 bytes (index, then 6 codes) and two is 65545 bytes, with its second index at
    // 65540..65543 and its last code at 65544. Each case cuts, lengthens or overwrites one of them
    // at those offsets; byte 3 is the index's high byte in little-endian order.
    const std::vector<Case> cases = {
        {"n = 0 takes only an empty stream", Bytes{0}, 0, kTrailingStreamDataMessage},
        {"index of 3 bytes", Bytes{3, 0, 0}, 6, kTruncatedStreamMessage},
        {"no index at all", Bytes{}, 6, kTruncatedStreamMessage},
        {"index equal to the block length", with(six, 0, 6), 6, kBwtPrimaryIndexMessage},
        {"index with its high byte set", with(six, 3, 0x80), 6, kBwtPrimaryIndexMessage},
        {"index 3, one code short", cut(six, 9), 6, kTruncatedStreamMessage},
        {"one byte more than needed", longer(six), 6, kTrailingStreamDataMessage},
        {"second block without its index", cut(two, 65542), 65537, kTruncatedStreamMessage},
        {"second block index 1 of a 1-byte block", with(two, 65540, 1), 65537, kBwtPrimaryIndexMessage},
        {"second block without its code", cut(two, 65544), 65537, kTruncatedStreamMessage},
        {"the stream of 65536 bytes read as 65537", cut(two, 65540), 65537, kTruncatedStreamMessage},
        {"the stream of 65537 bytes read as 65536", two, 65536, kTrailingStreamDataMessage},
        {"a huge n with a short stream", six, std::uint64_t{1} << 40, kTruncatedStreamMessage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)decodeBwtMtf(c.stream, c.n); }), c.message) << c.what;
}

// Filter 19 is filter 16 over the stream of filter 8.
TEST(BlockSort, RunLengthsOverTheBlockSortThroughTheDispatcher) {
    const Bytes empty;
    // Ten bytes 0x41: filter 8 gives 05 00 00 00 41 and nine codes 0; the
    // run of three zeros stays in the literal of five, the nine zeros are a
    // run (2 * 9 + 1 = 0x13).
    const Bytes tenA(10, 0x41);
    // A header 2k announces a literal of k bytes and 2k + 1 a run of k copies of the next byte:
    // 0x0A is the literal of five and 0x13 the run of nine zeros.
    const Bytes expected = {0x0A, 0x05, 0x00, 0x00, 0x00, 0x41, 0x13, 0x00};
    EXPECT_EQ(applyFilter(19, 0, tenA, empty).bytes, expected);
    EXPECT_EQ(decodeFilter(19, 0, expected, 10, empty), tenA);
    for (const std::size_t n : {0, 1, 255, 257, 65537, 140000}) {
        for (const Bytes& input : {oxa::test::filterNoise(n, 1), textLike(n), Bytes(n, 3)}) {
            const Bytes eight = applyFilter(8, 0, input, empty).bytes;
            const Bytes nineteen = applyFilter(19, 0, input, empty).bytes;
            ASSERT_EQ(nineteen, applyFilter(16, 0, eight, empty).bytes) << n;
            ASSERT_EQ(decodeFilter(8, 0, eight, n, empty), input) << n;
            ASSERT_EQ(decodeFilter(19, 0, nineteen, n, empty), input) << n;
        }
    }
    struct Case {
        const char* what;
        Bytes stream;
        std::uint64_t n;
        const char* message;
    };
    // 0x15 is a run of 10, making 15 bytes against an intermediate of 14 (4 + 10); 0x11 is a run
    // of 8, giving only 13. For the limit case, n = 2^24 - 1023 needs 256 blocks, so the
    // intermediate is n + 1024 = 2^24 + 1 bytes.
    const std::vector<Case> cases = {
        {"run-length stream one byte short",
         {0x0A, 0x05, 0x00, 0x00, 0x00, 0x41, 0x13},
         10,
         kTruncatedStreamMessage},
        {"run-length stream expands past the intermediate length",
         {0x0A, 5, 0, 0, 0, 0x41, 0x15, 0},
         10,
         kRunLengthMessage},
        {"run-length stream ends early", {0x0A, 5, 0, 0, 0, 0x41, 0x11, 0}, 10, kTruncatedStreamMessage},
        {"primary index 10 of 10", {0x0A, 10, 0, 0, 0, 0x41, 0x13, 0}, 10, kBwtPrimaryIndexMessage},
        {"one byte more", {0x0A, 5, 0, 0, 0, 0x41, 0x13, 0, 0}, 10, kTrailingStreamDataMessage},
        {"intermediate length above the limit",
         {0},
         (std::uint64_t{1} << 24) - 1023,
         kBwtIntermediateMessage},
        {"a parameter", expected, 10, kFilterParameterMessage},
    };
    for (const Case& c : cases) {
        // Only the last case passes a nonzero parameter, which filter 19 rejects even with a valid
        // stream.
        const std::uint32_t parameter = std::string(c.what) == "a parameter" ? 1 : 0;
        EXPECT_EQ(messageOf([&] { (void)decodeFilter(19, parameter, c.stream, c.n, empty); }), c.message)
            << c.what;
    }
}

TEST(BlockSort, TicksOncePerBlockAndPassThrough) {
    int ticks = 0;
    const FilterTick count = [&] { ++ticks; };
    // 3 * 65536 + 5 bytes make four blocks, one tick each in both directions; a tick that throws
    // stops encode and decode, and its exception reaches the caller as it was thrown.
    const Bytes input(3 * 65536 + 5, 1);
    const Bytes stream = encodeBwtMtf(input, count);
    EXPECT_EQ(ticks, 4);
    ticks = 0;
    EXPECT_EQ(decodeBwtMtf(stream, input.size(), count), input);
    EXPECT_EQ(ticks, 4);
    struct Stop {};
    const FilterTick stop = [] { throw Stop{}; };
    EXPECT_THROW((void)encodeBwtMtf(input, stop), Stop);
    EXPECT_THROW((void)decodeBwtMtf(stream, input.size(), stop), Stop);
}

}  // namespace

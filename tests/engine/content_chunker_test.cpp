// Tests of the gear-hash cut rule: the chunk-length table at the rule's
// boundaries, agreement with a plain byte-by-byte model of the rule however
// the input is split, resynchronisation after an insertion, and the table's
// digest.
#include "engine/content_chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lengths = std::vector<std::uint64_t>;

// The rule exactly as stated, one byte at a time, over a whole file.
Lengths modelLengths(const Bytes& data) {
    Lengths lengths;
    std::uint64_t hash = 0, length = 0;
    for (std::uint8_t b : data) {
        hash = 2 * hash + oxa::kGearTable[b];
        ++length;
        bool cut = false;
        if (length < 2048)
            cut = false;
        else if (length >= 65536)
            cut = true;
        else
            cut = (hash & (length < 8192 ? 0x3FFFu : 0xFFFu)) == 0;
        if (cut) {
            lengths.push_back(length);
            hash = 0;
            length = 0;
        }
    }
    if (length > 0) lengths.push_back(length);
    return lengths;
}

// ContentChunker over data fed in ranges of piece bytes, as the driver does.
Lengths chunkerLengths(const Bytes& data, std::size_t piece) {
    Lengths lengths;
    oxa::ContentChunker chunker;
    std::uint64_t open = 0;
    for (std::size_t start = 0; start < data.size(); start += piece) {
        const std::size_t end = std::min(data.size(), start + piece);
        std::size_t at = start;
        while (at < end) {
            const std::size_t cut = chunker.findCut(data.data() + at, end - at);
            if (cut == 0) {
                open += end - at;
                break;
            }
            lengths.push_back(open + cut);
            open = 0;
            at += cut;
        }
    }
    if (open > 0) lengths.push_back(open);
    return lengths;
}

// A byte whose endless repetition never cuts: after 64 repetitions the hash
// stays at -G[b], and its low 12 bits must not be zero.
std::uint8_t noCutByte() {
    for (unsigned b = 0; b < 256; ++b)
        if (((0 - oxa::kGearTable[b]) & 0xFFF) != 0) return static_cast<std::uint8_t>(b);
    ADD_FAILURE() << "every byte value cuts";
    return 0;
}

Bytes repeated(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

// Two bytes x, y that, after a long run of the no-cut byte, give a hash with
// the low bits of cutMask zero and those of keepMask not all zero, chosen so
// that the model agrees with the expected layouts below (the no-cut tail
// after them must not cut either).
struct Pair {
    std::uint8_t x, y;
};
std::optional<Pair> findPair(std::uint64_t cutMask, std::uint64_t keepMask,
                             const std::function<bool(const Pair&)>& accept) {
    const std::uint64_t steady = 0 - oxa::kGearTable[noCutByte()];
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned y = 0; y < 256; ++y) {
            const std::uint64_t h = 4 * steady + 2 * oxa::kGearTable[x] + oxa::kGearTable[y];
            if ((h & cutMask) != 0 || (keepMask != 0 && (h & keepMask) == 0)) continue;
            const Pair pair{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)};
            if (accept(pair)) return pair;
        }
    return std::nullopt;
}

TEST(ContentChunker, GearTableDigestAndDistinctValues) {
    Bytes bytes;
    for (std::uint64_t value : oxa::kGearTable) oxa::appendLE(bytes, value, 8);
    EXPECT_EQ(oxa::toHex(oxa::sha256(bytes.data(), bytes.size())),
              "a4dd4b229b59542b0202b90397e549f5a5fff28393e6e835d7340dc2056d1036");
    std::vector<std::uint64_t> sorted(oxa::kGearTable.begin(), oxa::kGearTable.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(ContentChunker, HeaderNumbersOfTheRule) {
    EXPECT_EQ(oxa::kChunkingRule, 1u);
    EXPECT_EQ(oxa::kMinChunkBytes, 2048u);
    EXPECT_EQ(oxa::kChunkMaskSwitchBytes, 8192u);
    EXPECT_EQ(oxa::kMaxChunkBytes, 65536u);
}

TEST(ContentChunker, ChunkLengthTable) {
    const std::uint8_t b = noCutByte();
    // Cut with 14 low bits zero: allowed at length 2048, not at 2047.
    const Bytes head2045 = repeated(b, 2045), head2046 = repeated(b, 2046);
    const auto early = findPair(0x3FFF, 0, [&](const Pair& p) {
        const Bytes pair{p.x, p.y};
        return modelLengths(join({head2046, pair, repeated(b, 952)})) == Lengths{2048, 952} &&
               modelLengths(join({head2045, pair, repeated(b, 953)})) == Lengths{3000};
    });
    ASSERT_TRUE(early.has_value());
    const Bytes earlyPair{early->x, early->y};
    // Cut with 12 but not 14 low bits zero: a cut at length 8192, none at 8191.
    const Bytes head8189 = repeated(b, 8189), head8190 = repeated(b, 8190);
    const auto wide = findPair(0xFFF, 0x3FFF, [&](const Pair& p) {
        const Bytes pair{p.x, p.y};
        return modelLengths(join({head8190, pair, repeated(b, 808)})) == Lengths{8192, 808} &&
               modelLengths(join({head8189, pair, repeated(b, 809)})) == Lengths{9000};
    });
    ASSERT_TRUE(wide.has_value());
    const Bytes widePair{wide->x, wide->y};

    struct Case {
        std::string name;
        Bytes data;
        Lengths expected;
    };
    const std::vector<Case> cases = {
        {"empty file: no chunk", {}, {}},
        {"one byte", {0x41}, {1}},
        {"2047 bytes are one chunk", randomBytes(2047, 1), {2047}},
        {"2048 bytes without a cut", repeated(b, 2048), {2048}},
        {"exactly the maximum", repeated(b, 65536), {65536}},
        {"one above the maximum", repeated(b, 65537), {65536, 1}},
        {"200000 bytes without a content cut", repeated(b, 200000), {65536, 65536, 65536, 3392}},
        {"14-bit cut at length 2048", join({head2046, earlyPair, repeated(b, 952)}), {2048, 952}},
        {"the same hash at length 2047 does not cut", join({head2045, earlyPair, repeated(b, 953)}), {3000}},
        {"12-bit cut at length 8192", join({head8190, widePair, repeated(b, 808)}), {8192, 808}},
        {"a 12-bit hash at length 8191 does not cut", join({head8189, widePair, repeated(b, 809)}), {9000}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20})
            EXPECT_EQ(chunkerLengths(c.data, piece), c.expected) << c.name << ", pieces of " << piece;
    }
}

TEST(ContentChunker, AgreesWithTheRuleForAnySplit) {
    // Random bytes cut often below 8192; a text-like stretch of few values
    // reaches the 12-bit region and the maximum.
    Bytes data = randomBytes(3 << 20, 7);
    const Bytes lowVariety = [] {
        Bytes out = randomBytes(1 << 20, 8);
        for (auto& byte : out) byte &= 0x03;
        return out;
    }();
    data.insert(data.end(), lowVariety.begin(), lowVariety.end());
    data.insert(data.end(), 300000, noCutByte());
    const Lengths expected = modelLengths(data);
    bool shortChunk = false, longChunk = false, maximum = false;
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        EXPECT_GE(expected[i], 2048u);
        EXPECT_LE(expected[i], 65536u);
        shortChunk |= expected[i] < 8192;
        longChunk |= expected[i] >= 8192 && expected[i] < 65536;
        maximum |= expected[i] == 65536;
    }
    EXPECT_TRUE(shortChunk && longChunk && maximum);
    for (std::size_t piece : {std::size_t{1000}, std::size_t{65535}, std::size_t{1} << 20, data.size()})
        EXPECT_EQ(chunkerLengths(data, piece), expected) << "pieces of " << piece;
}

TEST(ContentChunker, CutsResynchroniseAfterAnInsertion) {
    const Bytes content = randomBytes(1 << 20, 3);
    const Bytes shifted = join({randomBytes(12345, 4), content});
    const Lengths a = chunkerLengths(content, 65536), b = chunkerLengths(shifted, 65536);
    // Cut positions of the original, moved by the insertion, reappear in the
    // shifted data after the first few chunks.
    std::vector<std::uint64_t> cutsA, cutsB;
    std::uint64_t at = 0;
    for (auto n : a) cutsA.push_back(at += n);
    at = 0;
    for (auto n : b) cutsB.push_back(at += n);
    std::size_t shared = 0;
    for (std::uint64_t cut : cutsA)
        if (std::find(cutsB.begin(), cutsB.end(), cut + 12345) != cutsB.end()) ++shared;
    EXPECT_GE(shared + 3, cutsA.size());
}

TEST(ContentChunker, ResetStartsAFreshChunk) {
    oxa::ContentChunker chunker;
    const Bytes data = randomBytes(5000, 9);
    EXPECT_EQ(chunker.findCut(data.data(), 1000), 0u);
    EXPECT_EQ(chunker.length, 1000u);
    chunker.reset();
    EXPECT_EQ(chunker.length, 0u);
    EXPECT_EQ(chunker.hash, 0u);
}

}  // namespace

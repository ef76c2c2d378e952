// "Kontext-2" block encoder and decoder: the OXA-1 model's per-byte steps
// (oxa1_model.h) as the first stage, the long contexts and second mixer of
// kontext2_model.h, the binary arithmetic coder, progress every 4096 bytes.
#include "codecs/kontext2.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#include "codecs/arithmetic_coder.h"
#include "codecs/kontext2_model.h"
#include "codecs/model_lanes.h"
#include "codecs/oxa1_model.h"

namespace oxa::advanced {

namespace kontext2 {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kTablesBytes = std::size_t{kContexts} * kContextEntries * sizeof(std::uint16_t);
static_assert(kTablesBytes <= kHugePageBytes, "the three tables share one huge page");

// One spare block per thread, as for the first stage's tables: a coder runs
// many times on the same pool worker, and a fresh block costs page faults.
struct SpareBlock {
    void* block = nullptr;
    ~SpareBlock() { std::free(block); }
};
thread_local SpareBlock tSpareBlock;

}  // namespace

ContextTables::ContextTables() {
    void* block = std::exchange(tSpareBlock.block, nullptr);
    if (block == nullptr) {
        block = std::aligned_alloc(kHugePageBytes, kHugePageBytes);
        if (block == nullptr) throw std::bad_alloc();
        // Only advice: without a huge page the tables work the same, slower.
        ::madvise(block, kHugePageBytes, MADV_HUGEPAGE);
    }
    base_ = static_cast<std::uint16_t*>(block);
    std::fill_n(base_, std::size_t{kContexts} * kContextEntries, oxa1::kInitialProbability);
}

ContextTables::~ContextTables() {
    if (tSpareBlock.block == nullptr)
        tSpareBlock.block = base_;
    else
        std::free(base_);
}

}  // namespace kontext2

namespace {

using kontext2::kContexts;

[[noreturn]] void throwTooLarge() { throw std::runtime_error("Erweiterter OXA-Block zu gross."); }

// How far ahead the encoder hints the caches, as in the OXA-1 encoder.
constexpr std::uint64_t kPrefetchBytes = 8;
constexpr std::uint64_t kMatchEntryPrefetchBytes = 12;
constexpr std::uint64_t kMatchHistoryPrefetchBytes = 6;
// Output room kept free before each byte: eight bits emit at most 32 bytes.
constexpr std::size_t kOutputMarginBytes = 8 * kArithmeticMaxBytesPerBit;

// The second stage's per-byte state: the three tables, their bases for the
// current byte and which of them are in use yet.
struct SecondStage {
    std::uint16_t* table[kContexts];
    std::uint32_t base[kContexts];
    std::uint32_t used[kContexts];
    bool allUsed;

    void startByte(const kontext2::RollingHashes& rolling) {
        std::uint32_t bases[kContexts];
        for (std::uint32_t j = 0; j < kContexts; ++j) bases[j] = kontext2::contextBase(rolling.h[j]);
        startByte(rolling, bases);
    }
    // The same with the bases of the rolling hashes known.
    void startByte(const kontext2::RollingHashes& rolling, const std::uint32_t (&bases)[kContexts]) {
        for (std::uint32_t j = 0; j < kContexts; ++j) {
            base[j] = bases[j];
            used[j] = rolling.usedMask(j);
        }
        allUsed = used[kContexts - 1] != 0;
    }
    std::uint16_t* entry(std::uint32_t j, std::uint32_t node) const {
        return table[j] + kontext2::contextIndex(base[j], node);
    }
};

// bit ? a : b for values already computed: one conditional move each after
// a single test of the bit, where the masks of oxa1::select take four
// instructions per value.
[[gnu::always_inline]] inline std::uint32_t choose(std::uint32_t bit, std::uint32_t a, std::uint32_t b) {
    return __builtin_expect_with_probability(bit != 0, 1, 0.5) ? a : b;
}

// One node's prediction: the first stage's and the final one.
struct Prediction {
    std::uint32_t first;
    std::uint32_t final;
};

// The first stage's quotients by multiplication, as in the second mixer:
// ceil(2^64 / weight sum) of each of the 16 sets, renewed for the eight sets
// a byte has learnt. The first stage's numerator fits 32 bits, so the
// quotient is exact.
struct FirstStageReciprocals {
    std::uint64_t of[oxa1::kSets];

    explicit FirstStageReciprocals(const oxa1::MixerBank& m) {
        for (std::uint32_t set = 0; set < oxa1::kSets; ++set)
            of[set] = kontext2::reciprocalOf(m.weightSum[set]);
    }
    // After the first stage learnt `byte` coded after context c.
    void renew(const oxa1::MixerBank& m, const oxa1::ByteContext& c, std::uint32_t byte) {
        for (std::uint32_t b = 0; b < 8; ++b) {
            const std::uint32_t active = ((c.predicted ^ byte) >> (8 - b)) == 0 ? 1u : 0u;
            const std::uint32_t set = b + 8 * active;
            of[set] = kontext2::reciprocalOf(m.weightSum[set]);
        }
    }
};

// oxa1::evaluate with the quotient taken by the set's reciprocal.
inline std::uint32_t evaluateFirstStage(const oxa1::Tables& t, const oxa1::ByteContext& c,
                                        const FirstStageReciprocals& r, std::uint32_t node,
                                        std::uint32_t bitIndex, std::uint32_t active) {
    const oxa1::MixerBank& m = t.mixers();
    const std::uint32_t set = bitIndex + 8 * active;
    const std::uint32_t index2 = ((node * oxa1::kNode2Multiplier) ^ c.hash2) & oxa1::kHashedMask;
    const std::uint32_t index4 = ((node * oxa1::kNode4Multiplier) ^ c.hash4) & oxa1::kHashedMask;
    const std::uint32_t expected = (c.predicted >> (7 - bitIndex)) & 1;
    const std::uint32_t numerator = m.weight[0][set] * t.order0()[node] + m.weight[1][set] * c.row[node] +
                                    m.weight[2][set] * t.order2()[index2] +
                                    m.weight[3][set] * t.order4()[index4] +
                                    m.weight[4][set] * oxa1::kMatchInput[active * 2 + expected];
    std::uint32_t p =
        static_cast<std::uint32_t>((static_cast<unsigned __int128>(numerator) * r.of[set]) >> 64);
    p = p < oxa1::kMinProbability ? oxa1::kMinProbability : p;
    return p > oxa1::kMaxProbability ? oxa1::kMaxProbability : p;
}

inline Prediction predictNode(const oxa1::Tables& t, const oxa1::ByteContext& c,
                              const FirstStageReciprocals& r, const SecondStage& s,
                              const kontext2::SecondMixer& m, std::uint32_t node, std::uint32_t bitIndex,
                              std::uint32_t active) {
    const std::uint32_t q0 = evaluateFirstStage(t, c, r, node, bitIndex, active);
    const std::uint32_t q1 = *s.entry(0, node);
    const std::uint32_t q2 = *s.entry(1, node);
    const std::uint32_t q3 = *s.entry(2, node);
    // From byte 32 on every input is used (and the branch always goes one way).
    if (s.allUsed) return {q0, kontext2::mixAll(m, bitIndex, q0, q1, q2, q3)};
    return {q0, kontext2::mix(m, bitIndex, q0, q1, q2, q3, s.used[0], s.used[1], s.used[2])};
}

// The second stage's eight learning steps once the byte is coded, from the
// first-stage predictions of its bits. Like the first stage's, they wait for
// the end of the byte: every bit has a set of its own, and within a table
// the nodes of one byte never share an entry (the node multiplier is odd,
// so node -> node * multiplier is one to one modulo 2^18).
void learnSecondStagePortable(kontext2::SecondMixer& m, const SecondStage& s, const std::uint32_t (&first)[8],
                              std::uint32_t byte, const std::uint16_t* weightOf) {
    for (std::uint32_t b = 0; b < 8; ++b) {
        const std::uint32_t node = (byte | 256u) >> (8 - b);
        const std::uint32_t bit = (byte >> (7 - b)) & 1;
        std::uint16_t* const e[kContexts] = {s.entry(0, node), s.entry(1, node), s.entry(2, node)};
        const std::uint32_t q[kontext2::kInputs] = {first[b], *e[0], *e[1], *e[2]};
        kontext2::learn(m, b, q, bit, weightOf);
        for (std::uint32_t j = 0; j < kContexts; ++j)
            if (s.used[j] != 0) *e[j] = oxa1::adapt<4>(*e[j], bit);
    }
}

// The same with the eight bits in the eight lanes of 256-bit vectors (lane =
// bit index = mixer set).
__attribute__((target("avx2"))) void learnSecondStageAvx2(kontext2::SecondMixer& m, const SecondStage& s,
                                                          const std::uint32_t (&first)[8], std::uint32_t byte,
                                                          const std::uint16_t* weightOf) {
    using oxa1::lanes::readLanes;
    std::uint16_t* entries[kContexts][8];
    const std::uint32_t path = byte | 256u;
    for (std::uint32_t b = 0; b < 8; ++b)
        for (std::uint32_t j = 0; j < kContexts; ++j) entries[j][b] = s.entry(j, path >> (8 - b));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i below = _mm256_sub_epi32(_mm256_set1_epi32(7), lane);  // 7 - b
    const __m256i bit = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(byte)), below),
                                         _mm256_set1_epi32(1));
    const __m256i bitMask = _mm256_sub_epi32(zero, bit);
    const __m256i q[kontext2::kInputs] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first)),
                                          readLanes([&](int b) { return entries[0][b]; }),
                                          readLanes([&](int b) { return entries[1][b]; }),
                                          readLanes([&](int b) { return entries[2][b]; })};
    const __m256i flip = _mm256_and_si256(bitMask, _mm256_set1_epi32(0xFFFF));
    __m256i sum = zero;
#pragma GCC unroll 4
    for (std::uint32_t i = 0; i < kontext2::kInputs; ++i) {
        const __m256i error = _mm256_load_si256(reinterpret_cast<const __m256i*>(m.error[i]));
        const __m256i target = _mm256_add_epi32(_mm256_xor_si256(q[i], flip), bit);
        const __m256i delta = _mm256_sub_epi32(target, error);
        const __m256i up = _mm256_srai_epi32(_mm256_add_epi32(delta, _mm256_set1_epi32(63)), 6);
        const __m256i down = _mm256_srai_epi32(delta, 6);
        const __m256i next =
            _mm256_add_epi32(error, _mm256_blendv_epi8(up, down, _mm256_cmpgt_epi32(zero, delta)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(m.error[i]), next);
        const __m256i weight = oxa1::lanes::weightsOf(next, weightOf);
        _mm256_store_si256(reinterpret_cast<__m256i*>(m.weight[i]), weight);
        sum = _mm256_add_epi32(sum, weight);
    }
    alignas(32) std::uint32_t sums[kontext2::kSets];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), sum);
    for (std::uint32_t set = 0; set < kontext2::kSets; ++set)
        m.reciprocal[set] = kontext2::reciprocalOf(sums[set]);
    // Nothing read above is written before all is read.
    for (std::uint32_t j = 0; j < kContexts; ++j)
        if (s.used[j] != 0)
            oxa1::lanes::writeLanes(oxa1::lanes::adaptedAvx2<4>(q[j + 1], bitMask),
                                    [&](int b) { return entries[j][b]; });
}

inline void learnSecondStage(bool vector, kontext2::SecondMixer& m, const SecondStage& s,
                             const std::uint32_t (&first)[8], std::uint32_t byte,
                             const std::uint16_t* weightOf) {
    if (vector)
        learnSecondStageAvx2(m, s, first, byte, weightOf);
    else
        learnSecondStagePortable(m, s, first, byte, weightOf);
}

// The whole model in its starting state, the same for the encoder and the
// decoder: both stages' tables and mixers, the first stage's reciprocals and
// the rolling hashes before the first byte.
struct CodingModel {
    Oxa1Model model;
    oxa1::Tables t = model.tables();
    FirstStageReciprocals reciprocals{t.mixers()};
    bool vector = oxa1::vectorStepsEnabled();
    const std::uint16_t* weightOf = model.weightOf();
    kontext2::ContextTables tables;
    kontext2::SecondMixer mixer;
    kontext2::RollingHashes rolling;
    SecondStage second;

    CodingModel() {
        kontext2::initialise(mixer, weightOf);
        for (std::uint32_t j = 0; j < kContexts; ++j) second.table[j] = tables.table(j);
    }
    CodingModel(const CodingModel&) = delete;
    CodingModel& operator=(const CodingModel&) = delete;
};

// Hints the second-stage lines of coding `byte` with bases computed from
// the rolling hashes before it.
inline void prefetchSecondStage(const SecondStage& s, const kontext2::RollingHashes& before,
                                std::uint32_t byte) {
    for (std::uint32_t j = 0; j < kContexts; ++j) {
        if (before.usedMask(j) == 0) continue;
        const std::uint32_t base = kontext2::contextBase(before.h[j]);
        std::uint32_t node = 1;
        for (int b = 7; b >= 0; --b) {
            __builtin_prefetch(s.table[j] + kontext2::contextIndex(base, node));
            node = node * 2 + ((byte >> b) & 1);
        }
    }
}

}  // namespace

std::vector<std::uint8_t> encodeContext2(std::span<const std::uint8_t> input,
                                         const Context2Progress& progress) {
    if (input.size() > kContext2MaxBlockBytes) throwTooLarge();
    const std::uint8_t* data = input.data();
    const std::uint64_t size = input.size();
    CodingModel state;
    const oxa1::Tables t = state.t;
    const bool vector = state.vector;
    const std::uint16_t* const weightOf = state.weightOf;
    FirstStageReciprocals& reciprocals = state.reciprocals;
    kontext2::SecondMixer& mixer = state.mixer;
    kontext2::RollingHashes& rolling = state.rolling;
    SecondStage& second = state.second;
    // The rolling hashes kPrefetchBytes ahead, for hinting.
    kontext2::RollingHashes ahead;

    std::vector<std::uint8_t> output(size + 16 + kOutputMarginBytes);
    std::uint8_t* out = output.data();
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;
    std::uint32_t history = 0;
    for (std::uint64_t i = 0; i < std::min(size, kPrefetchBytes); ++i) ahead.push(data[i]);
    for (std::uint64_t start = 0; start < size; start += kContext2ProgressInterval) {
        const std::size_t written = static_cast<std::size_t>(out - output.data());
        if (progress) progress(start, written + kArithmeticFlushBytes);
        const std::uint64_t end = std::min(size, start + kContext2ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            if (static_cast<std::size_t>(output.data() + output.size() - out) < kOutputMarginBytes) {
                const std::size_t used = static_cast<std::size_t>(out - output.data());
                output.resize(output.size() * 2);
                out = output.data() + used;
            }
            const std::uint64_t aheadAt = i + kPrefetchBytes;
            if (aheadAt < size) {
                oxa1::prefetchByte(t, oxa1::historyBefore(data, aheadAt), data[aheadAt]);
                prefetchSecondStage(second, ahead, data[aheadAt]);
                ahead.push(data[aheadAt]);
            }
            const std::uint64_t entryAhead = i + kMatchEntryPrefetchBytes;
            if (entryAhead < size)
                __builtin_prefetch(t.match() +
                                   (oxa1::hash(oxa1::historyBefore(data, entryAhead)) & oxa1::kMatchMask));
            const std::uint64_t matchAhead = i + kMatchHistoryPrefetchBytes;
            if (matchAhead < size) {
                const std::uint32_t entry =
                    t.match()[oxa1::hash(oxa1::historyBefore(data, matchAhead)) & oxa1::kMatchMask];
                if (entry > 4 && entry - 1 < matchAhead) __builtin_prefetch(data + entry - 5);
            }

            oxa1::ByteContext c = oxa1::byteContext(t, history);
            const std::int32_t predicted = oxa1::matchPrediction(t.match(), c.hash4, history, data, i);
            c.predicted = static_cast<std::uint32_t>(predicted);
            second.startByte(rolling);
            std::uint32_t active = predicted >= 0 ? 1 : 0;
            const std::uint32_t byte = data[i];
            std::uint32_t first[8];
            std::uint32_t node = 1;
#pragma GCC unroll 8
            for (std::uint32_t b = 0; b < 8; ++b) {
                const std::uint32_t bit = (byte >> (7 - b)) & 1;
                const Prediction p = predictNode(t, c, reciprocals, second, mixer, node, b, active);
                first[b] = p.first;
                const std::uint32_t split = detail::arithmeticSplit(low, high, p.final);
                low = choose(bit, split + 1, low);
                high = choose(bit, high, split);
                detail::renormalizeEncoder(low, high, out);
                const std::uint32_t expected = (c.predicted >> (7 - b)) & 1;
                active &= ~(bit ^ expected) & 1;
                node = node * 2 + bit;
            }
            oxa1::learnByte(vector, t, c, byte);
            reciprocals.renew(t.mixers(), c, byte);
            learnSecondStage(vector, mixer, second, first, byte, weightOf);
            history = (history << 8) | byte;
            rolling.push(static_cast<std::uint8_t>(byte));
        }
    }
    out = detail::writeArithmeticFlush(low, out);
    output.resize(static_cast<std::size_t>(out - output.data()));
    return output;
}

std::vector<std::uint8_t> decodeContext2(std::span<const std::uint8_t> coded, std::uint64_t decodedSize,
                                         const Context2Progress& progress) {
    if (decodedSize > kContext2MaxBlockBytes) throwTooLarge();
    std::uint32_t code = detail::readArithmeticCode(coded);
    const std::uint8_t* in = coded.data() + 4;
    const std::uint8_t* const inEnd = coded.data() + coded.size();
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;

    std::vector<std::uint8_t> output(decodedSize);
    std::uint8_t* const data = output.data();
    CodingModel state;
    const oxa1::Tables t = state.t;
    const bool vector = state.vector;
    const std::uint16_t* const weightOf = state.weightOf;
    FirstStageReciprocals& reciprocals = state.reciprocals;
    kontext2::SecondMixer& mixer = state.mixer;
    kontext2::RollingHashes& rolling = state.rolling;
    SecondStage& second = state.second;
    std::uint32_t history = 0;
    // Before the first byte the history is empty: its hashes sit where the
    // byte start looks for them (lane 0).
    oxa1::NextHashes following;
    following.hash2[0] = oxa1::hash(0);
    following.hash4[0] = oxa1::hash(0);
    // The second stage's bases of the next byte, taken from those its four
    // last possible values were hinted with.
    std::uint32_t base[kContexts];
    for (std::uint32_t j = 0; j < kContexts; ++j) base[j] = kontext2::contextBase(rolling.h[j]);
    std::uint32_t candidateBase[4][kContexts];
    for (std::uint64_t start = 0; start < decodedSize; start += kContext2ProgressInterval) {
        if (progress) progress(start, coded.size());
        const std::uint64_t end = std::min(decodedSize, start + kContext2ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            oxa1::ByteContext c;
            c.row = t.order1() + ((history & 0xFF) << 8);
            c.hash2 = following.hash2[history & 7];
            c.hash4 = following.hash4[history & 7];
            const std::int32_t predicted = oxa1::matchPrediction(t.match(), c.hash4, history, data, i);
            c.predicted = static_cast<std::uint32_t>(predicted);
            second.startByte(rolling, base);
            // Holds by construction (each bit keeps low <= code <= high, and
            // renormalising shifts out a top byte the three share); checked
            // once a byte.
            if (code < low || code > high) detail::throwArithmeticDamaged();
            // One prediction per bit, like the encoder: the entries of both
            // children are hinted while the bit is decoded (the root's during
            // the last byte), so the chain from a decoded bit to the next
            // split reads lines already on their way. Evaluating both
            // children ahead instead cost nearly twice the work per bit.
            std::uint32_t active = predicted >= 0 ? 1 : 0;
            Prediction current = predictNode(t, c, reciprocals, second, mixer, 1, 0, active);
            std::uint32_t first[8];
            // The next byte's rolling hashes are these plus the byte.
            std::uint64_t shifted[kContexts];
            for (std::uint32_t j = 0; j < kContexts; ++j) shifted[j] = rolling.shifted(j);
            const bool last = i + 1 == decodedSize;
            std::uint32_t node = 1;
#pragma GCC unroll 8
            for (std::uint32_t b = 0; b < 8; ++b) {
                const std::uint32_t expected = (c.predicted >> (7 - b)) & 1;
                // Both children's entries, hinted before this bit is known.
                if (b < 7) {
                    for (std::uint32_t k = 0; k < 2; ++k) {
                        const std::uint32_t child = node * 2 + k;
                        __builtin_prefetch(t.order2() + (((child * oxa1::kNode2Multiplier) ^ c.hash2) &
                                                         oxa1::kHashedMask));
                        __builtin_prefetch(t.order4() + (((child * oxa1::kNode4Multiplier) ^ c.hash4) &
                                                         oxa1::kHashedMask));
                        for (std::uint32_t j = 0; j < kContexts; ++j)
                            __builtin_prefetch(second.entry(j, child));
                    }
                }
                // The next byte's first lines, for the bytes still possible
                // (as the OXA-1 decoder does), and its root context entries.
                if (b == 5) {
                    oxa1::nextHashes(vector, following, history, node);
                    for (std::uint32_t k = 0; k < 8; ++k)
                        __builtin_prefetch(t.match() + (following.hash4[k] & oxa1::kMatchMask), 0, 0);
                } else if (b == 6) {
                    for (std::uint32_t k = 0; k < 4; ++k) {
                        const std::uint32_t candidate = ((node << 2) | k) & 0xFF;
                        const std::uint32_t hash2 = following.hash2[candidate & 7];
                        const std::uint32_t hash4 = following.hash4[candidate & 7];
                        __builtin_prefetch(t.order2() +
                                           ((oxa1::kNode2Multiplier ^ hash2) & oxa1::kHashedMask));
                        __builtin_prefetch(t.order4() +
                                           ((oxa1::kNode4Multiplier ^ hash4) & oxa1::kHashedMask));
                        __builtin_prefetch(t.order1() + (candidate << 8));
                        for (std::uint32_t j = 0; j < kContexts; ++j) {
                            candidateBase[k][j] = kontext2::contextBase(shifted[j] + candidate);
                            __builtin_prefetch(second.table[j] + kontext2::contextIndex(candidateBase[k][j], 1));
                        }
                    }
                } else if (b == 7 && !last) {
                    for (std::uint32_t k = 0; k < 2; ++k) {
                        const std::uint32_t hash4 = following.hash4[((node << 1) | k) & 7];
                        const std::uint32_t entry = t.match()[hash4 & oxa1::kMatchMask];
                        if (entry > 4 && entry - 1 < i + 1) __builtin_prefetch(data + entry - 5);
                    }
                }
                first[b] = current.first;
                const std::uint32_t split = detail::arithmeticSplit(low, high, current.final);
                const std::uint32_t bit = code > split ? 1u : 0u;
                low = choose(bit, split + 1, low);
                high = choose(bit, high, split);
                detail::renormalizeDecoder(low, high, code, in, inEnd);
                active &= ~(bit ^ expected) & 1;
                node = node * 2 + bit;
                if (b < 7) current = predictNode(t, c, reciprocals, second, mixer, node, b + 1, active);
            }
            const std::uint32_t byte = node & 0xFF;
            oxa1::learnByte(vector, t, c, byte);
            reciprocals.renew(t.mixers(), c, byte);
            learnSecondStage(vector, mixer, second, first, byte, weightOf);
            data[i] = static_cast<std::uint8_t>(byte);
            history = (history << 8) | byte;
            rolling.pushShifted(shifted, static_cast<std::uint8_t>(byte));
            for (std::uint32_t j = 0; j < kContexts; ++j) base[j] = candidateBase[byte & 3][j];
        }
    }
    if (in != inEnd || code != low) detail::throwArithmeticEndMismatch();
    return output;
}

}  // namespace oxa::advanced

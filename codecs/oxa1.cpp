// "OXA-1" block encoder and decoder: the model of oxa1_model.h driven by the
// binary arithmetic coder, progress every 4096 bytes.
#include "codecs/oxa1.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

#include "codecs/arithmetic_coder.h"
#include "codecs/model_lanes.h"
#include "codecs/oxa1_model.h"

namespace oxa::advanced {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kTableBytes = oxa1::kRegionUsedBytes;
constexpr std::size_t kRegionBytes = (kTableBytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;

// Mixer weight per error estimate: the divisions of every bit, done once.
struct WeightTable {
    std::uint16_t weight[65536];
};
constexpr WeightTable makeWeightTable() {
    WeightTable table{};
    for (std::uint32_t e = 0; e < 65536; ++e)
        table.weight[e] = static_cast<std::uint16_t>(0x200000u / (e + 256u));
    return table;
}
constexpr WeightTable kWeightTable = makeWeightTable();
static_assert(kWeightTable.weight[1] == oxa1::kMaxWeight);

// A huge-page aligned anonymous mapping of kRegionBytes (zero-filled by the
// kernel); throws std::bad_alloc when there is no memory.
void* mapRegion() {
    const std::size_t span = kRegionBytes + kHugePageBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + kRegionBytes)
        ::munmap(reinterpret_cast<void*>(aligned + kRegionBytes), end - aligned - kRegionBytes);
    // Only advice: without huge pages the tables work the same, slower.
    ::madvise(reinterpret_cast<void*>(aligned), kRegionBytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// One spare region per thread: a block coder runs many times on the same
// pool worker, and mapping and faulting in fresh pages costs more than
// coding a small block (measured: 1.5 ms per 100-byte block with a fresh
// mapping, 0.16 ms with the spare). The spare is unmapped when its thread
// ends.
struct SpareRegion {
    void* region = nullptr;
    ~SpareRegion() {
        if (region != nullptr) ::munmap(region, kRegionBytes);
    }
};
thread_local SpareRegion tSpareRegion;

// Returns a region and whether it holds the kernel's zeros.
void* acquireRegion(bool& zeroed) {
    if (tSpareRegion.region != nullptr) {
        zeroed = false;
        return std::exchange(tSpareRegion.region, nullptr);
    }
    zeroed = true;
    return mapRegion();
}

void releaseRegion(void* region) {
    if (tSpareRegion.region == nullptr)
        tSpareRegion.region = region;
    else
        ::munmap(region, kRegionBytes);
}

}  // namespace

namespace oxa1 {
const std::uint16_t* weightTable() { return kWeightTable.weight; }
}  // namespace oxa1

Oxa1Model::Oxa1Model() : weightOf_(oxa1::weightTable()) {
    bool zeroed = false;
    region_ = acquireRegion(zeroed);
    tables_.base = static_cast<std::uint8_t*>(region_);
    order1Row_ = tables_.order1();
    std::fill_n(tables_.order2(), oxa1::kHashedEntries, oxa1::kInitialProbability);
    std::fill_n(tables_.order4(), oxa1::kHashedEntries, oxa1::kInitialProbability);
    if (!zeroed) std::fill_n(tables_.match(), oxa1::kMatchEntries, 0u);
    std::fill_n(tables_.order1(), oxa1::kOrder1Entries, oxa1::kInitialProbability);
    std::fill_n(tables_.order0(), 256, oxa1::kInitialProbability);
    oxa1::MixerBank& mixers = tables_.mixers();
    for (std::uint32_t set = 0; set < oxa1::kSets; ++set) {
        for (std::uint32_t i = 0; i < oxa1::kInputs; ++i) mixers.error[i][set] = oxa1::kInitialError;
        oxa1::setWeights(mixers, set, set >= 8 ? ~0u : 0u, weightOf_);
    }
}

Oxa1Model::~Oxa1Model() { releaseRegion(region_); }

namespace {

[[noreturn]] void throwTooLarge() { throw std::runtime_error("OXA-Block ist zu gross."); }

// How far ahead the encoder hints the caches about table lines. The match
// entry, the read the encoder waited on most (a quarter of its samples when
// hinted with the other lines 8 bytes ahead), is hinted on its own 12 bytes
// ahead and read 6 bytes ahead to hint the history bytes it points to: 3 to
// 12% faster in three sets of interleaved runs (3 MB of text and x86 code).
constexpr std::uint64_t kPrefetchBytes = 8;
constexpr std::uint64_t kMatchEntryPrefetchBytes = 12;
constexpr std::uint64_t kMatchHistoryPrefetchBytes = 6;
// Output room kept free before each byte: eight bits emit at most 32 bytes.
constexpr std::size_t kOutputMarginBytes = 8 * kArithmeticMaxBytesPerBit;

using oxa1::byteContext;
using oxa1::ByteContext;
using oxa1::evaluate;
using oxa1::historyBefore;
using oxa1::kMatchInput;
using oxa1::prefetchByte;

// Learning waits for the end of the byte: within a byte every bit reads other
// table entries and another mixer set than the bits before it (node n and
// 2n + c never share a hashed slot, the multipliers being odd), so deferring
// changes no prediction, and the eight updates then run side by side. For
// the same reason nothing a bit read has changed by the end of the byte, so
// its inputs are read again from the byte's context and the coded byte
// instead of being kept per bit: node b = (byte | 256) >> (8 - b), and the
// match input of bit b is on exactly when the predicted byte (0..255, or all
// ones for none) agrees with the byte above bit 7 - b.

// The eight learning steps of a byte, one after the other.
void learnBytePortable(const oxa1::Tables& t, const ByteContext& c, std::uint32_t byte) {
    oxa1::MixerBank& m = t.mixers();
    for (std::uint32_t b = 0; b < 8; ++b) {
        const std::uint32_t node = (byte | 256u) >> (8 - b);
        const std::uint32_t bit = (byte >> (7 - b)) & 1;
        const std::uint32_t active = ((c.predicted ^ byte) >> (8 - b)) == 0 ? 1u : 0u;
        const std::uint32_t expected = (c.predicted >> (7 - b)) & 1;
        const std::uint32_t index2 = ((node * oxa1::kNode2Multiplier) ^ c.hash2) & oxa1::kHashedMask;
        const std::uint32_t index4 = ((node * oxa1::kNode4Multiplier) ^ c.hash4) & oxa1::kHashedMask;
        const std::uint32_t p[oxa1::kInputs] = {t.order0()[node], c.row[node], t.order2()[index2],
                                                t.order4()[index4], kMatchInput[active * 2 + expected]};
        oxa1::learnMixer(m, b + 8 * active, p, bit, 0u - active, kWeightTable.weight);
        t.order0()[node] = oxa1::adapt<6>(p[0], bit);
        c.row[node] = oxa1::adapt<5>(p[1], bit);
        t.order2()[index2] = oxa1::adapt<4>(p[2], bit);
        t.order4()[index4] = oxa1::adapt<4>(p[3], bit);
    }
}

using oxa1::lanes::adaptedAvx2;
using oxa1::lanes::readLanes;
using oxa1::lanes::writeLanes;

// The mixer weights of eight error estimates (32-bit lanes, 1..65535).
__attribute__((target("avx2"))) inline __m256i weightsOf(__m256i error) {
    return oxa1::lanes::weightsOf(error, kWeightTable.weight);
}

// The same with the eight bits in the lanes of 256-bit vectors: lane b works
// on set b, or on set b + 8 where the match input was on.
__attribute__((target("avx2"))) void learnByteAvx2(const oxa1::Tables& t, const ByteContext& c,
                                                   std::uint32_t byte) {
    oxa1::MixerBank& m = t.mixers();
    std::uint16_t* const order0 = t.order0();
    std::uint16_t* const order2 = t.order2();
    std::uint16_t* const order4 = t.order4();
    std::uint16_t* const row = c.row;
    const std::uint32_t path = byte | 256u;
    std::uint32_t node[8], index2[8], index4[8];
    for (std::uint32_t b = 0; b < 8; ++b) {
        node[b] = path >> (8 - b);
        index2[b] = ((node[b] * oxa1::kNode2Multiplier) ^ c.hash2) & oxa1::kHashedMask;
        index4[b] = ((node[b] * oxa1::kNode4Multiplier) ^ c.hash4) & oxa1::kHashedMask;
    }
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i above = _mm256_sub_epi32(_mm256_set1_epi32(8), lane);  // 8 - b
    const __m256i below = _mm256_sub_epi32(_mm256_set1_epi32(7), lane);  // 7 - b
    const __m256i byteV = _mm256_set1_epi32(static_cast<int>(byte));
    const __m256i predictedV = _mm256_set1_epi32(static_cast<int>(c.predicted));
    const __m256i bit = _mm256_and_si256(_mm256_srlv_epi32(byteV, below), one);
    const __m256i bitMask = _mm256_sub_epi32(zero, bit);
    const __m256i active =
        _mm256_cmpeq_epi32(_mm256_srlv_epi32(_mm256_xor_si256(predictedV, byteV), above), zero);
    const __m256i expectedMask =
        _mm256_sub_epi32(zero, _mm256_and_si256(_mm256_srlv_epi32(predictedV, below), one));
    const __m256i match = _mm256_blendv_epi8(
        _mm256_set1_epi32(static_cast<int>(oxa1::kMatchNeutral)),
        _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<int>(oxa1::kMatchZero)),
                           _mm256_set1_epi32(static_cast<int>(oxa1::kMatchOne)), expectedMask),
        active);
    const __m256i inputs[oxa1::kInputs] = {readLanes([&](int b) { return order0 + node[b]; }),
                                           readLanes([&](int b) { return row + node[b]; }),
                                           readLanes([&](int b) { return order2 + index2[b]; }),
                                           readLanes([&](int b) { return order4 + index4[b]; }), match};
    // Nothing read above is written before all is read: within a byte every
    // bit has entries of its own.
    writeLanes(adaptedAvx2<6>(inputs[0], bitMask), [&](int b) { return order0 + node[b]; });
    writeLanes(adaptedAvx2<5>(inputs[1], bitMask), [&](int b) { return row + node[b]; });
    writeLanes(adaptedAvx2<4>(inputs[2], bitMask), [&](int b) { return order2 + index2[b]; });
    writeLanes(adaptedAvx2<4>(inputs[3], bitMask), [&](int b) { return order4 + index4[b]; });

    const __m256i flip = _mm256_and_si256(bitMask, _mm256_set1_epi32(0xFFFF));
    __m256i sum = zero;
#pragma GCC unroll 5
    for (std::uint32_t i = 0; i < oxa1::kInputs; ++i) {
        const __m256i p = inputs[i];
        const __m256i errorLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(&m.error[i][0]));
        const __m256i errorHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(&m.error[i][8]));
        const __m256i error = _mm256_blendv_epi8(errorLow, errorHigh, active);
        const __m256i target = _mm256_add_epi32(_mm256_xor_si256(p, flip), bit);
        const __m256i delta = _mm256_sub_epi32(target, error);
        const __m256i up = _mm256_srai_epi32(_mm256_add_epi32(delta, _mm256_set1_epi32(63)), 6);
        const __m256i down = _mm256_srai_epi32(delta, 6);
        const __m256i next =
            _mm256_add_epi32(error, _mm256_blendv_epi8(up, down, _mm256_cmpgt_epi32(zero, delta)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(&m.error[i][0]),
                           _mm256_blendv_epi8(next, errorLow, active));
        _mm256_store_si256(reinterpret_cast<__m256i*>(&m.error[i][8]),
                           _mm256_blendv_epi8(errorHigh, next, active));
        __m256i weight = weightsOf(next);
        if (i == 4) weight = _mm256_and_si256(weight, active);
        const __m256i weightLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(&m.weight[i][0]));
        const __m256i weightHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(&m.weight[i][8]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(&m.weight[i][0]),
                           _mm256_blendv_epi8(weight, weightLow, active));
        _mm256_store_si256(reinterpret_cast<__m256i*>(&m.weight[i][8]),
                           _mm256_blendv_epi8(weightHigh, weight, active));
        sum = _mm256_add_epi32(sum, weight);
    }
    // Each lane's sum belongs to its set: blend into both halves like above.
    const __m256i sumLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(&m.weightSum[0]));
    const __m256i sumHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(&m.weightSum[8]));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&m.weightSum[0]), _mm256_blendv_epi8(sum, sumLow, active));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&m.weightSum[8]), _mm256_blendv_epi8(sumHigh, sum, active));
}

using oxa1::NextHashes;

// oxa1::hash in each of eight lanes.
__attribute__((target("avx2"))) inline __m256i hashLanes(__m256i x) {
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int>(oxa1::kHashMultiplier1)));
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 15));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int>(oxa1::kHashMultiplier2)));
    return _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
}

__attribute__((target("avx2"))) void nextHashesAvx2(NextHashes& following, std::uint32_t history,
                                                    std::uint32_t node) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const std::uint32_t high = (node & 31) << 3;
    const __m256i four = _mm256_or_si256(_mm256_set1_epi32(static_cast<int>((history << 8) | high)), lane);
    const __m256i two =
        _mm256_or_si256(_mm256_set1_epi32(static_cast<int>(((history & 0xFF) << 8) | high)), lane);
    _mm256_store_si256(reinterpret_cast<__m256i*>(following.hash4), hashLanes(four));
    _mm256_store_si256(reinterpret_cast<__m256i*>(following.hash2), hashLanes(two));
}

void nextHashesPortable(NextHashes& following, std::uint32_t history, std::uint32_t node) {
    const std::uint32_t high = (node & 31) << 3;
    for (std::uint32_t k = 0; k < 8; ++k) {
        following.hash4[k] = oxa1::hash((history << 8) | high | k);
        following.hash2[k] = oxa1::hash(((history & 0xFF) << 8) | high | k);
    }
}

// Chosen once: the vector steps (learning, and the decoder's hashing of the
// next byte's candidates) where the processor (and the system, for the
// 256-bit registers) has them.
std::atomic<bool> gForcePortable{false};

bool hasAvx2() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

inline bool useAvx2() { return hasAvx2() && !gForcePortable.load(std::memory_order_relaxed); }

}  // namespace

namespace oxa1 {
bool vectorStepsEnabled() { return useAvx2(); }
void learnByte(bool vector, const Tables& t, const ByteContext& c, std::uint32_t byte) {
    if (vector)
        learnByteAvx2(t, c, byte);
    else
        learnBytePortable(t, c, byte);
}
void nextHashes(bool vector, NextHashes& following, std::uint32_t history, std::uint32_t node) {
    if (vector)
        nextHashesAvx2(following, history, node);
    else
        nextHashesPortable(following, history, node);
}
}  // namespace oxa1

namespace detail {
void setOxa1ForcePortable(bool portable) { gForcePortable.store(portable, std::memory_order_relaxed); }
bool oxa1VectorLearningAvailable() { return hasAvx2(); }
}  // namespace detail

std::vector<std::uint8_t> encodeOxa1(std::span<const std::uint8_t> input, const Oxa1Progress& progress) {
    if (input.size() > kOxa1MaxBlockBytes) throwTooLarge();
    const std::uint8_t* data = input.data();
    const std::uint64_t size = input.size();
    Oxa1Model model;
    const oxa1::Tables t = model.tables();
    const bool avx2 = useAvx2();

    std::vector<std::uint8_t> output(size + 16 + kOutputMarginBytes);
    std::uint8_t* out = output.data();
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;
    std::uint32_t history = 0;
    for (std::uint64_t start = 0; start < size; start += kOxa1ProgressInterval) {
        const std::size_t written = static_cast<std::size_t>(out - output.data());
        if (progress) progress(start, written + kArithmeticFlushBytes);
        const std::uint64_t end = std::min(size, start + kOxa1ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            if (static_cast<std::size_t>(output.data() + output.size() - out) < kOutputMarginBytes) {
                const std::size_t used = static_cast<std::size_t>(out - output.data());
                output.resize(output.size() * 2);
                out = output.data() + used;
            }
            const std::uint64_t ahead = i + kPrefetchBytes;
            if (ahead < size) prefetchByte(t, historyBefore(data, ahead), data[ahead]);
            const std::uint64_t entryAhead = i + kMatchEntryPrefetchBytes;
            if (entryAhead < size)
                __builtin_prefetch(t.match() +
                                   (oxa1::hash(historyBefore(data, entryAhead)) & oxa1::kMatchMask));
            const std::uint64_t matchAhead = i + kMatchHistoryPrefetchBytes;
            if (matchAhead < size) {
                const std::uint32_t entry =
                    t.match()[oxa1::hash(historyBefore(data, matchAhead)) & oxa1::kMatchMask];
                if (entry > 4 && entry - 1 < matchAhead) __builtin_prefetch(data + entry - 5);
            }

            ByteContext c = byteContext(t, history);
            const std::int32_t predicted = oxa1::matchPrediction(t.match(), c.hash4, history, data, i);
            c.predicted = static_cast<std::uint32_t>(predicted);
            std::uint32_t active = predicted >= 0 ? 1 : 0;
            const std::uint32_t byte = data[i];
            std::uint32_t node = 1;
#pragma GCC unroll 8
            for (std::uint32_t b = 0; b < 8; ++b) {
                const std::uint32_t bit = (byte >> (7 - b)) & 1;
                const std::uint32_t mixed = evaluate(t, c, node, b, active);
                const std::uint32_t split = detail::arithmeticSplit(low, high, mixed);
                low = oxa1::select(bit, split + 1, low);
                high = oxa1::select(bit, high, split);
                detail::renormalizeEncoder(low, high, out);
                const std::uint32_t expected = (c.predicted >> (7 - b)) & 1;
                active &= ~(bit ^ expected) & 1;
                node = node * 2 + bit;
            }
            oxa1::learnByte(avx2, t, c, byte);
            history = (history << 8) | byte;
        }
    }
    out = detail::writeArithmeticFlush(low, out);
    output.resize(static_cast<std::size_t>(out - output.data()));
    return output;
}

std::vector<std::uint8_t> decodeOxa1(std::span<const std::uint8_t> coded, std::uint64_t decodedSize,
                                     const Oxa1Progress& progress) {
    if (decodedSize > kOxa1MaxBlockBytes) throwTooLarge();
    std::uint32_t code = detail::readArithmeticCode(coded);
    const std::uint8_t* in = coded.data() + 4;
    const std::uint8_t* const inEnd = coded.data() + coded.size();
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;

    std::vector<std::uint8_t> output(decodedSize);
    std::uint8_t* const data = output.data();
    Oxa1Model model;
    const oxa1::Tables t = model.tables();
    const bool avx2 = useAvx2();
    std::uint32_t history = 0;
    // Before the first byte the history is empty: its hashes sit where the
    // byte start looks for them (lane 0).
    NextHashes following;
    following.hash2[0] = oxa1::hash(0);
    following.hash4[0] = oxa1::hash(0);
    for (std::uint64_t start = 0; start < decodedSize; start += kOxa1ProgressInterval) {
        if (progress) progress(start, coded.size());
        const std::uint64_t end = std::min(decodedSize, start + kOxa1ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            ByteContext c;
            c.row = t.order1() + ((history & 0xFF) << 8);
            c.hash2 = following.hash2[history & 7];
            c.hash4 = following.hash4[history & 7];
            const std::int32_t predicted = oxa1::matchPrediction(t.match(), c.hash4, history, data, i);
            c.predicted = static_cast<std::uint32_t>(predicted);
            // Holds by construction (each bit keeps low <= code <= high, and
            // renormalising shifts out a top byte the three share); checked
            // once a byte.
            if (code < low || code > high) detail::throwArithmeticDamaged();
            // One prediction per bit, made once the bit before it is known.
            // The decoded bit is a branch, not conditional moves: the
            // processor predicts it (every bit position has a branch of its
            // own, and its history follows the data) and starts the next
            // node's reads and mixing on the predicted path instead of
            // waiting for the split. That took 15 to 20% off (interleaved
            // decodes of 1 and 4 MB of x86 code and of text) against both
            // children mixed ahead of the bit and chosen by conditional moves,
            // which does twice the mixing and still waits on every bit.
            std::uint32_t active = predicted >= 0 ? 1 : 0;
            std::uint32_t node = 1;
            // The root's children are read right after the first bit.
            for (std::uint32_t child = 2; child < 4; ++child) {
                __builtin_prefetch(t.order2() + (((child * oxa1::kNode2Multiplier) ^ c.hash2) & oxa1::kHashedMask));
                __builtin_prefetch(t.order4() + (((child * oxa1::kNode4Multiplier) ^ c.hash4) & oxa1::kHashedMask));
            }
            std::uint32_t mixed = evaluate(t, c, 1, 0, active);
#pragma GCC unroll 8
            for (std::uint32_t b = 0; b < 8; ++b) {
                const std::uint32_t expected = (c.predicted >> (7 - b)) & 1;
                const std::uint32_t active0 = active & (expected ^ 1);
                const std::uint32_t active1 = active & expected;
                // The grandchildren's hashed entries, one bit ahead of their
                // reads: those lines are random in 1 MiB tables each and most
                // often miss the closer caches. Half of them and seven of the
                // eight match entries below are never read, so they are hinted
                // as non-temporal and displace less of what stays in use
                // (3% in five interleaved 3 MB decodes of text and x86 code).
                if (b < 6) {
                    for (std::uint32_t k = 0; k < 4; ++k) {
                        const std::uint32_t grandchild = node * 4 + k;
                        __builtin_prefetch(t.order2() + (((grandchild * oxa1::kNode2Multiplier) ^ c.hash2) &
                                                         oxa1::kHashedMask),
                                           0, 0);
                        __builtin_prefetch(t.order4() + (((grandchild * oxa1::kNode4Multiplier) ^ c.hash4) &
                                                         oxa1::kHashedMask),
                                           0, 0);
                    }
                }
                // The next byte's first lines depend on the byte being decoded:
                // hint its match entry for the eight bytes still possible, then
                // its other lines for the four, then the earlier history for
                // the two. The eight candidates' context hashes are computed
                // once, at bit 5, and the next byte starts with its own. The match entry and the history it
                // points to are two dependent reads at every byte start, most often missing the caches:
                // hinting the entry from bit 5 rather than 6 gave 4.5% (eight interleaved 3 MB decodes of
                // text and of x86 code).
                if (b == 5) {
                    oxa1::nextHashes(avx2, following, history, node);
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
                    }
                } else if (b == 7 && i + 1 < decodedSize) {
                    for (std::uint32_t k = 0; k < 2; ++k) {
                        const std::uint32_t hash4 = following.hash4[((node << 1) | k) & 7];
                        const std::uint32_t entry = t.match()[hash4 & oxa1::kMatchMask];
                        if (entry > 4 && entry - 1 < i + 1) __builtin_prefetch(data + entry - 5);
                    }
                }
                // A one when code > split (then low = split + 1), else a zero
                // (then high = split). The empty statements keep the compiler
                // from turning the branch back into conditional moves.
                const std::uint32_t split = detail::arithmeticSplit(low, high, mixed);
                if (code > split) {
                    low = split + 1;
                    node = node * 2 + 1;
                    active = active1;
                    __asm__ volatile("");
                } else {
                    high = split;
                    node = node * 2;
                    active = active0;
                    __asm__ volatile("");
                }
                detail::renormalizeDecoder(low, high, code, in, inEnd);
                if (b < 7) mixed = evaluate(t, c, node, b + 1, active);
            }
            oxa1::learnByte(avx2, t, c, node & 0xFF);
            data[i] = static_cast<std::uint8_t>(node);
            history = (history << 8) | (node & 0xFF);
        }
    }
    if (in != inEnd || code != low) detail::throwArithmeticEndMismatch();
    return output;
}

}  // namespace oxa::advanced

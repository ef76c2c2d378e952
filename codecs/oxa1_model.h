// The bit model of the "OXA-1" coder: order-0, order-1, hashed order-2 and
// order-4 probability tables and a match model, combined per bit by a linear
// mixer whose weights are inverse running errors. Every constant and rounding
// step is stream format. Kept in a header so that "Kontext-2" can run the
// model unchanged as its first stage and so that the per-bit steps inline
// into the coding loops of oxa1.cpp, which keep the state in registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace oxa::advanced {

namespace oxa1 {

inline constexpr std::uint32_t kOrder1Entries = 1u << 16;
inline constexpr std::uint32_t kHashedEntries = 1u << 19;
inline constexpr std::uint32_t kHashedMask = kHashedEntries - 1;
inline constexpr std::uint32_t kMatchEntries = 1u << 18;
inline constexpr std::uint32_t kMatchMask = kMatchEntries - 1;
inline constexpr std::uint32_t kSets = 16;
inline constexpr std::uint32_t kInputs = 5;
inline constexpr std::uint16_t kInitialProbability = 0x8000;
inline constexpr std::uint32_t kInitialError = 0x4000;
inline constexpr std::uint32_t kMinProbability = 16;
inline constexpr std::uint32_t kMaxProbability = 65520;
inline constexpr std::uint32_t kMatchOne = 0xFFC0;
inline constexpr std::uint32_t kMatchZero = 0x40;
inline constexpr std::uint32_t kMatchNeutral = 0x8000;
inline constexpr std::uint32_t kNode2Multiplier = 0xFFFF79B1u;
inline constexpr std::uint32_t kNode4Multiplier = 0x3CA6Bu;

// Table entries stay in 1..65535 and so do the errors (every target t is in
// 1..65535 and each step moves at most onto the target), so a weight is at
// most 0x200000 / 257 and five weighted inputs fit 32 bits: the mixer's
// numerator needs no 64-bit arithmetic and its quotient a 32-bit division.
inline constexpr std::uint32_t kMaxWeight = 0x200000u / 257u;
static_assert(std::uint64_t{kInputs} * kMaxWeight * 65535u < (std::uint64_t{1} << 32));

// The 32-bit mixing hash of the order-2 and order-4 contexts.
inline constexpr std::uint32_t kHashMultiplier1 = 0x7FEB352Du;
inline constexpr std::uint32_t kHashMultiplier2 = 0x846CA68Bu;
inline std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= kHashMultiplier1;
    x ^= x >> 15;
    x *= kHashMultiplier2;
    x ^= x >> 16;
    return x;
}

// bit ? a : b without a branch (the coded bits are not predictable).
inline std::uint32_t select(std::uint32_t bit, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t mask = 0u - bit;
    return (a & mask) | (b & ~mask);
}

// A table entry moved towards 65535 (bit 1) or 1 (bit 0) with shift s:
// T >= v: v + ((T - v + r) >> s), else v - ((v - T + r) >> s), r = 2^s - 1.
// The second form equals v + floor((T - v) / 2^s), an arithmetic shift, so
// both are v + ((towards - v) >> s) with towards = T + r for a one and T for
// a zero; towards() gives that value once per bit.
template <int Shift>
inline std::int32_t towards(std::uint32_t bit) {
    return static_cast<std::int32_t>(1u + ((65534u + (1u << Shift) - 1u) & (0u - bit)));
}
template <int Shift>
inline std::uint16_t adaptTowards(std::uint32_t value, std::int32_t toward) {
    const std::int32_t v = static_cast<std::int32_t>(value);
    return static_cast<std::uint16_t>(v + ((toward - v) >> Shift));
}
template <int Shift>
inline std::uint16_t adapt(std::uint32_t value, std::uint32_t bit) {
    return adaptTowards<Shift>(value, towards<Shift>(bit));
}

// One input's error estimate moved towards the target t = bit ? 65536 - p : p
// (flip = 0xFFFF for a one, else 0: 65536 - p = (p ^ 0xFFFF) + 1), rounded
// away from zero like adapt<6> in either direction.
inline std::uint32_t errorStep(std::uint32_t error, std::uint32_t p, std::uint32_t bit, std::uint32_t flip) {
    const std::int32_t target = static_cast<std::int32_t>((p ^ flip) + bit);
    const std::int32_t e = static_cast<std::int32_t>(error);
    const std::int32_t delta = target - e;
    const std::int32_t up = (delta + 63) >> 6;
    const std::int32_t down = delta >> 6;
    return static_cast<std::uint32_t>(e + (delta < 0 ? down : up));
}

// weightOf[e] = floor(0x200000 / (e + 256)) for e = 0..65535; errors never
// leave 1..65535, so they index it directly.
const std::uint16_t* weightTable();

// The 16 mixer sets, input-major so that the eight sets one byte touches
// (set b or b + 8 for bit b) sit side by side.
struct MixerBank {
    alignas(32) std::uint32_t error[kInputs][kSets];
    alignas(32) std::uint32_t weight[kInputs][kSets];  // input 4 stays 0 in sets 0..7 (no match input)
    alignas(32) std::uint32_t weightSum[kSets];
};

// floor(sum(w * p) / sum(w)) with the set's weights, limited to 16..65520.
inline std::uint32_t mix(const MixerBank& m, std::uint32_t set, std::uint32_t p0, std::uint32_t p1,
                         std::uint32_t p2, std::uint32_t p3, std::uint32_t p4) {
    // 32 bits suffice (see kMaxWeight), and a 32-bit division is the cheap one.
    const std::uint32_t numerator = m.weight[0][set] * p0 + m.weight[1][set] * p1 + m.weight[2][set] * p2 +
                                    m.weight[3][set] * p3 + m.weight[4][set] * p4;
    std::uint32_t p = numerator / m.weightSum[set];
    p = p < kMinProbability ? kMinProbability : p;
    return p > kMaxProbability ? kMaxProbability : p;
}

// Weights and weight sum of a set from its errors; sets 8..15 use the match
// input (matchMask all ones), sets 0..7 not (matchMask 0).
inline void setWeights(MixerBank& m, std::uint32_t set, std::uint32_t matchMask,
                       const std::uint16_t* weightOf) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < kInputs; ++i) {
        m.weight[i][set] = weightOf[m.error[i][set]] & (i == 4 ? matchMask : ~0u);
        sum += m.weight[i][set];
    }
    m.weightSum[set] = sum;
}

// All five error estimates of the set (the match input too when unused, with
// p4 = 0x8000), then its weights.
inline void learnMixer(MixerBank& m, std::uint32_t set, const std::uint32_t (&p)[kInputs], std::uint32_t bit,
                       std::uint32_t matchMask, const std::uint16_t* weightOf) {
    const std::uint32_t flip = 0xFFFFu & (0u - bit);
    for (std::uint32_t i = 0; i < kInputs; ++i) m.error[i][set] = errorStep(m.error[i][set], p[i], bit, flip);
    setWeights(m, set, matchMask, weightOf);
}

// The per-call tables in one region at fixed offsets from one base pointer,
// so that the coding loops address every table through a single register.
inline constexpr std::size_t kOrder2Offset = 0;
inline constexpr std::size_t kOrder4Offset = kOrder2Offset + kHashedEntries * sizeof(std::uint16_t);
inline constexpr std::size_t kMatchOffset = kOrder4Offset + kHashedEntries * sizeof(std::uint16_t);
inline constexpr std::size_t kOrder1Offset = kMatchOffset + kMatchEntries * sizeof(std::uint32_t);
inline constexpr std::size_t kOrder0Offset = kOrder1Offset + kOrder1Entries * sizeof(std::uint16_t);
inline constexpr std::size_t kMixerOffset = kOrder0Offset + 256 * sizeof(std::uint16_t);
inline constexpr std::size_t kRegionUsedBytes = kMixerOffset + sizeof(MixerBank);
static_assert(kMixerOffset % alignof(MixerBank) == 0);

struct Tables {
    std::uint8_t* base = nullptr;
    std::uint16_t* order0() const { return reinterpret_cast<std::uint16_t*>(base + kOrder0Offset); }
    std::uint16_t* order1() const { return reinterpret_cast<std::uint16_t*>(base + kOrder1Offset); }
    std::uint16_t* order2() const { return reinterpret_cast<std::uint16_t*>(base + kOrder2Offset); }
    std::uint16_t* order4() const { return reinterpret_cast<std::uint16_t*>(base + kOrder4Offset); }
    std::uint32_t* match() const { return reinterpret_cast<std::uint32_t*>(base + kMatchOffset); }
    MixerBank& mixers() const { return *reinterpret_cast<MixerBank*>(base + kMixerOffset); }
};

// Byte start of the match model over coded[0..codedBytes), whose last four
// bytes are `history` (newest low): the predicted byte (-1 = none); stores
// codedBytes + 1 under the context from byte 4 on. The last four bytes are
// compared from the register: a decoder has only just stored them one by
// one, and a 32-bit load over those stores would wait for them.
inline std::int32_t matchPrediction(std::uint32_t* match, std::uint32_t hash4, std::uint32_t history,
                                    const std::uint8_t* coded, std::uint64_t codedBytes) {
    if (codedBytes < 4) return -1;
    std::int32_t predicted = -1;
    std::uint32_t& entry = match[hash4 & kMatchMask];
    if (entry != 0) {
        const std::uint64_t q = entry - 1;
        if (q >= 4 && q < codedBytes) {
            const std::uint8_t* before = coded + q - 4;  // first byte most significant
            const std::uint32_t context = (std::uint32_t{before[0]} << 24) |
                                          (std::uint32_t{before[1]} << 16) | (std::uint32_t{before[2]} << 8) |
                                          before[3];
            if (context == history) predicted = coded[q];
        }
    }
    entry = static_cast<std::uint32_t>(codedBytes + 1);
    return predicted;
}

// The per-byte steps of the fast coding loops, shared by "OXA-1" and
// "Kontext-2" (whose first stage is this model unchanged).

// The model's history before byte i: the last four bytes, newest low.
inline std::uint32_t historyBefore(const std::uint8_t* data, std::uint64_t i) {
    if (i >= 4)
        return (std::uint32_t{data[i - 4]} << 24) | (std::uint32_t{data[i - 3]} << 16) |
               (std::uint32_t{data[i - 2]} << 8) | data[i - 1];
    std::uint32_t history = 0;
    for (std::uint64_t k = 0; k < i; ++k) history = (history << 8) | data[k];
    return history;
}

// Every table line that coding `byte` after `history` touches, but the match
// entry (the encoders hint that on its own, further ahead).
inline void prefetchByte(const Tables& t, std::uint32_t history, std::uint32_t byte) {
    const std::uint32_t hash2 = hash(history & 0xFFFF);
    const std::uint32_t hash4 = hash(history);
    const std::uint16_t* row = t.order1() + ((history & 0xFF) << 8);
    std::uint32_t node = 1;
    for (int b = 7; b >= 0; --b) {
        __builtin_prefetch(t.order2() + (((node * kNode2Multiplier) ^ hash2) & kHashedMask));
        __builtin_prefetch(t.order4() + (((node * kNode4Multiplier) ^ hash4) & kHashedMask));
        node = node * 2 + ((byte >> b) & 1);
    }
    // Row nodes 1..31 share a line; the deeper ones sit in three more.
    __builtin_prefetch(row);
    __builtin_prefetch(row + (node >> 3));
    __builtin_prefetch(row + (node >> 2));
    __builtin_prefetch(row + (node >> 1));
}

// The match input by (active, expected bit): neutral when off.
inline constexpr std::uint32_t kMatchInput[4] = {kMatchNeutral, kMatchNeutral, kMatchZero, kMatchOne};

// Per-byte context shared by all nodes of the byte.
struct ByteContext {
    std::uint16_t* row;  // order-1 row of the previous byte
    std::uint32_t hash2;
    std::uint32_t hash4;
    std::uint32_t predicted;  // predicted byte 0..255, all ones for none
};

inline ByteContext byteContext(const Tables& t, std::uint32_t history) {
    ByteContext c;
    c.row = t.order1() + ((history & 0xFF) << 8);
    c.hash2 = hash(history & 0xFFFF);
    c.hash4 = hash(history);
    c.predicted = 0;
    return c;
}

// The mixed probability of one node; its inputs are read again when the byte
// is learnt.
inline std::uint32_t evaluate(const Tables& t, const ByteContext& c, std::uint32_t node,
                              std::uint32_t bitIndex, std::uint32_t active) {
    const std::uint32_t index2 = ((node * kNode2Multiplier) ^ c.hash2) & kHashedMask;
    const std::uint32_t index4 = ((node * kNode4Multiplier) ^ c.hash4) & kHashedMask;
    const std::uint32_t expected = (c.predicted >> (7 - bitIndex)) & 1;
    return mix(t.mixers(), bitIndex + 8 * active, t.order0()[node], c.row[node], t.order2()[index2],
               t.order4()[index4], kMatchInput[active * 2 + expected]);
}

// The context hashes of the eight bytes that may still follow `history` once
// five bits of the current byte are known (node = 1 followed by those bits),
// in the lane of the last three bits: the decoder hints the next byte's lines
// from them and starts the next byte with them.
struct NextHashes {
    alignas(32) std::uint32_t hash2[8];
    alignas(32) std::uint32_t hash4[8];
};

// Whether the vector learning and hashing steps run (chosen once per call).
bool vectorStepsEnabled();
// The eight learning steps of the byte just coded after context c: error
// estimates, weights and the four tables. Learning waits for the end of the
// byte (see oxa1.cpp): within a byte every bit has entries and a mixer set
// of its own, so deferring changes no prediction.
void learnByte(bool vector, const Tables& t, const ByteContext& c, std::uint32_t byte);
// The hashes of the eight bytes still possible once five bits are known.
void nextHashes(bool vector, NextHashes& following, std::uint32_t history, std::uint32_t node);

}  // namespace oxa1

// What one bit's prediction was made from; learning needs it again.
struct Oxa1Inputs {
    std::uint32_t node = 1;
    std::uint32_t set = 0;                // mixer set 0..15
    std::uint32_t index2 = 0;             // slot in the order-2 table
    std::uint32_t index4 = 0;             // slot in the order-4 table
    std::uint32_t p[oxa1::kInputs] = {};  // order-0, order-1, order-2, order-4, match
};

// The model with a plain per-bit interface: beginByte, then per bit predict,
// code, update.
class Oxa1Model {
  public:
    // Allocates and initialises all tables (about 3.1 MiB) in one region
    // backed by huge pages where the system grants them: the tables are hit
    // at random (on the development machine a random read in 4 MiB took
    // 150 ns with 4 KiB pages and 53 ns with 2 MiB pages).
    Oxa1Model();
    ~Oxa1Model();
    Oxa1Model(const Oxa1Model&) = delete;
    Oxa1Model& operator=(const Oxa1Model&) = delete;

    // Byte start: resets node and bit index, computes the context hashes and
    // runs the match model over the bytes coded so far (coded[0..codedBytes)).
    void beginByte(const std::uint8_t* coded, std::uint64_t codedBytes) {
        node_ = 1;
        bitIndex_ = 0;
        hash2_ = oxa1::hash(history_ & 0xFFFF);
        hash4_ = oxa1::hash(history_);
        order1Row_ = tables_.order1() + ((history_ & 0xFF) << 8);
        predicted_ = oxa1::matchPrediction(tables_.match(), hash4_, history_, coded, codedBytes);
        matchActive_ = predicted_ >= 0;
    }

    // The mixed probability of a one for the next bit, 16..65520.
    std::uint32_t predict() {
        Oxa1Inputs& in = current_;
        in.node = node_;
        in.index2 = ((node_ * oxa1::kNode2Multiplier) ^ hash2_) & oxa1::kHashedMask;
        in.index4 = ((node_ * oxa1::kNode4Multiplier) ^ hash4_) & oxa1::kHashedMask;
        in.p[0] = tables_.order0()[node_];
        in.p[1] = order1Row_[node_];
        in.p[2] = tables_.order2()[in.index2];
        in.p[3] = tables_.order4()[in.index4];
        const std::uint32_t expected = (static_cast<std::uint32_t>(predicted_) >> (7 - bitIndex_)) & 1;
        in.p[4] = matchActive_ ? (expected ? oxa1::kMatchOne : oxa1::kMatchZero) : oxa1::kMatchNeutral;
        in.set = bitIndex_ + (matchActive_ ? 8 : 0);
        return oxa1::mix(tables_.mixers(), in.set, in.p[0], in.p[1], in.p[2], in.p[3], in.p[4]);
    }

    // Learns the bit just coded with the last prediction and moves to the
    // next node; after the eighth bit the byte enters the history.
    void update(std::uint32_t bit) {
        const Oxa1Inputs& in = current_;
        oxa1::learnMixer(tables_.mixers(), in.set, in.p, bit, in.set >= 8 ? ~0u : 0u, weightOf_);
        tables_.order0()[in.node] = oxa1::adapt<6>(in.p[0], bit);
        order1Row_[in.node] = oxa1::adapt<5>(in.p[1], bit);
        tables_.order2()[in.index2] = oxa1::adapt<4>(in.p[2], bit);
        tables_.order4()[in.index4] = oxa1::adapt<4>(in.p[3], bit);
        const std::uint32_t expected = (static_cast<std::uint32_t>(predicted_) >> (7 - bitIndex_)) & 1;
        matchActive_ = matchActive_ && bit == expected;
        node_ = node_ * 2 + bit;
        if (++bitIndex_ == 8) history_ = (history_ << 8) | (node_ & 0xFF);
    }

    std::uint32_t history() const { return history_; }

    // Direct access for the coding loops, which keep the per-byte state in
    // locals: the tables with the 16 mixer sets, and the weight table.
    const oxa1::Tables& tables() const { return tables_; }
    const std::uint16_t* weightOf() const { return weightOf_; }

  private:
    void* region_ = nullptr;
    oxa1::Tables tables_;
    const std::uint16_t* weightOf_ = nullptr;
    std::uint16_t* order1Row_ = nullptr;
    Oxa1Inputs current_;
    std::uint32_t history_ = 0;
    std::uint32_t node_ = 1;
    std::uint32_t bitIndex_ = 0;
    std::int32_t predicted_ = -1;
    std::uint32_t hash2_ = 0;
    std::uint32_t hash4_ = 0;
    bool matchActive_ = false;
};

}  // namespace oxa::advanced

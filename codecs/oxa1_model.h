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
// most 0x200000 / 257 and five weighted inputs fit 32 bits. The mixer's
// quotient floor(n / d) is then exactly floor(n * r / 2^64) with the
// reciprocal r = floor((2^64 - 1) / d) + 1, which the learning step computes.
inline constexpr std::uint32_t kMaxWeight = 0x200000u / 257u;
static_assert(std::uint64_t{kInputs} * kMaxWeight * 65535u < (std::uint64_t{1} << 32));

// The 32-bit mixing hash of the order-2 and order-4 contexts.
inline std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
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

struct Mixer {
    std::uint32_t error[kInputs];
    std::uint32_t weight[kInputs];  // input 4 stays 0 in sets 0..7 (no match input)
    std::uint64_t reciprocal;       // of the weight sum, see kMaxWeight
};

// floor(sum(w * p) / sum(w)), limited to 16..65520.
inline std::uint32_t mix(const Mixer& m, std::uint32_t p0, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3,
                         std::uint32_t p4) {
    const std::uint64_t numerator = std::uint64_t{m.weight[0]} * p0 + std::uint64_t{m.weight[1]} * p1 +
                                    std::uint64_t{m.weight[2]} * p2 + std::uint64_t{m.weight[3]} * p3 +
                                    std::uint64_t{m.weight[4]} * p4;
    std::uint32_t p =
        static_cast<std::uint32_t>((static_cast<unsigned __int128>(numerator) * m.reciprocal) >> 64);
    p = p < kMinProbability ? kMinProbability : p;
    return p > kMaxProbability ? kMaxProbability : p;
}

// Weights and reciprocal from the errors; sets 8..15 use the match input
// (matchMask all ones), sets 0..7 not (matchMask 0).
inline void setWeights(Mixer& m, std::uint32_t matchMask, const std::uint16_t* weightOf) {
    m.weight[0] = weightOf[m.error[0]];
    m.weight[1] = weightOf[m.error[1]];
    m.weight[2] = weightOf[m.error[2]];
    m.weight[3] = weightOf[m.error[3]];
    m.weight[4] = weightOf[m.error[4]] & matchMask;
    const std::uint32_t sum = m.weight[0] + m.weight[1] + m.weight[2] + m.weight[3] + m.weight[4];
    m.reciprocal = ~std::uint64_t{0} / sum + 1;
}

// All five error estimates of the set (the match input too when unused, with
// p4 = 0x8000), then its weights.
inline void learnMixer(Mixer& m, const std::uint32_t (&p)[kInputs], std::uint32_t bit, std::uint32_t matchMask,
                       const std::uint16_t* weightOf) {
    const std::uint32_t flip = 0xFFFFu & (0u - bit);
    for (std::uint32_t i = 0; i < kInputs; ++i) m.error[i] = errorStep(m.error[i], p[i], bit, flip);
    setWeights(m, matchMask, weightOf);
}

// The per-call tables, one region: order-2, order-4, match, order-1, order-0.
struct Tables {
    std::uint16_t* order0 = nullptr;
    std::uint16_t* order1 = nullptr;
    std::uint16_t* order2 = nullptr;
    std::uint16_t* order4 = nullptr;
    std::uint32_t* match = nullptr;
};

// Byte start of the match model over coded[0..codedBytes): the predicted byte
// (-1 = none); stores codedBytes + 1 under the context from byte 4 on.
inline std::int32_t matchPrediction(std::uint32_t* match, std::uint32_t hash4, const std::uint8_t* coded,
                                    std::uint64_t codedBytes) {
    if (codedBytes < 4) return -1;
    std::int32_t predicted = -1;
    std::uint32_t& entry = match[hash4 & kMatchMask];
    if (entry != 0) {
        const std::uint64_t q = entry - 1;
        if (q >= 4 && q < codedBytes && std::memcmp(coded + q - 4, coded + codedBytes - 4, 4) == 0)
            predicted = coded[q];
    }
    entry = static_cast<std::uint32_t>(codedBytes + 1);
    return predicted;
}

}  // namespace oxa1

// What one bit's prediction was made from; learning needs it again.
struct Oxa1Inputs {
    std::uint32_t node = 1;
    std::uint32_t set = 0;     // mixer set 0..15
    std::uint32_t index2 = 0;  // slot in the order-2 table
    std::uint32_t index4 = 0;  // slot in the order-4 table
    std::uint32_t p[oxa1::kInputs] = {};  // order-0, order-1, order-2, order-4, match
};

// The model with a plain per-bit interface: beginByte, then per bit predict,
// code, update.
class Oxa1Model {
public:
    // Allocates and initialises all tables (about 3.1 MiB) in one region
    // backed by huge pages where the system grants them: the tables are hit
    // at random, and TLB misses otherwise cost as much as the coding itself.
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
        order1Row_ = tables_.order1 + ((history_ & 0xFF) << 8);
        predicted_ = oxa1::matchPrediction(tables_.match, hash4_, coded, codedBytes);
        matchActive_ = predicted_ >= 0;
    }

    // The mixed probability of a one for the next bit, 16..65520.
    std::uint32_t predict() {
        Oxa1Inputs& in = current_;
        in.node = node_;
        in.index2 = ((node_ * oxa1::kNode2Multiplier) ^ hash2_) & oxa1::kHashedMask;
        in.index4 = ((node_ * oxa1::kNode4Multiplier) ^ hash4_) & oxa1::kHashedMask;
        in.p[0] = tables_.order0[node_];
        in.p[1] = order1Row_[node_];
        in.p[2] = tables_.order2[in.index2];
        in.p[3] = tables_.order4[in.index4];
        const std::uint32_t expected = (static_cast<std::uint32_t>(predicted_) >> (7 - bitIndex_)) & 1;
        in.p[4] = matchActive_ ? (expected ? oxa1::kMatchOne : oxa1::kMatchZero) : oxa1::kMatchNeutral;
        in.set = bitIndex_ + (matchActive_ ? 8 : 0);
        return oxa1::mix(mixers_[in.set], in.p[0], in.p[1], in.p[2], in.p[3], in.p[4]);
    }

    // Learns the bit just coded with the last prediction and moves to the
    // next node; after the eighth bit the byte enters the history.
    void update(std::uint32_t bit) {
        const Oxa1Inputs& in = current_;
        oxa1::learnMixer(mixers_[in.set], in.p, bit, in.set >= 8 ? ~0u : 0u, weightOf_);
        tables_.order0[in.node] = oxa1::adapt<6>(tables_.order0[in.node], bit);
        order1Row_[in.node] = oxa1::adapt<5>(order1Row_[in.node], bit);
        tables_.order2[in.index2] = oxa1::adapt<4>(tables_.order2[in.index2], bit);
        tables_.order4[in.index4] = oxa1::adapt<4>(tables_.order4[in.index4], bit);
        const std::uint32_t expected = (static_cast<std::uint32_t>(predicted_) >> (7 - bitIndex_)) & 1;
        matchActive_ = matchActive_ && bit == expected;
        node_ = node_ * 2 + bit;
        if (++bitIndex_ == 8) history_ = (history_ << 8) | (node_ & 0xFF);
    }

    std::uint32_t history() const { return history_; }

    // Direct access for the coding loops, which keep the per-byte state in
    // locals: the tables, the 16 mixer sets and the weight table.
    const oxa1::Tables& tables() const { return tables_; }
    oxa1::Mixer* mixers() { return mixers_; }
    const std::uint16_t* weightOf() const { return weightOf_; }

private:
    void* region_ = nullptr;
    std::size_t regionBytes_ = 0;
    oxa1::Tables tables_;
    const std::uint16_t* weightOf_ = nullptr;
    std::uint16_t* order1Row_ = nullptr;
    oxa1::Mixer mixers_[oxa1::kSets];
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

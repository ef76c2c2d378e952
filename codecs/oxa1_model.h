// The bit model of the "OXA-1" coder: order-0, order-1, hashed order-2 and
// order-4 probability tables and a match model, combined per bit by a linear
// mixer whose weights are inverse running errors. Every constant and rounding
// step is stream format. Kept in a header so that "Kontext-2" can run the
// model unchanged as its first stage and so the per-bit steps inline.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

namespace oxa::advanced {

// The 32-bit mixing hash of the order-2 and order-4 contexts.
inline std::uint32_t oxa1Hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// What one bit's prediction was made from; update() needs it again.
struct Oxa1Inputs {
    std::uint32_t node = 1;
    std::uint32_t set = 0;     // mixer set 0..15
    std::uint32_t index2 = 0;  // slot in the order-2 table
    std::uint32_t index4 = 0;  // slot in the order-4 table
    std::uint32_t p[5] = {};   // order-0, order-1, order-2, order-4, match
};

class Oxa1Model {
public:
    static constexpr std::uint32_t kOrder1Entries = 1u << 16;
    static constexpr std::uint32_t kHashedEntries = 1u << 19;
    static constexpr std::uint32_t kHashedMask = kHashedEntries - 1;
    static constexpr std::uint32_t kMatchEntries = 1u << 18;
    static constexpr std::uint32_t kMatchMask = kMatchEntries - 1;
    static constexpr std::uint32_t kSets = 16;
    static constexpr std::uint32_t kInputs = 5;
    static constexpr std::uint16_t kInitialProbability = 0x8000;
    static constexpr std::uint32_t kInitialError = 0x4000;
    static constexpr std::uint32_t kMinProbability = 16;
    static constexpr std::uint32_t kMaxProbability = 65520;
    static constexpr std::uint32_t kMatchOne = 0xFFC0;
    static constexpr std::uint32_t kMatchZero = 0x40;
    static constexpr std::uint32_t kMatchNeutral = 0x8000;
    static constexpr std::uint32_t kNode2Multiplier = 0xFFFF79B1u;
    static constexpr std::uint32_t kNode4Multiplier = 0x3CA6Bu;

    // Table entries stay in 1..65535 and so do the errors (every target t is
    // in 1..65535 and each step moves at most to the target), so a weight is
    // at most 0x200000 / 257 and five weighted inputs fit 32 bits: the mixer's
    // numerator needs no 64-bit arithmetic and its quotient is exact through
    // a 64-bit reciprocal.
    static constexpr std::uint32_t kMaxWeight = 0x200000u / 257u;
    static_assert(std::uint64_t{kInputs} * kMaxWeight * 65535u < (std::uint64_t{1} << 32));

    // Allocates and initialises all tables (about 3.1 MiB).
    Oxa1Model();

    // Byte start: resets node and bit index, computes the context hashes and
    // runs the match model over the bytes coded so far (coded[0..codedBytes)).
    void beginByte(const std::uint8_t* coded, std::uint64_t codedBytes) {
        node_ = 1;
        bitIndex_ = 0;
        predicted_ = -1;
        hash2_ = oxa1Hash(history_ & 0xFFFF);
        hash4_ = oxa1Hash(history_);
        order1Row_ = order1_ + ((history_ & 0xFF) << 8);
        if (codedBytes >= 4) {
            const std::uint32_t slot = hash4_ & kMatchMask;
            const std::uint32_t entry = match_[slot];
            if (entry != 0) {
                const std::uint64_t q = entry - 1;
                if (q >= 4 && q < codedBytes &&
                    std::memcmp(coded + q - 4, coded + codedBytes - 4, 4) == 0)
                    predicted_ = coded[q];
            }
            match_[slot] = static_cast<std::uint32_t>(codedBytes + 1);
        }
        matchActive_ = predicted_ >= 0;
    }

    // The mixed probability of a one for the next bit, 16..65520.
    std::uint32_t predict() {
        current_ = gather(node_, bitIndex_, matchActive_);
        return mix(current_);
    }

    // Learns the bit just coded with the last prediction and moves to the
    // next node; after the eighth bit the byte enters the history.
    void update(std::uint32_t bit) {
        learn(current_, bit);
        advance(bit);
    }

    // The building blocks of predict/update, for coders that evaluate both
    // children of a node before the current bit is known.
    //
    // Inputs of a node at a bit index with the match input on or off.
    Oxa1Inputs gather(std::uint32_t node, std::uint32_t bitIndex, bool matchActive) const {
        Oxa1Inputs in;
        in.node = node;
        in.index2 = ((node * kNode2Multiplier) ^ hash2_) & kHashedMask;
        in.index4 = ((node * kNode4Multiplier) ^ hash4_) & kHashedMask;
        in.p[0] = order0_[node];
        in.p[1] = order1Row_[node];
        in.p[2] = order2_[in.index2];
        in.p[3] = order4_[in.index4];
        const std::uint32_t expected = (static_cast<std::uint32_t>(predicted_) >> (7 - bitIndex)) & 1;
        in.p[4] = matchActive ? (expected ? kMatchOne : kMatchZero) : kMatchNeutral;
        in.set = bitIndex + (matchActive ? 8 : 0);
        return in;
    }

    // floor(sum(w * p) / sum(w)) over the set's used inputs, limited.
    std::uint32_t mix(const Oxa1Inputs& in) const {
        const Mixer& m = mixers_[in.set];
        const std::uint64_t numerator = std::uint64_t{m.weight[0]} * in.p[0] +
                                        std::uint64_t{m.weight[1]} * in.p[1] +
                                        std::uint64_t{m.weight[2]} * in.p[2] +
                                        std::uint64_t{m.weight[3]} * in.p[3] +
                                        std::uint64_t{m.weight[4]} * in.p[4];
        std::uint32_t p = static_cast<std::uint32_t>(
            (static_cast<unsigned __int128>(numerator) * m.reciprocal) >> 64);
        p = p < kMinProbability ? kMinProbability : p;
        return p > kMaxProbability ? kMaxProbability : p;
    }

    // Error estimates of the set and the four table entries, towards the bit.
    void learn(const Oxa1Inputs& in, std::uint32_t bit) {
        Mixer& m = mixers_[in.set];
        for (std::uint32_t i = 0; i < kInputs; ++i) {
            const std::int32_t target = static_cast<std::int32_t>(bit ? 65536 - in.p[i] : in.p[i]);
            const std::int32_t error = static_cast<std::int32_t>(m.error[i]);
            const std::int32_t delta = target - error;
            m.error[i] = static_cast<std::uint32_t>(error + ((delta + (delta >= 0 ? 63 : 0)) >> 6));
        }
        setWeights(m, in.set >= 8);
        order0_[in.node] = adapt<6>(order0_[in.node], bit);
        order1Row_[in.node] = adapt<5>(order1Row_[in.node], bit);
        order2_[in.index2] = adapt<4>(order2_[in.index2], bit);
        order4_[in.index4] = adapt<4>(order4_[in.index4], bit);
    }

    void advance(std::uint32_t bit) {
        const std::uint32_t expected = (static_cast<std::uint32_t>(predicted_) >> (7 - bitIndex_)) & 1;
        matchActive_ = matchActive_ && bit == expected;
        node_ = node_ * 2 + bit;
        if (++bitIndex_ == 8) history_ = (history_ << 8) | (node_ & 0xFF);
    }

    std::uint32_t node() const { return node_; }
    std::uint32_t bitIndex() const { return bitIndex_; }
    bool matchActive() const { return matchActive_; }
    std::int32_t predictedByte() const { return predicted_; }
    std::uint32_t history() const { return history_; }

    // Hints the cache about the entries of a node (and its subtree row).
    void prefetch(std::uint32_t node) const {
        __builtin_prefetch(order2_ + (((node * kNode2Multiplier) ^ hash2_) & kHashedMask));
        __builtin_prefetch(order4_ + (((node * kNode4Multiplier) ^ hash4_) & kHashedMask));
    }

private:
    struct Mixer {
        std::uint32_t error[kInputs];
        std::uint32_t weight[kInputs];  // input 4 stays 0 in sets 0..7
        std::uint64_t reciprocal;       // floor((2^64 - 1) / sum of weights) + 1
    };

    template <int Shift>
    static std::uint16_t adapt(std::uint32_t value, std::uint32_t bit) {
        const std::int32_t delta = bit ? 65535 - static_cast<std::int32_t>(value)
                                       : 1 - static_cast<std::int32_t>(value);
        const std::int32_t round = bit ? (1 << Shift) - 1 : 0;
        return static_cast<std::uint16_t>(static_cast<std::int32_t>(value) + ((delta + round) >> Shift));
    }

    static void setWeights(Mixer& m, bool withMatch) {
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < kInputs; ++i) {
            m.weight[i] = 0x200000u / (m.error[i] + 256u);
            sum += m.weight[i];
        }
        if (!withMatch) {
            sum -= m.weight[4];
            m.weight[4] = 0;
        }
        // With n < 2^32 and sum < 2^32: floor(n * r / 2^64) == floor(n / sum).
        m.reciprocal = ~std::uint64_t{0} / sum + 1;
    }

    std::unique_ptr<std::uint16_t[]> probabilities_;  // order-0, order-1, order-2, order-4
    std::unique_ptr<std::uint32_t[]> match_;
    std::uint16_t* order0_ = nullptr;
    std::uint16_t* order1_ = nullptr;
    std::uint16_t* order2_ = nullptr;
    std::uint16_t* order4_ = nullptr;
    std::uint16_t* order1Row_ = nullptr;
    Mixer mixers_[kSets];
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

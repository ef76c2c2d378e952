// The second stage of "Kontext-2": three probability tables addressed by
// rolling hashes of the last 8, 16 and 32 bytes and the bit-tree node, and a
// second mixer (one set per bit index) over the first-stage prediction and
// those three. Every constant and rounding step is stream format. The
// Context2Model class gives the whole model a plain per-bit interface; the
// coding loops of kontext2.cpp use the parts directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/oxa1_model.h"

namespace oxa::advanced {

namespace kontext2 {

inline constexpr std::uint32_t kContexts = 3;
inline constexpr std::uint32_t kContextEntries = 1u << 18;
inline constexpr std::uint32_t kContextMask = kContextEntries - 1;
// Bytes a context spans; its table is read and learnt only once that many
// bytes have been coded.
inline constexpr std::uint64_t kSpan[kContexts] = {8, 16, 32};
inline constexpr std::uint32_t kRingBytes = 32;
// Second mixer: one set per bit index; inputs first stage, 8-, 16-, 32-byte.
inline constexpr std::uint32_t kSets = 8;
inline constexpr std::uint32_t kInputs = 4;

// Rolling-hash multiplier and the hash that turns a rolling hash into a
// table base; the node enters like in the order-2 slot of the first stage.
inline constexpr std::uint64_t kRollingMultiplier = 0x100000001B3ull;
inline constexpr std::uint64_t kBaseMultiplier = 0xFF51AFD7ED558CCDull;
inline constexpr std::uint32_t kNodeMultiplier = 0xFFFF79B1u;

constexpr std::uint64_t rollingPower(std::uint64_t n) {
    std::uint64_t r = 1;
    for (std::uint64_t k = 0; k < n; ++k) r *= kRollingMultiplier;
    return r;
}
// The removal factors P^8, P^16, P^32 (mod 2^64).
inline constexpr std::uint64_t kRemoval[kContexts] = {rollingPower(kSpan[0]), rollingPower(kSpan[1]),
                                                      rollingPower(kSpan[2])};

// Four weighted 16-bit inputs fit a 32-bit numerator (weights at most
// 0x200000 / 257, errors staying in 1..65535 like the first stage's).
static_assert(std::uint64_t{kInputs} * oxa1::kMaxWeight * 65535u < (std::uint64_t{1} << 32));
static_assert(kSpan[kContexts - 1] <= kRingBytes);

// The per-byte part of a table index: only its low 18 bits are used.
inline std::uint32_t contextBase(std::uint64_t h) {
    const std::uint64_t m = (h ^ (h >> 33)) * kBaseMultiplier;
    return static_cast<std::uint32_t>(m ^ (m >> 33));
}
inline std::uint32_t contextIndex(std::uint32_t base, std::uint32_t node) {
    return (base ^ (node * kNodeMultiplier)) & kContextMask;
}

// The rolling hashes of the last 8, 16 and 32 bytes and the ring of bytes
// that leave them.
struct RollingHashes {
    std::uint64_t h[kContexts] = {0, 0, 0};
    std::uint8_t ring[kRingBytes] = {};
    std::uint64_t count = 0;  // bytes pushed so far

    // h * P minus the byte that leaves: the hash after the next byte b is
    // this + b.
    std::uint64_t shifted(std::uint32_t j) const {
        std::uint64_t next = h[j] * kRollingMultiplier;
        if (count >= kSpan[j]) next -= ring[(count - kSpan[j]) % kRingBytes] * kRemoval[j];
        return next;
    }
    void push(std::uint8_t b) {
        std::uint64_t next[kContexts];
        for (std::uint32_t j = 0; j < kContexts; ++j) next[j] = shifted(j);
        pushShifted(next, b);
    }
    // push(b) with next[j] = shifted(j) already at hand.
    void pushShifted(const std::uint64_t (&next)[kContexts], std::uint8_t b) {
        for (std::uint32_t j = 0; j < kContexts; ++j) h[j] = next[j] + b;
        ring[count % kRingBytes] = b;
        ++count;
    }
    // All ones for the tables already in use, else 0.
    std::uint32_t usedMask(std::uint32_t j) const { return count >= kSpan[j] ? ~0u : 0u; }
};

// Error estimates and weights of the eight sets, input-major: lane = set =
// bit index, so the eight learning steps of a byte are one vector each.
// With all inputs in use the quotient is taken by multiplication:
// reciprocal = ceil(2^64 / sum of weights), and for 32-bit numerators and
// divisors floor(n / d) = (n * ceil(2^64 / d)) >> 64 exactly. That keeps a
// division off each bit's path (the decoder waits on it) and does it once
// per set and byte, while learning.
struct SecondMixer {
    alignas(32) std::uint32_t error[kInputs][kSets];
    alignas(32) std::uint32_t weight[kInputs][kSets];
    alignas(32) std::uint64_t reciprocal[kSets];
};

// ceil(2^64 / d) for 1 < d < 2^32.
inline std::uint64_t reciprocalOf(std::uint32_t d) { return ~std::uint64_t{0} / d + 1; }

inline void setReciprocal(SecondMixer& m, std::uint32_t set) {
    m.reciprocal[set] =
        reciprocalOf(m.weight[0][set] + m.weight[1][set] + m.weight[2][set] + m.weight[3][set]);
}

inline void initialise(SecondMixer& m, const std::uint16_t* weightOf) {
    for (std::uint32_t i = 0; i < kInputs; ++i)
        for (std::uint32_t s = 0; s < kSets; ++s) {
            m.error[i][s] = oxa1::kInitialError;
            m.weight[i][s] = weightOf[oxa1::kInitialError];
        }
    for (std::uint32_t s = 0; s < kSets; ++s) setReciprocal(m, s);
}

// floor(sum(w * q) / sum(w)) over the inputs in use (used1..3 all ones or
// 0; the first stage always counts), limited to 16..65520.
inline std::uint32_t mix(const SecondMixer& m, std::uint32_t set, std::uint32_t q0, std::uint32_t q1,
                         std::uint32_t q2, std::uint32_t q3, std::uint32_t used1, std::uint32_t used2,
                         std::uint32_t used3) {
    const std::uint32_t w0 = m.weight[0][set];
    const std::uint32_t w1 = m.weight[1][set] & used1;
    const std::uint32_t w2 = m.weight[2][set] & used2;
    const std::uint32_t w3 = m.weight[3][set] & used3;
    std::uint32_t p = (w0 * q0 + w1 * q1 + w2 * q2 + w3 * q3) / (w0 + w1 + w2 + w3);
    p = p < oxa1::kMinProbability ? oxa1::kMinProbability : p;
    return p > oxa1::kMaxProbability ? oxa1::kMaxProbability : p;
}

// The same with all four inputs in use, by the set's reciprocal.
inline std::uint32_t mixAll(const SecondMixer& m, std::uint32_t set, std::uint32_t q0, std::uint32_t q1,
                            std::uint32_t q2, std::uint32_t q3) {
    const std::uint32_t numerator =
        m.weight[0][set] * q0 + m.weight[1][set] * q1 + m.weight[2][set] * q2 + m.weight[3][set] * q3;
    std::uint32_t p =
        static_cast<std::uint32_t>((static_cast<unsigned __int128>(numerator) * m.reciprocal[set]) >> 64);
    p = p < oxa1::kMinProbability ? oxa1::kMinProbability : p;
    return p > oxa1::kMaxProbability ? oxa1::kMaxProbability : p;
}

// All four error estimates of the set (the unused inputs too), its weights
// and its reciprocal.
inline void learn(SecondMixer& m, std::uint32_t set, const std::uint32_t (&q)[kInputs], std::uint32_t bit,
                  const std::uint16_t* weightOf) {
    const std::uint32_t flip = 0xFFFFu & (0u - bit);
    for (std::uint32_t i = 0; i < kInputs; ++i) {
        m.error[i][set] = oxa1::errorStep(m.error[i][set], q[i], bit, flip);
        m.weight[i][set] = weightOf[m.error[i][set]];
    }
    setReciprocal(m, set);
}

// The three context tables, 3 x 2^18 u16 filled with 0x8000, in one block
// backed by a huge page where the system grants one.
class ContextTables {
  public:
    ContextTables();
    ~ContextTables();
    ContextTables(const ContextTables&) = delete;
    ContextTables& operator=(const ContextTables&) = delete;

    std::uint16_t* table(std::uint32_t j) const { return base_ + std::size_t{j} * kContextEntries; }

  private:
    std::uint16_t* base_ = nullptr;
};

}  // namespace kontext2

// The whole model with a plain per-bit interface: beginByte, then per bit
// predict, code, update.
class Context2Model {
  public:
    Context2Model() : weightOf_(oxa1::weightTable()) { kontext2::initialise(mixer_, weightOf_); }

    // Byte start: the second stage's node and bit index, then the first
    // stage's byte start (context hashes and the match model over
    // coded[0..codedBytes)).
    void beginByte(const std::uint8_t* coded, std::uint64_t codedBytes) {
        node_ = 1;
        bitIndex_ = 0;
        first_.beginByte(coded, codedBytes);
        for (std::uint32_t j = 0; j < kontext2::kContexts; ++j)
            base_[j] = kontext2::contextBase(rolling_.h[j]);
    }

    // The OXA-1 prediction of the next bit, 16..65520.
    std::uint32_t predictFirstStage() { return first_.predict(); }
    // The OXA-1 learning step for the bit just coded.
    void updateFirstStage(std::uint32_t bit) { first_.update(bit); }

    // The mixed probability of a one for the next bit, 16..65520.
    std::uint32_t predict() {
        q_[0] = predictFirstStage();
        for (std::uint32_t j = 0; j < kontext2::kContexts; ++j) {
            slot_[j] = kontext2::contextIndex(base_[j], node_);
            q_[j + 1] = tables_.table(j)[slot_[j]];
        }
        return kontext2::mix(mixer_, bitIndex_, q_[0], q_[1], q_[2], q_[3], rolling_.usedMask(0),
                             rolling_.usedMask(1), rolling_.usedMask(2));
    }

    // The first stage's part of the last prediction.
    std::uint32_t firstStagePrediction() const { return q_[0]; }

    // Learns the bit just coded with the last prediction; after the eighth
    // bit the byte enters the rolling hashes.
    void update(std::uint32_t bit) {
        updateFirstStage(bit);
        kontext2::learn(mixer_, bitIndex_, q_, bit, weightOf_);
        for (std::uint32_t j = 0; j < kontext2::kContexts; ++j)
            if (rolling_.usedMask(j) != 0)
                tables_.table(j)[slot_[j]] = oxa1::adapt<4>(tables_.table(j)[slot_[j]], bit);
        node_ = node_ * 2 + bit;
        if (++bitIndex_ == 8) rolling_.push(static_cast<std::uint8_t>(node_));
    }

  private:
    Oxa1Model first_;
    kontext2::ContextTables tables_;
    kontext2::RollingHashes rolling_;
    kontext2::SecondMixer mixer_;
    const std::uint16_t* weightOf_;
    std::uint32_t base_[kontext2::kContexts] = {};
    std::uint32_t slot_[kontext2::kContexts] = {};
    std::uint32_t q_[kontext2::kInputs] = {};
    std::uint32_t node_ = 1;
    std::uint32_t bitIndex_ = 0;
};

}  // namespace oxa::advanced

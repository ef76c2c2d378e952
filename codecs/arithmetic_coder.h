// The 32-bit binary arithmetic coder shared by the context-mixing codecs
// ("OXA-1", "Kontext-2") and the JPEG scan recoder. Probabilities are the
// chance of a one in units of 1/65536. There is no carry: when low and high
// straddle a byte boundary the interval may shrink to one value, after which
// renormalisation shifts out four bytes and restores the full range.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace oxa::advanced {

// Valid probabilities of a one. Both sides clamp into this range so that a
// caller's 0 (which would make a one uncodable) cannot desynchronise them.
inline constexpr std::uint32_t kArithmeticMinProbability = 1;
inline constexpr std::uint32_t kArithmeticMaxProbability = 65535;
// The encoder's flush writes low, most significant byte first.
inline constexpr std::size_t kArithmeticFlushBytes = 4;
// One coded bit emits at most four bytes (then low = 0, high = 0xFFFFFFFF).
inline constexpr std::size_t kArithmeticMaxBytesPerBit = 4;

namespace detail {
// The split point: low <= split < high for every probability 1..65535 while
// high > low. The product is formed in 64 bits, the sum wraps in 32 bits.
inline std::uint32_t arithmeticSplit(std::uint32_t low, std::uint32_t high, std::uint32_t probability) {
    const std::uint64_t range = high - low;
    return low + static_cast<std::uint32_t>((range * (65536u - probability)) >> 16);
}
inline std::uint32_t clampProbability(std::uint32_t probability) {
    probability = probability < kArithmeticMinProbability ? kArithmeticMinProbability : probability;
    return probability > kArithmeticMaxProbability ? kArithmeticMaxProbability : probability;
}
[[noreturn]] void throwArithmeticDamaged();
[[noreturn]] void throwArithmeticTruncated();
// "OXA-Abschluss stimmt nicht ueberein.": input left over or code != low at the end.
[[noreturn]] void throwArithmeticEndMismatch();

// Register-level steps for the codecs' hot loops, which keep low, high and
// code in locals instead of going through the classes below; the streams are
// the same. The caller sizes out for kArithmeticMaxBytesPerBit per decision.
[[gnu::always_inline]] inline void renormalizeEncoder(std::uint32_t& low, std::uint32_t& high,
                                                      std::uint8_t*& out) {
    while ((low ^ high) < (1u << 24)) {
        *out++ = static_cast<std::uint8_t>(low >> 24);
        low <<= 8;
        high = (high << 8) | 0xFF;
    }
}
[[gnu::always_inline]] inline void renormalizeDecoder(std::uint32_t& low, std::uint32_t& high, std::uint32_t& code,
                                                      const std::uint8_t*& in, const std::uint8_t* inEnd) {
    while ((low ^ high) < (1u << 24)) {
        if (in == inEnd) throwArithmeticTruncated();
        code = (code << 8) | *in++;
        low <<= 8;
        high = (high << 8) | 0xFF;
    }
}
// Writes the four flush bytes of low, most significant first; returns the end.
inline std::uint8_t* writeArithmeticFlush(std::uint32_t low, std::uint8_t* out) {
    for (std::size_t k = 0; k < kArithmeticFlushBytes; ++k) {
        *out++ = static_cast<std::uint8_t>(low >> 24);
        low <<= 8;
    }
    return out;
}
// The code register from the first four bytes, big-endian; fewer than four:
// "Ungueltiger OXA-Datenstrom.".
std::uint32_t readArithmeticCode(std::span<const std::uint8_t> input);
}  // namespace detail

class ArithmeticEncoder {
  public:
    ArithmeticEncoder() = default;

    // Reserves output capacity up front (callers know their input size).
    void reserve(std::size_t bytes) { output_.reserve(bytes); }

    // Codes one decision (0 or 1; any non-zero value counts as 1).
    void encodeBit(std::uint32_t bit, std::uint32_t probability) {
        const std::uint32_t split =
            detail::arithmeticSplit(low_, high_, detail::clampProbability(probability));
        if (bit)
            low_ = split + 1;
        else
            high_ = split;
        while ((low_ ^ high_) < (1u << 24)) {
            output_.push_back(static_cast<std::uint8_t>(low_ >> 24));
            low_ <<= 8;
            high_ = (high_ << 8) | 0xFF;
        }
    }

    // Bytes emitted so far, without the four flush bytes.
    std::size_t size() const { return output_.size(); }

    // Appends the four bytes of low and hands over the output; the encoder
    // is left empty and must not code further bits.
    std::vector<std::uint8_t> finish();

  private:
    std::uint32_t low_ = 0;
    std::uint32_t high_ = 0xFFFFFFFF;
    std::vector<std::uint8_t> output_;
};

class ArithmeticDecoder {
  public:
    // Reads the first four bytes as the code register; fewer than four:
    // "Ungueltiger OXA-Datenstrom.". The bytes must outlive the decoder.
    explicit ArithmeticDecoder(std::span<const std::uint8_t> input);
    explicit ArithmeticDecoder(const std::vector<std::uint8_t>& input)
        : ArithmeticDecoder(std::span<const std::uint8_t>(input)) {}
    ArithmeticDecoder(std::vector<std::uint8_t>&&) = delete;  // would dangle

    // Decodes one decision coded with the same probability.
    std::uint32_t decodeBit(std::uint32_t probability) {
        if (code_ < low_ || code_ > high_) detail::throwArithmeticDamaged();
        const std::uint32_t split =
            detail::arithmeticSplit(low_, high_, detail::clampProbability(probability));
        const std::uint32_t bit = code_ > split ? 1u : 0u;
        if (bit)
            low_ = split + 1;
        else
            high_ = split;
        while ((low_ ^ high_) < (1u << 24)) {
            if (position_ == input_.size()) detail::throwArithmeticTruncated();
            code_ = (code_ << 8) | input_[position_++];
            low_ <<= 8;
            high_ = (high_ << 8) | 0xFF;
        }
        return bit;
    }

    // The end check after the last decision: every input byte read and the
    // code register equal to low, else "OXA-Abschluss stimmt nicht ueberein.".
    void finish() const;

    std::uint64_t position() const { return position_; }

  private:
    friend struct ArithmeticDecoderTestPeer;  // tests set registers no stream can reach

    std::span<const std::uint8_t> input_;
    std::uint64_t position_ = 0;
    std::uint32_t low_ = 0;
    std::uint32_t high_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
};

}  // namespace oxa::advanced

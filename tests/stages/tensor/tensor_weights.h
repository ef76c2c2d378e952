// Fixed-seed weights shaped like trained ones for the tensor coder tests:
// normal-distributed values in every element layout, and quantised blocks
// made from them by round-to-nearest, so that the scales, sub-scales and
// quants look like those of a real model file.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stages/tensor/model_plan.h"

namespace oxa::test {

// A small deterministic generator (splitmix64) with Box-Muller normals, so
// that the weights are the same with every standard library.
class WeightSource {
  public:
    // The seed is the whole state, so equal seeds replay equal sequences, which lets each test
    // rebuild the same weights from a number alone.
    explicit WeightSource(std::uint64_t seed) : state_(seed) {}

    // Adds a fixed odd step to the state, then mixes the result with two xor-shift-multiply
    // rounds. All arithmetic is on unsigned 64-bit values and wraps modulo 2^64 by definition, so
    // any seed is usable.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    // Box-Muller from two uniforms. uniform adds 0.5 before dividing by 2^53, so u is never 0 and
    // log(u) stays finite. The result has mean 0 and standard deviation sigma. For example, u =
    // e^-2 and v = 0 give sigma * 2.
    double normal(double sigma) {
        const double u = uniform();
        const double v = uniform();
        return sigma * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
    // Keeps only the low 8 bits of the next output, so it consumes one step of the sequence like
    // next.
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

  private:
    // Copying a WeightSource copies its position, so the copy repeats the same values.
    std::uint64_t state_;
};

// Rebiases the float exponent from 127 to 15 and keeps the top 10 mantissa bits, rounding half up.
// Too-large values become signed infinity, and too-small values become subnormals or signed zero.
// For example, 1.0f has exponent field 127, which becomes 15, and mantissa 0, giving 0x3C00.
inline std::uint16_t toHalf(float value) {
    const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (f >> 16) & 0x8000;
    const int exponent = static_cast<int>((f >> 23) & 0xFF) - 127 + 15;
    std::uint32_t mantissa = f & 0x7FFFFF;
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00);
    // Subnormal result: the implicit 24th bit is restored and the mantissa is shifted right by 14
    // - exponent. Exponent 0 then shifts by 14, which turns M * 2^-38 into M / 2^14 units of
    // 2^-24.
    if (exponent <= 0) {
        // Exponent below -10 means the magnitude is under 2^-25, half the smallest subnormal, so
        // it rounds to signed zero.
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000;
        const unsigned shift = static_cast<unsigned>(14 - exponent);
        std::uint32_t half = mantissa >> shift;
        // Adds one when the highest dropped bit is set: round half up, not ties to even.
        if ((mantissa >> (shift - 1)) & 1) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000) ++half;  // round half up; a carry moves into the exponent
    return static_cast<std::uint16_t>(half);
}

// Subnormals decode as mantissa * 2^-24, and normals as (1024 + mantissa) * 2^(exponent - 25),
// which is the same as (1 + m/1024) * 2^(exponent - 15). For example, 0x3C00 decodes to 1024 *
// 2^-10 = 1.
inline float fromHalf(std::uint16_t h) {
    const int exponent = (h >> 10) & 31;
    const int mantissa = h & 1023;
    float value = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                : std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
    return (h & 0x8000) ? -value : value;
}

// Keeps the top 16 bits. Adding 0x7FFF plus the lowest kept bit rounds to nearest with ties to
// even. 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F820000 and then 0x3F82.
inline std::uint16_t toBfloat16(float value) {
    const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    return static_cast<std::uint16_t>((f + 0x7FFF + ((f >> 16) & 1)) >> 16);
}

// FP8 E4M3 (bias 7) and E5M2 (bias 15), rounded, saturating.
inline std::uint8_t toFp8(float value, int exponentBits, int mantissaBits) {
    // Gives bias 7 for 4 exponent bits and 15 for 5.
    const int bias = (1 << (exponentBits - 1)) - 1;
    const std::uint8_t sign = value < 0 ? 0x80 : 0;
    float a = std::fabs(value);
    // Both zeros return only the sign bit, since frexp below needs a nonzero magnitude for a
    // normal split.
    if (a == 0) return sign;
    int e = 0;
    const float m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    // frexp puts m in [0.5, 1), so the true significand is 2m in [1, 2) and the unbiased exponent
    // is e - 1.
    int exponent = e - 1 + bias;
    // The rounded fraction can reach 2^mantissaBits; that carry is handled in the branches below.
    int mantissa = static_cast<int>(std::lround((m * 2 - 1) * (1 << mantissaBits)));
    // Subnormal: the magnitude is counted directly in units of the smallest subnormal, 2^(1 - bias
    // - mantissaBits). If that count reaches the first normal, it becomes exponent 1, mantissa 0.
    // For E4M3, a = 2^-7 gives 2^-7 / 2^-9 = 4, so the field is 0x04.
    if (exponent <= 0) {
        mantissa = static_cast<int>(std::lround(a / std::ldexp(1.0f, 1 - bias - mantissaBits)));
        exponent = 0;
        if (mantissa >= (1 << mantissaBits)) exponent = 1, mantissa -= 1 << mantissaBits;
    } else if (mantissa == (1 << mantissaBits)) {
        ++exponent;
        mantissa = 0;
    }
    // The all-ones exponent field is never produced. Larger exponents become the largest code with
    // that exponent capped at 2^exponentBits - 2 and an all-ones mantissa: 14 and 7 for E4M3, 30
    // and 3 for E5M2.
    const int maxExponent = (1 << exponentBits) - 2;
    if (exponent > maxExponent) exponent = maxExponent, mantissa = (1 << mantissaBits) - 1;
    return static_cast<std::uint8_t>(sign | (exponent << mantissaBits) | mantissa);
}

// Little-endian: low byte first.
inline void appendLE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// count elements of an element layout (0 to 10) with normal values of sigma;
// the integer layouts get small normal integers, layout 0 text-like bytes.
inline std::vector<std::uint8_t> elementWeights(std::uint32_t layout, std::size_t count, std::uint64_t seed,
                                                double sigma = 0.05) {
    // Two normals are drawn per element whatever the layout. Element i therefore gets the same
    // underlying value x under every float layout for a given seed.
    WeightSource source(seed);
    std::vector<std::uint8_t> out;
    const auto id = static_cast<llm::TensorLayoutId>(layout);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = source.normal(sigma);
        // Drawn even when unused, keeping the stream aligned across layouts. For int8 the cast
        // keeps the low byte, so negatives appear in two's complement.
        const auto small = static_cast<std::int64_t>(std::lround(source.normal(20.0)));
        switch (id) {
            case llm::TensorLayoutId::f32: {
                const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(x));
                for (unsigned b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
                break;
            }
            case llm::TensorLayoutId::f16:
                appendLE16(out, toHalf(static_cast<float>(x)));
                break;
            case llm::TensorLayoutId::bf16:
                appendLE16(out, toBfloat16(static_cast<float>(x)));
                break;
            case llm::TensorLayoutId::f64: {
                const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
                for (unsigned b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
                break;
            }
            case llm::TensorLayoutId::int16:
            case llm::TensorLayoutId::int32:
            case llm::TensorLayoutId::int64: {
                // Width comes from the layout table. Casting the int64 to uint64 sign-extends, so
                // negative values fill the upper bytes with 0xFF.
                const unsigned bytes = llm::tensorLayout(layout).bytes;
                const auto bits = static_cast<std::uint64_t>(small);
                for (unsigned b = 0; b < bytes; ++b)
                    out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
                break;
            }
            case llm::TensorLayoutId::int8:
                out.push_back(static_cast<std::uint8_t>(small));
                break;
            case llm::TensorLayoutId::fp8E4M3:
                // Scaling by 20 turns the default sigma 0.05 into 1, so the FP8 codes spread over
                // several exponents rather than sitting in the subnormals.
                out.push_back(toFp8(static_cast<float>(x * 20), 4, 3));
                break;
            case llm::TensorLayoutId::fp8E5M2:
                out.push_back(toFp8(static_cast<float>(x * 20), 5, 2));
                break;
            default:
                // Any other id, including 0, repeats the pattern of this string every 32 elements.
                out.push_back(static_cast<std::uint8_t>("tensor header {\"dtype\": \"F16\"} "[i % 32]));
                break;
        }
    }
    return out;
}

namespace detail {

// Writes v as a little-endian half.
inline void pushHalf(std::vector<std::uint8_t>& out, float v) { appendLE16(out, toHalf(v)); }

// lround rounds halves away from zero before the clamp to [lo, hi]. Values outside the range
// saturate rather than wrap.
inline std::uint8_t clampQuant(double v, int lo, int hi) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(v)), lo, hi));
}

// Q4_K (and the 4-bit part of Q5_K): d, dmin, 12 scale bytes, 4-bit quants;
// returns the 5th bits for Q5_K.
inline std::array<std::uint8_t, 32> appendQ4KBlock(std::vector<std::uint8_t>& out, const double* x,
                                                   bool fiveBit) {
    // 16 quant levels (0 to 15) for Q4_K, 32 (0 to 31) for Q5_K.
    const int levels = fiveBit ? 31 : 15;
    double scale[8], minimum[8];
    // lo and hi start at 0, so every group range contains zero. minimum[g] = -lo and scale[g] are
    // therefore never negative.
    for (int g = 0; g < 8; ++g) {
        double lo = 0, hi = 0;
        for (int k = 0; k < 32; ++k) lo = std::min(lo, x[g * 32 + k]), hi = std::max(hi, x[g * 32 + k]);
        scale[g] = (hi - lo) / levels;
        minimum[g] = -lo;
    }
    const double maxScale = *std::max_element(scale, scale + 8);
    const double maxMin = *std::max_element(minimum, minimum + 8);
    // Dividing the largest group scale and minimum into 63 steps keeps every 6-bit sub-scale
    // within 0 to 63.
    const float d = static_cast<float>(maxScale / 63);
    const float dmin = static_cast<float>(maxMin / 63);
    // Sub-scales are fitted to the half-rounded d and dmin, the values a reader decodes, so half
    // rounding does not shift the groups.
    const float dq = fromHalf(toHalf(d));
    const float mq = fromHalf(toHalf(dmin));
    std::array<std::uint8_t, 8> sc{}, mn{};
    for (int g = 0; g < 8; ++g) {
        // An all-zero block gives dq = 0, and then all sub-scales are 0.
        sc[g] = dq > 0 ? clampQuant(scale[g] / dq, 0, 63) : 0;
        mn[g] = mq > 0 ? clampQuant(minimum[g] / mq, 0, 63) : 0;
    }
    pushHalf(out, d);
    pushHalf(out, dmin);
    // Each of the first four bytes holds sc[j] in bits 0-5 and the top two bits of sc[4+j] in bits
    // 6-7. The next four bytes do the same for the minima, and the last four hold the low nibbles
    // of sc[4+j] and mn[4+j].
    for (int j = 0; j < 4; ++j) out.push_back(static_cast<std::uint8_t>(sc[j] | ((sc[4 + j] >> 4) << 6)));
    for (int j = 0; j < 4; ++j) out.push_back(static_cast<std::uint8_t>(mn[j] | ((mn[4 + j] >> 4) << 6)));
    for (int j = 0; j < 4; ++j)
        out.push_back(static_cast<std::uint8_t>((sc[4 + j] & 15) | ((mn[4 + j] & 15) << 4)));
    std::array<std::uint8_t, 32> high{};
    std::uint8_t quants[128] = {};
    for (int g = 0; g < 8; ++g) {
        // The quant is chosen so that x ≈ step * q - mq * mn[g], the group's decoded value.
        const double step = dq * sc[g];
        for (int k = 0; k < 32; ++k) {
            const std::uint8_t q = step > 0 ? clampQuant((x[g * 32 + k] + mq * mn[g]) / step, 0, levels) : 0;
            // Groups 2j and 2j+1 share 32 bytes at offset 32j, with the even group in the low
            // nibble. For example, g = 3, k = 5 goes to the high nibble of byte 37.
            quants[(g / 2) * 32 + k] |= static_cast<std::uint8_t>((q & 15) << ((g % 2) * 4));
            // The fifth bit of element k of group g is stored at bit g of high[k]. It can only be
            // set when levels is 31.
            if (q & 16) high[k] |= static_cast<std::uint8_t>(1u << g);
        }
    }
    // In Q5_K the 32 high-bit bytes precede the 128 nibble bytes.
    if (fiveBit) out.insert(out.end(), high.begin(), high.end());
    out.insert(out.end(), quants, quants + 128);
    return high;
}

}  // namespace detail

// count blocks of a quantised layout (16 to 25) made from normal weights.
inline std::vector<std::uint8_t> blockWeights(std::uint32_t layout, std::size_t count, std::uint64_t seed,
                                              double sigma = 0.02) {
    using detail::clampQuant;
    using detail::pushHalf;
    // Each block draws perBlock normals. The K layouts that make random scale bytes draw further
    // values from the same source, so the block order matters.
    WeightSource source(seed);
    const std::uint32_t perBlock = llm::tensorLayout(layout).elementsPerBlock;
    std::vector<std::uint8_t> out;
    std::vector<double> x(perBlock);
    for (std::size_t b = 0; b < count; ++b) {
        for (auto& v : x) v = source.normal(sigma);
        // lo and hi start at 0, so [lo, hi] always contains zero; amax is the largest magnitude.
        double amax = 0, lo = 0, hi = 0;
        for (double v : x) amax = std::max(amax, std::fabs(v)), lo = std::min(lo, v), hi = std::max(hi, v);
        // Remembered so that the block can be resized to its table size at the end.
        const std::size_t start = out.size();
        switch (static_cast<llm::TensorLayoutId>(layout)) {
            case llm::TensorLayoutId::q8_0: {
                // Symmetric: the largest magnitude maps to ±127. The quants use the unrounded
                // float d, not its half form.
                const float d = static_cast<float>(amax / 127);
                pushHalf(out, d);
                for (double v : x)
                    out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(v / d))));
                break;
            }
            case llm::TensorLayoutId::q4_0:
            case llm::TensorLayoutId::q5_0: {
                const bool five = layout == static_cast<std::uint32_t>(llm::TensorLayoutId::q5_0);
                // Quants are offset by 8 (or 16). With d = amax/8, x = -amax gives 0 and x = amax
                // gives 16, which is clamped to 15.
                const float d = static_cast<float>(amax / (five ? 16 : 8));
                pushHalf(out, d);
                std::uint8_t q[32];
                for (int i = 0; i < 32; ++i) q[i] = clampQuant(x[i] / d + (five ? 16 : 8), 0, five ? 31 : 15);
                if (five) {
                    std::uint32_t high = 0;
                    // The fifth bits form a little-endian 32-bit word, with element i at bit i.
                    for (int i = 0; i < 32; ++i) high |= std::uint32_t{(q[i] >> 4) & 1u} << i;
                    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(high >> (8 * i)));
                }
                // Byte i holds element i in the low nibble and element i+16 in the high nibble.
                for (int i = 0; i < 16; ++i)
                    out.push_back(static_cast<std::uint8_t>((q[i] & 15) | ((q[i + 16] & 15) << 4)));
                break;
            }
            case llm::TensorLayoutId::q4_1:
            case llm::TensorLayoutId::q5_1: {
                const bool five = layout == static_cast<std::uint32_t>(llm::TensorLayoutId::q5_1);
                // Asymmetric: hi - lo is split into 15 or 31 steps, lo is stored as the second
                // half, and q = (x - lo) / d.
                const float d = static_cast<float>((hi - lo) / (five ? 31 : 15));
                pushHalf(out, d);
                pushHalf(out, static_cast<float>(lo));
                std::uint8_t q[32];
                for (int i = 0; i < 32; ++i) q[i] = clampQuant((x[i] - lo) / d, 0, five ? 31 : 15);
                if (five) {
                    std::uint32_t high = 0;
                    for (int i = 0; i < 32; ++i) high |= std::uint32_t{(q[i] >> 4) & 1u} << i;
                    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(high >> (8 * i)));
                }
                for (int i = 0; i < 16; ++i)
                    out.push_back(static_cast<std::uint8_t>((q[i] & 15) | ((q[i + 16] & 15) << 4)));
                break;
            }
            case llm::TensorLayoutId::q4_K:
                detail::appendQ4KBlock(out, x.data(), false);
                break;
            case llm::TensorLayoutId::q5_K:
                detail::appendQ4KBlock(out, x.data(), true);
                break;
            // The scale bytes come from the generator, with the low nibble in 8 to 13 and the high
            // nibble in 2 to 5, and are not fitted to x.
            case llm::TensorLayoutId::q2_K: {
                // 16 scale bytes (4-bit scale and minimum), 64 bytes of 2-bit quants, d, dmin.
                for (int i = 0; i < 16; ++i)
                    out.push_back(
                        static_cast<std::uint8_t>((source.next() % 6 + 8) | ((source.next() % 4 + 2) << 4)));
                // x / (amax/2) + 1.5 maps [-amax, amax] to [-0.5, 3.5], which rounds into 0 to 3.
                // Element 4i+k goes to bits 2k of byte i.
                for (int i = 0; i < 64; ++i) {
                    std::uint8_t v = 0;
                    for (int k = 0; k < 4; ++k)
                        v |= static_cast<std::uint8_t>(clampQuant(x[i * 4 + k] / (amax / 2) + 1.5, 0, 3)
                                                       << (2 * k));
                    out.push_back(v);
                }
                // d and dmin are derived from amax alone, not from the scale bytes.
                pushHalf(out, static_cast<float>(amax / 24));
                pushHalf(out, static_cast<float>(amax / 48));
                break;
            }
            // Each high-bit byte is the AND of two draws, so each bit is set with probability
            // about 1/4.
            case llm::TensorLayoutId::q3_K: {
                // 32 bytes of high bits, 64 bytes of 2-bit quants, 12 scale bytes, d.
                for (int i = 0; i < 32; ++i)
                    out.push_back(static_cast<std::uint8_t>(source.next() & source.next()));
                for (int i = 0; i < 64; ++i) {
                    std::uint8_t v = 0;
                    for (int k = 0; k < 4; ++k)
                        v |= static_cast<std::uint8_t>(clampQuant(x[i * 4 + k] / (amax / 2) + 1.5, 0, 3)
                                                       << (2 * k));
                    out.push_back(v);
                }
                // Both nibbles of each scale byte are equal, at 8 + k for k in 0 to 4, so the
                // bytes range from 0x88 to 0xCC.
                for (int i = 0; i < 12; ++i)
                    out.push_back(static_cast<std::uint8_t>(0x88 + (source.next() % 5) * 0x11));
                pushHalf(out, static_cast<float>(amax / 128));
                break;
            }
            case llm::TensorLayoutId::q6_K: {
                // 128 bytes of low nibbles, 64 bytes of high 2-bit parts, 16 signed scales, d.
                std::uint8_t q[256];
                // Maps [-amax, amax] to [1, 63] around 32.
                for (int i = 0; i < 256; ++i) q[i] = clampQuant(x[i] / amax * 31 + 32, 0, 63);
                for (int i = 0; i < 128; ++i)
                    out.push_back(static_cast<std::uint8_t>((q[i] & 15) | ((q[i + 128] & 15) << 4)));
                // Bits 4-5 of q[i + 64k] go to bits 2k of byte i.
                for (int i = 0; i < 64; ++i) {
                    std::uint8_t v = 0;
                    for (int k = 0; k < 4; ++k)
                        v |= static_cast<std::uint8_t>((q[i + 64 * k] >> 4) << (2 * k));
                    out.push_back(v);
                }
                // Signed scales are drawn around 24 with sigma 8 and stored as bytes.
                for (int i = 0; i < 16; ++i)
                    out.push_back(static_cast<std::uint8_t>(std::lround(source.normal(8)) + 24));
                pushHalf(out, static_cast<float>(amax / 31 / 24));
                break;
            }
            // Nothing is written here, so the resize below fills the block with zeros.
            default:
                break;
        }
        // Forces each block to its table size, zero-padding if less was written and truncating if
        // more. The result is therefore count times that size.
        out.resize(start + llm::tensorLayout(layout).bytes);
    }
    return out;
}

// Weights of any layout: elements or blocks, as many as fill up to `bytes`
// (rounded down to whole elements or blocks, at least one).
inline std::vector<std::uint8_t> layoutWeights(std::uint32_t layout, std::size_t bytes, std::uint64_t seed) {
    const auto& info = llm::tensorLayout(layout);
    // For example, f32 (4 bytes) with bytes = 10 gives 2 elements, and bytes = 2 still gives 1.
    const std::size_t count = std::max<std::size_t>(1, bytes / info.bytes);
    // Ids at or above kFirstBlockLayoutId are built as blocks; lower ids are built as single
    // elements.
    return layout >= llm::kFirstBlockLayoutId ? blockWeights(layout, count, seed)
                                              : elementWeights(layout, count, seed);
}

}  // namespace oxa::test

// Filters 9 to 12. The loops work on 64-bit words (loaded with memcpy, so any
// alignment is fine) and finish with a byte loop; the compiler widens the
// complement and mask loops to vector registers. The result equals the
// byte-wise definition for every length.
#include "codecs/filters/byte_filters.h"

#include <cstring>
#include <utility>

#include "codecs/filters/filter_ids.h"

namespace oxa::advanced {

namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// out[i] = in[i] XOR pattern byte, 64 bits at a time.
void xorWith(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t mask) {
    const std::uint64_t pattern = 0x0101010101010101ull * mask;
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) store64(out + i, load64(in + i) ^ pattern);
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ mask);
}

}  // namespace

std::vector<std::uint8_t> reverseBytes(std::span<const std::uint8_t> input) {
    const std::size_t n = input.size();
    std::vector<std::uint8_t> out(n);
    const std::uint8_t* in = input.data();
    // Output word at i holds the input word that ends at n - i, byte-reversed.
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) store64(out.data() + i, __builtin_bswap64(load64(in + n - i - 8)));
    for (; i < n; ++i) out[i] = in[n - 1 - i];
    return out;
}

std::vector<std::uint8_t> invertBytes(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out(input.size());
    xorWith(input.data(), out.data(), input.size(), 0xFF);
    return out;
}

std::vector<std::uint8_t> xorBytes(std::span<const std::uint8_t> input, std::uint8_t mask) {
    std::vector<std::uint8_t> out(input.size());
    xorWith(input.data(), out.data(), input.size(), mask);
    return out;
}

std::vector<std::uint8_t> swapWordBytes(std::span<const std::uint8_t> input, std::uint32_t width) {
    checkWordWidth(width);
    const std::size_t n = input.size();
    std::vector<std::uint8_t> out(input.begin(), input.end());
    std::uint8_t* p = out.data();
    const std::size_t whole = n - n % width;
    std::size_t i = 0;
    switch (width) {
        case 2:
            // Four 16-bit words per 64-bit step: swap the bytes of each pair.
            for (; whole - i >= 8; i += 8) {
                const std::uint64_t v = load64(p + i);
                store64(p + i, ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull));
            }
            for (; i < whole; i += 2) std::swap(p[i], p[i + 1]);
            break;
        case 4:
            for (; whole - i >= 8; i += 8) {
                const std::uint64_t v = __builtin_bswap64(load64(p + i));
                store64(p + i, (v << 32) | (v >> 32));
            }
            for (; i < whole; i += 4) {
                std::uint32_t v;
                std::memcpy(&v, p + i, 4);
                v = __builtin_bswap32(v);
                std::memcpy(p + i, &v, 4);
            }
            break;
        case 8:
            for (; i < whole; i += 8) store64(p + i, __builtin_bswap64(load64(p + i)));
            break;
        default:  // width 1: nothing moves
            break;
    }
    return out;
}

}  // namespace oxa::advanced

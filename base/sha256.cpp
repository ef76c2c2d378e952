// SHA-256 compression, streaming update and finish. Two compression
// implementations: the x86 SHA extensions (chosen once at start-up when the
// processor has them) and a portable one that runs everywhere.
#include "base/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define OXA_SHA256_X86 1
#else
#define OXA_SHA256_X86 0
#endif

namespace oxa {
namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t loadBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

using BlocksFunction = void (*)(uint32_t*, const uint8_t*, size_t);

bool detectHardware() {
#if OXA_SHA256_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool sha = (b & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

// Chosen on first use (function-local statics), so hashing from another
// file's static initialiser is safe too.
bool hardwareAvailable() {
    static const bool available = detectHardware();
    return available;
}

BlocksFunction chosenBlocks() {
    static const BlocksFunction chosen =
        hardwareAvailable() ? &detail::sha256BlocksHardware : &detail::sha256BlocksPortable;
    return chosen;
}

constinit std::atomic<bool> forcePortable{false};

}  // namespace

namespace detail {

void sha256BlocksPortable(uint32_t* state, const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += kSha256BlockBytes) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = loadBE32(blocks + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
            const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if OXA_SHA256_X86
// Measured with `oxa-bench sha256 256 5` on an AMD EPYC build machine (busy):
// about 1.4-1.5 GB/s, 1.0-1.2x OpenSSL's EVP SHA-256; the portable path
// reaches about 0.13-0.14x.
// The SHA extensions keep the state as two vectors ABEF and CDGH and do two
// rounds per sha256rnds2; message words are kept four to a vector and
// extended with sha256msg1/sha256msg2. Each group below is four rounds.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256BlocksHardware(uint32_t* state, const uint8_t* blocks,
                                                                      size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i* k = reinterpret_cast<const __m128i*>(kRoundConstants);

    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    for (; count > 0; --count, blocks += kSha256BlockBytes) {
        const __m128i abefSaved = state0;
        const __m128i cdghSaved = state1;
        __m128i m[4];

// Group g: rounds 4g..4g+3 with message vector m[g % 4]; meanwhile the
// vectors for later groups are extended (msg2 completes group g+1's words,
// msg1 starts group g+3's).
#define OXA_SHA256_GROUP(g)                                                                               \
    do {                                                                                                  \
        if ((g) < 4)                                                                                      \
            m[(g) % 4] = _mm_shuffle_epi8(                                                                \
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * (g))), byteSwap);          \
        __m128i msg = _mm_add_epi32(m[(g) % 4], _mm_loadu_si128(k + (g)));                                \
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                              \
        if ((g) >= 3 && (g) <= 14) {                                                                      \
            const __m128i t = _mm_alignr_epi8(m[(g) % 4], m[((g) + 3) % 4], 4);                           \
            m[((g) + 1) % 4] = _mm_add_epi32(m[((g) + 1) % 4], t);                                        \
            m[((g) + 1) % 4] = _mm_sha256msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]);                        \
        }                                                                                                 \
        msg = _mm_shuffle_epi32(msg, 0x0E);                                                               \
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                              \
        if ((g) >= 1 && (g) <= 12) m[((g) + 3) % 4] = _mm_sha256msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]); \
    } while (0)

        OXA_SHA256_GROUP(0);
        OXA_SHA256_GROUP(1);
        OXA_SHA256_GROUP(2);
        OXA_SHA256_GROUP(3);
        OXA_SHA256_GROUP(4);
        OXA_SHA256_GROUP(5);
        OXA_SHA256_GROUP(6);
        OXA_SHA256_GROUP(7);
        OXA_SHA256_GROUP(8);
        OXA_SHA256_GROUP(9);
        OXA_SHA256_GROUP(10);
        OXA_SHA256_GROUP(11);
        OXA_SHA256_GROUP(12);
        OXA_SHA256_GROUP(13);
        OXA_SHA256_GROUP(14);
        OXA_SHA256_GROUP(15);
#undef OXA_SHA256_GROUP

        state0 = _mm_add_epi32(state0, abefSaved);
        state1 = _mm_add_epi32(state1, cdghSaved);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}
#else
void sha256BlocksHardware(uint32_t* state, const uint8_t* blocks, size_t count) {
    sha256BlocksPortable(state, blocks, count);
}
#endif

bool sha256HardwareAvailable() { return hardwareAvailable(); }

void setSha256ForcePortable(bool force) { forcePortable.store(force, std::memory_order_relaxed); }

bool sha256UsesHardware() { return hardwareAvailable() && !forcePortable.load(std::memory_order_relaxed); }

void sha256Blocks(uint32_t* state, const uint8_t* blocks, size_t count) {
    if (forcePortable.load(std::memory_order_relaxed))
        sha256BlocksPortable(state, blocks, count);
    else
        chosenBlocks()(state, blocks, count);
}

}  // namespace detail

void Sha256::update(const void* data, uint64_t length) {
    if (length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    byteCount += length;
    if (buffered > 0) {
        const uint64_t take = std::min<uint64_t>(kSha256BlockBytes - buffered, length);
        std::memcpy(buffer.data() + buffered, in, take);
        buffered += take;
        in += take;
        length -= take;
        if (buffered < kSha256BlockBytes) return;
        detail::sha256Blocks(state.data(), buffer.data(), 1);
        buffered = 0;
    }
    const uint64_t wholeBlocks = length / kSha256BlockBytes;
    if (wholeBlocks > 0) {
        detail::sha256Blocks(state.data(), in, wholeBlocks);
        in += wholeBlocks * kSha256BlockBytes;
        length -= wholeBlocks * kSha256BlockBytes;
    }
    if (length > 0) std::memcpy(buffer.data(), in, length);
    buffered = length;
}

Digest sha256Final(const Sha256& state) {
    Sha256 copy = state;
    const uint64_t bitLength = state.byteCount * 8;
    // 0x80, zeros up to 56 bytes into a block, then the bit length big-endian.
    uint8_t padding[kSha256BlockBytes + 8] = {0x80};
    const uint64_t zeros = (copy.buffered < 56 ? 56 : 120) - copy.buffered - 1;
    uint64_t padBytes = 1 + zeros;
    for (int i = 7; i >= 0; --i) padding[padBytes++] = uint8_t(bitLength >> (8 * i));
    copy.update(padding, padBytes);
    Digest digest;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = uint8_t(copy.state[i] >> 24);
        digest[4 * i + 1] = uint8_t(copy.state[i] >> 16);
        digest[4 * i + 2] = uint8_t(copy.state[i] >> 8);
        digest[4 * i + 3] = uint8_t(copy.state[i]);
    }
    return digest;
}

Digest sha256(const void* data, uint64_t length) {
    Sha256 state;
    state.update(data, length);
    return sha256Final(state);
}

void sha256Block(Sha256& state, const uint8_t* block) { detail::sha256Blocks(state.state.data(), block, 1); }

std::string toHex(const Digest& digest) {
    static constexpr char kAlphabet[] = "0123456789abcdef";
    std::string text(2 * digest.size(), '\0');
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kAlphabet[digest[i] >> 4];
        text[2 * i + 1] = kAlphabet[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace oxa

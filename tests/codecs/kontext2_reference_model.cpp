// Literal "Kontext-2" model and arithmetic coder, one step after the other.
#include "kontext2_reference_model.h"

#include <stdexcept>

namespace oxa::test {
namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Mixes all 32 bits of x with xor-shifts and odd multipliers. The first stage hashes the last two
// and the last four bytes with it.
u32 hash32(u32 x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// A probability of a 1 bit, in units of 1/65536, stays within [16, 65520], so a wrong guess costs
// at most log2(65536 / 16) = 12 bits.
u32 clamp(u64 p) {
    if (p < 16) return 16;
    if (p > 65520) return 65520;
    return static_cast<u32>(p);
}

// v moves towards bit ? 65535 : 1 with shift s and rounding r.
void moveTowards(u16& v, u32 bit, int s, u32 r) {
    // Adding r rounds the step up, so v reaches the target exactly instead of stalling. From
    // 0x8000 with s = 4 and r = 15, a 1 bit adds (32767 + 15) >> 4 = 2048.
    const u32 target = bit ? 65535u : 1u;
    if (target >= v)
        v = static_cast<u16>(v + ((target - v + r) >> s));
    else
        v = static_cast<u16>(v - ((v - target + r) >> s));
}

// error follows, by 1/64 per step rounded up, how far q was from the coded bit: 65536 - q for a 1
// and q for a 0.
void moveError(u32& error, u32 q, u32 bit) {
    const u32 t = bit ? 65536u - q : q;
    if (t >= error)
        error += (t - error + 63) >> 6;
    else
        error -= (error - t + 63) >> 6;
}

// The first stage: the OXA-1 model.
struct FirstStage {
    // Indexed by the partial-byte node alone, 1 to 255.
    std::vector<u16> order0 = std::vector<u16>(256, 0x8000);
    std::vector<u16> order1 = std::vector<u16>(65536, 0x8000);
    std::vector<u16> order2 = std::vector<u16>(u32{1} << 19, 0x8000);
    std::vector<u16> order4 = std::vector<u16>(u32{1} << 19, 0x8000);
    // For a hash of the last four bytes, holds one past the position that followed them; 0 marks
    // an empty slot.
    std::vector<u32> match = std::vector<u32>(u32{1} << 18, 0);
    // One row per weight set: the bit index, plus 8 while a match guess is active.
    u32 error[16][5];
    // The last four coded bytes, with the newest in the low byte.
    u32 history = 0;
    u32 node = 1;
    u32 bitIndex = 0;
    int predictedByte = -1;
    u32 hash2 = 0;
    u32 hash4 = 0;
    // What the last prediction used.
    u32 inputs[5] = {};
    u32 set = 0;
    u32 i0 = 0, i1 = 0, i2 = 0, i4 = 0;

    FirstStage() {
        for (int s = 0; s < 16; ++s)
            for (int i = 0; i < 5; ++i) error[s][i] = 0x4000;
    }

    // Encoder and decoder both pass all bytes coded so far, so their tables stay equal. The slot
    // holds only a hash, so the four bytes before q are compared before the guess is taken.
    void byteStart(const std::vector<u8>& data) {
        const u64 len = data.size();
        node = 1;
        bitIndex = 0;
        predictedByte = -1;
        hash2 = hash32(history & 0xFFFF);
        hash4 = hash32(history);
        if (len >= 4) {
            const u32 slot = hash4 & 0x3FFFF;
            const u32 e = match[slot];
            if (e != 0) {
                const u64 q = u64{e} - 1;
                if (q >= 4 && q < len && data[q - 4] == data[len - 4] && data[q - 3] == data[len - 3] &&
                    data[q - 2] == data[len - 2] && data[q - 1] == data[len - 1])
                    predictedByte = data[q];
            }
            match[slot] = static_cast<u32>(len + 1);
        }
    }

    // The match input counts only while the bits seen agree with the guess. At bit index 3 with
    // node 0b1101, the seen bits 13 - 8 = 5 must equal the guess's top three bits. Weights are
    // 2^21 / (error + 256), which is 126 at the starting error.
    u32 predict() {
        i0 = node;
        i1 = (history & 0xFF) * 256 + node;
        i2 = ((node * 0xFFFF79B1u) ^ hash2) & 0x7FFFF;
        i4 = ((node * 0x3CA6Bu) ^ hash4) & 0x7FFFF;
        inputs[0] = order0[i0];
        inputs[1] = order1[i1];
        inputs[2] = order2[i2];
        inputs[3] = order4[i4];
        bool active = predictedByte >= 0;
        if (active && bitIndex > 0)
            active = (static_cast<u32>(predictedByte) >> (8 - bitIndex)) == node - (u32{1} << bitIndex);
        if (active)
            inputs[4] = ((static_cast<u32>(predictedByte) >> (7 - bitIndex)) & 1) != 0 ? 0xFFC0 : 0x40;
        else
            inputs[4] = 0x8000;
        set = active ? bitIndex + 8 : bitIndex;
        u64 numerator = 0, denominator = 0;
        for (int i = 0; i < (active ? 5 : 4); ++i) {
            const u32 weight = 0x200000u / (error[set][i] + 256u);
            numerator += u64{weight} * inputs[i];
            denominator += weight;
        }
        return clamp(numerator / denominator);
    }

    // Must follow predict for the same bit, because it reuses the saved indices. After eight bits,
    // node is 256 plus the byte.
    void update(u32 bit) {
        for (int i = 0; i < 5; ++i) moveError(error[set][i], inputs[i], bit);
        moveTowards(order0[i0], bit, 6, 63);
        moveTowards(order1[i1], bit, 5, 31);
        moveTowards(order2[i2], bit, 4, 15);
        moveTowards(order4[i4], bit, 4, 15);
        node = node * 2 + bit;
        bitIndex += 1;
        if (bitIndex == 8) history = (history << 8) | (node & 0xFF);
    }
};

constexpr u64 kP = 0x100000001B3ull;

u64 power(u64 base, int n) {
    u64 r = 1;
    for (int k = 0; k < n; ++k) r *= base;
    return r;
}

struct Model {
    FirstStage first;
    std::vector<u16> context[3] = {std::vector<u16>(u32{1} << 18, 0x8000),
                                   std::vector<u16>(u32{1} << 18, 0x8000),
                                   std::vector<u16>(u32{1} << 18, 0x8000)};
    // Each rolling hash sums its last span bytes times kP to the power of their age, so the
    // outgoing byte is removed with one multiplication.
    u64 rolling[3] = {0, 0, 0};
    const u64 removal[3] = {power(kP, 8), power(kP, 16), power(kP, 32)};
    const u64 span[3] = {8, 16, 32};
    u8 ring[32] = {};
    u64 k = 0;
    u32 error[8][4];
    u32 node = 1;
    u32 bitIndex = 0;
    // What the last prediction used.
    u32 q[4] = {};
    u32 slot[3] = {};

    Model() {
        for (int s = 0; s < 8; ++s)
            for (int i = 0; i < 4; ++i) error[s][i] = 0x4000;
    }

    static u32 indexOf(u64 h, u32 node) {
        const u64 m = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
        const u64 nodeMix = static_cast<u32>(node * 0xFFFF79B1u);
        return static_cast<u32>((m ^ (m >> 33) ^ nodeMix) & 0x3FFFF);
    }

    void byteStart(const std::vector<u8>& data) {
        node = 1;
        bitIndex = 0;
        first.byteStart(data);
    }

    // A context joins once its span has been seen. At k = 10 the 8-byte context is used and the
    // other two are not.
    bool used(int i) const { return k >= span[i]; }

    u32 predict() {
        q[0] = first.predict();
        for (int i = 0; i < 3; ++i) {
            slot[i] = indexOf(rolling[i], node);
            q[i + 1] = context[i][slot[i]];
        }
        const u32 set = bitIndex;
        u64 numerator = 0, denominator = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0 && !used(i - 1)) continue;
            const u32 weight = 0x200000u / (error[set][i] + 256u);
            numerator += u64{weight} * q[i];
            denominator += weight;
        }
        return clamp(numerator / denominator);
    }

    // The outgoing byte is read before the ring slot is overwritten. At k = 40, span 32 removes
    // byte 8 from slot 8.
    void update(u32 bit) {
        first.update(bit);
        const u32 set = bitIndex;
        // All four errors move, including those of contexts left out of the mix.
        for (int i = 0; i < 4; ++i) moveError(error[set][i], q[i], bit);
        for (int i = 0; i < 3; ++i)
            if (used(i)) moveTowards(context[i][slot[i]], bit, 4, 15);
        node = node * 2 + bit;
        bitIndex += 1;
        if (bitIndex == 8) {
            const u8 b = static_cast<u8>(node & 0xFF);
            rolling[0] = rolling[0] * kP + b;
            if (k >= 8) rolling[0] -= ring[(k - 8) % 32] * removal[0];
            rolling[1] = rolling[1] * kP + b;
            if (k >= 16) rolling[1] -= ring[(k - 16) % 32] * removal[1];
            rolling[2] = rolling[2] * kP + b;
            if (k >= 32) rolling[2] -= ring[k % 32] * removal[2];
            ring[k % 32] = b;
            k += 1;
        }
    }
};

// Bit 0 gets [low, mid] and bit 1 gets [mid + 1, high]. Over the full range with p = 0x8000, mid
// is 0x7FFFFFFF.
u32 split(u32 low, u32 high, u32 p) {
    const u64 product = u64{high - low} * (65536 - p);
    return low + static_cast<u32>(product >> 16);
}

}  // namespace

// The model sees only the bytes already coded, which is what the decoder has produced at the same
// point.
std::vector<std::uint8_t> referenceEncodeContext2(const std::vector<std::uint8_t>& input) {
    Model model;
    std::vector<u8> out;
    std::vector<u8> coded;
    u32 low = 0, high = 0xFFFFFFFF;
    for (const u8 byte : input) {
        model.byteStart(coded);
        for (int b = 0; b < 8; ++b) {
            const u32 bit = (byte >> (7 - b)) & 1;
            const u32 mid = split(low, high, model.predict());
            if (bit)
                low = mid + 1;
            else
                high = mid;
            // Once low and high share their top byte, that byte can no longer change, so it is
            // written out and high is refilled with ones.
            while ((low ^ high) < (u32{1} << 24)) {
                out.push_back(static_cast<u8>(low >> 24));
                low <<= 8;
                high = (high << 8) | 0xFF;
            }
            model.update(bit);
        }
        coded.push_back(byte);
    }
    // Flushing all four bytes of low lets the decoder finish with code equal to low.
    for (int n = 0; n < 4; ++n) {
        out.push_back(static_cast<u8>(low >> 24));
        low <<= 8;
    }
    return out;
}

std::vector<std::uint8_t> referenceDecodeContext2(const std::vector<std::uint8_t>& coded,
                                                  std::uint64_t decodedSize) {
    if (decodedSize > (u64{1} << 24)) throw std::runtime_error("Erweiterter OXA-Block zu gross.");
    if (coded.size() < 4) throw std::runtime_error("Ungueltiger OXA-Datenstrom.");
    u32 code = 0;
    for (int n = 0; n < 4; ++n) code = (code << 8) | coded[n];
    u64 position = 4;
    u32 low = 0, high = 0xFFFFFFFF;
    Model model;
    std::vector<u8> out;
    for (u64 i = 0; i < decodedSize; ++i) {
        model.byteStart(out);
        u32 byte = 0;
        for (int b = 0; b < 8; ++b) {
            const u32 p = model.predict();
            if (code < low || code > high) throw std::runtime_error("Beschaedigtes OXA-Intervall.");
            const u32 mid = split(low, high, p);
            // A code above mid lies in bit 1's part.
            const u32 bit = code > mid ? 1 : 0;
            if (bit)
                low = mid + 1;
            else
                high = mid;
            while ((low ^ high) < (u32{1} << 24)) {
                if (position >= coded.size()) throw std::runtime_error("OXA-Datenstrom ist abgeschnitten.");
                code = (code << 8) | coded[position++];
                low <<= 8;
                high = (high << 8) | 0xFF;
            }
            model.update(bit);
            byte = byte * 2 + bit;
        }
        out.push_back(static_cast<u8>(byte));
    }
    // The stream must be fully consumed, and the last bytes read must equal the flushed low.
    if (position != coded.size() || code != low)
        throw std::runtime_error("OXA-Abschluss stimmt nicht ueberein.");
    return out;
}

}  // namespace oxa::test

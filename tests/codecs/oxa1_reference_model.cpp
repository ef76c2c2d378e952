// Literal "OXA-1" model and arithmetic coder, one step after the other.
#include "oxa1_reference_model.h"

#include <stdexcept>

namespace oxa::test {
namespace {

// Scrambles a 32-bit value with alternating xor-shifts and multiplications; startByte feeds it the
// last two or four bytes to get the order-2 and order-4 hashes.
std::uint32_t mixHash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Bit-by-bit model: four context tables and a match table each give a 16-bit probability that the
// next bit is 1, and predict mixes them weighted by each input's running error; encoder and
// decoder must call startByte, then predict and update for each of the eight bits, in the same
// order.
struct Model {
    // 0x8000 is a probability of one half; entries stay within 1..65535 because adapt aims at 1 or
    // 65535.
    std::vector<std::uint16_t> order0 = std::vector<std::uint16_t>(256, 0x8000);
    std::vector<std::uint16_t> order1 = std::vector<std::uint16_t>(65536, 0x8000);
    std::vector<std::uint16_t> order2 = std::vector<std::uint16_t>(1u << 19, 0x8000);
    std::vector<std::uint16_t> order4 = std::vector<std::uint16_t>(1u << 19, 0x8000);
    // Each entry holds a byte position plus one, so 0 marks an empty entry.
    std::vector<std::uint32_t> match = std::vector<std::uint32_t>(1u << 18, 0);
    // Running error per input in 16 sets: bit index 0..7 without a match prediction and 8..15 with
    // one.
    std::uint32_t error[16][5];
    // The last four bytes, newest in the low byte.
    std::uint32_t history = 0;
    // A leading 1 followed by the bits of the current byte so far: below 256 during the byte, 256
    // + byte after the eighth bit.
    std::uint32_t node = 1;
    std::uint32_t bitIndex = 0;
    std::int32_t predicted = -1;
    std::uint32_t hash2 = 0;
    std::uint32_t hash4 = 0;
    // Per bit, kept between predict and update.
    std::uint32_t p[5] = {};
    std::uint32_t set = 0;
    std::uint32_t slot0 = 0, slot1 = 0, slot2 = 0, slot4 = 0;

    Model() {
        for (auto& s : error)
            for (auto& e : s) e = 0x4000;
    }

    void startByte(const std::vector<std::uint8_t>& data, std::uint64_t len) {
        node = 1;
        bitIndex = 0;
        predicted = -1;
        hash2 = mixHash(history & 0xFFFF);
        hash4 = mixHash(history);
        if (len >= 4) {
            std::uint32_t slot = hash4 & 0x3FFFF;
            std::uint32_t e = match[slot];
            if (e != 0) {
                // q is the position just after an earlier context with the same hash; q >= 4 keeps
                // data[q - 4] in range and q < len keeps data[q] in range.
                std::uint64_t q = std::uint64_t{e} - 1;
                if (q >= 4 && q < len) {
                    bool same = true;
                    // Checks that the four bytes before q really equal the last four, since
                    // different contexts can share a hash slot.
                    for (int k = 1; k <= 4; ++k)
                        if (data[q - k] != data[len - k]) same = false;
                    if (same) predicted = data[q];
                }
            }
            // Stores len + 1 so a later matching context predicts the byte that follows this one.
            match[slot] = static_cast<std::uint32_t>(len + 1);
        }
    }

    std::uint32_t predict() {
        slot0 = node;
        slot1 = (history & 0xFF) * 256 + node;
        slot2 = ((node * 0xFFFF79B1u) ^ hash2) & 0x7FFFF;
        slot4 = ((node * 0x3CA6Bu) ^ hash4) & 0x7FFFF;
        p[0] = order0[slot0];
        p[1] = order1[slot1];
        p[2] = order2[slot2];
        p[3] = order4[slot4];
        bool active = predicted >= 0;
        // The match input stays on only while the bits coded so far equal the top bits of the
        // predicted byte; after bits 1, 0, 1, node is 13 and 13 - 8 = 5 equals predicted >> 5 for
        // a predicted byte 101xxxxx.
        if (active && bitIndex > 0)
            active = (static_cast<std::uint32_t>(predicted) >> (8 - bitIndex)) == node - (1u << bitIndex);
        if (active)
            p[4] = ((static_cast<std::uint32_t>(predicted) >> (7 - bitIndex)) & 1) ? 0xFFC0 : 0x40;
        else
            p[4] = 0x8000;
        set = active ? bitIndex + 8 : bitIndex;
        const int used = active ? 5 : 4;
        std::uint64_t numerator = 0;
        std::uint64_t denominator = 0;
        for (int i = 0; i < used; ++i) {
            // Lower error gives more weight; since errors stay within 1..65535, each weight lies
            // between 31 and 8160, so the denominator is never 0.
            std::uint32_t weight = 0x200000u / (error[set][i] + 256u);
            numerator += std::uint64_t{weight} * p[i];
            denominator += weight;
        }
        std::uint64_t mixed = numerator / denominator;
        // Clamping keeps the mixed probability between 16 and 65520, so neither bit is ever
        // treated as certain.
        if (mixed < 16) mixed = 16;
        if (mixed > 65520) mixed = 65520;
        return static_cast<std::uint32_t>(mixed);
    }

    // Moves v toward 65535 or 1 by the distance plus r, shifted right by s; v = 0x8000, bit 1, s =
    // 4, r = 15 adds (32767 + 15) >> 4 = 2048.
    static void adapt(std::uint16_t& v, std::uint32_t bit, int s, std::uint32_t r) {
        std::uint32_t target = bit ? 65535 : 1;
        if (target >= v)
            v = static_cast<std::uint16_t>(v + ((target - v + r) >> s));
        else
            v = static_cast<std::uint16_t>(v - ((v - target + r) >> s));
    }

    void update(std::uint32_t bit) {
        for (int i = 0; i < 5; ++i) {
            // t is the distance between the bit and the input's prediction, p for a 0 and 65536 -
            // p for a 1; each error entry moves 1/64 of the way toward it, all five even when the
            // match input was off.
            std::uint32_t t = bit ? 65536 - p[i] : p[i];
            std::uint32_t& e = error[set][i];
            if (t >= e)
                e += (t - e + 63) >> 6;
            else
                e -= (e - t + 63) >> 6;
        }
        // Order 0 adapts slowest, orders 2 and 4 fastest.
        adapt(order0[slot0], bit, 6, 63);
        adapt(order1[slot1], bit, 5, 31);
        adapt(order2[slot2], bit, 4, 15);
        adapt(order4[slot4], bit, 4, 15);
        node = node * 2 + bit;
        bitIndex += 1;
        // After the eighth bit node is 256 + byte, and its low byte enters the history.
        if (bitIndex == 8) history = (history << 8) | (node & 0xFF);
    }
};

// Bit 0 gets [low, mid] and bit 1 gets (mid, high], with bit 0's share in proportion to 65536 - p.
std::uint32_t split(std::uint32_t low, std::uint32_t high, std::uint32_t p) {
    std::uint64_t product = std::uint64_t{high - low} * (65536 - p);
    return low + static_cast<std::uint32_t>(product >> 16);
}

}  // namespace

std::vector<std::uint8_t> referenceEncodeOxa1(const std::vector<std::uint8_t>& input) {
    Model model;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> history;
    std::uint32_t low = 0, high = 0xFFFFFFFF;
    for (std::size_t i = 0; i < input.size(); ++i) {
        model.startByte(history, history.size());
        for (int b = 0; b < 8; ++b) {
            std::uint32_t bit = (input[i] >> (7 - b)) & 1;
            std::uint32_t p = model.predict();
            std::uint32_t mid = split(low, high, p);
            if (bit)
                low = mid + 1;
            else
                high = mid;
            // While low and high share their top byte, that byte is settled: it is written out and
            // both bounds shift left, high filling with ones.
            while ((low ^ high) < (1u << 24)) {
                out.push_back(static_cast<std::uint8_t>(low >> 24));
                low <<= 8;
                high = (high << 8) | 0xFF;
            }
            model.update(bit);
        }
        history.push_back(input[i]);
    }
    // Four bytes of low end the stream; the decoder checks that its code equals low at the end.
    for (int k = 0; k < 4; ++k) {
        out.push_back(static_cast<std::uint8_t>(low >> 24));
        low <<= 8;
    }
    return out;
}

std::vector<std::uint8_t> referenceDecodeOxa1(const std::vector<std::uint8_t>& coded,
                                              std::uint64_t decodedSize) {
    // Blocks above 2^24 bytes are refused before any work.
    if (decodedSize > (std::uint64_t{1} << 24)) throw std::runtime_error("OXA-Block ist zu gross.");
    if (coded.size() < 4) throw std::runtime_error("Ungueltiger OXA-Datenstrom.");
    std::uint32_t code = 0;
    // The first four bytes fill the code register, matching the four bytes the encoder flushes at
    // its end.
    for (int k = 0; k < 4; ++k) code = (code << 8) | coded[k];
    std::uint64_t position = 4;
    std::uint32_t low = 0, high = 0xFFFFFFFF;
    Model model;
    std::vector<std::uint8_t> out;
    for (std::uint64_t i = 0; i < decodedSize; ++i) {
        model.startByte(out, out.size());
        for (int b = 0; b < 8; ++b) {
            std::uint32_t p = model.predict();
            // A code outside the interval cannot come from the encoder.
            if (code < low || code > high) throw std::runtime_error("Beschaedigtes OXA-Intervall.");
            std::uint32_t mid = split(low, high, p);
            // Ties go to 0, since bit 0 owns mid itself.
            std::uint32_t bit = code > mid ? 1 : 0;
            if (bit)
                low = mid + 1;
            else
                high = mid;
            while ((low ^ high) < (1u << 24)) {
                if (position >= coded.size()) throw std::runtime_error("OXA-Datenstrom ist abgeschnitten.");
                code = (code << 8) | coded[position++];
                low <<= 8;
                high = (high << 8) | 0xFF;
            }
            model.update(bit);
        }
        // The decoded byte is read back from the model's history, which update filled after the
        // eighth bit.
        out.push_back(static_cast<std::uint8_t>(model.history & 0xFF));
    }
    // Every byte must be consumed and the code must land on low, as the encoder's flush leaves it.
    if (position != coded.size() || code != low)
        throw std::runtime_error("OXA-Abschluss stimmt nicht ueberein.");
    return out;
}

}  // namespace oxa::test

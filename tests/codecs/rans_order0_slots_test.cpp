// The ANS-O0 decoder's slot table: symbol, frequency and bias per slot, and
// its byte-count bounds against the step they stand for, for every state of
// sampled slots of frequencies 1..4096.
#include "codecs/rans_order0_slots.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using oxa::advanced::AnsFrequencies;
using oxa::advanced::AnsO0Slots;
using oxa::advanced::buildAnsO0Slots;
using oxa::advanced::kAnsScale;
using oxa::advanced::kAnsScaleBits;
using oxa::advanced::kAnsStateLow;
using oxa::advanced::kAnsStateMax;

// Small frequencies (the only ones that can need two bytes), the edge at
// 16, odd and large ones; the rest of 4096 goes to symbol 255.
AnsFrequencies mixedFrequencies() {
    AnsFrequencies freq{};
    const std::uint32_t chosen[] = {1, 2, 3, 5, 7, 15, 16, 17, 255, 1000, 2047};
    std::uint32_t sum = 0;
    unsigned s = 3;
    for (std::uint32_t f : chosen) {
        freq[s] = f;
        sum += f;
        s += 19;
    }
    freq[255] = kAnsScale - sum;
    return freq;
}

// Checks the slots of a table: the records in slot order, and for the first,
// second and last slot of every symbol the bounds against y = xs * f + bias
// for every xs a state between symbols can have.
void checkSlots(const AnsFrequencies& freq) {
    auto slots = std::make_unique<AnsO0Slots>();
    buildAnsO0Slots(freq, *slots);
    std::uint32_t j = 0;
    for (unsigned s = 0; s < 256; ++s) {
        for (std::uint32_t bias = 0; bias < freq[s]; ++bias, ++j) {
            const auto& e = slots->slot[j];
            ASSERT_EQ(e.oneByteBelow & 0xFF, s) << j;
            ASSERT_EQ(e.freq, freq[s]) << j;
            ASSERT_EQ(e.bias, bias) << j;
            if (bias > 1 && bias + 1 != freq[s]) continue;
            for (std::uint32_t xs = kAnsStateLow >> kAnsScaleBits; xs <= kAnsStateMax >> kAnsScaleBits;
                 ++xs) {
                const std::uint32_t x = xs << kAnsScaleBits | j;  // the slot is the state's low 12 bits
                const std::uint64_t y = std::uint64_t{xs} * freq[s] + bias;
                ASSERT_EQ((x | 0xFFFu) < e.oneByteBelow, y < kAnsStateLow) << "slot " << j << " xs " << xs;
                ASSERT_EQ(xs < slots->twoBytesBelow[j], y < (kAnsStateLow >> 8))
                    << "slot " << j << " xs " << xs;
            }
        }
    }
    EXPECT_EQ(j, kAnsScale);
}

TEST(AnsO0Slots, MixedFrequencies) { checkSlots(mixedFrequencies()); }

TEST(AnsO0Slots, OneSymbolOfFrequency4096) {
    AnsFrequencies freq{};
    freq[0x41] = kAnsScale;
    auto slots = std::make_unique<AnsO0Slots>();
    buildAnsO0Slots(freq, *slots);
    // y = x: a single symbol never reads a byte.
    for (std::uint32_t j : {0u, 1u, 2048u, 4095u}) {
        EXPECT_EQ(slots->slot[j].oneByteBelow & 0xFF, 0x41u);
        EXPECT_EQ(slots->slot[j].freq, kAnsScale);
        EXPECT_EQ(slots->slot[j].bias, j);
        EXPECT_FALSE((kAnsStateLow | j | 0xFFFu) < slots->slot[j].oneByteBelow);
        EXPECT_FALSE((kAnsStateLow >> kAnsScaleBits) < slots->twoBytesBelow[j]);
    }
}

TEST(AnsO0Slots, FrequencyOneReadsAlwaysAndTwoBytesBelowTwoToTheFifteen) {
    AnsFrequencies freq{};
    freq[0] = 1;
    freq[1] = kAnsScale - 1;
    checkSlots(freq);
    auto slots = std::make_unique<AnsO0Slots>();
    buildAnsO0Slots(freq, *slots);
    EXPECT_EQ(slots->twoBytesBelow[0], 1u << 15);
    // The first bound, 2^23, is capped above every xs.
    EXPECT_EQ(slots->slot[0].oneByteBelow, oxa::advanced::kAnsO0BoundCap << kAnsScaleBits);
}

}  // namespace

// The ANS-O0 decoder's slot table: per slot the frequency, j - cum and the
// state bounds below which the step reads one or two bytes, so that the byte
// count is known as soon as the slot is, beside the multiply instead of
// after it.
#pragma once

#include <array>
#include <cstdint>

#include "codecs/rans_tables.h"

namespace oxa::advanced {

// Slot j of symbol s (cum(s) <= j < cum(s) + freq(s)). The step from state x
// is y = (x >> 12) * freq + bias, then one byte is read when y < 2^23 and a
// second when y < 2^15. With xs = x >> 12 that is xs < ceil((2^23 - bias) /
// freq) and xs < ceil((2^15 - bias) / freq). oneByteBelow holds the first
// bound shifted up by 12 (capped at 2^19, above every xs) with the symbol in
// its low byte, so that (x | 0xFFF) < oneByteBelow is the first test and the
// record's low byte is the symbol.
struct AnsO0Slot {
    std::uint16_t freq;
    std::uint16_t bias;  // j - cum(s)
    std::uint32_t oneByteBelow;
};
static_assert(sizeof(AnsO0Slot) == 8);
// States lie below 2^31, so xs below 2^19; the capped bound shifted by 12
// plus a symbol fits 32 bits.
inline constexpr std::uint32_t kAnsO0BoundCap = 1u << (31 - kAnsScaleBits);
static_assert((std::uint64_t{kAnsO0BoundCap} << kAnsScaleBits) + 0xFF <= 0xFFFFFFFFu);

struct AnsO0Slots {
    std::array<AnsO0Slot, kAnsScale> slot;
    // The second bound, at most 2^15; only frequencies below 16 make it
    // exceed 2^11 = the smallest xs.
    std::array<std::uint16_t, kAnsScale> twoBytesBelow;
};

// freq must sum to 4096 (a table readAnsTable accepted).
void buildAnsO0Slots(const AnsFrequencies& freq, AnsO0Slots& slots);

}  // namespace oxa::advanced

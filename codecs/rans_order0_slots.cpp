// Builds the ANS-O0 decoder's slot table with one division per symbol and
// bound: across a symbol's slots a bound drops by at most one.
#include "codecs/rans_order0_slots.h"

#include <algorithm>

namespace oxa::advanced {

namespace {

// ceil((limit - bias) / freq) for bias = 0..freq - 1 is ceil(limit / freq)
// while bias <= (limit + freq - 1) mod freq and one less after.
struct SlotBound {
    std::uint32_t first;
    std::uint32_t lastBiasAtFirst;
};

SlotBound slotBound(std::uint32_t limit, std::uint32_t freq) {
    const std::uint32_t numerator = limit + freq - 1;
    return {numerator / freq, numerator % freq};
}

}  // namespace

void buildAnsO0Slots(const AnsFrequencies& freq, AnsO0Slots& slots) {
    std::uint32_t j = 0;
    for (unsigned s = 0; s < 256; ++s) {
        const std::uint32_t f = freq[s];
        if (f == 0) continue;
        const SlotBound one = slotBound(kAnsStateLow, f);
        const SlotBound two = slotBound(kAnsStateLow >> 8, f);
        for (std::uint32_t bias = 0; bias < f; ++bias, ++j) {
            const std::uint32_t oneBound =
                std::min(one.first - std::uint32_t{bias > one.lastBiasAtFirst}, kAnsO0BoundCap);
            const std::uint32_t twoBound = two.first - std::uint32_t{bias > two.lastBiasAtFirst};
            // A frequency of 4096 has a single symbol; its u16 holds it.
            slots.slot[j] = {static_cast<std::uint16_t>(f), static_cast<std::uint16_t>(bias),
                             oneBound << kAnsScaleBits | s};
            slots.twoBytesBelow[j] = static_cast<std::uint16_t>(twoBound);
        }
    }
}

}  // namespace oxa::advanced

// "OXA-1" learning after a match prediction that fails at each bit position:
// the learning step works out per bit whether the match input was on from
// the predicted and the coded byte, so every position where the two part
// must give the reference model's stream, with and without vector learning.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/oxa1.h"
#include "oxa1_reference_model.h"
#include "oxa1_test_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A random block, then the block again with every 7th byte differing from
// the predicted one first in bit 7 - b (b = bits that still agree), then the
// block unchanged, so the match model predicts, breaks and recovers.
Bytes matchBreakingAt(std::uint32_t b) {
    const Bytes block = oxa::test::randomBytes(600, 100 + b);
    Bytes input = block;
    for (std::size_t k = 0; k < block.size(); ++k) {
        const std::uint8_t flip = k % 7 == 3 ? static_cast<std::uint8_t>(0x80u >> b) : 0;
        input.push_back(static_cast<std::uint8_t>(block[k] ^ flip));
    }
    input.insert(input.end(), block.begin(), block.end());
    return input;
}

TEST(Oxa1MatchBreak, EveryBitPositionCodesLikeTheReference) {
    struct RestoreVectorPath {
        ~RestoreVectorPath() { oxa::advanced::detail::setOxa1ForcePortable(false); }
    } restore;
    for (std::uint32_t b = 0; b < 8; ++b) {
        const Bytes input = matchBreakingAt(b);
        const Bytes reference = oxa::test::referenceEncodeOxa1(input);
        for (const bool portable : {false, true}) {
            oxa::advanced::detail::setOxa1ForcePortable(portable);
            const Bytes coded = oxa::advanced::encodeOxa1(input);
            EXPECT_EQ(coded, reference) << "bit " << b << (portable ? " portable" : " vector");
            EXPECT_EQ(oxa::advanced::decodeOxa1(coded, input.size()), input)
                << "bit " << b << (portable ? " portable" : " vector");
        }
    }
}

}  // namespace

// The CPU reference of the correction-word offload: one word per started
// 64 KiB block, equal to the protection layer's own block words.
#include "accel/gpu_offload.h"

#include <gtest/gtest.h>

#include "wrappers/block_ecc.h"

namespace oxa::gpu {
namespace {

TEST(CpuEccReference, OneWordPerStartedBlockEqualToTheBlockWords) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                                std::size_t{3 * 65536 + 17}}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        const std::vector<std::uint8_t> words = cpuEccReference(data);
        ASSERT_EQ(words.size(), 4 * ((n + 65535) / 65536));
        for (std::size_t b = 0; b * 65536 < n; ++b) {
            const std::size_t length = std::min<std::size_t>(65536, n - b * 65536);
            EXPECT_EQ(protection::loadEccWord(words.data() + 4 * b),
                      protection::computeBlockEccReference(data.data() + b * 65536, length));
        }
    }
}

TEST(TryGpuEcc, NoSessionAndUnknownModesAnswerFalse) {
    std::vector<std::uint8_t> data(1 << 20, 7), out;
    EXPECT_FALSE(tryGpuEcc(data, out, 0));  // no operation, so no current session
    EXPECT_FALSE(tryGpuEcc(data, out, 2));
}

}  // namespace
}  // namespace oxa::gpu

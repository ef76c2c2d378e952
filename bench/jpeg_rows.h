// oxa-bench jpeg FILE...: per JPEG its size, the recipe's size and share,
// encode and restore speed on one core, the speed of findJpegEnd, and beside
// them xz -9e and brotli -q 11 on the same file.
#pragma once

#include <cstdint>
#include <vector>

namespace oxa::bench {

struct JpegRowFigures {
    std::uint64_t jpegBytes = 0;
    std::uint64_t recipeBytes = 0;
    double encodeMBps = 0;
    double restoreMBps = 0;
    double findEndMBps = 0;
};

// Measures one image (best of rounds, CPU time of the calling thread);
// throws the recipe's refusal for a JPEG it does not take.
JpegRowFigures measureJpeg(const std::vector<std::uint8_t>& jpeg, int rounds);

}  // namespace oxa::bench

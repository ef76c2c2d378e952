// Order-0 and order-1 entropy estimates and the search's minimum saving.
#include "codecs/search/entropy_estimates.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace oxa {

namespace {

// log2(e) / 2: what the estimate charges for every (context, byte) pair the
// model has to learn.
constexpr double kCostPerDistinctPair = 0.7213475204444817;
constexpr std::size_t kShortestOrder1Block = 128;

}  // namespace

double entropyBytes(const std::vector<std::uint8_t>& data) {
    if (data.empty()) return 0.0;
    std::array<std::uint64_t, 256> counts{};
    for (std::uint8_t b : data) ++counts[b];
    const double n = static_cast<double>(data.size());
    double bits = 0.0;
    for (std::uint64_t c : counts)
        if (c > 0) bits += static_cast<double>(c) * std::log2(n / static_cast<double>(c));
    // The sum is in bits, and 0.125 turns it into bytes. For "aabb", n is 4 and each count is 2,
    // so bits = 2·1 + 2·1 = 4 and the result is 0.5 bytes.
    return bits * 0.125;
}

double estimateOrder1Entropy(const std::vector<std::uint8_t>& data) {
    if (data.size() < kShortestOrder1Block) return entropyBytes(data);
    std::array<std::array<std::uint32_t, 256>, 16> counts{};
    std::array<std::uint64_t, 16> totals{};
    std::uint64_t distinctPairs = 0;
    unsigned context = 0;
    for (std::uint8_t b : data) {
        // The first time a pair occurs it raises distinctPairs, and each such pair later costs
        // kCostPerDistinctPair. The first byte is counted under context 0.
        if (counts[context][b]++ == 0) ++distinctPairs;
        ++totals[context];
        // The next byte's context is the high nibble of this one, so 16 context tables suffice.
        context = b >> 4;
    }
    double bits = 0.0;
    for (unsigned ctx = 0; ctx < 16; ++ctx) {
        const double total = static_cast<double>(totals[ctx]);
        for (std::uint32_t c : counts[ctx])
            if (c > 0) bits += static_cast<double>(c) * std::log2(total / static_cast<double>(c));
    }
    const double estimate =
        (bits + static_cast<double>(distinctPairs) * kCostPerDistinctPair) * 0.125;
    // The pair cost can push the estimate above 8 bits per byte, and the clamp keeps it at most
    // the block's length.
    return std::min(estimate, static_cast<double>(data.size()));
}

}  // namespace oxa

namespace oxa::advanced {

std::uint64_t searchBudgetFloor(std::uint64_t n) {
    // For n = 1,000,000 this is 2000. Below 512,000 bytes, n / 500 falls under 1024 and 1024
    // applies.
    return std::max<std::uint64_t>(n / 500, 1024);
}

}  // namespace oxa::advanced

// The split search: the whole block first, then (when the block is long
// enough and its two ends differ) its two halves searched on their own, the
// right half with the left one in its dictionary window.
#include <cmath>

#include "codecs/lz_dictionary.h"
#include "codecs/search/entropy_estimates.h"
#include "codecs/search/method_search.h"

namespace oxa::advanced {

namespace {

double entropyPerByte(const std::vector<std::uint8_t>& data, std::size_t offset) {
    const std::vector<std::uint8_t> probe(
        data.begin() + static_cast<std::ptrdiff_t>(offset),
        data.begin() + static_cast<std::ptrdiff_t>(offset + kSplitProbeBytes));
    return entropyBytes(probe) / static_cast<double>(kSplitProbeBytes);
}

}  // namespace

Leaf splitSearch(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& reference,
                 const SearchOptions& options, unsigned depth, SearchBudget& budget,
                 const SearchProgress& progress, const std::string& name) {
    Leaf leaf = leafImpl(data, reference, options, budget, progress);
    const unsigned maxDepth = options.intensive ? 2 : 1;
    if (!options.allowSplit || depth >= maxDepth || data.size() < kMinSplitBlockBytes) return leaf;
    if (!options.intensive) {
        const double first = entropyPerByte(data, 0);
        const double last = entropyPerByte(data, data.size() - kSplitProbeBytes);
        if (std::fabs(first - last) <= kSplitEntropyGap) return leaf;
    }
    const std::uint64_t g = splitPoint(data.size());
    const std::vector<std::uint8_t> left(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(g));
    const std::vector<std::uint8_t> right(data.begin() + static_cast<std::ptrdiff_t>(g), data.end());
    Leaf leftLeaf = splitSearch(left, reference, options, depth + 1, budget, progress, name + "L");
    const std::vector<std::uint8_t> window = buildDictionaryWindow(reference, data, g);
    Leaf rightLeaf = splitSearch(right, window, options, depth + 1, budget, progress, name + "R");
    if (leftLeaf.records.size() + rightLeaf.records.size() >= leaf.records.size()) return leaf;
    leftLeaf.records.insert(leftLeaf.records.end(), rightLeaf.records.begin(), rightLeaf.records.end());
    addSearchStatistics(leftLeaf.statistics, rightLeaf.statistics);
    leftLeaf.wholeBlockOxa1 = std::move(leaf.wholeBlockOxa1);
    return leftLeaf;
}

}  // namespace oxa::advanced

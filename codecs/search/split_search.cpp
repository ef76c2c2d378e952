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

// The options of one part of a block's search whose analysed bytes [0, part
// length] stand for [from, from + part length x scale] of the block's.
SearchOptions partOptions(const SearchOptions& options, double from, double scale) {
    SearchOptions part = options;
    if (options.analysedBytes)
        part.analysedBytes = [outer = options.analysedBytes, from, scale](std::uint64_t analysed) {
            outer(static_cast<std::uint64_t>(from + static_cast<double>(analysed) * scale));
        };
    return part;
}

}  // namespace

Leaf splitSearch(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& reference,
                 const SearchOptions& options, unsigned depth, SearchBudget& budget,
                 const SearchProgress& progress, const std::string& name) {
    const unsigned maxDepth = options.intensive ? 2 : 1;
    const bool mayCut = options.allowSplit && depth < maxDepth && data.size() >= kMinSplitBlockBytes;
    // The analysed bytes: every level that may still search the bytes again
    // gets an equal share, the whole block's search the first, its halves'
    // searches the rest in their order; a cut that does not happen skips
    // to the end.
    const double levels = mayCut ? static_cast<double>(maxDepth - depth + 1) : 1.0;
    auto reportEnd = [&] {
        if (options.analysedBytes) options.analysedBytes(data.size());
    };
    Leaf leaf = options.analysedBytes ? leafImpl(data, reference, partOptions(options, 0.0, 1.0 / levels), budget,
                                                 progress)
                                      : leafImpl(data, reference, options, budget, progress);
    if (!mayCut) return leaf;
    if (!options.intensive) {
        const double first = entropyPerByte(data, 0);
        const double last = entropyPerByte(data, data.size() - kSplitProbeBytes);
        if (std::fabs(first - last) <= kSplitEntropyGap) {
            reportEnd();
            return leaf;
        }
    }
    const std::uint64_t g = splitPoint(data.size());
    const std::vector<std::uint8_t> left(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(g));
    const std::vector<std::uint8_t> right(data.begin() + static_cast<std::ptrdiff_t>(g), data.end());
    const double whole = static_cast<double>(data.size()) / levels;
    const double scale = (levels - 1.0) / levels;
    Leaf leftLeaf =
        splitSearch(left, reference, partOptions(options, whole, scale), depth + 1, budget, progress, name + "L");
    const std::vector<std::uint8_t> window = buildDictionaryWindow(reference, data, g);
    Leaf rightLeaf = splitSearch(right, window, partOptions(options, whole + static_cast<double>(g) * scale, scale),
                                 depth + 1, budget, progress, name + "R");
    reportEnd();
    if (leftLeaf.records.size() + rightLeaf.records.size() >= leaf.records.size()) return leaf;
    leftLeaf.records.insert(leftLeaf.records.end(), rightLeaf.records.begin(), rightLeaf.records.end());
    addSearchStatistics(leftLeaf.statistics, rightLeaf.statistics);
    leftLeaf.wholeBlockOxa1 = std::move(leaf.wholeBlockOxa1);
    return leftLeaf;
}

}  // namespace oxa::advanced

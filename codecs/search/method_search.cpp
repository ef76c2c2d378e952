// leafImpl and the analysis in front of the trials: the analysis sample, the
// filter candidates, their estimates on the sample and the ranking that
// decides which of them reach the whole block.
#include "codecs/search/method_search.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "accel/resource_planner.h"
#include "base/encoding.h"
#include "base/execution_context.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/lz_dictionary.h"
#include "codecs/search/codec_ids.h"
#include "codecs/search/entropy_estimates.h"
#include "codecs/search/leaf_search.h"
#include "codecs/search/online_selector.h"

namespace oxa::advanced {

namespace {

// Restores the calling thread's minimum-gain flag on every exit.
class MinimumGainScope {
  public:
    // Swaps in the new flag and keeps the old one. The destructor puts it back even when leafImpl
    // throws. Copying is deleted so that the flag is restored exactly once.
    explicit MinimumGainScope(bool value) : previous_(swapMinimumGainFlag(value)) {}
    ~MinimumGainScope() { restoreMinimumGainFlag(previous_); }
    MinimumGainScope(const MinimumGainScope&) = delete;
    MinimumGainScope& operator=(const MinimumGainScope&) = delete;

  private:
    bool previous_;
};

// Turns a byte count into bytes per sample byte. For example, 6144 over a 12288-byte sample gives
// 0.5. An empty sample divides by 1 instead of 0.
double perSampleByte(double bytes, std::size_t sampleBytes) {
    return bytes / static_cast<double>(std::max<std::size_t>(sampleBytes, 1));
}

}  // namespace

// The third start needs n > kAnalysisSampleBytes so that n - 4096 cannot wrap. For n = 100000 the
// windows start at 0, 50000 and 95904. For n just above 12288 (say 12289: 0, 6144, 8192) the last
// two windows overlap.
Bytes sampleForAnalysis(const Bytes& data) {
    const std::size_t n = data.size();
    if (n <= kAnalysisSampleBytes) return data;
    const std::size_t starts[3] = {0, (n / 16) * 8, ((n - kAnalysisWindowBytes) / 8) * 8};
    Bytes sample(kAnalysisSampleBytes);
    for (std::size_t w = 0; w < 3; ++w)
        std::memcpy(sample.data() + w * kAnalysisWindowBytes, data.data() + starts[w], kAnalysisWindowBytes);
    return sample;
}

// Returns nothing for incompressible or quick, which leaves only LZ and unfiltered for the trials.
// Otherwise, with no other flags, there are 12 width entries, 10 fixed entries and filter 20,
// giving 23. The order of this list also breaks ties in the later stable sort.
std::vector<FilterCandidate> filterCandidates(const SearchOptions& options) {
    std::vector<FilterCandidate> list;
    if (options.incompressible || options.quick) return list;
    for (std::uint32_t width : {2u, 4u, 8u}) {
        for (std::uint8_t filter : {2, 3, 4, 6}) list.push_back({filter, width});
        if (options.factors) {
            list.push_back({15, width});
            // Bit 0x10 marks the intensive variant of filter 15 for each width.
            if (options.intensive) list.push_back({15, width | 0x10});
        }
    }
    for (FilterCandidate c : {FilterCandidate{6, 1},
                              {5, 0},
                              {7, 0},
                              {13, 0},
                              {16, 0},
                              {8, 0},
                              {19, 0},
                              {17, 4},
                              {17, 5},
                              {17, 6}})
        list.push_back(c);
    if (options.internalPatterns) {
        list.push_back({14, 0});
        list.push_back({18, 0});
    }
    list.push_back({20, 0});
    if (options.intensive)
        for (FilterCandidate c :
             {FilterCandidate{17, 7}, {17, 8}, {9, 0}, {10, 0}, {12, 2}, {12, 4}, {12, 8}})
            list.push_back(c);
    return list;
}

std::vector<Choice> rankCandidates(std::vector<Choice> list, const SearchOptions& options, double sampleRatio,
                                   double margin, std::optional<std::uint64_t> exploration) {
    // The sort is ascending by corrected estimate, so the cheapest candidate comes first. Equal
    // estimates keep their order from filterCandidates.
    std::stable_sort(list.begin(), list.end(), [](const Choice& a, const Choice& b) {
        return a.correctedEstimate < b.correctedEstimate;
    });
    std::size_t k = std::min(options.intensive ? kRankedCandidatesIntensive : kRankedCandidates, list.size());
    if (options.speed) {
        // Keep, in order, the top candidates whose estimate beats the
        // sample's own price by more than the least saving worth a trial.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const double estimate = std::min(list[i].correctedEstimate, list[i].baseEstimate);
            // A candidate stays when the unfiltered sample ratio beats the better of its two
            // estimates by more than margin. For example, a ratio of 0.6, a margin of 0.01 and an
            // estimate of 0.55 give 0.6 > 0.56, so it is kept.
            if (sampleRatio > margin + estimate) {
                if (kept != i) std::swap(list[kept], list[i]);
                ++kept;
            }
        }
        // The swaps keep the survivors in order; the others end up behind them.
        k = kept;
    } else if (exploration) {
        const std::uint64_t c = *exploration;
        if (c % kExplorationPeriod == kExplorationPeriod - 1 && k < list.size()) {
            const std::size_t pick =
                k + static_cast<std::size_t>((c / kExplorationPeriod) % (list.size() - k));
            std::swap(list[pick], list[k]);
            ++k;
        }
    }
    // Drops every candidate past k. In speed mode, with no survivors, the list becomes empty.
    list.resize(k);
    return list;
}

// Blocks under kParallelTrialMinBytes get a single worker. Otherwise options.workers is clamped to
// 1..kMaxTrialWorkers, so 0 becomes 1. The memory-adaptive reduction is also floored at 1.
std::uint32_t trialWorkerCount(const SearchOptions& options, std::uint64_t blockBytes) {
    if (blockBytes < kParallelTrialMinBytes) return 1;
    std::uint32_t w = std::max<std::uint32_t>(1, std::min(options.workers, kMaxTrialWorkers));
    if (options.memoryAdaptive) w = std::max<std::uint32_t>(1, packWorkerCount(w, blockBytes));
    return w;
}

bool filterOutputFitsReader(std::uint8_t filter, const Bytes& output, std::uint64_t blockBytes) {
    if (!codedLengthFitsReader(output.size(), blockBytes)) return false;
    if (filter == static_cast<std::uint8_t>(FilterId::internalPatternsDelta)) {
        // The pattern filter's output starts with a little-endian length. Output shorter than that
        // field is refused before loadLE would read past its end.
        if (output.size() < kPatternLengthBytes) return false;
        return patternIntermediateAccepted(loadLE(output.data(), kPatternLengthBytes), blockBytes);
    }
    if (filter == static_cast<std::uint8_t>(FilterId::bwtMtfRunLengths))
        return bwtIntermediateAccepted(blockBytes);
    return true;
}

LeafSearch::LeafSearch(const Bytes& data, const Bytes& reference, const SearchOptions& options,
                       SearchBudget& budget, const SearchProgress& progress)
    : data_(data), reference_(reference), options_(options), budget_(budget), progress_(progress) {}

void LeafSearch::report(const std::string& text) const {
    if (progress_) progress_(text);
}

void LeafSearch::reportAnalysis() const {
    callTick(options_.tick);
    report(kAnalysisProgressText);
}

// Reports the analysed byte count. A share of 0.25 of a 1000000-byte block gives 250000. Shares
// outside [0, 1] are clamped, and the fraction is truncated.
void LeafSearch::reportShare(double share) const {
    if (!options_.analysedBytes) return;
    const double bytes = std::clamp(share, 0.0, 1.0) * static_cast<double>(data_.size());
    options_.analysedBytes(static_cast<std::uint64_t>(bytes));
}

bool LeafSearch::selectorActive() const { return options_.useSelector && options_.selector != nullptr; }

// Filters the sample with an empty reference. The cost is the cheaper of the order-1 and order-0
// entropies, each with its per-byte overhead, expressed per sample byte. Without an active
// selector the corrected estimate equals the base. The filtered sample is kept for the trials.
void LeafSearch::estimateCandidate(std::vector<Choice>& list, const Bytes& sample, std::uint8_t filter,
                                   std::uint32_t parameter) const {
    const Tick tick = [this] { reportAnalysis(); };
    FilteredBlock filtered = applyFilter(filter, parameter, sample, Bytes{}, tick);
    const double m = static_cast<double>(filtered.bytes.size());
    const double order1 = estimateOrder1Entropy(filtered.bytes) + kOrder1Overhead * m;
    const double order0 = entropyBytes(filtered.bytes) + kOrder0Overhead * m;
    Choice choice;
    choice.filter = filter;
    choice.parameter = parameter;
    choice.baseEstimate = perSampleByte(std::min(order1, order0), sample.size());
    choice.correctedEstimate = choice.baseEstimate;
    if (selectorActive()) {
        choice.features = blockFeatures(filtered.bytes, data_.size(), choice.baseEstimate,
                                        perSampleByte(m, sample.size()), parameter);
        choice.correctedEstimate = options_.selector->predict(filter, choice.features, choice.baseEstimate);
    }
    choice.filteredSample = std::move(filtered.bytes);
    list.push_back(std::move(choice));
}

std::vector<Choice> LeafSearch::rankedCandidates(const Bytes& sample) {
    std::vector<Choice> list;
    for (const FilterCandidate& c : filterCandidates(options_))
        estimateCandidate(list, sample, c.filter, c.parameter);

    const double sampleRatio =
        perSampleByte(std::min(estimateOrder1Entropy(sample), entropyBytes(sample)), sample.size());
    // margin is the search budget floor as a fraction of the whole block, in the same per-byte
    // units as the estimates.
    const double margin = static_cast<double>(searchBudgetFloor(data_.size())) /
                          static_cast<double>(std::max<std::size_t>(data_.size(), 1));
    std::optional<std::uint64_t> exploration;
    // The selector's exploration counter advances only here, when it is active and speed mode is
    // off.
    if (selectorActive() && !options_.speed) exploration = options_.selector->nextExploration();
    std::vector<Choice> ranked = rankCandidates(std::move(list), options_, sampleRatio, margin, exploration);

    const Tick tick = [this] { reportAnalysis(); };
    // LZ and unfiltered bypass the ranking, so they always reach the trials. Their baseEstimate
    // uses only order-0 entropy, and correctedEstimate is not set here.
    Choice lz;
    lz.filter = kLzFilterId;
    lz.filteredSample = encodeReferenceLz(sample, Bytes{}, tick).bytes;
    lz.baseEstimate = perSampleByte(entropyBytes(lz.filteredSample), sample.size());
    if (selectorActive())
        lz.features =
            blockFeatures(lz.filteredSample, data_.size(), lz.baseEstimate,
                          perSampleByte(static_cast<double>(lz.filteredSample.size()), sample.size()), 0);
    Choice unfiltered;
    unfiltered.filter = 0;
    unfiltered.filteredSample = sample;
    unfiltered.baseEstimate = perSampleByte(entropyBytes(sample), sample.size());
    if (selectorActive())
        unfiltered.features = blockFeatures(sample, data_.size(), unfiltered.baseEstimate, 1.0, 0);

    // Inserting unfiltered second at the front gives the order unfiltered, LZ, then the ranked
    // filters.
    ranked.insert(ranked.begin(), std::move(lz));
    ranked.insert(ranked.begin(), std::move(unfiltered));
    return ranked;
}

Leaf leafImpl(const Bytes& data, const Bytes& reference, const SearchOptions& options, SearchBudget& budget,
              const SearchProgress& progress) {
    // The steps depend on their order. Ranking fills the choices that the trials run, the coder
    // sampling follows the trials, and the full tests come last. The progress shares rise between
    // them.
    const MinimumGainScope gain(options.speed);
    LeafSearch search(data, reference, options, budget, progress);
    const std::vector<Choice> choices = search.rankedCandidates(sampleForAnalysis(data));
    search.reportShare(kRankedShare);
    search.runTrials(choices);
    search.sampleCoders();
    search.reportShare(kSampledShare);
    search.runFullTests();
    // An empty record list means that no trial or full test produced a coding. The scope guard
    // still restores the flag as this exception leaves.
    if (search.leaf().records.empty()) throw std::runtime_error(kNoValidCodingMessage);
    search.reportShare(1.0);
    return search.takeLeaf();
}

}  // namespace oxa::advanced

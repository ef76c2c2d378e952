// The parts of one leaf search, exposed for leafImpl and its tests: the
// candidate list and its ranking, the acceptance and give-up rules, and
// LeafSearch, which runs the trials on the whole block, samples the
// context-mixing coders and runs the full tests under the budget.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "codecs/search/codec_ids.h"
#include "codecs/search/method_search.h"
#include "codecs/search/online_selector.h"
#include "codecs/search/search_records.h"

namespace oxa::advanced {

using Bytes = std::vector<std::uint8_t>;
using Features = SelectorFeatures;

// Ranked candidates tried on the whole block besides filters 0 and 1.
inline constexpr std::size_t kRankedCandidates = 3;
inline constexpr std::size_t kRankedCandidatesIntensive = 7;
// Per-symbol overheads added to the order-1 and the order-0 estimate.
inline constexpr double kOrder1Overhead = 0.04;
inline constexpr double kOrder0Overhead = 0.025;
// Every kExplorationPeriod-th search tries one candidate beyond the top ranks.
inline constexpr std::uint64_t kExplorationPeriod = 16;

// Trial workers: one for blocks below kParallelTrialMinBytes, else at most
// kMaxTrialWorkers.
inline constexpr std::uint64_t kParallelTrialMinBytes = 262144;
inline constexpr std::uint32_t kMaxTrialWorkers = 8;
// Coder thresholds of a trial (filter output lengths).
inline constexpr std::uint64_t kParallelAnsMinBytes = 65536;
inline constexpr std::uint64_t kSegmentAnsMinBytes = 524288;
inline constexpr std::uint64_t kContextAnsMinBytes = 256;
// The least saving asked in speed mode: max(kMinGainBytes, length / 1000).
inline constexpr std::uint64_t kMinGainBytes = 32;
inline constexpr std::uint64_t kMinGainDivisor = 1000;
// A coded sub-block stores more than this many bytes (the frame reader's rule).
inline constexpr std::uint64_t kMinCodedStoredBytes = 3;

// Sampling of the context-mixing coders.
inline constexpr std::size_t kMinCoderSampleBytes = 64;
inline constexpr double kIncompressibleSampleEntropy = 0.992;
inline constexpr double kIncompressibleRecordShare = 0.97;
inline constexpr double kFullTestRecordShare = 0.985;
inline constexpr std::uint64_t kSpeedFullTestMinGainBytes = 4096;
inline constexpr std::uint64_t kSpeedFullTestGainDivisor = 100;
// The whole-block OXA-1 alternative may run this far past the best record.
inline constexpr std::uint64_t kWholeBlockOxa1Slack = 5;

// How far one leaf search counts as done after each of its parts, as shares
// of the block's length: the ranking on the sample, the trials on the whole
// block (in groups), the sampling of the context-mixing coders; the full
// tests fill the rest by their input position.
inline constexpr double kRankedShare = 0.05;
inline constexpr double kTrialsShare = 0.45;
inline constexpr double kSampledShare = 0.55;

// One filter candidate.
struct Choice {
    std::uint8_t filter = 0;
    std::uint32_t parameter = 0;
    double correctedEstimate = 0;  // the sort key
    double baseEstimate = 0;       // estimated coded bytes per input byte
    Bytes filteredSample;
    Features features{};
};

// The result of one trial.
struct Trial {
    std::uint8_t filter = 0;
    std::uint32_t parameter = 0;
    Bytes filtered;
    std::uint64_t matchedBytes = 0;
    Bytes coded;  // empty when nothing beat storing
    std::uint32_t codec = 0;
    std::exception_ptr error;
    bool ok = false;
};

// A context-mixing coding worth a full test.
struct FullTest {
    std::uint64_t trialIndex = 0;
    std::uint32_t codec = 0;  // 1 or 2
    double predictedBytes = 0;
    double sampleRatio = 0;
    Features features{};
};

struct FilterCandidate {
    std::uint8_t filter = 0;
    std::uint32_t parameter = 0;
    bool operator==(const FilterCandidate&) const = default;
};

// The (filter, parameter) pairs that are estimated on the sample, in order;
// none with quick or incompressible.
std::vector<FilterCandidate> filterCandidates(const SearchOptions& options);

// The ranked candidates cut to their tried number: list sorted stably by
// correctedEstimate, then the speed pre-test (sampleRatio against margin plus
// the candidate's estimate) or, when exploration holds the selector's
// counter, the exploration swap.
std::vector<Choice> rankCandidates(std::vector<Choice> list, const SearchOptions& options, double sampleRatio,
                                   double margin, std::optional<std::uint64_t> exploration);

// The saving a coding must reach in speed mode for a filter output of n bytes.
inline std::uint64_t minimumSaving(std::uint64_t n) {
    return n / kMinGainDivisor > kMinGainBytes ? n / kMinGainDivisor : kMinGainBytes;
}

// Whether a coding of length bytes replaces the best so far (best) of a
// filter output of outputBytes; minimumGain is the thread's flag.
inline bool codingAccepted(std::uint64_t length, std::uint64_t best, std::uint64_t outputBytes,
                           bool minimumGain) {
    if (length <= kMinCodedStoredBytes || length >= best) return false;
    return !minimumGain || best - length >= minimumSaving(outputBytes);
}

// Whether a full test gives up (NoGain) after writing out bytes, against the
// current record of recordBytes for a block of blockBytes.
inline bool fullTestGivesUp(std::uint8_t filter, std::uint32_t codec, std::uint64_t out,
                            std::uint64_t recordBytes, std::uint64_t blockBytes) {
    if (filter == 0 && codec == 1) {
        const std::uint64_t limit = recordBytes + kWholeBlockOxa1Slack;
        return out >= (limit < blockBytes ? limit : blockBytes);
    }
    return out + kSubBlockHeadSize >= recordBytes;
}

// Seconds a full test may take in speed mode: a quarter of a second plus one
// second per 8 MiB of block.
inline double fullTestSeconds(std::uint64_t blockBytes) {
    return static_cast<double>(blockBytes) * (1.0 / 8388608.0) + 0.25;
}

// Trial workers for a block of blockBytes.
std::uint32_t trialWorkerCount(const SearchOptions& options, std::uint64_t blockBytes);

// Whether a filter output of n bytes is one the frame reader takes for a
// block of blockBytes: 1..2^24 bytes, within 4 blockBytes + 4096, and for
// filter 18 an intermediate length the inverse accepts.
bool filterOutputFitsReader(std::uint8_t filter, const Bytes& output, std::uint64_t blockBytes);

// One leaf search (data, reference and options must outlive it): its context, the kept trials, the planned
// full tests and the Leaf. Every member runs on the calling thread except runTrial, which also runs on trial
// workers and touches only read-only state and the once-only block-sort cache.
class LeafSearch {
  public:
    LeafSearch(const Bytes& data, const Bytes& reference, const SearchOptions& options, SearchBudget& budget,
               const SearchProgress& progress);
    // The search keeps references: temporaries would not outlive it.
    LeafSearch(Bytes&&, const Bytes&, const SearchOptions&, SearchBudget&, const SearchProgress&) = delete;
    LeafSearch(const Bytes&, Bytes&&, const SearchOptions&, SearchBudget&, const SearchProgress&) = delete;
    LeafSearch(const Bytes&, const Bytes&, SearchOptions&&, SearchBudget&, const SearchProgress&) = delete;

    // The options' tick, then kAnalysisProgressText.
    void reportAnalysis() const;
    // Tells the options' analysedBytes that share (0..1) of the block is
    // analysed.
    void reportShare(double share) const;

    // The ranked candidates with filters 0 and 1 in front, from sample S.
    std::vector<Choice> rankedCandidates(const Bytes& sample);
    // Appends the estimate of (filter, parameter) on the sample to list.
    void estimateCandidate(std::vector<Choice>& list, const Bytes& sample, std::uint8_t filter,
                           std::uint32_t parameter) const;

    // Never throws: the exception lands in Trial::error.
    Trial runTrial(const Choice& choice);
    // The trial rounds: groups of trialWorkerCount candidates.
    void runTrials(const std::vector<Choice>& choices);
    void sampleCoders();
    void runFullTests();

    const Leaf& leaf() const { return leaf_; }
    Leaf takeLeaf() { return std::move(leaf_); }
    const std::vector<FullTest>& plannedFullTests() const { return planned_; }
    std::size_t keptTrials() const { return kept_.size(); }

  private:
    struct Kept {
        Bytes filtered;
        Choice choice;
        std::uint64_t bestRecordBytes = 0;
        std::uint64_t matchedBytes = 0;
    };

    void report(const std::string& text) const;
    bool selectorActive() const;
    void processTrial(const Choice& choice, Trial& trial);
    void recordChoice(std::uint8_t filter, std::uint32_t parameter, std::uint64_t outputBytes,
                      const Bytes& coding, std::uint32_t codec, std::uint64_t matched);
    // The full test counts as done from firstShare to lastShare of the block.
    void runFullTest(const FullTest& test, double firstShare, double lastShare);
    // Filter 8 of the block, computed once; a failed computation is tried
    // again by the next trial that needs it.
    const Bytes& blockSortOutput();

    const Bytes& data_;
    const Bytes& reference_;
    const SearchOptions& options_;
    SearchBudget& budget_;
    const SearchProgress progress_;

    std::mutex blockSortMutex_;
    bool blockSortReady_ = false;
    Bytes blockSort_;

    std::vector<Kept> kept_;
    std::vector<FullTest> planned_;
    Leaf leaf_;
};

}  // namespace oxa::advanced

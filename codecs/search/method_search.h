// The method search: which reversible filter and which entropy coder give
// the smallest sub-block record for one block of at most 16 MiB. leafImpl
// searches one block and returns one record; splitSearch may cut the block
// into halves and keep their records when together they are smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codecs/search/search_records.h"

namespace oxa::advanced {

// The analysis sample: blocks of at most kAnalysisSampleBytes are their own
// sample; longer ones give three windows of kAnalysisWindowBytes.
inline constexpr std::size_t kAnalysisSampleBytes = 0x3000;
inline constexpr std::size_t kAnalysisWindowBytes = 4096;
static_assert(kAnalysisSampleBytes == 3 * kAnalysisWindowBytes);

inline constexpr char kNoValidCodingMessage[] = "Keine gueltige OXA-5-Kodierung.";
// The only texts the search hands to its progress callback.
inline constexpr char kAnalysisProgressText[] = "OXA-5: Datenanalyse / Verfahrensauswahl";
inline constexpr char kParallelCandidatesText[] = "Parallele Kandidaten: ";
inline constexpr char kFullTestText[] = "Volltest: ";

// Thrown from a full test's progress callback and caught by leafImpl only:
// the full test ran out of time (speed mode) or can no longer win.
struct SearchTimedOut {};
struct NoGain {};

using SearchProgress = std::function<void(const std::string&)>;

// At most kAnalysisSampleBytes bytes: the block itself when it is that short,
// else the windows at 0, (n / 16) * 8 and (n - 4096) rounded down to 8.
std::vector<std::uint8_t> sampleForAnalysis(const std::vector<std::uint8_t>& data);

// Searches one block of 1..16 MiB; reference is the preceding data filter 1
// may refer to (at most 16 MiB, may be empty). Returns exactly one record,
// throws kNoValidCodingMessage when no trial produced one, and lets every
// exception of a filter, coder, tick or progress callback pass (also one
// raised on a trial worker, the first in candidate order). The calling
// thread's minimum-gain flag is options.speed during the call and restored
// afterwards.
Leaf leafImpl(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& reference,
              const SearchOptions& options, SearchBudget& budget, const SearchProgress& progress);

// Blocks shorter than this are never split.
inline constexpr std::uint64_t kMinSplitBlockBytes = 131072;
// Halves are cut at a multiple of this.
inline constexpr std::uint64_t kSplitGranuleBytes = 65536;
// Without intensive, the order-0 entropy per byte of the first and the last
// kSplitProbeBytes must differ by more than kSplitEntropyGap.
inline constexpr std::size_t kSplitProbeBytes = 4096;
inline constexpr double kSplitEntropyGap = 0.12;

// Where splitSearch cuts a block of length bytes: (length / 2) rounded down
// to a multiple of kSplitGranuleBytes.
inline constexpr std::uint64_t splitPoint(std::uint64_t length) { return (length >> 17) << 16; }

// leafImpl of the whole block, then (when allowed) of its two halves,
// recursively; keeps the halves' records when together they are strictly
// shorter. name labels the block ("W", then "WL", "WR", ...) and changes
// nothing. The budget is shared by every leaf search of the recursion.
Leaf splitSearch(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& reference,
                 const SearchOptions& options, unsigned depth, SearchBudget& budget,
                 const SearchProgress& progress, const std::string& name);

}  // namespace oxa::advanced

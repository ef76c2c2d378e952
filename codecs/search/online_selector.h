// The learning method selector: a small linear correction of the search's
// cost estimates from nine features of a block, one learned slot per filter
// and per filter/coder pair, the exploration counter, forks that record their
// observations for an in-order replay, and the text profile that keeps the
// slots between runs. It only reorders what is tried; nothing here decides
// what a decoder reads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::advanced {

inline constexpr unsigned kSelectorFeatureCount = 9;
// Slots 0..20 correct a filter's trial estimate (slot = filter id); slots
// 21..62 a context-mixing sample ratio (slot = 20 + 2 * filter + codec).
inline constexpr unsigned kSelectorFilterCount = 21;
inline constexpr unsigned kSelectorSlotCount = 63;
inline constexpr unsigned kSelectorProfileVersion = 1;
static_assert(20 + 2 * (kSelectorFilterCount - 1) + 2 == kSelectorSlotCount - 1);

// Limits of the profile, checked by the reader and kept by the writer.
inline constexpr std::uint64_t kMaxSelectorProfileBytes = 131072;
inline constexpr std::uint64_t kMaxSelectorSlotObservations = 1000000000000ULL;
inline constexpr double kMaxSelectorWeight = 2.0;
inline constexpr double kMaxSelectorMeanSquaredError = 4.0;

// A slot corrects nothing until it has seen more than this many observations.
inline constexpr std::uint64_t kSelectorWarmUpObservations = 3;

inline constexpr const char* kSelectorProfileFileName = "selector-v1.model";
inline constexpr const char* kSelectorProfileMagic = "OXA_SELECTOR";

using SelectorFeatures = std::array<double, kSelectorFeatureCount>;

// The slot that learns the sample ratio of a context-mixing coder
// (codec 1 = OXA-1, 2 = Kontext-2) on the output of a filter.
constexpr unsigned selectorCoderSlot(unsigned filter, unsigned codec) { return 20 + 2 * filter + codec; }

struct SelectorSlot {
    std::uint64_t count = 0;     // observations applied
    SelectorFeatures weights{};  // each kept in [-2, 2]
    double meanSquaredError = 0;
};

struct SelectorObservation {
    std::uint32_t slot = 0;
    SelectorFeatures features{};
    double base = 0;
    double actual = 0;
};

// The nine features of a byte block, in this order: 1 (bias); r1 and r2 each
// clamped to [0, 2]; log2(max(length, 1)) / 24; the order-0 entropy of block
// in bytes per byte; the fractions of printable bytes (32..126, TAB, LF, CR),
// of positions repeating the byte before them and of zero bytes (each counted
// over the whole block; all four are 0 for an empty block); (t & 31) / 31.
// The search passes the filtered sample, the block length, the estimate or
// sample ratio, the filtered-to-input length ratio and the filter parameter.
SelectorFeatures blockFeatures(std::span<const std::uint8_t> block, std::uint64_t length, double r1,
                               double r2, std::uint32_t t);

// Not synchronised: a pack task uses only its own fork, and the main selector
// is touched by one thread at a time.
class OnlineSelector {
  public:
    // All zero: counts, weights, errors, counters; no observations; not recording.
    OnlineSelector() = default;

    // base corrected by the slot: unchanged for slot >= 63 or a slot with at
    // most 3 observations; else max(0, base + clamp(w . features, -L, L)) with
    // L = min(0.01 * count, 0.2). The search's correction of a sample ratio is
    // this same call on the coder slot.
    double predict(unsigned slot, const SelectorFeatures& features, double base) const;

    // Learns that a block with these features and estimate base measured
    // actual. Ignored for slot > 62 or a base, actual or feature that is not
    // finite. A recording selector (a fork) first appends the observation.
    void observe(unsigned slot, const SelectorFeatures& features, double base, double actual);

    // The exploration counter before its increment.
    std::uint64_t nextExploration() { return explorations_++; }

    // A copy of the slots and the exploration counter that records its
    // observations (none yet) and remembers the counter at this moment.
    OnlineSelector fork() const;

    // Applies a fork's recorded observations in their order, then adds the
    // explorations the fork made since it was forked. The pack writer calls
    // this for each pack in stream order, so what is learned does not depend
    // on the order in which packs finish.
    void replay(const OnlineSelector& fork);

    // Reads the profile at path. Returns "Kaltstart: keine gespeicherten
    // Lernwerte" (nothing changed) for an empty path or no file there, else
    // "Lernwerte geladen: " + the sum of the counts + " vollstaendige
    // Beobachtungen" after the slots have been replaced and the exploration
    // counter reset. A malformed profile throws its message and changes
    // nothing; file-system queries throw std::filesystem::filesystem_error.
    std::string load(const std::filesystem::path& path);

    // The parsing and committing part of load, on the profile's bytes.
    std::string loadText(std::string_view text);

    // Writes the profile at path (nothing for an empty path), creating
    // missing parent folders (their failure passes as the file-system error).
    // The text goes to a work file beside path that is synced and then moved
    // over path, so a crash leaves either the old or the new profile. Any
    // other failure: "Lerndatei konnte nicht gespeichert werden.".
    void save(const std::filesystem::path& path) const;

    // The profile's bytes, written in the classic locale whatever the
    // process locale is.
    std::string profileText() const;

    const std::array<SelectorSlot, kSelectorSlotCount>& slots() const { return slots_; }
    std::uint64_t explorations() const { return explorations_; }
    const std::vector<SelectorObservation>& observations() const { return observations_; }
    bool recording() const { return recording_; }
    std::uint64_t explorationsAtFork() const { return explorationsAtFork_; }

  private:
    std::array<SelectorSlot, kSelectorSlotCount> slots_{};
    std::uint64_t explorations_ = 0;
    std::vector<SelectorObservation> observations_;
    bool recording_ = false;
    std::uint64_t explorationsAtFork_ = 0;
};

}  // namespace oxa::advanced

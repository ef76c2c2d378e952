// The format stage: buildFormatFile scans a whole file for embedded JPEG, PNG,
// gzip, zlib, ZIP-entry and raw DEFLATE streams, replaces each one that can
// be rebuilt exactly (and gains enough) by its recipe, and writes the FXA1
// format file; FormatFileRestorer rebuilds the file's bytes from it part by
// part, readFormatFile from a format file held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/restore_sink.h"
#include "media/format/format_part.h"
#include "media/format/format_restore_budget.h"

namespace oxa::format {

inline constexpr std::uint64_t kMinFormatInputBytes = 64;
inline constexpr std::uint64_t kMaxFormatInputBytes = std::uint64_t{512} << 20;
inline constexpr std::uint32_t kMaxFormatParts = 100000;
inline constexpr std::uint64_t kMaxFormatCandidateBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxFormatRecipeBytes = std::uint64_t{128} << 20;
inline constexpr std::uint32_t kMaxFormatAttempts = 8192;
inline constexpr std::size_t kFormatFileHeadBytes = 16;
inline constexpr std::size_t kFormatPartHeadBytes = 9;
// A recipe is kept only when it beats its range by more than a part head and
// this margin (or length / 1000 under minimumGain, when that is larger).
inline constexpr std::uint64_t kFormatAcceptanceMargin = 64;
// After this many non-JPEG misses in a row, the minimum-gain profile without
// "Intensiv" tries only every kMissSampling-th later candidate.
inline constexpr std::uint32_t kMaxConsecutiveMisses = 8;
inline constexpr std::uint64_t kMissSampling = 32;

struct FormatRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    FormatPartKind kind = FormatPartKind::raw;
    std::vector<std::uint8_t> recipe;
};

// The recoded ranges of one file, in file order, and the scan's counts.
struct FormatScan {
    std::vector<FormatRange> ranges;
    std::uint64_t candidates = 0;
    std::uint64_t skipped = 0;
};

struct FormatResult {
    std::vector<std::uint8_t> data;  // empty when no format file is worth keeping
    std::uint64_t candidates = 0;
    std::uint64_t recoded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t saved = 0;
};

// data is the whole file; name is used in messages and, lower-cased, to
// recognise raw DEFLATE files (".deflate", ".dfl"). Refusals of single
// candidates stay inside; a failed self-check throws the runtime error
// "Interner Fehler: Format-Rekonstruktion ist NICHT byteidentisch: " + name.
FormatResult buildFormatFile(const std::vector<std::uint8_t>& data, const std::string& name, const Tick& tick,
                             bool intensive);

// The two halves of buildFormatFile: the scan finds the ranges that are
// recoded (each recipe checked by decoding it again), the writer makes the
// format file of data with the given ranges (any subset of a scan's, in
// order). The writer's result is empty (recoded 0) when the format file
// would not be smaller than data.
FormatScan scanFormatRanges(const std::vector<std::uint8_t>& data, const std::string& name, const Tick& tick,
                            bool intensive);
FormatResult writeFormatFile(const std::vector<std::uint8_t>& data, const std::vector<FormatRange>& ranges,
                             const FormatScan& counts);

// Rebuilds a file of expectedSize bytes from its format file of
// formatFileBytes bytes, handed over in pieces of any size: every part is
// rebuilt and passed to sink, in file order, before the next part's bytes
// are needed, so a part is the most it holds. The recipes together may cost
// no more than the writer's per-file work budgets ("DEFLATE: kumulatives
// Datei-Arbeitslimit", "JPEG: kumulatives Datei-Arbeitslimit"). Every check
// is the one a reader of the whole file makes, with the same message.
class FormatFileRestorer {
  public:
    FormatFileRestorer(std::uint64_t formatFileBytes, std::uint64_t expectedSize, RestoreSink sink, Tick tick);
    // The format file's next bytes; more than declared: the trailing-data text.
    void feed(std::span<const std::uint8_t> bytes);
    // After the last piece: the file must have ended with its last part.
    void finish();
    std::uint64_t recipeParts() const noexcept { return recipes_; }

  private:
    enum class State { head, partHead, partHeadBytes, rawBody, recipeBody, done };
    std::size_t headNeed() const;
    std::size_t take(std::span<const std::uint8_t> bytes);
    void checkHead();
    void beginPart();
    void checkPartHead();
    void rebuildRecipe();
    void deliver(std::span<const std::uint8_t> bytes);
    void endPart();

    std::uint64_t total_;
    std::uint64_t expected_;
    RestoreSink sink_;
    Tick tick_;
    RestoreWorkBudget budget_;
    State state_ = State::head;
    std::uint64_t consumed_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t partsLeft_ = 0;
    std::uint64_t recipes_ = 0;
    std::uint8_t kind_ = 0;
    std::uint64_t sourceLength_ = 0;
    std::uint64_t partLeft_ = 0;
    std::vector<std::uint8_t> head_;
    std::vector<std::uint8_t> partHead_;
    std::vector<std::uint8_t> recipe_;
};

// Rebuilds the file of expectedSize bytes; adds 1 to *recodedCount (when not
// null) per recipe part. Nothing partial is returned.
std::vector<std::uint8_t> readFormatFile(const std::vector<std::uint8_t>& formatFile,
                                         std::uint64_t expectedSize, const Tick& tick,
                                         std::uint64_t* recodedCount);

// Decodes one recipe part of the given kind that must yield expectedLength
// bytes (unknown kinds: "Unbekanntes Formatverfahren").
std::vector<std::uint8_t> decodeFormatRecipe(FormatPartKind kind, const std::vector<std::uint8_t>& recipe,
                                             const Tick& tick, std::uint64_t expectedLength);

namespace detail {
// The acceptance rule: recipe + part head + margin must stay below the range.
bool candidateAccepted(std::uint64_t recipeBytes, std::uint64_t length, bool minimumGain);
// Test and measurement seam: called on the calling thread with the message of
// every candidate refusal that buildFormatFile catches; empty to stop.
using RefusalObserver = std::function<void(const std::string& message)>;
void setRefusalObserverForTesting(RefusalObserver observer);
}  // namespace detail

}  // namespace oxa::format

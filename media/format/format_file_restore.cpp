// The rebuild of a file from its format file, part by part as the bytes
// arrive: a raw part passes straight to the sink, a recipe part is gathered,
// rebuilt, checked against its declared length and passed on before the next
// part is read. Memory follows the largest part, never the whole file, and the
// recipes' work together is held to the writer's per-file budgets.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/deflate_recipe.h"
#include "media/format/format_file.h"
#include "media/format/png_recipe.h"
#include "media/format/wrapper_recipe.h"
#include "media/jpeg/jpeg_recipe.h"

namespace oxa::format {

// Picks the decoder by part kind and passes expectedLength on, so each decoder can refuse a wrong
// size itself. Raw parts never come here, because checkPartHead handles them apart, so kind raw
// would fall to the default refusal.
std::vector<std::uint8_t> decodeFormatRecipe(FormatPartKind kind, const std::vector<std::uint8_t>& recipe,
                                             const Tick& tick, std::uint64_t expectedLength) {
    switch (kind) {
        case FormatPartKind::zlib:
            return decodeWrapperRecipe(recipe, WrapperForm::zlib, tick, expectedLength);
        case FormatPartKind::gzip:
            return decodeWrapperRecipe(recipe, WrapperForm::gzip, tick, expectedLength);
        case FormatPartKind::deflate:
            return decodeDeflateRecipe(recipe, tick, expectedLength);
        case FormatPartKind::png:
            return decodePngRecipe(recipe, tick, expectedLength);
        case FormatPartKind::jpeg:
            return decodeJpegRecipe(recipe, tick, nullptr, expectedLength);
        default:
            throw Unsupported("Unbekanntes Formatverfahren");
    }
}

// The budget follows expectedSize, the size of the rebuilt file, because the writer set its
// per-file budgets from the size of the file it scanned.
FormatFileRestorer::FormatFileRestorer(std::uint64_t formatFileBytes, std::uint64_t expectedSize,
                                       RestoreSink sink, Tick tick)
    : total_(formatFileBytes),
      expected_(expectedSize),
      sink_(std::move(sink)),
      tick_(std::move(tick)),
      budget_(restoreWorkBudgetFor(expectedSize)) {}

// The first check refuses a piece that would carry the total past formatFileBytes before anything
// is consumed. The scope points recipe decoders at this restorer's budget only while feed runs.
// Each loop pass first finishes the head or opens a part, even with no bytes left, then lets take
// consume what the current state needs; a piece spanning several parts is split across passes.
void FormatFileRestorer::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > total_ - consumed_) throw std::runtime_error(kTrailingStreamDataMessage);
    const RestoreBudgetScope scope(budget_);
    for (;;) {
        if (state_ == State::head && head_.size() == headNeed()) checkHead();
        if (state_ == State::partHead) beginPart();
        if (bytes.empty() || state_ == State::done) break;
        const std::size_t n = take(bytes);
        bytes = bytes.subspan(n);
    }
    if (!bytes.empty()) throw std::runtime_error(kTrailingStreamDataMessage);
}

// Feeding nothing runs the state checks once more. A file that ended on a part boundary thus
// reaches beginPart with no parts left and becomes done, and a file shorter than its head gets its
// head checked.
void FormatFileRestorer::finish() {
    feed({});
    // Every byte the caller declared has come and the last part ended the file.
    if (state_ != State::done || consumed_ != total_) throw std::runtime_error(kTruncatedStreamMessage);
}

// A format file of fewer than 16 bytes has its head checked with what it holds. A file of 10
// bytes, for example, is checked after 10 bytes, and it fails as truncated once its magic passes.
std::size_t FormatFileRestorer::headNeed() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(total_, kFormatFileHeadBytes));
}

// Returns how many bytes at the front of bytes this state used, never more than it still needs.
std::size_t FormatFileRestorer::take(std::span<const std::uint8_t> bytes) {
    const auto append = [&](std::vector<std::uint8_t>& to, std::uint64_t want) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), want));
        to.insert(to.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        consumed_ += n;
        return n;
    };
    switch (state_) {
        case State::head:
            return append(head_, headNeed() - head_.size());
        case State::partHeadBytes: {
            const std::size_t n = append(partHead_, kFormatPartHeadBytes - partHead_.size());
            // Nine bytes make a complete part head; checking it sets the next state to rawBody or
            // recipeBody.
            if (partHead_.size() == kFormatPartHeadBytes) checkPartHead();
            return n;
        }
        case State::rawBody: {
            // Raw bytes go straight to the sink without a copy, so a raw part of any size holds no
            // memory here.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), partLeft_));
            consumed_ += n;
            partLeft_ -= n;
            deliver(bytes.first(n));
            if (partLeft_ == 0) endPart();
            return n;
        }
        case State::recipeBody: {
            // A recipe is gathered whole because its decoder needs all of it.
            const std::size_t n = append(recipe_, partLeft_);
            partLeft_ -= n;
            if (partLeft_ == 0) rebuildRecipe();
            return n;
        }
        case State::partHead:
        case State::done:
            break;
    }
    return 0;
}

// The same checks, in the same order, as a reader holding the whole file
// makes: what the header declares against the whole file's length.
void FormatFileRestorer::checkHead() {
    const std::uint64_t size = total_;
    if (size < 4) throw std::runtime_error(kTruncatedStreamMessage);
    if (std::memcmp(head_.data(), "FXA1", 4) != 0) throw Unsupported("Formatdatei-Kopf");
    if (size < 12) throw std::runtime_error(kTruncatedStreamMessage);
    // Each length check comes just before the field it guards. A 14-byte file with a good magic
    // and source size therefore fails only at the parts count.
    const std::uint64_t sourceSize = loadLE(head_.data() + 4, 8);
    if (sourceSize != expected_ || sourceSize > kMaxFormatInputBytes) throw Unsupported("Formatdatei-Kopf");
    if (size < kFormatFileHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    partsLeft_ = loadLE(head_.data() + 12, 4);
    // At least one part is required, and at most kMaxFormatParts.
    if (partsLeft_ == 0 || partsLeft_ > kMaxFormatParts) throw Unsupported("Formatdatei: Anzahl Bereiche");
    state_ = State::partHead;
}

void FormatFileRestorer::beginPart() {
    // With every part read, the rebuilt size is checked first and leftover format bytes only after
    // it.
    if (partsLeft_ == 0) {
        if (produced_ != expected_) throw Unsupported("Formatdatei: Originalgroesse");
        if (consumed_ != total_) throw std::runtime_error(kTrailingStreamDataMessage);
        state_ = State::done;
        return;
    }
    // The tick runs once per part, before its head is read.
    advanced::callTick(tick_);
    // Truncation is reported before any part head bytes are gathered.
    if (total_ - consumed_ < kFormatPartHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    partHead_.clear();
    state_ = State::partHeadBytes;
}

// A part head holds a kind byte, then the source length and the stored length as 4-byte
// little-endian values.
void FormatFileRestorer::checkPartHead() {
    kind_ = partHead_[0];
    const std::uint64_t sourceLength = loadLE(partHead_.data() + 1, 4);
    const std::uint64_t storedLength = loadLE(partHead_.data() + 5, 4);
    const std::uint64_t remaining = total_ - consumed_;
    // Both lengths must be nonzero. The source length must fit in what is still to be produced:
    // with expected 1000 and produced 900, a source length of 200 is refused. The stored length
    // must fit in the bytes still to come.
    if (sourceLength == 0 || sourceLength > expected_ - produced_ || storedLength == 0 ||
        storedLength > remaining || kind_ > kMaxFormatPartKind)
        throw Unsupported("Formatdatei: Bereichsgrenze");
    sourceLength_ = sourceLength;
    partLeft_ = storedLength;
    if (kind_ == static_cast<std::uint8_t>(FormatPartKind::raw)) {
        // A raw part stores its bytes as they are, so both lengths must match.
        if (storedLength != sourceLength) throw Unsupported("Formatdatei: Rohbereichslaenge");
        state_ = State::rawBody;
        return;
    }
    ++recipes_;
    // The limits bound the reserve below and the decoder's output.
    if (sourceLength > kMaxFormatCandidateBytes || storedLength > kMaxFormatRecipeBytes)
        throw Unsupported("Formatdatei: Stromlimit");
    recipe_.clear();
    recipe_.reserve(static_cast<std::size_t>(storedLength));
    state_ = State::recipeBody;
}

void FormatFileRestorer::rebuildRecipe() {
    const std::vector<std::uint8_t> rebuilt =
        decodeFormatRecipe(static_cast<FormatPartKind>(kind_), recipe_, tick_, sourceLength_);
    // Rechecked here, whatever the decoder itself checked.
    if (rebuilt.size() != sourceLength_) throw Unsupported(kWrongRebuiltSizeMessage);
    detail::RestoreWorkCounts& counts = detail::restoreWorkCounts();
    // Records the most memory one part held, recipe and output together, for tests.
    counts.largestPartBytes =
        std::max<std::uint64_t>(counts.largestPartBytes, recipe_.size() + rebuilt.size());
    deliver(rebuilt);
    recipe_.clear();
    endPart();
}

void FormatFileRestorer::deliver(std::span<const std::uint8_t> bytes) {
    // Guards produced_ from passing expected_. An empty sink only counts the bytes.
    if (bytes.size() > expected_ - produced_) throw Unsupported(kFormatBufferLimitMessage);
    produced_ += bytes.size();
    if (sink_) sink_(bytes);
}

void FormatFileRestorer::endPart() {
    // The next pass of feed calls beginPart, which opens the next part or ends the file.
    --partsLeft_;
    state_ = State::partHead;
}

std::vector<std::uint8_t> readFormatFile(const std::vector<std::uint8_t>& formatFile,
                                         std::uint64_t expectedSize, const Tick& tick,
                                         std::uint64_t* recodedCount) {
    std::vector<std::uint8_t> out;
    // The whole format file goes in one piece. Any refusal throws before out is returned, and
    // *recodedCount is added to, not set.
    FormatFileRestorer restorer(
        formatFile.size(), expectedSize,
        [&out](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); },
        tick);
    restorer.feed(formatFile);
    restorer.finish();
    if (recodedCount != nullptr) *recodedCount += restorer.recipeParts();
    return out;
}

}  // namespace oxa::format

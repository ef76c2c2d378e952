// The thread's restore budget and the charges of the recipe decoders.
#include "media/format/format_restore_budget.h"

#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/deflate_analysis.h"
#include "media/jpeg/jpeg_recipe.h"

namespace oxa::format {

namespace {

thread_local RestoreWorkBudget* tlsRestoreBudget = nullptr;
thread_local detail::RestoreWorkCounts tlsRestoreCounts;

// Takes units from remaining, or empties it and refuses with message.
void spend(std::uint64_t& remaining, std::uint64_t units, const char* message) {
    if (remaining < units) {
        remaining = 0;
        throw Unsupported(message);
    }
    remaining -= units;
}

}  // namespace

RestoreWorkBudget restoreWorkBudgetFor(std::uint64_t fileBytes) {
    return {deflateWorkBudgetFor(fileBytes), jpegWorkBudgetFor(fileBytes)};
}

RestoreBudgetScope::RestoreBudgetScope(RestoreWorkBudget& budget) : previous_(tlsRestoreBudget) {
    tlsRestoreBudget = &budget;
}

RestoreBudgetScope::~RestoreBudgetScope() { tlsRestoreBudget = previous_; }

void chargeDeflateRestore(std::uint64_t rawBytes, std::uint64_t blocks) {
    // Both come from a recipe head whose limits were checked (at most 256 MiB
    // and 262,144 blocks), so the sum stays far inside 64 bits.
    const std::uint64_t units = rawBytes + blocks * kDeflateBlockHeaderCost;
    tlsRestoreCounts.deflateUnits += units;
    if (tlsRestoreBudget != nullptr) spend(tlsRestoreBudget->deflateUnits, units, kDeflateWorkBudgetMessage);
}

void chargeJpegRestore(std::uint64_t jpegLength) {
    const std::uint64_t bytes = jpegLength > kJpegSoiBytes ? jpegLength - kJpegSoiBytes : 0;
    tlsRestoreCounts.jpegBytes += bytes;
    if (tlsRestoreBudget != nullptr) spend(tlsRestoreBudget->jpegBytes, bytes, kJpegWorkBudgetMessage);
}

namespace detail {
RestoreWorkCounts& restoreWorkCounts() { return tlsRestoreCounts; }
}  // namespace detail

}  // namespace oxa::format

// The work a format file's rebuild may cost as a whole: the writer's per-file
// DEFLATE and JPEG budgets, charged by every recipe part before it is decoded.
// The writer charges each stream it examines against the same budgets in the
// same units (a DEFLATE stream its decoded bytes and a fixed cost per block,
// a JPEG the bytes after its SOI marker), so every file it makes reads back,
// while a file that repeats a costly part is refused once they are spent.
#pragma once

#include <cstdint>

namespace oxa::format {

// Bytes of the SOI marker, which the writer's JPEG walk starts behind.
inline constexpr std::uint64_t kJpegSoiBytes = 2;

struct RestoreWorkBudget {
    std::uint64_t deflateUnits = 0;
    std::uint64_t jpegBytes = 0;
};

// The writer's budgets for a file of this size.
RestoreWorkBudget restoreWorkBudgetFor(std::uint64_t fileBytes);

// Points the calling thread's recipe decoders at budget for its lifetime
// (the previous one comes back at its end, also by an exception). Without a
// scope the decoders charge nothing: the writer's check decodes and the video
// stage's frames are bounded by their own rules.
class RestoreBudgetScope {
  public:
    explicit RestoreBudgetScope(RestoreWorkBudget& budget);
    ~RestoreBudgetScope();
    RestoreBudgetScope(const RestoreBudgetScope&) = delete;
    RestoreBudgetScope& operator=(const RestoreBudgetScope&) = delete;

  private:
    RestoreWorkBudget* previous_;
};

// A DEFLATE recipe of rawBytes decoded bytes in blocks blocks; spent:
// "DEFLATE: kumulatives Datei-Arbeitslimit", the budget left at 0.
void chargeDeflateRestore(std::uint64_t rawBytes, std::uint64_t blocks);
// A JPEG recipe of jpegLength bytes; spent: "JPEG: kumulatives
// Datei-Arbeitslimit", the budget left at 0.
void chargeJpegRestore(std::uint64_t jpegLength);

namespace detail {
// What the calling thread's rebuilds charged and the largest buffer one part
// held (recipe and rebuilt bytes), summed since the last reset (tests).
struct RestoreWorkCounts {
    std::uint64_t deflateUnits = 0;
    std::uint64_t jpegBytes = 0;
    std::uint64_t largestPartBytes = 0;
};
RestoreWorkCounts& restoreWorkCounts();
}  // namespace detail

}  // namespace oxa::format

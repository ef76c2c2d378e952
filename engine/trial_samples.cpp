// Evenly spaced windows over the source, mapped through the segments into the
// output, and the bytes behind them.
#include "engine/trial_samples.h"

#include <algorithm>

namespace oxa {
namespace {

// Computes value × numerator / denominator with a 128-bit product, so the multiplication cannot
// overflow before the division. The result rounds down, and a zero denominator gives 0. For
// example, scaled(10, 3, 4) = 30 / 4 = 7. The callers use it to split a range into near-equal
// shares and to map a count in proportion inside one segment.
std::uint64_t scaled(std::uint64_t value, std::uint64_t numerator, std::uint64_t denominator) {
    return denominator == 0
               ? 0
               : static_cast<std::uint64_t>(static_cast<unsigned __int128>(value) * numerator / denominator);
}

// The output offset that stands for a source offset.
class OffsetMap {
  public:
    // Keeps only a reference to the segment list, so the vector must outlive the map and stay
    // unchanged while it is used. The cursor starts on the first segment, with both running starts
    // at zero.
    explicit OffsetMap(const std::vector<TrialSegment>& segments) : segments_(segments) {}

    // Offsets are asked in increasing order.
    std::uint64_t outputAt(std::uint64_t sourceOffset) {
        // The cursor only moves forward. It steps past each segment whose source range ends at or
        // before sourceOffset, and it never leaves the last segment, so offsets beyond the end
        // stay in that segment. A smaller offset asked after a larger one would be measured
        // against a later segment. With segments {100→40, 100→60}, outputAt(150) steps to segment
        // 1 with sourceStart_ 100 and outputStart_ 40.
        while (index_ < segments_.size() && sourceOffset >= sourceStart_ + segments_[index_].sourceBytes &&
               index_ + 1 < segments_.size()) {
            sourceStart_ += segments_[index_].sourceBytes;
            outputStart_ += segments_[index_].outputBytes;
            ++index_;
        }
        // Reached only with an empty segment list; every offset then maps to output 0.
        if (index_ >= segments_.size()) return outputStart_;
        const TrialSegment& segment = segments_[index_];
        // Clamping to the segment's size makes an offset beyond the last segment map to the end of
        // its output.
        const std::uint64_t inside = std::min(sourceOffset - sourceStart_, segment.sourceBytes);
        // Continuing the example, inside = 50 and scaled(50, 60, 100) = 30, so 150 maps to 70. An
        // offset exactly on a boundary was stepped into the next segment, which gives the same
        // output as the end of the previous one. A segment with zero source bytes contributes 0
        // here.
        return outputStart_ + scaled(inside, segment.outputBytes, segment.sourceBytes);
    }

  private:
    const std::vector<TrialSegment>& segments_;
    // The segment the cursor stands on; sourceStart_ and outputStart_ are the sums of all the
    // segments before it.
    std::size_t index_ = 0;
    std::uint64_t sourceStart_ = 0;
    std::uint64_t outputStart_ = 0;
};

}  // namespace

// With taken = min(sourceBytes, budget), the window count is how many kMinTrialWindowBytes fit
// into taken, clamped to 1..kTrialSampleWindows. A 10,000,000-byte source with a 1,048,576-byte
// budget gives 16 windows of 65,536 bytes.
std::vector<TrialWindow> sourceTrialWindows(std::uint64_t sourceBytes, std::uint64_t budget) {
    std::vector<TrialWindow> source;
    const std::uint64_t taken = std::min(sourceBytes, budget);
    const std::uint64_t windows =
        std::clamp<std::uint64_t>(taken / kMinTrialWindowBytes, 1, kTrialSampleWindows);
    for (std::uint64_t w = 0; w < windows; ++w) {
        // Window w takes its share of the budget from the middle of its
        // share of the source.
        const std::uint64_t length = scaled(taken, w + 1, windows) - scaled(taken, w, windows);
        const std::uint64_t stride = scaled(sourceBytes, w + 1, windows) - scaled(sourceBytes, w, windows);
        // This centres the window in its stride. In the example, window 0 has stride 625,000 and
        // begins at (625,000 − 65,536) / 2 = 279,732.
        const std::uint64_t begin = scaled(sourceBytes, w, windows) + (stride - length) / 2;
        // An empty source or a zero budget gives taken 0 and one zero-length window, which is
        // dropped here, so the result is empty.
        if (length != 0) source.push_back({begin, length});
    }
    return source;
}

// The plan sums both sides over all segments; an empty list yields a whole, empty plan.
TrialSamplePlan planTrialSamples(const std::vector<TrialSegment>& segments, std::uint64_t budget) {
    TrialSamplePlan plan;
    std::uint64_t sourceTotal = 0;
    std::uint64_t outputTotal = 0;
    for (const TrialSegment& segment : segments) {
        sourceTotal += segment.sourceBytes;
        outputTotal += segment.outputBytes;
    }
    if (sourceTotal <= budget && outputTotal <= budget) {
        plan.whole = true;
        // An empty side gets no window at all rather than a zero-length one.
        if (sourceTotal != 0) plan.source.push_back({0, sourceTotal});
        if (outputTotal != 0) plan.output.push_back({0, outputTotal});
        plan.outputStandsFor = plan.outputTaken = outputTotal;
        return plan;
    }
    plan.source = sourceTrialWindows(sourceTotal, budget);
    OffsetMap map(segments);
    // The source windows rise in offset, which is the order OffsetMap needs. Each window's start
    // and end are mapped separately.
    for (const TrialWindow& window : plan.source) {
        const std::uint64_t outputBegin = map.outputAt(window.offset);
        const std::uint64_t outputEnd = map.outputAt(window.offset + window.length);
        // A window over segments with no output maps to an empty range and is skipped.
        if (outputEnd > outputBegin) plan.output.push_back({outputBegin, outputEnd - outputBegin});
    }
    for (const TrialWindow& window : plan.output) plan.outputStandsFor += window.length;
    // Where the output stands larger than the source, its windows are cut
    // from their middles to the budget; the trial size is scaled back.
    if (plan.outputStandsFor > budget) {
        for (TrialWindow& window : plan.output) {
            // Each window shrinks in proportion and stays centred. With outputStandsFor 2,000,000
            // and a budget of 1,000,000, a 131,072-byte window becomes 65,536 bytes and moves
            // 32,768 bytes in. Rounding down keeps the total at or below the budget.
            const std::uint64_t length = scaled(window.length, budget, plan.outputStandsFor);
            window.offset += (window.length - length) / 2;
            window.length = length;
        }
        // Windows that rounded down to nothing are removed.
        plan.output.erase(std::remove_if(plan.output.begin(), plan.output.end(),
                                         [](const TrialWindow& w) { return w.length == 0; }),
                          plan.output.end());
    }
    for (const TrialWindow& window : plan.output) plan.outputTaken += window.length;
    return plan;
}

// The total length is summed first so one zero-filled buffer is allocated. Each window is then
// read into it directly after the previous one, in the list's order. The reader must fill exactly
// length bytes at each call.
std::vector<std::uint8_t> gatherTrialSample(const std::vector<TrialWindow>& windows,
                                            const TrialReader& read) {
    std::uint64_t total = 0;
    for (const TrialWindow& window : windows) total += window.length;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
    std::uint64_t at = 0;
    for (const TrialWindow& window : windows) {
        read(window.offset, bytes.data() + at, window.length);
        at += window.length;
    }
    return bytes;
}

}  // namespace oxa

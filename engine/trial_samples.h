// Samples for the trial comparison of a stage's output with the bytes it
// replaces, where the whole is too large to trial: evenly spaced windows of
// the source and the windows of the output that stand for them. Source and
// output are sequences of segments that stand for each other (a record and
// the source range it rebuilds, a recipe and its range); a source offset
// maps to the output exactly at segment boundaries and in proportion inside
// one segment, so a window sees the same content on both sides.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace oxa {

// The samples are at most this many evenly spaced windows, each at least
// kMinTrialWindowBytes long where the budget allows: a shorter window hides
// too much of what a coder learns from the bytes before.
inline constexpr std::uint64_t kTrialSampleWindows = 16;
inline constexpr std::uint64_t kMinTrialWindowBytes = 65536;

struct TrialSegment {
    std::uint64_t sourceBytes = 0;
    std::uint64_t outputBytes = 0;
};

struct TrialWindow {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct TrialSamplePlan {
    std::vector<TrialWindow> source;
    std::vector<TrialWindow> output;
    // Output bytes the windows stand for, before they were cut to the budget
    // (equal to the output windows' sum when nothing was cut).
    std::uint64_t outputStandsFor = 0;
    std::uint64_t outputTaken = 0;
    // Both sides are taken whole.
    bool whole = false;
};

// At most budget bytes of source (all of it when it fits) in at most
// kTrialSampleWindows windows, and the output windows that stand for them,
// cut to at most budget bytes in all.
TrialSamplePlan planTrialSamples(const std::vector<TrialSegment>& segments, std::uint64_t budget);

// The source side of a plan that does not take both sides whole: it depends
// on the source's size and the budget alone, so it can be read before the
// output exists.
std::vector<TrialWindow> sourceTrialWindows(std::uint64_t sourceBytes, std::uint64_t budget);

// Reads length bytes at offset of one side into the buffer.
using TrialReader = std::function<void(std::uint64_t offset, std::uint8_t* to, std::uint64_t length)>;

// The windows' bytes, one after another.
std::vector<std::uint8_t> gatherTrialSample(const std::vector<TrialWindow>& windows, const TrialReader& read);

}  // namespace oxa

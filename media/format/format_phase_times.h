// Measurement seam of the format stage: a bench installs a FormatPhaseTimes
// for the calling thread, and the stage adds to it the thread CPU seconds and
// the bytes of each phase. Without one installed nothing is measured (a
// thread-local pointer test per stream); nothing of it reaches the stored
// bytes or changes a decision.
#pragma once

#include <cstdint>

namespace oxa::format {

struct FormatPhaseTimes {
    double analysisSeconds = 0;  // analyzeDeflateStream, refused streams included
    std::uint64_t analysisBytes = 0;  // bytes they decompressed
    double encodeSeconds = 0;    // encodeDeflateRecipe: the six streams packed
    std::uint64_t encodeBytes = 0;    // DEFLATE bytes they stand for
    double verifySeconds = 0;    // the build's check decode of every kept non-JPEG recipe
    std::uint64_t verifyBytes = 0;    // bytes it rebuilt
    double jpegSeconds = 0;      // JPEG recipes built and checked
};

namespace detail {

// Installs times for the calling thread (null: measure nothing).
void setPhaseTimesForMeasurement(FormatPhaseTimes* times);
FormatPhaseTimes* phaseTimes();

// Adds the calling thread's CPU seconds from construction to destruction to
// one field of the installed FormatPhaseTimes; nothing when none is installed.
class PhaseClock {
  public:
    explicit PhaseClock(double FormatPhaseTimes::*field);
    ~PhaseClock();
    PhaseClock(const PhaseClock&) = delete;
    PhaseClock& operator=(const PhaseClock&) = delete;

  private:
    FormatPhaseTimes* times_;
    double FormatPhaseTimes::*field_;
    double start_ = 0;
};

}  // namespace detail
}  // namespace oxa::format

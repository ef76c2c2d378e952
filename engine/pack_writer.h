// The pack write pipeline of the deduplicated containers: one stream (the
// unique-data pool or the metadata stream, held in a work file) cut into packs
// of the pack size, each coded by the method search and written as head and
// payload strictly in stream order. Up to four packs are coded at once on the
// operation's pool, each task building its reference window from the packs
// read before it, and with more pool threads than packs in flight the trials
// of each search spread over the pool as well; the reading, the streaming
// dictionary, the writing and the learning selector stay on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/records.h"
#include "base/scratch_file.h"
#include "codecs/search/search_records.h"
#include "engine/archive_io.h"

namespace oxa {

namespace advanced {
class OnlineSelector;
}

// Packs coded at once in the parallel path.
inline constexpr std::uint32_t kMaxPacksCodedAtOnce = 4;
// The reference a pack's filters may use: the stream bytes before it.
inline constexpr std::uint64_t kMaxPackReferenceBytes = 0x1000000;
// The tensor test needs at least this many source bytes.
inline constexpr std::uint64_t kTensorSearchMinBytes = 0x2000000;

// Every file of the source is a tensor model and there are at least 32 MiB:
// the pool gets the tensor search, and the driver does not regroup it.
bool tensorOnlySource(const Options& options, const Result& result);
// A sample this close to one byte per byte is treated as incompressible.
inline constexpr double kIncompressibleEntropyShare = 0.985;
// The writing thread looks at cancel and reports a heartbeat this often (ms)
// while it waits for the oldest pack.
inline constexpr unsigned kPackWaitStepMilliseconds = 25;

// Writes the whole content of in as packs of packSize bytes through writer and
// returns the archive bytes the call wrote. selector may be null; cancel may
// be null. Coded in parallel only with Options::parallel and enhanced, a
// current pool, at least two workers and at least two packs of data.
// lastQueued, when set, is called once on the calling thread as the last
// pack goes to be coded (so the caller can start what comes next beside it).
std::uint64_t writePacks(detail::ScratchFile& in, Writer& writer, std::uint32_t packSize, Progress& progress,
                         const ProgressCallback& callback, CancelFlag cancel, const Options& options,
                         Result& result, advanced::OnlineSelector* selector,
                         const std::function<void()>& lastQueued = {});

// The same, one pack at a time on the calling thread; without
// Options::enhanced each pack is "OXA-1" coded or stored.
std::uint64_t writePacksSerial(detail::ScratchFile& in, Writer& writer, std::uint32_t packSize,
                               Progress& progress, const ProgressCallback& callback, CancelFlag cancel,
                               const Options& options, Result& result, advanced::OnlineSelector* selector,
                               const std::function<void()>& lastQueued = {});

// The packs of a short stream (at most kMaxPacksCodedAtOnce packs), coded
// on the operation's pool while the packs before them are still being coded
// and written. Only without the learning selector: then a pack's coding does
// not depend on anything written before it, so the bytes are those
// writePacks would write at the stream's turn. Where that does not hold
// (no pool, Options::parallel or enhanced off, the selector learning, an
// empty or longer stream) nothing starts and write() calls writePacks.
class PacksCodedAhead {
  public:
    PacksCodedAhead(detail::ScratchFile& in, std::uint32_t packSize, const Options& options, CancelFlag cancel);
    // A pack not yet written is stopped at its next tick and waited for.
    ~PacksCodedAhead();
    PacksCodedAhead(const PacksCodedAhead&) = delete;
    PacksCodedAhead& operator=(const PacksCodedAhead&) = delete;

    // Hands the packs to the pool (once; the calling thread reads them and
    // runs the streaming dictionary), where that gives the same bytes.
    void start();
    bool started() const;
    // Writes the stream's packs in order, with writePacks' progress and
    // counters, and returns the archive bytes written; packs never started
    // are coded here through writePacks.
    std::uint64_t write(Writer& writer, Progress& progress, const ProgressCallback& callback, Result& result,
                        advanced::OnlineSelector* selector);

  private:
    struct Tasks;
    detail::ScratchFile& in_;
    std::uint32_t packSize_;
    const Options& options_;
    CancelFlag cancel_;
    bool tried_ = false;
    std::unique_ptr<Tasks> tasks_;
};

namespace detail {
// What the last writePacks call on this thread did (tests and diagnostics).
struct PackPipelineTrace {
    bool parallel = false;
    std::uint32_t limit = 0;         // packs allowed in flight
    std::uint32_t maxQueued = 0;     // most futures queued at once
    std::uint32_t maxRunning = 0;    // most encode tasks running at once
    std::uint32_t runningAtEnd = 0;  // encode tasks still running when the call ended
    std::uint32_t trialWorkers = 0;  // trial workers of each pack's search
    bool codedAhead = false;         // the packs were coded ahead of their turn (PacksCodedAhead)
};
PackPipelineTrace lastPackPipelineTrace();

// Test seam: called on the pool thread with the pack's number at the start of
// each encode task (finished false) and after its coding succeeded (finished
// true). An empty function switches it off.
void setPackTaskHookForTesting(std::function<void(std::uint64_t pack, bool finished)> hook);

// The sample tests of one pack, made before its method search.
struct PackTests {
    bool tensor = false;          // T: skip reference and fine dictionary search
    bool incompressible = false;  // S: the cheap search of a random-looking pack
};

// The tests of pack from its analysis sample; tensorCondition says whether
// the source qualifies for the tensor search at all.
PackTests samplePack(const std::vector<std::uint8_t>& pack, bool tensorCondition, const Options& options);

// The search options both writers fill alike from the interface's options
// and the pack's tests (workers and the dictionary coding are left to them).
advanced::SearchOptions searchOptionsFor(const Options& options, const PackTests& tests);
}  // namespace detail

}  // namespace oxa

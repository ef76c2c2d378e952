// The pack write pipeline: which path a stream takes, what the serial path
// writes without the enhanced option, equal bytes from the serial and the
// parallel path, the selector learning in stream order whatever order the
// packs finish in, at most four packs in flight, and cancellation while four
// tasks run. Every written stream is read back through the pack reader.
#include "engine/pack_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "base/scratch_file.h"
#include "codecs/search/online_selector.h"
#include "engine/archive_io.h"
#include "engine/pack_head.h"
#include "engine/pack_reader.h"
#include "engine/report_throttle.h"
#include "support/bounded_call.h"
#include "support/pool_context.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Small packs keep the method search fast; the pipeline does not care.
constexpr std::uint32_t kPack = 32768;
// A wait here sleeps a step at a time, for as many steps as the wait limit
// holds: each sleep lasts at least its step, so the wait lasts at least the limit.
constexpr auto kWaitStep = std::chrono::milliseconds(1);
constexpr auto kWaitSteps = test::kWaitLimit / kWaitStep;

Options pipelineOptions() {
    Options o;
    o.autoResources = false;
    o.workers = 4;
    o.learningSelector = false;
    o.ansParallel32 = false;
    return o;
}

// Text with some variety, so that the search has something to choose.
Bytes textBytes(std::size_t n, std::uint32_t seed) {
    const Bytes noise = test::randomBytes(n, seed);
    Bytes out;
    out.reserve(n);
    for (std::size_t i = 0; out.size() < n; ++i) {
        const std::string line = "Zeile " + std::to_string(i * 7 + noise[i % n] % 13) + " mit Wort " +
                                 std::to_string(noise[(i * 31) % n]) + "\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

struct Written {
    Bytes archive;  // the written pack stream
    std::uint64_t returned = 0;
    detail::PackPipelineTrace trace;
    Result result;
    Progress progress;
};

enum class Path { writePacks, codedAhead };

Written writeStream(const Bytes& stream, const Options& options, advanced::OnlineSelector* selector = nullptr,
                    CancelFlag cancel = nullptr, const ProgressCallback& callback = {},
                    Path path = Path::writePacks) {
    TempFolder folder{"packs"};
    Written w;
    {
        detail::ScratchFile in(folder / "in.raw");
        if (!stream.empty()) in.write(0, stream.data(), stream.size());
        Writer writer(folder / "out.part");
        w.progress.stage = static_cast<std::int32_t>(ProgressStage::compress);
        w.progress.item = "Pool";
        if (path == Path::codedAhead) {
            PacksCodedAhead ahead(in, kPack, options, cancel);
            ahead.start();
            w.returned = ahead.write(writer, w.progress, callback, w.result, selector);
        } else {
            w.returned = writePacks(in, writer, kPack, w.progress, callback, cancel, options, w.result, selector);
        }
        w.trace = detail::lastPackPipelineTrace();
        finishArchive(writer, containerEndMarker(ContainerVersion::parallel32));
    }
    const Bytes file = test::readFile(folder / "out.part");
    EXPECT_GE(file.size(), kTrailerBytes);
    if (file.size() >= kTrailerBytes) w.archive.assign(file.begin(), file.end() - kTrailerBytes);
    EXPECT_EQ(w.returned, w.archive.size());
    return w;
}

// The stream read back through the reader of the deduplicated containers.
Bytes readBack(const Written& w, std::uint64_t rawBytes) {
    TempFolder folder{"readback"};
    test::writeFile(folder / "packs", w.archive);
    Reader reader(folder / "packs");
    detail::ScratchFile out(folder / "out.raw");
    Progress progress;
    Result result;
    result.containerVersion = static_cast<std::int32_t>(ContainerVersion::parallel32);
    const std::uint64_t consumed =
        readPacks(reader, out, rawBytes, kPack, progress, {}, nullptr, true, result);
    EXPECT_EQ(consumed, w.archive.size());
    Bytes bytes(out.size());
    if (!bytes.empty()) out.readAt(0, bytes.data(), bytes.size());
    return bytes;
}

// Methods of the packs in stream order, from their heads.
std::vector<std::uint8_t> packMethods(const Bytes& archive) {
    std::vector<std::uint8_t> methods;
    for (std::size_t at = 0; at + kPackHeadBytes <= archive.size();) {
        const std::uint32_t stored = archive[at + 4] | archive[at + 5] << 8 | archive[at + 6] << 16 |
                                     static_cast<std::uint32_t>(archive[at + 7]) << 24;
        methods.push_back(archive[at + 8]);
        at += kPackHeadBytes + stored;
    }
    return methods;
}

class PackWriterTest : public ::testing::Test {
  protected:
    void TearDown() override { detail::setPackTaskHookForTesting({}); }
};

TEST_F(PackWriterTest, PathThresholds) {
    const auto pool = parallel::makePool(2);
    struct Case {
        const char* name;
        std::size_t bytes;
        std::function<void(Options&)> adjust;
        bool withPool;
        bool parallel;
    } cases[] = {
        {"exactly two packs", 2 * kPack, [](Options&) {}, true, true},
        {"one byte less", 2 * kPack - 1, [](Options&) {}, true, false},
        {"no pool", 2 * kPack, [](Options&) {}, false, false},
        {"enhanced off", 2 * kPack, [](Options& o) { o.enhanced = false; }, true, false},
        {"parallel off", 2 * kPack, [](Options& o) { o.parallel = false; }, true, false},
        {"one worker", 2 * kPack, [](Options& o) { o.workers = 1; }, true, false},
        {"automatic workers are two", 2 * kPack, [](Options& o) { o.workers = 0; }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = pipelineOptions();
        o.workers = 2;
        c.adjust(o);
        const Bytes stream = textBytes(c.bytes, 5);
        std::unique_ptr<test::PoolContext> context;
        if (c.withPool) context = std::make_unique<test::PoolContext>(pool, false, true);
        const Written w = writeStream(stream, o);
        EXPECT_EQ(w.trace.parallel, c.parallel);
        EXPECT_EQ(readBack(w, stream.size()), stream);
        EXPECT_EQ(w.progress.done, stream.size());
        EXPECT_EQ(w.progress.item, "Pool");
        EXPECT_EQ(w.progress.storedPacks + w.progress.codedPacks, 2u);
    }
}

// A search may queue its trials on the pool only while a worker is left
// that no waiting search holds, with as many trial workers as the serial
// writer would take; the packs come back the same either way.
TEST_F(PackWriterTest, TrialsGoToThePoolOnlyWithAWorkerToSpare) {
    const Bytes stream = textBytes(6 * kPack, 21);
    struct Case {
        unsigned threads;
        std::uint32_t workers;
        std::uint32_t limit;
        std::uint32_t trialWorkers;
    } cases[] = {{4, 4, 4, 1}, {2, 2, 2, 1}, {8, 4, 4, 4}, {3, 2, 2, 2}, {8, 8, 4, 8}};
    Bytes first;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.workers) + " workers");
        const auto pool = parallel::makePool(c.threads);
        test::PoolContext context(pool, false, true);
        Options o = pipelineOptions();
        o.workers = c.workers;
        o.speed = false;  // no full test abandoned by the clock
        const Written w = writeStream(stream, o);
        EXPECT_TRUE(w.trace.parallel);
        EXPECT_EQ(w.trace.limit, c.limit);
        EXPECT_EQ(w.trace.trialWorkers, c.trialWorkers);
        if (first.empty()) first = w.archive;
        EXPECT_EQ(w.archive, first);
    }
    Written kept;
    kept.archive = first;
    EXPECT_EQ(readBack(kept, stream.size()), stream);
}

TEST_F(PackWriterTest, WithoutEnhancedRandomIsStoredAndZerosAreOxa1) {
    Options o = pipelineOptions();
    o.enhanced = false;
    Bytes stream = test::randomBytes(kPack, 9);
    stream.resize(2 * kPack + 100, 0);  // a pack of zeros, then a short one of zeros
    const Written w = writeStream(stream, o);
    EXPECT_FALSE(w.trace.parallel);
    EXPECT_EQ(packMethods(w.archive), (std::vector<std::uint8_t>{0, 1, 1}));
    EXPECT_EQ(w.result.codecUses[0], 1u);
    EXPECT_EQ(w.result.codecUses[1], 2u);
    EXPECT_EQ(w.progress.storedPacks, 1u);
    EXPECT_EQ(w.progress.codedPacks, 2u);
    EXPECT_EQ(w.result.framePacks, 0u);
    EXPECT_EQ(readBack(w, stream.size()), stream);
}

TEST_F(PackWriterTest, EmptyStreamWritesNothing) {
    const Written w = writeStream({}, pipelineOptions());
    EXPECT_TRUE(w.archive.empty());
    EXPECT_EQ(w.returned, 0u);
}

TEST_F(PackWriterTest, SerialAndParallelWriteTheSameBytes) {
    Bytes stream = textBytes(3 * kPack, 11);
    const Bytes noise = test::randomBytes(kPack, 12);
    stream.insert(stream.end(), noise.begin(), noise.end());
    stream.insert(stream.end(), stream.begin(), stream.begin() + kPack + 77);  // a repeat for the dictionary
    const Written serial = writeStream(stream, pipelineOptions());
    EXPECT_FALSE(serial.trace.parallel);

    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    const Written parallelRun = writeStream(stream, pipelineOptions());
    EXPECT_TRUE(parallelRun.trace.parallel);
    EXPECT_EQ(parallelRun.archive, serial.archive);
    EXPECT_EQ(parallelRun.result.framePacks, serial.result.framePacks);
    EXPECT_EQ(readBack(parallelRun, stream.size()), stream);
}

// A short stream coded ahead of its turn gives the bytes the serial writer
// gives, references across its packs included; what it cannot code the same
// way (the selector learning, more than four packs, parallel off, no pool)
// goes through writePacks at its turn.
TEST_F(PackWriterTest, PacksCodedAheadWriteTheSerialBytes) {
    const auto pool = parallel::makePool(4);
    struct Case {
        const char* name;
        std::size_t bytes;
        std::function<void(Options&)> adjust;
        bool withPool;
        bool ahead;
    } cases[] = {
        {"one short pack", 1000, [](Options&) {}, true, true},
        {"three packs and a bit", 3 * kPack + 77, [](Options&) {}, true, true},
        {"exactly four packs", 4 * kPack, [](Options&) {}, true, true},
        {"four packs and a byte", 4 * kPack + 1, [](Options&) {}, true, false},
        {"learning selector", 2 * kPack, [](Options& o) { o.learningSelector = true; }, true, false},
        {"parallel off", 2 * kPack, [](Options& o) { o.parallel = false; }, true, false},
        {"no pool", 2 * kPack, [](Options&) {}, false, false},
        {"empty", 0, [](Options&) {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = pipelineOptions();
        o.speed = false;
        c.adjust(o);
        // Noise that repeats pack by pack: only a reference to the packs
        // before makes the later packs small.
        const Bytes noise = test::randomBytes(kPack, 9);
        Bytes stream(c.bytes);
        for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = noise[i % kPack];
        advanced::OnlineSelector serialSelector;
        const Written serial = writeStream(stream, o, &serialSelector, nullptr, {}, Path::writePacks);
        std::unique_ptr<test::PoolContext> context;
        if (c.withPool) context = std::make_unique<test::PoolContext>(pool, false, true);
        advanced::OnlineSelector selector;
        std::uint64_t reports = 0;
        const Written ahead =
            writeStream(stream, o, &selector, nullptr, [&reports](const Progress&) { ++reports; }, Path::codedAhead);
        EXPECT_EQ(ahead.trace.codedAhead, c.ahead);
        EXPECT_EQ(ahead.archive, serial.archive);
        EXPECT_EQ(readBack(ahead, stream.size()), stream);
        EXPECT_EQ(ahead.progress.done, stream.size());
        EXPECT_EQ(ahead.progress.storedPacks + ahead.progress.codedPacks,
                  (stream.size() + kPack - 1) / kPack);
        if (!stream.empty()) {
            EXPECT_GE(reports, 1u);
        }
    }
}

// A cancel while packs are coded ahead: nothing is written, and every task
// has ended when the writer is gone (its stream and options with it).
TEST_F(PackWriterTest, CancelWhilePacksAreCodedAheadWaitsForThem) {
    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    std::atomic<bool> cancel{false};
    std::atomic<int> running{0};
    detail::setPackTaskHookForTesting([&](std::uint64_t, bool done) {
        if (!done) running.fetch_add(1);
    });
    const Bytes stream = textBytes(3 * kPack, 4);
    TempFolder folder{"ahead-cancel"};
    Writer writer(folder / "out.part");
    Progress progress;
    Result result;
    {
        detail::ScratchFile in(folder / "in.raw");
        in.write(0, stream.data(), stream.size());
        const Options o = pipelineOptions();
        PacksCodedAhead ahead(in, kPack, o, &cancel);
        ahead.start();
        ASSERT_TRUE(ahead.started());
        cancel.store(true);
        EXPECT_THROW(ahead.write(writer, progress, {}, result, nullptr), Cancelled);
        EXPECT_EQ(writer.bytesWritten(), 0u);
        EXPECT_EQ(progress.codedPacks + progress.storedPacks, 0u);
    }
    detail::setPackTaskHookForTesting({});
    EXPECT_LE(running.load(), 3);
}

TEST_F(PackWriterTest, AtMostFourPacksInFlight) {
    const Bytes stream = textBytes(10 * kPack, 13);
    const auto pool = parallel::makePool(8);
    test::PoolContext context(pool, false, true);
    Options o = pipelineOptions();
    o.workers = 8;
    const Written w = writeStream(stream, o);
    EXPECT_TRUE(w.trace.parallel);
    EXPECT_EQ(w.trace.limit, kMaxPacksCodedAtOnce);
    EXPECT_EQ(w.trace.maxQueued, kMaxPacksCodedAtOnce);
    EXPECT_LE(w.trace.maxRunning, kMaxPacksCodedAtOnce);
    EXPECT_EQ(w.trace.runningAtEnd, 0u);
    EXPECT_EQ(readBack(w, stream.size()), stream);
}

// What a progress callback saw: the bar's done figure and the packs written.
struct BarReport {
    std::uint64_t done = 0;
    std::uint64_t packs = 0;
};

// The bar's figure never falls, stands at the written bytes whenever a pack
// has just been written, and lies strictly inside the first pack at least once
// before that pack is written.
void expectTheBarMovesWithinThePacks(const std::vector<BarReport>& reports, std::uint64_t streamBytes) {
    ASSERT_FALSE(reports.empty());
    bool insideFirst = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const BarReport& r = reports[i];
        if (i > 0) {
            EXPECT_GE(r.done, reports[i - 1].done) << "report " << i;
        }
        EXPECT_LE(r.done, streamBytes);
        if (r.packs == 0 && r.done > 0 && r.done < kPack) insideFirst = true;
        if (i > 0 && r.packs != reports[i - 1].packs) {
            EXPECT_GE(r.done, std::min<std::uint64_t>(r.packs * kPack, streamBytes)) << "report " << i;
        }
    }
    EXPECT_TRUE(insideFirst);
    EXPECT_EQ(reports.back().done, streamBytes);
}

TEST_F(PackWriterTest, TheBarMovesWhileTheSerialPathCodesAPack) {
    const Bytes stream = textBytes(2 * kPack + 5000, 21);
    std::vector<BarReport> reports;
    const ProgressCallback callback = [&](const Progress& p) {
        reports.push_back({p.done, p.storedPacks + p.codedPacks});
    };
    const Written w = writeStream(stream, pipelineOptions(), nullptr, nullptr, callback);
    EXPECT_FALSE(w.trace.parallel);
    expectTheBarMovesWithinThePacks(reports, stream.size());
    // Only the bar moves: the bytes are those of a run nobody watches.
    EXPECT_EQ(writeStream(stream, pipelineOptions()).archive, w.archive);
}

// The search's lines reach the callback at most every 50 ms or when the bar
// has moved a sixteenth of the pack: with a clock that stands still, at most
// seventeen a pack and the pack's end.
TEST_F(PackWriterTest, TheSerialPathsLinesAreThinnedOut) {
    const Bytes stream = textBytes(2 * kPack + 5000, 23);
    detail::setReportClockForTesting([] { return std::chrono::steady_clock::time_point{}; });
    std::uint64_t reports = 0;
    const Written w =
        writeStream(stream, pipelineOptions(), nullptr, nullptr, [&](const Progress&) { ++reports; });
    detail::setReportClockForTesting({});
    EXPECT_FALSE(w.trace.parallel);
    EXPECT_LE(reports, 3 * (16 + 1 + 1));
}

// Each pack's end is reported with its bytes and its pack, whatever the line
// throttle holds back: with a clock that stands still it lets through only
// a pack's first line and moves of a sixteenth of a pack, so a short last
// pack would otherwise end on the figure of its last line. The last report
// carries every byte and every pack.
TEST_F(PackWriterTest, TheSerialPathReportsEveryPacksEnd) {
    const Bytes stream = textBytes(2 * kPack + 5000, 24);
    for (const bool enhanced : {false, true}) {
        SCOPED_TRACE(enhanced);
        Options o = pipelineOptions();
        o.enhanced = enhanced;
        std::vector<BarReport> reports;
        detail::setReportClockForTesting([] { return std::chrono::steady_clock::time_point{}; });
        const Written w = writeStream(stream, o, nullptr, nullptr, [&](const Progress& p) {
            reports.push_back({p.done, p.storedPacks + p.codedPacks});
        });
        detail::setReportClockForTesting({});
        EXPECT_FALSE(w.trace.parallel);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().done, stream.size());
        EXPECT_EQ(reports.back().packs, 3u);
        for (std::uint64_t packs = 1; packs <= 3; ++packs) {
            const std::uint64_t end = std::min<std::uint64_t>(packs * kPack, stream.size());
            EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                                    [&](const BarReport& r) { return r.done == end && r.packs == packs; }))
                << "pack " << packs;
        }
    }
}

TEST_F(PackWriterTest, TheBarMovesWhileThePoolCodesAPack) {
    const Bytes stream = textBytes(4 * kPack, 22);
    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    // The first pack's task, done searching, waits until the writing thread
    // has shown the bytes it analysed (bounded: the test then fails below).
    std::atomic<bool> shown{false};
    detail::setPackTaskHookForTesting([&shown](std::uint64_t pack, bool finished) {
        if (pack != 0 || !finished) return;
        for (int i = 0; i < kWaitSteps && !shown.load(); ++i) std::this_thread::sleep_for(kWaitStep);
    });
    std::vector<BarReport> reports;
    const ProgressCallback callback = [&](const Progress& p) {
        const std::uint64_t packs = p.storedPacks + p.codedPacks;
        if (packs == 0 && p.done > 0) shown.store(true);
        reports.push_back({p.done, packs});
    };
    const Written w = writeStream(stream, pipelineOptions(), nullptr, nullptr, callback);
    EXPECT_TRUE(w.trace.parallel);
    EXPECT_TRUE(shown.load());
    ASSERT_FALSE(reports.empty());
    bool beforeFirst = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(reports[i].done, reports[i - 1].done) << "report " << i;
        }
        EXPECT_LE(reports[i].done, stream.size());
        beforeFirst = beforeFirst || (reports[i].packs == 0 && reports[i].done > 0);
    }
    EXPECT_TRUE(beforeFirst);
    EXPECT_EQ(reports.back().done, stream.size());
    EXPECT_EQ(readBack(w, stream.size()), stream);
}

// Waits (bounded) until pred holds; false when it never did.
bool waitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < kWaitSteps && !pred(); ++i) std::this_thread::sleep_for(kWaitStep);
    return pred();
}

TEST_F(PackWriterTest, SelectorLearnsInStreamOrderWhateverOrderPacksFinish) {
    const Bytes stream = textBytes(4 * kPack, 17);
    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    Options o = pipelineOptions();
    o.learningSelector = true;
    o.speed = false;

    // later: pack 0 starts only after pack 1 finished; earlier: the other way.
    auto run = [&](bool laterFirst) {
        std::atomic<bool> firstDone{false};
        detail::setPackTaskHookForTesting([&](std::uint64_t pack, bool finished) {
            const std::uint64_t waiting = laterFirst ? 0 : 1;
            const std::uint64_t awaited = laterFirst ? 1 : 0;
            if (pack == awaited && finished) firstDone = true;
            if (pack == waiting && !finished) {
                EXPECT_TRUE(waitFor([&] { return firstDone.load(); }));
            }
        });
        advanced::OnlineSelector selector;
        const Written w = writeStream(stream, o, &selector);
        detail::setPackTaskHookForTesting({});
        EXPECT_TRUE(w.trace.parallel);
        EXPECT_EQ(readBack(w, stream.size()), stream);
        return selector;
    };
    const advanced::OnlineSelector later = run(true);
    const advanced::OnlineSelector earlier = run(false);
    std::uint64_t observations = 0;
    for (const auto& slot : later.slots()) observations += slot.count;
    EXPECT_GT(observations, 0u);
    EXPECT_EQ(later.profileText(), earlier.profileText());
    EXPECT_FALSE(later.recording());
}

TEST_F(PackWriterTest, CancelWhileFourTasksRunWritesNothingAndWaitsForAll) {
    const Bytes stream = textBytes(6 * kPack, 19);
    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    std::atomic<bool> cancel{false};
    std::atomic<int> entered{0};
    detail::setPackTaskHookForTesting([&](std::uint64_t, bool finished) {
        if (finished) return;
        entered += 1;
        EXPECT_TRUE(waitFor([&] { return cancel.load(); }));
    });
    // The writing thread's heartbeat cancels once all four tasks are inside.
    const ProgressCallback heartbeat = [&](const Progress&) {
        if (entered.load() == 4) cancel = true;
    };

    TempFolder folder{"cancel"};
    detail::ScratchFile in(folder / "in.raw");
    in.write(0, stream.data(), stream.size());
    Writer writer(folder / "out.part");
    Progress progress;
    Result result;
    bool cancelled = false;
    try {
        writePacks(in, writer, kPack, progress, heartbeat, &cancel, pipelineOptions(), result, nullptr);
    } catch (const Cancelled&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    const detail::PackPipelineTrace trace = detail::lastPackPipelineTrace();
    EXPECT_TRUE(trace.parallel);
    EXPECT_EQ(entered.load(), 4);
    EXPECT_EQ(trace.maxRunning, 4u);
    EXPECT_EQ(trace.runningAtEnd, 0u);
    EXPECT_EQ(writer.bytesWritten(), 0u);
    EXPECT_EQ(progress.storedPacks + progress.codedPacks, 0u);
}

TEST_F(PackWriterTest, SerialCancelStopsBeforeTheNextPack) {
    std::atomic<bool> cancel{false};
    Options o = pipelineOptions();
    o.enhanced = false;
    int packs = 0;
    const ProgressCallback report = [&](const Progress& p) {
        if (p.storedPacks + p.codedPacks > static_cast<std::uint64_t>(packs)) {
            packs += 1;
            cancel = true;
        }
    };
    bool cancelled = false;
    Written w;
    try {
        w = writeStream(textBytes(3 * kPack, 21), o, nullptr, &cancel, report);
    } catch (const Cancelled&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(packs, 1);
}

}  // namespace
}  // namespace oxa

// The operation frame: pool set-up, the thread-local context during and after
// the body, confidential rewording, Result completion and the progress relay.
#include "engine/operation_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accel/cuda_backend.h"
#include "accel/gpu_session.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "tests/support/error_message.h"

namespace oxa {
namespace {

// The fixed text that replaces the message of runtime and logic errors in confidential operations,
// per the cases below.
const std::string kConfidentialMessage =
    "Vertraulicher Archivvorgang fehlgeschlagen: Passwort, Archivintegritaet, Zielrechte und "
    "freien Arbeits-/Zielplatz pruefen. Keine fertige Ausgabe freigegeben.";
// The GPU line every test expects when GPU use is off, as with quietOptions.
const std::string kDisabledLine = "GPU: GPU deaktiviert oder wegen RAM-Druck nicht freigegeben";
// The GPU line ResultCompletion expects when GPU use is requested.
const std::string kNoHardwareLine =
    "GPU: Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU";

// A digest-shaped text the body reports.
const std::string kDigest(64, 'a');

// Default options with GPU use off, so the reported GPU line is kDisabledLine.
Options quietOptions() {
    Options o;
    o.useGpu = false;
    return o;
}

// Runs an operation whose body throws `thrower`, and returns how it failed.
struct Outcome {
    // "none" means the operation returned without throwing.
    std::string kind;  // "cancelled", "runtime", "logic", "int", "none"
    std::string message;
};
// Cancelled is caught first so it keeps its own kind whatever it derives from. A
// std::filesystem::filesystem_error derives from std::runtime_error and lands in "runtime". A
// thrown int is caught explicitly, while any other type leaves the test.
template <class Thrower>
Outcome failWith(const Options& options, Thrower thrower) {
    try {
        runOperation(options, ProgressCallback{}, [&](const ProgressCallback&) -> Result {
            thrower();
            return Result{};
        });
        return {"none", ""};
    } catch (const Cancelled& e) {
        return {"cancelled", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime", e.what()};
    } catch (const std::logic_error& e) {
        return {"logic", e.what()};
    } catch (int value) {
        return {"int", std::to_string(value)};
    }
}

// With parallel off, no pool is installed even though workers is 4, so forEach runs every index on
// the calling thread in order 0..3.
TEST(OperationFrameTest, ParallelOffMeansNoPool) {
    Options o = quietOptions();
    o.parallel = false;
    o.workers = 4;
    runOperation(o, ProgressCallback{}, [](const ProgressCallback&) {
        EXPECT_EQ(parallel::currentPool(), nullptr);
        EXPECT_FALSE(parallelEnabled());
        const auto caller = std::this_thread::get_id();
        std::vector<std::uint64_t> order;
        parallel::forEach(4, [&](std::uint64_t i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            order.push_back(i);
        });
        EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
        return Result{};
    });
}

// Worked cases: workers 0 yields a pool of 2 threads but a reported thread count of 1. Workers 1
// yields 1 and 1, and from 5 on both follow the worker count.
TEST(OperationFrameTest, PoolSizeAndReportedThreads) {
    struct Case {
        std::uint32_t workers;
        std::size_t poolThreads;
        std::uint32_t resultThreads;
    };
    for (const Case c : {Case{0, 2, 1}, Case{1, 1, 1}, Case{5, 5, 5}, Case{8, 8, 8}}) {
        SCOPED_TRACE(c.workers);
        Options o = quietOptions();
        o.workers = c.workers;
        std::size_t seen = 0;
        const Result r = runOperation(o, ProgressCallback{}, [&](const ProgressCallback&) {
            EXPECT_TRUE(parallelEnabled());
            // The guard leaves seen at 0 when no pool exists, so the expectation fails instead of
            // dereferencing null.
            if (parallel::currentPool()) seen = parallel::currentPool()->threadCount();
            return Result{};
        });
        EXPECT_EQ(seen, c.poolThreads);
        EXPECT_EQ(r.threads, c.resultThreads);
    }
}

// In these three cases minimumGain is true only when speed is set and intensive is not. A GPU
// session exists even with GPU use off; only with useGpu is it the shared instance from
// gpu::Session::instance(true).
TEST(OperationFrameTest, ContextDuringTheBody) {
    struct Case {
        bool speed, intensive, ans, useGpu;
        bool minimumGain;
    };
    const Case cases[] = {
        {true, false, true, false, true},
        {true, true, false, false, false},
        {false, false, true, true, false},
    };
    for (const Case& c : cases) {
        Options o;
        o.speed = c.speed;
        o.intensive = c.intensive;
        o.ansParallel32 = c.ans;
        o.useGpu = c.useGpu;
        runOperation(o, ProgressCallback{}, [&](const ProgressCallback&) {
            EXPECT_EQ(minimumGain(), c.minimumGain);
            EXPECT_EQ(ansParallel32Enabled(), c.ans);
            EXPECT_TRUE(parallelEnabled());
            EXPECT_NE(parallel::currentPool(), nullptr);
            const auto& session = currentGpuSession();
            EXPECT_NE(session, nullptr);
            if (session) {
                EXPECT_EQ(session->enabled(), c.useGpu);
                if (c.useGpu) {
                    EXPECT_EQ(session, gpu::Session::instance(true));
                }
            }
            return Result{};
        });
    }
}

// The thread first installs its own pool, session and gain flag, so the checks can tell that each
// operation restores exactly these values and not some defaults.
TEST(OperationFrameTest, ContextIsRestoredAfterSuccessAndFailure) {
    // Values the calling thread holds before each operation.
    auto ownPool = parallel::makePool(1);
    auto ownSession = std::make_shared<gpu::Session>(false);
    // Each swap returns the previous value; they are kept so the end of the test can put back what
    // the thread held before it.
    const bool previousGain = swapMinimumGainFlag(false);
    auto savedPool = parallel::swapCurrentPool(ownPool, false, false);
    auto savedSession = swapCurrentGpuSession(ownSession);

    struct Case {
        const char* name;
        bool confidential;
        int failure;  // 0 none, 1 runtime error, 2 Cancelled
        std::string outcome;  // how the operation ends
    };
    const Case cases[] = {
        {"success", false, 0, "<no exception>"},
        {"failure", false, 1, "kaputt"},
        {"cancelled", false, 2, "Cancelled: Vorgang abgebrochen."},
        {"confidential success", true, 0, "<no exception>"},
        {"confidential failure", true, 1, kConfidentialMessage},
        {"confidential cancelled", true, 2, "Cancelled: Vorgang abgebrochen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = quietOptions();
        o.confidential = c.confidential;
        o.speed = true;
        o.ansParallel32 = true;
        // A success must succeed and a failure end as its own: nothing is
        // swallowed here.
        const std::string outcome = test::operationMessageOf([&] {
            // Inside the body the frame's own context is active, never the caller's pool or
            // session, and minimumGain is true because speed is set.
            runOperation(o, ProgressCallback{}, [&](const ProgressCallback&) -> Result {
                EXPECT_NE(parallel::currentPool(), ownPool);
                EXPECT_NE(currentGpuSession(), ownSession);
                EXPECT_TRUE(minimumGain());
                if (c.failure == 1) throw std::runtime_error("kaputt");
                if (c.failure == 2) throw Cancelled();
                return Result{};
            });
        });
        // operationMessageOf yields "<no exception>" on success, the bare what() for a runtime
        // error or the confidential text, and a "Cancelled: " prefix for Cancelled, so each case
        // ends as its own kind.
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(parallel::currentPool(), ownPool);
        EXPECT_EQ(currentGpuSession(), ownSession);
        // The caller never enabled these flags, so after the operation they read false again even
        // though the options turned them on for the body.
        EXPECT_FALSE(ansParallel32Enabled());
        EXPECT_FALSE(parallelEnabled());
        EXPECT_FALSE(minimumGain());
    }

    // Restoration runs in reverse order of the swaps, leaving the thread as it was before the
    // test.
    restoreCurrentGpuSession(std::move(savedSession));
    parallel::restoreCurrentPool(std::move(savedPool));
    restoreMinimumGainFlag(previousGain);
}

// In confidential mode runtime and logic errors both arrive as runtime_error carrying
// kConfidentialMessage. Cancelled keeps its text in both modes, and a thrown int passes through
// untouched. A library file-system error never shows its English text or path: in plain mode it is
// replaced by a fixed text with the error code.
TEST(OperationFrameTest, FailuresAndConfidentialRewording) {
    struct Case {
        const char* name;
        bool confidential;
        int failure;  // 1 runtime error, 2 Cancelled, 3 logic error, 4 int, 5 library file-system error
        Outcome expected;
    };
    const Case cases[] = {
        {"plain runtime error", false, 1, {"runtime", "Datei a/b.txt fehlt"}},
        {"plain Cancelled", false, 2, {"cancelled", "Vorgang abgebrochen."}},
        {"plain logic error", false, 3, {"logic", "Logikfehler in c.bin"}},
        {"plain non-standard", false, 4, {"int", "42"}},
        {"confidential runtime error", true, 1, {"runtime", kConfidentialMessage}},
        {"confidential Cancelled", true, 2, {"cancelled", "Vorgang abgebrochen."}},
        {"confidential logic error", true, 3, {"runtime", kConfidentialMessage}},
        {"confidential non-standard", true, 4, {"int", "42"}},
        // A library text (English, with a path that may be a work folder) is
        // never shown as it stands.
        {"plain library file-system error", false, 5, {"runtime", "Dateisystemfehler (Windows-Fehler 5)."}},
        {"confidential library file-system error", true, 5, {"runtime", kConfidentialMessage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = quietOptions();
        o.confidential = c.confidential;
        // Codes 1, 2, 3 and 5 each throw their own type; code 4 falls through to throw 42.
        const Outcome got = failWith(o, [&] {
            if (c.failure == 1) throw std::runtime_error("Datei a/b.txt fehlt");
            if (c.failure == 2) throw Cancelled();
            if (c.failure == 3) throw std::logic_error("Logikfehler in c.bin");
            if (c.failure == 5)
                throw std::filesystem::filesystem_error("status", "/tmp/.oxa-work-1-2/restored",
                                                        std::make_error_code(std::errc::permission_denied));
            throw 42;
        });
        EXPECT_EQ(got.kind, c.expected.kind);
        EXPECT_EQ(got.message, c.expected.message);
    }
}

// The frame overwrites the body's threads (99 becomes the 3 workers) and takes resourceText,
// cacheBytes and indexBytes from the options. It picks the GPU line by useGpu and keeps
// archiveBytes and containerVersion from the body. Accelerator counters stay 0 because nothing
// used a device, and sourceDigest is emptied only for confidential operations.
TEST(OperationFrameTest, ResultCompletion) {
    struct Case {
        bool useGpu;
        bool confidential;
        std::string gpuLine;
    };
    for (const Case& c : {Case{false, false, kDisabledLine}, Case{true, false, kNoHardwareLine},
                          Case{false, true, kDisabledLine}}) {
        SCOPED_TRACE(c.gpuLine + (c.confidential ? " confidential" : ""));
        Options o;
        o.useGpu = c.useGpu;
        o.confidential = c.confidential;
        o.workers = 3;
        o.cacheBytes = 0x8000000;
        o.indexBytes = 0x2000000;
        o.resourcePlanText = "Plan: 3 Worker";
        const Result r = runOperation(o, ProgressCallback{}, [](const ProgressCallback&) {
            Result body;
            body.archiveBytes = 1234;
            body.containerVersion = 5;
            body.sourceDigest = kDigest;
            body.threads = 99;  // the frame's field
            return body;
        });
        EXPECT_EQ(r.resourceText, "Plan: 3 Worker");
        EXPECT_EQ(r.gpuText, c.gpuLine);
        EXPECT_EQ(r.threads, 3u);
        EXPECT_EQ(r.cacheBytes, 0x8000000u);
        EXPECT_EQ(r.indexBytes, 0x2000000u);
        EXPECT_EQ(r.acceleratedPackCalls, 0u);
        EXPECT_EQ(r.acceleratedUnpackCalls, 0u);
        EXPECT_EQ(r.acceleratedBytes, 0u);
        EXPECT_EQ(r.acceleratorBufferBytes, 0u);
        EXPECT_EQ(r.archiveBytes, 1234u);
        EXPECT_EQ(r.containerVersion, 5);
        EXPECT_EQ(r.sourceDigest, c.confidential ? "" : kDigest);
    }
}

// The difference snapshot: the six call and byte counters lose their start
// values, every other field is the "now" snapshot's. A counter that went down
// (its backend was replaced during the operation and counted again from 0)
// contributes its whole new value instead of wrapping around.
TEST(OperationFrameTest, GpuDifferenceOfEachCounter) {
    using Counter = std::uint64_t gpu::GpuStatus::*;
    // A pointer to member lets one loop set and check any status field.
    struct Row {
        const char* name;
        Counter field;
        std::uint64_t start, now, expected;
    };
    // Worked rows: packCalls 3 to 10 gives 7, and 50 to 20 gives 20 rather than a wrapped huge
    // value. Level fields such as workBufferBytes 1024 to 4096 keep the "now" value 4096.
    const Row rows[] = {
        {"pack calls", &gpu::GpuStatus::packCalls, 3, 10, 7},
        {"unpack calls", &gpu::GpuStatus::unpackCalls, 4, 4, 0},
        {"ECC create calls", &gpu::GpuStatus::eccCreateCalls, 0, 6, 6},
        {"ECC check calls", &gpu::GpuStatus::eccCheckCalls, 10, 15, 5},
        {"ECC words", &gpu::GpuStatus::eccWords, 64, 640, 576},
        {"GPU bytes", &gpu::GpuStatus::gpuBytes, 1u << 20, 5u << 20, 4u << 20},
        {"pack calls went down", &gpu::GpuStatus::packCalls, 50, 20, 20},
        {"GPU bytes went down", &gpu::GpuStatus::gpuBytes, 9000, 1, 1},
        // Not differences: levels and counters the status lines show as they are.
        {"work buffer bytes", &gpu::GpuStatus::workBufferBytes, 1024, 4096, 4096},
        {"fallbacks", &gpu::GpuStatus::fallbacks, 2, 5, 5},
        {"calibrations", &gpu::GpuStatus::calibrations, 1, 3, 3},
        {"start tests", &gpu::GpuStatus::startTests, 4, 4, 4},
        {"pipeline runs", &gpu::GpuStatus::pipelineRuns, 7, 9, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the row's field and the two texts on "now" are set. The texts showing up in the
        // difference proves that non-counter fields come from "now".
        gpu::GpuStatus start, now;
        start.*row.field = row.start;
        now.*row.field = row.now;
        now.deviceName = "Testkarte";
        now.statusText = "bereit";
        const gpu::GpuStatus difference = gpuDifference(now, start);
        EXPECT_EQ(difference.*row.field, row.expected);
        EXPECT_EQ(difference.deviceName, "Testkarte");
        EXPECT_EQ(difference.statusText, "bereit");
    }
}

// Result completion through the snapshot seam: each row moves one
// accelerator field between the start and the "now" snapshots.
TEST(OperationFrameTest, ResultCompletionFromSnapshots) {
    // The GPU and CUDA snapshots are taken together at start and at "now", as
    // finishOperationResult receives them.
    struct Snapshots {
        gpu::GpuStatus gpu;
        cuda_backend::CudaStatus cuda;
    };
    struct Expected {
        std::uint64_t packCalls = 0, unpackCalls = 0, bytes = 0, bufferBytes = 0;
    };
    struct Row {
        const char* name;
        std::function<void(Snapshots& start, Snapshots& now)> set;
        Expected expected;
    };
    // From the rows, pack calls add CUDA encode, GPU ECC create and GPU pack differences, and
    // unpack calls add CUDA decode, GPU ECC check and GPU unpack. Bytes add CUDA and GPU byte
    // differences, and buffer bytes add the current GPU work buffers and CUDA module memory. The
    // last row sums to 1+10+100=111, 2+20+200=222, 3+30=33 and 400+50=450, even though both levels
    // fell.
    const std::vector<Row> rows = {
        {"nothing", [](Snapshots&, Snapshots&) {}, {}},
        {"CUDA encode calls",
         [](Snapshots& s, Snapshots& n) { s.cuda.encodeCalls = 3; n.cuda.encodeCalls = 10; }, {7, 0, 0, 0}},
        {"GPU ECC create calls",
         [](Snapshots& s, Snapshots& n) { s.gpu.eccCreateCalls = 1; n.gpu.eccCreateCalls = 4; },
         {3, 0, 0, 0}},
        {"GPU pack calls", [](Snapshots& s, Snapshots& n) { s.gpu.packCalls = 2; n.gpu.packCalls = 7; },
         {5, 0, 0, 0}},
        {"CUDA decode calls",
         [](Snapshots& s, Snapshots& n) { s.cuda.decodeCalls = 0; n.cuda.decodeCalls = 6; }, {0, 6, 0, 0}},
        {"GPU ECC check calls",
         [](Snapshots& s, Snapshots& n) { s.gpu.eccCheckCalls = 10; n.gpu.eccCheckCalls = 15; },
         {0, 5, 0, 0}},
        {"GPU unpack calls", [](Snapshots& s, Snapshots& n) { s.gpu.unpackCalls = 7; n.gpu.unpackCalls = 9; },
         {0, 2, 0, 0}},
        {"CUDA bytes", [](Snapshots& s, Snapshots& n) { s.cuda.bytes = 1000; n.cuda.bytes = 5000; },
         {0, 0, 4000, 0}},
        {"GPU bytes", [](Snapshots& s, Snapshots& n) { s.gpu.gpuBytes = 100; n.gpu.gpuBytes = 350; },
         {0, 0, 250, 0}},
        {"GPU work buffers now, not their growth",
         [](Snapshots& s, Snapshots& n) { s.gpu.workBufferBytes = 64; n.gpu.workBufferBytes = 96; },
         {0, 0, 0, 96}},
        {"CUDA module memory now, not its growth",
         [](Snapshots& s, Snapshots& n) { s.cuda.moduleMemory = 4096; n.cuda.moduleMemory = 8192; },
         {0, 0, 0, 8192}},
        {"CUDA encode calls went down (backend reset)",
         [](Snapshots& s, Snapshots& n) { s.cuda.encodeCalls = 50; n.cuda.encodeCalls = 20; }, {20, 0, 0, 0}},
        {"CUDA bytes went down (backend reset)",
         [](Snapshots& s, Snapshots& n) { s.cuda.bytes = 1 << 20; n.cuda.bytes = 300; }, {0, 0, 300, 0}},
        {"GPU ECC check calls went down",
         [](Snapshots& s, Snapshots& n) { s.gpu.eccCheckCalls = 8; n.gpu.eccCheckCalls = 2; }, {0, 2, 0, 0}},
        {"every field at once",
         [](Snapshots& s, Snapshots& n) {
             s.cuda.encodeCalls = 1; n.cuda.encodeCalls = 2;        // +1
             s.gpu.eccCreateCalls = 1; n.gpu.eccCreateCalls = 11;   // +10
             s.gpu.packCalls = 1; n.gpu.packCalls = 101;            // +100
             s.cuda.decodeCalls = 2; n.cuda.decodeCalls = 4;        // +2
             s.gpu.eccCheckCalls = 2; n.gpu.eccCheckCalls = 22;     // +20
             s.gpu.unpackCalls = 2; n.gpu.unpackCalls = 202;        // +200
             s.cuda.bytes = 5; n.cuda.bytes = 8;                    // +3
             s.gpu.gpuBytes = 5; n.gpu.gpuBytes = 35;               // +30
             s.gpu.workBufferBytes = 999; n.gpu.workBufferBytes = 400;
             s.cuda.moduleMemory = 999; n.cuda.moduleMemory = 50;
         },
         {111, 222, 33, 450}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Snapshots start, now;
        row.set(start, now);
        now.gpu.deviceName = "Testkarte";  // the status text then shows the counters
        now.gpu.statusText = "bereit";
        Options o = quietOptions();
        o.resourcePlanText = "Plan";
        Result r;
        // Passing the snapshots directly lets the test drive result completion without any real
        // device.
        finishOperationResult(r, o, start.gpu, now.gpu, start.cuda, now.cuda);
        EXPECT_EQ(r.acceleratedPackCalls, row.expected.packCalls);
        EXPECT_EQ(r.acceleratedUnpackCalls, row.expected.unpackCalls);
        EXPECT_EQ(r.acceleratedBytes, row.expected.bytes);
        EXPECT_EQ(r.acceleratorBufferBytes, row.expected.bufferBytes);
        EXPECT_EQ(r.resourceText, "Plan");
        // The GPU line shows the difference snapshot (tested above).
        EXPECT_EQ(r.gpuText, gpu::statusText(gpuDifference(now.gpu, start.gpu)));
    }
}

// cuda_backend::isReady leaves a tried backend with a status text, and a plain operation keeps it.
// A confidential one, succeeding or failing, resets the backend so its status text is empty and
// statusText reports the untried line. The second pass starts from that reset, so isReady must
// fill the status again.
TEST(OperationFrameTest, ConfidentialOperationResetsTheCudaBackend) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        // A tried backend carries a status text; a fresh one has none.
        cuda_backend::isReady();
        // ASSERT stops the pass, since every later check assumes a tried backend.
        ASSERT_FALSE(cuda_backend::currentStatus().statusText.empty());

        Options plain = quietOptions();
        runOperation(plain, ProgressCallback{}, [](const ProgressCallback&) { return Result{}; });
        EXPECT_FALSE(cuda_backend::currentStatus().statusText.empty());

        Options confidential = quietOptions();
        confidential.confidential = true;
        const std::string outcome = test::operationMessageOf([&] {
            runOperation(confidential, ProgressCallback{}, [&](const ProgressCallback&) -> Result {
                if (fails) throw std::runtime_error("x");
                return Result{};
            });
        });
        EXPECT_EQ(outcome, fails ? kConfidentialMessage : "<no exception>");
        EXPECT_TRUE(cuda_backend::currentStatus().statusText.empty());
        EXPECT_EQ(cuda_backend::statusText(), "CUDA-ANS: bei Bedarf geprueft");
    }
}

// The relay passes counts through but replaces the body's resourceText and gpuText with the
// frame's plan text and GPU line. In confidential mode it also swaps the item for a fixed text and
// clears the detail. The stage integers 4 and 13 are pinned as received.
TEST(OperationFrameTest, RelayAddsTextsAndHidesItemsWhenConfidential) {
    for (const bool confidential : {false, true}) {
        SCOPED_TRACE(confidential ? "confidential" : "plain");
        Options o = quietOptions();
        o.confidential = confidential;
        o.resourcePlanText = "Plan: 2 Worker, 256 MiB Index";
        std::vector<Progress> received;
        const ProgressCallback callback = [&](const Progress& p) { received.push_back(p); };
        runOperation(o, callback, [](const ProgressCallback& relay) {
            Progress p;
            p.stage = static_cast<int>(ProgressStage::compress);
            p.item = "geheim/bericht.txt";
            p.detail = "Suche: LZ";
            p.resourceText = "vom Melder";
            p.gpuText = "vom Melder";
            p.total = 10;
            p.done = 4;
            p.archiveBytes = 77;
            relay(p);
            p.stage = static_cast<int>(ProgressStage::done);
            relay(p);
            return Result{};
        });
        // Both reports arrive, so the relay drops neither the done stage nor a repeated report.
        ASSERT_EQ(received.size(), 2u);
        const Progress& first = received[0];
        EXPECT_EQ(first.stage, 4);
        EXPECT_EQ(first.item, confidential ? "Vertraulicher Archivvorgang" : "geheim/bericht.txt");
        EXPECT_EQ(first.detail, confidential ? "" : "Suche: LZ");
        EXPECT_EQ(first.resourceText, "Plan: 2 Worker, 256 MiB Index");
        EXPECT_EQ(first.gpuText, kDisabledLine);
        EXPECT_EQ(first.total, 10u);
        EXPECT_EQ(first.done, 4u);
        EXPECT_EQ(first.archiveBytes, 77u);
        EXPECT_EQ(received[1].stage, 13);
    }
}

// Items and details name entries of hostile trees and archives; the caller
// gets them escaped, the body's report is left alone.
TEST(OperationFrameTest, RelayEscapesItemAndDetail) {
    std::vector<Progress> received;
    const ProgressCallback callback = [&](const Progress& p) { received.push_back(p); };
    Progress p;
    p.item = "docs/\x1B[2Jbericht\xE2\x80\xAEtxt";
    p.detail = "Suche\n\x9B";
    runOperation(quietOptions(), callback, [&](const ProgressCallback& relay) {
        relay(p);
        return Result{};
    });
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].item, "docs/\\x1B[2Jbericht\\u{202E}txt");
    EXPECT_EQ(received[0].detail, "Suche\\x0A\\x9B");
    // The body's own Progress, captured by reference, keeps its raw text, so escaping works on a
    // copy.
    EXPECT_EQ(p.item, "docs/\x1B[2Jbericht\xE2\x80\xAEtxt");
}

// Sixteen reports come from pool workers, possibly on several threads at once, so the callback
// locks a mutex. All sixteen must arrive, each with the frame's GPU line.
TEST(OperationFrameTest, RelayFromPoolWorkersAndEmptyCallback) {
    Options o = quietOptions();
    o.workers = 4;
    std::mutex m;
    std::vector<std::uint64_t> done;
    const ProgressCallback callback = [&](const Progress& p) {
        std::lock_guard lock(m);
        done.push_back(p.done);
        EXPECT_EQ(p.gpuText, kDisabledLine);
    };
    runOperation(o, callback, [](const ProgressCallback& relay) {
        parallel::forEach(16, [&](std::uint64_t i) {
            Progress p;
            p.done = i;
            relay(p);
        });
        return Result{};
    });
    EXPECT_EQ(done.size(), 16u);

    // Nobody listens: reports are dropped and the operation completes.
    bool bodyRan = false;
    // With an empty callback the relay is still callable and just drops the report, so the body
    // runs to the end.
    runOperation(o, ProgressCallback{}, [&](const ProgressCallback& relay) {
        Progress p;
        p.item = "x";
        relay(p);
        bodyRan = true;
        return Result{};
    });
    EXPECT_TRUE(bodyRan);
}

}  // namespace
}  // namespace oxa

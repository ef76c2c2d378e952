// QTest cases of the job worker and its progress callback.
#include "job_runner_test.h"

#include <QTest>
#include <atomic>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "gui/gui_state.h"
#include "gui/job_runner.h"
#include "tests/support/bounded_call.h"

namespace oxa::gui::testing {
namespace {

// The publisher's clock reads nanoseconds, so this many units are one millisecond; the table's
// 70'000'000 is 70 ms.
constexpr std::int64_t kMs = 1'000'000;

// The item text carries the done count, so the item copied into the snapshot shows which report
// was the last one to reach it.
oxa::Progress report(std::int32_t stage, std::uint64_t done) {
    oxa::Progress p;
    p.stage = stage;
    p.done = done;
    p.item = "Datei " + std::to_string(done);
    return p;
}

// The publisher writes the snapshot under stateMutex, so both values are read together under the
// same lock.
std::pair<std::int32_t, std::uint64_t> snapshotOf(GuiState& state) {
    std::lock_guard lock(state.stateMutex);
    return {state.snapshot.stage, state.snapshot.done};
}

}  // namespace

void JobRunnerTest::publishKeepsFirstThenOnePerIntervalAndEveryFinal() {
    GuiState state;
    std::int64_t now = 0;
    int clockReadings = 0;
    // The counting clock shows how often the publisher reads the time, and the captured now lets
    // each step set the reading exactly.
    ProgressPublisher publisher(state, [&] {
        ++clockReadings;
        return now;
    });
    const oxa::ProgressCallback callback = publisher.callback();
    // Trace of the rule: the first report at -5 ms is copied; 69.999999 ms later is dropped;
    // exactly 70 ms later is copied, so the interval counts from the last copied report and is
    // inclusive; 139 ms is only 69 ms after that copy and is dropped; stage 13, treated here as
    // final, is copied at once, and nothing after a final report replaces it.
    const struct {
        std::int64_t at;  // clock reading in ns
        std::int32_t stage;
        std::uint64_t done;
        std::uint64_t shownDone;  // the snapshot's done afterwards
        std::int32_t shownStage;
    } steps[] = {
        {-5 * kMs, 4, 1, 1, 4},                  // the first report is always copied, whatever the clock says
        {-5 * kMs + 69'999'999, 4, 2, 1, 4},     // one nanosecond short of 70 ms: dropped
        {-5 * kMs + 70'000'000, 4, 3, 3, 4},     // exactly 70 ms: copied
        {-5 * kMs + 70'000'001, 5, 4, 3, 4},     // right after: dropped, also with another stage
        {-5 * kMs + 139'000'000, 7, 5, 3, 4},    // 69 ms later: dropped
        {-5 * kMs + 139'000'001, 13, 6, 6, 13},  // the final report is never dropped
        {-5 * kMs + 139'000'002, 13, 7, 7, 13},  // nor is a second one
        {-5 * kMs + 500'000'000, 4, 8, 7, 13},   // a late report never replaces a final one
        {-5 * kMs + 900'000'000, 12, 9, 7, 13},
    };
    // The row index is the failure message, so a mismatch names the step that broke.
    int index = 0;
    for (const auto& step : steps) {
        now = step.at;
        callback(report(step.stage, step.done));
        const auto [stage, done] = snapshotOf(state);
        QVERIFY2(done == step.shownDone && stage == step.shownStage, qPrintable(QString::number(index)));
        ++index;
    }
    // One clock reading per report, dropped or not.
    QCOMPARE(clockReadings, index);
    // The whole report is copied.
    std::lock_guard lock(state.stateMutex);
    // The last copied report was the one with done 7, and its item came along with its counters.
    QCOMPARE(state.snapshot.item, std::string("Datei 7"));
}

// 69 reports at 1 to 69 ms after the start: the first one is copied and every later one is still
// within 70 ms of it, so the shown done changes only once.
void JobRunnerTest::reportsWithinTheIntervalLeaveFirstAndFinal() {
    GuiState state;
    std::int64_t now = 1'000 * kMs;
    ProgressPublisher publisher(state, [&] { return now; });
    int copies = 0;
    std::uint64_t lastSeen = 0;
    for (std::uint64_t i = 1; i <= 69; ++i) {
        now = 1'000 * kMs + static_cast<std::int64_t>(i) * kMs;  // all within 70 ms of the first
        publisher.publish(report(4, i));
        const auto shown = snapshotOf(state).second;
        if (shown != lastSeen) ++copies;
        lastSeen = shown;
    }
    // Another half millisecond is still inside the interval, but the stage 13 report is copied
    // regardless.
    now += kMs / 2;
    publisher.publish(report(13, 1000));
    QCOMPARE(copies, 1);
    QCOMPARE(snapshotOf(state), std::make_pair(13, std::uint64_t{1000}));
}

void JobRunnerTest::lateReportsFromOtherThreadsKeepTheFinalSnapshot() {
    GuiState state;
    // Every reading is 100 ms after the one before, so no report is dropped
    // for time: only the final-report rule can keep late ones out.
    std::atomic<std::int64_t> clock{0};
    // fetch_add returns the reading before the addition, so successive readings are 0, 100 ms, 200
    // ms and so on across all threads, and no report is dropped for time.
    ProgressPublisher publisher(state, [&clock] { return clock.fetch_add(100 * kMs); });
    std::atomic<bool> finalSent{false};
    std::atomic<int> lateReports{0};
    std::vector<oxa::test::BoundedThread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&publisher, &finalSent, &lateReports, t] {
            // Each thread reports at least 2000 times and keeps going until the final report is
            // sent; after that the shared counter ends all loops once the threads together have
            // made more than 4000 late reports.
            for (std::uint64_t i = 0; i < 2000 || !finalSent.load(); ++i) {
                publisher.publish(report(4, static_cast<std::uint64_t>(t) * 100000 + i));
                if (finalSent.load() && ++lateReports > 4000) break;
            }
        });
    }
    // Gives the threads time to be reporting before the final one, so late reports really race
    // with it.
    QTest::qSleep(30);
    publisher.publish(report(13, 777));
    finalSent = true;
    for (oxa::test::BoundedThread& thread : threads) thread.join();
    // At least one report came after the final one, so the check below exercises the final-report
    // rule rather than a quiet publisher.
    QVERIFY(lateReports.load() > 0);
    QCOMPARE(snapshotOf(state), std::make_pair(13, std::uint64_t{777}));
}

void JobRunnerTest::runJobCallsTheOperationOfItsJob() {
    const struct {
        int job;
        const char* operation;
        const char* first;
        const char* second;
    } rows[] = {
        {0, "compress", "/quelle", "/a.oxa"},
        {1, "extract", "/a.oxa", "/ziel/a_entpackt"},
        {2, "verify", "/a.oxa", ""},
        {3, "repair", "/a.oxa", "/ziel/a_entpackt"},
        {4, "protect", "/a.oxa", "/ziel/a_entpackt"},
        {7, "verify", "/a.oxa", ""},  // a kind outside 0..4 verifies
        {-1, "verify", "/a.oxa", ""},
    };
    // Each row gets a fresh state and engine, so calls and snapshots of one row cannot leak into
    // the next.
    for (const auto& row : rows) {
        GuiState state;
        FakeEngine engine;
        oxa::CancelFlag seenCancel = nullptr;
        engine.behaviour = [&seenCancel](const EngineCall&, const oxa::ProgressCallback& callback,
                                         oxa::CancelFlag cancel) {
            seenCancel = cancel;
            // The report goes through the callback runJob passes in and must land in the snapshot;
            // it is the first report, so it is copied whatever the real clock says.
            callback(report(8, 42));  // the callback reaches the snapshot
            return oxa::Result();
        };
        JobRequest request;
        request.job = static_cast<Job>(row.job);
        request.source = "/quelle";
        request.archive = "/a.oxa";
        request.output = "/ziel/a_entpackt";
        request.options.packSize = oxa::kPackSize16MiB;
        int finished = 0;
        // steadyNanoseconds is the real clock; the finish callback must run exactly once per
        // runJob.
        runJob(request, engine, state, steadyNanoseconds, [&finished] { ++finished; });
        QCOMPARE(finished, 1);
        const auto calls = engine.calls();
        QCOMPARE(calls.size(), std::size_t{1});
        QCOMPARE(QString::fromStdString(calls[0].operation), QString::fromLatin1(row.operation));
        QCOMPARE(QString::fromStdString(calls[0].first.native()), QString::fromLatin1(row.first));
        // Verify receives an empty second path, also for the kinds 7 and -1 that fall back to
        // verify.
        QCOMPARE(QString::fromStdString(calls[0].second.native()), QString::fromLatin1(row.second));
        QCOMPARE(calls[0].options.packSize, oxa::kPackSize16MiB);
        // The engine must get a pointer to the state's own cancel flag, so a cancel from the
        // window reaches the running operation.
        QCOMPARE(seenCancel, &state.cancelFlag);
        QCOMPARE(snapshotOf(state), std::make_pair(8, std::uint64_t{42}));
    }
}

void JobRunnerTest::runJobStoresExactlyOneOutcome() {
    // Each row's body either returns or throws one kind of exception, and runJob must turn it into
    // exactly one of the stored outcomes.
    enum class Outcome { success, cancelled, failure, unknown };
    const struct {
        const char* name;
        std::function<oxa::Result()> body;
        Outcome outcome;
        const char* errorText;
    } rows[] = {
        {"success",
         [] {
             oxa::Result result;
             result.fileCount = 5;
             result.outputPath = "/ziel/a.oxa";
             return result;
         },
         Outcome::success, ""},
        {"cancelled", []() -> oxa::Result { throw oxa::Cancelled(); }, Outcome::cancelled, ""},
        {"engine message",
         []() -> oxa::Result {
             throw std::runtime_error(
                 "Quelldaten haben sich zwischen den Vergleichslaeufen geaendert. Kein Archiv freigegeben.");
         },
         Outcome::failure,
         "Quelldaten haben sich zwischen den Vergleichslaeufen geaendert. Kein Archiv freigegeben."},
        {"bad allocation", []() -> oxa::Result { throw std::bad_alloc(); }, Outcome::failure,
         "std::bad_alloc"},
        {"not a standard exception", []() -> oxa::Result { throw 42; }, Outcome::unknown,
         "Unbekannter interner Fehler."},
    };
    for (const auto& row : rows) {
        GuiState state;
        FakeEngine engine;
        engine.behaviour = [&row](const EngineCall&, const oxa::ProgressCallback&, oxa::CancelFlag) {
            return row.body();
        };
        JobRequest request;
        request.job = Job::verify;
        request.archive = "/a.oxa";
        int finished = 0;
        bool lockFreeAtNotify = false;
        runJob(request, engine, state, steadyNanoseconds, [&] {
            ++finished;
            // try_lock succeeds only when nobody holds stateMutex, so a true value shows that
            // runJob calls the finish callback after it has released the lock.
            lockFreeAtNotify = state.stateMutex.try_lock();
            if (lockFreeAtNotify) state.stateMutex.unlock();
        });
        QVERIFY2(finished == 1, row.name);
        QVERIFY2(lockFreeAtNotify, row.name);
        std::lock_guard lock(state.stateMutex);
        // Only the matching flag is set: done for success, cancelled for Cancelled, and errorText
        // only for the failure rows.
        QCOMPARE(state.done, row.outcome == Outcome::success);
        QCOMPARE(state.cancelled, row.outcome == Outcome::cancelled);
        QCOMPARE(state.errorText, std::string(row.errorText));
        if (row.outcome == Outcome::success) {
            QCOMPARE(state.result.fileCount, std::uint64_t{5});
            QCOMPARE(state.result.outputPath, std::filesystem::path("/ziel/a.oxa"));
        } else {
            // Outside the success row the stored result keeps its default file count of 0.
            QCOMPARE(state.result.fileCount, std::uint64_t{0});
        }
    }
}

}  // namespace oxa::gui::testing

// The shell driver stopped by a signal: oxa-bench runs as a child process with
// a temporary folder of its own (TMPDIR), gets SIGINT, SIGTERM, SIGHUP or
// SIGQUIT while a compress (plain or encrypted) or an extract (plain or
// encrypted) is under way, and must end with status 130, "Vorgang
// abgebrochen." on stderr and nothing left beside the target or in its
// temporary folder.
#include "bench/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/work_directory.h"
#include "tests/support/bounded_call.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous bounds for a loaded machine; once the signal arrives the run ends
// within a second (within a few in the sanitizer build).
constexpr auto kBegunDeadline = std::chrono::seconds(120);
constexpr auto kExitDeadline = std::chrono::seconds(120);
// A compress that makes the extract rows' archives runs to its end.
constexpr auto kFixtureDeadline = std::chrono::seconds(600);
// Short against every phase of a run, so the signal follows its marker at once.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// Between the repeated signals: short against the clean-up, so that many of
// them land while the operation unwinds.
constexpr auto kRepeatInterval = std::chrono::milliseconds(1);

struct StopSignal {
    const char* name;
    int number;
};
constexpr StopSignal kStopSignals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};

constexpr char kPasswordVariable[] = "OXA_STOP_TEST_PASSWORD";
constexpr char kPassword[] = "Abbruch-Probe-2026";

// Text lines and noise in several files: every Maximum variant codes all of
// it, so that an uncancelled run takes over ten seconds and the signal comes
// while the work folder is in use.
void makeCompressTree(const fs::path& src) {
    fs::create_directories(src / "teil");
    for (int file = 0; file < 6; ++file) {
        std::string text;
        for (int line = 0; text.size() < 400000; ++line)
            text += "Zeile " + std::to_string((line * 2654435761u + file) % 1000003) + ";Wert " +
                    std::to_string(line % 97) + "\n";
        test::writeFile(src / "teil" / ("text" + std::to_string(file) + ".csv"), text);
    }
    test::writeFile(src / "rauschen.bin", test::randomBytes(1 << 20, 7));
}

// Several MB of text and noise; packed in large packs with the slower coders
// allowed, its text takes long to decode, so the restore runs for a good
// while after its copies in the temporary folder are complete.
void makeExtractTree(const fs::path& src) {
    fs::create_directories(src / "teil");
    for (int file = 0; file < 4; ++file) {
        std::string text;
        for (int line = 0; text.size() < 1200000; ++line)
            text += "Messung " + std::to_string((line * 2654435761u + file) % 1000003) + ";Sensor " +
                    std::to_string(line % 89) + ";Stand " + std::to_string(line / 7) + "\n";
        test::writeFile(src / "teil" / ("messung" + std::to_string(file) + ".csv"), text);
    }
    test::writeFile(src / "rauschen.bin", test::randomBytes(6 << 20, 11));
}

// The first work folder directly inside folder, if any.
std::optional<fs::path> workFolderIn(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(kWorkDirectoryPrefix, 0) == 0) return it->path();
    return std::nullopt;
}

// The restore of an extract has begun: its pool folder sits inside the work
// folder beside the target. By then the protection layer's unwrapped copy and
// an encrypted archive's decrypted copy lie complete in the temporary folder.
bool restoreHasBegun(const fs::path& target) {
    const std::optional<fs::path> work = workFolderIn(target);
    return work && workFolderIn(*work);
}

// One child run stopped by a signal.
struct StoppedRun {
    bool endedBeforeSignal = false;
    std::string status;                          // describeStatus of the child's end
    std::string err;                             // its whole standard error
    std::vector<std::string> temporaryAtSignal;  // the temporary folder when the signal was sent
};

// Runs oxa-bench with arguments, its own empty temporary folder `temporary`
// and the password variable set; once begun() holds sends signal (again and
// again until the child has ended with repeated) and waits for the end.
StoppedRun runAndStopOnce(const std::vector<std::string>& arguments, const fs::path& temporary,
                          const fs::path& logs, int signal, bool repeated, const std::function<bool()>& begun) {
    fs::create_directory(temporary);
    const fs::path out = logs.string() + ".out";
    const fs::path err = logs.string() + ".err";
    test::ChildProcess child(
        arguments, out, err,
        {"TMPDIR=" + temporary.string(), std::string(kPasswordVariable) + "=" + kPassword});
    EXPECT_EQ(child.spawnError(), 0);
    StoppedRun run;
    const auto begunDeadline = Clock::now() + kBegunDeadline;
    while (!begun() && !child.poll() && Clock::now() < begunDeadline)
        std::this_thread::sleep_for(kPollInterval);
    if (!child.running() || !begun()) {
        // A child still running here is killed and reaped by the destructor.
        run.endedBeforeSignal = true;
        run.status = child.running() ? "not begun within the deadline" : test::describeStatus(child.status());
        run.err = test::readText(err);
        return run;
    }
    run.temporaryAtSignal = test::entryNamesIn(temporary);
    child.send(signal);
    const auto exitDeadline = Clock::now() + kExitDeadline;
    while (!child.poll() && Clock::now() < exitDeadline) {
        std::this_thread::sleep_for(repeated ? kRepeatInterval : kPollInterval);
        // Not yet reaped, so the pid is still the child's (perhaps a zombie).
        if (repeated) child.send(signal);
    }
    run.status = child.running() ? "still running after the signal" : test::describeStatus(child.status());
    run.err = test::readText(err);
    return run;
}

// A run that ended on its own, before the signal was sent or before the
// operation saw it (a loaded machine can keep this process from looking for
// a while), shows nothing about the clean-up; such a run is made again with
// an empty target and temporary folder, a few times at most.
constexpr int kAttempts = 5;

bool outranTheSignal(const StoppedRun& run) {
    return run.status == "exit status 0" || (run.endedBeforeSignal && run.status.rfind("exit status", 0) == 0);
}

StoppedRun runAndStop(const std::vector<std::string>& arguments, const fs::path& target, const fs::path& temporary,
                      const fs::path& logs, int signal, bool repeated, const std::function<bool()>& begun) {
    StoppedRun run;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::remove_all(target);
        fs::remove_all(temporary);
        fs::create_directory(target);
        run = runAndStopOnce(arguments, temporary, logs, signal, repeated, begun);
        if (!outranTheSignal(run)) break;
    }
    return run;
}

void expectCancelledCleanly(const StoppedRun& run, const fs::path& target, const fs::path& temporary) {
    ASSERT_FALSE(run.endedBeforeSignal) << "no signal sent: " << run.status << "\n" << run.err;
    EXPECT_EQ(run.status, "exit status 130");
    EXPECT_EQ(run.err, "Vorgang abgebrochen.\n");
    EXPECT_EQ(test::entryNamesIn(target), std::vector<std::string>{});
    EXPECT_EQ(test::entryNamesIn(temporary), std::vector<std::string>{});
}

TEST(StopSignal, CompressEndsCancelledAndLeavesNothingBehind) {
    struct Case {
        std::string name;
        int signal;
        bool encrypted;
        bool repeated;  // sent again every kRepeatInterval until the child has ended
    };
    std::vector<Case> cases;
    for (const StopSignal& s : kStopSignals)
        for (const bool encrypted : {false, true})
            cases.push_back(
                {std::string(s.name) + (encrypted ? "-encrypted" : ""), s.number, encrypted, false});
    cases.push_back({"SIGINT-repeated", SIGINT, false, true});
    test::TempFolder root{"bench-stop"};
    makeCompressTree(root / "quelle");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / c.name;
        const fs::path temporary = root / (c.name + "-tmp");
        std::vector<std::string> arguments{
            OXA_BENCH_PROGRAM, "compress", (root / "quelle").string(), (target / "baum.oxa").string(),
            "--mode",          "2"};
        if (c.encrypted) arguments.insert(arguments.end(), {"--password-env", kPasswordVariable});
        const StoppedRun run = runAndStop(arguments, target, temporary, root / c.name, c.signal, c.repeated,
                                          [&] { return workFolderIn(target).has_value(); });
        expectCancelledCleanly(run, target, temporary);
    }
}

TEST(StopSignal, ExtractEndsCancelledAndLeavesNothingBehind) {
    test::TempFolder root{"bench-stop-extract"};
    makeExtractTree(root / "quelle");
    for (const bool encrypted : {false, true}) {
        std::vector<std::string> arguments{OXA_BENCH_PROGRAM,
                                           "compress",
                                           (root / "quelle").string(),
                                           (root / (encrypted ? "geheim.oxa" : "baum.oxa")).string(),
                                           "--pack",
                                           "16",
                                           "--no-speed",
                                           "--no-verify"};
        if (encrypted) arguments.insert(arguments.end(), {"--password-env", kPasswordVariable});
        test::ChildProcess packer(arguments, root / "packer.out", root / "packer.err",
                                  {std::string(kPasswordVariable) + "=" + kPassword});
        ASSERT_EQ(packer.spawnError(), 0);
        const auto deadline = Clock::now() + kFixtureDeadline;
        while (!packer.poll() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(packer.running()) << "the archive was not made within the deadline";
        ASSERT_EQ(test::describeStatus(packer.status()), "exit status 0")
            << test::readText(root / "packer.err");
    }
    for (const StopSignal& s : kStopSignals) {
        for (const bool encrypted : {false, true}) {
            const std::string name = std::string(s.name) + (encrypted ? "-encrypted" : "");
            SCOPED_TRACE(name);
            const fs::path target = root / name;
            const fs::path temporary = root / (name + "-tmp");
            std::vector<std::string> arguments{OXA_BENCH_PROGRAM, "extract",
                                               (root / (encrypted ? "geheim.oxa" : "baum.oxa")).string(),
                                               (target / "entpackt").string()};
            if (encrypted) arguments.insert(arguments.end(), {"--password-env", kPasswordVariable});
            const StoppedRun run = runAndStop(arguments, target, temporary, root / name, s.number, false,
                                              [&] { return restoreHasBegun(target); });
            // The signal came while the copies of the archive were in the
            // temporary folder, so their removal is what is checked.
            EXPECT_NE(run.temporaryAtSignal, std::vector<std::string>{});
            expectCancelledCleanly(run, target, temporary);
        }
    }
}

// A library loaded after the driver's set-up may put its own action on the
// signals (the OpenCL runtime's compiler does, resetting to the default on
// the first signal); here the default itself, which ends the process. The
// signals must still only set the flag, every time they come: each is taken
// (no longer pending) and the process lives on. The test program may itself
// have been started with some of them ignored (a script's background job
// starts it with SIGINT and SIGQUIT ignored, nohup with SIGHUP), which the
// driver would rightly leave alone; so the default action is set first, as a
// foreground start would have it.
bool takenWithin(int signal, const std::atomic<bool>& stop, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        sigset_t pending;
        ::sigpending(&pending);
        if (stop.load() && !::sigismember(&pending, signal)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(StopSignal, ALaterHandlerOfAnotherLibraryDoesNotTakeTheSignals) {
    EXPECT_EXIT(
        {
            for (const StopSignal& s : kStopSignals) std::signal(s.number, SIG_DFL);
            const std::atomic<bool>* stop = bench::installStopSignals();
            for (const StopSignal& s : kStopSignals) std::signal(s.number, SIG_DFL);
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGHUP}) {
                ::kill(::getpid(), signal);
                if (!takenWithin(signal, *stop, test::kWaitLimit)) std::_Exit(1);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Under nohup the driver starts with SIGHUP ignored: a closed terminal must
// not cancel the run, so that signal is neither blocked nor taken, while the
// other three still are. SIGTERM gets its default action first, whatever the
// test program was started with.
TEST(StopSignal, ASignalIgnoredAtTheStartStaysIgnored) {
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGHUP, SIG_IGN);
            const std::atomic<bool>* stop = bench::installStopSignals();
            sigset_t blocked;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
            if (::sigismember(&blocked, SIGHUP)) std::_Exit(1);
            // Ignored and blocked nowhere, it is discarded as it is sent.
            ::kill(::getpid(), SIGHUP);
            if (stop->load()) std::_Exit(2);
            ::kill(::getpid(), SIGTERM);
            if (!takenWithin(SIGTERM, *stop, test::kWaitLimit)) std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxa

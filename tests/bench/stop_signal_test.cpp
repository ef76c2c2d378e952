// The shell driver stopped by a signal: oxa-bench compress runs as a child
// process on a generated tree in Maximum mode (eight complete archives, so
// the run is long), gets SIGINT or SIGTERM once its work folder beside the
// target has appeared (once, or again and again until it has ended, as from
// an impatient user pressing Ctrl-C during the clean-up), and must end with
// status 130, "Vorgang abgebrochen." on stderr and nothing left beside the
// target.
#include "bench/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/work_directory.h"
#include "tests/bench/bench_child.h"
#include "tests/support/bounded_call.h"
#include "tests/support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous bounds for a loaded two-core machine; once the signal arrives the
// run ends within a second (within a few in the sanitizer build).
constexpr auto kWorkFolderDeadline = std::chrono::seconds(120);
constexpr auto kExitDeadline = std::chrono::seconds(120);
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Between the repeated signals: short against the clean-up, so that many of
// them land while the operation unwinds.
constexpr auto kRepeatInterval = std::chrono::milliseconds(1);

// Text lines and noise in several files: every Maximum variant codes all of
// it, so that an uncancelled run takes over ten seconds and the signal comes
// while the work folder is in use.
void makeTree(const fs::path& src) {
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

bool holdsWorkFolder(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(kWorkDirectoryPrefix, 0) == 0) return true;
    return false;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(StopSignal, CompressEndsCancelledAndLeavesNothingBesideTheTarget) {
    struct Case {
        const char* name;
        int signal;
        bool repeated;  // sent again every kRepeatInterval until the child has ended
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}, {"SIGINT-repeated", SIGINT, true}};
    test::TempFolder root{"bench-stop"};
    makeTree(root / "quelle");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / c.name;
        fs::create_directory(target);
        test::BenchChild child({OXA_BENCH_PROGRAM, "compress", (root / "quelle").string(),
                                (target / "baum.oxa").string(), "--mode", "2"},
                               root / (std::string(c.name) + ".out"), root / (std::string(c.name) + ".err"));
        ASSERT_EQ(child.spawnError(), 0);

        const auto folderDeadline = Clock::now() + kWorkFolderDeadline;
        while (!holdsWorkFolder(target) && !child.poll() && Clock::now() < folderDeadline)
            std::this_thread::sleep_for(kPollInterval);
        ASSERT_TRUE(child.running()) << "ended before its signal: " << test::describeStatus(child.status())
                                     << "\n"
                                     << test::readText(root / (std::string(c.name) + ".err"));
        ASSERT_TRUE(holdsWorkFolder(target)) << "no work folder within the deadline";
        child.send(c.signal);

        const auto exitDeadline = Clock::now() + kExitDeadline;
        while (!child.poll() && Clock::now() < exitDeadline) {
            std::this_thread::sleep_for(c.repeated ? kRepeatInterval : kPollInterval);
            // Not yet reaped, so the pid is still the child's (perhaps a zombie).
            if (c.repeated) child.send(c.signal);
        }
        ASSERT_FALSE(child.running()) << "still running after the signal";
        EXPECT_EQ(test::describeStatus(child.status()), "exit status 130");
        EXPECT_EQ(test::readText(root / (std::string(c.name) + ".err")), "Vorgang abgebrochen.\n");
        EXPECT_EQ(namesIn(target), std::vector<std::string>{});
    }
}

// A library loaded after the driver's set-up may put its own action on the
// two signals (the OpenCL runtime's compiler does, resetting to the default
// on the first signal); here the default itself, which ends the process.
// The signals must still only set the flag, every time they come: each is
// taken (no longer pending) and the process lives on.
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
            const std::atomic<bool>* stop = bench::installStopSignals();
            for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
            for (const int signal : {SIGINT, SIGTERM, SIGINT}) {
                ::kill(::getpid(), signal);
                if (!takenWithin(signal, *stop, test::kWaitLimit)) std::_Exit(1);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxa

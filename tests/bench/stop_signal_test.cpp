// The shell driver stopped by a signal: oxa-bench compress runs as a child
// process on a generated tree in Maximum mode (eight complete archives, so
// the run is long), gets SIGINT or SIGTERM once its work folder beside the
// target has appeared (once, or again and again until it has ended, as from
// an impatient user pressing Ctrl-C during the clean-up), and must end with
// status 130, "Vorgang abgebrochen." on stderr and nothing left beside the
// target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/work_directory.h"
#include "tests/support/test_files.h"

extern char** environ;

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

// The child, with stdout and stderr in files, the default action for both
// signals and none blocked (as a shell starts a foreground command), so that
// only the program's own handler can change what the signal does.
class BenchChild {
  public:
    BenchChild(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err) {
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        spawnError_ = posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
        if (spawnError_ != 0) pid_ = -1;
    }
    ~BenchChild() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;

    int spawnError() const { return spawnError_; }
    bool running() const { return pid_ > 0 && !exited_; }
    void send(int signal) const { ::kill(pid_, signal); }

    // Reaps the child if it has ended; true once it has.
    bool poll() {
        if (!running()) return exited_;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }
    int status() const { return status_; }

  private:
    pid_t pid_ = -1;
    int spawnError_ = 0;
    bool exited_ = false;
    int status_ = 0;
};

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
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
        BenchChild child({OXA_BENCH_PROGRAM, "compress", (root / "quelle").string(),
                          (target / "baum.oxa").string(), "--mode", "2"},
                         root / (std::string(c.name) + ".out"), root / (std::string(c.name) + ".err"));
        ASSERT_EQ(child.spawnError(), 0);

        const auto folderDeadline = Clock::now() + kWorkFolderDeadline;
        while (!holdsWorkFolder(target) && !child.poll() && Clock::now() < folderDeadline)
            std::this_thread::sleep_for(kPollInterval);
        ASSERT_TRUE(child.running()) << "ended before its signal: " << describe(child.status()) << "\n"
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
        EXPECT_EQ(describe(child.status()), "exit status 130");
        EXPECT_EQ(test::readText(root / (std::string(c.name) + ".err")), "Vorgang abgebrochen.\n");
        EXPECT_EQ(namesIn(target), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace oxa

// The window stopped by a quit signal, as a logout, a shutdown, a closed
// terminal or Ctrl-C / Ctrl-\ in it stops it: the test program
// orvalis_test_job, which runs the window's own start function
// (gui/window_program.h) as gui/orvalis does, runs as a child process, once
// offscreen and once on an X server of its own (Xvfb, where Qt starts threads
// of its own before the event loop), with its own empty temporary folder
// (TMPDIR) and Qt folders. Its test hook (tests/gui/test_hook.h) starts a
// compress or an extract. Once the job's work folder has appeared, every
// thread of the program must block the quit signals but the one that waits
// for them; the signal must then end the program within the wait limit with
// status 128 + signal, nothing beside the archive and nothing in its
// temporary folder. A signal the program was started with ignored changes
// nothing (the job publishes, status 0); a second signal keeps the first
// one's status; a job that publishes before its cancel takes effect ends the
// program with status 0. One row runs gui/orvalis itself with the hook's
// variable set: it starts no job and SIGTERM ends it with 143; and no test
// program sits beside it in its build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/records.h"
#include "base/work_directory.h"
#include "engine/operations.h"
#include "gui/quit_signals.h"
#include "tests/gui/test_hook.h"
#include "tests/support/bounded_call.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kPollInterval = std::chrono::milliseconds(2);
// Between the repeated second signals: short against the job's clean-up.
constexpr auto kRepeatInterval = std::chrono::milliseconds(1);
constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
// How long gui/orvalis is watched for a job it must not start. Nothing shows
// that a job has not started, but one that starts makes its work folder at
// once; a busy machine can only make the watch miss it, never fail the row.
constexpr auto kNoJobWatch = std::chrono::seconds(1);

// Text lines and noise in files of several MB each: the compression runs for
// seconds, far longer than the signal takes to arrive. The small tree is for
// the rows whose job runs to its end: short enough for that on a busy
// machine, long enough that the signal reaches the window well before the
// job's end.
void makeSourceTree(const fs::path& source, std::size_t bytesPerFile) {
    fs::create_directories(source / "gross");
    for (int file = 0; file < 3; ++file) {
        std::string text;
        for (int line = 0; text.size() < bytesPerFile; ++line)
            text += "Eintrag " + std::to_string((line * 2654435761u + file) % 1000003) + ";Wert " +
                    std::to_string(line % 97) + "\n";
        oxa::test::writeFile(source / "gross" / ("liste" + std::to_string(file) + ".csv"), text);
        oxa::test::writeFile(source / "gross" / ("daten" + std::to_string(file) + ".bin"),
                             oxa::test::randomBytes(bytesPerFile, 20 + file));
    }
}

// The folder with both source trees, made once for the whole program and
// removed when it ends.
const oxa::test::TempFolder& sources() {
    static const oxa::test::TempFolder folder("gui-quit-sources");
    static const bool made = [] {
        makeSourceTree(folder / "quelle", 6 << 20);
        makeSourceTree(folder / "quelle-klein", 1 << 20);
        // The archive the extract rows restore: the large tree, so that the
        // restore runs for seconds.
        oxa::Options options;
        options.protect = false;
        oxa::compressDirectory(folder / "quelle", folder / "quelle.oxa", options, {}, nullptr);
        return true;
    }();
    static_cast<void>(made);
    return folder;
}

bool hasLine(const fs::path& file, const std::string& wanted) {
    std::ifstream stream(file);
    for (std::string line; std::getline(stream, line);)
        if (line == wanted) return true;
    return false;
}

std::string firstLine(const fs::path& file) {
    std::ifstream stream(file);
    std::string line;
    return std::getline(stream, line) && !stream.eof() ? line : std::string();
}

struct ThreadMask {
    std::string name;
    std::uint64_t blocked = 0;
};

// The name and blocked mask of each thread of process pid; a thread that
// ends while it is read is left out.
std::vector<ThreadMask> threadMasks(pid_t pid) {
    std::vector<ThreadMask> threads;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        ThreadMask thread;
        std::ifstream comm(it->path() / "comm");
        if (!std::getline(comm, thread.name)) continue;
        std::ifstream status(it->path() / "status");
        bool found = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            thread.blocked = std::stoull(line.substr(7), nullptr, 16);
            found = true;
        }
        if (found) threads.push_back(thread);
    }
    return threads;
}

std::uint64_t maskOf(int signal) { return std::uint64_t{1} << (signal - 1); }

bool waitingThreadRuns(pid_t pid) {
    for (const ThreadMask& thread : threadMasks(pid))
        if (thread.name == oxa::gui::kQuitSignalThreadName) return true;
    return false;
}

// The threads that do not block every signal of wanted, but the waiting one.
std::string threadsNotBlocking(pid_t pid, std::uint64_t wanted) {
    std::ostringstream text;
    for (const ThreadMask& thread : threadMasks(pid))
        if ((thread.blocked & wanted) != wanted && thread.name != oxa::gui::kQuitSignalThreadName)
            text << thread.name << " (SigBlk " << std::hex << thread.blocked << std::dec << ") ";
    return text.str();
}

std::string pathFromEnvironment(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// An X server of the tests' own, on a display it picks itself. It listens
// only on an abstract socket and writes no lock file, so nothing is left in
// the system's temporary folder.
class VirtualDisplay {
  public:
    VirtualDisplay() : folder_("gui-quit-xvfb") {
        const std::string xvfb = pathFromEnvironment("Xvfb");
        if (xvfb.empty()) {
            failure_ = "Xvfb is not installed (tools/setup.sh installs it)";
            return;
        }
        fs::create_directories(folder_ / "tmp");
        server_ = std::make_unique<oxa::test::ChildProcess>(
            std::vector<std::string>{xvfb, "-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix", "-nolock",
                                     "-screen", "0", "1280x1024x24"},
            folder_ / "xvfb.out", folder_ / "xvfb.err",
            std::vector<std::string>{"TMPDIR=" + (folder_ / "tmp").string()});
        if (server_->spawnError() != 0) {
            failure_ = "Xvfb could not be started";
            return;
        }
        // The display number is written once the server accepts clients.
        const bool ready = oxa::test::waitUntil([&] {
            std::this_thread::sleep_for(kPollInterval);
            return !firstLine(folder_ / "xvfb.out").empty() || server_->poll();
        });
        const std::string number = firstLine(folder_ / "xvfb.out");
        if (!ready || number.empty() || !server_->running())
            failure_ = "Xvfb did not start a display: " + oxa::test::readText(folder_ / "xvfb.err");
        else
            display_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (server_ && server_->running()) {
            server_->send(SIGTERM);
            oxa::test::waitUntil([&] {
                std::this_thread::sleep_for(kPollInterval);
                return server_->poll();
            });
        }
    }

    // "" when the display runs, else why it does not.
    const std::string& failure() const { return failure_; }
    const std::string& display() const { return display_; }

  private:
    oxa::test::TempFolder folder_;
    std::unique_ptr<oxa::test::ChildProcess> server_;
    std::string failure_;
    std::string display_;
};

struct Row {
    std::string name;
    int signal = SIGTERM;
    bool compress = true;       // false: the window idles or extracts
    bool extract = false;       // the window extracts the large tree's archive
    bool encrypted = false;     // the password dialog gives the hook's password
    bool askClose = false;      // the signal comes while the close question is open
    bool ignoreCancel = false;  // the job publishes despite the cancel
    int ignoredAtStart = 0;     // a quit signal the program starts with ignored
    int secondSignal = 0;       // sent again and again after the first until the program ends
    bool smallTree = false;     // for the rows whose job runs to its end
    bool shipped = false;       // gui/orvalis itself, which must start no job whatever the variable asks
    int expectedStatus = 0;
    bool published = false;     // the archive stands beside nothing, else nothing stands there
};

std::ostream& operator<<(std::ostream& stream, const Row& row) { return stream << row.name; }

// A row whose signal cancels: status 128 + signal, nothing published.
Row cancelled(const std::string& name, int signal) {
    Row row;
    row.name = name;
    row.signal = signal;
    row.expectedStatus = 128 + signal;
    return row;
}

std::vector<Row> rows() {
    struct Named {
        const char* name;
        int signal;
    };
    std::vector<Row> table;
    for (const Named s : {Named{"SIGTERM", SIGTERM}, Named{"SIGHUP", SIGHUP}, Named{"SIGINT", SIGINT},
                          Named{"SIGQUIT", SIGQUIT}}) {
        table.push_back(cancelled(std::string(s.name) + "-compress", s.signal));
        table.push_back(cancelled(std::string(s.name) + "-compress-encrypted", s.signal));
        table.back().encrypted = true;
        table.push_back(cancelled(std::string(s.name) + "-idle", s.signal));
        table.back().compress = false;
    }
    for (const Named s : {Named{"SIGTERM", SIGTERM}, Named{"SIGQUIT", SIGQUIT}}) {
        table.push_back(cancelled(std::string(s.name) + "-extract", s.signal));
        table.back().compress = false;
        table.back().extract = true;
    }
    table.push_back(cancelled("SIGTERM-compress-close-question", SIGTERM));
    table.back().askClose = true;
    table.push_back(cancelled("SIGINT-then-SIGTERM-compress", SIGINT));
    table.back().secondSignal = SIGTERM;
    Row nohup;
    nohup.name = "SIGHUP-ignored-at-start-compress";
    nohup.signal = SIGHUP;
    nohup.ignoredAtStart = SIGHUP;
    nohup.smallTree = true;
    nohup.published = true;
    table.push_back(nohup);
    // Asked for a job that, once started, would publish despite the cancel.
    table.push_back(cancelled("orvalis-ignores-the-test-job", SIGTERM));
    table.back().shipped = true;
    table.back().encrypted = true;
    table.back().ignoreCancel = true;
    table.back().smallTree = true;
    Row late;
    late.name = "SIGTERM-job-publishes-despite-the-cancel";
    late.signal = SIGTERM;
    late.ignoreCancel = true;
    late.smallTree = true;
    late.published = true;
    table.push_back(late);
    return table;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// Runs the row's program with the display settings of environment.
void runRow(const Row& row, const std::vector<std::string>& displayEnvironment) {
    const oxa::test::TempFolder folder("gui-quit-row");
    const fs::path target = folder / "ziel";
    const fs::path temporary = folder / "tmp";
    const fs::path runtime = folder / "runtime";
    fs::create_directories(target);
    fs::create_directories(temporary);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> environment = displayEnvironment;
    environment.insert(environment.end(),
                       {"TMPDIR=" + temporary.string(), "XDG_CACHE_HOME=" + (folder / "cache").string(),
                        "XDG_CONFIG_HOME=" + (folder / "config").string(),
                        "XDG_DATA_HOME=" + (folder / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string()});
    if (row.compress) {
        std::string job = "compress\n" + (sources() / (row.smallTree ? "quelle-klein" : "quelle")).string() + "\n" +
                          (target / "baum.oxa").string();
        if (row.encrypted) job += "\nencrypted";
        if (row.askClose) job += "\nask-close";
        if (row.ignoreCancel) job += "\nignore-cancel";
        environment.push_back(std::string(oxa::gui::kTestJobVariable) + "=" + job);
    } else if (row.extract) {
        environment.push_back(std::string(oxa::gui::kTestJobVariable) + "=extract\n" +
                              (sources() / "quelle.oxa").string() + "\n" + target.string());
    }
    std::vector<int> ignored;
    if (row.ignoredAtStart != 0) ignored.push_back(row.ignoredAtStart);
    const fs::path out = folder / "child.out";
    const fs::path err = folder / "child.err";
    oxa::test::ChildProcess child({row.shipped ? ORVALIS_PROGRAM : ORVALIS_TEST_JOB_PROGRAM}, out, err,
                                  environment, ignored);
    ASSERT_EQ(child.spawnError(), 0);
    const auto childOutput = [&] {
        return oxa::test::describeStatus(child.status()) + "\nstdout:\n" + oxa::test::readText(out) +
               "stderr:\n" + oxa::test::readText(err);
    };

    // The moment for the signal: the waiting thread runs and, with a job, the
    // job has begun (its work folder sits beside the archive) and, in the
    // close row, the question is open; gui/orvalis, which starts no job, is
    // watched a while longer for one.
    const auto ready = [&] {
        if ((row.compress || row.extract) && !row.shipped &&
            !oxa::test::containsEntryStartingWith(target, oxa::kWorkDirectoryPrefix))
            return false;
        if (row.askClose && !hasLine(out, "Frage offen")) return false;
        return waitingThreadRuns(child.pid());
    };
    ASSERT_TRUE(oxa::test::waitUntil([&] {
        std::this_thread::sleep_for(kPollInterval);
        return ready() || child.poll();
    })) << "neither ready nor ended within the wait limit";
    ASSERT_TRUE(child.running()) << childOutput();
    if (row.shipped) {
        const auto end = std::chrono::steady_clock::now() + kNoJobWatch;
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(oxa::test::entryNamesIn(target), std::vector<std::string>{}) << childOutput();
            ASSERT_FALSE(child.poll()) << childOutput();
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    std::uint64_t wanted = 0;
    for (const int signal : kQuitSignals)
        if (signal != row.ignoredAtStart) wanted |= maskOf(signal);
    EXPECT_EQ(threadsNotBlocking(child.pid(), wanted), "");

    child.send(row.signal);
    // A child that does not end in time is killed and reaped by its destructor.
    ASSERT_TRUE(oxa::test::waitUntil([&] {
        std::this_thread::sleep_for(row.secondSignal != 0 ? kRepeatInterval : kPollInterval);
        if (child.poll()) return true;
        // Not yet reaped, so the pid is still the child's.
        if (row.secondSignal != 0) child.send(row.secondSignal);
        return false;
    })) << "still running after the signal";
    EXPECT_EQ(oxa::test::describeStatus(child.status()), "exit status " + std::to_string(row.expectedStatus))
        << childOutput();
    EXPECT_EQ(oxa::test::entryNamesIn(target),
              row.published ? std::vector<std::string>{"baum.oxa"} : std::vector<std::string>{});
    EXPECT_EQ(oxa::test::entryNamesIn(temporary), std::vector<std::string>{});
    // The question that the quit ended unanswered counts as No.
    if (row.askClose) {
        EXPECT_TRUE(hasLine(out, "Antwort: nein")) << childOutput();
    }
}

class QuitSignalOffscreen : public ::testing::TestWithParam<Row> {};

TEST_P(QuitSignalOffscreen, EndsAsTheSignalAndTheJobSay) { runRow(GetParam(), {"QT_QPA_PLATFORM=offscreen"}); }

INSTANTIATE_TEST_SUITE_P(Rows, QuitSignalOffscreen, ::testing::ValuesIn(rows()), rowName);

class QuitSignalOnAnXServer : public ::testing::TestWithParam<Row> {
  protected:
    static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (!display_->failure().empty()) GTEST_SKIP() << "no X server for this row: " << display_->failure();
    }
    static VirtualDisplay* display_;
};

VirtualDisplay* QuitSignalOnAnXServer::display_ = nullptr;

TEST_P(QuitSignalOnAnXServer, EndsAsTheSignalAndTheJobSay) {
    runRow(GetParam(), {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display_->display(), "WAYLAND_DISPLAY="});
}

INSTANTIATE_TEST_SUITE_P(Rows, QuitSignalOnAnXServer, ::testing::ValuesIn(rows()), rowName);

// The build's gui/ folder holds the program a user starts and no other: the
// test program, which runs the tests' job with their password and ignores
// "Abbrechen", is built with the tests.
TEST(ShippedProgramFolder, HoldsOnlyOrvalis) {
    const fs::path shipped(ORVALIS_PROGRAM);
    EXPECT_NE(fs::path(ORVALIS_TEST_JOB_PROGRAM).parent_path(), shipped.parent_path());
    std::vector<std::string> programs;
    for (const fs::directory_entry& entry : fs::directory_iterator(shipped.parent_path()))
        if (entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
            programs.push_back(entry.path().filename().string());
    EXPECT_EQ(programs, std::vector<std::string>{"orvalis"});
}

}  // namespace

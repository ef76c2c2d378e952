// A program run as a child process by the tests that stop programs with
// signals (oxa-bench, the window): its standard output and error go to files,
// standard input comes from /dev/null, the environment is the test's with a
// few variables set or replaced, and SIGINT, SIGTERM, SIGHUP and SIGQUIT have
// their default action, none blocked (as a shell starts a foreground
// command), so that only the program's own set-up can change what a signal
// does; those named as ignored start ignored instead (as nohup starts a
// program with SIGHUP). A child still running when the object ends is killed
// and reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace oxa::test {

// The signals a child starts with at their default action and unblocked.
inline constexpr int kDefaultedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The test's environment with each "NAME=value" of overrides in place of the
// variable NAME (added when the test has none).
inline std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string& o : overrides) replaced = replaced || nameOf(*entry) == nameOf(o);
        if (!replaced) result.emplace_back(*entry);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

class ChildProcess {
  public:
    // overrides: "NAME=value" entries set in the child's environment;
    // ignored: signals of kDefaultedSignals the child starts with ignored.
    ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& out,
                 const std::filesystem::path& err, const std::vector<std::string>& overrides = {},
                 const std::vector<int>& ignored = {}) {
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::vector<std::string> environment = environmentWith(overrides);
        std::vector<char*> envp;
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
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
        for (const int signal : kDefaultedSignals) sigaddset(&defaults, signal);
        // An ignored action is the one a new program inherits; the test's
        // own actions are put back right after the start.
        std::vector<struct sigaction> previous(ignored.size());
        for (std::size_t i = 0; i < ignored.size(); ++i) {
            sigdelset(&defaults, ignored[i]);
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(ignored[i], &ignore, &previous[i]);
        }
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        spawnError_ = posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), envp.data());
        for (std::size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &previous[i], nullptr);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
        if (spawnError_ != 0) pid_ = -1;
    }
    ~ChildProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int spawnError() const { return spawnError_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exited_; }
    void send(int signal) const { ::kill(pid_, signal); }

    // Reaps the child if it has ended; true once it has.
    bool poll() {
        if (!running()) return exited_;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }
    // Waits for the child to end and returns its wait status.
    int wait() {
        while (running()) {
            const pid_t got = ::waitpid(pid_, &status_, 0);
            if (got == pid_ || (got < 0 && errno != EINTR)) exited_ = true;
        }
        return status_;
    }
    int status() const { return status_; }

  private:
    pid_t pid_ = -1;
    int spawnError_ = 0;
    bool exited_ = false;
    int status_ = 0;
};

// "exit status N", "killed by signal N" or the raw wait status.
inline std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace oxa::test

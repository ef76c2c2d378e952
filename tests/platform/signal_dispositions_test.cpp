// The signals a program may take for itself: those the process was started
// with set to be ignored are left out, every other one asked for is in.
#include "platform/signal_dispositions.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

// Sets a signal's action for the life of the object, then restores it.
class ScopedAction {
  public:
    ScopedAction(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal_, &action, &previous_);
    }
    ~ScopedAction() { ::sigaction(signal_, &previous_, nullptr); }
    ScopedAction(const ScopedAction&) = delete;
    ScopedAction& operator=(const ScopedAction&) = delete;

  private:
    int signal_;
    struct sigaction previous_ {};
};

void noteSignal(int) {}

TEST(SignalDispositions, AnIgnoredSignalIsLeftOutAndEveryOtherIsIn) {
    const ScopedAction hangup(SIGHUP, SIG_IGN);  // as nohup starts a program
    const ScopedAction quit(SIGQUIT, SIG_IGN);   // as a shell starts a background command
    const ScopedAction interrupt(SIGINT, SIG_DFL);
    const ScopedAction terminate(SIGTERM, noteSignal);
    const sigset_t set = oxa::platform::signalsNotIgnored({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    EXPECT_TRUE(::sigismember(&set, SIGINT));
    EXPECT_TRUE(::sigismember(&set, SIGTERM));
    EXPECT_FALSE(::sigismember(&set, SIGHUP));
    EXPECT_FALSE(::sigismember(&set, SIGQUIT));
    // Only the signals asked for.
    EXPECT_FALSE(::sigismember(&set, SIGUSR1));
}

}  // namespace

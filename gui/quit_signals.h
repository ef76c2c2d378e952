// The window's answer to SIGTERM and SIGHUP (what a logout or a shutdown sends
// first), SIGINT (Ctrl-C in the terminal that started it) and SIGQUIT
// (Ctrl-\ there): the signals are blocked in every thread from the start of
// main and taken by one thread of its own with sigwait, which hands each to
// the window's thread as a queued call; the window then cancels a running
// job, waits for its clean-up and quits. No signal handler is involved, so
// none that a library installs later can take a signal from the window: the
// OpenCL runtime the GPU probe loads puts a handler of its own on SIGQUIT,
// and its compiler more on the others.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

namespace oxa::gui {

class MainWindow;

// Blocks the quit signals in the calling thread and returns the set blocked:
// those of SIGTERM, SIGHUP, SIGINT and SIGQUIT that the program was not
// started with ignored (SIGHUP under nohup, SIGINT and SIGQUIT for a command a
// script starts in the background stay ignored). Call it first in main, before
// QApplication and before any thread starts, since threads inherit the mask.
// Throws std::runtime_error when the mask cannot be set.
sigset_t blockQuitSignals();

// The name of the thread that waits for the signals, as /proc shows it: the
// one thread in which they are not blocked while it waits.
inline constexpr char kQuitSignalThreadName[] = "oxa-quit-wait";

// Takes the blocked signals on a thread of its own while it lives and calls
// window.quitForSignal(number) for each on the window's thread. Make it right
// before the main event loop starts (that loop's start would undo a quit an
// earlier nested loop had begun) and after the window, so it ends first.
// Throws std::system_error when the thread cannot be started.
class QuitSignalRelay {
  public:
    QuitSignalRelay(MainWindow& window, const sigset_t& blocked);
    // Stops and joins the thread; no call reaches the window afterwards.
    ~QuitSignalRelay();
    QuitSignalRelay(const QuitSignalRelay&) = delete;
    QuitSignalRelay& operator=(const QuitSignalRelay&) = delete;

  private:
    void relay(MainWindow& window);

    sigset_t signals_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace oxa::gui

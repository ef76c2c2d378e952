// The quit signals' mask and the thread that waits for them.
#include "gui/quit_signals.h"

#include <pthread.h>

#include <QMetaObject>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gui/main_window.h"
#include "platform/signal_dispositions.h"

namespace oxa::gui {

sigset_t blockQuitSignals() {
    const sigset_t blocked = oxa::platform::signalsNotIgnored({SIGTERM, SIGHUP, SIGINT, SIGQUIT});
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr); error != 0)
        throw std::runtime_error(
            "Signalbehandlung fuer SIGTERM, SIGHUP, SIGINT und SIGQUIT nicht installierbar: " +
            std::string(std::strerror(error)));
    return blocked;
}

QuitSignalRelay::QuitSignalRelay(MainWindow& window, const sigset_t& blocked) : signals_(blocked) {
    // With every signal ignored there is nothing to wait for (and nothing
    // that could wake the thread to stop it).
    if (!::sigisemptyset(&signals_)) thread_ = std::thread([this, &window] { relay(window); });
}

QuitSignalRelay::~QuitSignalRelay() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    // Any signal of the set wakes the waiting thread: it is blocked there as
    // everywhere, so it stays pending for that thread until sigwait takes it.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (::sigismember(&signals_, signal) != 1) continue;
        ::pthread_kill(thread_.native_handle(), signal);
        break;
    }
    thread_.join();
}

void QuitSignalRelay::relay(MainWindow& window) {
    // Only a name, for whoever looks at the threads; nothing depends on it.
    ::pthread_setname_np(::pthread_self(), kQuitSignalThreadName);
    for (;;) {
        int signal = 0;
        // sigwait fails only for a set it cannot wait on, which no retry mends.
        if (::sigwait(&signals_, &signal) != 0 || stopping_.load()) return;
        // Posted, so that everything the signal causes runs on the window's
        // thread, in its event loop.
        QMetaObject::invokeMethod(
            &window, [&window, signal] { window.quitForSignal(signal); }, Qt::QueuedConnection);
    }
}

}  // namespace oxa::gui

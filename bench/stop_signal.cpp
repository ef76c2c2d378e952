// SIGINT (Ctrl-C), SIGTERM (kill, logout, shutdown), SIGHUP (a closed
// terminal, a dropped remote session) and SIGQUIT (Ctrl-\ in a terminal) are
// blocked and taken by one thread of their own with sigwait, which sets the
// process-wide cancel flag. No handler is involved: a library loaded later
// may install its own for these signals (the OpenCL runtime's compiler does,
// with SA_RESETHAND, when it builds a kernel), and a signal delivered to such
// a handler, or to the default action it resets to, would end the run with
// its work folder and decrypted copies left behind. A blocked signal reaches
// no handler, whoever installed it.
#include "bench/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/signal_dispositions.h"

namespace oxa::bench {
namespace {

std::atomic<bool> stopRequested{false};

// A signal the driver was started with ignored stays so: under nohup a closed
// terminal must not cancel the run.
sigset_t stopSignalSet() { return platform::signalsNotIgnored({SIGINT, SIGTERM, SIGHUP, SIGQUIT}); }

// Lives until the process ends; a second signal only sets the flag again.
void waitForStopSignals(sigset_t set) {
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) == 0) stopRequested.store(true, std::memory_order_relaxed);
    }
}

void blockAndWait() {
    const sigset_t set = stopSignalSet();
    // Threads inherit the mask of the thread that starts them, so every
    // thread started after this one keeps the signals blocked as well.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        throw std::runtime_error(
            "Signalbehandlung fuer SIGINT, SIGTERM, SIGHUP und SIGQUIT nicht installierbar: " +
            std::string(std::strerror(error)));
    if (!::sigisemptyset(&set)) std::thread(waitForStopSignals, set).detach();
}

}  // namespace

const std::atomic<bool>* installStopSignals() {
    static std::once_flag once;
    std::call_once(once, blockAndWait);
    return &stopRequested;
}

}  // namespace oxa::bench

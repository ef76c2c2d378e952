// SIGINT and SIGTERM set one process-wide cancel flag; nothing else runs in
// the handler, since only a lock-free atomic store is async-signal-safe.
#include "bench/stop_signal.h"

#include <signal.h>

#include <stdexcept>

namespace oxa::bench {
namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch a lock-free atomic");

extern "C" void onStopSignal(int) { stopRequested.store(true, std::memory_order_relaxed); }

}  // namespace

const std::atomic<bool>* installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM})
        if (::sigaction(signal, &action, nullptr) != 0)
            throw std::runtime_error("Signalbehandlung fuer SIGINT und SIGTERM nicht installierbar.");
    return &stopRequested;
}

}  // namespace oxa::bench

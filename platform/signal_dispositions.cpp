// The query of the signals whose action is not "ignore".
#include "platform/signal_dispositions.h"

namespace oxa::platform {

sigset_t signalsNotIgnored(std::initializer_list<int> wanted) noexcept {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : wanted) {
        struct sigaction action {};
        // A signal whose action cannot be read is taken, as one not ignored.
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        ::sigaddset(&set, signal);
    }
    return set;
}

}  // namespace oxa::platform

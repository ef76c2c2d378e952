// Which signals a program may take for itself: a signal that the process was
// started with set to be ignored (nohup does so with SIGHUP, a shell with
// SIGINT and SIGQUIT for a background command) is the starter's choice and
// stays ignored, also by the programs that block signals and take them with
// sigwait (a blocked signal is queued even when its action is "ignore").
#pragma once

#include <signal.h>

#include <initializer_list>

namespace oxa::platform {

// The signals of wanted whose present action is not "ignore".
sigset_t signalsNotIgnored(std::initializer_list<int> wanted) noexcept;

}  // namespace oxa::platform

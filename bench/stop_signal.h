// The shell driver's answer to SIGINT and SIGTERM: the handler only stores
// into the cancel flag that the running public operation polls, so the
// operation unwinds through its own clean-up (work folder, partial archive)
// instead of the process dying with its files left behind.
#pragma once

#include <atomic>

namespace oxa::bench {

// Installs the handler for SIGINT and SIGTERM (with SA_RESTART, so that a
// read or write the signal interrupts carries on) and returns the flag it
// sets; every call returns the same flag. The handler stays installed: a
// second Ctrl-C while the operation unwinds does not cut the clean-up short.
const std::atomic<bool>* installStopSignals();

}  // namespace oxa::bench

// The shell driver's answer to SIGINT, SIGTERM, SIGHUP and SIGQUIT: they only
// set the cancel flag that the running public operation polls, so the
// operation unwinds through its own clean-up (work folder, partial archive,
// decrypted copies) instead of the process dying with its files left behind.
#pragma once

#include <atomic>

namespace oxa::bench {

// Blocks the four stop signals in the calling thread and starts the thread
// that takes them, and returns the flag it sets; every call returns the same
// flag. Call it before any other thread starts, so that all of them inherit
// the blocked mask. Every later signal sets the flag again: a second Ctrl-C
// while the operation unwinds does not cut the clean-up short. A signal that
// the process was started with ignored (SIGHUP under nohup) is left alone and
// stays ignored.
const std::atomic<bool>* installStopSignals();

}  // namespace oxa::bench

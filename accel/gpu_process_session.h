// Replacing the process-wide GPU session, so that a test can run whole
// operations on a session of its own (with its own seams) and put the
// previous one back afterwards.
#pragma once

#include <memory>

#include "accel/gpu_session.h"

namespace oxa::gpu {

// Makes `session` the one Session::instance(true) returns; returns the previous.
std::shared_ptr<Session> replaceProcessWideSession(std::shared_ptr<Session> session);

}  // namespace oxa::gpu

// The tensor stage's refusal: a runtime error by which planning declines a
// model file (caught there, giving the empty plan) and by which the record
// container and the record coders refuse bytes they cannot code or read. The
// tick type every tensor function takes lives here too.
#pragma once

#include <stdexcept>

#include "codecs/tick.h"

namespace oxa::llm {

// The progress and cancellation callback; may be empty, and what it throws
// (such as Cancelled) passes through every tensor function.
using Tick = advanced::Tick;

class Unsupported : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace oxa::llm

// The tick that coders and filters call at fixed points: a callable without
// arguments that may be empty (an empty one is never called). It may throw,
// for example Cancelled, to abandon the call; the exception passes through.
#pragma once

#include <functional>

namespace oxa::advanced {

using Tick = std::function<void()>;

inline void callTick(const Tick& tick) {
    if (tick) tick();
}

}  // namespace oxa::advanced

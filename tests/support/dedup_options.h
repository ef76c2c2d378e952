// The options the mode-0 driver tests start from: 1 MiB packs, no
// protection, two fixed workers, and nothing that depends on the machine or
// on what was learned before (resource plan, learning selector, 32-lane ANS).
#pragma once

#include "base/records.h"

namespace oxa::test {

inline Options dedupOptions() {
    Options o;
    o.mode = 0;
    o.packSize = kPackSize1MiB;
    o.autoResources = false;
    o.protect = false;
    o.learningSelector = false;
    o.ansParallel32 = false;
    o.workers = 2;
    return o;
}

}  // namespace oxa::test

// Scopes the format tests share: this thread's minimum-gain rule set for the
// scope's life, the refusals that buildFormatFile catches, collected, and
// the per-file work budgets fixed at a size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/execution_context.h"
#include "media/format/format_file.h"

namespace oxa::test {

struct MinimumGain {
    explicit MinimumGain(bool on) : previous(swapMinimumGainFlag(on)) {}
    ~MinimumGain() { restoreMinimumGainFlag(previous); }
    MinimumGain(const MinimumGain&) = delete;
    MinimumGain& operator=(const MinimumGain&) = delete;
    bool previous;
};

struct Refusals {
    std::vector<std::string> messages;
    Refusals() {
        format::detail::setRefusalObserverForTesting([this](const std::string& m) { messages.push_back(m); });
    }
    ~Refusals() { format::detail::setRefusalObserverForTesting({}); }
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;
};

struct WorkBudget {
    explicit WorkBudget(std::uint64_t budget) { detail::setWorkBudgetForTesting(budget); }
    ~WorkBudget() { detail::setWorkBudgetForTesting(0); }
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;
};

}  // namespace oxa::test

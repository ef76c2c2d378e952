// The per-thread hooks of the stages' check sites.
#include "base/self_check_seam.h"

#include <array>
#include <utility>

namespace oxa::detail {
namespace {

thread_local std::array<SelfCheckHook, kSelfCheckSites> hooks;

}  // namespace

void setSelfCheckHookForTesting(SelfCheckSite site, SelfCheckHook hook) {
    hooks[static_cast<std::size_t>(site)] = std::move(hook);
}

void beforeSelfCheck(SelfCheckSite site, std::vector<std::uint8_t>& candidate) {
    const SelfCheckHook& hook = hooks[static_cast<std::size_t>(site)];
    if (hook) hook(candidate);
}

}  // namespace oxa::detail

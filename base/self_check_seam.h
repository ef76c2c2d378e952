// Test seam of the stages' own decode-and-compare: each stage decodes what it
// is about to keep and compares it with the source, and a test can change one
// candidate right before that check to see that nothing is kept that does not
// restore. The hooks are per thread and empty in production, where the call
// at the check site does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace oxa::detail {

// The check sites, one per stage.
enum class SelfCheckSite : std::uint8_t {
    formatRecipe,    // a recipe before the verification decode of buildFormatFile
    specialRecord,   // a coded SXA1 record before its check
    tensorRecord,    // the chosen tensor record before its round trip
    videoCandidate,  // a video candidate before keepCandidate decodes it
};
inline constexpr std::size_t kSelfCheckSites = 4;

using SelfCheckHook = std::function<void(std::vector<std::uint8_t>& candidate)>;

// Installs the calling thread's hook of one site; an empty hook removes it.
// A record coded on a pool worker does not see the calling thread's hooks.
void setSelfCheckHookForTesting(SelfCheckSite site, SelfCheckHook hook);

// Called at the site: hands the candidate to the thread's hook, if any.
void beforeSelfCheck(SelfCheckSite site, std::vector<std::uint8_t>& candidate);

}  // namespace oxa::detail

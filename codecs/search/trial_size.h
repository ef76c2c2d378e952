// formatTrialSize: what a buffer would occupy in an archive if it were
// stored as a stream of packs of its own, each coded with the full method
// search and counted with its 41-byte pack head.
#pragma once

#include <cstdint>
#include <vector>

#include "base/records.h"
#include "codecs/search/search_records.h"
#include "codecs/tick.h"

namespace oxa {

// The head in front of every stored pack.
inline constexpr std::uint64_t kTrialPackHeadBytes = 41;

// The search settings of a trial pack: the engine options mapped as the pack
// writer would, without selector, incompressibility test or dictionary.
advanced::SearchOptions trialSearchOptions(const Options& options, const advanced::Tick& tick);

// The archive bytes of data; 0 for empty data. tick must not be empty: it
// runs at least once per pack and for every progress line of the search, and
// aborts the trial by throwing. queueTrials is for a trial that runs on a
// worker of the operation's pool: its search's trials are then queued for
// the other workers instead of running one after another on this one (at
// most one such trial may wait for them at a time, see Pool::submitQueued).
std::uint64_t formatTrialSize(const std::vector<std::uint8_t>& data, const Options& options,
                              const advanced::Tick& tick, bool queueTrials = false);

}  // namespace oxa

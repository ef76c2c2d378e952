// The compress row's view into Maximum mode: one line per variant (label,
// seconds, archive bytes, predicted final size), the winner, and the peak
// disk use of the Maximum work directory while the variants pile up there.
#pragma once

#include <filesystem>

#include "base/records.h"

namespace oxa::bench {

// compressDirectory with the caller's cancel flag; in mode 2 the variants are
// watched through the Maximum driver seam and their lines printed before it
// returns.
Result compressWithVariantRows(const std::filesystem::path& source, const std::filesystem::path& target,
                               const Options& options, CancelFlag cancel);

}  // namespace oxa::bench

// The video stage's bench row `oxa-bench video FILE...`: per file the plan,
// the records by mode and winning candidate, the stream size, prepare and
// restore speed on one core, peak memory, the bytes the analysis read, and
// the general-purpose compressors beside it.
#pragma once

#include <filesystem>

namespace oxa::bench {

// Prints the lines of one file; false when the stage declines it. With
// stageOnly the compressors and archives beside the stage are left out.
bool printVideoRows(const std::filesystem::path& file, bool stageOnly = false);

}  // namespace oxa::bench

// One file through a fresh stage step, for the tests that look at the keep
// decision and what it weighs rather than at the step's reports.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/archive_names.h"
#include "engine/stage_selection.h"
#include "support/scan_entry.h"
#include "support/test_files.h"

namespace oxa::test {

// The file written below root and the entry the source scan gives it.
inline ScanEntry writeScanEntry(const std::filesystem::path& root, const std::string& name,
                                const Bytes& bytes) {
    writeFile(root / name, bytes);
    return scanEntryOf(root / name, name);
}

// The entry through a step of its own, with ticks that neither report nor
// cancel and its work files in scratch.
inline StageOutcome selectOnce(const Options& options, Result& result, const std::filesystem::path& scratch,
                               const ScanEntry& entry) {
    result = {};
    Progress progress;
    const std::function<void()> report = [] {};
    const advanced::Tick tick = [] {};
    StageSelection step({options, result, progress, report, tick, tick, nullptr, scratch});
    return step.select(entry);
}

}  // namespace oxa::test

// A stand-in special stage for the tests of the driver's stage ticks: its
// work is whatever the test does with the stage tick, and it keeps the first
// 100 bytes of the file as its record stream.
#pragma once

#include <functional>

#include "base/sha256.h"
#include "codecs/tick.h"
#include "engine/stage_selection.h"
#include "support/test_files.h"

namespace oxa::test {

inline WorkFileStageAnalysis tickingStage(std::function<void(const advanced::Tick&)> ticks) {
    return [ticks](const ScanEntry& entry, const Options&, const StageTicks& stageTicks) {
        WorkFileStagePlan plan;
        plan.kind = EntryKind::specialPcm;
        plan.prepare = [ticks, &tick = stageTicks.stage, path = entry.path](detail::ScratchFile& work) {
            ticks(tick);
            const Bytes source = readFile(path);
            work.write(0, source.data(), 100);
            return WorkFileStagePreparation{sha256(source.data(), source.size()), source.size() - 100};
        };
        return plan;
    };
}

}  // namespace oxa::test

// Source files rewritten in place between two reads of one compression: the
// same size, the same inode, and the modification time either put back to
// exactly what the scan saw (only the status-change time differs) or moved
// within the same second. Every path that reads a source (the plain chunking
// of mode 0, the direct mode, the stages above the trial limit) must refuse
// such a file with its own message, publish nothing and leave nothing behind;
// archived, it would be the old file's first bytes followed by the new one's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/records.h"
#include "engine/operations.h"
#include "engine/stage_selection.h"
#include "stages/special/special_files.h"
#include "stages/tensor/model_file_builder.h"
#include "support/dedup_options.h"
#include "support/error_message.h"
#include "support/rewrite_in_place.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr std::uint64_t kMiB = 1048576;
// What the scan sees: a time with a fraction, so that "the same second" is
// a real choice.
constexpr test::FileInstant kScanned{1650000000, 250000000};

struct TimeAfterRewrite {
    const char* label;
    test::FileInstant instant;
};
constexpr TimeAfterRewrite kTimesAfterRewrite[] = {
    {"time put back exactly", kScanned},
    {"within the same second", {1650000000, 750000000}},
};

class SourceRewrite : public ::testing::Test {
  protected:
    SourceRewrite() { fs::create_directories(source); }
    ~SourceRewrite() override {
        for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
            detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i), {});
        detail::setTrialLimitForTesting(0);
    }

    // The file as the scan will see it: written, its time set, and the file
    // system's clock a step further, so the rewrite's change time is later.
    fs::path write(const std::string& name, const Bytes& bytes) {
        const fs::path file = source / name;
        test::writeFile(file, bytes);
        test::setModificationInstant(file, kScanned);
        test::waitForTheNextFileTimeStep(file, root / "uhr");
        return file;
    }

    std::string compress(const Options& options, const ProgressCallback& callback) {
        fs::remove_all(out);
        fs::create_directory(out);
        return test::operationMessageOf(
            [&] { compressDirectory(source, out / "baum.oxa", options, callback, nullptr); });
    }

    // Nothing published and no work folder or file left beside the target.
    void expectNothingLeft() {
        EXPECT_TRUE(fs::is_empty(out)) << "left beside the target: " << fs::directory_iterator(out)->path();
    }

    test::TempFolder root{"source-rewrite"};
    const fs::path source = root / "quelle";
    const fs::path out = root / "ziel";
};

Options optionsOfMode(std::int32_t mode) {
    Options o = test::dedupOptions();
    o.mode = mode;
    return o;
}

// The plain path reads a file in pieces (mode 0 in 1 MiB pieces, mode 1 in
// blocks of its pack size); the rewrite comes after the first piece.
TEST_F(SourceRewrite, APlainFileRewrittenBetweenItsReadsIsRefused) {
    const struct Row {
        std::int32_t mode;
        ProgressStage readingStage;
    } rows[] = {{0, ProgressStage::deduplicate}, {1, ProgressStage::compress}};
    for (const Row& row : rows) {
        for (const TimeAfterRewrite& time : kTimesAfterRewrite) {
            SCOPED_TRACE("mode " + std::to_string(row.mode) + ", " + time.label);
            const fs::path file = write("gross.bin", test::randomBytes(3 * kMiB, 17));
            bool rewritten = false;
            const std::string message = compress(optionsOfMode(row.mode), [&](const Progress& p) {
                if (!rewritten && p.stage == static_cast<std::int32_t>(row.readingStage) &&
                    p.item == "gross.bin" && p.done > 0 && p.done < 2 * kMiB) {
                    rewritten = true;
                    test::rewriteInPlace(file, time.instant);
                }
            });
            EXPECT_TRUE(rewritten);
            EXPECT_EQ(message, "Quelldatei wurde waehrend der Verarbeitung veraendert: gross.bin");
            expectNothingLeft();
        }
    }
}

// A work-file stage reads the file in several reads, each after a tick; the
// rewrite comes at the second tick of the stage's preparation. Above the trial
// limit no digest of the whole file is compared, so only the check after the
// stage stands between the torn read and the archive.
TEST_F(SourceRewrite, AFileRewrittenBetweenAWorkFileStagesReadsIsRefused) {
    special::test::WavFields wav;
    wav.dataSizes = {3 * 1024 * 1024};
    const struct Row {
        const char* name;
        WorkFileStageId stage;
        Bytes bytes;
        const char* message;
    } rows[] = {
        {"ton.wav", WorkFileStageId::special, special::test::wavFile(wav),
         "Quelle waehrend Spezialpruefung veraendert: ton.wav"},
        {"modell.safetensors", WorkFileStageId::tensor,
         test::safetensorsFile({{"a", "F16", {1024, 1024}, test::weightBytes(llm::TensorLayoutId::f16, 1 << 20, 4)},
                                {"b", "F16", {1024, 512}, test::weightBytes(llm::TensorLayoutId::f16, 1 << 19, 5)}}),
         "Quelle waehrend Tensorpruefung veraendert: modell.safetensors"},
    };
    detail::setTrialLimitForTesting(256 * 1024);
    for (const Row& row : rows) {
        const WorkFileStageAnalysis builtIn = workFileStages()[static_cast<std::size_t>(row.stage)].analyse;
        for (const TimeAfterRewrite& time : kTimesAfterRewrite) {
            SCOPED_TRACE(std::string(row.name) + ", " + time.label);
            fs::remove_all(source);
            fs::create_directories(source);
            const fs::path file = write(row.name, row.bytes);
            std::atomic<bool> preparing{false};
            std::atomic<int> preparationTicks{0};
            std::atomic<bool> rewritten{false};
            detail::setWorkFileStageAnalysisForTesting(
                row.stage, [&](const ScanEntry& entry, const Options& options, const StageTicks& ticks) {
                    const advanced::Tick tick = [&, inner = ticks.stage] {
                        if (preparing && ++preparationTicks == 2 && !rewritten.exchange(true))
                            test::rewriteInPlace(file, time.instant);
                        inner();
                    };
                    WorkFileStagePlan plan = builtIn(entry, options, StageTicks{tick, ticks.cancel});
                    if (plan.prepare)
                        plan.prepare = [&, inner = plan.prepare](detail::ScratchFile& work) {
                            preparing = true;
                            const WorkFileStagePreparation prepared = inner(work);
                            preparing = false;
                            return prepared;
                        };
                    return plan;
                });
            const std::string message = compress(optionsOfMode(0), {});
            detail::setWorkFileStageAnalysisForTesting(row.stage, {});
            EXPECT_TRUE(rewritten);
            EXPECT_EQ(message, row.message);
            expectNothingLeft();
        }
    }
}

// The format stage reads the file whole in 1 MiB pieces, reporting after
// each; the rewrite comes after the first.
TEST_F(SourceRewrite, AFileRewrittenBetweenTheFormatStagesReadsIsRefused) {
    detail::setTrialLimitForTesting(256 * 1024);
    for (const TimeAfterRewrite& time : kTimesAfterRewrite) {
        SCOPED_TRACE(time.label);
        const fs::path file = write("daten.gz", test::randomBytes(3 * kMiB, 23));
        int reports = 0;
        const std::string message = compress(optionsOfMode(0), [&](const Progress& p) {
            if (p.stage == static_cast<std::int32_t>(ProgressStage::structures) && p.item == "daten.gz" &&
                ++reports == 2)
                test::rewriteInPlace(file, time.instant);
        });
        EXPECT_GE(reports, 2);
        EXPECT_EQ(message, std::string(kWhileFormatMessage) + "daten.gz");
        expectNothingLeft();
    }
}

}  // namespace
}  // namespace oxa

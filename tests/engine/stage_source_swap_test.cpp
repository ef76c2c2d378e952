// A folder on the way to a source file swapped, while a work-file stage opens
// the file, for another folder (or a link to a folder outside the source)
// that holds a file of the same name and size, and put back at once: the
// scanned file itself is never touched, so every check by its path passes
// before and after. Each stage must read only the file the scan saw and
// refuse the other with its own text, above the trial limit too, where no
// digest of the whole file is compared; archived, the entry would hold the
// other file's bytes under the scanned name.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/records.h"
#include "engine/operations.h"
#include "engine/stage_selection.h"
#include "stages/special/special_files.h"
#include "stages/tensor/model_file_builder.h"
#include "support/dedup_options.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

Bytes fixture(const std::string& name) {
    return test::readFile(fs::path(OXA_TEST_DATA_DIR) / ".." / "media" / "fixtures" / name);
}

std::string csvText(std::size_t rows) {
    std::string text;
    for (std::size_t i = 0; i < rows; ++i)
        text += std::to_string(100000 + i) + "," + std::to_string(300000 + (i * 7919) % 600000) + ",ja\n";
    return text;
}

// The other file: the same size and layout, other bytes in the middle
// (digits mirrored and letters, commas and line ends kept, so a text stays
// text; every other byte inverted).
Bytes otherBytes(Bytes bytes) {
    const std::size_t from = bytes.size() / 2;
    for (std::size_t i = from; i < bytes.size() && i < from + 4096; ++i) {
        std::uint8_t& b = bytes[i];
        if (b >= '0' && b <= '9')
            b = static_cast<std::uint8_t>('9' - (b - '0'));
        else if (!std::isalpha(b) && b != ',' && b != '\n')
            b = static_cast<std::uint8_t>(~b);
    }
    return bytes;
}

enum class StandIn { folder, linkOutside };
enum class Swapped { aroundAnalysisAndPreparation, aroundPreparationOnly };

class StageSourceSwap : public ::testing::Test {
  protected:
    StageSourceSwap() {
        fs::create_directories(source / "daten");
        fs::create_directories(out);
        // The other file's folder outside the source, for the link.
        fs::create_directories(outside);
        detail::setTrialLimitForTesting(32768);
    }
    ~StageSourceSwap() override {
        for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
            detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i), {});
        detail::setTrialLimitForTesting(0);
    }

    // Puts the stand-in where the folder "daten" is, for the length of a scope.
    class Swap {
      public:
        Swap(StageSourceSwap& test, StandIn standIn) : test_(test) {
            fs::rename(test_.source / "daten", test_.root / "daten-weg");
            if (standIn == StandIn::folder)
                fs::rename(test_.root / "andere", test_.source / "daten");
            else
                fs::create_directory_symlink(test_.outside, test_.source / "daten");
            standIn_ = standIn;
        }
        ~Swap() {
            if (standIn_ == StandIn::folder)
                fs::rename(test_.source / "daten", test_.root / "andere");
            else
                fs::remove(test_.source / "daten");
            fs::rename(test_.root / "daten-weg", test_.source / "daten");
        }

      private:
        StageSourceSwap& test_;
        StandIn standIn_;
    };

    test::TempFolder root{"stage-source-swap"};
    const fs::path source = root / "quelle";
    const fs::path outside = root / "draussen";
    const fs::path out = root / "ziel";
};

TEST_F(StageSourceSwap, EveryWorkFileStageReadsOnlyTheScannedFile) {
    special::test::WavFields wav;
    wav.dataSizes = {200000};
    special::test::BmpFields bmp;
    bmp.width = 300;
    bmp.height = 200;
    const struct Row {
        const char* name;
        WorkFileStageId stage;
        Bytes bytes;
        const char* before;
        const char* during;
    } rows[] = {
        {"ton.wav", WorkFileStageId::special, special::test::wavFile(wav),
         "Quelle vor Spezialpruefung veraendert: ", "Quelle waehrend Spezialpruefung veraendert: "},
        {"bild.bmp", WorkFileStageId::special, special::test::bmpFile(bmp),
         "Quelle vor Spezialpruefung veraendert: ", "Quelle waehrend Spezialpruefung veraendert: "},
        {"tabelle.csv", WorkFileStageId::special, special::test::textBytes(csvText(8000)),
         "Quelle vor Spezialpruefung veraendert: ", "Quelle waehrend Spezialpruefung veraendert: "},
        {"film.avi", WorkFileStageId::video, fixture("video/mjpeg_bars.avi"),
         "Quelle vor Videopruefung veraendert: ", "Quelle waehrend Videopruefung veraendert: "},
        {"modell.safetensors", WorkFileStageId::tensor,
         test::safetensorsFile({{"w", "F16", {300, 300}, test::weightBytes(llm::TensorLayoutId::f16, 90000, 4)}}),
         "Quelle vor Tensorpruefung veraendert: ", "Quelle waehrend Tensorpruefung veraendert: "},
    };
    const StandIn standIns[] = {StandIn::folder, StandIn::linkOutside};
    const Swapped swaps[] = {Swapped::aroundAnalysisAndPreparation, Swapped::aroundPreparationOnly};
    for (const Row& row : rows) {
        ASSERT_GT(row.bytes.size(), 32768u) << row.name;
        const WorkFileStageAnalysis builtIn = workFileStages()[static_cast<std::size_t>(row.stage)].analyse;
        for (const StandIn standIn : standIns) {
            for (const Swapped swapped : swaps) {
                SCOPED_TRACE(std::string(row.name) + (standIn == StandIn::folder ? ", another folder" : ", a link") +
                             (swapped == Swapped::aroundPreparationOnly ? ", at the preparation" : ", at both"));
                fs::remove_all(source / "daten");
                fs::remove_all(root / "andere");
                fs::remove_all(outside);
                fs::create_directories(source / "daten");
                fs::create_directories(root / "andere");
                fs::create_directories(outside);
                test::writeFile(source / "daten" / row.name, row.bytes);
                const Bytes other = otherBytes(row.bytes);
                ASSERT_NE(other, row.bytes);
                test::writeFile(root / "andere" / row.name, other);
                test::writeFile(outside / row.name, other);

                int swapsMade = 0;
                detail::setWorkFileStageAnalysisForTesting(
                    row.stage, [&](const ScanEntry& entry, const Options& options, const StageTicks& ticks) {
                        WorkFileStagePlan plan;
                        if (swapped == Swapped::aroundAnalysisAndPreparation) {
                            const Swap swap(*this, standIn);
                            ++swapsMade;
                            plan = builtIn(entry, options, ticks);
                        } else {
                            plan = builtIn(entry, options, ticks);
                        }
                        if (plan.prepare)
                            plan.prepare = [&, inner = plan.prepare](detail::ScratchFile& work) {
                                const Swap swap(*this, standIn);
                                ++swapsMade;
                                return inner(work);
                            };
                        return plan;
                    });
                fs::remove_all(out);
                fs::create_directory(out);
                const std::string message = test::operationMessageOf(
                    [&] { compressDirectory(source, out / "baum.oxa", test::dedupOptions(), {}, nullptr); });
                detail::setWorkFileStageAnalysisForTesting(row.stage, {});

                EXPECT_GE(swapsMade, 1);
                const std::string name = std::string("daten/") + row.name;
                EXPECT_EQ(message, (swapped == Swapped::aroundPreparationOnly ? row.during : row.before) + name);
                EXPECT_TRUE(fs::is_empty(out)) << "left beside the target: " << fs::directory_iterator(out)->path();
                EXPECT_EQ(test::readFile(source / "daten" / row.name), row.bytes);
            }
        }
    }
}

}  // namespace
}  // namespace oxa

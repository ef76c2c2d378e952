// A folder on the way to a source file swapped for another folder (or a link
// to a folder outside the source) that holds a file of the same name and
// size, and put back at once: the scanned file itself is never touched, so
// every check by its path passes before and after. Swapped while a work-file
// stage's pass opens the file, the pass must refuse the other file with the
// stage's own text; swapped right after the pass's open, the stage must read
// only the descriptor the pass holds. Above the trial limit no digest of the
// whole file is compared, so an entry could otherwise hold the other file's
// bytes under the scanned name, and the archive would verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The other file: the same size and layout, 1000 other bytes from the given
// offset on (digits mirrored and letters, commas and line ends kept, so a
// text stays text; every other byte inverted).
Bytes otherBytes(Bytes bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size() && i < from + 1000; ++i) {
        std::uint8_t& b = bytes[i];
        if (b >= '0' && b <= '9')
            b = static_cast<std::uint8_t>('9' - (b - '0'));
        else if (!std::isalpha(b) && b != ',' && b != '\n')
            b = static_cast<std::uint8_t>(~b);
    }
    return bytes;
}

// The other file with its first byte zero, so that no stage takes it: an
// analysis that read it would decline the file.
Bytes declinedOtherBytes(Bytes other) {
    other[0] = 0;
    return other;
}

// 16-bit stereo samples of two slow sines with a little noise, from the
// given offset (a WAV file's data) to the end.
Bytes withSineSamples(Bytes bytes, std::size_t from) {
    std::uint32_t noise = 1;
    for (std::size_t at = from, i = 0; at + 4 <= bytes.size(); at += 4, ++i) {
        noise = noise * 1103515245u + 12345u;
        const int jitter = static_cast<int>((noise >> 16) % 9) - 4;
        const auto left = static_cast<std::uint16_t>(static_cast<int>(9000 * std::sin(i * 0.01)) + jitter);
        const auto right = static_cast<std::uint16_t>(static_cast<int>(7000 * std::sin(i * 0.013)) - jitter);
        const std::uint8_t frame[4] = {static_cast<std::uint8_t>(left), static_cast<std::uint8_t>(left >> 8),
                                       static_cast<std::uint8_t>(right),
                                       static_cast<std::uint8_t>(right >> 8)};
        std::copy(std::begin(frame), std::end(frame), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return bytes;
}

// Rows of 24-bit pixels in gradients with a little noise, from the given
// offset (a BMP file's pixels) to the end.
Bytes withGradientPixels(Bytes bytes, std::size_t from, std::uint32_t width) {
    for (std::size_t at = from, i = 0; at + 3 <= bytes.size(); at += 3, ++i) {
        const auto x = static_cast<std::uint32_t>(i % width);
        const auto y = static_cast<std::uint32_t>(i / width);
        const std::uint32_t n = ((x * 73856093u) ^ (y * 19349663u)) >> 28;
        bytes[at] = static_cast<std::uint8_t>(x + n);
        bytes[at + 1] = static_cast<std::uint8_t>(y * 2 + n);
        bytes[at + 2] = static_cast<std::uint8_t>((x + y) / 2);
    }
    return bytes;
}

// A file that a work-file stage takes and the other file, with the stage's
// texts and the Result counter of the files it stored. The other file's
// bytes differ where its stage takes them as it takes the scanned file's, so
// that it would store the other file as well: in the middle, and in the
// video's padding chunk (changed frames would no longer be coded as well as
// the scanned file's, whose frames are alike).
struct StageRow {
    std::string name;
    WorkFileStageId stage;
    Bytes bytes;
    Bytes other;
    const char* before;
    const char* during;
    std::uint64_t (*taken)(const Result& result);
};

constexpr const char* kSpecialBefore = "Quelle vor Spezialpruefung veraendert: ";
constexpr const char* kSpecialDuring = "Quelle waehrend Spezialpruefung veraendert: ";

// PCM audio, a raster image, delimited text, a video and a model, each above
// the trial limit the fixture sets and each stored by its stage there (the
// stage's output packs smaller than the file).
std::vector<StageRow> stageRows() {
    special::test::WavFields wav;
    wav.dataSizes = {200000};
    special::test::BmpFields bmp;
    bmp.width = 300;
    bmp.height = 200;
    // Behind the 44 bytes of the WAV head and the 54 of the BMP head.
    const Bytes audio = withSineSamples(special::test::wavFile(wav), 44);
    const Bytes image = withGradientPixels(special::test::bmpFile(bmp), 54, 300);
    const Bytes text = special::test::textBytes(csvText(8000));
    const Bytes video = fixture("video/mjpeg_bars.avi");
    // The payload of the padding chunk ("JUNK") in front of the frames.
    const std::size_t videoPadding = 4692;
    const Bytes model = test::safetensorsFile(
        {{"w", "F16", {300, 300}, test::weightBytes(llm::TensorLayoutId::f16, 90000, 4)}});
    std::vector<StageRow> rows;
    rows.push_back({"ton.wav", WorkFileStageId::special, audio, otherBytes(audio, audio.size() / 2),
                    kSpecialBefore, kSpecialDuring,
                    [](const Result& r) { return r.specialFiles[1]; }});
    rows.push_back({"bild.bmp", WorkFileStageId::special, image, otherBytes(image, image.size() / 2),
                    kSpecialBefore, kSpecialDuring,
                    [](const Result& r) { return r.specialFiles[2]; }});
    rows.push_back({"tabelle.csv", WorkFileStageId::special, text, otherBytes(text, text.size() / 2),
                    kSpecialBefore, kSpecialDuring,
                    [](const Result& r) { return r.specialFiles[0]; }});
    rows.push_back(
        {"film.avi", WorkFileStageId::video, video, otherBytes(video, videoPadding),
         "Quelle vor Videopruefung veraendert: ", "Quelle waehrend Videopruefung veraendert: ",
         [](const Result& r) { return r.videoFiles; }});
    rows.push_back(
        {"modell.safetensors", WorkFileStageId::tensor, model, otherBytes(model, model.size() / 2),
         "Quelle vor Tensorpruefung veraendert: ", "Quelle waehrend Tensorpruefung veraendert: ",
         [](const Result& r) { return r.tensorFiles; }});
    return rows;
}

enum class StandIn { folder, linkOutside };
enum class Swapped { aroundAnalysisAndPreparation, aroundPreparationOnly };
enum class Pass { analysis, preparation };

class StageSourceSwap : public ::testing::Test {
  protected:
    StageSourceSwap() {
        fs::create_directories(source / "daten");
        fs::create_directories(out);
        // The other file's folder outside the source, for the link.
        fs::create_directories(outside);
        detail::setTrialLimitForTesting(32768);
        detail::setStagePassOpenedForTesting([this] {
            if (!armed_ || swappedAfterOpen_) return;
            swappedAfterOpen_.emplace(*this, standInAfterOpen_);
            ++swapsAfterOpen_;
        });
    }
    ~StageSourceSwap() override {
        for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
            detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i), {});
        detail::setTrialLimitForTesting(0);
        detail::setStagePassOpenedForTesting({});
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

    // For the length of a scope, the first pass that opens the file has its
    // folder swapped right after the open (and after its check against the
    // scan); the scope's end puts the folder back.
    class SwapAfterOpen {
      public:
        explicit SwapAfterOpen(StageSourceSwap& test) : test_(test) { test_.armed_ = true; }
        ~SwapAfterOpen() {
            test_.armed_ = false;
            test_.swappedAfterOpen_.reset();
        }

      private:
        StageSourceSwap& test_;
    };

    // A fresh source holding the row's file in "daten", and the other file
    // in the stand-in folder and in the folder outside the source.
    void makeFiles(const std::string& name, const Bytes& bytes, const Bytes& other) {
        fs::remove_all(source / "daten");
        fs::remove_all(root / "andere");
        fs::remove_all(outside);
        fs::create_directories(source / "daten");
        fs::create_directories(root / "andere");
        fs::create_directories(outside);
        test::writeFile(source / "daten" / name, bytes);
        test::writeFile(root / "andere" / name, other);
        test::writeFile(outside / name, other);
        fs::remove_all(out);
        fs::create_directory(out);
    }

    test::TempFolder root{"stage-source-swap"};
    const fs::path source = root / "quelle";
    const fs::path outside = root / "draussen";
    const fs::path out = root / "ziel";
    StandIn standInAfterOpen_ = StandIn::folder;
    bool armed_ = false;
    std::optional<Swap> swappedAfterOpen_;
    int swapsAfterOpen_ = 0;
};

TEST_F(StageSourceSwap, EveryWorkFileStageReadsOnlyTheScannedFile) {
    const StandIn standIns[] = {StandIn::folder, StandIn::linkOutside};
    const Swapped swaps[] = {Swapped::aroundAnalysisAndPreparation, Swapped::aroundPreparationOnly};
    for (const StageRow& row : stageRows()) {
        ASSERT_GT(row.bytes.size(), 32768u) << row.name;
        const WorkFileStageAnalysis builtIn = workFileStages()[static_cast<std::size_t>(row.stage)].analyse;
        for (const StandIn standIn : standIns) {
            for (const Swapped swapped : swaps) {
                SCOPED_TRACE(
                    row.name + (standIn == StandIn::folder ? ", another folder" : ", a link") +
                    (swapped == Swapped::aroundPreparationOnly ? ", at the preparation" : ", at both"));
                ASSERT_NE(row.other, row.bytes);
                makeFiles(row.name, row.bytes, row.other);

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
                const std::string message = test::operationMessageOf(
                    [&] { compressDirectory(source, out / "baum.oxa", test::dedupOptions(), {}, nullptr); });
                detail::setWorkFileStageAnalysisForTesting(row.stage, {});

                EXPECT_GE(swapsMade, 1);
                const std::string name = "daten/" + row.name;
                EXPECT_EQ(message, (swapped == Swapped::aroundPreparationOnly ? row.during : row.before) + name);
                EXPECT_TRUE(fs::is_empty(out)) << "left beside the target: " << fs::directory_iterator(out)->path();
                EXPECT_EQ(test::readFile(source / "daten" / row.name), row.bytes);
            }
        }
    }
}

// The swap comes right after the pass's own open and check, so only a stage
// that opens the path again reaches the other file: an analysis would see a
// file no stage takes and decline, a preparation would write the other
// file's bytes. The pass opened and checked the scanned file before the
// swap, so each row stores it as the stage's entry: a refusal means a look
// at the path after the open (or a swap before it), and fails the row.
TEST_F(StageSourceSwap, AStageReadsThePassDescriptorWhenTheFolderIsSwappedAfterTheOpen) {
    const Pass passes[] = {Pass::analysis, Pass::preparation};
    const StandIn standIns[] = {StandIn::folder, StandIn::linkOutside};
    for (const StageRow& row : stageRows()) {
        ASSERT_GT(row.bytes.size(), 32768u) << row.name;
        const WorkFileStageAnalysis builtIn = workFileStages()[static_cast<std::size_t>(row.stage)].analyse;
        for (const Pass pass : passes) {
            for (const StandIn standIn : standIns) {
                SCOPED_TRACE(row.name + (pass == Pass::analysis ? ", analysis" : ", preparation") +
                             (standIn == StandIn::folder ? ", another folder" : ", a link"));
                const Bytes other = pass == Pass::analysis ? declinedOtherBytes(row.other) : row.other;
                makeFiles(row.name, row.bytes, other);
                standInAfterOpen_ = standIn;
                swapsAfterOpen_ = 0;
                detail::setWorkFileStageAnalysisForTesting(
                    row.stage, [&](const ScanEntry& entry, const Options& options, const StageTicks& ticks) {
                        WorkFileStagePlan plan;
                        if (pass == Pass::analysis) {
                            const SwapAfterOpen swap(*this);
                            plan = builtIn(entry, options, ticks);
                        } else {
                            plan = builtIn(entry, options, ticks);
                        }
                        if (pass == Pass::preparation && plan.prepare)
                            plan.prepare = [&, inner = plan.prepare](detail::ScratchFile& work) {
                                const SwapAfterOpen swap(*this);
                                return inner(work);
                            };
                        return plan;
                    });
                Result result;
                const std::string message = test::operationMessageOf([&] {
                    result = compressDirectory(source, out / "baum.oxa", test::dedupOptions(), {}, nullptr);
                });
                detail::setWorkFileStageAnalysisForTesting(row.stage, {});

                EXPECT_EQ(swapsAfterOpen_, 1);
                EXPECT_EQ(test::readFile(source / "daten" / row.name), row.bytes);
                EXPECT_EQ(message, "<no exception>") << "refused although the pass held the scanned file";
                if (message != "<no exception>") continue;
                const std::string name = "daten/" + row.name;
                EXPECT_EQ(row.taken(result), 1u)
                    << "not stored by its stage (an analysis of the other file declines it)";
                extractArchive(out / "baum.oxa", out / "aus", test::dedupOptions(), {}, nullptr);
                const Bytes extracted = test::readFile(out / "aus" / name);
                EXPECT_EQ(extracted == row.bytes ? "the scanned file"
                          : extracted == other   ? "the other file"
                                                 : "neither",
                          std::string("the scanned file"));
            }
        }
    }
}

}  // namespace
}  // namespace oxa

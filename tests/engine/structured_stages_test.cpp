// The structured stages end to end through the public operations: a tree of
// a PCM recording, a raster image, a CSV table, a Motion-JPEG film, two model
// files, a JPEG photo, a PNG and a gzip file packed in mode 0 (encrypted and protected), each
// taken by its stage, counted on writing and on reading, and restored with
// its bytes and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/records.h"
#include "engine/dedup_container.h"
#include "engine/dedup_reader.h"
#include "engine/pack_writer.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "stages/tensor/model_plan.h"
#include "stages/tensor/tensor_container.h"
#include "tests/engine/dedup_archive_builder.h"
#include "support/error_message.h"
#include "engine/operations.h"
#include "platform/files.h"
#include "stages/tensor/model_file_builder.h"
#include "support/test_files.h"
#include "support/tree_snapshot.h"
#include "wrappers/password.h"

#ifndef OXA_TEST_DATA_DIR
#error "OXA_TEST_DATA_DIR must name tests/data"
#endif

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

void putLE(Bytes& out, std::uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// 16-bit stereo PCM: two slow sines with a little noise.
Bytes wavFile(std::uint32_t frames) {
    Bytes out{'R', 'I', 'F', 'F'};
    putLE(out, 36 + frames * 4, 4);  // RIFF length
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLE(out, 16, 4);          // fmt length
    putLE(out, 1, 2);           // integer PCM
    putLE(out, 2, 2);           // channels
    putLE(out, 44100, 4);       // sample rate
    putLE(out, 44100 * 4, 4);   // bytes per second
    putLE(out, 4, 2);           // block align
    putLE(out, 16, 2);          // bits per sample
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    putLE(out, frames * 4, 4);  // data length
    std::uint32_t noise = 1;
    for (std::uint32_t i = 0; i < frames; ++i) {
        noise = noise * 1103515245u + 12345u;
        const int jitter = static_cast<int>((noise >> 16) % 9) - 4;
        putLE(out, static_cast<std::uint16_t>(static_cast<int>(9000 * std::sin(i * 0.01)) + jitter), 2);
        putLE(out, static_cast<std::uint16_t>(static_cast<int>(7000 * std::sin(i * 0.013)) - jitter), 2);
    }
    return out;
}

// A 24-bit bottom-up BMP of smooth gradients.
Bytes bmpFile(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
    Bytes out{'B', 'M'};
    putLE(out, 54 + stride * height, 4);  // file size
    putLE(out, 0, 4);                     // reserved
    putLE(out, 54, 4);                    // pixel offset
    putLE(out, 40, 4);                    // DIB header size
    putLE(out, width, 4);
    putLE(out, height, 4);
    putLE(out, 1, 2);                     // planes
    putLE(out, 24, 2);                    // bits per pixel
    putLE(out, 0, 4);                     // BI_RGB
    putLE(out, stride * height, 4);       // pixel bytes
    putLE(out, 2835, 4);                  // horizontal resolution
    putLE(out, 2835, 4);                  // vertical resolution
    putLE(out, 0, 4);                     // colours used
    putLE(out, 0, 4);                     // important colours
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
            out.insert(out.end(), {static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(2 * x),
                                   static_cast<std::uint8_t>(y * 3 / 2)});
        out.resize(out.size() + (stride - width * 3), 0);
    }
    return out;
}

Bytes csvFile(std::size_t rows) {
    std::string text = "id,datum,menge,preis,ort\n";
    for (std::size_t i = 0; i < rows; ++i)
        text += std::to_string(100000 + i) + ",2026-" + std::to_string(1 + i % 12) + "-" +
                std::to_string(1 + i % 28) + "," + std::to_string(i * 7 % 500) + "," +
                std::to_string(i % 97) + "." + std::to_string(i % 10) + "0,Lager " + std::to_string(i % 5) + "\n";
    return Bytes(text.begin(), text.end());
}

Bytes fixture(const std::string& relative) {
    return test::readFile(fs::path(OXA_TEST_DATA_DIR).parent_path() / relative);
}

// One file per stage, and a plain one.
void makeStagedTree(const fs::path& src) {
    fs::create_directories(src / "medien");
    test::writeFile(src / "medien" / "ton.wav", wavFile(60000));
    test::writeFile(src / "medien" / "bild.bmp", bmpFile(160, 120));
    test::writeFile(src / "tabelle.csv", csvFile(4000));
    const Bytes film = fixture("media/fixtures/video/mjpeg_pcm.avi");
    test::writeFile(src / "medien" / "film.avi", film);
    const test::ModelBytes weights = test::weightBytes(llm::TensorLayoutId::f32, 40000, 7);
    test::writeFile(src / "modell.safetensors",
                    test::safetensorsFile({{"schicht.gewicht", "F32", {200, 200}, weights}}));
    test::writeFile(src / "medien" / "foto.jpg", fixture("media/fixtures/jpeg/photo.jpg"));
    test::writeFile(src / "medien" / "grau.png", fixture("media/fixtures/grey.png"));
    test::writeFile(src / "text.gz", fixture("media/fixtures/text_stored.gz"));
    // GGML type 0: F32.
    test::writeFile(src / "klein.gguf",
                    test::ggufFile({{"gewicht", {20000}, 0, test::weightBytes(llm::TensorLayoutId::f32, 20000, 9)}}));
    test::writeFile(src / "notiz.txt", Bytes(3000, 'n'));
    setFileTimeSeconds(src / "medien" / "ton.wav", 1600000000);
}

std::shared_ptr<encryption::Password> password(const std::string& text) {
    return std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size());
}

Options stagedOptions() {
    Options o;
    o.mode = 0;
    o.autoResources = false;
    o.workers = 2;
    o.learningSelector = false;
    o.ansParallel32 = false;
    // Every stage output counts here, however the trial packing would judge it.
    o.trialCompare = false;
    return o;
}

TEST(StructuredStages, EveryStageTakesItsFileAndTheTreeRestoresExactly) {
    TempFolder out{"stages-e2e"};
    makeStagedTree(out / "quelle");
    const auto original = test::snapshot(out / "quelle");
    Options o = stagedOptions();
    o.password = password("geheim");
    o.protect = true;

    const Result written = compressDirectory(out / "quelle", out / "baum.oxa", o, {}, nullptr);
    EXPECT_TRUE(written.verified);
    EXPECT_EQ(written.containerVersion, 10u);
    EXPECT_EQ(written.specialFiles[0], 1u);  // the table
    EXPECT_EQ(written.specialFiles[1], 1u);  // the recording
    EXPECT_EQ(written.specialFiles[2], 1u);  // the image
    EXPECT_EQ(written.videoFiles, 1u);
    EXPECT_GT(written.videoRecords, 0u);
    EXPECT_EQ(written.tensorFiles, 2u);
    EXPECT_EQ(written.tensorRecords, 2u);   // one tensor in each model
    EXPECT_GE(written.formatStreams, 2u);   // the photo's JPEG range and the gzip member
    EXPECT_GE(written.structuredFiles, 9u);  // the PNG only where its recipe comes out smaller
    EXPECT_GT(written.structuredSavings, 0u);
    for (std::uint64_t saving : written.specialSavings) EXPECT_GT(saving, 0u);
    EXPECT_GT(written.videoSavings, 0u);
    EXPECT_GT(written.tensorSavings, 0u);

    const Result checked = verifyArchive(out / "baum.oxa", o, {}, nullptr);
    EXPECT_TRUE(checked.verified);
    const Result read = extractArchive(out / "baum.oxa", out / "aus", o, {}, nullptr);
    EXPECT_EQ(test::snapshot(out / "aus"), original);
    for (const Result* r : {&checked, &read}) {
        EXPECT_EQ(r->structuredFiles, written.structuredFiles);
        EXPECT_EQ(r->formatStreams, written.formatStreams);
        EXPECT_EQ(r->tensorFiles, 2u);
        EXPECT_EQ(r->videoFiles, 1u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r->specialFiles[i], written.specialFiles[i]);
        EXPECT_EQ(r->structuredSavings, written.structuredSavings);
    }
}

// Each stage switched off leaves its file to the next stage or to plain
// storage, and the tree still restores.
TEST(StructuredStages, SwitchedOffStagesLeaveTheirFilesPlain) {
    TempFolder out{"stages-off"};
    makeStagedTree(out / "quelle");
    const auto original = test::snapshot(out / "quelle");
    Options o = stagedOptions();
    o.textStage = o.pcmStage = o.rasterStage = false;
    o.videoStage = false;
    o.tensorStage = false;
    const Result written = compressDirectory(out / "quelle", out / "baum.oxa", o, {}, nullptr);
    EXPECT_EQ(written.specialFiles[0] + written.specialFiles[1] + written.specialFiles[2], 0u);
    EXPECT_EQ(written.videoFiles, 0u);
    EXPECT_EQ(written.tensorFiles, 0u);
    EXPECT_GE(written.formatStreams, 1u);  // the photo
    extractArchive(out / "baum.oxa", out / "aus", o, {}, nullptr);
    EXPECT_EQ(test::snapshot(out / "aus"), original);
}

// With the trial comparison on (the window's default), whatever each stage
// keeps still restores byte for byte.
TEST(StructuredStages, TheDefaultTrialComparisonKeepsWhatRestores) {
    TempFolder out{"stages-trial"};
    makeStagedTree(out / "quelle");
    const auto original = test::snapshot(out / "quelle");
    Options o = stagedOptions();
    o.trialCompare = true;
    const Result written = compressDirectory(out / "quelle", out / "baum.oxa", o, {}, nullptr);
    EXPECT_TRUE(written.verified);
    const Result read = extractArchive(out / "baum.oxa", out / "aus", o, {}, nullptr);
    EXPECT_EQ(test::snapshot(out / "aus"), original);
    EXPECT_EQ(read.structuredFiles, written.structuredFiles);
}

// Maximum builds every variant of the tree of one file per stage, keeps the
// smallest, and its archive restores the tree with the kinds it stored.
TEST(StructuredStages, MaximumKeepsTheSmallestVariantOfAStagedTree) {
    TempFolder out{"stages-maximum"};
    makeStagedTree(out / "quelle");
    const auto original = test::snapshot(out / "quelle");
    Options o = stagedOptions();
    o.mode = 2;
    o.protect = false;  // so each variant's size is its final size
    const Result written = compressDirectory(out / "quelle", out / "max.oxa", o, {}, nullptr);
    EXPECT_TRUE(written.maximumWinner);
    EXPECT_TRUE(written.verified);
    std::uint64_t smallest = UINT64_MAX;
    for (const std::uint64_t size :
         {written.maxOptimizedSize, written.maxSpecialSize, written.maxVideoSize, written.maxTensorSize,
          written.maxFormattedSize, written.maxEnhancedSize, written.maxDedupSize, written.maxDirectSize})
        if (size != 0) smallest = std::min(smallest, size);
    EXPECT_EQ(written.archiveBytes, smallest);
    EXPECT_EQ(written.archiveBytes, fs::file_size(out / "max.oxa"));
    // With every stage on, the first variant stores a file per stage as that stage's kind.
    EXPECT_NE(written.maxOptimizedSize, 0u);

    const Result read = extractArchive(out / "max.oxa", out / "aus", o, {}, nullptr);
    EXPECT_EQ(test::snapshot(out / "aus"), original);
    EXPECT_EQ(read.structuredFiles, written.structuredFiles);
    EXPECT_EQ(read.tensorFiles, written.tensorFiles);
    EXPECT_EQ(read.videoFiles, written.videoFiles);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read.specialFiles[i], written.specialFiles[i]);
    EXPECT_EQ(read.formatStreams, written.formatStreams);
}

// Weights of 16 levels: the tensor stage codes them to a fraction, so a large
// model tree stays quick to pack.
test::ModelBytes levelledWeights(std::size_t count, std::uint32_t seed) {
    test::ModelBytes out;
    out.reserve(count * 4);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const float v = (static_cast<float>(state >> 28) - 7.5f) / 256.0f;
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        putLE(out, bits, 4);
    }
    return out;
}

// A tree of model files only, of 32 MiB and more, is not regrouped; one plain
// file beside them brings the grouping back.
TEST(StructuredStages, ATreeOfModelFilesOnlySkipsTheGrouping) {
    TempFolder out{"stages-models"};
    const fs::path src = out / "modelle";
    fs::create_directories(src);
    const std::size_t count = (kTensorSearchMinBytes / 2) / 4;  // two files of 16 MiB of weights each
    for (std::uint32_t i = 0; i < 2; ++i)
        test::writeFile(src / ("teil" + std::to_string(i) + ".safetensors"),
                        test::safetensorsFile({{"gewicht", "F32", {count}, levelledWeights(count, 3 + i)}}));
    Options o = stagedOptions();
    o.verify = false;
    const Result models = compressDirectory(src, out / "modelle.oxa", o, {}, nullptr);
    EXPECT_EQ(models.tensorFiles, 2u);
    EXPECT_GE(models.originalBytes, kTensorSearchMinBytes);
    EXPECT_GT(models.uniqueChunks, 1u);
    EXPECT_EQ(models.groupCount, 0u);

    test::writeFile(src / "liesmich.txt", Bytes(5000, 'l'));
    const Result mixed = compressDirectory(src, out / "gemischt.oxa", o, {}, nullptr);
    EXPECT_EQ(mixed.tensorFiles, 2u);
    EXPECT_GT(mixed.groupCount, 0u);
    extractArchive(out / "modelle.oxa", out / "aus", o, {}, nullptr);
    EXPECT_EQ(test::readFile(out / "aus" / "teil1.safetensors"), test::readFile(src / "teil1.safetensors"));
}

// A version-7 container admits only the first tensor container version: the
// second one's stream, which a version-10 container restores, is refused there.
TEST(StructuredStages, AVersionSevenArchiveRefusesTheSecondTensorContainerVersion) {
    TempFolder out{"stages-lxa"};
    const test::ModelBytes model =
        test::safetensorsFile({{"gewicht", "F16", {3000}, test::weightBytes(llm::TensorLayoutId::f16, 3000, 5)}});
    test::writeFile(out / "m.safetensors", model);
    const llm::Plan plan = llm::planModelFile(out / "m.safetensors", model.size(), {}, true);
    ASSERT_NE(plan.typedTensorCount, 0u);
    auto stream = detail::makeScratchFile(out / "strom.raw");
    llm::prepare(out / "m.safetensors", plan, *stream, false, {}, true);
    Bytes lxa(static_cast<std::size_t>(stream->size()));
    stream->readCached(0, lxa.data(), lxa.size());
    stream.reset();
    ASSERT_EQ(std::string(lxa.begin(), lxa.begin() + 4), "LXA2");

    for (const unsigned version : {7u, 10u}) {
        SCOPED_TRACE(version);
        dedup_test::BuiltDedupArchive archive;
        archive.version = version;
        archive.staged(3, "m.safetensors", model.size(), lxa, {lxa.size() / 2});
        archive.entries.back().fileDigest = sha256(model.data(), model.size());
        const fs::path file = out / (version == 7 ? "v7.oxa" : "v10.oxa");
        archive.writeTo(file);
        if (version == 7) {
            EXPECT_EQ(test::operationMessageOf([&] { readArchiveV2(file, nullptr, Options{}, {}, nullptr); }),
                      "LXA-Version/Originalgroesse");
        } else {
            const Result r = readArchiveV2(file, nullptr, Options{}, {}, nullptr);
            EXPECT_EQ(r.tensorFiles, 1u);
        }
    }
}

}  // namespace
}  // namespace oxa

// The keep decision of the stages for files above the trial limit, lowered
// by a seam so that small generated files take that path: an output is
// dropped where the file itself packs smaller (32-bit PCM with zero low
// bytes, a palette picture, a model file that is mostly header, similar
// Motion-JPEG frames, a stream whose recipe packs worse than its bytes) and
// kept where the stage wins.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/pool.h"
#include "base/records.h"
#include "engine/stage_selection.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_file.h"
#include "stages/tensor/model_file_builder.h"
#include "support/pool_context.h"
#include "support/stage_step.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Music-like 16-bit samples: a few drifting tones and noise.
std::vector<std::int16_t> music(std::uint32_t samples, std::uint32_t seed) {
    std::vector<std::int16_t> out(samples);
    std::uint32_t noise = seed;
    for (std::uint32_t i = 0; i < samples; ++i) {
        noise = noise * 1103515245u + 12345u;
        const double t = i / 8000.0;
        const double v = 6000 * std::sin(2 * M_PI * (220 + 30 * std::sin(t)) * t) +
                         3000 * std::sin(2 * M_PI * 330.5 * t + std::sin(3 * t)) +
                         static_cast<int>((noise >> 16) % 801) - 400;
        out[i] = static_cast<std::int16_t>(v);
    }
    return out;
}

Bytes wavFile(const std::vector<std::int16_t>& samples, unsigned bits) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * bits / 8);
    Bytes out{'R', 'I', 'F', 'F'};
    appendLE(out, 36 + bytes, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    appendLE(out, 16, 4);               // fmt length
    appendLE(out, 1, 2);                // integer PCM
    appendLE(out, 1, 2);                // mono
    appendLE(out, 8000, 4);             // sample rate
    appendLE(out, 8000 * bits / 8, 4);  // bytes per second
    appendLE(out, bits / 8, 2);         // block align
    appendLE(out, bits, 2);             // bits per sample
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    appendLE(out, bytes, 4);
    for (const std::int16_t s : samples) {
        const std::uint32_t v = static_cast<std::uint16_t>(s);
        appendLE(out, bits == 32 ? v << 16 : v, bits / 8);
    }
    return out;
}

// A bottom-up BMP of 8 bits per pixel with a 256-colour palette, or of 24.
Bytes bmpFile(std::uint32_t width, std::uint32_t height, unsigned bits,
              const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel) {
    const std::uint32_t stride = (width * bits / 8 + 3) / 4 * 4;
    const std::uint32_t palette = bits == 8 ? 1024 : 0;
    Bytes out{'B', 'M'};
    appendLE(out, 54 + palette + stride * height, 4);  // file size
    appendLE(out, 0, 4);                               // reserved
    appendLE(out, 54 + palette, 4);                    // pixel offset
    appendLE(out, 40, 4);                              // DIB header size
    appendLE(out, width, 4);
    appendLE(out, height, 4);
    appendLE(out, 1, 2);                // planes
    appendLE(out, bits, 2);             // bits per pixel
    appendLE(out, 0, 4);                // BI_RGB
    appendLE(out, stride * height, 4);  // pixel bytes
    appendLE(out, 2835, 4);
    appendLE(out, 2835, 4);
    appendLE(out, bits == 8 ? 256 : 0, 4);  // colours used
    appendLE(out, 0, 4);                    // important colours
    for (std::uint32_t i = 0; i < palette / 4; ++i) appendLE(out, (i * 2654435761u) & 0xFFFFFF, 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) appendLE(out, pixel(x, y), bits / 8);
        out.resize(out.size() + (stride - width * bits / 8), 0);
    }
    return out;
}

Bytes fixture(const std::string& name) {
    return test::readFile(fs::path(OXA_TEST_DATA_DIR) / ".." / "media" / "fixtures" / name);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A PDF-like file whose one stream is zlib of stored blocks: its recipe is
// smaller than the stream, but the stream's repeated text packs far better.
Bytes pdfWithStoredStream() {
    return concat({text("%PDF-1.4\n1 0 obj\nstream\n"),
                   format::test::zlibCompress(format::test::sampleText(60000, 4), 0, Z_DEFAULT_STRATEGY, 15),
                   text("\nendstream\n"), test::randomBytes(9000, 8)});
}

class KeepAboveLimit : public ::testing::Test {
  protected:
    KeepAboveLimit() {
        fs::create_directory(root / "scratch");
        options.autoResources = false;
        options.speed = false;
        options.workers = 2;
    }
    ~KeepAboveLimit() override { detail::setTrialLimitForTesting(0); }

    StageOutcome select(const std::string& name, const Bytes& bytes) {
        return test::selectOnce(options, result, root / "scratch",
                                test::writeScanEntry(root.path(), name, bytes));
    }

    TempFolder root{"keep-above-limit"};
    Options options;
    Result result;
};

// Each file is taken by its stage (without the trial comparison), and above
// the lowered limit its output is kept exactly where the comparison of the
// whole file and output, at the normal limit, keeps it too.
TEST_F(KeepAboveLimit, OutputsAreKeptOnlyWhereTheyPackSmaller) {
    std::vector<test::SafetensorsTensor> scales;
    for (std::uint32_t i = 0; i < 3000; ++i)
        scales.push_back({"layer." + std::to_string(i) + ".scale",
                          "F32",
                          {1},
                          test::weightBytes(llm::TensorLayoutId::f32, 1, i)});
    const struct Row {
        const char* name;
        Bytes bytes;
        EntryKind stage;
        std::uint64_t limit;
        bool kept;
    } rows[] = {
        {"zero-low.wav", wavFile(music(60000, 3), 32), EntryKind::specialPcm, 65536, false},
        {"palette.bmp",
         bmpFile(400, 300, 8,
                 [](std::uint32_t x, std::uint32_t y) {
                     const std::uint32_t h = (x * 7 + y * 13 + ((x * y) >> 6)) * 2654435761u;
                     return ((x / 3 + y / 5) + (h >> 29)) & 0xFF;
                 }),
         EntryKind::specialRaster, 65536, false},
        {"photo.bmp",
         bmpFile(300, 200, 24,
                 [](std::uint32_t x, std::uint32_t y) {
                     const std::uint32_t n = ((x * 73856093u) ^ (y * 19349663u)) >> 28;
                     return ((x + n) & 0xFF) | (((y * 2 + n) & 0xFF) << 8) | (((x + y) / 2 & 0xFF) << 16);
                 }),
         EntryKind::specialRaster, 65536, true},
        {"scales.safetensors", test::safetensorsFile(scales), EntryKind::tensorModel, 65536, false},
        {"weights.safetensors",
         test::safetensorsFile(
             {{"w", "F16", {300, 300}, test::weightBytes(llm::TensorLayoutId::f16, 90000, 4)}}),
         EntryKind::tensorModel, 65536, true},
        {"bars.avi", fixture("video/mjpeg_bars.avi"), EntryKind::video, 32768, false},
        {"stream.pdf", pdfWithStoredStream(), EntryKind::formatFile, 16384, false},
        {"photo.bin", concat({fixture("jpeg/photo.jpg"), test::randomBytes(30000, 9)}), EntryKind::formatFile,
         16384, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_GT(row.bytes.size(), row.limit);
        options.trialCompare = false;
        EXPECT_EQ(select(row.name, row.bytes).kind, row.stage);
        options.trialCompare = true;
        const EntryKind whole = select(row.name, row.bytes).kind;
        detail::setTrialLimitForTesting(row.limit);
        const EntryKind sampled = select(row.name, row.bytes).kind;
        detail::setTrialLimitForTesting(0);
        EXPECT_EQ(sampled, row.kept ? row.stage : EntryKind::file);
        EXPECT_EQ(sampled, whole);
    }
}

// The trials of one comparison run at once on the pool where it has a worker
// to spare (the source's beside the stage's own work, with its search's
// trials queued for the other workers): every decision and every output is
// the one a run without a pool gives.
TEST_F(KeepAboveLimit, TrialsOnAPoolDecideAsOneAfterAnother) {
    const struct Row {
        const char* name;
        Bytes bytes;
        std::uint64_t limit;
    } rows[] = {
        {"photo.bmp",
         bmpFile(700, 500, 24,
                 [](std::uint32_t x, std::uint32_t y) {
                     const std::uint32_t n = ((x * 73856093u) ^ (y * 19349663u)) >> 28;
                     return ((x + n) & 0xFF) | (((y * 2 + n) & 0xFF) << 8) | (((x + y) / 2 & 0xFF) << 16);
                 }),
         524288},
        {"zero-low.wav", wavFile(music(150000, 5), 32), 262144},
        {"both.pdf", concat({pdfWithStoredStream(), fixture("jpeg/photo.jpg"), test::randomBytes(3000, 2)}),
         65536},
    };
    const auto pool = parallel::makePool(4);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_GT(row.bytes.size(), row.limit);
        detail::setTrialLimitForTesting(row.limit);
        options.parallel = false;
        const StageOutcome alone = select(row.name, row.bytes);
        const std::uint64_t aloneStreams = result.formatStreams;
        const Bytes aloneOutput = alone.workFile ? test::readFile(alone.workFile->path()) : alone.bytes;
        for (const std::uint32_t workers : {2u, 4u}) {
            SCOPED_TRACE(workers);
            const test::PoolContext context(pool, false, true);
            options.parallel = true;
            options.workers = workers;
            const StageOutcome beside = select(row.name, row.bytes);
            EXPECT_EQ(beside.kind, alone.kind);
            EXPECT_EQ(beside.dataLength, alone.dataLength);
            EXPECT_EQ(result.formatStreams, aloneStreams);
            const Bytes besideOutput =
                beside.workFile ? test::readFile(beside.workFile->path()) : beside.bytes;
            EXPECT_TRUE(besideOutput == aloneOutput);
        }
        options.workers = 2;
        detail::setTrialLimitForTesting(0);
    }
    pool->shutdown();
}

// Above the limit the format stage decides range by range: of a PDF holding
// a stream whose recipe packs worse than its bytes and a JPEG whose recipe
// packs better, only the JPEG is recoded.
TEST_F(KeepAboveLimit, TheFormatStageKeepsOnlyTheRangesThatPackSmaller) {
    const Bytes pdf = concat({pdfWithStoredStream(), fixture("jpeg/photo.jpg"), test::randomBytes(3000, 2)});
    options.trialCompare = false;
    EXPECT_EQ(select("both.pdf", pdf).kind, EntryKind::formatFile);
    EXPECT_EQ(result.formatStreams, 2u);
    options.trialCompare = true;
    detail::setTrialLimitForTesting(65536);
    const StageOutcome out = select("both.pdf", pdf);
    EXPECT_EQ(out.kind, EntryKind::formatFile);
    EXPECT_EQ(result.formatStreams, 1u);
    // The file restores from what was kept.
    EXPECT_EQ(format::readFormatFile(out.bytes, pdf.size(), {}, nullptr), pdf);
}

}  // namespace
}  // namespace oxa

// The stages' own decode-and-compare, through the engine: each stage is handed,
// right before its check, a candidate with one byte changed so that it still
// decodes, but to other bytes (the self-check seam). The stage refuses it as
// its rules say: the format, special and tensor stages end the run with their
// internal error and leave no archive, the video stage drops the candidate and
// the archive it writes restores exactly. Without the seam each file is taken
// by its stage, so every row reaches the check it aims at.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/records.h"
#include "base/self_check_seam.h"
#include "engine/operations.h"
#include "media/format/format_file.h"
#include "media/video/video_record_decoder.h"
#include "stages/special/special_container.h"
#include "stages/tensor/model_file_builder.h"
#include "stages/tensor/tensor_record.h"
#include "support/error_message.h"
#include "support/test_files.h"
#include "support/tree_snapshot.h"

#ifndef OXA_TEST_DATA_DIR
#error "OXA_TEST_DATA_DIR must name tests/data"
#endif

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

Bytes fixture(const std::string& relative) {
    return test::readFile(fs::path(OXA_TEST_DATA_DIR).parent_path() / relative);
}

Bytes csvFile(std::size_t rows) {
    std::string text = "id,menge,preis,ort\n";
    for (std::size_t i = 0; i < rows; ++i)
        text += std::to_string(100000 + i) + "," + std::to_string(i * 7 % 500) + "," +
                std::to_string(i % 97) + ".50,Lager " + std::to_string(i % 5) + "\n";
    return Bytes(text.begin(), text.end());
}

// Decodes a candidate as the stage's own check does; throws when the stage's
// decoder refuses it.
using Decode = std::function<Bytes(const Bytes& candidate)>;

// Changes the last byte (by its lowest bit) whose change the decoder still
// accepts with other output. A candidate the decoder refuses as it is (a
// record of another region) stays unchanged. Returns whether it changed one.
bool changeOneByte(Bytes& candidate, const Decode& decode) {
    Bytes original;
    try {
        original = decode(candidate);
    } catch (const std::exception&) {
        return false;
    }
    for (std::size_t i = candidate.size(); i-- > 0;) {
        Bytes changed = candidate;
        changed[i] ^= 1;
        try {
            if (decode(changed) == original) continue;
        } catch (const std::exception&) {
            continue;
        }
        candidate = std::move(changed);
        return true;
    }
    return false;
}

struct SeamScope {
    SeamScope(detail::SelfCheckSite site, detail::SelfCheckHook hook) : site(site) {
        detail::setSelfCheckHookForTesting(site, std::move(hook));
    }
    ~SeamScope() { detail::setSelfCheckHookForTesting(site, {}); }
    detail::SelfCheckSite site;
};

Options selfCheckOptions() {
    Options o;
    o.mode = 0;
    o.autoResources = false;
    o.learningSelector = false;
    o.ansParallel32 = false;
    // The seam is per thread: every record is coded on the calling thread.
    o.parallel = false;
    o.workers = 1;
    // Every stage output counts, however the trial packing would judge it.
    o.trialCompare = false;
    return o;
}

// How many files the run says the row's stage took.
using StageCount = std::function<std::uint64_t(const Result& result)>;

struct SelfCheckRow {
    const char* name;
    Bytes bytes;
    detail::SelfCheckSite site;
    Decode decode;
    StageCount taken;
    // The run's failure, or "" when the stage drops the candidate and the run goes on.
    std::string message;
};

std::vector<SelfCheckRow> selfCheckRows() {
    const Bytes gzip = fixture("media/fixtures/text_stored.gz");
    const Bytes csv = csvFile(3000);
    const test::ModelBytes weights = test::weightBytes(llm::TensorLayoutId::f32, 40000, 7);
    const Bytes model = test::safetensorsFile({{"schicht.gewicht", "F32", {200, 200}, weights}});
    const Bytes film = fixture("media/fixtures/video/mjpeg_pcm.avi");
    return {
        {"text.gz", gzip, detail::SelfCheckSite::formatRecipe,
         [size = gzip.size()](const Bytes& recipe) {
             return format::decodeFormatRecipe(format::FormatPartKind::gzip, recipe, {}, size);
         },
         [](const Result& r) { return r.formatStreams; },
         "Interner Fehler: Format-Rekonstruktion ist NICHT byteidentisch: text.gz"},
        {"tabelle.csv", csv, detail::SelfCheckSite::specialRecord,
         [size = csv.size()](const Bytes& record) {
             return special::impl::decodeSpecialRecord(record, size, special::SpecialFamily::text, {});
         },
         [](const Result& r) { return r.specialFiles[0]; },
         "Spezialstufe: interne Rueckpruefung fehlgeschlagen"},
        // The weights' record; the header's is of another length and stays.
        {"modell.safetensors", model, detail::SelfCheckSite::tensorRecord,
         [size = weights.size()](const Bytes& record) {
             return llm::decodeTensorRecord(record, size, {}, true, false);
         },
         [](const Result& r) { return r.tensorFiles; }, "Tensor-Rundlauf nicht byteidentisch"},
        {"film.avi", film, detail::SelfCheckSite::videoCandidate,
         [size = film.size()](const Bytes& candidate) { return video::decodeRecord(candidate, size, {}); },
         [](const Result& r) { return r.videoFiles; }, ""},
    };
}

class StageSelfCheck : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StageSelfCheck, ACandidateThatDoesNotRestoreIsNeverKept) {
    const SelfCheckRow row = selfCheckRows()[GetParam()];
    SCOPED_TRACE(row.name);
    const Options options = selfCheckOptions();
    TempFolder out{"self-check"};
    fs::create_directory(out / "quelle");
    test::writeFile(out / "quelle" / row.name, row.bytes);
    const auto original = test::snapshot(out / "quelle");

    // Without the seam the stage takes the file.
    const Result plain = compressDirectory(out / "quelle", out / "ohne.oxa", options, {}, nullptr);
    EXPECT_EQ(row.taken(plain), 1u);

    std::uint64_t changed = 0;
    const SeamScope seam(row.site, [&](std::vector<std::uint8_t>& candidate) {
        if (changeOneByte(candidate, row.decode)) ++changed;
    });
    Result written;
    const std::string message = test::operationMessageOf(
        [&] { written = compressDirectory(out / "quelle", out / "mit.oxa", options, {}, nullptr); });
    EXPECT_GE(changed, 1u);
    if (!row.message.empty()) {
        EXPECT_EQ(message, row.message);
        EXPECT_FALSE(fs::exists(out / "mit.oxa"));
        return;
    }
    ASSERT_EQ(message, "<no exception>");
    // The dropped candidates leave the file to another stage or to plain
    // storage, and what is written restores exactly.
    EXPECT_EQ(row.taken(written), 0u);
    EXPECT_TRUE(verifyArchive(out / "mit.oxa", options, {}, nullptr).verified);
    extractArchive(out / "mit.oxa", out / "aus", options, {}, nullptr);
    EXPECT_EQ(test::snapshot(out / "aus"), original);
}

std::string stageName(const ::testing::TestParamInfo<std::size_t>& info) {
    static const char* const names[] = {"format", "special", "tensor", "video"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryStage, StageSelfCheck, ::testing::Range<std::size_t>(0, 4), stageName);

}  // namespace
}  // namespace oxa

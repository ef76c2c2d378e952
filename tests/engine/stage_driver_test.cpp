// The structured stages in whole mode-0 runs: a tree of format fixtures with
// encryption and protection through the public operations, in version 6
// (only the format stage on) and in the default version, restoring bytes and
// times with the same Result::formatStreams on writing and reading; a
// work-file stage (a fake one, with its fake restorer) whose record stream is
// chunked in place of the file; and a FIFO put in a format file's place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "base/sha256.h"
#include "engine/dedup_driver.h"
#include "engine/operations.h"
#include "engine/source_file.h"
#include "engine/stage_restorers.h"
#include "engine/stage_selection.h"
#include "support/bounded_call.h"
#include "support/dedup_options.h"
#include "support/error_message.h"
#include "support/test_files.h"
#include "support/tree_snapshot.h"
#include "wrappers/password.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Builds the path to a media fixture by going one folder up from OXA_TEST_DATA_DIR and then into
// media/fixtures.
fs::path fixturePath(const std::string& name) {
    return fs::path(OXA_TEST_DATA_DIR) / ".." / "media" / "fixtures" / name;
}

using test::dedupOptions;

// Only the format stage on: version 6.
Options formatOnlyOptions() {
    // Starts from the shared dedup options and turns off the text, PCM, raster, video and tensor
    // stages, leaving formatStage as dedupOptions sets it; the first test expects container
    // version 6 from these options.
    Options o = dedupOptions();
    o.textStage = o.pcmStage = o.rasterStage = o.videoStage = o.tensorStage = false;
    return o;
}

// Builds 15 fixture copies, one plain text file and the empty folder "leer", so the snapshot also
// covers an empty directory and directory times.
void makeFixtureTree(const fs::path& src) {
    fs::create_directories(src / "bilder");
    fs::create_directories(src / "pakete" / "tief");
    fs::create_directories(src / "leer");
    const struct {
        const char* fixture;
        const char* target;
    } files[] = {
        {"grey.png", "bilder/grey.png"},
        {"grey.png", "bilder/kopie.png"},  // served from the cache
        {"grey_tail.png", "bilder/grey_tail.png"},
        {"grey_huffman_only.png", "bilder/huffman.PNG"},
        {"png_in_data.bin", "bilder/daten.bin"},
        {"text_stored.gz", "pakete/text_stored.gz"},
        {"two_members.gz", "pakete/tief/two_members.gz"},
        {"gzip_all_flags.gz", "pakete/alle.gz"},
        {"text_gzip9.gz", "pakete/text_gzip9.gz"},
        {"plain.zip", "pakete/plain.zip"},
        {"descriptors.zip", "pakete/descriptors.zip"},
        {"zlib_fixed.zz", "pakete/zlib_fixed.zz"},
        {"raw_stream.DFL", "pakete/raw_stream.DFL"},
        {"streams_lf.pdf", "streams_lf.pdf"},
        {"streams_crlf.pdf", "streams_crlf.pdf"},
    };
    // time is raised before each use, so the first copy gets 1600001000 and the fifteenth
    // 1600015000; distinct times let the snapshot catch a time given to the wrong file.
    std::int64_t time = 1600000000;
    for (const auto& f : files) {
        fs::copy_file(fixturePath(f.fixture), src / f.target);
        setFileTimeSeconds(src / f.target, time += 1000);
    }
    // A plain text file with no format stream, one of the 16 files that may gain nothing from the
    // format stage.
    test::writeFile(src / "liesmich.txt", std::string(5000, 'l'));
    // Directory times are set only after every file has been copied into them, because adding
    // entries to a directory changes its modification time.
    setFileTimeSeconds(src / "bilder", 1500000000);
    setFileTimeSeconds(src / "leer", 1500000100);
}

// The password takes the string's bytes and their count, without a terminating zero.
std::shared_ptr<encryption::Password> password(const std::string& text) {
    return std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size());
}

// Each run writes, verifies and extracts the same tree with encryption and protection on, and
// checks that the reading operations count the same format streams as the writing one.
TEST(StageDriver, AFormatFixtureTreeComesBackInVersionSixAndTheDefaultVersion) {
    TempFolder root("stage-format-tree");
    makeFixtureTree(root / "src");
    const auto original = test::snapshot(root / "src");
    const struct {
        const char* name;
        Options options;
        std::int32_t version;
    } runs[] = {{"format stage only", formatOnlyOptions(), 6}, {"default", dedupOptions(), 10}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        Options o = run.options;
        o.encrypt = true;
        o.protect = true;
        o.password = password("geheim");
        // The trial comparison would keep the generic coding for most of these
        // small fixtures; here every recoded file is to come back.
        o.trialCompare = false;
        const fs::path dir = root / run.name;
        fs::create_directory(dir);
        // The container version is checked because the two option sets must produce different
        // versions: 6 with only the format stage, 10 by default.
        const Result written = compressDirectory(root / "src", dir / "baum.oxa", o, {}, nullptr);
        EXPECT_TRUE(written.verified);
        EXPECT_EQ(written.containerVersion, run.version);
        // 13 of the 16 files at the time of writing (the rest gain nothing).
        EXPECT_GE(written.structuredFiles, 12u);
        EXPECT_GE(written.formatStreams, written.structuredFiles);
        EXPECT_GT(written.structuredSavings, 0u);
        // Every original byte is either removed as a stage saving, stored once in the pool, or
        // reused from bytes already stored, so the three counters must add up to originalBytes.
        EXPECT_EQ(written.reusedBytes,
                  written.originalBytes - written.structuredSavings - written.uniqueBytes);

        const Result verified = verifyArchive(dir / "baum.oxa", o, {}, nullptr);
        EXPECT_EQ(verified.formatStreams, written.formatStreams);
        EXPECT_EQ(verified.structuredFiles, written.structuredFiles);
        EXPECT_EQ(verified.sourceDigest, written.sourceDigest);
        const Result extracted = extractArchive(dir / "baum.oxa", dir / "aus", o, {}, nullptr);
        EXPECT_EQ(extracted.formatStreams, written.formatStreams);
        // The snapshot comparison covers both the restored bytes and the file and directory times.
        EXPECT_EQ(test::snapshot(dir / "aus"), original);
    }
}

// With the format stage also off, no structured stage is left, and the container falls back to
// version 5 with all structured counters at zero.
TEST(StageDriver, WithoutTheFormatStageTheTreeHoldsOnlyPlainFiles) {
    TempFolder root("stage-format-off");
    makeFixtureTree(root / "src");
    Options o = formatOnlyOptions();
    o.formatStage = false;
    const Result written = compressDeduplicated(root / "src", root / "baum.oxa", o, {}, nullptr);
    EXPECT_EQ(written.containerVersion, 5);
    EXPECT_EQ(written.structuredFiles, 0u);
    EXPECT_EQ(written.formatStreams, 0u);
    EXPECT_EQ(written.structuredSavings, 0u);
}

// A fake special stage for files whose bytes come in equal pairs: its record
// stream holds every other byte; its restorer doubles them again.
struct PairStage {
    // Installs the fake analysis for the special stage. Files other than .pairs get an empty plan,
    // which selects no stage for them, so rest.bin stays a plain file.
    PairStage() {
        detail::setWorkFileStageAnalysisForTesting(
            WorkFileStageId::special, [](const ScanEntry& e, const Options&, const StageTicks& ticks) {
                WorkFileStagePlan plan;
                if (e.path.extension() != ".pairs") return plan;
                plan.kind = EntryKind::specialText;
                plan.prepare = [e, &ticks](detail::ScratchFile& out) {
                    ticks.stage();
                    const Bytes source = test::readFile(e.path);
                    Bytes half;
                    // Keeps the bytes at even positions. For the 300000-byte test file, half is
                    // 150000 bytes and the saving is 150000.
                    for (std::size_t i = 0; i < source.size(); i += 2) half.push_back(source[i]);
                    out.write(0, half.data(), half.size());
                    WorkFileStagePreparation p;
                    p.sourceDigest = sha256(source.data(), source.size());
                    p.saving = source.size() - half.size();
                    return p;
                };
                // The test checks specialFiles[0] and specialSavings[0], so this count hook is
                // what those counters come from.
                plan.count = [](Result& r, std::uint64_t saved) {
                    r.specialFiles[0] += 1;
                    r.specialSavings[0] += saved;
                };
                return plan;
            });
        // The restorer reads the whole stream into memory, doubles each byte back into its pair,
        // and hands the result to the sink in a single call after one tick.
        detail::setStreamRestorerForTesting(
            EntryKind::specialText,
            [](detail::ScratchFile& stream, std::uint64_t, unsigned, RestoreSink sink, RestoreTick tick) {
                Bytes half(static_cast<std::size_t>(stream.size()));
                stream.readAt(0, half.data(), half.size());
                Bytes whole;
                for (const std::uint8_t b : half) whole.insert(whole.end(), {b, b});
                tick();
                sink(whole);
            });
    }
    // Clears both hooks so that later tests see the default special stage and the default restorer
    // again.
    ~PairStage() {
        detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, {});
        detail::setStreamRestorerForTesting(EntryKind::specialText, {});
    }
};

TEST(StageDriver, AWorkFileStagesStreamIsChunkedInPlaceOfTheFile) {
    // The stage object lives for the whole test, because extraction also needs the restorer it
    // installs.
    const PairStage stage;
    TempFolder root("stage-work-file");
    fs::create_directories(root / "src" / "a");
    Bytes pairs;
    // Each of the 150000 random bytes is written twice, which gives 300000 bytes in equal pairs.
    for (const std::uint8_t b : test::randomBytes(150000, 9)) pairs.insert(pairs.end(), {b, b});
    test::writeFile(root / "src" / "a" / "eins.pairs", pairs);
    // The later time on zwei.pairs makes the snapshot tell the two otherwise identical files
    // apart.
    test::writeFile(root / "src" / "zwei.pairs", pairs);  // the same stream: its chunks are reused
    test::writeFile(root / "src" / "rest.bin", test::randomBytes(1000, 4));
    setFileTimeSeconds(root / "src" / "zwei.pairs", 1600000000);
    const auto original = test::snapshot(root / "src");

    Options o = dedupOptions();
    o.trialCompare = false;
    o.protect = true;
    const Result written = compressDirectory(root / "src", root / "baum.oxa", o, {}, nullptr);
    EXPECT_EQ(written.structuredFiles, 2u);
    EXPECT_EQ(written.specialFiles[0], 2u);
    // Each of the two files saves half of pairs.size(), so together they save 2 × 150000 = 300000,
    // which is pairs.size().
    EXPECT_EQ(written.structuredSavings, pairs.size());
    EXPECT_EQ(written.specialSavings[0], pairs.size());
    // The pool holds the stream once and the other file.
    EXPECT_EQ(written.uniqueBytes, pairs.size() / 2 + 1000);
    EXPECT_EQ(written.reusedBytes, pairs.size() / 2);

    const Result verified = verifyArchive(root / "baum.oxa", o, {}, nullptr);
    EXPECT_EQ(verified.specialFiles[0], 2u);
    EXPECT_EQ(verified.specialSavings[0], pairs.size());
    EXPECT_EQ(verified.structuredFiles, 2u);
    extractArchive(root / "baum.oxa", root / "aus", o, {}, nullptr);
    EXPECT_EQ(test::snapshot(root / "aus"), original);
}

// Replaces the PNG with a FIFO just before the source is opened, and expects the run to refuse the
// changed source instead of blocking on the FIFO.
TEST(StageDriver, AFifoInAFormatFilesPlaceEndsTheRunAtOnce) {
    TempFolder root("stage-fifo");
    fs::create_directories(root / "src");
    fs::copy_file(fixturePath("grey.png"), root / "src" / "bild.png");
    struct ResetHook {
        // Removes the hook even if an expectation fails, so later tests open their sources
        // unchanged.
        ~ResetHook() { detail::setBeforeSourceOpenForTesting({}); }
    } reset;
    detail::setBeforeSourceOpenForTesting([](const fs::path& p) {
        // The hook acts only on bild.png, and only while it is not yet a FIFO, so a second open
        // does not replace the FIFO again.
        if (p.filename() != "bild.png" || fs::is_fifo(p)) return;
        fs::remove(p);
        test::makeFifo(p);
    });
    // The second callback is passed to runBounded so that a reader blocked on the FIFO can be
    // released; the test still expects the run to finish in time with the refusal message.
    const test::BoundedOutcome outcome = test::runBounded(
        [&] { compressDeduplicated(root / "src", root / "baum.oxa", dedupOptions(), {}, nullptr); },
        [&] { test::releaseFifoReader(root / "src" / "bild.png"); });
    EXPECT_TRUE(outcome.finishedInTime);
    EXPECT_EQ(outcome.message, "Quelle vor Formatpruefung veraendert: bild.png");
    // A run that fails this way must leave no archive behind.
    EXPECT_FALSE(fs::exists(root / "baum.oxa"));
}

}  // namespace
}  // namespace oxa

// Maximum mode: which variants run for which switches (labels, container
// versions, the switches each one sees), the ranking and its tie rule, the
// size prediction against the files the compress body publishes, the
// variants against the mode-0 and mode-1 archives byte for byte, the content
// check, the move refusal, cancellation, the learning profile copies, the
// winner's verification read and the one final report. Fake drivers stand in
// where a real run would only cost time.
#include "engine/maximum_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "base/work_directory.h"
#include "engine/archive_io.h"
#include "engine/archive_reader.h"
#include "engine/dedup_driver.h"
#include "engine/direct_driver.h"
#include "engine/operation_bodies.h"
#include "engine/operations.h"
#include "support/error_message.h"
#include "support/small_volume.h"
#include "support/test_files.h"
#include "support/tree_snapshot.h"
#include "wrappers/password.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Expected when the variants' source digests differ, or when a source file changes between two
// variants. No target is published in either case.
constexpr char kChangedMessage[] =
    "Quelldaten haben sich zwischen den Vergleichslaeufen geaendert. Kein Archiv freigegeben.";
// Expected when the target appears while the variants run. The test checks that the file found
// there is left as it was written.
constexpr char kPublishRefused[] =
    "Ziel kann nicht freigegeben werden. Es existiert bereits oder ist gesperrt. Windows-Fehler 183";
constexpr char kCancelled[] = "Cancelled: Vorgang abgebrochen.";
// The item text carried by the comparison report and by the single final report. The verification
// test locates the comparison step by this text.
constexpr char kCompareItem[] = "Vollstaendige Archivgroessen werden verglichen";

// kDone is stage 13. The fakes also send it as their own end, yet only the last report overall may
// carry it, so Maximum has to re-report variant ends under kCompare and read ends under kVerify.
constexpr std::int32_t kDone = static_cast<std::int32_t>(ProgressStage::done);
constexpr std::int32_t kCompare = static_cast<std::int32_t>(ProgressStage::compareVariants);
constexpr std::int32_t kVerify = static_cast<std::int32_t>(ProgressStage::verify);

// The eight variant file names in the order the drivers are called when every switch is on.
// TheWinnerCarriesEveryVariantsSize maps its descending sizes onto this order.
const char* const kAllArchives[] = {"optimized.oxa", "special.oxa",  "video.oxa", "tensor.oxa",
                                    "formatted.oxa", "enhanced.oxa", "dedup.oxa", "direct.oxa"};

std::string messageOf(const std::function<void()>& f) { return test::operationMessageOf(f); }

// Reports whether any path below root has a name that starts with kWorkDirectoryPrefix. The tests
// use it to show the work directory is gone after both success and failure.
bool anyWorkFolderBelow(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(kWorkDirectoryPrefix, 0) == 0) return true;
    return false;
}

std::shared_ptr<encryption::Password> makePassword(const std::string& text) {
    return std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size());
}

// Fast real runs: no wrapping layers, fixed resources, deterministic search.
Options realOptions() {
    // Mode 2 selects Maximum. Every switch not set here keeps its Options default, and
    // EachVariantDropsTheStagesOfThoseBeforeIt expects those defaults to have every stage and
    // verify on.
    Options o;
    o.mode = 2;
    o.protect = false;
    o.autoResources = false;
    o.workers = 2;
    o.packSize = kPackSize1MiB;
    o.learningSelector = false;
    o.speed = false;
    return o;
}

// Folders (one empty), an empty file, text, noise and a copy of the noise.
void makeTree(const fs::path& src) {
    // The two .bin files share the same 40000 random bytes, so deduplication has something to
    // reuse. "leer" is an empty folder and "leer.dat" an empty file.
    fs::create_directories(src / "a" / "tief");
    fs::create_directories(src / "leer");
    const Bytes noise = test::randomBytes(40000, 5);
    test::writeFile(src / "a" / "eins.bin", noise);
    test::writeFile(src / "a" / "tief" / "zwei.bin", noise);
    std::string text;
    // i * 7919 % 1000 scatters the values; for example i = 1 gives 919 and i = 2 gives 838. With
    // 1500 lines and only 1000 possible values, some lines repeat.
    for (int i = 0; i < 1500; ++i) text += "Zeile " + std::to_string(i * 7919 % 1000) + ": Wert\n";
    test::writeFile(src / "text.txt", text);
    test::writeFile(src / "leer.dat", Bytes{});
    setFileTimeSeconds(src / "text.txt", 1600000000);
}

// ---- fake drivers ----------------------------------------------------------

struct DriverCall {
    std::string archive;  // the file name the variant is written to
    fs::path target;
    Options options;
    // Set when options.selectorPath named an existing file as the driver started.
    bool profileExisted = false;
    std::string profileText;  // the profile copy as the variant found it
};

// The stage, detail and item of one progress report, kept in arrival order by the fixture's run.
struct Report {
    std::int32_t stage;
    std::string detail;
    std::string item;
};

// Drivers that write a small file named after the variant, report a start
// and their own end (stage 13), and return the archive size the test chose.
// A variant "learns" by overwriting its profile copy.
struct FakeDrivers {
    std::map<std::string, std::uint64_t> sizes;  // archive name -> archiveBytes; 1000 when absent
    std::map<std::string, std::string> digests;  // archive name -> source digest; "gleich" when absent
    std::function<void(const std::string& archive)> failing;  // may throw for one variant
    // One entry per driver call, in call order. archives() reduces these to their file names.
    std::vector<DriverCall> calls;
    // One path and its options per verification read, filled by the read fake in drivers().
    std::vector<fs::path> reads;
    std::vector<Options> readOptions;

    // Shared body of both fake compressors. It records the call, sends a start report and honours
    // cancellation, then runs the optional failure hook. After that it writes the target and
    // returns fixed figures. The last-report test expects those figures on the winner's final
    // report.
    Result compress(bool deduplicated, const fs::path& source, const fs::path& target, const Options& options,
                    const ProgressCallback& progress, CancelFlag cancel) {
        DriverCall call{target.filename().string(), target, options, false, ""};
        // The profile copy is read first and then overwritten with "gelernt". A variant that found
        // that text instead of the user's text would show the copies were shared between variants.
        if (!options.selectorPath.empty() && fs::exists(options.selectorPath)) {
            call.profileExisted = true;
            call.profileText = test::readText(options.selectorPath);
            test::writeFile(options.selectorPath, std::string("gelernt"));
        }
        calls.push_back(call);
        Progress p;
        p.stage = static_cast<std::int32_t>(ProgressStage::scan);
        p.detail = "vom Treiber";
        // The start report carries "vom Treiber" as its detail. labels() expects variant labels
        // instead, so Maximum must replace the detail on reports it passes on.
        if (progress) progress(p);
        // The cancel check comes after the start report, so a cancel set while that report is
        // handled stops the variant before it writes.
        throwIfCancelled(cancel);
        // The hook runs before the write, so a variant that throws leaves no archive. Its call is
        // already recorded, which the failing-variant case counts.
        if (failing) failing(call.archive);
        // The archive holds its own file name, so reading the published target tells which variant
        // won.
        test::writeFile(target, call.archive);
        Result r;
        r.outputPath = target;
        // Every size defaults to 1000, so every variant ties unless a test sets a size. This is
        // what the tie cases rely on.
        r.archiveBytes = sizes.count(call.archive) ? sizes[call.archive] : 1000;
        r.sourceDigest = digests.count(call.archive) ? digests[call.archive] : "gleich";
        r.originalBytes = 5000;
        r.deduplicated = deduplicated;
        // The deduplicated variants report the version containerVersion derives from their
        // options, and the direct variant reports 1.
        r.containerVersion = deduplicated ? static_cast<std::int32_t>(containerVersion(options)) : 1;
        r.uniqueBytes = 4000;
        r.reusedBytes = 1000;
        r.uniqueChunks = 3;
        r.references = 4;
        EXPECT_TRUE(fs::is_directory(source));
        // The driver's own end, sent as stage 13 together with its archive size.
        p.stage = kDone;
        p.archiveBytes = r.archiveBytes;
        if (progress) progress(p);
        return r;
    }

    // Binds the deduplicated and direct slots to compress with the matching flag. The read slot
    // records each verification and sends a verify report and a done report.
    MaximumDrivers drivers() {
        MaximumDrivers d;
        d.deduplicated = [this](const fs::path& s, const fs::path& t, const Options& o,
                                const ProgressCallback& p,
                                CancelFlag c) { return compress(true, s, t, o, p, c); };
        d.direct = [this](const fs::path& s, const fs::path& t, const Options& o, const ProgressCallback& p,
                          CancelFlag c) { return compress(false, s, t, o, p, c); };
        d.read = [this](const fs::path& archive, const fs::path* destination, const Options& o,
                        const ProgressCallback& p, CancelFlag) {
            // Maximum's verification read passes no destination, so the winner is checked without
            // extracting it.
            EXPECT_EQ(destination, nullptr);
            reads.push_back(archive);
            readOptions.push_back(o);
            Progress report;
            report.stage = kVerify;
            if (p) p(report);
            report.stage = kDone;
            if (p) p(report);
            return Result{};
        };
        return d;
    }

    std::vector<std::string> archives() const {
        std::vector<std::string> names;
        for (const DriverCall& c : calls) names.push_back(c.archive);
        return names;
    }
};

// SetUp builds the source tree in a fresh temporary folder. TearDown clears the installed test
// drivers so InstalledDriversServeTheModeTwoEntry cannot affect later tests.
class MaximumDriverTest : public ::testing::Test {
  protected:
    void SetUp() override { makeTree(src); }
    void TearDown() override { detail::setMaximumDriversForTesting({}); }

    // One Maximum run over the fakes; every report is kept.
    Result run(const Options& o, FakeDrivers& fakes, const fs::path& target) {
        return compressMaximum(
            src, target, o,
            [&](const Progress& p) {
                reports.push_back({p.stage, p.detail, p.item});
            },
            nullptr, fakes.drivers());
    }

    // The variant label each driver call's first report carried, in order.
    std::vector<std::string> labels() const {
        // The fakes send their start report under the scan stage. Collecting scan-stage details
        // therefore lists the labels Maximum gave the variants, in call order.
        std::vector<std::string> out;
        for (const Report& r : reports)
            if (r.stage == static_cast<std::int32_t>(ProgressStage::scan)) out.push_back(r.detail);
        return out;
    }

    TempFolder root{"maximum"};
    fs::path src = root / "src";
    std::vector<Report> reports;
};

// Every switch this table names, from the given options' point of view.
Options onlyStages(bool enhanced, std::initializer_list<bool Options::*> on) {
    // Starts from realOptions with the 32-lane coder and all eight stage switches off. It then
    // sets enhanced and turns on only the listed switches.
    Options o = realOptions();
    o.ansParallel32 = false;
    o.enhanced = enhanced;
    for (bool Options::*s : {&Options::formatStage, &Options::textStage, &Options::pcmStage,
                             &Options::rasterStage, &Options::videoStage, &Options::tensorStage,
                             &Options::extendedTensorMethods, &Options::targetedTensorSearch})
        o.*s = false;
    for (bool Options::*s : on) o.*s = true;
    return o;
}

// ---- the variant table -----------------------------------------------------

TEST_F(MaximumDriverTest, VariantTableOverOptionSets) {
    const std::initializer_list<bool Options::*> every = {
        &Options::formatStage,           &Options::textStage,           &Options::pcmStage,
        &Options::rasterStage,           &Options::videoStage,          &Options::tensorStage,
        &Options::extendedTensorMethods, &Options::targetedTensorSearch};
    Options allWith32 = onlyStages(true, every);
    allWith32.ansParallel32 = true;
    Options targetedAlone = onlyStages(true, every);
    targetedAlone.extendedTensorMethods = false;
    // For each option set, this table gives the variant archives in call order, the labels (empty
    // means unchecked) and the container version each variant was given.
    const struct {
        const char* name;
        Options options;
        std::vector<std::string> archives;
        std::vector<std::string> labels;
        std::vector<int> versions;
    } cases[] = {
        {"enhanced off",
         onlyStages(false, every),
         {"dedup.oxa", "direct.oxa"},
         {"Maximum: Deduplizierung", "Maximum: direkte Kompression"},
         {2, 1}},
        {"enhanced and only the format stage",
         onlyStages(true, {&Options::formatStage}),
         {"formatted.oxa", "enhanced.oxa", "dedup.oxa", "direct.oxa"},
         {"Maximum: OXA-6 mit Formatstufe", "Maximum: OXA-5 ohne Formatstufe", "Maximum: OXA-2 Basis",
          "Maximum: direkte Kompression"},
         {6, 5, 2, 1}},
        {"enhanced without any stage",
         onlyStages(true, {}),
         {"enhanced.oxa", "dedup.oxa", "direct.oxa"},
         {"Maximum: OXA-5 optimiert", "Maximum: OXA-2 Basis", "Maximum: direkte Kompression"},
         {5, 2, 1}},
        {"every switch on",
         onlyStages(true, every),
         {kAllArchives, kAllArchives + 8},
         {"Maximum: OXA-10 Tensoroptimierung", "Maximum: OXA-9 Text/PCM/Raster", "Maximum: OXA-8 Videostufe",
          "Maximum: OXA-7 Tensorstufe", "Maximum: OXA-6 mit Formatstufe", "Maximum: OXA-5 ohne Formatstufe",
          "Maximum: OXA-2 Basis", "Maximum: direkte Kompression"},
         {10, 9, 8, 7, 6, 5, 2, 1}},
        {"every switch on with the 32-lane coder",
         allWith32,
         {kAllArchives, kAllArchives + 8},
         {},
         {11, 11, 11, 11, 11, 11, 2, 1}},
        // Targeted search alone builds variant 1 in the version its other stages give.
        {"targeted tensor search without the extended methods",
         targetedAlone,
         {kAllArchives, kAllArchives + 8},
         {},
         {9, 9, 8, 7, 6, 5, 2, 1}},
        {"tensor stage alone",
         onlyStages(true, {&Options::tensorStage}),
         {"tensor.oxa", "enhanced.oxa", "dedup.oxa", "direct.oxa"},
         {"Maximum: OXA-7 Tensorstufe", "Maximum: OXA-5 optimiert", "Maximum: OXA-2 Basis",
          "Maximum: direkte Kompression"},
         {7, 5, 2, 1}},
    };
    // For each case the loop checks the calls, labels and versions, then checks that no variant
    // verifies itself. Each variant target must lie one folder below the output folder, in a work
    // directory beside the final target, and that work directory must be gone afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder out{"maximum-table"};
        FakeDrivers fakes;
        reports.clear();
        const Result r = run(c.options, fakes, out / "baum.oxa");
        EXPECT_EQ(fakes.archives(), c.archives);
        if (!c.labels.empty()) {
            EXPECT_EQ(labels(), c.labels);
        }
        std::vector<int> versions;
        for (const DriverCall& call : fakes.calls) {
            versions.push_back(
                call.archive == "direct.oxa" ? 1 : static_cast<int>(containerVersion(call.options)));
            EXPECT_FALSE(call.options.verify) << call.archive;
            EXPECT_EQ(call.target.parent_path().parent_path(), out.path()) << "inside the work directory";
        }
        EXPECT_EQ(versions, c.versions);
        EXPECT_TRUE(r.maximumWinner);
        EXPECT_EQ(r.outputPath, out / "baum.oxa");
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
    }
}

// With every switch on, each variant drops the stages its predecessor still had. special drops the
// extended and targeted tensor search, video drops text, PCM and raster, and tensor drops video.
// formatted drops tensor, enhanced drops format, and dedup drops enhanced. direct matches dedup.
TEST_F(MaximumDriverTest, EachVariantDropsTheStagesOfThoseBeforeIt) {
    Options o = realOptions();  // every switch on
    FakeDrivers fakes;
    TempFolder out{"maximum-stages"};
    run(o, fakes, out / "baum.oxa");
    ASSERT_EQ(fakes.calls.size(), 8u);
    struct Stages {
        bool extended, targeted, text, pcm, raster, video, tensor, format, enhanced;
        bool operator==(const Stages&) const = default;
    };
    std::vector<Stages> seen;
    for (const DriverCall& c : fakes.calls) {
        const Options& v = c.options;
        seen.push_back({v.extendedTensorMethods, v.targetedTensorSearch, v.textStage, v.pcmStage,
                        v.rasterStage, v.videoStage, v.tensorStage, v.formatStage, v.enhanced});
    }
    const std::vector<Stages> expected = {
        {true, true, true, true, true, true, true, true, true},           // 1 optimized
        {false, false, true, true, true, true, true, true, true},         // 2 special: video, tensor, format
        {false, false, false, false, false, true, true, true, true},      // 3 video
        {false, false, false, false, false, false, true, true, true},     // 4 tensor
        {false, false, false, false, false, false, false, true, true},    // 5 formatted
        {false, false, false, false, false, false, false, false, true},   // 6 enhanced
        {false, false, false, false, false, false, false, false, false},  // 7 dedup
        {false, false, false, false, false, false, false, false, false},  // 8 direct
    };
    EXPECT_TRUE(seen == expected);
    // The given options keep their switches.
    EXPECT_TRUE(o.textStage && o.enhanced && o.verify && o.extendedTensorMethods);
}

// The sizes fall from 5000 in kAllArchives order, so each max*Size field shows which variant it
// was taken from. direct, at 4993, is the smallest and wins.
TEST_F(MaximumDriverTest, TheWinnerCarriesEveryVariantsSize) {
    FakeDrivers fakes;
    std::uint64_t size = 5000;
    // The post-decrement gives optimized.oxa 5000 and each later name one less, ending at 4993 for
    // direct.oxa.
    for (const char* name : kAllArchives) fakes.sizes[name] = size--;
    TempFolder out{"maximum-sizes"};
    const Result r = run(realOptions(), fakes, out / "baum.oxa");
    EXPECT_EQ(r.maxOptimizedSize, 5000u);
    EXPECT_EQ(r.maxSpecialSize, 4999u);
    EXPECT_EQ(r.maxVideoSize, 4998u);
    EXPECT_EQ(r.maxTensorSize, 4997u);
    EXPECT_EQ(r.maxFormattedSize, 4996u);
    EXPECT_EQ(r.maxEnhancedSize, 4995u);
    EXPECT_EQ(r.maxDedupSize, 4994u);
    EXPECT_EQ(r.maxDirectSize, 4993u);
    EXPECT_EQ(test::readText(out / "baum.oxa"), "direct.oxa");
    EXPECT_FALSE(r.deduplicated);

    // Variants that were not built report 0.
    FakeDrivers basic;
    // With enhanced off only dedup and direct run, each at the fakes' default of 1000. The six
    // fields of variants that did not run add up to 0, so each of them is 0.
    const Result b = run(onlyStages(false, {}), basic, out / "basis.oxa");
    EXPECT_EQ(b.maxDedupSize, 1000u);
    EXPECT_EQ(b.maxDirectSize, 1000u);
    EXPECT_EQ(b.maxOptimizedSize + b.maxSpecialSize + b.maxVideoSize + b.maxTensorSize + b.maxFormattedSize +
                  b.maxEnhancedSize,
              0u);
}

// ---- ranking -----------------------------------------------------------------

TEST_F(MaximumDriverTest, TheSmallestWinsAndTiesKeepTheSimplerVariant) {
    // Every size not listed is 1000. The tie cases show that an equal size goes to the variant
    // called later. With all sizes equal direct wins, 900 against 900 gives dedup, and 10 against
    // 10 gives video over optimized.
    const struct {
        const char* name;
        std::map<std::string, std::uint64_t> sizes;
        const char* winner;
    } cases[] = {
        {"all equal: direct", {}, "direct.oxa"},
        {"dedup smaller than direct", {{"dedup.oxa", 999}}, "dedup.oxa"},
        {"direct smaller than dedup", {{"dedup.oxa", 1001}}, "direct.oxa"},
        {"enhanced equal to dedup", {{"dedup.oxa", 900}, {"enhanced.oxa", 900}}, "dedup.oxa"},
        {"optimized alone smallest", {{"optimized.oxa", 10}}, "optimized.oxa"},
        {"video and optimized equal and smallest", {{"optimized.oxa", 10}, {"video.oxa", 10}}, "video.oxa"},
        {"special one below tensor", {{"tensor.oxa", 500}, {"special.oxa", 499}}, "special.oxa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder out{"maximum-rank"};
        FakeDrivers fakes;
        fakes.sizes = c.sizes;
        const Result r = run(realOptions(), fakes, out / "baum.oxa");
        EXPECT_EQ(test::readText(out / "baum.oxa"), c.winner);
        // Every winner except the direct variant is a deduplicated archive.
        EXPECT_EQ(r.deduplicated, std::string(c.winner) != "direct.oxa");
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
    }
}

// ---- the size prediction ---------------------------------------------------

TEST_F(MaximumDriverTest, EstimatedFinalSizeIsThePublishedFilesSize) {
    // Real drivers build the inner archive the way the compress body does. A full
    // compressDirectory run then publishes the wrapped file. The estimate must equal that file's
    // size in both modes and for every mix of encryption and protection. Without wrapping, it must
    // equal the inner archive size.
    const struct {
        const char* name;
        bool encrypt;
        bool protect;
    } wrappings[] = {{"plain", false, false},
                     {"encrypted", true, false},
                     {"protected", false, true},
                     {"encrypted and protected", true, true}};
    for (const std::uint32_t mode : {0u, 1u}) {
        for (const auto& w : wrappings) {
            SCOPED_TRACE(std::string(w.name) + (mode == 0 ? " deduplicated" : " direct"));
            TempFolder out{"maximum-estimate"};
            Options given = realOptions();
            given.mode = mode;
            given.encrypt = w.encrypt;
            given.protect = w.protect;
            if (w.encrypt) given.password = makePassword("geheim");
            // The inner archive as the compress body writes it.
            Options inner = normalizeOptions(given, false);
            // Variants run without their own verification, as the variant table test checks, so
            // the inner archive is built the same way.
            inner.verify = false;
            const Result variant = mode == 0
                                       ? compressDeduplicated(src, out / "variante.oxa", inner, {}, nullptr)
                                       : compressDirect(src, out / "variante.oxa", inner, {}, nullptr);
            const fs::path published = out / "fertig.oxa";
            compressDirectory(src, published, given, {}, nullptr);
            EXPECT_EQ(estimateFinalSize(given, variant), fs::file_size(published));
            if (!w.encrypt && !w.protect) {
                EXPECT_EQ(estimateFinalSize(given, variant), variant.archiveBytes);
            }
        }
    }
}

// ---- against the single modes --------------------------------------------------

TEST_F(MaximumDriverTest, FirstVariantIsTheModeZeroArchiveAndTheLastTheModeOneArchive) {
    // Runs Maximum with the real drivers, keeping a copy of each variant. With every switch on,
    // the first variant must match a plain mode-0 archive byte for byte, and the last must match a
    // mode-1 archive.
    TempFolder out{"maximum-bytes"};
    TempFolder kept{"maximum-kept"};
    // The real drivers, each variant's archive copied out before the work directory goes.
    MaximumDrivers d;
    // Wraps a driver so that the variant's archive is copied into kept after the driver returns.
    // The work directory is removed before compressMaximum returns, so this is the only way to
    // compare the variants afterwards.
    auto keep = [&](auto driver) {
        return [&kept, driver](const fs::path& s, const fs::path& t, const Options& o,
                               const ProgressCallback& p, CancelFlag c) {
            Result r = driver(s, t, o, p, c);
            fs::copy_file(t, kept / t.filename());
            return r;
        };
    };
    d.deduplicated = keep(compressDeduplicated);
    d.direct = keep(compressDirect);
    const Options o = realOptions();  // every switch on, deterministic search
    std::vector<Progress> seen;
    const Result r = compressMaximum(
        src, out / "max.oxa", o, [&](const Progress& p) { seen.push_back(p); }, nullptr, d);

    Options mode0 = o;
    mode0.mode = 0;
    compressDeduplicated(src, out / "mode0.oxa", mode0, {}, nullptr);
    Options mode1 = o;
    mode1.mode = 1;
    compressDirect(src, out / "mode1.oxa", mode1, {}, nullptr);
    EXPECT_EQ(test::readFile(kept / "optimized.oxa"), test::readFile(out / "mode0.oxa"));
    EXPECT_EQ(test::readFile(kept / "direct.oxa"), test::readFile(out / "mode1.oxa"));

    // Never larger than mode 0 with the same switches, verified, and the tree comes back.
    EXPECT_LE(fs::file_size(out / "max.oxa"), fs::file_size(out / "mode0.oxa"));
    EXPECT_TRUE(r.maximumWinner);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.archiveBytes, fs::file_size(out / "max.oxa"));
    EXPECT_EQ(r.maxOptimizedSize, fs::file_size(kept / "optimized.oxa"));
    EXPECT_EQ(r.maxDirectSize, fs::file_size(kept / "direct.oxa"));
    fs::create_directory(out / "aus");
    const fs::path destination = out / "aus";
    // Extracting the published archive and comparing snapshots shows the winner holds the whole
    // tree, including the empty folder and the empty file.
    readAnyArchive(out / "max.oxa", &destination, o, {}, nullptr);
    EXPECT_EQ(test::snapshot(destination), test::snapshot(src));

    // Only the last report carries stage 13; each variant's end shows as stage 6, the read's as 7.
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_NE(seen[i].stage, kDone) << i;
    EXPECT_EQ(seen.back().stage, kDone);
    EXPECT_EQ(seen.back().item, kCompareItem);
    EXPECT_EQ(seen.back().archiveBytes, r.archiveBytes);
    int variantEnds = 0;
    bool readEnd = false;
    for (const Progress& p : seen) {
        // A variant end is a compare-stage report under a "Maximum: " label other than the winner
        // check. The test requires at least one per variant.
        variantEnds += p.stage == kCompare && p.detail.rfind("Maximum: ", 0) == 0 &&
                       p.detail != "Maximum: Gewinner pruefen";
        readEnd |= p.stage == kVerify && p.detail == "Maximum: Gewinner pruefen";
    }
    EXPECT_GE(variantEnds, 8);
    EXPECT_TRUE(readEnd);
    EXPECT_FALSE(anyWorkFolderBelow(root.path()));
}

// Mode 2 through the public compressDirectory with protection on. The result must be protected and
// verified, send exactly one final report, and extract back to the same tree.
TEST_F(MaximumDriverTest, ThroughThePublicOperationWithProtection) {
    TempFolder out{"maximum-public"};
    Options o = realOptions();
    o.protect = true;
    std::vector<Progress> seen;
    const Result r = compressDirectory(
        src, out / "max.oxa", o, [&](const Progress& p) { seen.push_back(p); }, nullptr);
    EXPECT_TRUE(r.maximumWinner);
    EXPECT_TRUE(r.isProtected);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.archiveBytes, fs::file_size(out / "max.oxa"));
    int finals = 0;
    for (const Progress& p : seen) finals += p.stage == kDone;
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(seen.back().stage, kDone);
    const Result x = extractArchive(out / "max.oxa", out / "aus", o, {}, nullptr);
    EXPECT_EQ(test::snapshot(out / "aus"), test::snapshot(src));
    EXPECT_FALSE(anyWorkFolderBelow(out.path()));
}

// ---- failures --------------------------------------------------------------

TEST_F(MaximumDriverTest, FailuresDuringTheRealRunPublishNothing) {
    // Real runs through compressDirectoryImpl, with a hook on every report. The first case
    // rewrites a source file after the OXA-9 variant ends. The second creates the target when the
    // OXA-6 label appears. The third sets the cancel flag at the OXA-8 label.
    const struct {
        const char* name;
        // Acts on a report; gets the target and the cancel flag.
        std::function<void(const Progress&, const fs::path& target, std::atomic<bool>& cancel)> act;
        std::string expected;
    } cases[] = {
        {"a source file touched after variant 2",
         [this](const Progress& p, const fs::path&, std::atomic<bool>&) {
             if (p.stage == kCompare && p.detail == "Maximum: OXA-9 Text/PCM/Raster")
                 test::writeFile(src / "text.txt", std::string("neuer Inhalt"));
         },
         kChangedMessage},
        {"a target created during the run",
         [](const Progress& p, const fs::path& target, std::atomic<bool>&) {
             if (p.detail == "Maximum: OXA-6 mit Formatstufe" && !fs::exists(target))
                 test::writeFile(target, std::string("fremd"));
         },
         kPublishRefused},
        {"a cancel during variant 3",
         [](const Progress& p, const fs::path&, std::atomic<bool>& cancel) {
             if (p.detail == "Maximum: OXA-8 Videostufe") cancel = true;
         },
         kCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the tree on every pass, so text.txt gets back the content an earlier case
        // replaced.
        makeTree(src);
        TempFolder out{"maximum-fail"};
        const fs::path target = out / "baum.oxa";
        std::atomic<bool> cancel{false};
        std::vector<std::string> labelsSeen;
        EXPECT_EQ(messageOf([&] {
                      compressDirectoryImpl(
                          src, target, realOptions(),
                          [&](const Progress& p) {
                              // Consecutive equal details are collapsed, so the list holds each
                              // label once per stretch in the order it appeared.
                              if (labelsSeen.empty() || labelsSeen.back() != p.detail)
                                  labelsSeen.push_back(p.detail);
                              c.act(p, target, cancel);
                          },
                          &cancel);
                  }),
                  c.expected);
        // A refused publish leaves the foreign file exactly as written. In every other case the
        // target must not exist at all.
        if (c.expected == kPublishRefused) {
            EXPECT_EQ(test::readText(target), "fremd");
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        if (c.expected == kCancelled) {
            EXPECT_EQ(labelsSeen.back(), "Maximum: OXA-8 Videostufe");  // variant 4 never started
        }
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
        EXPECT_FALSE(anyWorkFolderBelow(root.path()));
    }
}

// The variants pile up beside the target: a volume that holds a few of them
// but not all fails a later variant, and nothing stays on it.
TEST_F(MaximumDriverTest, AVolumeThatFillsUpDuringTheVariantsPublishesNothing) {
    // A 256 KiB tmpfs holds some variants but not all eight. Either message is accepted because
    // the full volume can be hit while writing work data or while finishing an archive. Between
    // two and seven labels show the run passed the first variant and stopped before the last.
    test::SmallVolume volume(root / "klein", "size=256k");
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    std::vector<std::string> labelsSeen;
    const std::string message = messageOf([&] {
        compressMaximum(
            src, root / "klein" / "baum.oxa", realOptions(),
            [&](const Progress& p) {
                if (!p.detail.empty() && (labelsSeen.empty() || labelsSeen.back() != p.detail))
                    labelsSeen.push_back(p.detail);
            },
            nullptr);
    });
    EXPECT_TRUE(message == "Temporaere Arbeitsdaten nicht schreibbar (Datentraeger voll?)." ||
                message == "Archiv konnte nicht abgeschlossen werden.")
        << message;
    EXPECT_GE(labelsSeen.size(), 2u) << "the first variant fits";
    EXPECT_LT(labelsSeen.size(), 8u);
    EXPECT_TRUE(fs::is_empty(root / "klein"));
}

// Each setup edits the source, target, fakes or options. calls is how many driver calls happen
// before the error. The four checks on source and target refuse before any variant runs, and so
// does the profile that cannot be copied.
TEST_F(MaximumDriverTest, ChecksAndFailingStepsPublishNothing) {
    const struct {
        const char* name;
        std::function<void(const fs::path& root, fs::path& source, fs::path& target, FakeDrivers& fakes,
                           Options& o)>
            setup;
        std::function<std::string(const fs::path& root)> expected;
        std::size_t calls;  // driver calls before the end
    } cases[] = {
        {"missing source", [](auto& r, auto& s, auto&, auto&, auto&) { s = r / "fehlt"; },
         [](const fs::path&) { return std::string("Quellverzeichnis fehlt."); }, 0},
        {"source is a file", [](auto&, auto& s, auto&, auto&, auto&) { s = s / "text.txt"; },
         [](const fs::path&) { return std::string("Quellverzeichnis fehlt."); }, 0},
        {"target inside the source", [](auto&, auto& s, auto& t, auto&, auto&) { t = s / "a" / "x.oxa"; },
         [](const fs::path&) {
             return std::string("Das Archiv muss ausserhalb des Quellverzeichnisses liegen.");
         },
         0},
        {"target exists before the start",
         [](auto& r, auto&, auto& t, auto&, auto&) { test::writeFile(t = r / "da.oxa", std::string("alt")); },
         [](const fs::path& r) {
             return "Ziel existiert bereits. Bitte einen neuen Namen waehlen: " + pathToUtf8(r / "da.oxa");
         },
         0},
        {"a failing variant",
         [](auto&, auto&, auto&, auto& f, auto&) {
             f.failing = [](const std::string& a) {
                 // tensor.oxa is the fourth call. Its call is recorded before the hook throws, so
                 // four calls are counted.
                 if (a == "tensor.oxa") throw std::runtime_error("Datentraeger voll.");
             };
         },
         [](const fs::path&) { return std::string("Datentraeger voll."); }, 4},
        {"different digests",
         [](auto&, auto&, auto&, auto& f, auto&) { f.digests["special.oxa"] = "anders"; },
         [](const fs::path&) { return std::string(kChangedMessage); }, 8},
        {"a profile that cannot be copied",
         [](auto& r, auto&, auto&, auto&, auto& o) {
             fs::create_directories(r / "profil-ordner");
             // The profile path names a folder, so copying it fails before any driver is called.
             o.selectorPath = r / "profil-ordner";
         },
         [](const fs::path& r) {
             return "Dateisystemfehler (Windows-Fehler 87): " + pathToUtf8(r / "profil-ordner");
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder r{"maximum-check"};
        makeTree(r / "src");
        fs::path source = r / "src";
        fs::path target = r / "neu.oxa";
        FakeDrivers fakes;
        Options o = realOptions();
        c.setup(r.path(), source, target, fakes, o);
        const bool existed = fs::exists(target);
        EXPECT_EQ(messageOf([&] { compressMaximum(source, target, o, {}, nullptr, fakes.drivers()); }),
                  c.expected(r.path()));
        EXPECT_EQ(fakes.calls.size(), c.calls);
        if (!existed) {
            EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_FALSE(anyWorkFolderBelow(r.path()));
    }
}

// ---- the learning profile --------------------------------------------------

TEST_F(MaximumDriverTest, TheProfileIsCopiedOncePerBuiltVariantAndNeverChanged) {
    // Each enhanced variant gets its own fresh copy, named after the variant, in its work
    // directory. dedup and direct get an empty path. Every fake overwrites its copy, yet each
    // later variant still finds the user's text. The user's file and o.selectorPath stay
    // unchanged.
    TempFolder out{"maximum-profile"};
    const fs::path profile = out / "profil" / "selector-v1.model";
    fs::create_directories(profile.parent_path());
    test::writeFile(profile, std::string("Profil des Nutzers"));
    const struct {
        const char* name;
        Options options;
        std::vector<std::string> copies;  // per driver call: the copy's name, "" for none
    } cases[] = {
        {"every switch on",
         realOptions(),
         {"optimized-selector.model", "special-selector.model", "video-selector.model",
          "tensor-selector.model", "format-selector.model", "base-selector.model", "", ""}},
        {"enhanced and the format stage",
         onlyStages(true, {&Options::formatStage}),
         {"format-selector.model", "base-selector.model", "", ""}},
        {"enhanced off", onlyStages(false, {}), {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = c.options;
        o.learningSelector = true;
        o.selectorPath = profile;
        FakeDrivers fakes;
        run(o, fakes, out / (std::string(c.name) + ".oxa"));
        ASSERT_EQ(fakes.calls.size(), c.copies.size());
        for (std::size_t i = 0; i < c.copies.size(); ++i) {
            const DriverCall& call = fakes.calls[i];
            SCOPED_TRACE(call.archive);
            EXPECT_EQ(call.options.selectorPath.filename().string(), c.copies[i]);
            if (c.copies[i].empty()) continue;
            // The copy lies in the same work directory as the variant's target.
            EXPECT_EQ(call.options.selectorPath.parent_path(), call.target.parent_path());
            EXPECT_TRUE(call.profileExisted);
            EXPECT_EQ(call.profileText, "Profil des Nutzers");  // a fresh copy, not what the last one learnt
        }
        EXPECT_EQ(test::readText(profile), "Profil des Nutzers");
        EXPECT_EQ(o.selectorPath, profile);
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
    }

    // A profile path without a file, or none at all: every variant runs with an empty path.
    for (const fs::path& missing : {out / "profil" / "fehlt.model", fs::path()}) {
        // A profile path that names no file, or an empty path, gives every variant an empty path.
        // No file is created at the missing path.
        Options o = realOptions();
        o.selectorPath = missing;
        FakeDrivers fakes;
        // missing.empty() adds "0" or "1" to the name, so the two runs write to different targets.
        run(o, fakes, out / ("ohne" + std::to_string(missing.empty()) + ".oxa"));
        ASSERT_EQ(fakes.calls.size(), 8u);
        for (const DriverCall& call : fakes.calls)
            EXPECT_TRUE(call.options.selectorPath.empty()) << call.archive;
        EXPECT_FALSE(fs::exists(missing));
    }
}

// ---- verification and the reports -----------------------------------------

TEST_F(MaximumDriverTest, OnlyTheWinnerIsReadAndOnlyTheLastReportEnds) {
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verify on" : "verify off");
        TempFolder out{"maximum-verify"};
        Options o = realOptions();
        o.verify = verify;
        // The variants must keep this given work folder, while the read of the winner must use the
        // folder that holds the winning archive.
        o.workFolder = root / "anderswo";
        FakeDrivers fakes;
        // tensor.oxa is the only size below 1000, so it wins and is the archive that gets read.
        fakes.sizes["tensor.oxa"] = 10;
        reports.clear();
        const Result r = run(o, fakes, out / "baum.oxa");
        EXPECT_EQ(r.verified, verify);
        ASSERT_EQ(fakes.reads.size(), verify ? 1u : 0u);
        if (verify) {
            EXPECT_EQ(fakes.reads[0].filename(), "tensor.oxa");
            EXPECT_EQ(fakes.readOptions[0].workFolder, fakes.reads[0].parent_path());
            EXPECT_TRUE(fakes.readOptions[0].verify);
            EXPECT_TRUE(fakes.readOptions[0].textStage);  // the given options, not the variant options
        }
        for (const DriverCall& call : fakes.calls) EXPECT_EQ(call.options.workFolder, o.workFolder);
        EXPECT_EQ(test::readText(out / "baum.oxa"), "tensor.oxa");

        ASSERT_GE(reports.size(), 2u);
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_NE(reports[i].stage, kDone) << i;
        // Every variant's own end arrives as stage 6 under its label; the read's as stage 7.
        int variantEnds = 0;
        int readEnds = 0;
        for (const Report& p : reports) {
            // Variant ends are the compare-stage reports with a "Maximum: " label and no item. The
            // two reports of the read fake, verify and done, both come back under the verify
            // stage.
            variantEnds += p.stage == kCompare && p.detail.rfind("Maximum: ", 0) == 0 && p.item.empty();
            readEnds += p.stage == kVerify && p.detail == "Maximum: Gewinner pruefen";
        }
        EXPECT_EQ(variantEnds, 8);
        EXPECT_EQ(readEnds, verify ? 2 : 0);
        // The comparison report comes after the last variant and before the read.
        std::size_t compare = 0;
        while (compare < reports.size() && reports[compare].item != kCompareItem) ++compare;
        // With verify on, three reports follow the comparison: the two re-sent read reports and
        // the final one, so the comparison sits at size minus 4. With verify off only the final
        // report follows, giving size minus 2.
        ASSERT_EQ(compare, reports.size() - (verify ? 4 : 2));
        EXPECT_EQ(reports[compare].stage, kCompare);
        EXPECT_EQ(reports[compare].detail, "");
        EXPECT_EQ(reports[compare - 1].detail, "Maximum: direkte Kompression");
        EXPECT_EQ(reports.back().stage, kDone);
        EXPECT_EQ(reports.back().item, kCompareItem);
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
    }
}

// dedup.oxa at 700 wins. The last report carries its size and the fake's fixed figures: 5000
// original bytes as both total and done, and its dedup counts with dedupValid set. Its elapsed
// time equals the result's seconds.
TEST_F(MaximumDriverTest, TheLastReportCarriesTheWinnersFigures) {
    TempFolder out{"maximum-last"};
    FakeDrivers fakes;
    fakes.sizes["dedup.oxa"] = 700;
    std::vector<Progress> seen;
    const Result r = compressMaximum(
        src, out / "baum.oxa", realOptions(), [&](const Progress& p) { seen.push_back(p); }, nullptr,
        fakes.drivers());
    ASSERT_FALSE(seen.empty());
    const Progress& last = seen.back();
    EXPECT_EQ(last.total, 5000u);
    EXPECT_EQ(last.done, 5000u);
    EXPECT_EQ(last.originalBytes, 5000u);
    EXPECT_EQ(last.archiveBytes, 700u);
    EXPECT_EQ(last.uniqueBytes, 4000u);
    EXPECT_EQ(last.reusedBytes, 1000u);
    EXPECT_EQ(last.uniqueChunks, 3u);
    EXPECT_EQ(last.references, 4u);
    EXPECT_TRUE(last.dedupValid);
    EXPECT_DOUBLE_EQ(last.elapsedSeconds, r.seconds);
    EXPECT_EQ(r.archiveBytes, 700u);
}

// Once installed, the fakes also serve the internal mode-2 entry, which runs all eight variants.
// TearDown uninstalls them.
TEST_F(MaximumDriverTest, InstalledDriversServeTheModeTwoEntry) {
    TempFolder out{"maximum-installed"};
    FakeDrivers fakes;
    detail::setMaximumDriversForTesting(fakes.drivers());
    const Result r = compressDirectoryImpl(src, out / "baum.oxa", realOptions(), {}, nullptr);
    EXPECT_TRUE(r.maximumWinner);
    EXPECT_EQ(fakes.calls.size(), 8u);
}

// reportStage sends a copy with the new label and a non-negative elapsed time. The stage and
// archive bytes are kept, the caller's progress keeps its old detail, and an empty callback does
// nothing.
TEST(ReportStage, LabelsACopyAndStampsTheElapsedTime) {
    Progress p;
    p.stage = 4;
    p.detail = "alt";
    p.archiveBytes = 17;
    std::vector<Progress> seen;
    const SteadyTime start = std::chrono::steady_clock::now();
    reportStage(p, "Maximum: OXA-2 Basis", start, [&](const Progress& q) { seen.push_back(q); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].detail, "Maximum: OXA-2 Basis");
    EXPECT_EQ(seen[0].stage, 4);
    EXPECT_EQ(seen[0].archiveBytes, 17u);
    EXPECT_GE(seen[0].elapsedSeconds, 0.0);
    EXPECT_EQ(p.detail, "alt");
    reportStage(p, "x", start, {});  // no callback: nothing happens
}

}  // namespace
}  // namespace oxa

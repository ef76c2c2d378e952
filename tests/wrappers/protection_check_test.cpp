// Protection check and repair: one damage-scenario table (every row leaves
// the input unchanged and gives its exact message or statistics in both
// modes), taken names, cancellation, detection, and an encrypted archive that
// is protected, damaged, repaired and then decrypted.
#include "wrappers/protection_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/bounded_call.h"
#include "wrappers/encryption_container.h"
#include "wrappers_test_support.h"

namespace oxa::protection {
namespace {

using namespace oxa::wrappers_test;
namespace fs = std::filesystem;

// Runs checkProtection in verify mode and in repair mode, first on an undamaged protected file and
// then on copies of it that are damaged on purpose. The suite fixture builds a small deduplicated
// archive once, protects it with protectNativeArchive and keeps both byte buffers in static
// storage that every test of the fixture shares. Each test copies those buffers before changing
// them. The offsets used in the tests come from the file layout: a 256-byte header copy at each
// end, then 65536-byte blocks each followed by a 4-byte word, first for the archive and then for
// the mirror copy. Other tests cover 4 MiB step boundaries, header rules, detection, taken names,
// cancellation and an encrypted container.
constexpr char kBeyondRepair[] =
    "Schaden ausserhalb der Korrekturmoeglichkeiten: innere Archiv-SHA-256 stimmt nicht. Keine Reparatur "
    "freigegeben.";
constexpr char kArchiveEcc[] = "Archivdaten/ECC beschaedigt. Bitte in eine neue Datei reparieren.";
constexpr char kHeaderDamaged[] = "Schutzkopf beschaedigt. Bitte in eine neue Datei reparieren.";
constexpr char kNoHeader[] = "Keine intakte Schutzkopfkopie oder Dateilaenge veraendert.";

// Size of the one unique pack's payload. The progress test expects the original size to be twice
// this value, 400000.
constexpr std::size_t kUniquePayload = 200000;
// This is an archive offset, not a file offset: 160 header bytes plus the 41-byte pack head. Pass
// it through archiveAt to reach the protected file.
constexpr std::size_t kUniqueStart = 160 + 41;  // first payload byte of the unique pack

// File offset of archive byte b, of the word of archive block k, and of mirror byte j.
std::size_t archiveAt(std::size_t b) { return 256 + b + 4 * (b / 65536); }
// Like archiveAt above, which adds one 4-byte word for each full block before b (archive byte
// 70000 lands at 256 + 70000 + 4 = 70260), the word of block k follows k full blocks of 65540
// bytes and the block's own 65536 data bytes. For k = 1 this gives 256 + 65540 + 65536 = 131332.
std::size_t wordOfBlock(std::size_t k) { return 256 + k * 65540 + 65536; }

// Fixture for the whole suite. The archive and its protected form are built once and shared by all
// tests, so a test must copy protected_ before damaging it, never change it in place.
class ProtectionCheck : public ::testing::Test {
  protected:
    // The order matters: a.oxa must be on disk before protectNativeArchive reads it, and
    // protected_ is read only after p.oxp has been written completely.
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        archive_ = new Bytes(buildDedupArchive({2,
                                                0x100000,
                                                {{kUniquePayload, randomBytes(kUniquePayload, 41)}},
                                                {{6000, randomBytes(4000, 42)}}}));
        writeFile(*folder_ / "a.oxa", *archive_);
        protectNativeArchive(*folder_ / "a.oxa", *folder_ / "p.oxp", Options{}, {}, nullptr);
        protected_ = new Bytes(readFile(*folder_ / "p.oxp"));
    }
    static void TearDownTestSuite() {
        delete protected_;
        delete archive_;
        delete folder_;
    }
    // File offset of the mirror copy's first block: the leading header, the archive bytes, and one
    // word for each archive block, with the block count rounded up. An archive of 70000 bytes
    // would give 256 + 70000 + 8 = 70264.
    static std::size_t mirrorRegion() {
        return 256 + archive_->size() + 4 * ((archive_->size() + 65535) / 65536);
    }
    static TempFolder* folder_;
    static Bytes* archive_;
    static Bytes* protected_;
};
TempFolder* ProtectionCheck::folder_ = nullptr;
Bytes* ProtectionCheck::archive_ = nullptr;
Bytes* ProtectionCheck::protected_ = nullptr;

// Expected outcome of one mode. A non-empty message means the call must fail with exactly that
// text, and in that case the counters are not checked.
struct Expect {
    std::string message;  // empty: success with these counters
    // Rows give these values by position, in the order blocksCorrected, eccWordsRepaired,
    // metadataBytesRestored, badHeaderCopies. So {"", 0, 1} means success with one repaired word.
    std::uint64_t corrected = 0, wordsRepaired = 0, restored = 0, badHeaders = 0;
    // Expected Statistics::mirrorUnusable. Only the rows that destroy or zero the mirror region
    // set it.
    bool mirrorUnusable = false;
};

// One damage case. damage edits a copy of the protected bytes in place; verify and repair hold
// what checkProtection must give without and with repair.
struct Scenario {
    const char* name;
    std::function<void(Bytes&)> damage;
    Expect verify;
    Expect repair;
};

TEST_F(ProtectionCheck, DamageScenarios) {
    // Archive offset inside the unique pack's 41-byte head. Rows that change it expect the byte to
    // be restored from the mirror copy, not corrected by a block word.
    const std::size_t headByte = 160 + 5;  // stored length of the unique pack's head
    // File offset of the mirror copy's first data byte, used by every row that damages the mirror
    // region.
    const std::size_t mirror = mirrorRegion();
    // Recomputes the SHA-256 over header bytes 0 to 223 and stores it at 224. An edited header
    // copy then still passes its own digest check, and the only problem left is that it disagrees
    // with the other copy.
    auto reseal = [](Bytes& f, std::size_t at) {
        const auto d = digestOf(f.data() + at, 224);
        std::memcpy(f.data() + at + 224, d.data(), 32);
    };
    // Random bytes over data and words alike.
    auto overwrite = [](Bytes& f, std::size_t from, std::size_t to) {
        // Seed 99 gives the same noise on every run, so the expected counters do not change
        // between runs.
        const Bytes noise = randomBytes(to - from, 99);
        std::copy(noise.begin(), noise.end(), f.begin() + from);
    };
    // Every damaged row expects verify to fail. Rows with an empty repair message also require the
    // repaired output to equal the original archive byte for byte.
    const std::vector<Scenario> rows = {
        {"none", [](Bytes&) {}, {}, {}},
        {"one bit in data",
         [](Bytes& f) { f[archiveAt(kUniqueStart + 1000)] ^= 0x10; },
         {kArchiveEcc},
         {"", 1}},
        {"one byte in a pack head",
         [&](Bytes& f) { f[archiveAt(headByte)] ^= 0x01; },
         {"Metadaten weichen von Schutzkopie ab. Bitte reparieren."},
         {"", 0, 0, 1}},
        {"P half of a word", [](Bytes& f) { f[wordOfBlock(1)] ^= 0xFF; }, {kArchiveEcc}, {"", 0, 1}},
        {"Q half of a word", [](Bytes& f) { f[wordOfBlock(1) + 3] ^= 0x40; }, {kArchiveEcc}, {"", 0, 1}},
        {"both halves of a word",
         [](Bytes& f) {
             // Bytes 0 and 2 of the word reach both halves (the P row flips byte 0, the Q row
             // flips byte 3). Repair must refuse with kBeyondRepair rather than count one repaired
             // word.
             f[wordOfBlock(2)] ^= 1;
             f[wordOfBlock(2) + 2] ^= 1;
         },
         {kArchiveEcc},
         {kBeyondRepair}},
        {"head byte and data symbol in one block",
         [&](Bytes& f) {
             // The head byte and the data bit sit in the same block: the head byte is restored
             // from the mirror and the data bit is corrected by the word, so repair counts one of
             // each.
             f[archiveAt(headByte)] ^= 0x22;
             f[archiveAt(kUniqueStart + 5000)] ^= 0x80;
         },
         {"Metadaten weichen von Schutzkopie ab. Bitte reparieren."},
         {"", 1, 0, 1}},
        {"leading header copy zeroed",
         [](Bytes& f) { std::fill(f.begin(), f.begin() + 256, 0); },
         {kHeaderDamaged},
         {"", 0, 0, 0, 1}},
        {"trailing header copy damaged",
         [](Bytes& f) { f[f.size() - 256 + 130] = 1; },
         {kHeaderDamaged},
         {"", 0, 0, 0, 1}},
        {"both header copies",
         [](Bytes& f) {
             // Byte 40 holds the archive block count. Flipping it in both copies without resealing
             // leaves no copy whose own digest holds.
             f[40] ^= 1;
             f[f.size() - 256 + 40] ^= 1;
         },
         {kNoHeader},
         {kNoHeader}},
        {"header copies valid but different",
         [&](Bytes& f) {
             // t is the first byte of the trailing header copy.
             const std::size_t t = f.size() - 256;
             f[t + 56] ^= 1;  // original size of the trailing copy, digest resealed
             reseal(f, t);
         },
         {"Widerspruechliche Schutzkoepfe; keine Reparatur freigegeben."},
         {"Widerspruechliche Schutzkoepfe; keine Reparatur freigegeben."}},
        {"two symbols in one block",
         [](Bytes& f) {
             // Both bytes lie in archive block 1 (archive bytes 65536 to 131071). Two damaged
             // symbols in one block are expected to be more than that block's word can correct.
             f[archiveAt(70000)] ^= 0x01;
             f[archiveAt(90001)] ^= 0x02;
         },
         {kArchiveEcc},
         {kBeyondRepair}},
        {"one bit in the mirror copy",
         [&](Bytes& f) { f[mirror + 300] ^= 0x04; },
         {"Schutzkopie/ECC beschaedigt. Bitte reparieren."},
         {"", 1}},
        {"mirror destroyed with words",
         [&](Bytes& f) { overwrite(f, mirror, f.size() - 256); },
         {"Schutzkopie/ECC beschaedigt. Bitte reparieren."},
         {"", 0, 0, 0, 0, true}},
        {"mirror zeroed (its words agree)",
         [&](Bytes& f) { std::fill(f.begin() + mirror, f.end() - 256, 0); },
         {"SHA-256 der Metadatenkopie stimmt nicht."},
         {"", 0, 0, 0, 0, true}},
        {"mirror destroyed and one bit in data",
         [&](Bytes& f) {
             // Even with the mirror unusable, the data bit is still corrected by its block word,
             // so repair reports corrected = 1 together with mirrorUnusable.
             overwrite(f, mirror, f.size() - 256);
             f[archiveAt(kUniqueStart + 99999)] ^= 0x01;
         },
         {"Schutzkopie/ECC beschaedigt. Bitte reparieren."},
         {"", 1, 0, 0, 0, true}},
        {"one byte appended", [](Bytes& f) { f.push_back(0); }, {kNoHeader}, {kNoHeader}},
        {"one byte removed", [](Bytes& f) { f.erase(f.begin() + 1000); }, {kNoHeader}, {kNoHeader}},
        {"file under 512 bytes",
         [](Bytes& f) { f.resize(511); },
         {"Schutzarchiv abgeschnitten."},
         {"Schutzarchiv abgeschnitten."}},
    };
    // Each row is written to the same input name, damaged.oxp, so it overwrites the previous row's
    // file.
    for (const Scenario& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh copy, so damage from earlier rows never adds up.
        Bytes damaged = *protected_;
        row.damage(damaged);
        const fs::path in = *folder_ / "damaged.oxp";
        writeFile(in, damaged);
        // Digest of the input taken before either mode runs. Both modes compare against it to show
        // that neither wrote to the input.
        const auto before = digestOf(damaged);
        // Verify runs before repair on the same file, so repair also depends on verify having left
        // the input unchanged.
        for (bool repair : {false, true}) {
            SCOPED_TRACE(repair ? "repair" : "verify");
            const Expect& e = repair ? row.repair : row.verify;
            const fs::path out = *folder_ / "inner.out";
            // Removed first because a taken output name is refused with its own error, which would
            // hide the message this row expects.
            fs::remove(out);
            // Stays empty when checkProtection throws; in that case errorOf returns the message.
            // An empty message means the call returned normally.
            std::optional<Statistics> stats;
            const std::string message =
                errorOf([&] { stats = checkProtection(in, out, repair, Options{}, {}, nullptr); });
            EXPECT_EQ(message, e.message);
            EXPECT_EQ(digestOf(readFile(in)), before);  // the input is never changed
            // The mirror-read work file named after the output must be gone after success and
            // after failure alike. symlink_status also catches a dangling link left at that name.
            EXPECT_FALSE(fs::exists(fs::symlink_status(*folder_ / "inner.out.mirror-read")));
            if (!e.message.empty()) continue;
            ASSERT_TRUE(stats.has_value());
            EXPECT_EQ(stats->blocksCorrected, e.corrected);
            EXPECT_EQ(stats->eccWordsRepaired, e.wordsRepaired);
            EXPECT_EQ(stats->metadataBytesRestored, e.restored);
            EXPECT_EQ(stats->badHeaderCopies, e.badHeaders);
            EXPECT_EQ(stats->mirrorUnusable, e.mirrorUnusable);
            // In every successful row, the reported lengths and the output must match the
            // undamaged archive, including the rows where the mirror was unusable.
            EXPECT_EQ(stats->archiveLength, archive_->size());
            EXPECT_EQ(stats->protectedLength, protected_->size());
            EXPECT_EQ(readFile(out), *archive_);
        }
    }
}

// Both passes stream 4 MiB steps. Above 8 MiB the archive region has three
// steps and the mirror two, and a management range runs across a step
// boundary: damage on both sides of the boundaries and in the mirror's second
// step must be found and repaired like damage inside one step.
TEST(ProtectionSteps, DamageAcrossStepBoundaries) {
    constexpr std::size_t kMiB = 0x100000;
    constexpr std::size_t kStep = 4 * kMiB;
    constexpr std::size_t kPackBytes = 41 + kMiB;  // head and payload of every pack below
    // Four unique packs (only their heads are management data), then five
    // metadata packs (wholly management data) from kMetadataStart to the
    // trailer: one range from there to the end of the archive.
    DedupLayout layout{2, kMiB, {}, {}};
    // Seeds 70 to 73 and 80 to 84 give each pack its own distinct payload.
    for (std::uint32_t i = 0; i < 4; ++i) layout.unique.push_back({kMiB, randomBytes(kMiB, 70 + i)});
    for (std::uint32_t i = 0; i < 5; ++i) layout.metadata.push_back({kMiB, randomBytes(kMiB, 80 + i)});
    const Bytes archive = buildDedupArchive(layout);
    // Archive offset of the first metadata pack: 160 + 4 * 1,048,617 = 4,194,628, just past the
    // first step at 4,194,304.
    constexpr std::size_t kMetadataStart = 160 + 4 * kPackBytes;
    // The last 40 bytes are the trailer, so the archive has 9 * 1,048,617 + 200 = 9,437,753 bytes,
    // which is three steps.
    ASSERT_EQ(archive.size(), kMetadataStart + 5 * kPackBytes + 40);
    ASSERT_GT(archive.size(), 2 * kStep);

    // Mirror copy: 16-byte head, 5 table entries, the header with the first
    // unique head (201 bytes), three more unique heads, the last range.
    const std::size_t lastRangeInMirror = 16 + 5 * 16 + 201 + 3 * 41;
    // The last range runs from 4,194,628 to the archive's end, 5,243,125 bytes, so the mirror has
    // 5,243,545 bytes and reaches into a second step.
    const std::size_t mirrorLength = lastRangeInMirror + (archive.size() - kMetadataStart);
    ASSERT_GT(mirrorLength, kStep + 1000);
    // The same formula as the fixture's mirrorRegion, applied to this archive.
    const std::size_t mirrorStart = 256 + archive.size() + 4 * ((archive.size() + 65535) / 65536);
    // Mirror byte j, plus one word for each full 65536-byte mirror block before it.
    auto mirrorAt = [&](std::size_t j) { return mirrorStart + j + 4 * (j / 65536); };

    TempFolder dir;
    writeFile(dir / "big.oxa", archive);
    const Statistics written = protectNativeArchive(dir / "big.oxa", dir / "big.oxp", Options{}, {}, nullptr);
    // Checks that the writer agrees with the layout worked out by hand before any offset is built
    // on it.
    ASSERT_EQ(written.mirrorLength, mirrorLength);
    Bytes file = readFile(dir / "big.oxp");
    // Unique data in the last unique pack's payload, on both sides of the
    // first step boundary (blocks 63 and 64): corrected by their words.
    static_assert(kStep - 1 > 160 + 3 * kPackBytes + 41 && kStep < kMetadataStart);
    file[archiveAt(kStep - 1)] ^= 0x01;
    file[archiveAt(kStep)] ^= 0x80;
    // Management data on both sides of the second step boundary: restored
    // from the mirror copy, whose range starts in the step before.
    static_assert(2 * kStep - 1 > kMetadataStart);
    // 2 * kStep - 1 and 2 * kStep fall in blocks 127 and 128, and both are inside the last range.
    file[archiveAt(2 * kStep - 1)] ^= 0x10;
    file[archiveAt(2 * kStep)] ^= 0x20;
    // One bit in the mirror copy's second step.
    file[mirrorAt(kStep + 1000)] ^= 0x04;
    writeFile(dir / "damaged.oxp", file);

    // Verify reports only the ECC message here, even though management bytes also differ from the
    // mirror.
    EXPECT_EQ(
        errorOf([&] { checkProtection(dir / "damaged.oxp", dir / "v", false, Options{}, {}, nullptr); }),
        "Schutzkopie/ECC beschaedigt. Bitte reparieren.");
    const Statistics repaired =
        checkProtection(dir / "damaged.oxp", dir / "repaired.oxa", true, Options{}, {}, nullptr);
    EXPECT_EQ(repaired.blocksCorrected, 3u);  // two archive blocks and one mirror block
    EXPECT_EQ(repaired.eccWordsRepaired, 0u);
    // Each of the two flipped management bytes is counted once.
    EXPECT_EQ(repaired.metadataBytesRestored, 2u);
    EXPECT_EQ(repaired.badHeaderCopies, 0u);
    EXPECT_FALSE(repaired.mirrorUnusable);
    EXPECT_EQ(readFile(dir / "repaired.oxa"), archive);
}

TEST_F(ProtectionCheck, ProgressOfBothModes) {
    // Both modes read the same fixture file. The output is removed before each run because a taken
    // output name is refused.
    for (bool repair : {false, true}) {
        const fs::path out = *folder_ / "progress.out";
        fs::remove(out);
        std::vector<Progress> reports;
        checkProtection(
            *folder_ / "p.oxp", out, repair, Options{}, [&](const Progress& p) { reports.push_back(p); },
            nullptr);
        ASSERT_GE(reports.size(), 2u);
        // Verify reports under the protect stage and repair under the repair stage.
        const int stage = static_cast<int>(repair ? ProgressStage::repair : ProgressStage::protect);
        EXPECT_EQ(reports.front().stage, stage);
        EXPECT_EQ(reports.front().item, repair ? "Reparatur: Schutzkopie pruefen" : "Schutzhülle pruefen");
        EXPECT_EQ(reports.back().item,
                  repair ? "Archivdaten pruefen und begrenzt korrigieren" : "ECC und Metadatenkopie pruefen");
        // The last report is a full bar. archiveBytes is the protected file's size, and
        // originalBytes is the original size the header stores.
        EXPECT_EQ(reports.back().done, reports.back().total);
        EXPECT_EQ(reports.back().archiveBytes, protected_->size());
        EXPECT_EQ(reports.back().originalBytes, 2 * kUniquePayload);
    }
}

TEST_F(ProtectionCheck, TakenNamesAndCancel) {
    TempFolder dir;
    writeFile(dir / "file", {1});
    fs::create_directory(dir / "folder");
    // A dangling link counts as taken even though its target does not exist.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"file", "folder", "dangling"})
        EXPECT_EQ(
            errorOf([&] { checkProtection(*folder_ / "p.oxp", dir / name, false, Options{}, {}, nullptr); }),
            "Interne Schutzausgabe existiert bereits.");
    // A work file left behind for output x. Repair needs x.mirror-read and must refuse rather than
    // overwrite it.
    writeFile(dir / "x.mirror-read", {2});
    EXPECT_EQ(errorOf([&] { checkProtection(*folder_ / "p.oxp", dir / "x", true, Options{}, {}, nullptr); }),
              "Schutzarbeitsdatei existiert bereits.");
    // When the work name is taken, neither the work file nor the output name may be touched.
    EXPECT_EQ(readFile(dir / "x.mirror-read"), Bytes{2});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "x")));

    // Cancel is already set, so the call must stop before it creates the output.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(errorOf([&] { checkProtection(*folder_ / "p.oxp", dir / "c", false, Options{}, {}, &cancel); }),
              "<cancelled>");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "c")));
    cancel = false;
    // Cancel is raised from a progress report while repair runs. The work file it had started must
    // be removed.
    const ProgressCallback stop = [&](const Progress&) { cancel = true; };
    EXPECT_EQ(
        errorOf([&] { checkProtection(*folder_ / "p.oxp", dir / "c", true, Options{}, stop, &cancel); }),
        "<cancelled>");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "c.mirror-read")));
}

TEST_F(ProtectionCheck, Detection) {
    TempFolder dir;
    Bytes leadGone = *protected_;
    // Only the leading header copy is destroyed, so detection must fall back on the trailing copy.
    std::fill(leadGone.begin(), leadGone.begin() + 256, 0);
    writeFile(dir / "lead-gone", leadGone);
    // Seven bytes, one short of the 8-byte magic, so the file is not detected.
    writeFile(dir / "tiny", {'O', 'X', 'A', 'P', 0x0D, 0x0A, 0x1A});
    // Exactly the 8-byte magic and nothing more is detected as protected, so detection does not
    // need a complete header.
    writeFile(dir / "magic-only", {'O', 'X', 'A', 'P', 0x0D, 0x0A, 0x1A, 0x0A});
    EXPECT_TRUE(isProtectedArchive(*folder_ / "p.oxp"));
    EXPECT_TRUE(isProtectedArchive(dir / "lead-gone"));  // by the trailing copy
    EXPECT_FALSE(isProtectedArchive(*folder_ / "a.oxa"));
    EXPECT_FALSE(isProtectedArchive(dir / "tiny"));
    EXPECT_TRUE(isProtectedArchive(dir / "magic-only"));
    // A missing path raises an error instead of returning false.
    EXPECT_EQ(errorOf([&] { isProtectedArchive(dir / "missing"); }), "Archiv nicht lesbar.");
    EXPECT_FALSE(encryption::needsPassword(*folder_ / "p.oxp"));  // a plain archive inside
}

TEST(ProtectionDetection, AFifoIsNotReadableAndNeverBlocks) {
    TempFolder dir;
    const fs::path fifo = dir / "pipe.oxp";
    // Opening a FIFO for reading blocks until a writer appears, so the probe runs under runBounded
    // with a release function. It must still refuse the FIFO in time.
    test::makeFifo(fifo);
    const test::BoundedOutcome outcome =
        test::runBounded([&] { isProtectedArchive(fifo); }, [&] { test::releaseFifoReader(fifo); });
    EXPECT_TRUE(outcome.finishedInTime) << "the probe blocked on a FIFO";
    EXPECT_EQ(outcome.message, "Archiv nicht lesbar.");
}

TEST(HeaderParse, EachRuleNamesItsMessage) {
    const Digest zero{};
    const ProtectionHeaderBytes good = buildProtectionHeader(1000, 100, 5, zero, zero, false);
    // The protected file length this header implies. Every row passes it except the rows that test
    // the length rules.
    const std::uint64_t length = protectedTotal(1000, 100);
    // Takes the header by value, so the good header is never changed.
    auto reseal = [](ProtectionHeaderBytes h) {
        const auto d = digestOf(h.data(), 224);
        std::memcpy(h.data() + 224, d.data(), 32);
        return h;
    };
    struct Field {
        std::size_t at;
        std::uint64_t value;
        unsigned bytes;
    };
    // Writes each field little-endian and then reseals, so only the rule under test can fail, not
    // the header digest.
    auto withFields = [&](std::initializer_list<Field> fields) {
        ProtectionHeaderBytes h = good;
        for (const Field& f : fields)
            for (unsigned i = 0; i < f.bytes; ++i)
                h[f.at + i] = static_cast<std::uint8_t>(f.value >> (8 * i));
        return reseal(h);
    };
    auto with = [&](std::size_t at, std::uint64_t v, unsigned n) { return withFields({{at, v, n}}); };
    // A mirror length with its block count (offset 48) set to match, so that
    // only the length bound can refuse it: the largest mirror is A + 64,000,016.
    auto withMirror = [&](std::uint64_t mirror) {
        // (mirror + 65535) / 65536 keeps the mirror block count at offset 48 consistent with the
        // length.
        return withFields({{32, mirror, 8}, {48, (mirror + 65535) / 65536, 8}});
    };
    // With archive length 1000, the largest mirror accepted is 64,001,016 bytes.
    const std::uint64_t largestMirror = 1000 + 64000016;
    struct Row {
        const char* name;
        ProtectionHeaderBytes h;
        std::uint64_t length;
        const char* message;
    };
    // maxTotalBytes of 4 makes even the good header implausible; this is checked after the rows.
    Options small;
    small.maxTotalBytes = 4;
    const std::vector<Row> rows = {
        {"good", good, length, ""},
        {"magic", with(0, 'X', 1), length, "Ungueltiger Schutzkopf."},
        {"version", with(8, 2, 4), length, "Ungueltiger Schutzkopf."},
        {"header size", with(12, 255, 4), length, "Ungueltiger Schutzkopf."},
        {"block size", with(16, 4096, 4), length, "Ungueltiger Schutzkopf."},
        {"version copy", with(20, 2, 4), length, "Ungueltiger Schutzkopf."},
        {"encrypted flag 2", with(128, 2, 1), length, "Nicht unterstuetzte Schutzparameter."},
        {"reserved", with(200, 1, 1), length, "Nicht unterstuetzte Schutzparameter."},
        {"digest",
         [&] {
             // Byte 255 lies inside the stored digest, and no reseal follows, so only the digest
             // check can fail.
             auto h = good;
             h[255] ^= 1;
             return h;
         }(),
         length, "Schutzkopf-Pruefsumme stimmt nicht."},
        {"archive too short", with(24, 111, 8), length, "Unplausible Schutzlaengen."},
        {"mirror too short", with(32, 31, 8), length, "Unplausible Schutzlaengen."},
        {"mirror too long", withMirror(largestMirror + 1), protectedTotal(1000, largestMirror + 1),
         "Unplausible Schutzlaengen."},
        {"largest mirror, its own length", withMirror(largestMirror), protectedTotal(1000, largestMirror),
         ""},
        {"largest mirror passes on to the length check", withMirror(largestMirror), length,
         "Schutzdateilaenge stimmt nicht: Einfuegung/Loeschung/Abschneiden nicht reparierbar."},
        {"archive blocks", with(40, 2, 8), length, "Unplausible Schutzlaengen."},
        {"mirror blocks", with(48, 0, 8), length, "Unplausible Schutzlaengen."},
        {"archive length overflow", with(24, UINT64_MAX - 100, 8), length, "Schutz: Groessenueberlauf."},
        {"file length", good, length + 1,
         "Schutzdateilaenge stimmt nicht: Einfuegung/Loeschung/Abschneiden nicht reparierbar."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(errorOf([&] { parseProtectionHeader(row.h, row.length, Options{}); }), row.message);
    }
    // The size limit in Options is applied while the header is parsed, not only while data is
    // read.
    EXPECT_EQ(errorOf([&] { parseProtectionHeader(good, length, small); }), "Unplausible Schutzlaengen.");
}

TEST(EncryptedProtection, ProtectDamageRepairThenDecrypt) {
    TempFolder dir;
    const Bytes archive =
        buildDedupArchive({3, 0x100000, {{300000, randomBytes(300000, 51)}}, {{900, randomBytes(700, 52)}}});
    writeFile(dir / "inner.oxa", archive);
    const auto password =
        std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>("geheim"), 6);
    encryption::encryptArchive(dir / "inner.oxa", dir / "c.oxae", *password, Options{}, {}, nullptr);
    // Ranges of the container that count as management data. They are taken from the inner archive
    // and passed to the protector.
    const encryption::ByteRanges ranges = encryption::encryptedMetadataRanges(dir / "inner.oxa", Options{});
    const std::uint64_t containerSize = fs::file_size(dir / "c.oxae");
    const Statistics written =
        protectEncryptedArchive(dir / "c.oxae", dir / "p.oxp", ranges, Options{}, {}, nullptr);
    EXPECT_EQ(written.protectedLength, protectedSizeEncrypted(containerSize, ranges));
    EXPECT_EQ(fs::file_size(dir / "p.oxp"), written.protectedLength);

    Bytes file = readFile(dir / "p.oxp");
    // Header byte 128 is the encrypted flag.
    EXPECT_EQ(file[128], 1);
    EXPECT_TRUE(isProtectedArchive(dir / "p.oxp"));
    // The file is not a container by its own magic, yet needsPassword still looks through the
    // protection.
    EXPECT_FALSE(encryption::isEncryptedArchive(dir / "p.oxp"));
    EXPECT_TRUE(encryption::needsPassword(dir / "p.oxp"));
    {
        Bytes oneCopy = file;
        std::fill(oneCopy.begin(), oneCopy.begin() + 8, 0);  // leading magic gone
        writeFile(dir / "one", oneCopy);
        EXPECT_TRUE(encryption::needsPassword(dir / "one"));
        std::fill(oneCopy.end() - 256, oneCopy.end() - 248, 0);  // trailing magic gone too
        writeFile(dir / "none", oneCopy);
        EXPECT_TRUE(encryption::needsPassword(dir / "none"));  // the container magic at 256
    }

    // One bit of ciphertext (unique data) and one byte of the final tag (management).
    const std::uint64_t c = containerSize;
    // Maps container byte b to its file offset, the same mapping as archiveAt but computed in 64
    // bits.
    auto at = [](std::uint64_t b) { return static_cast<std::size_t>(256 + b + 4 * (b / 65536)); };
    // This bit is corrected by its block word, which the single blocksCorrected below counts.
    file[at(128 + 160 + 41 + 150000)] ^= 0x08;
    // This byte is restored from the mirror copy. It is the metadata mismatch that verify reports.
    file[at(c - 3)] ^= 0xFF;
    writeFile(dir / "damaged.oxp", file);
    EXPECT_EQ(
        errorOf([&] { checkProtection(dir / "damaged.oxp", dir / "v", false, Options{}, {}, nullptr); }),
        "Metadaten weichen von Schutzkopie ab. Bitte reparieren.");
    const Statistics repaired =
        checkProtection(dir / "damaged.oxp", dir / "repaired.oxae", true, Options{}, {}, nullptr);
    EXPECT_EQ(repaired.blocksCorrected, 1u);
    EXPECT_EQ(repaired.metadataBytesRestored, 1u);
    // The repaired output must be the original container byte for byte, and the decryption below
    // then confirms it from end to end.
    EXPECT_EQ(readFile(dir / "repaired.oxae"), readFile(dir / "c.oxae"));
    encryption::decryptArchive(dir / "repaired.oxae", dir / "back.oxa", *password, Options{}, {}, nullptr);
    EXPECT_EQ(readFile(dir / "back.oxa"), archive);
}

}  // namespace
}  // namespace oxa::protection

namespace oxa::protection {
namespace {

// Files that appear at the output or work names after the existence checks
// (planted by the first progress report) are neither truncated nor removed.
TEST(ExclusiveWork, FilesThatAppearMeanwhileAreLeftAlone) {
    TempFolder dir;
    writeFile(dir / "a.oxa",
              buildDedupArchive({2, 0x100000, {{1000, randomBytes(1000, 61)}}, {{10, randomBytes(10, 62)}}}));
    // Returns a progress callback that writes two bytes of 8 at the target only if nothing is
    // there, not even a dangling link. Later reports leave the target alone.
    auto planter = [](const fs::path& target) {
        return [target](const Progress&) {
            if (!fs::exists(fs::symlink_status(target))) writeFile(target, {8, 8});
        };
    };
    struct Row {
        const char* name;
        const char* planted;
        std::function<void(const ProgressCallback&)> run;
        const char* message;
    };
    // Protected input for the two check rows.
    protectNativeArchive(dir / "a.oxa", dir / "p", Options{}, {}, nullptr);
    const std::vector<Row> rows = {
        {"protect: mirror work", "q.mirror-work",
         [&](const ProgressCallback& cb) {
             protectNativeArchive(dir / "a.oxa", dir / "q", Options{}, cb, nullptr);
         },
         "Schutzdaten: Schreibfehler / Datentraeger voll."},
        {"protect: output", "r",
         [&](const ProgressCallback& cb) {
             protectNativeArchive(dir / "a.oxa", dir / "r", Options{}, cb, nullptr);
         },
         "Schutzdaten: Schreibfehler / Datentraeger voll."},
        {"check: mirror read", "s.mirror-read",
         [&](const ProgressCallback& cb) {
             checkProtection(dir / "p", dir / "s", false, Options{}, cb, nullptr);
         },
         "Schutzdaten: Schreibfehler / Datentraeger voll."},
        {"check: output", "t",
         [&](const ProgressCallback& cb) {
             checkProtection(dir / "p", dir / "t", true, Options{}, cb, nullptr);
         },
         "Schutzdaten: Schreibfehler / Datentraeger voll."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each operation must fail with the write error instead of truncating or replacing the
        // planted file.
        EXPECT_EQ(errorOf([&] { row.run(planter(dir / row.planted)); }), row.message);
        EXPECT_EQ(readFile(dir / row.planted), (Bytes{8, 8}));
    }
}

}  // namespace
}  // namespace oxa::protection

// The public operations end to end in direct mode: every check before the
// frame with its message and order, plain, encrypted and protected archives
// compressed, verified, extracted, protected and repaired, publication that
// never replaces a file that appeared meanwhile and publishes nothing when a
// cancel comes while it syncs, and confidential mode.
#include "engine/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accel/gpu_process_session.h"
#include "accel/gpu_session.h"
#include "base/archive_names.h"
#include "platform/files.h"
#include "support/bounded_call.h"
#include "support/dedup_options.h"
#include "support/error_message.h"
#include "support/test_files.h"
#include "support/tree_snapshot.h"
#include "tests/engine/direct_archive_builder.h"
#include "wrappers/encryption_container.h"
#include "wrappers/password.h"
#include "wrappers/protection_container.h"
#include "wrappers/protection_plan.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::randomBytes;
using test::TempFolder;

// The one text an operation shows in confidential mode for any failure inside the frame. The
// nested-layer, wrong-password and unknown-mode cases compare against it word for word, so a
// change to the engine's wording must be made here too.
constexpr char kConfidentialMessage[] =
    "Vertraulicher Archivvorgang fehlgeschlagen: Passwort, Archivintegritaet, Zielrechte und freien "
    "Arbeits-/Zielplatz pruefen. Keine fertige Ausgabe freigegeben.";
// The refusal publication gives when the destination appeared during the run. It is expected both
// for an archive file and for an extraction folder.
constexpr char kPublishRefused[] =
    "Ziel kann nicht freigegeben werden. Es existiert bereits oder ist gesperrt. Windows-Fehler 183";

// Wraps the raw bytes of text, text.size() of them with no terminator, in a shared Password.
// Because it is shared, copies of Options such as o and reading point at the same Password object.
std::shared_ptr<encryption::Password> makePassword(const std::string& text) {
    return std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size());
}

// Short alias so that table rows stay readable. The long-name test shows that a call which throws
// nothing yields the text "<no exception>".
std::string messageOf(const std::function<void()>& f) { return test::operationMessageOf(f); }

// Options for fast, deterministic direct archives without wrapping layers.
Options directOptions() {
    // Default-constructed options, then only the fields this file depends on are pinned.
    Options o;
    // Mode 1 is the direct mode under test. Elsewhere mode 0 takes the deduplicated path through
    // test::dedupOptions, mode 2 is Maximum, and mode 3 is rejected as unknown.
    o.mode = 1;
    o.protect = false;
    o.autoResources = false;
    // Two workers lies inside the accepted range of 1 to 8; 9 provokes the limit message.
    o.workers = 2;
    // 0x100000 is 1 MiB, one of the three pack sizes the check accepts. 0x200000, which is 2 MiB,
    // is used elsewhere to provoke the refusal.
    o.packSize = 0x100000;
    return o;
}

// Walks the whole tree and reports any entry whose name starts with ".oxa-work-". rfind(prefix, 0)
// == 0 only matches at position 0, so it is a starts-with test. recursive_directory_iterator
// throws on a missing root, so callers pass a folder that exists.
bool anyWorkFolderBelow(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(".oxa-work-", 0) == 0) return true;
    return false;
}

// A small tree: nested folders, an empty file, an empty folder, a UTF-8 name,
// and a file of random bytes.
void makeSourceTree(const fs::path& src) {
    // create_directories makes sub and sub/tief in one call. Together with leer this gives three
    // folders below src, which the end-to-end test expects as directoryCount 3.
    fs::create_directories(src / "sub" / "tief");
    fs::create_directories(src / "leer");
    // This text is 26 bytes including the newline, the 26 in the expected originalBytes.
    test::writeFile(src / "a.txt", std::string("Hallo Welt, hallo Archiv.\n"));
    // 200000 random bytes from seed 7, under a name with non-ASCII UTF-8 characters.
    test::writeFile(src / "sub" / "größe.bin", randomBytes(200000, 7));
    // An empty file still counts as one of the four files, but adds 0 bytes to the original total.
    test::writeFile(src / "sub" / "tief" / "leer.dat", Bytes{});
    std::string text;
    // 4000 similar lines make a highly compressible file. Its size is read back from disk rather
    // than written into the expectations.
    for (int i = 0; i < 4000; ++i) text += "Zeile " + std::to_string(i) + " mit etwas Text\n";
    test::writeFile(src / "sub" / "text.txt", text);
    // Gives a.txt a fixed whole-second modification time instead of the moment it was written.
    setFileTimeSeconds(src / "a.txt", 1600000000);
}

using test::snapshot;
using test::TreeEntry;

// Each test gets a fresh temporary root with the source tree under root/src. root is declared
// before src and SetUp runs after construction, so the folder exists when the tree is written.
class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = root / "src";
        makeSourceTree(src);
    }
    TempFolder root{"operations"};
    fs::path src;
};

// ---- checks before the frame ---------------------------------------------

struct CompressCheckCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Adjusts source, target and options; may create files and links under root.
    std::function<void(const fs::path& root, fs::path& source, fs::path& target, Options& o)> setup;
    // Whether the cancel flag is already true when compressDirectory starts.
    bool cancelSet;
    // A function of the case's root, because several messages embed absolute paths inside that
    // case's own temporary folder.
    std::function<std::string(const fs::path& root)> expected;
};

// The cases with two faults show the order of the checks. The pack-size limit comes before a
// pending cancel. Both the cancel and a missing password come before any path check.
TEST_F(OperationsTest, CompressChecksInOrderWithTheirMessages) {
    // Turns a constant text into an expected-message function that ignores the root.
    const auto fixed = [](const char* text) { return [text](const fs::path&) { return std::string(text); }; };
    // Shared by the missing, file and link cases: the source is refused alike whether it is
    // absent, a regular file or a link to a valid folder.
    const char* kSource = "Quelle muss ein vorhandenes, nicht verknuepftes Verzeichnis sein.";
    const std::vector<CompressCheckCase> cases = {
        {"missing source", [](auto& r, auto& s, auto&, auto&) { s = r / "fehlt"; }, false, fixed(kSource)},
        {"source is a file", [](auto& r, auto& s, auto&, auto&) { s = r / "src" / "a.txt"; }, false,
         fixed(kSource)},
        {"source is a link",
         [](auto& r, auto& s, auto&, auto&) {
             // The link points at a real directory, so the refusal depends only on the source
             // being linked, not on its target.
             fs::create_directory_symlink(r / "src", r / "verweis");
             s = r / "verweis";
         },
         false, fixed(kSource)},
        {"target inside the source", [](auto& r, auto&, auto& t, auto&) { t = r / "src" / "sub" / "x.oxa"; },
         false, fixed("Archiv muss ausserhalb der Quelle liegen.")},
        {"target exists",
         [](auto& r, auto&, auto& t, auto&) { test::writeFile(t = r / "da.oxa", std::string("alt")); }, false,
         [](const fs::path& r) {
             // The expectation is built with pathToUtf8 from the same root, so it matches the
             // absolute path the operation reports.
             return "Ziel existiert bereits. Bitte einen neuen Namen waehlen: " + pathToUtf8(r / "da.oxa");
         }},
        {"work folder missing", [](auto& r, auto&, auto&, auto& o) { o.workFolder = r / "nichtda"; }, false,
         fixed("Arbeitsverzeichnis existiert nicht.")},
        {"link in the work folder path",
         [](auto& r, auto&, auto&, auto& o) {
             // The work folder itself is a real directory; only the path leading to it passes
             // through the link wlink.
             fs::create_directories(r / "echt" / "arbeit");
             fs::create_directory_symlink(r / "echt", r / "wlink");
             o.workFolder = r / "wlink" / "arbeit";
         },
         false,
         [](const fs::path& r) {
             // The message names the linked component, root/wlink, not the full work-folder path.
             return "Zielpfad enthaelt eine Verknuepfung/Junction: " + pathToUtf8(r / "wlink");
         }},
        {"work folder inside the source", [](auto& r, auto&, auto&, auto& o) { o.workFolder = r / "src" / "sub"; },
         false, fixed("Arbeitsverzeichnis muss ausserhalb der Quelle liegen.")},
        {"learning profile equal to the target", [](auto&, auto&, auto& t, auto& o) { o.selectorPath = t; },
         false, fixed("Lernprofil muss ausserhalb der Quelle liegen und darf nicht das Archiv ersetzen.")},
        {"learning profile inside the source",
         [](auto& r, auto&, auto&, auto& o) { o.selectorPath = r / "src" / "profil.model"; }, false,
         fixed("Lernprofil muss ausserhalb der Quelle liegen und darf nicht das Archiv ersetzen.")},
        {"pending cancel and a bad pack size: the limit wins",
         [](auto&, auto&, auto&, auto& o) { o.packSize = 0x200000; }, true,
         fixed("Blockgroesse muss 1, 4 oder 16 MiB betragen.")},
        {"pending cancel before any path check", [](auto& r, auto& s, auto&, auto&) { s = r / "fehlt"; }, true,
         fixed("Cancelled: Vorgang abgebrochen.")},
        {"encryption without a password before any path check",
         [](auto& r, auto& s, auto&, auto& o) {
             // Encryption is requested with no password and the source is missing. The password
             // message wins, so this check comes before the path checks.
             o.encrypt = true;
             s = r / "fehlt";
         },
         false, fixed("Dieses Archiv benoetigt ein Passwort.")},
        {"too many workers", [](auto&, auto&, auto&, auto& o) { o.workers = 9; }, false,
         fixed("Kandidaten-Worker: 0 (Auto) oder 1 bis 8.")},
        {"unknown mode", [](auto&, auto&, auto&, auto& o) { o.mode = 3; }, false,
         fixed("Unbekannter Kompressionsmodus.")},
        {"Maximum mode passes the same checks first",
         [](auto& r, auto&, auto& t, auto& o) {
             // Mode 2 with a target inside the source gets the path message, not the unknown-mode
             // text, so Maximum mode reaches the same path checks.
             o.mode = 2;
             t = r / "src" / "sub" / "x.oxa";
         },
         false, fixed("Archiv muss ausserhalb der Quelle liegen.")},
    };
    // Every case runs in its own temporary folder, so links and files that one case creates cannot
    // change the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder r{"checks"};
        makeSourceTree(r / "src");
        fs::path source = r / "src";
        fs::path target = r / "neu.oxa";
        Options o = directOptions();
        // The setup may rewrite source, target and options in place before the call.
        c.setup(r.path(), source, target, o);
        // symlink_status also counts a dangling link as existing. Only a target that did not exist
        // beforehand must be absent afterwards; in the "target exists" case the old file rightly
        // stays.
        const bool targetExisted = fs::exists(fs::symlink_status(target));
        // A fresh flag per case, already set for the two pending-cancel rows.
        std::atomic<bool> cancel{c.cancelSet};
        EXPECT_EQ(messageOf([&] { compressDirectory(source, target, o, {}, &cancel); }), c.expected(r.path()));
        // No refused check may leave a work folder behind anywhere under the case root.
        EXPECT_FALSE(anyWorkFolderBelow(r.path()));
        if (!targetExisted) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
    }
}

// src2 begins with the characters "src". A plain string-prefix test would place the target inside
// the source, but a comparison by path component lets it pass.
TEST_F(OperationsTest, TargetInSiblingWhoseNameStartsWithTheSourceNamePasses) {
    fs::create_directory(root / "src2");
    // A null cancel pointer means the run has no cancel flag at all.
    const Result r = compressDirectory(src, root / "src2" / "a.oxa", directOptions(), {}, nullptr);
    EXPECT_TRUE(fs::is_regular_file(root / "src2" / "a.oxa"));
    EXPECT_EQ(r.outputPath, root / "src2" / "a.oxa");
}

// Builds one plain, one protected and one encrypted archive, then checks how each operation
// refuses the wrong kind of input and that nothing is written.
TEST_F(OperationsTest, ArchiveOperationChecks) {
    Options plain = directOptions();
    compressDirectory(src, root / "plain.oxa", plain, {}, nullptr);
    Options protectedOptions = plain;
    protectedOptions.protect = true;
    compressDirectory(src, root / "prot.oxa", protectedOptions, {}, nullptr);
    Options encrypted = plain;
    encrypted.encrypt = true;
    encrypted.password = makePassword("geheim-passwort");
    compressDirectory(src, root / "enc.oxa", encrypted, {}, nullptr);

    // Already true, so extract and verify must stop with the cancel message before doing any work.
    std::atomic<bool> cancelled{true};
    const Options o = directOptions();
    // Protect refuses an input that already carries a protection layer and points to repair
    // instead.
    EXPECT_EQ(messageOf([&] { protectArchive(root / "prot.oxa", root / "p2.oxa", o, {}, nullptr); }),
              "Archiv besitzt bereits OXAP1-Schutz. Zum Wiederherstellen Reparieren verwenden.");
    // Repair needs a protected input; a plain archive is refused.
    EXPECT_EQ(messageOf([&] { repairArchive(root / "plain.oxa", root / "r.oxa", o, {}, nullptr); }),
              "Kein geschuetztes OXAP1-Archiv. Alte Archive besitzen keine nachtraeglich erratbaren "
              "ECC-Daten.");
    // Without a password, both verify and extract refuse the encrypted archive with the password
    // text.
    EXPECT_EQ(messageOf([&] { verifyArchive(root / "enc.oxa", o, {}, nullptr); }),
              "Dieses Archiv benoetigt ein Passwort.");
    EXPECT_EQ(messageOf([&] { extractArchive(root / "enc.oxa", root / "aus", o, {}, nullptr); }),
              "Dieses Archiv benoetigt ein Passwort.");
    // An existing destination folder, here the source itself, is refused with its path.
    EXPECT_EQ(messageOf([&] { extractArchive(root / "plain.oxa", root / "src", o, {}, nullptr); }),
              "Ziel existiert bereits. Bitte einen neuen Namen waehlen: " + pathToUtf8(root / "src"));
    EXPECT_EQ(messageOf([&] { extractArchive(root / "plain.oxa", root / "aus", o, {}, &cancelled); }),
              "Cancelled: Vorgang abgebrochen.");
    EXPECT_EQ(messageOf([&] { verifyArchive(root / "plain.oxa", o, {}, &cancelled); }),
              "Cancelled: Vorgang abgebrochen.");
    // A path that does not exist yields the generic "not readable" text.
    EXPECT_EQ(messageOf([&] { verifyArchive(root / "fehlt.oxa", o, {}, nullptr); }), "Archiv nicht lesbar.");
    Options badPack = o;
    // A 2 MiB pack size is refused by protect. The verify call below accepts the same options.
    badPack.packSize = 0x200000;
    EXPECT_EQ(messageOf([&] { protectArchive(root / "plain.oxa", root / "p3.oxa", badPack, {}, nullptr); }),
              "Blockgroesse muss 1, 4 oder 16 MiB betragen.");
    // Extract and verify accept any pack size.
    EXPECT_TRUE(verifyArchive(root / "plain.oxa", badPack, {}, nullptr).verified);
    // None of the refused operations left an output.
    for (const char* name : {"p2.oxa", "r.oxa", "aus", "p3.oxa"}) EXPECT_FALSE(fs::exists(root / name)) << name;
    EXPECT_FALSE(anyWorkFolderBelow(root.path()));
}

// ---- refusals of the archive reader --------------------------------------------

// A protection layer around a file that is protected already. The protect
// operation refuses such a file, so the plan is made here by hand: the inner
// file's leading header copy is its only management range.
void protectOnceMore(const fs::path& protectedFile, const fs::path& output, const Options& o) {
    // The plan covers the whole inner file as the archive. encodePlan then writes the outer layer
    // to output.
    protection::Plan plan;
    plan.archiveLength = fs::file_size(protectedFile);
    // The range starts at byte 0 and covers kProtectionHeaderBytes bytes, which is exactly the
    // inner file's leading protection header.
    plan.addRange(0, protection::kProtectionHeaderBytes);
    plan.assignMirrorOffsets();
    protection::encodePlan(protectedFile, output, o, plan, false, {}, nullptr);
}

struct NestedLayerCase {
    const char* name;
    // Whether the case sets o.password before building and reading the nested file.
    bool withPassword;
    // Builds the nested file from the plain archive; returns its path.
    std::function<fs::path(const fs::path& dir, const fs::path& plain, const Options& o)> make;
    ProgressStage outerStage;  // the stage of the layer that is peeled before the refusal
    std::string expected;
};

// Verify and extract both refuse a second layer of the same kind after the
// outer one has been peeled; nothing is read from the inner file, extract
// leaves no destination and no work folder remains. Without a password the
// refusal reaches the caller word for word; with one the operation is
// confidential and shows only its own text.
TEST_F(OperationsTest, NestedLayersAreRefusedWithoutOutput) {
    // The protected case expects the reader's refusal unchanged. The encrypted case has a password
    // and therefore expects only the confidential text.
    const std::vector<NestedLayerCase> cases = {
        {"protected inside protected", false,
         [](const fs::path& dir, const fs::path& plain, const Options& o) {
             // Calls the protection layer directly, which skips the checks the public protect
             // operation performs.
             protection::protectNativeArchive(plain, dir / "inner.oxa", o, {}, nullptr);
             protectOnceMore(dir / "inner.oxa", dir / "outer.oxa", o);
             return dir / "outer.oxa";
         },
         ProgressStage::protect, "Verschachtelte Schutzarchive werden abgelehnt."},
        {"encrypted inside encrypted", true,
         [](const fs::path& dir, const fs::path& plain, const Options& o) {
             // Encrypts twice with the same password; the outer layer treats the encrypted inner
             // file as its plaintext.
             encryption::encryptArchive(plain, dir / "inner.oxa", *o.password, o, {}, nullptr);
             encryption::encryptArchive(dir / "inner.oxa", dir / "outer.oxa", *o.password, o, {}, nullptr);
             return dir / "outer.oxa";
         },
         ProgressStage::decrypt, kConfidentialMessage},
    };
    // A minimal hand-built archive, one folder and one 5000-byte random file from seed 3, written
    // again for each case.
    direct_test::BuiltArchive built;
    built.directory("d").file("d/a.txt", randomBytes(5000, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir{"nested"};
        const fs::path plain = dir / "plain.oxa";
        built.writeTo(plain);
        Options o = directOptions();
        // The work folder is placed inside the case folder, so anyWorkFolderBelow also sees
        // anything left inside it.
        o.workFolder = dir / "work";
        fs::create_directory(o.workFolder);
        if (c.withPassword) o.password = makePassword("doppelt verschlossen");
        const fs::path archive = c.make(dir.path(), plain, o);

        // Every report must carry the outer layer's stage. A report of any later stage would show
        // that the inner file was processed further.
        std::vector<Progress> reports;
        const ProgressCallback record = [&](const Progress& p) { reports.push_back(p); };
        EXPECT_EQ(messageOf([&] { verifyArchive(archive, o, record, nullptr); }), c.expected);
        ASSERT_FALSE(reports.empty());
        for (const auto& p : reports) EXPECT_EQ(p.stage, static_cast<int>(c.outerStage));

        reports.clear();
        EXPECT_EQ(messageOf([&] { extractArchive(archive, dir / "aus", o, record, nullptr); }), c.expected);
        ASSERT_FALSE(reports.empty());
        for (const auto& p : reports) EXPECT_EQ(p.stage, static_cast<int>(c.outerStage));
        // Extract must leave no destination at all, not even an empty folder.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "aus")));
        EXPECT_FALSE(anyWorkFolderBelow(dir.path()));
    }
}

// An archive path naming a FIFO is not readable and never blocks an
// operation (cancelling could not end a wait in open()).
TEST_F(OperationsTest, AFifoGivenAsArchiveIsRefusedWithoutBlocking) {
    // A named pipe with no writer. A plain open() for reading on it would wait indefinitely.
    const fs::path fifo = root / "pipe.oxa";
    test::makeFifo(fifo);
    for (const auto& [what, run] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"verify", [&] { verifyArchive(fifo, directOptions(), {}, nullptr); }},
             {"extract", [&] { extractArchive(fifo, root / "aus", directOptions(), {}, nullptr); }}}) {
        SCOPED_TRACE(what);
        // Runs the operation under a time limit. The second function releases a reader stuck on
        // the FIFO, so that a failing case ends instead of hanging the whole test.
        const test::BoundedOutcome outcome = test::runBounded(run, [&] { test::releaseFifoReader(fifo); });
        EXPECT_TRUE(outcome.finishedInTime) << "the operation blocked on a FIFO";
        // Both verify and extract refuse it with the same text used for a missing archive.
        EXPECT_EQ(outcome.message, "Archiv nicht lesbar.");
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "aus")));
    }
}

// A stored name is valid archive text, but a component of 300 bytes is longer
// than the file system allows. The failure names the entry as the archive
// stores it, in German, never the work folder, and nothing reaches the
// destination.
TEST_F(OperationsTest, ANameComponentTooLongForTheFileSystemIsNamedByItsArchivePath) {
    // The last component is 300 'n' plus ".txt", 304 bytes, while the whole stored name is 306
    // bytes.
    const std::string longName = "d/" + std::string(300, 'n') + ".txt";
    direct_test::BuiltArchive built;
    built.directory("d").file(longName, randomBytes(100, 4));
    const fs::path archive = root / "lang.oxa";
    built.writeTo(archive);
    // Verification passes, since only writing the entry to disk runs into the file-system limit.
    EXPECT_EQ(messageOf([&] { verifyArchive(archive, directOptions(), {}, nullptr); }), "<no exception>");
    // The message ends with the archive's own path of the entry, not a work-folder path.
    EXPECT_EQ(messageOf([&] { extractArchive(archive, root / "aus", directOptions(), {}, nullptr); }),
              "Dateisystemfehler (Windows-Fehler 206): " + longName);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "aus")));
    EXPECT_FALSE(anyWorkFolderBelow(root.path()));
}

// A version-1 header may claim up to the configured limit of original bytes.
// Extraction refuses a claim above the free space of the destination's volume
// before its first report; verification needs no space and goes on until the
// claim fails against the entries. The same archive with an honest total
// extracts.
TEST_F(OperationsTest, ExtractRefusesAClaimedTotalBeyondTheFreeSpace) {
    // A three-byte file, so the honest total is 3 and any large claim is false.
    direct_test::BuiltArchive built;
    built.directory("d").file("d/a.txt", Bytes{1, 2, 3});
    {
        // Extracting the honest version first shows that the builder's archive is otherwise valid.
        // This way, a failure below can only come from the claimed total.
        const fs::path honest = root / "ehrlich.oxa";
        built.writeTo(honest);
        extractArchive(honest, root / "ehrlich", directOptions(), {}, nullptr);
        EXPECT_EQ(test::readFile(root / "ehrlich" / "d" / "a.txt"), (Bytes{1, 2, 3}));
    }

    struct Case {
        const char* name;
        std::uint64_t limit;  // Options::maxTotalBytes
        std::uint64_t total;  // claimed in the header
    };
    // The first case raises the limit to the largest value, so the claim passes the limit check
    // and reaches the space check. The second claims exactly the default limit.
    const std::vector<Case> cases = {
        {"largest total, limit raised to match", UINT64_MAX, UINT64_MAX},
        {"total at the default limit", Options{}.maxTotalBytes, Options{}.maxTotalBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The space refusal can only happen when the claim exceeds the free space. GTEST_SKIP
        // returns from the whole test, so later cases are skipped as well.
        if (fs::space(root.path()).available >= c.total)
            GTEST_SKIP() << "the volume has more free space than the archive claims: " << c.total;
        TempFolder dir{"space"};
        const fs::path archive = dir / "gross.oxa";
        // Copies the builder, so the honest archive's total stays unchanged.
        direct_test::BuiltArchive claiming = built;
        claiming.totalBytes = c.total;
        claiming.writeTo(archive);
        Options o = directOptions();
        o.maxTotalBytes = c.limit;

        // Verification needs no free space. It reads the entries, finds 3 bytes against the claim
        // and fails on the mismatch.
        EXPECT_EQ(messageOf([&] { verifyArchive(archive, o, {}, nullptr); }),
                  "Originalgroesse stimmt nicht mit Archivkopf ueberein.");
        std::vector<Progress> reports;
        EXPECT_EQ(messageOf([&] {
                      extractArchive(archive, dir / "aus", o, [&](const Progress& p) { reports.push_back(p); },
                                     nullptr);
                  }),
                  "Nicht genug freier Platz fuer die angegebenen Originaldaten.");
        // No report at all: extraction refused before its first progress callback.
        EXPECT_TRUE(reports.empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "aus")));
        EXPECT_FALSE(anyWorkFolderBelow(dir.path()));
    }
}

// ---- end to end -------------------------------------------------------------

struct Variant {
    // Label for SCOPED_TRACE.
    const char* name;
    // Whether the archive gets an encryption layer.
    bool encrypt;
    // Whether the archive gets a protection layer.
    bool protect;
};

// Runs all four combinations of encryption and protection through compress, verify and extract,
// and checks that a wrong password gets only the confidential text.
TEST_F(OperationsTest, CompressVerifyExtractEveryWrapping) {
    // The reference snapshot is taken once, before any run can touch the source.
    const auto source = snapshot(src);
    for (const Variant v : {Variant{"plain", false, false}, Variant{"encrypted", true, false},
                            Variant{"protected", false, true}, Variant{"encrypted and protected", true, true}}) {
        SCOPED_TRACE(v.name);
        TempFolder out{"variant"};
        Options o = directOptions();
        o.encrypt = v.encrypt;
        o.protect = v.protect;
        // A password is needed only when encrypting; the plain and protected variants leave it
        // empty.
        if (v.encrypt) o.password = makePassword("richtiges Passwort");
        std::vector<Progress> reports;
        const fs::path archive = out / "archiv.oxa";
        const Result c = compressDirectory(src, archive, o, [&](const Progress& p) { reports.push_back(p); }, nullptr);

        EXPECT_EQ(c.outputPath, archive);
        // The reported size must match what was actually published.
        EXPECT_EQ(c.archiveBytes, fs::file_size(archive));
        EXPECT_EQ(c.containerVersion, 1);
        // Four files: a.txt, größe.bin, leer.dat and text.txt. Three directories: sub, sub/tief
        // and leer.
        EXPECT_EQ(c.fileCount, 4u);
        EXPECT_EQ(c.directoryCount, 3u);  // the source folder itself is no entry
        // 200000 for größe.bin, plus 26 for a.txt, plus text.txt's size; the empty file adds
        // nothing.
        EXPECT_EQ(c.originalBytes, 200000u + 26 + fs::file_size(src / "sub" / "text.txt"));
        EXPECT_TRUE(c.verified);
        // Only an encrypted archive is authenticated.
        EXPECT_EQ(c.authenticated, v.encrypt);
        EXPECT_EQ(c.isProtected, v.protect);
        EXPECT_EQ(c.sourceDigest.empty(), v.encrypt);  // confidential mode empties it
        if (v.encrypt) {
            EXPECT_GT(c.encryptionOverhead, 0u);
        }
        if (v.protect) {
            EXPECT_GT(c.eccBytes, 0u);
            EXPECT_GT(c.metadataCopyBytes, 0u);
            EXPECT_GT(c.protectionOverhead, c.eccBytes);
        }
        // Exactly one stage-13 report, the last; with a wrapping layer the
        // steps' own final reports arrive as stage 9.
        ASSERT_FALSE(reports.empty());
        // Counts the stage-done reports and notes whether the protect stage appeared at all.
        int finals = 0;
        bool sawProtectStage = false;
        for (const auto& p : reports) {
            finals += p.stage == static_cast<int>(ProgressStage::done);
            sawProtectStage |= p.stage == static_cast<int>(ProgressStage::protect);
        }
        EXPECT_EQ(finals, 1);
        EXPECT_EQ(reports.back().stage, static_cast<int>(ProgressStage::done));
        EXPECT_EQ(reports.back().archiveBytes, c.archiveBytes);
        if (v.encrypt || v.protect) {
            // With either wrapping layer, encryption or protection, the protect stage must appear
            // in the reports.
            EXPECT_TRUE(sawProtectStage);
        }

        // The reading options carry only the password. The encrypt and protect flags stay off, and
        // both reads below still succeed.
        Options reading = directOptions();
        reading.password = o.password;
        const Result check = verifyArchive(archive, reading, {}, nullptr);
        EXPECT_TRUE(check.verified);
        EXPECT_EQ(check.isProtected, v.protect);
        EXPECT_EQ(check.authenticated, v.encrypt);
        const Result x = extractArchive(archive, out / "aus", reading, {}, nullptr);
        EXPECT_EQ(x.outputPath, out / "aus");
        // The restored tree must equal the source snapshot exactly.
        EXPECT_EQ(snapshot(out / "aus"), source);
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));

        if (v.encrypt) {
            // A copy with a different password. Both extract and verify must give only the
            // confidential text and leave no output or work folder.
            Options wrong = reading;
            wrong.password = makePassword("falsches Passwort");
            EXPECT_EQ(messageOf([&] { extractArchive(archive, out / "aus2", wrong, {}, nullptr); }),
                      kConfidentialMessage);
            EXPECT_EQ(messageOf([&] { verifyArchive(archive, wrong, {}, nullptr); }), kConfidentialMessage);
            EXPECT_FALSE(fs::exists(out / "aus2"));
            EXPECT_FALSE(anyWorkFolderBelow(out.path()));
        }
    }
}

// Protects a plain archive, damages one byte, repairs it into a new file, and checks that the
// repaired archive restores the source.
TEST_F(OperationsTest, ProtectThenDamageThenRepair) {
    const Options o = directOptions();
    const fs::path plain = root / "plain.oxa";
    const Result c = compressDirectory(src, plain, o, {}, nullptr);

    const Result p = protectArchive(plain, root / "geschuetzt.oxa", o, {}, nullptr);
    EXPECT_TRUE(p.isProtected);
    EXPECT_TRUE(p.verified);
    EXPECT_EQ(p.archiveBytes, fs::file_size(root / "geschuetzt.oxa"));
    // The overhead is exactly the growth in size over the plain archive.
    EXPECT_EQ(p.protectionOverhead, p.archiveBytes - fs::file_size(plain));
    // Protection does not change the source digest recorded at compression.
    EXPECT_EQ(p.sourceDigest, c.sourceDigest);
    EXPECT_TRUE(verifyArchive(root / "geschuetzt.oxa", o, {}, nullptr).verified);

    // One damaged byte in the middle of the data.
    Bytes damaged = test::readFile(root / "geschuetzt.oxa");
    // XOR with 0x5A flips four bits of one byte. For a file of 1000 bytes that would be byte 500.
    damaged[damaged.size() / 2] ^= 0x5A;
    test::writeFile(root / "kaputt.oxa", damaged);

    std::vector<Progress> reports;
    const Result r = repairArchive(root / "kaputt.oxa", root / "repariert.oxa", o,
                                   [&](const Progress& rp) { reports.push_back(rp); }, nullptr);
    EXPECT_EQ(test::readFile(root / "kaputt.oxa"), damaged);  // the input is never changed
    // At least one symbol must have been corrected for the damaged byte.
    EXPECT_GE(r.repairedSymbols, 1u);
    EXPECT_TRUE(r.verified);
    EXPECT_TRUE(r.isProtected);
    EXPECT_EQ(r.outputPath, root / "repariert.oxa");
    EXPECT_EQ(r.archiveBytes, fs::file_size(root / "repariert.oxa"));
    // As for compress, exactly one stage-done report, which is the last, and the repair stage
    // appears before it.
    int finals = 0;
    bool sawRepairStage = false;
    for (const auto& rp : reports) {
        finals += rp.stage == static_cast<int>(ProgressStage::done);
        sawRepairStage |= rp.stage == static_cast<int>(ProgressStage::repair);
    }
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(reports.back().stage, static_cast<int>(ProgressStage::done));
    EXPECT_TRUE(sawRepairStage);

    // The repaired archive verifies and restores the original source.
    EXPECT_TRUE(verifyArchive(root / "repariert.oxa", o, {}, nullptr).verified);
    extractArchive(root / "repariert.oxa", root / "aus", o, {}, nullptr);
    EXPECT_EQ(snapshot(root / "aus"), snapshot(src));
    EXPECT_FALSE(anyWorkFolderBelow(root.path()));
}

// Encrypts first, adds protection in a separate step, then repairs a one-bit flip in the protected
// file.
TEST_F(OperationsTest, EncryptedArchiveProtectedLaterAndRepaired) {
    Options o = directOptions();
    o.encrypt = true;
    o.password = makePassword("zwölf Zeichen");
    compressDirectory(src, root / "enc.oxa", o, {}, nullptr);
    Options reading = directOptions();
    reading.password = o.password;
    // The protect step receives the password through the reading options.
    const Result p = protectArchive(root / "enc.oxa", root / "enc-prot.oxa", reading, {}, nullptr);
    EXPECT_TRUE(p.isProtected);
    Bytes damaged = test::readFile(root / "enc-prot.oxa");
    // XOR with 0x01 flips a single bit, at one third of the file.
    damaged[damaged.size() / 3] ^= 0x01;
    test::writeFile(root / "enc-kaputt.oxa", damaged);
    const Result r = repairArchive(root / "enc-kaputt.oxa", root / "enc-rep.oxa", reading, {}, nullptr);
    EXPECT_GE(r.repairedSymbols, 1u);
    extractArchive(root / "enc-rep.oxa", root / "aus", reading, {}, nullptr);
    EXPECT_EQ(snapshot(root / "aus"), snapshot(src));
}

// Every operation on every kind of archive: only the operation's own last
// report carries stage 13, so that the window, which keeps a stage-13 snapshot
// as final, never shows an inner run's end while work goes on. Where the
// operation wrote a file, that report carries the file's size. The subject is
// not the key derivation: 1,000 rounds instead of a million.
struct FinalReportCase {
    // Label for SCOPED_TRACE.
    const char* name;
    // Runs one operation with the given callback and returns its result.
    std::function<Result(const ProgressCallback&)> run;
    fs::path written;  // empty where the operation writes no archive
};

// Builds four inputs and two damaged copies, then runs fourteen operations and checks their final
// reports.
TEST_F(OperationsTest, EveryOperationReportsStage13OnceAndLast) {
    // The constructor lowers the key-derivation rounds to 1000. The destructor passes 0 again on
    // every exit from the test, including a failed ASSERT.
    struct FewRounds {
        FewRounds() { encryption::detail::setIterationsForTesting(1000); }
        ~FewRounds() { encryption::detail::setIterationsForTesting(0); }
    } fewRounds;
    const Options plain = directOptions();
    Options wrapped = plain;
    wrapped.protect = true;
    Options encrypting = plain;
    encrypting.encrypt = true;
    encrypting.password = makePassword("richtiges Passwort");
    Options reading = plain;
    reading.password = encrypting.password;

    const fs::path plainArchive = root / "plain.oxa";
    const fs::path protectedArchive = root / "protected.oxa";
    const fs::path encryptedArchive = root / "encrypted.oxa";
    // These three inputs are built without callbacks, so their reports are not counted.
    compressDirectory(src, plainArchive, plain, {}, nullptr);
    compressDirectory(src, protectedArchive, wrapped, {}, nullptr);
    compressDirectory(src, encryptedArchive, encrypting, {}, nullptr);
    const fs::path encryptedProtected = root / "encrypted-protected.oxa";
    // The encrypted-and-protected input is made by protecting the encrypted archive afterwards.
    protectArchive(encryptedArchive, encryptedProtected, reading, {}, nullptr);
    // One damaged byte in each protected archive, for repair to correct.
    const auto damagedCopy = [&](const fs::path& from, const char* name) {
        Bytes bytes = test::readFile(from);
        bytes[bytes.size() / 2] ^= 0x5A;
        test::writeFile(root / name, bytes);
        return root / name;
    };
    const fs::path damaged = damagedCopy(protectedArchive, "damaged.oxa");
    const fs::path damagedEncrypted = damagedCopy(encryptedProtected, "damaged-encrypted.oxa");

    // Each factory returns a callable to run later. compress copies its options, while the others
    // hold reading by reference; reading lives until the test ends, after all runs.
    const auto compress = [&](const Options& o, const char* name) {
        return [o, name, this](const ProgressCallback& cb) {
            return compressDirectory(src, root / name, o, cb, nullptr);
        };
    };
    const auto verify = [&](const fs::path& archive) {
        return [archive, &reading](const ProgressCallback& cb) {
            return verifyArchive(archive, reading, cb, nullptr);
        };
    };
    const auto extract = [&](const fs::path& archive, const char* name) {
        return [archive, &reading, name, this](const ProgressCallback& cb) {
            return extractArchive(archive, root / name, reading, cb, nullptr);
        };
    };
    const auto protect = [&](const fs::path& archive, const char* name) {
        return [archive, &reading, name, this](const ProgressCallback& cb) {
            return protectArchive(archive, root / name, reading, cb, nullptr);
        };
    };
    const auto repair = [&](const fs::path& archive, const char* name) {
        return [archive, &reading, name, this](const ProgressCallback& cb) {
            return repairArchive(archive, root / name, reading, cb, nullptr);
        };
    };
    // Writing operations list their output. Verify and extract list an empty path, so the size
    // checks are skipped for them.
    const std::vector<FinalReportCase> cases = {
        {"compress plain", compress(plain, "c-plain.oxa"), root / "c-plain.oxa"},
        {"compress protected", compress(wrapped, "c-protected.oxa"), root / "c-protected.oxa"},
        {"compress encrypted", compress(encrypting, "c-encrypted.oxa"), root / "c-encrypted.oxa"},
        {"verify plain", verify(plainArchive), {}},
        {"verify protected", verify(protectedArchive), {}},
        {"verify encrypted", verify(encryptedArchive), {}},
        {"verify encrypted and protected", verify(encryptedProtected), {}},
        {"extract plain", extract(plainArchive, "x-plain"), {}},
        {"extract protected", extract(protectedArchive, "x-protected"), {}},
        {"extract encrypted", extract(encryptedArchive, "x-encrypted"), {}},
        {"protect plain", protect(plainArchive, "p-plain.oxa"), root / "p-plain.oxa"},
        {"protect encrypted", protect(encryptedArchive, "p-encrypted.oxa"), root / "p-encrypted.oxa"},
        {"repair plain", repair(damaged, "r-plain.oxa"), root / "r-plain.oxa"},
        {"repair encrypted", repair(damagedEncrypted, "r-encrypted.oxa"), root / "r-encrypted.oxa"},
    };
    // Each operation must send exactly one stage-done report, as its last. Where a file was
    // written, that report and the result both carry the file's size.
    for (const FinalReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Progress> reports;
        const Result result = c.run([&](const Progress& p) { reports.push_back(p); });
        ASSERT_FALSE(reports.empty());
        int finals = 0;
        for (const Progress& p : reports) finals += p.stage == static_cast<int>(ProgressStage::done);
        EXPECT_EQ(finals, 1);
        EXPECT_EQ(reports.back().stage, static_cast<int>(ProgressStage::done));
        if (!c.written.empty()) {
            EXPECT_EQ(reports.back().archiveBytes, fs::file_size(c.written));
            EXPECT_EQ(result.archiveBytes, fs::file_size(c.written));
            EXPECT_EQ(reports.back().originalBytes, result.originalBytes);
        }
    }
}

// ---- publication -------------------------------------------------------------

TEST_F(OperationsTest, DestinationAppearingDuringTheRunIsNeverReplaced) {
    // Runs the check once without protection and once with it.
    for (const bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "protected" : "plain");
        TempFolder out{"appear"};
        Options o = directOptions();
        o.protect = protect;
        const fs::path target = out / "neu.oxa";
        // On every progress report the callback creates the target with "fremd" if it is missing.
        // This stands for another writer acting during the run, before publication.
        const auto intruder = [&](const Progress&) {
            if (!fs::exists(target)) test::writeFile(target, std::string("fremd"));
        };
        // Publication refuses instead of replacing the file that appeared.
        EXPECT_EQ(messageOf([&] { compressDirectory(src, target, o, intruder, nullptr); }), kPublishRefused);
        // The five intruding bytes are still there, untouched.
        EXPECT_EQ(test::readFile(target), (Bytes{'f', 'r', 'e', 'm', 'd'}));
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
    }
    // The same for an extraction folder.
    compressDirectory(src, root / "a.oxa", directOptions(), {}, nullptr);
    const fs::path folder = root / "ziel";
    // create_directory returns false without throwing when the folder already exists, so calling
    // it on every report is harmless.
    const auto intruder = [&](const Progress&) { fs::create_directory(folder); };
    EXPECT_EQ(messageOf([&] { extractArchive(root / "a.oxa", folder, directOptions(), intruder, nullptr); }),
              kPublishRefused);
    // The folder that appeared stays empty: nothing was extracted into it.
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(anyWorkFolderBelow(root.path()));
}

// A cancel that arrives while a publication syncs its output, before the
// move: the hook sets the cancel flag after the given path of the given
// publication of the operation (counted from 1 each).
std::atomic<bool> publicationCancel{false};
// Counts publications. The hook raises it each time a publication syncs its first path.
std::atomic<int> publicationsStarted{0};
// Which publication, counted from 1, should be cancelled.
std::atomic<int> cancelInPublication{0};
// After which synced path, counted from 1 within that publication, the flag is set.
std::atomic<std::size_t> cancelAfterSyncedPath{0};

// The hook is a noexcept plain function, so its settings live in these globals. For example, with
// publication 2 and path 1: the first publication's first path makes the count 1, with no match;
// the second's first path makes it 2, which matches and sets the flag.
void cancelDuringTheSyncs(std::size_t synced) noexcept {
    if (synced == 1) ++publicationsStarted;
    if (publicationsStarted.load() == cancelInPublication.load() && synced == cancelAfterSyncedPath.load())
        publicationCancel = true;
}

struct PublicationCancelCase {
    // Label for SCOPED_TRACE.
    const char* name;
    // Whether the operation under test is extract; otherwise it is compress.
    bool extract;
    // The compression mode; 0 selects the deduplicated options.
    int mode;
    bool encrypt;
    bool protect;
    int publication;  // the inner archive of a wrapped compress is moved into the work folder first
    // The synced path after which the flag is set. 2 falls between two restored files, and 1 comes
    // right before the move.
    std::size_t afterPath;
};

TEST_F(OperationsTest, ACancelWhileThePublicationSyncsLeavesNothingPublished) {
    // Wrapped compress rows cancel in the second publication. Extract and the other compress rows
    // cancel in the first.
    const std::vector<PublicationCancelCase> cases = {
        {"extract, between two restored files", true, 1, false, false, 1, 2},
        {"encrypted extract, between two restored files", true, 1, true, false, 1, 2},
        {"direct compress, right before the move", false, 1, false, false, 1, 1},
        {"deduplicated compress, right before the move", false, 0, false, false, 1, 1},
        {"encrypted compress, right before the move", false, 1, true, false, 2, 1},
        {"protected compress, right before the move", false, 1, false, true, 2, 1},
    };
    for (const PublicationCancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder out{"publication-cancel"};
        // Mode 0 takes the deduplicated defaults; every other case uses the direct options.
        Options o = c.mode == 0 ? test::dedupOptions() : directOptions();
        // The GPU is turned off for every case.
        o.useGpu = false;
        o.protect = c.protect;
        if (c.encrypt) {
            o.encrypt = true;
            o.password = makePassword("geheim-passwort");
        }
        const fs::path archive = out / "quelle.oxa";
        // The source archive for extract cases is built before the hook is installed, so its own
        // publications are not counted.
        if (c.extract) compressDirectory(src, archive, o, {}, nullptr);
        const fs::path destination = out / (c.extract ? "ziel" : "neu.oxa");

        // All hook state is reset for each case, since the globals outlive the loop.
        publicationCancel = false;
        publicationsStarted = 0;
        cancelInPublication = c.publication;
        cancelAfterSyncedPath = c.afterPath;
        platform::detail::setSyncedPathHookForTesting(&cancelDuringTheSyncs);
        const std::string message = messageOf([&] {
            if (c.extract)
                extractArchive(archive, destination, o, {}, &publicationCancel);
            else
                compressDirectory(src, destination, o, {}, &publicationCancel);
        });
        // Removed right after the run. messageOf catches the operation's exception, so this line
        // is always reached.
        platform::detail::setSyncedPathHookForTesting(nullptr);

        EXPECT_EQ(message, "Cancelled: Vorgang abgebrochen.");
        // The count matches the chosen publication, so no further publication started after the
        // cancel.
        EXPECT_EQ(publicationsStarted.load(), c.publication);
        // Nothing at all at the destination, not even a link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
    }
}

// ---- confidential mode ---------------------------------------------------------

TEST(NormalizeOptions, ConfidentialModeAndPasswordRule) {
    // Checks that a password alone switches on confidential mode and what that mode turns off,
    // without changing the caller's options.
    Options o;
    o.autoResources = false;
    o.selectorPath = "/tmp/profil.model";
    // With no password, the options keep the learning selector and its profile path.
    const Options plain = normalizeOptions(o, false);
    EXPECT_FALSE(plain.confidential);
    EXPECT_TRUE(plain.learningSelector);
    EXPECT_EQ(plain.selectorPath, o.selectorPath);
    EXPECT_FALSE(plain.ansParallel32);  // no CUDA module on this machine

    // verify is turned off here only to show that confidential mode turns it back on.
    o.verify = false;
    o.password = makePassword("abc");
    const Options secret = normalizeOptions(o, false);
    // A password alone switches on confidential mode. That mode disables the learning selector,
    // clears its profile path and forces verification.
    EXPECT_TRUE(secret.confidential);
    EXPECT_FALSE(secret.learningSelector);
    EXPECT_TRUE(secret.selectorPath.empty());
    EXPECT_TRUE(secret.verify);
    EXPECT_EQ(o.selectorPath, "/tmp/profil.model");  // the caller's record is unchanged

    Options noPassword;
    // A second argument of true demands a password; a default Options has none, so the password
    // text is thrown.
    EXPECT_EQ(messageOf([&] { normalizeOptions(noPassword, true); }), "Dieses Archiv benoetigt ein Passwort.");
}

// Names reach messages and progress texts escaped, in both modes, while the
// archive stores and the extraction restores them as they are.
TEST_F(OperationsTest, NamesAreShownEscapedAndStoredUnchanged) {
    // Contains ESC and BEL control bytes. The literal is split before "b" because a hex escape
    // would otherwise take b as another hex digit.
    const std::string hostile = "a\x1B[2J\x1B]0;t\x07" "b";
    const std::string bidi = "ab\xE2\x80\xAE" "txt.exe";
    // Written once, so this name stays in the source for both modes.
    test::writeFile(src / bidi, std::string("umgedreht"));
    // Runs each check in both mode 0 and mode 1.
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Options o = directOptions();
        o.mode = mode;
        const std::string tag = std::to_string(mode);
        // Added for each mode and removed after the refusal, so that the following compress
        // succeeds.
        test::writeFile(src / "sub" / hostile, std::string("x"));
        // Compress refuses the control-byte name, and the message shows each control byte as a \x
        // escape.
        EXPECT_EQ(messageOf([&] { compressDirectory(src, root / ("bad" + tag + ".oxa"), o, {}, nullptr); }),
                  "Unsicheres Zeichen im Archivpfad: sub/a\\x1B[2J\\x1B]0;t\\x07" "b");
        // The hostile file is removed so that the next compress succeeds.
        fs::remove(src / "sub" / hostile);

        // Collects every progress item from both compress and extract.
        std::vector<std::string> items;
        const ProgressCallback collect = [&](const Progress& p) { items.push_back(p.item); };
        compressDirectory(src, root / ("ok" + tag + ".oxa"), o, collect, nullptr);
        extractArchive(root / ("ok" + tag + ".oxa"), root / ("aus" + tag), o, collect, nullptr);
        int shown = 0;
        for (const std::string& item : items) {
            // No progress item may contain the raw bytes of the direction mark.
            EXPECT_EQ(item.find("\xE2\x80\xAE"), std::string::npos) << item;
            // Counts the items that show the bidi name in its escaped form.
            shown += item == "ab\\u{202E}txt.exe";
        }
        EXPECT_GE(shown, 2);  // packing and restoring name it
        // On disk the file is restored under its raw name with its content.
        EXPECT_EQ(test::readText(root / ("aus" + tag) / bidi), "umgedreht");
    }

    // The archive side: a stored name that would clear the terminal.
    direct_test::BuiltArchive built;
    // The builder stores the hostile name directly, bypassing compress's refusal, so that the
    // reader's own check is tested.
    built.directory("d").file("d/" + hostile, randomBytes(100, 5));
    built.writeTo(root / "feindlich.oxa");
    const std::string expected = "Unsicheres Zeichen im Archivpfad: d/a\\x1B[2J\\x1B]0;t\\x07" "b";
    const fs::path hostileArchive = root / "feindlich.oxa";
    EXPECT_EQ(messageOf([&] { verifyArchive(hostileArchive, directOptions(), {}, nullptr); }), expected);
    EXPECT_EQ(messageOf([&] { extractArchive(hostileArchive, root / "aus2", directOptions(), {}, nullptr); }),
              expected);
}

// Shows that confidential mode rewords only failures inside the frame; checks before it and
// cancels keep their texts.
TEST_F(OperationsTest, ConfidentialModeRewordsOnlyFailuresInsideTheFrame) {
    Options o = directOptions();
    o.password = makePassword("nur vertraulich");  // a password without encryption
    std::vector<Progress> reports;
    const Result c = compressDirectory(src, root / "v.oxa", o, [&](const Progress& p) { reports.push_back(p); },
                                       nullptr);
    // Confidential mode empties the digest. The archive is not encrypted, so it is not
    // authenticated either.
    EXPECT_TRUE(c.sourceDigest.empty());
    EXPECT_TRUE(c.verified);
    EXPECT_FALSE(c.authenticated);
    for (const auto& p : reports) {
        // Reports carry no details and at most the generic item text.
        EXPECT_TRUE(p.item.empty() || p.item == "Vertraulicher Archivvorgang") << p.item;
        EXPECT_TRUE(p.detail.empty()) << p.detail;
    }
    // A check before the frame keeps its own message ...
    EXPECT_EQ(messageOf([&] { compressDirectory(root / "fehlt", root / "w.oxa", o, {}, nullptr); }),
              "Quelle muss ein vorhandenes, nicht verknuepftes Verzeichnis sein.");
    // ... a failure inside the frame is reworded ...
    Options unknownMode = o;
    // The same mode 3 that gives "Unbekannter Kompressionsmodus." before the frame without a
    // password is reworded here. So with a password the mode check runs inside the frame.
    unknownMode.mode = 3;
    EXPECT_EQ(messageOf([&] { compressDirectory(src, root / "w.oxa", unknownMode, {}, nullptr); }),
              kConfidentialMessage);
    // ... and a cancel request inside the frame passes unchanged.
    std::atomic<bool> cancel{false};
    // The first progress report sets the flag, so the cancel happens inside the frame.
    EXPECT_EQ(messageOf([&] {
                  compressDirectory(src, root / "w.oxa", o, [&](const Progress&) { cancel = true; }, &cancel);
              }),
              "Cancelled: Vorgang abgebrochen.");
    // Neither the reworded failure nor the cancel left an archive or a work folder.
    EXPECT_FALSE(fs::exists(root / "w.oxa"));
    EXPECT_FALSE(anyWorkFolderBelow(root.path()));
}

// With Options::useGpu off no operation may start the process-wide GPU
// session: starting it loads the OpenCL runtime, which costs more than a small
// archive's whole operation. A fresh session stands in for the process-wide
// one; only its start would change its status text, to the no-hardware text,
// since its library does not exist.
TEST_F(OperationsTest, WithoutTheGpuNoOperationStartsTheProcessWideSession) {
    auto standIn = std::make_shared<gpu::Session>(true);
    gpu::SessionSeams seams;
    // Points the library at a file that does not exist in the temporary folder, so a start cannot
    // find any hardware.
    seams.library = (root / "never-loaded-opencl.so").string();
    standIn->setSeams(seams);
    // Puts the previous process-wide session back on every exit from the test, including a failed
    // assertion.
    struct PutBack {
        std::shared_ptr<gpu::Session> previous;
        ~PutBack() { gpu::replaceProcessWideSession(std::move(previous)); }
    } putBack{gpu::replaceProcessWideSession(standIn)};
    const auto notStarted = [&] { return standIn->statusSnapshot().statusText.empty(); };

    Options o = directOptions();
    o.useGpu = false;
    // Mode 0 archives are protected and then repaired. Mode 1 archives stay plain and get
    // protected later, since protect refuses an archive that is protected already.
    for (const std::uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        TempFolder out{"ohne-gpu"};
        o.mode = mode;
        o.protect = mode == 0;
        const fs::path archive = out / "archiv.oxa";
        compressDirectory(src, archive, o, {}, nullptr);
        EXPECT_TRUE(verifyArchive(archive, o, {}, nullptr).verified);
        extractArchive(archive, out / "aus", o, {}, nullptr);
        EXPECT_EQ(snapshot(out / "aus"), snapshot(src));
        if (mode == 0) {
            repairArchive(archive, out / "repariert.oxa", o, {}, nullptr);
        } else {
            protectArchive(archive, out / "geschuetzt.oxa", o, {}, nullptr);
        }
        EXPECT_TRUE(notStarted());
    }

    // The same observation sees a start: one operation with the GPU allowed.
    TempFolder out{"mit-gpu"};
    // With the GPU allowed, a single compress starts the session. The missing library then leaves
    // the no-hardware text as its status.
    o.useGpu = true;
    compressDirectory(src, out / "archiv.oxa", o, {}, nullptr);
    EXPECT_EQ(standIn->statusSnapshot().statusText, gpu::kNoHardwareText);
}

}  // namespace
}  // namespace oxa

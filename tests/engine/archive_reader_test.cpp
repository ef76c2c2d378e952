// Version-1 reading: one mutation table over every reader check (run both as
// verification and as a restore, which must not have created anything for
// the entry that is refused), accepted edge cases, restore of content and
// times, the case-folded parent, and the dispatch of readAnyArchive with its
// peeling of protection and encryption layers (nested ones refused).
#include "engine/archive_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <functional>
#include <set>
#include <string>

#include "base/archive_names.h"
#include "base/records.h"
#include "support/error_message.h"
#include "support/tree_snapshot.h"
#include "engine/entry_paths.h"
#include "tests/engine/direct_archive_builder.h"
#include "tests/engine/name_key_hook.h"
#include "wrappers/encryption_container.h"
#include "wrappers/password.h"
#include "wrappers/protection_check.h"
#include "wrappers/protection_container.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using direct_test::BuiltArchive;
using direct_test::Bytes;
using direct_test::TempFolder;
using direct_test::sampleBytes;

// Function-local statics build each sample once and hand the same bytes to every test, so the
// builder and the expectations always compare the same content.
const Bytes& textContent() {
    // These 3000 bytes become the single OXA-1 coded block of docs/a.txt. The 100 bytes of
    // rawContent become raw.bin's single stored block.
    static const Bytes bytes = sampleBytes(3000, 1, true);
    return bytes;
}
const Bytes& rawContent() {
    static const Bytes bytes = sampleBytes(100, 2, false);
    return bytes;
}

// docs/ (directory), docs/a.txt (one OXA-1 block), raw.bin (one stored block),
// empty/ (directory).
BuiltArchive baseArchive() {
    // Entries are written and read in this order: docs, docs/a.txt, raw.bin, empty. The
    // createdBefore sets of the mutation table depend on this order.
    BuiltArchive archive;
    archive.directory("docs", 1600000000)
        .file("docs/a.txt", textContent(), 1600000100)
        .file("raw.bin", rawContent(), 1600000200)
        .directory("empty", 1600000300);
    return archive;
}

// This narrows the shared helper to std::exception. Any exception the reader throws yields its
// what() text, and an empty string comes back when nothing is thrown.
std::string messageOf(const std::function<void()>& run) { return test::messageOf<std::exception>(run); }

using test::treeNames;

// One row holds a change to the built archive or to the options, the message that both a
// verification and a restore must throw, and the names the restore must leave in the destination.
struct Mutation {
    const char* label;
    std::function<void(BuiltArchive&, Options&)> mutate;
    std::string message;
    std::set<std::string> createdBefore;  // what a restore made before the refusal
};

// These are the createdBefore sets shared by the rows. kAll means every entry had been restored
// before the refusal came at the end or at an added entry.
const std::set<std::string> kNothing{};
const std::set<std::string> kDocs{"docs"};
const std::set<std::string> kDocsFile{"docs", "docs/a.txt"};
const std::set<std::string> kAll{"docs", "docs/a.txt", "raw.bin", "empty"};

// Every entry of the base archive has one block, so at(0) is that block.
direct_test::BuiltBlock& textBlock(BuiltArchive& a) { return a.entry("docs/a.txt").blocks.at(0); }
direct_test::BuiltBlock& rawBlock(BuiltArchive& a) { return a.entry("raw.bin").blocks.at(0); }

const std::string kBlockRule = "Ungueltige oder zu grosse Blockdaten.";
const std::string kLimit = "Archiv ueberschreitet das konfigurierte Sicherheitslimit (Eintraege/Datenmenge).";
const std::string kWholeDigest = "SHA-256 des gesamten Archivs stimmt nicht. Archiv beschaedigt.";
const std::string kBadEnd = "Ungueltiges Archivende oder angehaengte Fremddaten.";
const std::string kCut = "Archiv ist abgeschnitten.";

// Each call builds and serializes a fresh base archive. The mutations use it to place cuts and
// counts against the real size.
std::uint64_t baseSize() { return baseArchive().serialize().size(); }

// Offset of raw.bin's block head: header, docs record, a.txt record with its
// block and digest, raw.bin record.
std::size_t rawBlockOffset() {
    BuiltArchive a = baseArchive();
    // 72 header bytes, then the docs record of 1 + 4 + 4 + 16 bytes, where the third number is the
    // name length ("docs" has 4 bytes).
    std::size_t offset = 72 + (1 + 4 + 4 + 16);
    // Next comes the a.txt record with its 10-byte name, the 41 bytes before the block payload,
    // the payload itself, and the 32-byte file digest.
    offset += 1 + 4 + 10 + 16 + 41 + textBlock(a).payload.size() + 32;
    // Last is the raw.bin record with its 7-byte name. The sum is where raw.bin's 41 bytes before
    // its payload begin.
    offset += 1 + 4 + 7 + 16;
    return offset;
}

// Rows are grouped in the order in which the reader checks, header first. Each mutation breaks the
// rule its label names without tripping an earlier check.
const std::vector<Mutation>& mutations() {
    // Worked limits: four entries against maxEntries 3, and 3000 + 100 = 3100 content bytes
    // against maxTotalBytes 3099. The impossible entry count takes the bytes after the fixed 112,
    // divides them by 22 (the smallest record, 1 + 4 + 1 + 16 for a one-byte name) and adds one.
    static const std::vector<Mutation> table = {
        // Header, in check order.
        {"file below 112 bytes", [](BuiltArchive& a, Options&) { a.cutTo = 111; },
         "Datei ist zu klein fuer ein OXA-Archiv.", kNothing},
        {"magic of version 2", [](BuiltArchive& a, Options&) { a.magic[3] = '2'; },
         "Kein OXA-1-Archiv. ZIP/RAR werden nicht unterstuetzt.", kNothing},
        {"format version 2", [](BuiltArchive& a, Options&) { a.formatVersion = 2; },
         "Nicht unterstuetzte OXA-Version oder Optionen.", kNothing},
        {"fixed field 0", [](BuiltArchive& a, Options&) { a.fixedField = 0; },
         "Nicht unterstuetzte OXA-Version oder Optionen.", kNothing},
        {"option bits 1", [](BuiltArchive& a, Options&) { a.optionBits = 1; },
         "Nicht unterstuetzte OXA-Version oder Optionen.", kNothing},
        {"header digest", [](BuiltArchive& a, Options&) { a.headerDigest = Digest{}; },
         "Archivkopf ist beschaedigt.", kNothing},
        {"block size 2 MiB", [](BuiltArchive& a, Options&) { a.blockSize = 0x200000; },
         "Ungueltige Archiv-Blockgroesse.", kNothing},
        {"entries above maxEntries", [](BuiltArchive&, Options& o) { o.maxEntries = 3; }, kLimit, kNothing},
        {"total above maxTotalBytes", [](BuiltArchive&, Options& o) { o.maxTotalBytes = 3099; }, kLimit, kNothing},
        {"entry count beyond file capacity",
         [](BuiltArchive& a, Options&) { a.entryCount = (baseSize() - 112) / 22 + 1; },
         "Unplausible Anzahl Archiveintraege.", kNothing},
        // Records.
        {"kind 2", [](BuiltArchive& a, Options&) { a.entries[0].kind = 2; }, "Ungueltiger Archiveintrag.", kNothing},
        {"name length 0", [](BuiltArchive& a, Options&) { a.entries[0].nameLength = 0; },
         "Ungueltiger Archiveintrag.", kNothing},
        {"name length 32768", [](BuiltArchive& a, Options&) { a.entries[0].nameLength = 32768; },
         "Ungueltiger Archiveintrag.", kNothing},
        {"unsafe name", [](BuiltArchive& a, Options&) { a.entries[0].name = "do:cs"; },
         "Unsicheres Zeichen im Archivpfad: do:cs", kNothing},
        {"terminal controls in a name",
         [](BuiltArchive& a, Options&) { a.entries[0].name = "do\x1B[2J\x1B]0;t\x07" "cs"; },
         "Unsicheres Zeichen im Archivpfad: do\\x1B[2J\\x1B]0;t\\x07" "cs", kNothing},
        {"dot-dot name", [](BuiltArchive& a, Options&) { a.entries[0].name = "../docs"; },
         "Unsicherer relativer Archivpfad: ../docs", kNothing},
        {"case duplicate", [](BuiltArchive& a, Options&) { a.file("RAW.BIN", {}); },
         "Doppelter Dateiname im Archiv: RAW.BIN", kAll},
        {"parent missing", [](BuiltArchive& a, Options&) { a.file("nodir/x", {}); },
         "Elternverzeichnis fehlt im Archiv: nodir/x", kAll},
        {"parent missing behind a right-to-left override",
         [](BuiltArchive& a, Options&) { a.file("no\xE2\x80\xAE" "dir/x", {}); },
         "Elternverzeichnis fehlt im Archiv: no\\u{202E}dir/x", kAll},
        {"parent is a file", [](BuiltArchive& a, Options&) { a.file("raw.bin/x", {}); },
         "Elternverzeichnis fehlt im Archiv: raw.bin/x", kAll},
        {"time one second before 1900", [](BuiltArchive& a, Options&) { a.entries[0].mtime = -2208988801LL; },
         "Ungueltiger Zeitstempel im Archiv.", kNothing},
        {"time one second after 2200", [](BuiltArchive& a, Options&) { a.entries[0].mtime = 7258118401LL; },
         "Ungueltiger Zeitstempel im Archiv.", kNothing},
        {"directory with a size", [](BuiltArchive& a, Options&) { a.entries[0].size = 1; },
         "Verzeichnis hat eine ungueltige Datengroesse.", kNothing},
        {"size above the rest of the total", [](BuiltArchive& a, Options&) { a.totalBytes = 3099; },
         "Dateigroesse ueberschreitet Archivsumme.", kDocsFile},
        // Block rule.
        {"raw length 0", [](BuiltArchive& a, Options&) { textBlock(a).rawLength = 0; }, kBlockRule, kDocsFile},
        {"raw length above block size",
         [](BuiltArchive& a, Options&) {
             // The entry size is raised together with the raw length, so only the bound on the
             // block size is broken, not the bound on the file's missing bytes.
             a.entry("docs/a.txt").size = 0x100001;
             textBlock(a).rawLength = 0x100001;
         },
         kBlockRule, kDocsFile},
        {"raw length above missing bytes", [](BuiltArchive& a, Options&) { textBlock(a).rawLength = 3001; },
         kBlockRule, kDocsFile},
        {"stored length 0", [](BuiltArchive& a, Options&) { textBlock(a).storedLength = 0; }, kBlockRule, kDocsFile},
        {"stored above raw", [](BuiltArchive& a, Options&) { rawBlock(a).storedLength = 101; },
         kBlockRule, {"docs", "docs/a.txt", "raw.bin"}},
        {"method 2", [](BuiltArchive& a, Options&) { textBlock(a).method = 2; }, kBlockRule, kDocsFile},
        {"method 0 with stored below raw", [](BuiltArchive& a, Options&) { textBlock(a).method = 0; },
         kBlockRule, kDocsFile},
        {"method 1 with stored 3", [](BuiltArchive& a, Options&) { textBlock(a).storedLength = 3; },
         kBlockRule, kDocsFile},
        {"method 1 with stored equal raw", [](BuiltArchive& a, Options&) { rawBlock(a).method = 1; },
         kBlockRule, {"docs", "docs/a.txt", "raw.bin"}},
        // Decoding and digests.
        {"OXA-1 payload with a byte appended",
         [](BuiltArchive& a, Options&) {
             // The extra byte is also counted in storedLength, so the block rule still holds and
             // the failure comes from the decoder's closing check.
             textBlock(a).payload.push_back(0);
             textBlock(a).storedLength += 1;
         },
         "OXA-Abschluss stimmt nicht ueberein.", kDocsFile},
        {"block digest", [](BuiltArchive& a, Options&) { textBlock(a).digest[5] ^= 1; },
         "SHA-256-Blockpruefung fehlgeschlagen: docs/a.txt", kDocsFile},
        {"stored payload byte", [](BuiltArchive& a, Options&) { rawBlock(a).payload[7] ^= 0x40; },
         "SHA-256-Blockpruefung fehlgeschlagen: raw.bin", {"docs", "docs/a.txt", "raw.bin"}},
        {"file digest", [](BuiltArchive& a, Options&) { a.entry("docs/a.txt").fileDigest[0] ^= 1; },
         "SHA-256-Dateipruefung fehlgeschlagen: docs/a.txt", kDocsFile},
        // Totals and the end.
        {"total above the sum of sizes", [](BuiltArchive& a, Options&) { a.totalBytes = 3101; },
         "Originalgroesse stimmt nicht mit Archivkopf ueberein.", kAll},
        {"entry count one short", [](BuiltArchive& a, Options&) { a.entryCount = 3; }, kWholeDigest,
         {"docs", "docs/a.txt", "raw.bin"}},
        {"trailer digest", [](BuiltArchive& a, Options&) { a.trailerDigest = Digest{}; }, kWholeDigest, kAll},
        {"end marker of version 5",
         [](BuiltArchive& a, Options&) { a.endMarker = containerEndMarker(5); }, kBadEnd, kAll},
        {"byte after the trailer", [](BuiltArchive& a, Options&) { a.appended = {0}; }, kBadEnd, kAll},
        {"cut inside the trailer", [](BuiltArchive& a, Options&) { a.cutTo = baseSize() - 1; }, kCut, kAll},
        {"cut inside a block head", [](BuiltArchive& a, Options&) { a.cutTo = rawBlockOffset() + 5; }, kCut,
         {"docs", "docs/a.txt", "raw.bin"}},
        {"cut inside a block digest", [](BuiltArchive& a, Options&) { a.cutTo = rawBlockOffset() + 20; }, kCut,
         {"docs", "docs/a.txt", "raw.bin"}},
        {"cut inside a payload", [](BuiltArchive& a, Options&) { a.cutTo = rawBlockOffset() + 41 + 50; }, kCut,
         {"docs", "docs/a.txt", "raw.bin"}},
    };
    // A totalBytes of 3099 is refused at raw.bin, because only 99 bytes remain after a.txt's 3000.
    // A value of 3101 passes every record and is refused only at the end, where the sizes add up
    // to 3100. An entry count of 3 makes the reader treat the bytes of the "empty" record as the
    // trailer, so the whole-archive digest fails.
    return table;
}

// The base archive verifies with 2 files, 2 directories, one coded and one stored block, one use
// of each codec, and 3100 original bytes with nothing shared.
TEST(ArchiveReaderV1, BaseArchiveIsValid) {
    TempFolder folder("base");
    const fs::path archive = folder.path() / "base.oxa";
    baseArchive().writeTo(archive);
    // A null destination means verification only. {} is the empty progress callback and the last
    // nullptr is the missing cancel flag.
    const Result result = readArchiveV1(archive, nullptr, Options{}, {}, nullptr);
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.fileCount, 2u);
    EXPECT_EQ(result.directoryCount, 2u);
    EXPECT_EQ(result.codedPacks, 1u);
    EXPECT_EQ(result.storedPacks, 1u);
    EXPECT_EQ(result.codecUses[0], 1u);
    EXPECT_EQ(result.codecUses[1], 1u);
    EXPECT_EQ(result.originalBytes, 3100u);
    EXPECT_EQ(result.uniqueBytes, 3100u);
    // archiveBytes is the size of the file on disk.
    EXPECT_EQ(result.archiveBytes, fs::file_size(archive));
    EXPECT_EQ(result.containerVersion, 1);

    // The source digest is rebuilt from records and file digests in order.
    Sha256 expected;
    // Each entry record is hashed in archive order, and each file's content digest follows its
    // record. Directories add only their record.
    hashEntryRecord(expected, "docs", true, 0, 1600000000);
    hashEntryRecord(expected, "docs/a.txt", false, 3000, 1600000100);
    const Digest a = sha256(textContent().data(), textContent().size());
    expected.update(a.data(), a.size());
    hashEntryRecord(expected, "raw.bin", false, 100, 1600000200);
    const Digest r = sha256(rawContent().data(), rawContent().size());
    expected.update(r.data(), r.size());
    hashEntryRecord(expected, "empty", true, 0, 1600000300);
    EXPECT_EQ(result.sourceDigest, toHex(sha256Final(expected)));
}

// Each mutation runs twice: once as a verification and once as a restore into an empty
// destination. Both runs must throw the same message.
TEST(ArchiveReaderV1, MutationTable) {
    TempFolder folder("mutations");
    int index = 0;
    for (const Mutation& mutation : mutations()) {
        SCOPED_TRACE(mutation.label);
        BuiltArchive archive = baseArchive();
        Options options;
        mutation.mutate(archive, options);
        // A separate numbered folder per row keeps one row's restored files out of another row's
        // tree.
        fs::create_directory(folder.path() / std::to_string(index));
        const fs::path file = folder.path() / std::to_string(index) / "m.oxa";
        archive.writeTo(file);
        EXPECT_EQ(messageOf([&] { readArchiveV1(file, nullptr, options, {}, nullptr); }), mutation.message);

        const fs::path destination = folder.path() / std::to_string(index) / "out";
        fs::create_directory(destination);
        EXPECT_EQ(messageOf([&] { readArchiveV1(file, &destination, options, {}, nullptr); }),
                  mutation.message);
        // treeNames lists, relative to the destination, what the restore made before it threw.
        EXPECT_EQ(treeNames(destination), mutation.createdBefore);
        ++index;
    }
}

// These archives must be accepted. files and blocks are the counts the reader must report.
TEST(ArchiveReaderV1, AcceptedEdgeCases) {
    TempFolder folder("accepted");
    struct Case {
        const char* label;
        std::function<BuiltArchive()> build;
        std::uint64_t files;
        std::uint64_t blocks;
    };
    // RAW.BIN next to raw.bin is refused in the mutation table, but two names that differ only in
    // the case of a non-ASCII letter pass. Times exactly at the bounds pass, and an empty file has
    // a digest but no block.
    const std::vector<Case> cases = {
        {"no entries", [] { return BuiltArchive{}; }, 0, 0},
        {"names differing in the case of a non-ASCII letter",
         [] {
             BuiltArchive a;
             a.file("\xC3\xA9", {1}).file("\xC3\x89", {2});
             return a;
         },
         2, 2},
        {"time bounds", [] {
             BuiltArchive a;
             a.directory("old", -2208988800LL).file("late", {}, 7258118400LL);
             return a;
         },
         1, 0},
        {"short block in the middle of a file",
         [] {
             BuiltArchive a;
             // {1000, 2000} splits the 3000 bytes into two blocks, so a block shorter than the
             // block size comes before the last one.
             a.file("f", sampleBytes(3000, 3, false), 1700000000, {1000, 2000}, false);
             return a;
         },
         1, 2},
        {"empty file has only its digest", [] {
             BuiltArchive a;
             a.file("zero", {});
             return a;
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = folder.path() / "accepted.oxa";
        c.build().writeTo(file);
        const Result result = readArchiveV1(file, nullptr, Options{}, {}, nullptr);
        EXPECT_TRUE(result.verified);
        EXPECT_EQ(result.fileCount, c.files);
        EXPECT_EQ(result.storedPacks + result.codedPacks, c.blocks);
        // The file is removed so the next case can write to the same path.
        fs::remove(file);
    }
    BuiltArchive empty;
    // An archive with no entries is 112 bytes, the same minimum the "file below 112 bytes" row
    // relies on.
    EXPECT_EQ(empty.serialize().size(), 112u);
    const fs::path file = folder.path() / "empty.oxa";
    empty.writeTo(file);
    // With no records, the source digest is the SHA-256 of empty input.
    EXPECT_EQ(readArchiveV1(file, nullptr, Options{}, {}, nullptr).sourceDigest,
              toHex(sha256(nullptr, 0)));
}

// A restore writes each file's content and sets every entry's time, directories included. Progress
// begins with the extract stage and ends with done.
TEST(ArchiveReaderV1, RestoresContentAndTimes) {
    TempFolder folder("restore");
    const fs::path archive = folder.path() / "base.oxa";
    baseArchive().writeTo(archive);
    const fs::path destination = folder.path() / "out";
    fs::create_directory(destination);
    std::vector<std::int32_t> stages;
    const Result result = readArchiveV1(archive, &destination, Options{},
                                        [&](const Progress& p) { stages.push_back(p.stage); }, nullptr);
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(direct_test::readFile(destination / "docs/a.txt"), textContent());
    EXPECT_EQ(direct_test::readFile(destination / "raw.bin"), rawContent());
    EXPECT_EQ(fileTimeSeconds(destination / "docs"), 1600000000);
    EXPECT_EQ(fileTimeSeconds(destination / "docs/a.txt"), 1600000100);
    EXPECT_EQ(fileTimeSeconds(destination / "raw.bin"), 1600000200);
    EXPECT_EQ(fileTimeSeconds(destination / "empty"), 1600000300);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), static_cast<std::int32_t>(ProgressStage::extract));
    EXPECT_EQ(stages.back(), static_cast<std::int32_t>(ProgressStage::done));

    std::vector<std::int32_t> verifyStages;
    readArchiveV1(archive, nullptr, Options{}, [&](const Progress& p) { verifyStages.push_back(p.stage); },
                  nullptr);
    // A run without a destination reports the verify stage first.
    EXPECT_EQ(verifyStages.front(), static_cast<std::int32_t>(ProgressStage::verify));
}

// "a/" and "A/x" pass the case-insensitive parent rule; the file must land in
// the directory that was actually created.
TEST(ArchiveReaderV1, ChildOfCaseFoldedParentGoesIntoCreatedDirectory) {
    TempFolder folder("casefold");
    BuiltArchive archive;
    // "A/b" and "A/y" find their parent "a" only case-insensitively, and "a/B/x" finds "A/b" in
    // the same way.
    archive.directory("a").directory("A/b").file("a/B/x", {7, 8, 9}).file("A/y", {1});
    const fs::path file = folder.path() / "case.oxa";
    archive.writeTo(file);
    const fs::path destination = folder.path() / "out";
    fs::create_directory(destination);
    readArchiveV1(file, &destination, Options{}, {}, nullptr);
    // Every child lands under the spelling that was created first, so "A/b" becomes a/b and
    // "a/B/x" becomes a/b/x.
    EXPECT_EQ(treeNames(destination), (std::set<std::string>{"a", "a/b", "a/b/x", "a/y"}));
    EXPECT_EQ(direct_test::readFile(destination / "a/b/x"), (Bytes{7, 8, 9}));
}

// Many folders with names of the longest length: the name rules hold a fixed
// number of bytes per entry, whatever the names' lengths.
TEST(ArchiveReaderV1, ManyLongNamesKeepFixedSizeKeys) {
    TempFolder folder("long-names");
    // Each name starts with its index and a dash, so all 200 differ. The rest is filled with 'n'
    // up to the longest allowed length.
    constexpr std::size_t kFolders = 200;
    BuiltArchive archive;
    for (std::size_t i = 0; i < kFolders; ++i) {
        std::string name = std::to_string(i) + "-";
        name.resize(kMaxArchivePathBytes, 'n');
        archive.directory(name);
    }
    archive.writeTo(folder.path() / "long.oxa");
    // This clears the hook's high-water mark, so the figure read below belongs to this run alone.
    detail::resetLargestNameIndexBytes();
    const Result result = readArchiveV1(folder.path() / "long.oxa", nullptr, Options{}, {}, nullptr);
    EXPECT_EQ(result.directoryCount, kFolders);
    const std::uint64_t held = detail::largestNameIndexBytes();
    EXPECT_GT(held, 0u);
    // At most 64 bytes per entry are held, whatever the length of the names.
    EXPECT_LE(held, 64u * kFolders);
    // The archive holds 200 full-length names, so keys that grew with the names could not stay
    // below a 500th of its size.
    EXPECT_GT(result.archiveBytes, 500u * held);
}

// Every name gets the same key: the names, read again from the archive,
// still decide what is a duplicate and which folder is whose parent.
TEST(ArchiveReaderV1, NamesWithEqualKeysAreComparedInFull) {
    // The hook gives every name the same key, so each lookup meets a collision and must decide by
    // the names read back from the archive. The hook stays active for the whole test.
    const test::ScopedNameKey sameKey(test::sameKeyForEveryName);
    TempFolder folder("same-key");
    BuiltArchive archive;
    // "b/x" has its parent "B" and "A/y" has its parent "a" only case-insensitively. "f" is a
    // file.
    archive.directory("a").directory("B").file("f", {1}).file("b/x", {2, 3}).file("A/y", {4});
    const fs::path file = folder.path() / "same.oxa";
    archive.writeTo(file);
    EXPECT_TRUE(readArchiveV1(file, nullptr, Options{}, {}, nullptr).verified);
    const fs::path destination = folder.path() / "out";
    fs::create_directory(destination);
    readArchiveV1(file, &destination, Options{}, {}, nullptr);
    // The case-insensitively matched children go into the directories that were created, B and a.
    EXPECT_EQ(treeNames(destination), (std::set<std::string>{"B", "B/x", "a", "a/y", "f"}));
    EXPECT_EQ(direct_test::readFile(destination / "B/x"), (Bytes{2, 3}));

    // Each addition is refused on its own. "F" and "a/Y" repeat existing names case-insensitively,
    // "f/z" has a file as its parent, and "c/z" has no parent at all.
    const struct {
        const char* added;
        std::string message;
    } refused[] = {
        {"F", "Doppelter Dateiname im Archiv: F"},
        {"a/Y", "Doppelter Dateiname im Archiv: a/Y"},
        {"f/z", "Elternverzeichnis fehlt im Archiv: f/z"},
        {"c/z", "Elternverzeichnis fehlt im Archiv: c/z"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.added);
        // Each row works on a copy, so every refused addition is made to the valid archive and not
        // on top of earlier rows.
        BuiltArchive bad = archive;
        bad.file(c.added, {5});
        const fs::path badFile = folder.path() / "bad.oxa";
        bad.writeTo(badFile);
        EXPECT_EQ(messageOf([&] { readArchiveV1(badFile, nullptr, Options{}, {}, nullptr); }), c.message);
    }
}

// A restore refuses a target name that already exists, even as a dangling link, and stops there.
TEST(ArchiveReaderV1, ExistingTargetIsNotTouched) {
    TempFolder folder("collide");
    const fs::path archive = folder.path() / "base.oxa";
    baseArchive().writeTo(archive);
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> prepare;
    };
    const std::vector<Case> cases = {
        {"file", [](const fs::path& d) { direct_test::writeFile(d / "raw.bin", {42}); }},
        {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "raw.bin"); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path destination = folder.path() / std::to_string(index++);
        fs::create_directory(destination);
        c.prepare(destination);
        EXPECT_EQ(messageOf([&] { readArchiveV1(archive, &destination, Options{}, {}, nullptr); }),
                  "Doppelter oder kollidierender Zielpfad: raw.bin");
        // "empty" comes after raw.bin, so its absence shows the restore stopped at the collision.
        EXPECT_FALSE(fs::exists(destination / "empty"));
    }
    // The file that was in the way still holds its single byte 42.
    EXPECT_EQ(direct_test::readFile(folder.path() / "0/raw.bin"), (Bytes{42}));
}

// Cancellation is honoured before the read starts, during decoding, and after the last entry.
TEST(ArchiveReaderV1, CancelStopsTheRead) {
    TempFolder folder("cancel");
    const fs::path archive = folder.path() / "base.oxa";
    baseArchive().writeTo(archive);
    std::atomic<bool> cancel{true};
    // The flag is already set, so both entry points throw Cancelled before doing any work.
    EXPECT_THROW(readArchiveV1(archive, nullptr, Options{}, {}, &cancel), Cancelled);
    EXPECT_THROW(readAnyArchive(archive, nullptr, Options{}, {}, &cancel), Cancelled);

    // Set during the decoder's ticks of the first coded block.
    cancel = false;
    EXPECT_THROW(readArchiveV1(archive, nullptr, Options{},
                               [&](const Progress& p) {
                                   if (p.item == "docs/a.txt") cancel = true;
                               },
                               &cancel),
                 Cancelled);

    // Set after the last entry: the trailer is still checked, then the run
    // ends before any directory time is set.
    cancel = false;
    const fs::path destination = folder.path() / "out";
    fs::create_directory(destination);
    EXPECT_THROW(readArchiveV1(archive, &destination, Options{},
                               [&](const Progress& p) {
                                   // "empty" is the last entry, so the flag is raised only after
                                   // every entry has been handled.
                                   if (p.item == "empty") cancel = true;
                               },
                               &cancel),
                 Cancelled);
    // raw.bin got its time when it was written. Both directories keep the times they got when they
    // were created.
    EXPECT_EQ(fileTimeSeconds(destination / "raw.bin"), 1600000200);
    EXPECT_NE(fileTimeSeconds(destination / "docs"), 1600000000);
    EXPECT_NE(fileTimeSeconds(destination / "empty"), 1600000300);
}

// readAnyArchive chooses the reader from the magic at the start of the file.
TEST(ReadAnyArchive, DispatchesOnTheMagic) {
    TempFolder folder("dispatch");
    const fs::path archive = folder.path() / "base.oxa";
    baseArchive().writeTo(archive);
    EXPECT_TRUE(readAnyArchive(archive, nullptr, Options{}, {}, nullptr).verified);

    struct Case {
        const char* label;
        Bytes bytes;
        std::string message;
    };
    BuiltArchive v5 = baseArchive();
    v5.magic = containerMagic(5);
    // Seven bytes are too short even when they begin with a version-1 magic. A ZIP start gets the
    // message that lists every supported version.
    const std::vector<Case> cases = {
        {"seven bytes", {'O', 'X', 'A', '1', 0x0D, 0x0A, 0x1A}, "Datei ist zu klein fuer ein OXA-Archiv."},
        {"zip", {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0},
         "Kein unterstuetztes OXA-1/OXA-2/OXA-3/OXA-4/OXA-5/OXA-6-Archiv. ZIP/RAR werden nicht unterstuetzt."},
        // A version-5 magic goes to the deduplicated reader, whose header
        // digest does not match a version-1 header.
        {"deduplicated version 5", v5.serialize(), "OXA-2-Archivkopf ist beschaedigt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = folder.path() / "case.bin";
        direct_test::writeFile(file, c.bytes);
        EXPECT_EQ(messageOf([&] { readAnyArchive(file, nullptr, Options{}, {}, nullptr); }), c.message);
    }
    // A file that cannot be opened gives a general message without its path.
    EXPECT_EQ(messageOf([&] { readAnyArchive(folder.path() / "missing.oxa", nullptr, Options{}, {}, nullptr); }),
              "Archiv nicht lesbar.");
}

// The password is built from the text's bytes without the closing NUL. It is held in a shared_ptr,
// so copies of Options share the same Password.
Options withPassword(const char* text) {
    Options options;
    options.password = std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(text),
                                                              std::strlen(text));
    return options;
}

// Work folders are recognised by their ".oxa-work-" prefix, and rfind at position 0 tests only the
// start of the name.
bool hasWorkDirectory(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".oxa-work-", 0) == 0) return true;
    return false;
}

// A temporary folder holding the plain base archive and a work folder, and
// options with a password that use that work folder.
struct LayerSetup {
    // Members are initialised in declaration order, so folder exists before work and plain are
    // taken from its path.
    explicit LayerSetup(const char* name)
        : folder(name), work(folder.path() / "work"), plain(folder.path() / "plain.oxa"),
          options(withPassword("geheim")) {
        // The work folder must exist. A missing one is refused, as the end of
        // PeelsProtectionAndEncryption shows.
        fs::create_directory(work);
        baseArchive().writeTo(plain);
        options.workFolder = work;
    }
    TempFolder folder;
    fs::path work;
    fs::path plain;
    Options options;
};

TEST(ReadAnyArchive, PeelsProtectionAndEncryption) {
    LayerSetup setup("layers");
    const TempFolder& folder = setup.folder;
    const fs::path& work = setup.work;
    const fs::path& plain = setup.plain;
    Options& options = setup.options;
    // The plain archive's result is the reference source digest for every layered form.
    const Result direct = readAnyArchive(plain, nullptr, options, {}, nullptr);

    const fs::path protectedFile = folder.path() / "protected.oxa";
    // Protection alone verifies the archive but does not authenticate it.
    protection::protectNativeArchive(plain, protectedFile, options, {}, nullptr);
    const Result p = readAnyArchive(protectedFile, nullptr, options, {}, nullptr);
    EXPECT_TRUE(p.verified);
    EXPECT_TRUE(p.isProtected);
    EXPECT_FALSE(p.authenticated);
    EXPECT_EQ(p.sourceDigest, direct.sourceDigest);
    EXPECT_EQ(p.archiveBytes, fs::file_size(protectedFile));
    // protectionOverhead is exactly the size difference to the plain archive. archiveBytes is the
    // protected file's own size.
    EXPECT_EQ(p.protectionOverhead, fs::file_size(protectedFile) - fs::file_size(plain));
    EXPECT_GT(p.eccBytes, 0u);
    EXPECT_GT(p.metadataCopyBytes, 0u);

    const fs::path encrypted = folder.path() / "encrypted.oxa";
    // Encryption authenticates the archive but does not mark it as protected.
    encryption::encryptArchive(plain, encrypted, *options.password, options, {}, nullptr);
    const Result e = readAnyArchive(encrypted, nullptr, options, {}, nullptr);
    EXPECT_TRUE(e.authenticated);
    EXPECT_FALSE(e.isProtected);
    EXPECT_EQ(e.archiveBytes, fs::file_size(encrypted));
    EXPECT_EQ(e.encryptionOverhead, fs::file_size(encrypted) - fs::file_size(plain));
    EXPECT_EQ(e.sourceDigest, direct.sourceDigest);

    const fs::path both = folder.path() / "both.oxa";
    // Protecting an encrypted archive uses the metadata ranges computed from the plain archive.
    protection::protectEncryptedArchive(encrypted, both, encryption::encryptedMetadataRanges(plain, options), options,
                                        {}, nullptr);
    const fs::path out = folder.path() / "out";
    fs::create_directory(out);
    // Both layers are peeled, and a restore through them writes the original content.
    const Result b = readAnyArchive(both, &out, options, {}, nullptr);
    EXPECT_TRUE(b.authenticated);
    EXPECT_TRUE(b.isProtected);
    EXPECT_EQ(b.archiveBytes, fs::file_size(both));
    EXPECT_EQ(b.encryptionOverhead, fs::file_size(encrypted) - fs::file_size(plain));
    EXPECT_EQ(direct_test::readFile(out / "raw.bin"), rawContent());
    // No ".oxa-work-" folder is left behind after the reads.
    EXPECT_FALSE(hasWorkDirectory(work));

    // Without a password, before any work folder is made.
    Options noPassword;
    noPassword.workFolder = work;
    EXPECT_EQ(messageOf([&] { readAnyArchive(encrypted, nullptr, noPassword, {}, nullptr); }),
              "Dieses Archiv benoetigt ein Passwort.");
    EXPECT_FALSE(hasWorkDirectory(work));

    Options missingWork = options;
    missingWork.workFolder = folder.path() / "no-such-folder";
    // A missing work folder is refused, with a message that names the layer being peeled.
    EXPECT_EQ(messageOf([&] { readAnyArchive(protectedFile, nullptr, missingWork, {}, nullptr); }),
              "Arbeitsordner fuer Schutzpruefung fehlt.");
    EXPECT_EQ(messageOf([&] { readAnyArchive(encrypted, nullptr, missingWork, {}, nullptr); }),
              "Arbeitsordner fuer Entschluesselung fehlt.");
}

// Layers nest in one order and at most once: a decrypted archive that is
// itself encrypted or protected is refused as soon as the outer layer has been
// decrypted completely, before any of it is read, as a verification and as a
// restore (which leaves the destination empty). The public operations reword
// this refusal in confidential mode, so the text is checked here.
TEST(ReadAnyArchive, NestedEncryptionIsRefusedAfterTheFirstDecryption) {
    // The inner archive is made first and then encrypted once more as the outer one.
    LayerSetup setup("nested-encryption");
    const TempFolder& folder = setup.folder;
    const fs::path& work = setup.work;
    const fs::path& plain = setup.plain;
    const Options& options = setup.options;

    struct Case {
        const char* label;
        std::function<void(const fs::path& inner)> makeInner;
    };
    const std::vector<Case> cases = {
        {"encrypted inside encrypted",
         [&](const fs::path& inner) {
             encryption::encryptArchive(plain, inner, *options.password, options, {}, nullptr);
         }},
        {"protected inside encrypted",
         [&](const fs::path& inner) { protection::protectNativeArchive(plain, inner, options, {}, nullptr); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dir = folder.path() / std::to_string(index++);
        fs::create_directory(dir);
        c.makeInner(dir / "inner.oxa");
        const fs::path outer = dir / "outer.oxa";
        // The outer layer always encrypts whatever inner file the case produced.
        encryption::encryptArchive(dir / "inner.oxa", outer, *options.password, options, {}, nullptr);

        std::vector<Progress> reports;
        // Every progress report is kept, so the test can show that only decryption took place.
        const ProgressCallback record = [&](const Progress& p) { reports.push_back(p); };
        EXPECT_EQ(messageOf([&] { readAnyArchive(outer, nullptr, options, record, nullptr); }),
                  "Verschachtelte Verschluesselung wird abgelehnt.");
        // The outer layer was decrypted to its end; nothing else was started.
        ASSERT_FALSE(reports.empty());
        for (const Progress& p : reports) EXPECT_EQ(p.stage, static_cast<std::int32_t>(ProgressStage::decrypt));
        // The last report's done and total both equal the size of the inner file, which is what
        // decrypting the outer layer produces.
        EXPECT_EQ(reports.back().done, fs::file_size(dir / "inner.oxa"));
        EXPECT_EQ(reports.back().total, fs::file_size(dir / "inner.oxa"));
        EXPECT_FALSE(hasWorkDirectory(work));

        const fs::path destination = dir / "out";
        fs::create_directory(destination);
        EXPECT_EQ(messageOf([&] { readAnyArchive(outer, &destination, options, {}, nullptr); }),
                  "Verschachtelte Verschluesselung wird abgelehnt.");
        // A restore refused this way leaves the destination empty.
        EXPECT_TRUE(fs::is_empty(destination));
        // The decrypted copy does not survive the refusal.
        EXPECT_FALSE(hasWorkDirectory(work));
    }
}

}  // namespace
}  // namespace oxa

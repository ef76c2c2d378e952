// Deduplicated containers: one mutation table over every header, metadata,
// reference and pack check (each run as verification and as a restore, which
// must have made nothing for a refused archive), accepted edge cases across
// versions 2 to 11, restore of files, empty files and folders, the work
// folder's place and the free-space needs, refusal of staged entry kinds,
// the dispatch of readAnyArchive and cancellation.
#include "engine/dedup_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/records.h"
#include "engine/archive_reader.h"
#include "engine/dedup_container.h"
#include "engine/entry_paths.h"
#include "engine/pack_head.h"
#include "engine/operations.h"
#include "base/pool.h"
#include "support/error_message.h"
#include "support/pool_context.h"
#include "support/test_files.h"
#include "support/tree_snapshot.h"
#include "tests/engine/dedup_archive_builder.h"
#include "tests/engine/name_key_hook.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using dedup_test::BuiltDedupArchive;
using dedup_test::BuiltPack;
using dedup_test::Bytes;
using test::TempFolder;

// Builds the 3000 bytes once, on the first call, because the static is initialised a single time;
// later calls return the same buffer. Byte i is the phrase character at i % 18, so byte 20 is the
// phrase's character 2. The repeat lets a.txt and b.txt share their two chunks of 1000 and 2000
// bytes.
const Bytes& textContent() {
    static const Bytes bytes = [] {
        Bytes b(3000);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<std::uint8_t>("lorem ipsum dolor "[i % 18]);
        return b;
    }();
    return bytes;
}
// 100 bytes from test::randomBytes with the argument 7, made once and kept, so every archive the
// tests build holds the same raw.bin content.
const Bytes& rawContent() {
    static const Bytes bytes = test::randomBytes(100, 7);
    return bytes;
}

// docs/ with a.txt and b.txt (the same 3000 bytes in chunks of 1000 and
// 2000, stored once), raw.bin (one chunk of 100 bytes), zero (empty), empty/.
// 6 entries, 4 files, 2 directories, original 6100, pool 3100, 3 chunks,
// 5 references.
BuiltDedupArchive baseArchive(unsigned version = 2) {
    // Only the version is set here; all other header fields keep the builder's defaults. Mutations
    // override those defaults one at a time.
    BuiltDedupArchive a;
    a.version = version;
    // Entries are added in this call order, and the mutation table indexes into it: entries[0] is
    // docs, entries[1] is docs/a.txt and entries[3] is raw.bin. Each parent comes before its
    // children, so the reader's parent check passes.
    a.directory("docs", 1600000000)
        .file("docs/a.txt", textContent(), {1000, 2000}, 1600000100)
        .file("docs/b.txt", textContent(), {1000, 2000}, 1600000150)
        .file("raw.bin", rawContent(), {}, 1600000200)
        .file("zero", {}, {}, 1600000250)
        .directory("empty", 1600000300);
    return a;
}

// Returns the text of a std::exception thrown by run. A run that throws nothing gives an empty
// string, which the temporary-folder check compares against.
std::string messageOf(const std::function<void()>& run) { return test::messageOf<std::exception>(run); }

using test::treeNames;

// Builds and serialises a fresh base archive on each call. Sizes therefore follow any change to
// the builder without a stored constant.
std::uint64_t baseSize() { return baseArchive().serialize().size(); }
std::uint64_t baseMetadataSize() { return baseArchive().metadata().size(); }

// One row of the refusal table: mutate edits the archive builder and/or the options before the
// archive is written. The same message is expected from verification and from a restore.
struct Mutation {
    const char* label;
    std::function<void(BuiltDedupArchive&, Options&)> mutate;
    std::string message;
    // Relative paths under the restore destination. It is empty for every check that fires before
    // content is written.
    std::set<std::string> createdBefore;  // what a restore made before the refusal
};

const std::set<std::string> kNothing{};
// Several checks share one exact message text, so any wording change in the reader must be made in
// these constants too.
const std::string kVersionRule = "Nicht unterstuetzte Archiv-/Codec-Version oder Optionen.";
const std::string kCdc = "Nicht unterstuetzte OXA-CDC-Regeln.";
const std::string kLimit = "OXA-2 ueberschreitet ein konfiguriertes Sicherheitslimit.";
const std::string kImplausible = "Unplausible OXA-2-Groessen oder Zaehler.";
const std::string kChunkRule = "Ungueltige Chunk-Laenge oder Poolgrenze.";
const std::string kBadEntry = "Ungueltiger OXA-2-Dateieintrag.";
const std::string kTimeOrDirectory = "Ungueltiger Zeitstempel/Verzeichniseintrag.";
const std::string kDataLength = "Formatdatei ueberschreitet Limit oder Groessengrenze.";
const std::string kEndChecks = "OXA-2-Dateiliste, Verweiszahl oder Originalsumme stimmt nicht.";
const std::string kPackHead = "Ungueltiger OXA-Paketkopf.";

// The most packs the header may claim for the base archive's file size.
std::uint64_t packBound() { return (baseSize() - kMinDedupArchiveBytes) / kPackHeadBytes; }

// Claims totalPacks packs: full 1 MiB pool packs beside the one metadata pack.
void claimPacks(BuiltDedupArchive& a, std::uint64_t totalPacks) {
    // One of the claimed packs is the metadata pack, so pool packs are totalPacks − 1, each a full
    // 1 MiB. For example, totalPacks 5 gives 4 pool packs and a 4 MiB pool.
    a.poolPacks = totalPacks - 1;
    a.poolBytes = (totalPacks - 1) * kPackSize1MiB;
    // Adds the base archive's 6100 original bytes on top of the claimed pool, so the pool never
    // exceeds the original. That keeps the plausibility check from refusing before the pack-count
    // bound is tested.
    a.originalBytes = *a.poolBytes + 6100;
}

// A kind-2 entry "fmt" of the given size whose references cover 10 bytes.
void addFormatEntry(BuiltDedupArchive& a, std::uint64_t size) { a.staged(2, "fmt", size, Bytes(10, 'f')); }

// Built once as a function-local static and shared by the sequential and pool-backed runs. Within
// each group the rows follow the order in which the reader checks, so each row can only trip its
// own check.
const std::vector<Mutation>& mutations() {
    static const std::vector<Mutation> table = {
        // Header, in check order.
        {"file below 200 bytes", [](BuiltDedupArchive& a, Options&) { a.cutTo = 199; },
         "Datei ist zu klein fuer OXA-2.", kNothing},
        {"magic of version 1", [](BuiltDedupArchive& a, Options&) { a.magic = containerMagic(1); },
         "Kein unterstuetztes OXA-2-bis-OXA-11-Archiv.", kNothing},
        {"magic of a version 12",
         [](BuiltDedupArchive& a, Options&) {
             // The label's version-12 magic, written out literally because no helper builds it. It
             // must meet the same refusal as the version-1 magic.
             a.magic = ContainerTag{'O', 'X', 'A', 'C', 0x0D, 0x0A, 0x1A, 0x0A};
         },
         "Kein unterstuetztes OXA-2-bis-OXA-11-Archiv.", kNothing},
        {"header digest", [](BuiltDedupArchive& a, Options&) { a.headerDigest = Digest{}; },
         "OXA-2-Archivkopf ist beschaedigt.", kNothing},
        {"version field 3 behind magic 2", [](BuiltDedupArchive& a, Options&) { a.versionField = 3; },
         kVersionRule, kNothing},
        {"first fixed field 0", [](BuiltDedupArchive& a, Options&) { a.fixedField1 = 0; }, kVersionRule,
         kNothing},
        {"second fixed field 2", [](BuiltDedupArchive& a, Options&) { a.fixedField2 = 2; }, kVersionRule,
         kNothing},
        {"version 5 with structured savings",
         [](BuiltDedupArchive& a, Options&) {
             // Version 5 with a nonzero savings field trips the version rule. Version 6 with
             // savings is accepted up to the header sums, as the savings rows below show.
             a.version = 5;
             a.structuredSavings = 1;
         },
         kVersionRule, kNothing},
        {"pack size 2 MiB", [](BuiltDedupArchive& a, Options&) { a.packSize = 0x200000; },
         "Ungueltige Paketgroesse.", kNothing},
        {"chunking rule 2", [](BuiltDedupArchive& a, Options&) { a.chunking[0] = 2; }, kCdc, kNothing},
        {"minimum chunk 4096", [](BuiltDedupArchive& a, Options&) { a.chunking[1] = 4096; }, kCdc, kNothing},
        {"mask switch 8191", [](BuiltDedupArchive& a, Options&) { a.chunking[2] = 8191; }, kCdc, kNothing},
        {"maximum chunk 131072", [](BuiltDedupArchive& a, Options&) { a.chunking[3] = 131072; }, kCdc,
         kNothing},
        {"entries above maxEntries", [](BuiltDedupArchive&, Options& o) { o.maxEntries = 5; }, kLimit,
         kNothing},
        {"original above maxTotalBytes", [](BuiltDedupArchive&, Options& o) { o.maxTotalBytes = 6099; },
         kLimit, kNothing},
        {"chunks above maxUniqueChunks", [](BuiltDedupArchive&, Options& o) { o.maxUniqueChunks = 2; },
         kLimit, kNothing},
        {"references above maxReferences", [](BuiltDedupArchive&, Options& o) { o.maxReferences = 4; },
         kLimit, kNothing},
        {"metadata above maxMetadataBytes",
         [](BuiltDedupArchive&, Options& o) { o.maxMetadataBytes = baseMetadataSize() - 1; }, kLimit,
         kNothing},
        {"metadata one byte beyond the memory plan",
         [](BuiltDedupArchive&, Options& o) { o.usableMemory = baseMetadataSize() - 1; }, kLimit, kNothing},
        {"memory plan above a metadata limit that refuses",
         [](BuiltDedupArchive&, Options& o) {
             // A huge memory plan does not lift the explicit metadata limit. The smaller bound
             // still refuses, with the same limit message.
             o.usableMemory = 1ull << 40;
             o.maxMetadataBytes = baseMetadataSize() - 1;
         },
         kLimit, kNothing},
        {"pool above original", [](BuiltDedupArchive& a, Options&) { a.poolBytes = 6101; }, kImplausible,
         kNothing},
        {"savings above original minus pool",
         [](BuiltDedupArchive& a, Options&) {
             // Original 6100 minus pool 3100 leaves 3000 bytes that deduplication can save, so
             // 3001 is one byte too many.
             a.version = 6;
             a.structuredSavings = 3001;
         },
         kImplausible, kNothing},
        {"chunks above pool", [](BuiltDedupArchive& a, Options&) { a.uniqueChunks = 3101; }, kImplausible,
         kNothing},
        {"references above original", [](BuiltDedupArchive& a, Options&) { a.references = 6101; },
         kImplausible, kNothing},
        {"chunks above references", [](BuiltDedupArchive& a, Options&) { a.uniqueChunks = 6; }, kImplausible,
         kNothing},
        {"files above entries", [](BuiltDedupArchive& a, Options&) { a.files = 7; }, kImplausible, kNothing},
        {"directories not entries minus files", [](BuiltDedupArchive& a, Options&) { a.directories = 3; },
         kImplausible, kNothing},
        {"no chunks for a pool", [](BuiltDedupArchive& a, Options&) { a.uniqueChunks = 0; }, kImplausible,
         kNothing},
        {"no references for content", [](BuiltDedupArchive& a, Options&) { a.references = 0; }, kImplausible,
         kNothing},
        {"references without content",
         [](BuiltDedupArchive& a, Options&) {
             // Zero original bytes, pool, pool packs and chunks keep every other sum consistent.
             // Only the header's 5 references remain, and with no content those are implausible.
             a.originalBytes = 0;
             a.poolBytes = 0;
             a.poolPacks = 0;
             a.uniqueChunks = 0;
         },
         kImplausible, kNothing},
        {"pool packs 2", [](BuiltDedupArchive& a, Options&) { a.poolPacks = 2; }, kImplausible, kNothing},
        {"metadata packs 0", [](BuiltDedupArchive& a, Options&) { a.metadataPacks = 0; }, kImplausible,
         kNothing},
        {"metadata below 12 bytes", [](BuiltDedupArchive& a, Options&) { a.metadataBytes = 11; },
         "Metadaten sind zu klein fuer die Chunk-Tabelle.", kNothing},
        {"chunk table beyond the metadata",
         [](BuiltDedupArchive& a, Options&) { a.metadataBytes = 12 + 4 * 3 - 1; },
         "Metadaten sind zu klein fuer die Chunk-Tabelle.", kNothing},
        {"entries beyond the metadata room",
         [](BuiltDedupArchive& a, Options&) {
             // The room is the metadata left after a fixed 24 bytes. room / 22 + 1 entries cannot
             // fit when each record takes at least 22 bytes.
             const std::uint64_t room = baseMetadataSize() - 24;
             a.entryCount = room / 22 + 1;
             // Directories are raised with the entry count, minus the 4 files, so entries = files
             // + directories still holds. The metadata-length check is therefore the one that
             // fires.
             a.directories = room / 22 + 1 - 4;
         },
         "Unplausible Metadatenlaenge.", kNothing},
        {"references beyond the metadata room",
         [](BuiltDedupArchive& a, Options&) { a.references = baseMetadataSize() - 24 + 1; },
         "Unplausible Metadatenlaenge.", kNothing},
        {"packs beyond the file size",
         [](BuiltDedupArchive& a, Options&) {
             // 30 pool packs of 1 MiB against a 30 MiB pool and a 40 MiB original keep the sizes
             // plausible. The archive file is only a few kilobytes, so the pack count cannot fit
             // it.
             a.originalBytes = 40u << 20;
             a.poolBytes = 30u << 20;
             a.poolPacks = 30;
         },
         "Zu viele Pakete fuer die Archivgroesse.", kNothing},
        // At the bound the header passes and the pack reader finds the first
        // pool pack shorter than the claimed pool; one pack more is refused.
        {"packs exactly at the file size bound",
         [](BuiltDedupArchive& a, Options&) { claimPacks(a, packBound()); }, kPackHead, kNothing},
        {"one pack above the file size bound",
         [](BuiltDedupArchive& a, Options&) { claimPacks(a, packBound() + 1); },
         "Zu viele Pakete fuer die Archivgroesse.", kNothing},
        // Packs and the trailer.
        {"pool pack of method 2 in version 2",
         [](BuiltDedupArchive& a, Options&) {
             // Only the first pool pack's method field changes. In a version-2 archive, method 2
             // is refused by the pack-head check.
             a.editPoolPacks = [](std::vector<BuiltPack>& p) { p[0].method = 2; };
         },
         kPackHead, kNothing},
        {"metadata pack raw length one short",
         [](BuiltDedupArchive& a, Options&) {
             // The metadata pack claims one byte less raw data than the metadata holds, which the
             // pack-head check refuses.
             a.editMetadataPacks = [](std::vector<BuiltPack>& p) { p[0].rawLength -= 1; };
         },
         kPackHead, kNothing},
        {"pool pack digest",
         [](BuiltDedupArchive& a, Options&) {
             // Flips one bit of the stored pool-pack digest. The pack content itself is unchanged,
             // so only the digest comparison fails.
             a.editPoolPacks = [](std::vector<BuiltPack>& p) { p[0].digest[3] ^= 1; };
         },
         "OXA-Paketpruefsumme stimmt nicht.", kNothing},
        {"trailer digest", [](BuiltDedupArchive& a, Options&) { a.trailerDigest = Digest{}; },
         "SHA-256 des gesamten Archivs stimmt nicht. Archiv beschaedigt.", kNothing},
        {"end marker of version 3",
         [](BuiltDedupArchive& a, Options&) { a.endMarker = containerEndMarker(3); },
         "Ungueltiges Archivende oder angehaengte Fremddaten.", kNothing},
        {"byte after the trailer", [](BuiltDedupArchive& a, Options&) { a.appended = {0}; },
         "Ungueltiges Archivende oder angehaengte Fremddaten.", kNothing},
        {"cut inside the trailer", [](BuiltDedupArchive& a, Options&) { a.cutTo = baseSize() - 1; },
         "Archiv ist abgeschnitten.", kNothing},
        {"cut inside the metadata payload", [](BuiltDedupArchive& a, Options&) { a.cutTo = baseSize() - 41; },
         "Archiv ist abgeschnitten.", kNothing},
        // Metadata tag and chunk table.
        {"tag of version 6 in version 2",
         [](BuiltDedupArchive& a, Options&) {
             a.tag = std::array<std::uint8_t, 4>{'M', 'T', 'A', '3'};
         },
         "Ungueltige OXA-2-Metadatenkennung.", kNothing},
        {"chunk count 2", [](BuiltDedupArchive& a, Options&) { a.chunkCount = 2; },
         "Ungueltige OXA-2-Metadatenkennung.", kNothing},
        {"chunk length 0",
         [](BuiltDedupArchive& a, Options&) {
             // A zero-length chunk is refused by the chunk rule, even though the remaining lengths
             // still sum towards the pool.
             a.chunkLengths = std::vector<std::uint32_t>{0, 2000, 100};
         },
         kChunkRule, kNothing},
        {"chunk length 65537",
         [](BuiltDedupArchive& a, Options&) {
             // 65537 is one byte over the 64 KiB chunk cap, but here it also exceeds the 3100-byte
             // pool. The next row separates the two causes.
             a.chunkLengths = std::vector<std::uint32_t>{65537, 2000, 100};
         },
         kChunkRule, kNothing},
        // A pool longer than 64 KiB: only the chunk rule refuses 65537.
        {"chunk length 65537 in a pool of 73100",
         [](BuiltDedupArchive& a, Options&) { a.file("big", test::randomBytes(70000, 9), {65537}); },
         kChunkRule, kNothing},
        {"chunk length beyond the pool",
         [](BuiltDedupArchive& a, Options&) {
             // 1000 + 2000 + 101 = 3101 bytes, one past the 3100-byte pool, so the third chunk
             // crosses the pool boundary.
             a.chunkLengths = std::vector<std::uint32_t>{1000, 2000, 101};
         },
         kChunkRule, kNothing},
        {"chunk lengths short of the pool",
         [](BuiltDedupArchive& a, Options&) {
             // 1000 + 2000 + 99 = 3099 bytes, which leaves the pool's last byte without a chunk.
             // This is a separate message from the boundary rule.
             a.chunkLengths = std::vector<std::uint32_t>{1000, 2000, 99};
         },
         "Chunk-Tabelle deckt den Datenpool nicht exakt ab.", kNothing},
        // Entry records.
        {"kind 2 in version 2",
         [](BuiltDedupArchive& a, Options&) {
             // a.txt becomes kind 2 in version 2, above the highest kind version 2 allows.
             a.entries[1].kind = 2;
             // The savings field is set to zero so the version rule for savings cannot fire first;
             // the entry check is the one tested.
             a.structuredSavings = 0;
         },
         kBadEntry, kNothing},
        {"kind 3 in version 6",
         [](BuiltDedupArchive& a, Options&) {
             a.version = 6;
             a.staged(3, "model.bin", 20, Bytes(10, 'm'));
         },
         kBadEntry, kNothing},
        {"kind 8 in version 11",
         [](BuiltDedupArchive& a, Options&) {
             a.version = 11;
             a.entries[0].kind = 8;
         },
         kBadEntry, kNothing},
        {"name length 0", [](BuiltDedupArchive& a, Options&) { a.entries[0].nameLength = 0; }, kBadEntry,
         kNothing},
        {"name length 32768", [](BuiltDedupArchive& a, Options&) { a.entries[0].nameLength = 32768; },
         kBadEntry, kNothing},
        {"unsafe name", [](BuiltDedupArchive& a, Options&) { a.entries[0].name = "do:cs"; },
         "Unsicheres Zeichen im Archivpfad: do:cs", kNothing},
        {"terminal controls in a name",
         [](BuiltDedupArchive& a, Options&) { a.entries[0].name = "do\x1B[2J\x1B]0;t\x07" "cs"; },
         "Unsicheres Zeichen im Archivpfad: do\\x1B[2J\\x1B]0;t\\x07" "cs", kNothing},
        {"names differing only in ASCII case",
         [](BuiltDedupArchive& a, Options&) { a.file("RAW.BIN", rawContent()); },
         "Doppelter Archivpfad: RAW.BIN", kNothing},
        {"directory differing only in ASCII case",
         [](BuiltDedupArchive& a, Options&) { a.directory("Docs"); }, "Doppelter Archivpfad: Docs", kNothing},
        {"parent missing", [](BuiltDedupArchive& a, Options&) { a.file("nodir/x", {}); },
         "Elternverzeichnis fehlt im Archiv: nodir/x", kNothing},
        {"parent missing behind a right-to-left override",
         [](BuiltDedupArchive& a, Options&) { a.file("no\xE2\x80\xAE" "dir/x", {}); },
         "Elternverzeichnis fehlt im Archiv: no\\u{202E}dir/x", kNothing},
        {"parent is a file", [](BuiltDedupArchive& a, Options&) { a.file("raw.bin/x", {}); },
         "Elternverzeichnis fehlt im Archiv: raw.bin/x", kNothing},
        {"time one second before 1900",
         [](BuiltDedupArchive& a, Options&) { a.entries[0].mtime = -2208988801LL; }, kTimeOrDirectory,
         kNothing},
        {"time one second after 2200",
         [](BuiltDedupArchive& a, Options&) { a.entries[3].mtime = 7258118401LL; }, kTimeOrDirectory,
         kNothing},
        {"directory with a size",
         [](BuiltDedupArchive& a, Options&) {
             // The directory docs claims 1 byte. The original is raised to 6101 so the sums still
             // agree and the directory rule fires.
             a.entries[0].size = 1;
             // Without this raise, the size-sum check would refuse first.
             a.originalBytes = 6101;
         },
         kTimeOrDirectory, kNothing},
        {"size above the rest of the original",
         [](BuiltDedupArchive& a, Options&) { a.originalBytes = 6099; },
         "Dateigroesse ueberschreitet Archivsumme.", kNothing},
        {"data length 0",
         [](BuiltDedupArchive& a, Options&) {
             a.version = 6;
             addFormatEntry(a, 100);
             a.entries.back().dataLength = 0;
             // Savings of 90 = size 100 − 10 stored bytes, so the header's savings sum matches and
             // the data-length rule is what refuses.
             a.structuredSavings = 90;
         },
         kDataLength, kNothing},
        {"data length equal to the size",
         [](BuiltDedupArchive& a, Options&) {
             // Size 10 with 10 stored bytes gives data length equal to size, which the data-length
             // rule refuses.
             a.version = 6;
             addFormatEntry(a, 10);
         },
         kDataLength, kNothing},
        {"format file one byte above 512 MiB",
         [](BuiltDedupArchive& a, Options&) {
             // One byte over the format-file cap; the rule is the same data-length message as the
             // two rows above.
             a.version = 6;
             addFormatEntry(a, kMaxFormatFileBytes + 1);
         },
         kDataLength, kNothing},
        // References.
        {"reference beyond the header's count", [](BuiltDedupArchive& a, Options&) { a.references = 4; },
         "Zu viele Wiederherstellungsverweise.", kNothing},
        {"reference outside the chunk table",
         [](BuiltDedupArchive& a, Options&) { a.entry("raw.bin").references = {3}; },
         "Blockverweis liegt ausserhalb der Chunk-Tabelle.", kNothing},
        {"huge reference outside the chunk table",
         [](BuiltDedupArchive& a, Options&) { a.entry("raw.bin").references = {UINT64_MAX}; },
         "Blockverweis liegt ausserhalb der Chunk-Tabelle.", kNothing},
        {"chunk longer than the rest of the file",
         [](BuiltDedupArchive& a, Options&) { a.entry("raw.bin").references = {1}; },
         "Blockverweis ueberschreitet die Dateigroesse.", kNothing},
        {"reference of eleven bytes",
         [](BuiltDedupArchive& a, Options&) {
             // Nine 0xFF bytes each carry 7 value bits with the continuation flag, 63 bits in all.
             // The final 0x02 lands at bit 64 and overflows a 64-bit reference.
             a.entry("raw.bin").referenceBytes =
                 Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
         },
         "Ueberlauf im Blockverweis.", kNothing},
        {"non-canonical reference",
         [](BuiltDedupArchive& a, Options&) {
             // 0x82 0x00 encodes 2 with a redundant trailing zero group. The single byte 0x02 is
             // the only canonical form, so the reader refuses the two-byte form.
             a.entry("raw.bin").referenceBytes = Bytes{0x82, 0x00};
         },
         "Nicht kanonischer Blockverweis.", kNothing},
        // End checks.
        {"byte after the last record", [](BuiltDedupArchive& a, Options&) { a.metadataTail = {0}; },
         kEndChecks, kNothing},
        {"original one above the sizes", [](BuiltDedupArchive& a, Options&) { a.originalBytes = 6101; },
         kEndChecks, kNothing},
        {"references one above those read", [](BuiltDedupArchive& a, Options&) { a.references = 6; },
         kEndChecks, kNothing},
        {"files and directories swapped by one",
         [](BuiltDedupArchive& a, Options&) {
             // Files and directories still sum to the 6 entries and pass the header checks. Only
             // the count taken while reading records disagrees.
             a.files = 5;
             a.directories = 1;
         },
         kEndChecks, kNothing},
        {"savings without a staged entry",
         [](BuiltDedupArchive& a, Options&) {
             // Version 6 accepts the savings field in the header, but with no staged entry the end
             // check expects savings of 0.
             a.version = 6;
             a.structuredSavings = 1;
         },
         kEndChecks, kNothing},
        {"record beyond the metadata",
         [](BuiltDedupArchive& a, Options&) {
             // Seven entries with three directories keep entries = files + directories. The
             // seventh record would have to be read past the real metadata, which the work-data
             // access check refuses.
             a.entryCount = 7;
             a.directories = 3;
         },
         "Ungueltiger Zugriff auf Arbeitsdaten.", kNothing},
        // Content: the only check that runs after files were made.
        {"file digest",
         [](BuiltDedupArchive& a, Options&) { a.entry("docs/a.txt").fileDigest[0] ^= 1; },
         "SHA-256-Dateipruefung fehlgeschlagen: docs/a.txt",
         {"docs", "docs/a.txt"}},
        {"file digest of the deduplicated copy",
         [](BuiltDedupArchive& a, Options&) { a.entry("docs/b.txt").fileDigest[31] ^= 0x80; },
         "SHA-256-Dateipruefung fehlgeschlagen: docs/b.txt",
         {"docs", "docs/a.txt", "docs/b.txt"}},
    };
    // Returned by reference. Callers iterate it read-only and apply each mutate to their own fresh
    // builder.
    return table;
}

// A null destination pointer makes readArchiveV2 verify only. The counts read back equal the ones
// baseArchive's comment derives.
TEST(DedupReader, BaseArchiveIsValid) {
    TempFolder folder("dedup-base");
    const fs::path archive = folder / "base.oxa";
    const BuiltDedupArchive built = baseArchive();
    built.writeTo(archive);
    const Result result = readArchiveV2(archive, nullptr, Options{}, {}, nullptr);
    EXPECT_TRUE(result.verified);
    EXPECT_TRUE(result.deduplicated);
    EXPECT_EQ(result.containerVersion, 2);
    EXPECT_EQ(result.fileCount, 4u);
    EXPECT_EQ(result.directoryCount, 2u);
    EXPECT_EQ(result.originalBytes, 6100u);
    EXPECT_EQ(result.uniqueBytes, 3100u);
    // Reused bytes are original minus pool: 6100 − 3100 = 3000, the second copy of the text.
    EXPECT_EQ(result.reusedBytes, 3000u);
    EXPECT_EQ(result.uniqueChunks, 3u);
    EXPECT_EQ(result.references, 5u);
    EXPECT_EQ(result.metadataBytes, built.metadata().size());
    EXPECT_EQ(result.archiveBytes, fs::file_size(archive));
    // One pool pack holds all 3100 pool bytes and one metadata pack holds the metadata. Stored and
    // coded packs together make 2.
    EXPECT_EQ(result.storedPacks + result.codedPacks, 2u);
    // Everything in the file except 200 bytes is pack data, counted either as pool or as metadata.
    EXPECT_EQ(result.poolPackedBytes + result.metadataPackedBytes, fs::file_size(archive) - 200);

    // The source digest: records and file digests in order, every file kind
    // hashed as a file.
    Sha256 expected;
    // The expected source digest feeds each entry's record in archive order into one SHA-256. Each
    // file is followed by the digest of its content; directories add only their record.
    const Digest text = sha256(textContent().data(), textContent().size());
    const Digest raw = sha256(rawContent().data(), rawContent().size());
    const Digest none = sha256(nullptr, 0);
    hashEntryRecord(expected, "docs", true, 0, 1600000000);
    hashEntryRecord(expected, "docs/a.txt", false, 3000, 1600000100);
    expected.update(text.data(), text.size());
    hashEntryRecord(expected, "docs/b.txt", false, 3000, 1600000150);
    expected.update(text.data(), text.size());
    hashEntryRecord(expected, "raw.bin", false, 100, 1600000200);
    expected.update(raw.data(), raw.size());
    hashEntryRecord(expected, "zero", false, 0, 1600000250);
    // The empty file still contributes a content digest, the SHA-256 of zero bytes.
    expected.update(none.data(), none.size());
    hashEntryRecord(expected, "empty", true, 0, 1600000300);
    EXPECT_EQ(result.sourceDigest, toHex(sha256Final(expected)));
}

// The product's header builder and the test builder agree byte for byte, and
// the reader takes every field back.
TEST(DedupContainer, HeaderBuilderMatchesTheLayout) {
    const BuiltDedupArchive built = baseArchive();
    Options options;
    // With enhanced off, the builder writes version 2. With it on, it writes version 11, as
    // checked below.
    options.enhanced = false;  // version 2
    options.packSize = kPackSize1MiB;
    Result result;
    result.originalBytes = 6100;
    result.uniqueBytes = 3100;
    result.uniqueChunks = 3;
    result.references = 5;
    result.metadataBytes = built.metadata().size();
    result.fileCount = 4;
    result.directoryCount = 2;
    const std::vector<std::uint8_t> header = buildHeaderV2(options, 6, result);
    EXPECT_EQ(header, built.header());

    const std::uint64_t fileSize = built.serialize().size();
    // The serialised file size is passed so the pack-count-for-file-size check in parseDedupHeader
    // has a real bound.
    const DedupHeader parsed = parseDedupHeader(header.data(), fileSize, options);
    EXPECT_EQ(parsed.version, 2u);
    EXPECT_EQ(parsed.packSize, kPackSize1MiB);
    EXPECT_EQ(parsed.entryCount, 6u);
    EXPECT_EQ(parsed.originalBytes, 6100u);
    EXPECT_EQ(parsed.poolBytes, 3100u);
    EXPECT_EQ(parsed.uniqueChunks, 3u);
    EXPECT_EQ(parsed.references, 5u);
    // packCount rounds up: a 3100-byte pool needs one 1 MiB pack.
    EXPECT_EQ(parsed.poolPacks, 1u);
    EXPECT_EQ(parsed.metadataBytes, result.metadataBytes);
    EXPECT_EQ(parsed.metadataPacks, 1u);
    EXPECT_EQ(parsed.files, 4u);
    EXPECT_EQ(parsed.directories, 2u);
    EXPECT_EQ(parsed.structuredSavings, 0u);

    // The version follows the options: every stage on gives version 11.
    options.enhanced = true;
    result.structuredSavings = 7;
    const std::vector<std::uint8_t> enhanced = buildHeaderV2(options, 6, result);
    EXPECT_EQ(containerVersionOfMagic(enhanced.data()), 11u);
    // Bytes 8 to 11 hold the version field little-endian, matching the magic's version.
    EXPECT_EQ(loadLE(&enhanced[8], 4), 11u);
    // Bytes 120 to 127 hold the structured-savings count, 7 here.
    EXPECT_EQ(loadLE(&enhanced[120], 8), 7u);
    // Cases: 0 bytes take 0 packs, exactly one pack size takes 1, and one byte more takes 2.
    EXPECT_EQ(packCount(0, kPackSize1MiB), 0u);
    EXPECT_EQ(packCount(kPackSize1MiB, kPackSize1MiB), 1u);
    EXPECT_EQ(packCount(kPackSize1MiB + 1, kPackSize1MiB), 2u);
    // For UINT64_MAX with 16 MiB packs the result is (UINT64_MAX >> 24) + 1. Rounding up by adding
    // the pack size first would wrap, so the result shows it is computed without that overflow.
    EXPECT_EQ(packCount(UINT64_MAX, kPackSize16MiB), (UINT64_MAX >> 24) + 1);
}

// Each mutation is run twice on its own archive: once verifying, once restoring into an empty
// folder. Both must throw the row's message.
TEST(DedupReader, MutationTable) {
    TempFolder folder("dedup-mutations");
    int index = 0;
    for (const Mutation& mutation : mutations()) {
        SCOPED_TRACE(mutation.label);
        // A fresh base archive per row, so no mutation leaks into the next.
        BuiltDedupArchive archive = baseArchive();
        Options options;
        mutation.mutate(archive, options);
        // A separate folder per row, so the tree check at the end sees only this row's files.
        const fs::path dir = folder / std::to_string(index++);
        fs::create_directory(dir);
        const fs::path file = dir / "m.oxa";
        archive.writeTo(file);
        // Verification path: a null destination.
        EXPECT_EQ(messageOf([&] { readArchiveV2(file, nullptr, options, {}, nullptr); }), mutation.message);

        const fs::path destination = dir / "out";
        fs::create_directory(destination);
        EXPECT_EQ(messageOf([&] { readArchiveV2(file, &destination, options, {}, nullptr); }),
                  mutation.message);
        // A restore may only leave what the row lists. For every row before the file-digest
        // checks, that is nothing.
        EXPECT_EQ(treeNames(destination), mutation.createdBefore);
        // The work directory goes with the call, also on failure.
        std::set<std::string> expected{"m.oxa", "out"};
        // The folder may hold only the archive, the destination and what the restore made; a
        // leftover work directory would show up as an extra name.
        for (const auto& name : mutation.createdBefore) expected.insert("out/" + name);
        EXPECT_EQ(treeNames(dir), expected);
    }
}

// Edits after serialisation, sealed again: the field check fires, not a digest.
TEST(DedupReader, ResealedByteEditsReachTheirCheck) {
    // dedup_test::reseal recomputes the seals after the byte edit, so the header and trailer
    // digests match again. Only the edited field's own check can refuse.
    TempFolder folder("dedup-reseal");
    struct Case {
        const char* label;
        std::size_t offset;
        std::uint8_t value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"version field", 8, 4, kVersionRule},
        {"pack size", 22, 0x20, "Ungueltige Paketgroesse."},
        {"minimum chunk length", 29, 0x10, kCdc},
        {"file count", 104, 9, kImplausible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from fresh serialised bytes, so only one byte differs from a valid
        // archive.
        Bytes bytes = baseArchive().serialize();
        bytes[c.offset] = c.value;
        dedup_test::reseal(bytes);
        const fs::path file = folder / "edited.oxa";
        test::writeFile(file, bytes);
        EXPECT_EQ(messageOf([&] { readArchiveV2(file, nullptr, Options{}, {}, nullptr); }), c.message);
    }
    // Without the seal the header digest is what fails.
    Bytes bytes = baseArchive().serialize();
    // The same version-field edit as the first case, but unsealed: the header digest check runs
    // before the field checks and refuses first.
    bytes[8] = 4;
    test::writeFile(folder / "unsealed.oxa", bytes);
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "unsealed.oxa", nullptr, Options{}, {}, nullptr); }),
              "OXA-2-Archivkopf ist beschaedigt.");
}

// Archives at the edge of what is allowed must verify. files, directories and packs are the counts
// the Result must report.
TEST(DedupReader, AcceptedEdgeCases) {
    TempFolder folder("dedup-accepted");
    struct Case {
        const char* label;
        std::function<BuiltDedupArchive()> build;
        std::uint64_t files;
        std::uint64_t directories;
        std::uint64_t packs;
    };
    // No entries still yield one pack, the metadata pack. The empty-file case likewise has no pool
    // pack, since its pool is empty.
    const std::vector<Case> cases = {
        {"no entries", [] { return BuiltDedupArchive{}; }, 0, 0, 1},
        {"only directories",
         [] {
             BuiltDedupArchive a;
             a.directory("a").directory("a/b");
             return a;
         },
         0, 2, 1},
        {"one empty file: no references, no pool packs",
         [] {
             BuiltDedupArchive a;
             a.file("zero", {});
             return a;
         },
         1, 0, 1},
        {"names differing in the case of a non-ASCII letter",
         [] {
             BuiltDedupArchive a;
             // É and é differ only in a non-ASCII case. Duplicate detection folds only ASCII case,
             // so both files are kept, and their two 1-byte pools fill one pool pack beside the
             // metadata pack.
             a.file("\xC3\xA9", {1}).file("\xC3\x89", {2});
             return a;
         },
         2, 0, 2},
        {"time bounds",
         [] {
             BuiltDedupArchive a;
             // These times sit exactly at the 1900 and 2200 bounds, one second inside what the
             // mutation table refuses.
             a.directory("old", -2208988800LL).file("late", {5}, {}, 7258118400LL);
             return a;
         },
         1, 1, 2},
        {"pool of 2.5 packs",
         [] {
             BuiltDedupArchive a;
             // Random content with coded packs off. The 0x280000-byte pool, 2.5 MiB, takes three
             // pool packs, plus one metadata pack: 4.
             a.allowCodedPacks = false;
             a.file("big", test::randomBytes(0x280000, 3));
             return a;
         },
         1, 0, 4},
        {"one-byte chunks",
         [] {
             BuiltDedupArchive a;
             // 300 one-byte chunks of the same byte. The file still fits in one pool pack beside
             // the metadata pack.
             a.file("f", Bytes(300, 'a'), std::vector<std::size_t>(300, 1));
             return a;
         },
         1, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = folder / "accepted.oxa";
        c.build().writeTo(file);
        const Result result = readArchiveV2(file, nullptr, Options{}, {}, nullptr);
        EXPECT_TRUE(result.verified);
        EXPECT_EQ(result.fileCount, c.files);
        EXPECT_EQ(result.directoryCount, c.directories);
        EXPECT_EQ(result.storedPacks + result.codedPacks, c.packs);
        // Every case writes the same file name, so it is removed before the next case.
        fs::remove(file);
    }
    // An archive with no entries has a source digest that is the SHA-256 of no input at all.
    test::writeFile(folder / "none.oxa", BuiltDedupArchive{}.serialize());
    EXPECT_EQ(readArchiveV2(folder / "none.oxa", nullptr, Options{}, {}, nullptr).sourceDigest,
              toHex(sha256(nullptr, 0)));
}

TEST(DedupReader, EveryVersionReadsItsOwnTag) {
    TempFolder folder("dedup-versions");
    // Index version − 2: versions 2 to 5 share tag character '2', 6 to 9 step from '3' to '6', and
    // 10 and 11 stay at '6'.
    const char expectedTags[] = {'2', '2', '2', '2', '3', '4', '5', '6', '6', '6'};
    for (unsigned version = 2; version <= 11; ++version) {
        SCOPED_TRACE(version);
        EXPECT_EQ(metadataTag(version)[3], expectedTags[version - 2]);
        std::string name = "v";
        name += std::to_string(version);
        const fs::path file = folder / (name + ".oxa");
        baseArchive(version).writeTo(file);
        // readAnyArchive must route each version to the deduplicated reader, which reports the
        // version it read.
        const Result result = readAnyArchive(file, nullptr, Options{}, {}, nullptr);
        EXPECT_TRUE(result.verified);
        EXPECT_EQ(result.containerVersion, static_cast<std::int32_t>(version));
        // v2.oxa is written in the loop's first pass, so all later versions compare against it.
        // The same entries must give the same source digest in every version.
        EXPECT_EQ(result.sourceDigest,
                  readArchiveV2(folder / "v2.oxa", nullptr, Options{}, {}, nullptr).sourceDigest);
    }
    // The highest kind allowed per version: 1 up to version 5, then 2, 3 and 4, and 7 from version
    // 9 on.
    EXPECT_EQ(highestEntryKind(2), 1);
    EXPECT_EQ(highestEntryKind(5), 1);
    EXPECT_EQ(highestEntryKind(6), 2);
    EXPECT_EQ(highestEntryKind(7), 3);
    EXPECT_EQ(highestEntryKind(8), 4);
    EXPECT_EQ(highestEntryKind(9), 7);
    EXPECT_EQ(highestEntryKind(11), 7);
}

TEST(DedupReader, RestoresFilesEmptyFilesFoldersAndTimes) {
    TempFolder folder("dedup-restore");
    const fs::path archive = folder / "base.oxa";
    baseArchive().writeTo(archive);
    const fs::path destination = folder / "out";
    fs::create_directory(destination);
    std::vector<std::int32_t> stages;
    // Each progress report's stage is recorded, to check the first and last stages.
    const Result result = readArchiveV2(
        archive, &destination, Options{}, [&](const Progress& p) { stages.push_back(p.stage); }, nullptr);
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(treeNames(destination),
              (std::set<std::string>{"docs", "docs/a.txt", "docs/b.txt", "raw.bin", "zero", "empty"}));
    EXPECT_EQ(test::readFile(destination / "docs/a.txt"), textContent());
    EXPECT_EQ(test::readFile(destination / "docs/b.txt"), textContent());
    EXPECT_EQ(test::readFile(destination / "raw.bin"), rawContent());
    EXPECT_TRUE(fs::is_regular_file(destination / "zero"));
    EXPECT_EQ(fs::file_size(destination / "zero"), 0u);
    EXPECT_TRUE(fs::is_directory(destination / "empty"));
    // Restored items carry the archive's modification times, directories included.
    EXPECT_EQ(fileTimeSeconds(destination / "docs"), 1600000000);
    EXPECT_EQ(fileTimeSeconds(destination / "docs/a.txt"), 1600000100);
    EXPECT_EQ(fileTimeSeconds(destination / "zero"), 1600000250);
    EXPECT_EQ(fileTimeSeconds(destination / "empty"), 1600000300);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), static_cast<std::int32_t>(ProgressStage::extract));
    EXPECT_EQ(stages.back(), static_cast<std::int32_t>(ProgressStage::done));
    // The restore's source digest must equal the one verification gives.
    EXPECT_EQ(result.sourceDigest, readArchiveV2(archive, nullptr, Options{}, {}, nullptr).sourceDigest);
}

// "a/" and "A/x" pass the case-insensitive parent rule; the file must land in
// the directory that was actually created.
TEST(DedupReader, ChildOfCaseFoldedParentGoesIntoCreatedDirectory) {
    // "a" is made first. "A/b" and "a/B/x" then resolve through case-insensitive parents to the
    // folders already made, so they appear under their first spelling.
    TempFolder folder("dedup-casefold");
    BuiltDedupArchive archive;
    archive.directory("a").directory("A/b").file("a/B/x", {7, 8, 9}).file("A/y", {1});
    archive.writeTo(folder / "case.oxa");
    const fs::path destination = folder / "out";
    fs::create_directory(destination);
    readArchiveV2(folder / "case.oxa", &destination, Options{}, {}, nullptr);
    // x lands in a/b, the folder made for "A/b", and y lands in a.
    EXPECT_EQ(treeNames(destination), (std::set<std::string>{"a", "a/b", "a/b/x", "a/y"}));
    EXPECT_EQ(test::readFile(destination / "a/b/x"), (Bytes{7, 8, 9}));
}

// Many folders with names of the longest length: the name rules hold a fixed
// number of bytes per entry, a tiny part of the decoded metadata.
TEST(DedupReader, ManyLongNamesKeepFixedSizeKeys) {
    // Each folder name is padded to the longest path length allowed, so the decoded metadata is
    // large while the name index must stay small.
    TempFolder folder("dedup-long-names");
    constexpr std::size_t kFolders = 200;
    BuiltDedupArchive archive;
    archive.allowCodedPacks = false;
    for (std::size_t i = 0; i < kFolders; ++i) {
        std::string name = std::to_string(i) + "-";
        // The numeric prefix keeps the 200 names distinct after padding with 'n'.
        name.resize(kMaxArchivePathBytes, 'n');
        archive.directory(name);
    }
    archive.writeTo(folder / "long.oxa");
    // The counter is reset before the read, so the largest value seen comes from this read only.
    detail::resetLargestNameIndexBytes();
    const Result result = readArchiveV2(folder / "long.oxa", nullptr, Options{}, {}, nullptr);
    EXPECT_EQ(result.directoryCount, kFolders);
    const std::uint64_t held = detail::largestNameIndexBytes();
    EXPECT_GT(held, 0u);
    // At most 64 bytes per folder held by the name index, however long the names are.
    EXPECT_LE(held, 64u * kFolders);
    // The metadata is more than 500 times what the name index held, so the index does not grow
    // with name length.
    EXPECT_GT(result.metadataBytes, 500u * held);
}

// Every name gets the same key: the names themselves still decide what is a
// duplicate and which folder is whose parent.
TEST(DedupReader, NamesWithEqualKeysAreComparedInFull) {
    // The scoped hook gives every name the same key for the rest of this test. Every duplicate and
    // parent lookup then has to fall back to comparing the names in full.
    const test::ScopedNameKey sameKey(test::sameKeyForEveryName);
    TempFolder folder("dedup-same-key");
    BuiltDedupArchive archive;
    archive.directory("a").directory("B").file("f", {1}).file("b/x", {2, 3}).file("A/y", {4});
    archive.writeTo(folder / "same.oxa");
    EXPECT_TRUE(readArchiveV2(folder / "same.oxa", nullptr, Options{}, {}, nullptr).verified);
    const fs::path destination = folder / "out";
    fs::create_directory(destination);
    readArchiveV2(folder / "same.oxa", &destination, Options{}, {}, nullptr);
    // "b/x" lands in "B" and "A/y" in "a", the folders made under their first spelling.
    EXPECT_EQ(treeNames(destination), (std::set<std::string>{"B", "B/x", "a", "a/y", "f"}));
    EXPECT_EQ(test::readFile(destination / "B/x"), (Bytes{2, 3}));

    const struct {
        const char* added;
        std::string message;
    } refused[] = {
        {"F", "Doppelter Archivpfad: F"},
        {"a/Y", "Doppelter Archivpfad: a/Y"},
        {"f/z", "Elternverzeichnis fehlt im Archiv: f/z"},
        {"c/z", "Elternverzeichnis fehlt im Archiv: c/z"},
    };
    // Each refusal adds one file to a copy of the accepted archive. "F" collides with "f" and
    // "a/Y" with "A/y"; "f/z" has a file as parent and "c/z" has no parent.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.added);
        BuiltDedupArchive bad = archive;
        bad.file(c.added, {5});
        bad.writeTo(folder / "bad.oxa");
        EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "bad.oxa", nullptr, Options{}, {}, nullptr); }),
                  c.message);
    }
}

// Folders nested deeply, each named with another case of its parents: every
// one lands inside the folder made for its parent, and every time is set.
TEST(DedupReader, DeepFoldersLandInTheFoldersMadeForTheirParents) {
    TempFolder folder("dedup-deep");
    BuiltDedupArchive archive;
    std::string stored;
    // made tracks the folder path as created: each component is spelled as the entry that created
    // it wrote it.
    std::string made;  // the folder as made: each component as its own entry spells it
    std::vector<std::string> madeFolders;
    for (int depth = 0; depth < 12; ++depth) {
        // The stored name spells every component in capitals on odd depths.
        stored.clear();
        for (int k = 0; k <= depth; ++k) {
            if (k > 0) stored += '/';
            // On odd depths components are uppercase. Depth 1 stores "A/B" while the folder made
            // is "a/B", because "a" came from depth 0.
            stored += static_cast<char>((depth % 2 == 1 ? 'A' : 'a') + k);
        }
        archive.directory(stored, 1600000000 + depth);
        if (depth > 0) made += '/';
        // Only the last component is new at each depth; earlier ones keep the spelling of the
        // entry that created them.
        made += stored.back();
        madeFolders.push_back(made);
    }
    // The file's stored path uses depth 11's spelling; it must still land in the innermost folder
    // actually made.
    archive.file(stored + "/x", {1, 2});
    archive.writeTo(folder / "deep.oxa");
    const fs::path destination = folder / "out";
    fs::create_directory(destination);
    readArchiveV2(folder / "deep.oxa", &destination, Options{}, {}, nullptr);
    std::set<std::string> expected(madeFolders.begin(), madeFolders.end());
    expected.insert(made + "/x");
    EXPECT_EQ(treeNames(destination), expected);
    // Directory times are set for every depth, so none are lost when a deeper folder is made
    // inside a parent.
    for (int depth = 0; depth < 12; ++depth)
        EXPECT_EQ(fileTimeSeconds(destination / madeFolders[depth]), 1600000000 + depth);
}

// A name already present at the destination, as a file or as a dangling link, makes the restore
// refuse with a collision on that name.
TEST(DedupReader, ExistingTargetIsNotTouched) {
    TempFolder folder("dedup-collide");
    baseArchive().writeTo(folder / "base.oxa");
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> prepare;
    };
    const std::vector<Case> cases = {
        {"file", [](const fs::path& d) { test::writeFile(d / "raw.bin", {42}); }},
        {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "raw.bin"); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path destination = folder / std::to_string(index++);
        fs::create_directory(destination);
        c.prepare(destination);
        EXPECT_EQ(
            messageOf([&] { readArchiveV2(folder / "base.oxa", &destination, Options{}, {}, nullptr); }),
            "Kollidierender oder ungueltiger Zielpfad: raw.bin");
        // zero comes after raw.bin in entry order; it not being made shows the restore stopped at
        // the collision.
        EXPECT_FALSE(fs::exists(destination / "zero"));
    }
    // The prepared file in the first case keeps its single byte 42; the restore did not overwrite
    // it.
    EXPECT_EQ(test::readFile(folder / "0/raw.bin"), (Bytes{42}));
}

// Work directories are recognised by their name prefix alone.
bool hasWorkDirectory(const fs::path& folder) {
    return test::containsEntryStartingWith(folder, ".oxa-work-");
}

// Verification writes nothing outside its work directory; the work directory
// lies in the work folder, else beside the destination, and is gone after.
TEST(DedupReader, WorkDirectoryPlaceAndVerificationWritesNothingElse) {
    TempFolder folder("dedup-work");
    const fs::path archiveFolder = folder / "archives";
    const fs::path work = folder / "work";
    fs::create_directories(archiveFolder);
    fs::create_directories(work);
    baseArchive().writeTo(archiveFolder / "base.oxa");
    Options options;
    options.workFolder = work;
    bool sawWork = false;
    // The callback samples the work folder while the read runs, since the work directory is gone
    // once the call returns.
    const Result verified = readArchiveV2(
        archiveFolder / "base.oxa", nullptr, options,
        [&](const Progress&) { sawWork = sawWork || hasWorkDirectory(work); }, nullptr);
    EXPECT_TRUE(verified.verified);
    EXPECT_TRUE(sawWork);
    // After verification the work folder is empty again.
    EXPECT_TRUE(fs::is_empty(work));
    // The whole tree holds only what the test made, so verification wrote nothing outside its work
    // directory.
    EXPECT_EQ(treeNames(folder.path()), (std::set<std::string>{"archives", "archives/base.oxa", "work"}));

    const fs::path parent = folder / "parent";
    const fs::path destination = parent / "out";
    fs::create_directories(destination);
    bool sawBeside = false;
    // Without a work folder, the restore's work directory is sought beside the destination, in its
    // parent.
    readArchiveV2(
        archiveFolder / "base.oxa", &destination, Options{},
        [&](const Progress&) { sawBeside = sawBeside || hasWorkDirectory(parent); }, nullptr);
    EXPECT_TRUE(sawBeside);
    // After the restore, no work directory remains beside the destination or inside it.
    EXPECT_FALSE(hasWorkDirectory(parent));
    EXPECT_FALSE(hasWorkDirectory(destination));

    // Neither a work folder nor a destination: the system's temporary folder.
    const fs::path temporary = folder / "tmp";
    fs::create_directory(temporary);
    // TMPDIR is saved, pointed at a test folder for one call, then restored or unset, so other
    // tests keep the real temporary folder.
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    bool sawTemporary = false;
    const std::string message = messageOf([&] {
        readArchiveV2(
            archiveFolder / "base.oxa", nullptr, Options{},
            [&](const Progress&) { sawTemporary = sawTemporary || hasWorkDirectory(temporary); }, nullptr);
    });
    if (previous != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // An empty message means the read threw nothing.
    EXPECT_EQ(message, "");
    EXPECT_TRUE(sawTemporary);
    EXPECT_TRUE(fs::is_empty(temporary));
}

// Work space need: pool + metadata + 12 bytes per chunk, here 1000 + 200 + 10 × 12 = 1320. A
// restore adds the original size, 5000.
TEST(DedupReader, FreeSpaceNeeds) {
    DedupHeader header;
    header.poolBytes = 1000;
    header.metadataBytes = 200;
    header.uniqueChunks = 10;
    header.originalBytes = 5000;
    EXPECT_EQ(dedupWorkSpaceNeed(header, false), 1000u + 200u + 120u);
    EXPECT_EQ(dedupWorkSpaceNeed(header, true), 1000u + 200u + 120u + 5000u);
    // One chunk past kMaxChunkMapEntries is refused before any sum is formed.
    header.uniqueChunks = kMaxChunkMapEntries + 1;
    EXPECT_EQ(messageOf([&] { dedupWorkSpaceNeed(header, false); }), "Chunk-Tabelle zu gross.");
    header.uniqueChunks = kMaxChunkMapEntries;
    // At exactly kMaxChunkMapEntries the chunk table passes, but the summed need overflows 64
    // bits.
    EXPECT_EQ(messageOf([&] { dedupWorkSpaceNeed(header, false); }), "Groessenueberlauf.");
    header.uniqueChunks = 0;
    header.poolBytes = UINT64_MAX;
    EXPECT_EQ(messageOf([&] { dedupWorkSpaceNeed(header, false); }), "Groessenueberlauf.");
    // UINT64_MAX − 200 + 200 + 0 chunks gives exactly UINT64_MAX, the largest need that does not
    // overflow. Adding the 5000 original bytes for a restore does overflow.
    header.poolBytes = UINT64_MAX - 200;
    EXPECT_EQ(dedupWorkSpaceNeed(header, false), UINT64_MAX);
    EXPECT_EQ(messageOf([&] { dedupWorkSpaceNeed(header, true); }), "Groessenueberlauf.");
}

// An archive that claims a petabyte of original data passes every header
// check; the free-space checks refuse it before the work directory exists.
TEST(DedupReader, FreeSpaceIsCheckedBeforeAnythingIsMade) {
    // The claimed original is 2^50 bytes. maxTotalBytes is raised to match, so the limit check
    // lets it through and only free space can refuse.
    TempFolder folder("dedup-space");
    BuiltDedupArchive archive = baseArchive();
    const std::uint64_t claimed = 1ull << 50;
    archive.originalBytes = claimed;
    archive.writeTo(folder / "huge.oxa");
    Options options;
    options.maxTotalBytes = claimed;
    const fs::path destination = folder / "out";
    fs::create_directory(destination);
    // Work directory beside the destination: the restored files count there.
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "huge.oxa", &destination, options, {}, nullptr); }),
              "Nicht genug freier Platz fuer Datenpool, Metadaten und Wiederherstellung (" +
                  formatByteSize(claimed + 3100 + baseMetadataSize() + 36) + ").");
    // A work folder elsewhere: the destination's own check.
    const fs::path work = folder / "work";
    fs::create_directory(work);
    // With a work folder elsewhere, the destination's check needs only the claimed original size.
    options.workFolder = work;
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "huge.oxa", &destination, options, {}, nullptr); }),
              "Nicht genug freier Platz fuer wiederhergestellte Dateien (" + formatByteSize(claimed) + ").");
    // Both free-space refusals came before anything was made in either folder.
    EXPECT_TRUE(fs::is_empty(destination));
    EXPECT_TRUE(fs::is_empty(work));
    // Verification needs no room for the original data and finds the sums wrong.
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "huge.oxa", nullptr, options, {}, nullptr); }),
              kEndChecks);
}

// Kinds 3 to 7 whose data are not their stage's stream: each stage's reader
// refuses the stream by its own first check, and nothing is published.
TEST(DedupReader, StagedKindsWithForeignStreamsFailBeforeAnythingIsMade) {
    // Each staged kind is given the plain text chunks as its data, which is not that stage's
    // stream. The expected message is the stage reader's first check.
    TempFolder folder("dedup-staged");
    struct Case {
        unsigned version;
        std::uint8_t kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {7, 3, "LXA-Version/Originalgroesse"},
        {8, 4, "VXA1-Dateikopf"},
        {9, 5, "SXA1: Kopf/Originalgroesse"},
        {10, 6, "SXA1: Kopf/Originalgroesse"},
        {11, 7, "SXA1: Kopf/Originalgroesse"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        BuiltDedupArchive archive = baseArchive(c.version);
        // The staged entry claims 5000 bytes but stores the 3000 text bytes in chunks of 1000 and
        // 2000, which the base archive already holds.
        archive.staged(c.kind, "docs/staged", 5000, textContent(), {1000, 2000});
        const fs::path dir = folder / std::to_string(index++);
        fs::create_directory(dir);
        archive.writeTo(dir / "staged.oxa");
        EXPECT_EQ(messageOf([&] { readAnyArchive(dir / "staged.oxa", nullptr, Options{}, {}, nullptr); }),
                  c.message);
        // Extraction publishes nothing of a failed read.
        EXPECT_EQ(messageOf([&] { extractArchive(dir / "staged.oxa", dir / "out", Options{}, {}, nullptr); }),
                  c.message);
        // Only the archive remains: no output folder and no work directory.
        EXPECT_EQ(treeNames(dir), (std::set<std::string>{"staged.oxa"}));
    }
}

TEST(DedupReader, ExtractOperationLeavesNothingForARefusedArchive) {
    TempFolder folder("dedup-extract");
    BuiltDedupArchive archive = baseArchive(7);
    archive.staged(3, "model.bin", 5000, textContent(), {1000, 2000});
    archive.writeTo(folder / "staged.oxa");
    const fs::path target = folder / "target";
    // The target is not created for a refused archive.
    EXPECT_EQ(messageOf([&] { extractArchive(folder / "staged.oxa", target, Options{}, {}, nullptr); }),
              "LXA-Version/Originalgroesse");
    EXPECT_EQ(treeNames(folder.path()), (std::set<std::string>{"staged.oxa"}));

    // The same target path then takes a plain version-5 archive, so a refused extract leaves
    // nothing behind that blocks a later one.
    baseArchive(5).writeTo(folder / "plain.oxa");
    const Result result = extractArchive(folder / "plain.oxa", target, Options{}, {}, nullptr);
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(test::readFile(target / "docs/b.txt"), textContent());
}

// 300 one-byte references in all: 200 for f and 100 for g. Reports come every 128 references of
// the whole stream, not per file.
TEST(DedupReader, ProgressAfterEvery128thReferenceOfTheStream) {
    TempFolder folder("dedup-progress");
    BuiltDedupArchive archive;
    archive.file("f", Bytes(200, 'a'), std::vector<std::size_t>(200, 1))
        .file("g", Bytes(100, 'a'), std::vector<std::size_t>(100, 1));
    archive.writeTo(folder / "p.oxa");
    std::vector<std::uint64_t> restoreReports;  // every report of the restore walk
    readArchiveV2(
        folder / "p.oxa", nullptr, Options{},
        [&](const Progress& p) {
            // Only the restore walk reports a total of 300, so other stages' reports are filtered
            // out.
            if (p.total == 300) restoreReports.push_back(p.done);
        },
        nullptr);
    // Its start, references 128 and 256, the two file ends and the end.
    EXPECT_EQ(restoreReports, (std::vector<std::uint64_t>{0, 128, 200, 256, 300, 300}));
}

// With cancel already set, readAnyArchive throws Cancelled before doing any work.
TEST(DedupReader, CancelStopsTheRead) {
    TempFolder folder("dedup-cancel");
    baseArchive().writeTo(folder / "base.oxa");
    std::atomic<bool> cancel{true};
    EXPECT_THROW(readAnyArchive(folder / "base.oxa", nullptr, Options{}, {}, &cancel), Cancelled);
    // Cancellation is set from the progress callback when a given item is reported: the pool
    // stage, a file, and the last entry "empty".
    for (const std::string item : {"Einmaligen Datenpool entpacken und pruefen", "docs/a.txt", "empty"}) {
        SCOPED_TRACE(item);
        cancel = false;
        // The item lengths differ, so each case restores into its own folder.
        const fs::path destination = folder / ("out-" + std::to_string(item.size()));
        fs::create_directory(destination);
        EXPECT_THROW(readArchiveV2(
                         folder / "base.oxa", &destination, Options{},
                         [&](const Progress& p) {
                             if (p.item == item) cancel = true;
                         },
                         &cancel),
                     Cancelled);
        // When cancelled at the last entry, file times are already set but directory times, set
        // after all entries, are not.
        if (item == "empty") {
            // Cancelled after the last entry: directory times stay unset.
            EXPECT_EQ(fileTimeSeconds(destination / "raw.bin"), 1600000200);
            EXPECT_NE(fileTimeSeconds(destination / "docs"), 1600000000);
        }
        // On every cancellation the work directory is removed.
        EXPECT_FALSE(hasWorkDirectory(folder.path()));
    }
}

// The memory plan bounds the metadata as the limit does: refused from the
// header, before a pack is read or a report is made; at the plan, read.
TEST(DedupReader, MetadataBeyondTheMemoryPlanIsRefusedBeforeDecoding) {
    TempFolder folder("dedup-plan");
    baseArchive().writeTo(folder / "base.oxa");
    Options options;
    // Automatic resources are off, so usableMemory is taken as given rather than measured.
    options.autoResources = false;  // the plan is the one given here
    options.usableMemory = baseMetadataSize() - 1;
    int reports = 0;
    const ProgressCallback count = [&](const Progress&) { reports += 1; };
    // Metadata one byte over the plan is refused from the header alone, before any progress
    // report.
    EXPECT_EQ(messageOf([&] { verifyArchive(folder / "base.oxa", options, count, nullptr); }), kLimit);
    EXPECT_EQ(reports, 0);

    // A plan exactly equal to the metadata size is enough, so the bound is inclusive.
    options.usableMemory = baseMetadataSize();
    EXPECT_TRUE(verifyArchive(folder / "base.oxa", options, {}, nullptr).verified);
}

// With a pool of more than one worker, the check pass hands the plain files'
// digests to pool tasks, and the restore pass only asks for the answers. Every
// outcome stays as the restore pass alone gives it: each mutation's message
// and what was made before it, the Result, and the restore's reports.
TEST(DedupReader, FileDigestsComputedAheadOnThePoolChangeNoOutcome) {
    // The same runs with no pool and with four workers must give identical messages, made trees,
    // source digest and progress reports.
    TempFolder folder("dedup-ahead");
    BuiltDedupArchive many;
    many.file("f", Bytes(200, 'a'), std::vector<std::size_t>(200, 1))
        .file("g", Bytes(100, 'a'), std::vector<std::size_t>(100, 1));
    many.writeTo(folder / "p.oxa");
    baseArchive().writeTo(folder / "base.oxa");
    struct Outcome {
        std::vector<std::string> messages;
        std::vector<std::set<std::string>> made;
        std::string sourceDigest;
        std::vector<std::uint64_t> restoreReports;
    };
    const auto run = [&](unsigned threads) {
        // threads 0 passes no pool, so the restore pass computes file digests itself.
        const std::shared_ptr<parallel::Pool> workers = threads > 0 ? parallel::makePool(threads) : nullptr;
        const test::PoolContext context(workers, false, threads > 0);
        Outcome outcome;
        int index = 0;
        for (const Mutation& mutation : mutations()) {
            BuiltDedupArchive archive = baseArchive();
            Options options;
            mutation.mutate(archive, options);
            // The thread count prefixes each folder name, so the two runs never share a folder.
            const fs::path dir = folder / (std::to_string(threads) + "-" + std::to_string(index++));
            fs::create_directory(dir);
            archive.writeTo(dir / "m.oxa");
            outcome.messages.push_back(
                messageOf([&] { readArchiveV2(dir / "m.oxa", nullptr, options, {}, nullptr); }));
            const fs::path destination = dir / "out";
            fs::create_directory(destination);
            outcome.messages.push_back(
                messageOf([&] { readArchiveV2(dir / "m.oxa", &destination, options, {}, nullptr); }));
            // What each failed restore made, recorded to compare the two runs' partial trees.
            outcome.made.push_back(treeNames(destination));
        }
        outcome.sourceDigest =
            readArchiveV2(folder / "base.oxa", nullptr, Options{}, {}, nullptr).sourceDigest;
        const fs::path restored = folder / ("restored-" + std::to_string(threads));
        fs::create_directory(restored);
        readArchiveV2(
            folder / "p.oxa", &restored, Options{},
            [&](const Progress& p) {
                if (p.total == 300) outcome.restoreReports.push_back(p.done);
            },
            nullptr);
        EXPECT_EQ(test::readFile(restored / "f"), Bytes(200, 'a'));
        EXPECT_EQ(test::readFile(restored / "g"), Bytes(100, 'a'));
        return outcome;
    };
    const Outcome alone = run(0);
    const Outcome ahead = run(4);
    EXPECT_EQ(ahead.messages, alone.messages);
    EXPECT_EQ(ahead.made, alone.made);
    EXPECT_EQ(ahead.sourceDigest, alone.sourceDigest);
    EXPECT_EQ(ahead.restoreReports, alone.restoreReports);
    // Both runs also match the report sequence of the single-pass progress test: start, 128, end
    // of f at 200, 256, end of g at 300, end.
    EXPECT_EQ(ahead.restoreReports, (std::vector<std::uint64_t>{0, 128, 200, 256, 300, 300}));
}

}  // namespace
}  // namespace oxa

// Restoring the staged entry kinds of deduplicated containers: format files
// (kind 2) rebuilt in memory in every version that admits them, one row per
// refusal of the format file reader through a kind-2 entry, and the streamed
// kinds 3 to 7 through fake restorers installed at the reader's seam (the
// free-space check, the sink's write failure texts, the digest check, the
// counters, the restorer's own failures and the cancel check of its tick).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/pool.h"
#include "base/records.h"
#include "base/sha256.h"
#include "engine/dedup_reader.h"
#include "engine/operations.h"
#include "engine/report_throttle.h"
#include "engine/stage_restorers.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_file.h"
#include "media/format/format_restore_budget.h"
#include "platform/files.h"
#include "support/error_message.h"
#include "support/format_file_bytes.h"
#include "support/pool_context.h"
#include "support/test_files.h"
#include "support/tree_snapshot.h"
#include "tests/engine/dedup_archive_builder.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using dedup_test::BuiltDedupArchive;
using dedup_test::Bytes;
using test::FormatBytes;
using test::TempFolder;
using test::treeNames;

// Yields the text of whatever the call throws, or kNoException when it returns; the tests compare
// whole messages with it.
std::string messageOf(const std::function<void()>& run) { return test::operationMessageOf(run); }
constexpr char kNoException[] = "<no exception>";

// Fixtures live beside the test data folder, in media/fixtures, and are read whole into memory.
Bytes fixture(const std::string& name) {
    return test::readFile(fs::path(OXA_TEST_DATA_DIR) / ".." / "media" / "fixtures" / name);
}

// A fixture file, the format file the builder made of it, and how many streams the builder
// recoded; the recoded counts add up to the formatStreams a reader reports for the archive.
struct FormatFixture {
    Bytes source;
    Bytes formatFile;
    std::uint64_t recoded = 0;
};

// Builds the format file in memory from the fixture's bytes, passing the fixture's name to the
// builder.
FormatFixture formatFixture(const std::string& name) {
    FormatFixture f;
    f.source = fixture(name);
    const format::FormatResult r = format::buildFormatFile(f.source, name, {}, false);
    f.formatFile = r.data;
    f.recoded = r.recoded;
    return f;
}

// A kind-2 entry whose references cover the format file, claiming the
// source's size and digest.
void addFormat(BuiltDedupArchive& a, const std::string& name, const Bytes& source, const Bytes& formatFile,
               std::vector<std::size_t> cuts = {}, std::int64_t mtime = 1650000000) {
    // The entry claims the source's size while its chunks hold the smaller format file; cuts, when
    // given, split the stored bytes into chunks of those lengths. The digest is the source's,
    // since the reader checks the rebuilt bytes against it, as the last mutation row shows.
    a.staged(2, name, source.size(), formatFile, std::move(cuts));
    a.entries.back().fileDigest = sha256(source.data(), source.size());
    a.entries.back().mtime = mtime;
}

// One directory, a plain file cut into chunks at 1000 bytes, and two kind-2 entries, the gzip one
// cut into chunks of 100 and 1000 bytes; both the version test and the progress test read it.
BuiltDedupArchive formatArchive(unsigned version) {
    BuiltDedupArchive a;
    a.version = version;
    a.directory("docs", 1600000000).file("docs/plain.txt", Bytes(3000, 'p'), {1000}, 1600000100);
    const FormatFixture gz = formatFixture("text_stored.gz");
    const FormatFixture png = formatFixture("grey.png");
    addFormat(a, "docs/text.gz", gz.source, gz.formatFile, {100, 1000});
    addFormat(a, "grey.png", png.source, png.formatFile);
    return a;
}

TEST(StagedRestore, FormatFilesRestoreInEveryVersionThatAdmitsThem) {
    TempFolder folder("staged-format");
    const FormatFixture gz = formatFixture("text_stored.gz");
    const FormatFixture png = formatFixture("grey.png");
    ASSERT_FALSE(gz.formatFile.empty());
    ASSERT_FALSE(png.formatFile.empty());
    // Versions 6 to 11 are each read once without a pool and once with four threads, so both the
    // serial and the pooled rebuild are covered.
    for (unsigned version = 6; version <= 11; ++version) {
        for (const unsigned threads : {0u, 4u}) {
            SCOPED_TRACE(std::to_string(version) + " with " + std::to_string(threads) + " threads");
            const std::shared_ptr<parallel::Pool> workers =
                threads > 0 ? parallel::makePool(threads) : nullptr;
            const test::PoolContext context(workers, false, threads > 0);
            const fs::path dir = folder / (std::to_string(version) + "-" + std::to_string(threads));
            fs::create_directory(dir);
            formatArchive(version).writeTo(dir / "f.oxa");
            // A null destination only verifies. The counts: two structured files (the kind-2
            // entries), three files (the directory is not counted), and savings of each source's
            // size less its format file's.
            const Result verified = readArchiveV2(dir / "f.oxa", nullptr, Options{}, {}, nullptr);
            EXPECT_TRUE(verified.verified);
            EXPECT_EQ(verified.formatStreams, gz.recoded + png.recoded);
            EXPECT_EQ(verified.structuredFiles, 2u);
            EXPECT_EQ(verified.fileCount, 3u);
            EXPECT_EQ(verified.structuredSavings,
                      gz.source.size() - gz.formatFile.size() + png.source.size() - png.formatFile.size());
            fs::create_directory(dir / "out");
            const fs::path destination = dir / "out";
            // Restoring must give the same source digest and stream count as verifying, then the
            // original bytes and the times the entries carry, the directory's included.
            const Result restored = readArchiveV2(dir / "f.oxa", &destination, Options{}, {}, nullptr);
            EXPECT_EQ(restored.sourceDigest, verified.sourceDigest);
            EXPECT_EQ(restored.formatStreams, verified.formatStreams);
            EXPECT_EQ(test::readFile(destination / "docs/text.gz"), gz.source);
            EXPECT_EQ(test::readFile(destination / "grey.png"), png.source);
            EXPECT_EQ(test::readFile(destination / "docs/plain.txt"), Bytes(3000, 'p'));
            EXPECT_EQ(fileTimeSeconds(destination / "grey.png"), 1650000000);
            EXPECT_EQ(fileTimeSeconds(destination / "docs"), 1600000000);
        }
    }
}

// gzip of data, run-length matches only: quick for long runs.
Bytes gzipOf(const Bytes& data) { return format::test::zlibCompress(data, 9, Z_RLE, 15 + 16); }

// The single part of the format file of a file that is one stream.
Bytes onlyPart(const Bytes& stream) {
    const format::FormatResult built = format::buildFormatFile(stream, "s.gz", {}, false);
    if (built.recoded != 1) throw std::logic_error("stream not recoded");
    // The builder must have recoded exactly one stream, or this throws; dropping the format file
    // head leaves that stream's part, head and recipe, which the tests repeat or append into
    // format files they build with FormatBytes.
    return Bytes(built.data.begin() + format::kFormatFileHeadBytes, built.data.end());
}

// Format files the writer could never make, of a few KB in the archive each:
// one repeats a recipe part that rebuilds 63 MiB of zeros 8000 times, the
// other is 800 raw parts of 64 KiB and one recipe part. The first is refused
// once the file's DEFLATE budget is spent, the second restores holding no
// more than its one recipe part; both are counted on the thread's rebuilds.
TEST(StagedRestore, CraftedFormatFilesAreRefusedOrBoundedAsWholeFiles) {
    // The zeros compress to under 70000 bytes, so 8000 copies of their recipe part claim under 560
    // million bytes, yet each copy makes the reader inflate 63 MiB again.
    TempFolder folder("staged-crafted");
    const Bytes zeros = gzipOf(Bytes(std::size_t{63} << 20, 0));
    ASSERT_LT(zeros.size(), 70000u);
    const Bytes part = onlyPart(zeros);
    {
        const std::uint64_t parts = 8000;
        const std::uint64_t size = parts * zeros.size();
        FormatBytes file(size, parts);
        // Cuts are lengths: the file head, then one cut per identical part, so the archive holds
        // two distinct chunks and stays under 10000 bytes.
        std::vector<std::size_t> cuts{format::kFormatFileHeadBytes};
        for (std::uint64_t i = 0; i < parts; ++i) {
            file.append(part);
            cuts.push_back(part.size());
        }
        const Bytes& formatFile = file.bytes;
        BuiltDedupArchive archive;
        archive.version = 6;
        archive.staged(2, "zeros", size, formatFile, cuts);
        ASSERT_EQ(archive.chunks.size(), 2u);
        archive.writeTo(folder / "repeated.oxa");
        ASSERT_LT(fs::file_size(folder / "repeated.oxa"), 10000u);
        // The work counts are reset before the read, so they show only this archive's rebuild.
        format::detail::restoreWorkCounts() = {};
        EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "repeated.oxa", nullptr, Options{}, {}, nullptr); }),
                  format::kDeflateWorkBudgetMessage);
        const format::detail::RestoreWorkCounts counts = format::detail::restoreWorkCounts();
        // The units may pass the file's budget by at most perPart, the slack for the part being
        // rebuilt when the budget ran out, and no more than one part and its rebuilt stream are
        // held at once.
        const std::uint64_t perPart =
            counts.deflateUnits / (deflateWorkBudgetFor(size) / counts.deflateUnits + 1);
        EXPECT_LE(counts.deflateUnits, deflateWorkBudgetFor(size) + perPart);
        EXPECT_LE(counts.largestPartBytes, part.size() + zeros.size());
    }
    {
        const std::uint64_t rawParts = 800;
        // 800 copies of one 65536-byte random block, then the recipe part: 52428800 bytes of raw
        // data plus the gzip stream.
        const Bytes raw = test::randomBytes(65536, 3);
        const Bytes& small = zeros;
        const Bytes& recipePart = part;
        const std::uint64_t size = rawParts * raw.size() + small.size();
        FormatBytes file(size, rawParts + 1);
        std::vector<std::size_t> cuts{format::kFormatFileHeadBytes};
        // The digest is fed in the order the reader rebuilds: every raw block, then the gzip
        // stream the recipe part rebuilds.
        Sha256 digest;
        const std::size_t rawPartBytes = format::kFormatPartHeadBytes + raw.size();
        for (std::uint64_t i = 0; i < rawParts; ++i) {
            file.raw(raw);
            // Each raw part, with its head, is cut at kMaxChunkBytes and after it, so all 800 raw
            // parts share two chunks; with the head and the recipe part the archive stays at most
            // four chunks.
            cuts.push_back(kMaxChunkBytes);
            cuts.push_back(rawPartBytes - kMaxChunkBytes);
            digest.update(raw.data(), raw.size());
        }
        file.append(recipePart);
        digest.update(small.data(), small.size());
        const Bytes& formatFile = file.bytes;
        BuiltDedupArchive archive;
        archive.version = 6;
        archive.staged(2, "big", size, formatFile, cuts);
        archive.entries.back().fileDigest = sha256Final(digest);
        ASSERT_LE(archive.chunks.size(), 4u);
        archive.writeTo(folder / "raw.oxa");
        ASSERT_LT(fs::file_size(folder / "raw.oxa"), 100000u);
        format::detail::restoreWorkCounts() = {};
        const Result verified = readArchiveV2(folder / "raw.oxa", nullptr, Options{}, {}, nullptr);
        EXPECT_TRUE(verified.verified);
        EXPECT_EQ(verified.formatStreams, 1u);
        // The largest part held stays within the recipe part and its stream: the 800 raw parts are
        // not held whole.
        EXPECT_LE(format::detail::restoreWorkCounts().largestPartBytes, recipePart.size() + small.size());
    }
}

// Progress counts the source bytes of a rebuilt file.
// The tensor restorer admits the tensor stream versions by the archive's
// container version: the first in every one, the second in 10 and 11, the
// third in 11 only.
TEST(StagedRestore, TensorStreamVersionsByContainerVersion) {
    TempFolder folder{"tensor-versions"};
    // Ten rows, one per stream magic and container version; rows marked false must be refused with
    // the restorer's version text before any byte reaches the sink.
    const Bytes weights = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct Row {
        const char* magic;
        unsigned version;
        bool admitted;
    } rows[] = {
        {"LXA1", 2, true},  {"LXA1", 9, true},  {"LXA1", 10, true}, {"LXA1", 11, true},  {"LXA2", 9, false},
        {"LXA2", 10, true}, {"LXA2", 11, true}, {"LXA3", 9, false}, {"LXA3", 10, false}, {"LXA3", 11, true},
    };
    const StreamRestorer* restorer = streamRestorer(EntryKind::tensorModel);
    ASSERT_NE(restorer, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.magic) + " in container " + std::to_string(row.version));
        // The stream is a 4-byte magic, the original size (8 bytes), one record, its raw length
        // (8) and stored length (10: the mode and layout bytes plus the 8 weights), then those two
        // bytes and the weights as they are.
        Bytes stream(row.magic, row.magic + 4);
        appendLE(stream, weights.size(), 8);      // original size
        appendLE(stream, 1, 8);                   // record count
        appendLE(stream, weights.size(), 4);      // raw length
        appendLE(stream, weights.size() + 2, 4);  // stored length
        stream.push_back(0);                      // mode 0: the bytes as they are
        stream.push_back(0);                      // layout 0
        stream.insert(stream.end(), weights.begin(), weights.end());
        // Each row writes to its own scratch file, named by magic and version, so no row reads
        // another's stream.
        const auto file =
            detail::makeScratchFile(folder / (std::string(row.magic) + std::to_string(row.version)));
        file->write(0, stream.data(), stream.size());
        Bytes rebuilt;
        const std::string message = messageOf([&] {
            (*restorer)(*file, weights.size(), row.version,
                        [&](std::span<const std::uint8_t> part) {
                            rebuilt.insert(rebuilt.end(), part.begin(), part.end());
                        },
                        {});
        });
        EXPECT_EQ(message, row.admitted ? kNoException : "LXA-Version/Originalgroesse");
        EXPECT_EQ(rebuilt, row.admitted ? weights : Bytes{});
    }
}

// The done report is skipped, so last and total come from the reports made while restoring.
TEST(StagedRestore, ProgressCountsTheRebuiltBytes) {
    TempFolder folder("staged-progress");
    formatArchive(6).writeTo(folder / "f.oxa");
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    readArchiveV2(
        folder / "f.oxa", nullptr, Options{},
        [&](const Progress& p) {
            if (p.stage == static_cast<std::int32_t>(ProgressStage::done)) return;
            last = p.done;
            total = p.total;
        },
        nullptr);
    EXPECT_EQ(last, total);
    // The total counts the rebuilt sources, 3000 plain bytes plus both fixtures, not the smaller
    // format files the archive stores.
    EXPECT_EQ(total, 3000 + fixture("text_stored.gz").size() + fixture("grey.png").size());
}

// Keeps the first n bytes, for rows whose format file ends inside a field.
Bytes cut(Bytes bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

// One row per refusal of the format file reader, in its order, reached
// through a kind-2 entry "fmt" (version 6); each is given on verification and
// on restore, where the target was made before the refusal and holds the
// parts rebuilt before it (the entry is rebuilt part by part).
TEST(StagedRestore, FormatFileMutationsThroughAKindTwoEntry) {
    TempFolder folder("staged-fxa1");
    const Bytes some = test::randomBytes(50, 21);
    const FormatFixture gz = formatFixture("text_stored.gz");
    ASSERT_FALSE(gz.formatFile.empty());
    // The real format file with its first part (a recipe) declared a byte short.
    Bytes wrongLength = gz.formatFile;
    ASSERT_GE(wrongLength.size(), format::kFormatFileHeadBytes + format::kFormatPartHeadBytes);
    ASSERT_NE(wrongLength[16], 0);
    storeLE(&wrongLength[17], loadLE(&wrongLength[17], 4) - 1, 4);
    // The real format file with one zero byte after its last part.
    Bytes trailing = gz.formatFile;
    trailing.push_back(0);
    const std::uint64_t gzSize = gz.source.size();

    // Each row's format file, the size its entry claims and the refusal the reader must give.
    struct Row {
        const char* label;
        Bytes formatFile;
        std::uint64_t size;
        std::string message;
        // Bytes written to the target before the refusal.
        std::uint64_t written = 0;
    };
    const std::vector<Row> rows = {
        {"cut inside the magic", Bytes{'F', 'X', 'A'}, 200, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"magic", FormatBytes(200, 1, "FXA2").bytes, 200, "Formatdatei-Kopf"},
        {"cut inside the size", Bytes{'F', 'X', 'A', '1', 200, 0, 0}, 200,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"size other than the entry's", FormatBytes(199, 1).bytes, 200, "Formatdatei-Kopf"},
        {"cut inside the part count", cut(FormatBytes(200, 1).bytes, 15), 200,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"no parts", FormatBytes(200, 0).bytes, 200, "Formatdatei: Anzahl Bereiche"},
        {"100001 parts", FormatBytes(200, 100001).bytes, 200, "Formatdatei: Anzahl Bereiche"},
        {"cut inside a part head", cut(FormatBytes(200, 1).part(0, 50, some).bytes, 20), 200,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"part beyond the size", FormatBytes(200, 1).part(0, 201, some).bytes, 200,
         "Formatdatei: Bereichsgrenze"},
        {"part of length 0", FormatBytes(200, 1).part(0, 0, some).bytes, 200, "Formatdatei: Bereichsgrenze"},
        {"stored bytes beyond the file",
         [&] {
             Bytes b = FormatBytes(200, 1).part(0, 50, some).bytes;
             b.resize(b.size() - 1);
             return b;
         }(),
         200, "Formatdatei: Bereichsgrenze"},
        {"part of kind 6", FormatBytes(200, 1).part(6, 50, some).bytes, 200, "Formatdatei: Bereichsgrenze"},
        {"raw part of another stored length", FormatBytes(200, 1).part(0, 60, some).bytes, 200,
         "Formatdatei: Rohbereichslaenge"},
        {"recipe part above 64 MiB", FormatBytes(128u << 20, 1).part(2, (64u << 20) + 1, some).bytes,
         128u << 20, "Formatdatei: Stromlimit"},
        {"JPEG part", FormatBytes(200, 1).part(1, 200, some).bytes, 200, "JPEG: Rezeptversion"},
        {"recipe declaring another length", wrongLength, gzSize,
         "Formatdatei: Rekonstruierter Strom hat falsche Groesse"},
        {"parts short of the size", FormatBytes(200, 1).raw(some).bytes, 200, "Formatdatei: Originalgroesse",
         some.size()},
        {"byte behind the last part", trailing, gzSize, "Unerwartete Transformations-Zusatzdaten.", gzSize},
        {"rebuilt bytes of another digest", gz.formatFile, gzSize,
         "SHA-256-Dateipruefung fehlgeschlagen: fmt", gzSize},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Every row's format file is smaller than the size its entry claims.
        ASSERT_LT(row.formatFile.size(), row.size);
        BuiltDedupArchive archive;
        archive.version = 6;
        archive.staged(2, "fmt", row.size, row.formatFile);
        // Only the last row rebuilds; its digest is of other bytes.
        archive.entries.back().fileDigest = sha256(some.data(), some.size());
        const fs::path dir = folder / std::to_string(index++);
        fs::create_directory(dir);
        archive.writeTo(dir / "m.oxa");
        // The same refusal is expected on verification (no destination) and on restore into a
        // fresh folder.
        EXPECT_EQ(messageOf([&] { readArchiveV2(dir / "m.oxa", nullptr, Options{}, {}, nullptr); }),
                  row.message);
        const fs::path destination = dir / "out";
        fs::create_directory(destination);
        EXPECT_EQ(messageOf([&] { readArchiveV2(dir / "m.oxa", &destination, Options{}, {}, nullptr); }),
                  row.message);
        // After a refusal the folder holds only the archive and the target file out/fmt, no work
        // file.
        EXPECT_EQ(treeNames(dir), (std::set<std::string>{"m.oxa", "out", "out/fmt"}));
        // The target keeps what was written before the refusal: 0 for most rows, the 50 raw bytes
        // when the parts fall short, all gzSize bytes when only the trailing byte or the digest is
        // wrong.
        EXPECT_EQ(fs::file_size(destination / "fmt"), row.written);
    }
}

// A format file of exactly 512 MiB passes the container's size rule and
// reaches the format file reader.
TEST(StagedRestore, AFormatFileOfTheLimitReachesTheReader) {
    TempFolder folder("staged-limit");
    BuiltDedupArchive archive;
    archive.version = 6;
    // Ten bytes of 'f' are no format file, so the head refusal shows the entry's size got past the
    // container's check.
    archive.staged(2, "staged", kMaxFormatFileBytes, Bytes(10, 'f'));
    archive.writeTo(folder / "limit.oxa");
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "limit.oxa", nullptr, Options{}, {}, nullptr); }),
              "Formatdatei-Kopf");
}

TEST(StagedRestore, AFailedWriteOfARebuiltFormatFileIsNamed) {
    TempFolder folder("staged-format-write");
    const FormatFixture gz = formatFixture("text_stored.gz");
    // The format file is at least 2000 bytes smaller than its source, so a limit of the format
    // file's size plus 1000 lies between them.
    ASSERT_LT(gz.formatFile.size() + 2000, gz.source.size());
    BuiltDedupArchive archive;
    archive.version = 6;
    addFormat(archive, "text.gz", gz.source, gz.formatFile);
    archive.writeTo(folder / "f.oxa");
    const fs::path destination = folder / "out";
    fs::create_directory(destination);
    // The inner block ends the size limit before the message is checked.
    std::string message;
    {
        // The work files fit, the rebuilt file does not.
        test::FileSizeLimit limit(gz.formatFile.size() + 1000);
        message = messageOf([&] { readArchiveV2(folder / "f.oxa", &destination, Options{}, {}, nullptr); });
    }
    EXPECT_EQ(message, "Schreibfehler bei Formatrekonstruktion: text.gz");
}

// ---- the streamed kinds through fake restorers ----------------------------------

// A fake record stream: one byte n, then a unit that the file repeats n times.
constexpr std::size_t kUnitBytes = 1000;
// Twenty copies of one unit per stream: with one count byte a stream is 20001 bytes, and a count
// of 5 makes content of 100000 bytes.
constexpr std::size_t kUnitsPerStream = 20;

// All units come from seed 33, so they are identical and deduplicate to one chunk.
Bytes fakeStream(std::uint8_t times) {
    Bytes stream{times};
    const Bytes unit = test::randomBytes(kUnitBytes, 33);
    for (std::size_t i = 0; i < kUnitsPerStream; ++i) stream.insert(stream.end(), unit.begin(), unit.end());
    return stream;
}
// Repeats everything after the count byte as often as that byte says; a count of 0 gives empty
// content.
Bytes fakeContent(const Bytes& stream) {
    Bytes out;
    for (unsigned n = 0; n < stream[0]; ++n) out.insert(out.end(), stream.begin() + 1, stream.end());
    return out;
}
// Cut after the count byte, then in units: the pool holds one unit.
std::vector<std::size_t> fakeCuts() {
    // A 1-byte cut for the count, then one per unit, so every unit chunk after the first repeats
    // it.
    std::vector<std::size_t> cuts{1};
    cuts.insert(cuts.end(), kUnitsPerStream, kUnitBytes);
    return cuts;
}

// Records the container version and expected size of each call; these accumulate over calls, so a
// test clears them where it counts them.
struct FakeRestorer {
    std::vector<unsigned> versions;
    std::vector<std::uint64_t> sizes;
    std::function<void()> beforeDelivery;

    // The restorer captures this, so the FakeRestorer must outlive every restorer it installs; the
    // fixture holds it and uninstalls them in its destructor.
    StreamRestorer restorer() {
        return [this](detail::ScratchFile& stream, std::uint64_t size, unsigned version, RestoreSink sink,
                      RestoreTick tick) {
            versions.push_back(version);
            sizes.push_back(size);
            // Reads the whole scratch stream, calls beforeDelivery once, then per repetition ticks
            // before it delivers, so a cancel set in beforeDelivery stops the first delivery.
            Bytes all(static_cast<std::size_t>(stream.size()));
            if (all.empty()) {
                ADD_FAILURE() << "empty record stream";
                return;
            }
            stream.readAt(0, all.data(), all.size());
            if (beforeDelivery) beforeDelivery();
            for (unsigned n = 0; n < all[0]; ++n) {
                tick();
                sink(std::span<const std::uint8_t>(all.data() + 1, all.size() - 1));
            }
        };
    }
};

class StreamedRestore : public ::testing::Test {
  protected:
    // Puts back the built-in restorers for kinds 3 to 7 and the real free-space probe, so later
    // tests see neither fake.
    ~StreamedRestore() override {
        for (std::uint8_t kind = 3; kind <= 7; ++kind)
            detail::setStreamRestorerForTesting(EntryKind(kind), {});
        platform::detail::setAvailableBytesProbeForTesting(nullptr);
    }
    void install(EntryKind kind) { detail::setStreamRestorerForTesting(kind, fake.restorer()); }

    // docs/plain.txt and the streamed entry docs/staged of kind `kind`.
    BuiltDedupArchive archive(std::uint8_t kind, std::uint8_t times = 5) {
        // Version 11 with a plain file beside the streamed entry; the entry's size and digest are
        // those of the repeated content, and its data is the short stream.
        BuiltDedupArchive a;
        a.version = 11;
        const Bytes stream = fakeStream(times);
        const Bytes content = fakeContent(stream);
        a.directory("docs", 1600000000).file("docs/plain.txt", Bytes(500, 'p'));
        a.staged(kind, "docs/staged", content.size(), stream, fakeCuts());
        a.entries.back().fileDigest = sha256(content.data(), content.size());
        a.entries.back().mtime = 1650000000;
        return a;
    }

    TempFolder folder{"staged-stream"};
    FakeRestorer fake;
};

TEST_F(StreamedRestore, EveryStreamedKindRestoresThroughItsRestorerAndIsCounted) {
    for (std::uint8_t kind = 3; kind <= 7; ++kind) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Each kind must have a restorer before the fake replaces it, and versions are cleared so
        // this kind's calls are counted alone.
        EXPECT_TRUE(stageRestorerAvailable(EntryKind(kind)));
        install(EntryKind(kind));
        fake.versions.clear();
        const BuiltDedupArchive built = archive(kind);
        const fs::path dir = folder / std::to_string(kind);
        fs::create_directory(dir);
        built.writeTo(dir / "s.oxa");
        const Result verified = readArchiveV2(dir / "s.oxa", nullptr, Options{}, {}, nullptr);
        const std::uint64_t size = built.entries.back().size;
        // The saving is the claimed size less the stored length, for 5 repetitions 100000 − 20001
        // = 79999.
        const std::uint64_t saved = size - built.entries.back().dataLength;
        EXPECT_EQ(verified.structuredFiles, 1u);
        EXPECT_EQ(verified.structuredSavings, saved);
        // Kind 3 counts as tensor, 4 as video, and 5 to 7 each in its own specialFiles slot, 0 to
        // 2.
        EXPECT_EQ(verified.tensorFiles, kind == 3 ? 1u : 0u);
        EXPECT_EQ(verified.tensorSavings, kind == 3 ? saved : 0u);
        EXPECT_EQ(verified.videoFiles, kind == 4 ? 1u : 0u);
        EXPECT_EQ(verified.videoSavings, kind == 4 ? saved : 0u);
        for (std::uint8_t k = 5; k <= 7; ++k) {
            EXPECT_EQ(verified.specialFiles[k - 5], kind == k ? 1u : 0u);
            EXPECT_EQ(verified.specialSavings[k - 5], kind == k ? saved : 0u);
        }
        const fs::path destination = dir / "out";
        fs::create_directory(destination);
        readArchiveV2(dir / "s.oxa", &destination, Options{}, {}, nullptr);
        EXPECT_EQ(test::readFile(destination / "docs/staged"), fakeContent(fakeStream(5)));
        EXPECT_EQ(fileTimeSeconds(destination / "docs/staged"), 1650000000);
        // One call on verification and one on restore, each given the container version 11.
        EXPECT_EQ(fake.versions, (std::vector<unsigned>{11, 11}));
        EXPECT_EQ(fake.sizes.back(), size);
        detail::setStreamRestorerForTesting(EntryKind(kind), {});
    }
}

TEST_F(StreamedRestore, TheRecordStreamNeedsItsFreeSpaceBeforeItIsGathered) {
    install(EntryKind::video);
    archive(4).writeTo(folder / "s.oxa");
    // Static, so the probe lambda can read it without capturing; each read below sets it first.
    static std::uint64_t available = 0;
    platform::detail::setAvailableBytesProbeForTesting(
        [](const fs::path&, std::error_code&) noexcept { return available; });
    const std::uint64_t dataLength = 1 + kUnitsPerStream * kUnitBytes;
    // 20000 free bytes refuse with the stream's 20001 before the restorer runs; 20001 are enough.
    available = dataLength - 1;  // enough for the pool, metadata and chunk map
    EXPECT_EQ(
        messageOf([&] { readArchiveV2(folder / "s.oxa", nullptr, Options{}, {}, nullptr); }),
        "Nicht genug freier Platz fuer Streaming-Rekonstruktionsdaten (" + formatByteSize(dataLength) + ").");
    EXPECT_TRUE(fake.versions.empty());
    available = dataLength;
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "s.oxa", nullptr, Options{}, {}, nullptr); }),
              kNoException);
}

TEST_F(StreamedRestore, AFailedTargetWriteIsNamedByKind) {
    const struct Row {
        std::uint8_t kind;
        const char* message;
    } rows[] = {
        {3, "LLM-Zieldatei nicht schreibbar: docs/staged"},
        {4, "Video-Zieldatei nicht schreibbar: docs/staged"},
        {5, "Spezial-Zieldatei nicht schreibbar: docs/staged"},
        {6, "Spezial-Zieldatei nicht schreibbar: docs/staged"},
        {7, "Spezial-Zieldatei nicht schreibbar: docs/staged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        install(EntryKind(row.kind));
        const fs::path dir = folder / std::to_string(row.kind);
        fs::create_directory(dir);
        archive(row.kind).writeTo(dir / "s.oxa");
        const fs::path destination = dir / "out";
        fs::create_directory(destination);
        std::string message;
        {
            // The record stream (20001 bytes) fits, the rebuilt file (100000) does not.
            test::FileSizeLimit limit(50000);
            message = messageOf([&] { readArchiveV2(dir / "s.oxa", &destination, Options{}, {}, nullptr); });
        }
        // Kind 3 is named as LLM, 4 as video, and 5 to 7 share the special text, each with the
        // entry's path.
        EXPECT_EQ(message, row.message);
    }
}

TEST_F(StreamedRestore, AWrongDigestFailsAndTheExtractionLeavesNothing) {
    install(EntryKind::specialPcm);
    BuiltDedupArchive built = archive(6);
    // One flipped bit in the claimed digest makes the rebuilt content fail the check.
    built.entries.back().fileDigest[5] ^= 1;
    built.writeTo(folder / "s.oxa");
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "s.oxa", nullptr, Options{}, {}, nullptr); }),
              "SHA-256-Dateipruefung fehlgeschlagen: docs/staged");
    EXPECT_EQ(messageOf([&] { extractArchive(folder / "s.oxa", folder / "ziel", Options{}, {}, nullptr); }),
              "SHA-256-Dateipruefung fehlgeschlagen: docs/staged");
    // Extraction into ziel leaves nothing: neither the target folder nor any part of docs/staged
    // remains beside the archive.
    EXPECT_EQ(treeNames(folder.path()), (std::set<std::string>{"s.oxa"}));
}

TEST_F(StreamedRestore, TheRestorersFailuresAndTheCancelOfItsTickPassUnchanged) {
    detail::setStreamRestorerForTesting(
        EntryKind::specialText, [](detail::ScratchFile&, std::uint64_t, unsigned, RestoreSink, RestoreTick) {
            // A restorer's own exception reaches the caller with its text unchanged.
            throw std::runtime_error("SXA1: Kopf fehlt");
        });
    archive(5).writeTo(folder / "s.oxa");
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "s.oxa", nullptr, Options{}, {}, nullptr); }),
              "SXA1: Kopf fehlt");

    std::atomic<bool> cancel{false};
    // The cancel is set after the stream is read, so the first tick sees it and the entry fails
    // with the cancel text.
    fake.beforeDelivery = [&] { cancel = true; };
    install(EntryKind::specialText);
    EXPECT_EQ(messageOf([&] { readArchiveV2(folder / "s.oxa", nullptr, Options{}, {}, &cancel); }),
              "Cancelled: Vorgang abgebrochen.");
    // The tick reports too, at most every 50 ms: with a clock that moves
    // 60 ms a reading every one of its 5 calls does, with one that stands
    // still only the first.
    cancel = false;
    fake.beforeDelivery = {};
    // The 5 ticks come from the 5 deliveries of archive(5); the test clock moves by step at each
    // reading and is put back after each pass.
    for (const int step : {60, 0}) {
        SCOPED_TRACE(step);
        auto clock = std::chrono::steady_clock::time_point{};
        detail::setReportClockForTesting([&] { return clock += std::chrono::milliseconds(step); });
        int reports = 0;
        readArchiveV2(
            folder / "s.oxa", nullptr, Options{},
            [&](const Progress& p) { reports += p.item == "docs/staged"; }, &cancel);
        detail::setReportClockForTesting({});
        const int others = 2;  // the entry's chunk run and its end
        EXPECT_EQ(reports, others + (step == 60 ? 5 : 1));
    }
}

// A cancel that comes while one staged entry is rebuilt stops it at the
// stage's next tick, not once the whole entry has been rebuilt: a format
// file of ten raw parts and a recipe part that makes it smaller than its
// source (ticked per part), and a streamed entry of five deliveries (ticked
// per delivery). With a clock that moves 60 ms a reading, every tick
// reports; the first report that finds bytes of the entry on disk cancels,
// and no report and no further byte of the entry follows it.
TEST_F(StreamedRestore, ACancelInsideAStagedEntryStopsItAtTheNextTick) {
    install(EntryKind::specialText);
    constexpr std::size_t kRawParts = 10;
    constexpr std::size_t kPartBytes = 1000;
    // 4 MiB of zeros compress small, so the recipe part makes the format file smaller than its
    // source, which the assertion checks.
    const Bytes zeros = gzipOf(Bytes(std::size_t{4} << 20, 0));
    Bytes formatSource;
    FormatBytes formatFile(kRawParts * kPartBytes + zeros.size(), kRawParts + 1);
    for (std::size_t i = 0; i < kRawParts; ++i) {
        // Each raw part has its own seed, so the ten parts are distinct.
        const Bytes part = test::randomBytes(kPartBytes, 60 + static_cast<std::uint32_t>(i));
        formatFile.raw(part);
        formatSource.insert(formatSource.end(), part.begin(), part.end());
    }
    formatFile.append(onlyPart(zeros));
    formatSource.insert(formatSource.end(), zeros.begin(), zeros.end());
    ASSERT_LT(formatFile.bytes.size(), formatSource.size());
    BuiltDedupArchive formatEntry;
    formatEntry.version = 11;
    formatEntry.directory("docs", 1600000000).file("docs/plain.txt", Bytes(500, 'p'));
    addFormat(formatEntry, "docs/staged", formatSource, formatFile.bytes);
    const struct Row {
        const char* label;
        BuiltDedupArchive archive;
        // A format file is ticked per part, so at most one 1000-byte raw part reaches disk; a
        // streamed entry ticks per delivery of 20000 bytes.
        std::uint64_t firstPieceBytes;  // what one tick lets through
    } rows[] = {
        {"format file", formatEntry, kPartBytes},
        {"streamed entry", archive(5), kUnitBytes * kUnitsPerStream},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path dir = folder / row.label;
        fs::create_directory(dir);
        row.archive.writeTo(dir / "s.oxa");
        const fs::path destination = dir / "out";
        fs::create_directory(destination);
        const std::uint64_t entryBytes = row.archive.entries.back().size;
        // The entry must exceed two pieces, so a stop after the first piece differs from a run to
        // the end.
        ASSERT_GT(entryBytes, 2 * row.firstPieceBytes);

        std::atomic<bool> cancel{false};
        int reportsAfterCancel = 0;
        std::uint64_t mostOnDisk = 0;
        auto clock = std::chrono::steady_clock::time_point{};
        detail::setReportClockForTesting([&] { return clock += std::chrono::milliseconds(60); });
        const std::string message = messageOf([&] {
            readArchiveV2(
                dir / "s.oxa", &destination, Options{},
                [&](const Progress& p) {
                    // Only the entry's reports count; while the target file does not exist the
                    // size read fails and the report is skipped.
                    if (p.item != "docs/staged") return;
                    if (cancel) ++reportsAfterCancel;
                    std::error_code error;
                    const std::uintmax_t onDisk = fs::file_size(destination / "docs/staged", error);
                    if (error) return;
                    mostOnDisk = std::max<std::uint64_t>(mostOnDisk, onDisk);
                    if (onDisk > 0) cancel = true;
                },
                &cancel);
        });
        detail::setReportClockForTesting({});
        EXPECT_EQ(message, "Cancelled: Vorgang abgebrochen.");
        EXPECT_TRUE(cancel);
        // The bytes on disk at a report never exceeded one piece, and no report of the entry came
        // after the cancel.
        EXPECT_LE(mostOnDisk, row.firstPieceBytes);
        EXPECT_EQ(reportsAfterCancel, 0);
    }
}

}  // namespace
}  // namespace oxa

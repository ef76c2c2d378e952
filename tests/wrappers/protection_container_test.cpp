// The protection writer: the written file parsed independently of the
// reader (both header copies, header digest, every word, the mirror bytes,
// the length), sizes, refused outputs, cancellation and the mirror reader.
#include "wrappers/protection_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "wrappers/block_ecc.h"
#include "wrappers/protection_plan.h"
#include "wrappers_test_support.h"

namespace oxa::protection {
namespace {

using namespace oxa::wrappers_test;
namespace fs = std::filesystem;

// Checks the protection writer against an independent reading of its output. The expected layout
// is rebuilt by hand: two 256-byte header copies, 64 KiB blocks each followed by a 4-byte word
// checked with computeBlockEccReference, and the mirror copy after the archive region. That layout
// is compared with what protectNativeArchive and protectEncryptedArchive write, and the size
// helpers are tested at their overflow boundary. Taken output or work names, cancellation, an
// archive longer than its plan and a growing input must all fail without leaving a work file.
// readMirrorCopy must accept only well-formed mirror copies.
constexpr std::size_t kUniquePayload = 200000;  // spans four 64 KiB blocks of the archive

// Same two-pack layout as the check tests but with other seeds. Each call rebuilds identical
// bytes.
Bytes sampleArchive() {
    return buildDedupArchive(
        {2, 0x100000, {{kUniquePayload, randomBytes(kUniquePayload, 21)}}, {{5000, randomBytes(3000, 22)}}});
}

// The data bytes of a region of n bytes starting at `at`, with its words checked
// against the definition.
Bytes unblockRegion(const Bytes& file, std::size_t at, std::size_t n) {
    Bytes data;
    // Walks block by block: a full block has 65536 data bytes and the last block has whatever
    // remains, each followed by its word. For n = 70000 that is 65536 bytes, a word, 4464 bytes
    // and a word.
    for (std::size_t done = 0; done < n;) {
        const std::size_t len = std::min<std::size_t>(65536, n - done);
        const std::uint8_t* block = file.data() + at;
        data.insert(data.end(), block, block + len);
        const std::uint32_t stored = static_cast<std::uint32_t>(getLE(file, at + len, 4));
        // The word is compared with the reference over exactly the block's data bytes, so a short
        // last block is checked on its own length.
        EXPECT_EQ(stored, computeBlockEccReference(block, len)) << "block at " << at;
        // Skips the word to reach the next block.
        at += len + 4;
        done += len;
    }
    return data;
}

TEST(ProtectionSizes, WordsPerBlock) {
    // Zero bytes need no words, and any partial block costs one word, so 65537 bytes take two.
    EXPECT_EQ(sizeWithEcc(0), 0u);
    EXPECT_EQ(sizeWithEcc(1), 5u);
    EXPECT_EQ(sizeWithEcc(65536), 65540u);
    EXPECT_EQ(sizeWithEcc(65537), 65545u);
    // protectedTotal adds the archive and the mirror, each with its words, plus 512 bytes for the
    // two header copies: 65540 + 36 + 512.
    EXPECT_EQ(protectedTotal(65536, 32), 65540u + 36 + 512);
    EXPECT_EQ(errorOf([] { sizeWithEcc(UINT64_MAX - 10); }), "Schutz: Groessenueberlauf.");
    EXPECT_EQ(errorOf([] { protectedTotal(UINT64_MAX / 2, UINT64_MAX / 2); }), "Schutz: Groessenueberlauf.");
    // The sum before the two headers must stay at most 2^64 - 513:
    // W(0xfffc000fffbffeff) = 2^64 - 513, W(0xfffc000fffbfff00) = 2^64 - 512.
    EXPECT_EQ(protectedTotal(0xfffc000fffbffeffull, 0), UINT64_MAX);
    // One more archive byte brings the sum to 2^64 - 512, and adding the 512 header bytes would
    // wrap around.
    EXPECT_EQ(errorOf([] { protectedTotal(0xfffc000fffbfff00ull, 0); }), "Schutz: Groessenueberlauf.");
}

TEST(ProtectionWriter, WrittenFileParsedIndependently) {
    TempFolder dir;
    const Bytes archive = sampleArchive();
    writeFile(dir / "a.oxa", archive);
    std::vector<Progress> reports;
    const Statistics stats = protectNativeArchive(
        dir / "a.oxa", dir / "p.oxp", Options{}, [&](const Progress& p) { reports.push_back(p); }, nullptr);
    const Bytes file = readFile(dir / "p.oxp");
    const std::uint64_t a = archive.size();
    const std::uint64_t s = 3000 + 41;  // metadata pack
    // Archive offset just past the unique payload. The mirror's second range starts here.
    const std::uint64_t uniqueEnd = 160 + 41 + kUniquePayload;
    // ranges: header + unique head, metadata pack + trailer
    const std::uint64_t m = 16 + 32 + 201 + (s + 40);
    // Archive with its words, plus mirror with its words, plus the two header copies.
    const std::uint64_t total = a + 4 * ((a + 65535) / 65536) + m + 4 * ((m + 65535) / 65536) + 512;
    EXPECT_EQ(file.size(), total);
    EXPECT_EQ(protectedSizeNative(dir / "a.oxa", Options{}), total);
    EXPECT_EQ(stats.archiveLength, a);
    EXPECT_EQ(stats.mirrorLength, m);
    // One word for each archive block plus one for the mirror, which fits in a single block here.
    EXPECT_EQ(stats.eccBytes, 4 * ((a + 65535) / 65536 + 1));
    EXPECT_EQ(stats.protectedLength, total);
    EXPECT_EQ(
        stats.blocksCorrected + stats.eccWordsRepaired + stats.metadataBytesRestored + stats.badHeaderCopies,
        0u);
    EXPECT_FALSE(stats.mirrorUnusable);

    // Both header copies, byte for byte.
    const Bytes lead(file.begin(), file.begin() + 256), trail(file.end() - 256, file.end());
    EXPECT_EQ(lead, trail);
    const std::uint8_t magic[8] = {'O', 'X', 'A', 'P', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_EQ(0, std::memcmp(lead.data(), magic, 8));
    EXPECT_EQ(getLE(lead, 8, 4), 1u);       // version
    EXPECT_EQ(getLE(lead, 12, 4), 256u);    // header size
    EXPECT_EQ(getLE(lead, 16, 4), 65536u);  // block size
    EXPECT_EQ(getLE(lead, 20, 4), 1u);      // version copy
    EXPECT_EQ(getLE(lead, 24, 8), a);       // archive length
    EXPECT_EQ(getLE(lead, 32, 8), m);       // mirror length
    // The archive block count is rounded up; the mirror fits in one block.
    EXPECT_EQ(getLE(lead, 40, 8), (a + 65535) / 65536);
    EXPECT_EQ(getLE(lead, 48, 8), 1u);
    EXPECT_EQ(getLE(lead, 56, 8), 2 * kUniquePayload);  // original size of the native header
    const auto archiveDigest = digestOf(archive);
    EXPECT_EQ(0, std::memcmp(lead.data() + 64, archiveDigest.data(), 32));
    EXPECT_EQ(lead[128], 0);  // not encrypted
    // Bytes 129 to 223 must be zero. The header digest follows at 224.
    for (std::size_t i = 129; i < 224; ++i) EXPECT_EQ(lead[i], 0) << i;
    const auto headerDigest = digestOf(lead.data(), 224);
    EXPECT_EQ(0, std::memcmp(lead.data() + 224, headerDigest.data(), 32));

    // Archive region: the archive unchanged, every word as defined.
    EXPECT_EQ(unblockRegion(file, 256, a), archive);
    // Mirror region: head, table, range bytes.
    const Bytes mirror = unblockRegion(file, 256 + a + 4 * ((a + 65535) / 65536), m);
    // Expected mirror: magic, range count 2, archive length, one (offset, length) entry for the
    // header with the unique head and one for the metadata pack through the trailer, then those
    // bytes.
    Bytes expected = {'M', 'X', 'A', '1'};
    putLE(expected, 2, 4);
    putLE(expected, a, 8);
    putLE(expected, 0, 8);
    putLE(expected, 201, 8);
    putLE(expected, uniqueEnd, 8);
    putLE(expected, a - uniqueEnd, 8);
    expected.insert(expected.end(), archive.begin(), archive.begin() + 201);
    expected.insert(expected.end(), archive.begin() + uniqueEnd, archive.end());
    EXPECT_EQ(mirror, expected);
    const auto mirrorDigest = digestOf(mirror);
    // The mirror's digest sits at 96, next to the archive's at 64.
    EXPECT_EQ(0, std::memcmp(lead.data() + 96, mirrorDigest.data(), 32));

    // The work file is removed once the write has finished.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p.oxp.mirror-work")));
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().stage, static_cast<int>(ProgressStage::protect));
    EXPECT_EQ(reports.front().item, "Basisschutz: Metadatenkopie und ECC erstellen");
    EXPECT_EQ(reports.front().archiveBytes, total);
    EXPECT_EQ(reports.front().originalBytes, 2 * kUniquePayload);
    EXPECT_EQ(reports[1].item, "64-KiB-Archivbloecke mit 4 ECC-Bytes schuetzen");
    EXPECT_EQ(reports.back().item, "Metadatenkopie schuetzen");
    // Progress counts archive and mirror data bytes only, not words or headers.
    EXPECT_EQ(reports.back().done, a + m);
    EXPECT_EQ(reports.back().total, a + m);
}

TEST(ProtectionWriter, EncryptedFlagAndGivenRanges) {
    TempFolder dir;
    const Bytes container = randomBytes(70000, 31);
    writeFile(dir / "c", container);
    // The container's start, a span across the block boundary at 65536, and its last 16 bytes
    // (69984 + 16 = 70000).
    const ByteRanges ranges = {{0, 128}, {65000, 1000}, {69984, 16}};
    const Statistics stats = protectEncryptedArchive(dir / "c", dir / "p", ranges, Options{}, {}, nullptr);
    const Bytes file = readFile(dir / "p");
    // 16-byte head, three 16-byte entries, and 128 + 1000 + 16 range bytes: 1208 in all.
    const std::uint64_t m = 16 + 48 + 1144;
    EXPECT_EQ(stats.mirrorLength, m);
    EXPECT_EQ(file.size(), protectedSizeEncrypted(container.size(), ranges));
    // 70000 archive bytes need two words, and the 1208 mirror bytes need one.
    EXPECT_EQ(file.size(), 70000u + 8 + m + 4 + 512);
    EXPECT_EQ(file[128], 1);            // encrypted
    EXPECT_EQ(getLE(file, 56, 8), 0u);  // no original size for a container
    // The mirror starts after the header and the archive with its two words: 256 + 70008.
    const Bytes mirror = unblockRegion(file, 256 + 70008, m);
    // The second range follows the 64 bytes of head and table and the 128 bytes of the first
    // range.
    EXPECT_EQ(Bytes(mirror.begin() + 64 + 128, mirror.begin() + 64 + 128 + 1000),
              Bytes(container.begin() + 65000, container.begin() + 66000));  // across a block boundary
}

TEST(ProtectionWriter, TakenNamesAreRefusedBeforeAnythingIsWritten) {
    TempFolder dir;
    writeFile(dir / "a.oxa", sampleArchive());
    writeFile(dir / "file", {7});
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"file", "folder", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { protectNativeArchive(dir / "a.oxa", dir / name, Options{}, {}, nullptr); }),
                  "Schutzausgabe existiert bereits.");
    }
    // Work names taken by a file, a folder or a dangling link are refused too, and the output is
    // then never created.
    writeFile(dir / "x.mirror-work", {9});
    fs::create_directory(dir / "y.mirror-work");
    fs::create_symlink(dir / "nowhere", dir / "z.mirror-work");
    for (const char* name : {"x", "y", "z"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { protectNativeArchive(dir / "a.oxa", dir / name, Options{}, {}, nullptr); }),
                  "Schutzarbeitsdatei existiert bereits.");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
    }
    // Entries that already existed keep their contents and their kinds.
    EXPECT_EQ(readFile(dir / "file"), Bytes{7});
    EXPECT_EQ(readFile(dir / "x.mirror-work"), Bytes{9});
    EXPECT_TRUE(fs::is_directory(dir / "y.mirror-work"));
    EXPECT_TRUE(fs::is_symlink(dir / "z.mirror-work"));
}

TEST(ProtectionWriter, CancelBeforeAndDuring) {
    TempFolder dir;
    writeFile(dir / "a.oxa", sampleArchive());
    std::atomic<bool> cancel{true};
    EXPECT_EQ(errorOf([&] { protectNativeArchive(dir / "a.oxa", dir / "p", Options{}, {}, &cancel); }),
              "<cancelled>");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p")));
    cancel = false;
    const ProgressCallback stopWhileStreaming = [&](const Progress& p) {
        // Cancel is raised when block streaming starts, after the output file has been created.
        if (p.item == "64-KiB-Archivbloecke mit 4 ECC-Bytes schuetzen") cancel = true;
    };
    EXPECT_EQ(errorOf([&] {
                  protectNativeArchive(dir / "a.oxa", dir / "p", Options{}, stopWhileStreaming, &cancel);
              }),
              "<cancelled>");
    // Unlike the early cancel, this one leaves the output behind as a partial file.
    const Bytes partial = readFile(dir / "p");
    ASSERT_GE(partial.size(), 256u);
    // The place of the leading copy is still all zero, and no work file is left.
    EXPECT_EQ(Bytes(partial.begin(), partial.begin() + 256), Bytes(256, 0));  // no header copy yet
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p.mirror-work")));
}

TEST(ProtectionWriter, RefusesABrokenNativeArchiveBeforeCreatingAnything) {
    TempFolder dir;
    Bytes archive = sampleArchive();
    // One extra byte makes the file disagree with the length its plan derives. The refusal comes
    // before any output or work file exists.
    archive.push_back(0);
    writeFile(dir / "a.oxa", archive);
    EXPECT_EQ(errorOf([&] { protectNativeArchive(dir / "a.oxa", dir / "p", Options{}, {}, nullptr); }),
              "Native Archivlaenge stimmt nicht mit dem Schutzplan ueberein.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p.mirror-work")));
}

// The plan fixes the archive length A; an input that no longer has it (grown
// before the call, or growing while it is streamed) must not be protected as
// if its first A bytes were the whole archive.
TEST(ProtectionWriter, AnInputThatNoLongerEndsWhereThePlanDoesIsAReadError) {
    const Bytes archive = sampleArchive();
    for (const bool whileStreaming : {false, true}) {
        SCOPED_TRACE(whileStreaming ? "grows while streamed" : "grew before the call");
        TempFolder dir;
        writeFile(dir / "a.oxa", archive);
        // The plan is made while the file still has its planned length.
        const Plan plan = planForNative(dir / "a.oxa", Options{});
        auto grow = [&] {
            std::ofstream(dir / "a.oxa", std::ios::binary | std::ios::app).write("x", 1);
        };
        if (!whileStreaming) grow();
        bool grown = !whileStreaming;
        const ProgressCallback progress = [&](const Progress& p) {
            // The file grows once, at the first report after streaming has begun (done > 0).
            if (!grown && p.done > 0) {
                grow();
                grown = true;
            }
        };
        EXPECT_EQ(errorOf([&] {
                      // encodePlan is called directly with the stale plan, so the grown input
                      // reaches the streaming code.
                      encodePlan(dir / "a.oxa", dir / "p.oxp", Options{}, plan, false, progress, nullptr);
                  }),
                  "Schutzdaten: Lesefehler oder abgeschnittene Datei.");
        EXPECT_TRUE(grown);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p.oxp.mirror-work")));
    }
}

// Mirror copies built byte by byte.
Bytes mirrorCopy(std::uint32_t count, std::uint64_t archiveLength,
                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& table, std::size_t dataBytes) {
    Bytes b = {'M', 'X', 'A', '1'};     // magic
    putLE(b, count, 4);                 // range count
    putLE(b, archiveLength, 8);         // archive length
    for (const auto& [o, l] : table) {  // table: offset, length
        putLE(b, o, 8);
        putLE(b, l, 8);
    }
    // dataBytes lets rows supply too few or too many range bytes for the table.
    b.resize(b.size() + dataBytes, 0xEE);  // range bytes
    return b;
}

TEST(MirrorCopyReader, AcceptsAndRefuses) {
    TempFolder dir;
    struct Row {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"valid, touching ranges", mirrorCopy(2, 1000, {{0, 10}, {10, 5}}, 15), ""},
        {"too short", Bytes(15, 0), "Schutzkopie zu kurz."},
        {"magic",
         [] {
             Bytes b = mirrorCopy(1, 1000, {{0, 10}}, 10);
             b[3] = '2';
             return b;
         }(),
         "Ungueltige Schutzkopie."},
        {"archive length", mirrorCopy(1, 999, {{0, 10}}, 10), "Ungueltige Schutzkopie."},
        {"no ranges", mirrorCopy(0, 1000, {}, 0), "Ungueltige Schutzkopie."},
        {"count beyond the bytes", mirrorCopy(2, 1000, {{0, 10}}, 0), "Ungueltige Schutzkopie."},
        {"length 0", mirrorCopy(2, 1000, {{0, 0}, {10, 5}}, 20), "Ungueltige Schutzkopie-Bereiche."},
        {"overlap", mirrorCopy(2, 1000, {{0, 10}, {9, 5}}, 15), "Ungueltige Schutzkopie-Bereiche."},
        {"beyond the archive", mirrorCopy(1, 1000, {{995, 10}}, 10), "Ungueltige Schutzkopie-Bereiche."},
        {"data missing", mirrorCopy(2, 1000, {{0, 10}, {20, 30}}, 19), "Ungueltige Schutzkopie-Bereiche."},
        {"one byte more", mirrorCopy(1, 1000, {{0, 10}}, 11), "Ueberzaehlige Bytes der Schutzkopie."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(dir / "m", row.bytes);
        // The byte count passed is exactly what was written, and 1000 is the expected archive
        // length, so the row that stores 999 fails.
        EXPECT_EQ(errorOf([&] { readMirrorCopy(dir / "m", row.bytes.size(), 1000); }), row.message);
    }
    writeFile(dir / "m", mirrorCopy(2, 1000, {{0, 10}, {10, 5}}, 15));
    // Range data offsets: the 16-byte head plus two 16-byte entries give 48, and the first range's
    // 10 bytes put the second at 58.
    const auto ranges = readMirrorCopy(dir / "m", 63, 1000);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].mirrorOffset, 48u);
    EXPECT_EQ(ranges[1].mirrorOffset, 58u);
}

}  // namespace
}  // namespace oxa::protection

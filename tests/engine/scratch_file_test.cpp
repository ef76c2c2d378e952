// Work files: bounds, writes, the direct-mapped page cache (loading, updating
// by writes, slot collisions, budgets, the memory-pressure drop), copies,
// little-endian and varint helpers and the cursor's block references.
#include "base/scratch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using detail::ScratchFile;

using test::FileSizeLimit;
using test::messageOf;
using test::randomBytes;

class ScratchFileTest : public ::testing::Test {
  protected:
    fs::path file(const char* name) const { return folder_ / name; }

    test::TempFolder folder_{"scratch-test"};
};

std::vector<uint8_t> readAll(ScratchFile& f) {
    std::vector<uint8_t> bytes(f.size());
    f.readAt(0, bytes.data(), bytes.size());
    return bytes;
}

TEST_F(ScratchFileTest, CreatesAPrivateFileExclusively) {
    const fs::path path = file("work.raw");
    {
        ScratchFile scratch(path);
        EXPECT_EQ(scratch.size(), 0u);
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        scratch.appendLE(0x11223344, 4);
        // A second work file at the same name neither opens nor truncates it.
        EXPECT_EQ(messageOf([&] { ScratchFile again(path); }),
                  "Temporaere Datei nicht erstellbar: " + path.string());
        EXPECT_EQ(readAll(scratch), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    }
    // The file outlives the object; its creator removes it.
    EXPECT_TRUE(fs::exists(path));

    // A link at the name is never followed.
    const fs::path link = file("link.raw");
    fs::create_symlink(file("elsewhere.raw"), link);
    EXPECT_EQ(messageOf([&] { detail::makeScratchFile(link); }),
              "Temporaere Datei nicht erstellbar: " + link.string());
    EXPECT_FALSE(fs::exists(file("elsewhere.raw")));
}

TEST_F(ScratchFileTest, RemakeReplacesOnlyAnEarlierRegularFile) {
    const fs::path path = file("stream-restore.raw");
    {
        ScratchFile first(path);
        first.appendZeros(10);
    }
    auto again = detail::remakeScratchFile(path);
    EXPECT_EQ(again->size(), 0u);
    EXPECT_EQ(fs::file_size(path), 0u);

    const fs::path link = file("linked.raw");
    const fs::path target = file("target.raw");
    {
        ScratchFile keep(target);
        keep.appendZeros(3);
    }
    fs::create_symlink(target, link);
    EXPECT_EQ(messageOf([&] { detail::remakeScratchFile(link); }),
              "Temporaere Datei nicht erstellbar: " + link.string());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(target), 3u);
}

TEST_F(ScratchFileTest, WritesAppendOrOverwriteButLeaveNoHoles) {
    ScratchFile f(file("w.raw"));
    const auto bytes = randomBytes(100, 1);
    f.write(0, bytes.data(), bytes.size());
    EXPECT_EQ(f.size(), 100u);

    // Beyond the end: refused, nothing changes.
    const uint8_t one = 0xAB;
    EXPECT_EQ(messageOf([&] { f.write(101, &one, 1); }), "Ungueltiger Schreibzugriff auf Arbeitsdaten.");
    EXPECT_EQ(messageOf([&] { f.write(100, &one, UINT64_MAX - 99); }),
              "Ungueltiger Schreibzugriff auf Arbeitsdaten.");
    EXPECT_EQ(f.size(), 100u);
    EXPECT_EQ(readAll(f), bytes);

    // An overwrite in the middle keeps the size; a write at the size appends.
    f.write(40, &one, 1);
    EXPECT_EQ(f.size(), 100u);
    f.write(100, &one, 1);
    EXPECT_EQ(f.size(), 101u);
    auto expected = bytes;
    expected[40] = one;
    expected.push_back(one);
    EXPECT_EQ(readAll(f), expected);
    // A write of 0 bytes at the end is allowed and changes nothing.
    f.write(101, nullptr, 0);
    EXPECT_EQ(f.size(), 101u);
}

TEST_F(ScratchFileTest, ReadsOutsideTheSizeAreRefusedWithAndWithoutCache) {
    ScratchFile f(file("r.raw"));
    f.appendZeros(10);
    uint8_t byte = 0;
    // 0 bytes at the size succeed, 1 byte there fails.
    f.readAt(10, &byte, 0);
    f.readCached(10, &byte, 0);
    EXPECT_EQ(messageOf([&] { f.readAt(10, &byte, 1); }), "Ungueltiger Zugriff auf Arbeitsdaten.");
    EXPECT_EQ(messageOf([&] { f.readCached(10, &byte, 1); }), "Ungueltiger Zugriff auf Arbeitsdaten.");
    EXPECT_EQ(messageOf([&] { f.readAt(11, &byte, 0); }), "Ungueltiger Zugriff auf Arbeitsdaten.");
    EXPECT_EQ(messageOf([&] { f.readAt(5, &byte, UINT64_MAX); }), "Ungueltiger Zugriff auf Arbeitsdaten.");

    f.setCache(8192, false);
    f.readCached(10, &byte, 0);
    EXPECT_EQ(messageOf([&] { f.readCached(10, &byte, 1); }), "Ungueltiger Cache-Lesezugriff.");
    EXPECT_EQ(messageOf([&] { f.readCached(3, &byte, UINT64_MAX); }), "Ungueltiger Cache-Lesezugriff.");
    // The raw read keeps its own message with the cache on.
    EXPECT_EQ(messageOf([&] { f.readAt(10, &byte, 1); }), "Ungueltiger Zugriff auf Arbeitsdaten.");
    // The file stays usable after the failures.
    EXPECT_EQ(f.readLEAt(6, 4), 0u);
}

TEST_F(ScratchFileTest, WrittenBytesReachCachedPagesAndFullPagesTakeTheirSlot) {
    ScratchFile f(file("cache.raw"));
    f.setCache(2 * 4096, false);
    ASSERT_EQ(f.cacheSlots(), 2u);
    const auto first = randomBytes(100, 2);
    const auto second = randomBytes(5000, 3);
    f.write(0, first.data(), first.size());
    std::vector<uint8_t> out(100);
    f.readCached(0, out.data(), 100);  // page 0 loaded with 100 valid bytes
    EXPECT_EQ(out, first);

    f.write(100, second.data(), second.size());  // page 0 updated, page 1 placed whole
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    const uint64_t seeksBefore = f.seekCount();
    out.assign(5050, 0);
    f.readCached(50, out.data(), 5050);
    EXPECT_EQ(out, std::vector<uint8_t>(all.begin() + 50, all.begin() + 5100));
    // Both pages came from their slots: the stream was not touched.
    EXPECT_EQ(f.seekCount(), seeksBefore);
}

TEST_F(ScratchFileTest, PartialWritesNeverEvictAnotherPage) {
    ScratchFile f(file("evict.raw"));
    const auto bytes = randomBytes(3 * 4096, 4);
    f.write(0, bytes.data(), bytes.size());
    f.setCache(4096, false);  // one slot: every page collides
    std::vector<uint8_t> page(4096);
    f.readCached(0, page.data(), 4096);  // page 0 in the slot

    const uint8_t patch[3] = {1, 2, 3};
    f.write(4096 + 10, patch, 3);  // partial write of page 1: slot keeps page 0
    uint64_t seeks = f.seekCount();
    f.readCached(100, page.data(), 10);
    EXPECT_EQ(f.seekCount(), seeks);

    // A write covering all of page 1 takes the slot.
    const auto full = randomBytes(4096, 5);
    f.write(4096, full.data(), full.size());
    seeks = f.seekCount();
    f.readCached(4096, page.data(), 4096);
    EXPECT_EQ(f.seekCount(), seeks);
    EXPECT_EQ(page, full);
    f.readCached(0, page.data(), 4096);  // page 0 must be loaded again
    EXPECT_EQ(f.seekCount(), seeks + 1);
    EXPECT_EQ(page, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4096));

    // Page 2 is the last page; a write at the end that covers its valid bytes
    // after the write (the new page length) takes the slot as well.
    const auto tail = randomBytes(100, 6);
    f.write(3 * 4096, tail.data(), tail.size());  // page 3 holds 100 bytes, all written
    seeks = f.seekCount();
    std::vector<uint8_t> out(100);
    f.readCached(3 * 4096, out.data(), 100);
    EXPECT_EQ(f.seekCount(), seeks);
    EXPECT_EQ(out, tail);
}

TEST_F(ScratchFileTest, CollidingPagesAreReloadedAndStayCorrect) {
    ScratchFile f(file("collide.raw"));
    const auto bytes = randomBytes(4 * 4096 + 123, 7);
    f.write(0, bytes.data(), bytes.size());
    f.setCache(8192, false);  // pages 0 and 2 share slot 0
    for (int round = 0; round < 4; ++round) {
        for (uint64_t page : {0u, 2u}) {
            const uint64_t seeks = f.seekCount();
            std::vector<uint8_t> out(77);
            f.readCached(page * 4096 + 1000, out.data(), out.size());
            EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + page * 4096 + 1000,
                                                bytes.begin() + page * 4096 + 1077));
            EXPECT_EQ(f.seekCount(), seeks + 1) << "page " << page << " round " << round;
        }
    }
}

TEST_F(ScratchFileTest, ReadsAcrossPageBoundariesMatchTheFileForEveryCacheSize) {
    const auto bytes = randomBytes(5 * 4096 + 777, 8);
    struct Window {
        uint64_t offset, length;
    };
    const Window windows[] = {
        {0, 1},        {4095, 1},           {4095, 2},       {4090, 4096 + 20},
        {1, 3 * 4096}, {0, 5 * 4096},       {5 * 4096, 777}, {5 * 4096 + 700, 77},
        {8191, 8194},  {0, 5 * 4096 + 777}, {12288, 0},      {5 * 4096 + 777, 0},
    };
    for (uint64_t budget : {0ull, 4095ull, 4096ull, 8192ull, 3 * 4096ull, 64 * 4096ull}) {
        std::string name = "b";  // built by append: GCC 12 warns falsely on "b" + string
        name += std::to_string(budget);
        ScratchFile f(file(name.c_str()));
        f.write(0, bytes.data(), bytes.size());
        f.setCache(budget, false);
        EXPECT_EQ(f.cacheSlots(), budget / 4096);
        for (int pass = 0; pass < 2; ++pass) {
            for (const Window& w : windows) {
                std::vector<uint8_t> out(w.length);
                f.readCached(w.offset, out.data(), w.length);
                EXPECT_EQ(out,
                          std::vector<uint8_t>(bytes.begin() + w.offset, bytes.begin() + w.offset + w.length))
                    << "budget " << budget << " offset " << w.offset << " length " << w.length;
            }
        }
    }
}

TEST_F(ScratchFileTest, CacheBudgetsAndDrop) {
    ScratchFile f(file("budget.raw"));
    f.setCache(4095, false);
    EXPECT_EQ(f.cacheSlots(), 0u);
    f.setCache(8192, false);
    EXPECT_EQ(f.cacheSlots(), 2u);
    f.setCache(8191, false);
    EXPECT_EQ(f.cacheSlots(), 1u);
    f.dropCache();
    EXPECT_EQ(f.cacheSlots(), 0u);
    // Dropped means off: reads are raw, with the raw message.
    f.appendZeros(5);
    uint8_t byte;
    EXPECT_EQ(messageOf([&] { f.readCached(5, &byte, 1); }), "Ungueltiger Zugriff auf Arbeitsdaten.");
    f.setCache(4096, false);
    EXPECT_EQ(f.cacheSlots(), 1u);
    EXPECT_EQ(f.readLEAt(0, 5), 0u);
}

TEST_F(ScratchFileTest, MemoryPressureIsAskedEvery4096thCachedReadAndDropsTheCache) {
    ScratchFile f(file("pressure.raw"));
    f.appendZeros(100);
    int asked = 0;
    bool pressure = false;
    f.setPressureQuery([&] {
        ++asked;
        return pressure;
    });
    f.setCache(8192, true);
    uint8_t byte;
    for (int i = 0; i < 4095; ++i) f.readCached(i % 100, &byte, 1);
    EXPECT_EQ(asked, 0);
    f.readCached(0, &byte, 1);  // the 4096th
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.cacheSlots(), 2u);  // no pressure: cache kept
    for (int i = 0; i < 4095; ++i) f.readCached(0, &byte, 1);
    EXPECT_EQ(asked, 1);
    pressure = true;
    f.readCached(0, &byte, 1);  // the 8192nd drops the cache and is served raw
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.cacheSlots(), 0u);
    // All later reads are raw: no slots, no further questions.
    for (int i = 0; i < 5000; ++i) f.readCached(0, &byte, 1);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(messageOf([&] { f.readCached(100, &byte, 1); }), "Ungueltiger Zugriff auf Arbeitsdaten.");
}

TEST_F(ScratchFileTest, WithoutThePressureCheckMemoryIsNeverAsked) {
    ScratchFile f(file("nopressure.raw"));
    f.appendZeros(10);
    int asked = 0;
    f.setPressureQuery([&] {
        ++asked;
        return true;
    });
    f.setCache(4096, false);
    uint8_t byte;
    for (int i = 0; i < 9000; ++i) f.readCached(0, &byte, 1);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(f.cacheSlots(), 1u);
}

TEST_F(ScratchFileTest, OnlyAChangeOfDirectionOrAJumpRepositions) {
    ScratchFile f(file("seek.raw"));
    const auto bytes = randomBytes(40, 9);
    f.write(0, bytes.data(), 20);
    const uint64_t afterFirst = f.seekCount();
    f.write(20, bytes.data() + 20, 20);  // continues the previous write
    EXPECT_EQ(f.seekCount(), afterFirst);

    uint8_t out[10];
    f.readAt(0, out, 10);  // direction changes
    EXPECT_EQ(f.seekCount(), afterFirst + 1);
    f.readAt(10, out, 10);  // continues the previous read
    EXPECT_EQ(f.seekCount(), afterFirst + 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10),
              std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 20));
    f.readAt(30, out, 10);  // a jump
    EXPECT_EQ(f.seekCount(), afterFirst + 2);

    // Write then read at the same offset still repositions, and so does the
    // reverse.
    f.write(40, bytes.data(), 5);
    EXPECT_EQ(f.seekCount(), afterFirst + 3);
    f.readAt(40, out, 5);
    EXPECT_EQ(f.seekCount(), afterFirst + 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5));
}

TEST_F(ScratchFileTest, LittleEndianVarintAndZeroAppends) {
    ScratchFile f(file("append.raw"));
    f.appendLE(0x0123456789ABCDEFull, 1);
    f.appendLE(0x0123456789ABCDEFull, 8);
    f.appendVarint(0);
    f.appendVarint(127);
    f.appendVarint(128);
    f.appendVarint(UINT64_MAX);
    const std::vector<uint8_t> expected = {
        0xEF,                                                        // n = 1 keeps the lowest byte
        0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,              // n = 8
        0x00,                                                        // varint 0
        0x7F,                                                        // varint 127
        0x80, 0x01,                                                  // varint 128
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // varint 2^64 - 1
    };
    EXPECT_EQ(readAll(f), expected);
    EXPECT_EQ(f.readLEAt(1, 8), 0x0123456789ABCDEFull);
    EXPECT_EQ(f.readLEAt(2, 3), 0x89ABCDull);

    const uint64_t before = f.size();
    f.appendZeros(3 * 65536 + 5);  // several pieces of the zero buffer
    f.appendZeros(0);
    EXPECT_EQ(f.size(), before + 3 * 65536 + 5);
    const auto all = readAll(f);
    EXPECT_TRUE(std::all_of(all.begin() + before, all.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ScratchFileLimits, SeekOffsetsAbove63BitsAreRefused) {
    EXPECT_EQ(detail::checkWorkFileSize(0), 0);
    EXPECT_EQ(detail::checkWorkFileSize(INT64_MAX), INT64_MAX);
    EXPECT_EQ(messageOf([] { detail::checkWorkFileSize(uint64_t{1} << 63); }),
              "Arbeitsdatei ueberschreitet die unterstuetzte Groesse.");
    EXPECT_EQ(messageOf([] { detail::checkWorkFileSize(UINT64_MAX); }),
              "Arbeitsdatei ueberschreitet die unterstuetzte Groesse.");
}

TEST_F(ScratchFileTest, CopyAppendsTheWholeFileInPiecesOfOneMebibyte) {
    ScratchFile empty(file("empty.raw"));
    ScratchFile target(file("target.raw"));
    target.appendLE(0xAA, 1);
    empty.copyTo(target, nullptr);
    EXPECT_EQ(target.size(), 1u);

    const uint64_t size = 5 * 1048576 / 2;  // 2.5 MiB: three pieces
    const auto bytes = randomBytes(size, 10);
    ScratchFile source(file("source.raw"));
    source.write(0, bytes.data(), bytes.size());

    // The pieces are counted as accesses: with 4093 accesses already made the
    // third piece is the 4096th and asks about memory once.
    int asked = 0;
    source.setPressureQuery([&] {
        ++asked;
        return false;
    });
    source.setCache(8192, true);
    uint8_t byte;
    for (int i = 0; i < 4093; ++i) source.readCached(0, &byte, 1);
    source.copyTo(target, nullptr);
    EXPECT_EQ(asked, 1);
    auto expected = std::vector<uint8_t>{0xAA};
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(readAll(target), expected);

    // Without cache the pieces are read raw and give the same bytes.
    source.dropCache();
    ScratchFile plain(file("plain.raw"));
    source.copyTo(plain, nullptr);
    EXPECT_EQ(readAll(plain), bytes);
}

TEST_F(ScratchFileTest, CopyStopsBeforeTheNextPieceWhenCancelled) {
    const auto bytes = randomBytes(5 * 1048576 / 2, 11);
    ScratchFile source(file("source.raw"));
    source.write(0, bytes.data(), bytes.size());
    ScratchFile target(file("target.raw"));

    std::atomic<bool> cancel{true};
    EXPECT_THROW(source.copyTo(target, &cancel), Cancelled);
    EXPECT_EQ(target.size(), 0u);

    // The flag is raised while the first piece is being copied (the pressure
    // question of the first piece sets it): that piece completes, the second
    // never starts.
    cancel = false;
    source.setPressureQuery([&] {
        cancel = true;
        return false;
    });
    source.setCache(4096, true);
    uint8_t byte;
    for (int i = 0; i < 4095; ++i) source.readCached(0, &byte, 1);
    EXPECT_THROW(source.copyTo(target, &cancel), Cancelled);
    EXPECT_EQ(target.size(), 1048576u);
    EXPECT_EQ(readAll(target), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1048576));
}

TEST_F(ScratchFileTest, CopyOntoItselfDoublesTheContent) {
    const auto bytes = randomBytes(1048576 + 10, 12);
    ScratchFile f(file("self.raw"));
    f.write(0, bytes.data(), bytes.size());
    f.copyTo(f, nullptr);
    auto expected = bytes;
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(readAll(f), expected);
}

TEST_F(ScratchFileTest, CursorReadsLittleEndianValuesInSequence) {
    ScratchFile f(file("cursor.raw"));
    f.appendLE(0x0102, 2);
    f.appendLE(0xA1B2C3D4E5F60718ull, 8);
    f.appendLE(7, 1);
    for (uint64_t budget : {0ull, 4096ull}) {
        f.setCache(budget, false);
        ScratchCursor cursor{&f, 0};
        EXPECT_EQ(cursor.readLE(2), 0x0102u);
        EXPECT_EQ(cursor.readLE(8), 0xA1B2C3D4E5F60718ull);
        EXPECT_EQ(cursor.readLE(1), 7u);
        EXPECT_EQ(cursor.offset, 11u);
        EXPECT_FALSE(messageOf([&] { cursor.readLE(1); }).empty());
        EXPECT_EQ(cursor.offset, 11u);  // a failed read does not advance
    }
}

struct ReferenceCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t value;       // when message is empty
    std::string message;  // expected failure
    uint64_t endOffset;   // cursor offset afterwards
};

class BlockReferenceTest : public ScratchFileTest, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(BlockReferenceTest, DecodesCanonicalVarintsByteByByte) {
    const ReferenceCase& c = GetParam();
    for (uint64_t budget : {0ull, 8192ull}) {
        ScratchFile f(file(("ref" + std::to_string(budget)).c_str()));
        f.write(0, c.bytes.data(), c.bytes.size());
        f.setCache(budget, false);
        ScratchCursor cursor{&f, 0};
        std::string message = c.message;
        // Running off the end is the work file's bound error, which depends on
        // whether the cache is on.
        if (message == "end")
            message = budget ? "Ungueltiger Cache-Lesezugriff." : "Ungueltiger Zugriff auf Arbeitsdaten.";
        if (message.empty()) {
            EXPECT_EQ(cursor.readBlockReference(), c.value);
        } else {
            EXPECT_EQ(messageOf([&] { cursor.readBlockReference(); }), message);
        }
        EXPECT_EQ(cursor.offset, c.endOffset);
    }
}

const std::vector<uint8_t> kNineFF(9, 0xFF);
std::vector<uint8_t> join(std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockReferenceTest,
    ::testing::Values(ReferenceCase{"zero", {0x00, 0x55}, 0, "", 1},
                      ReferenceCase{"max1byte", {0x7F}, 127, "", 1},
                      ReferenceCase{"twoBytes", {0x80, 0x01}, 128, "", 2},
                      ReferenceCase{"max", join(kNineFF, {0x01}), UINT64_MAX, "", 10},
                      ReferenceCase{"nonCanonical", {0x80, 0x00}, 0, "Nicht kanonischer Blockverweis.", 2},
                      ReferenceCase{"overflow", join(kNineFF, {0x02}), 0, "Ueberlauf im Blockverweis.", 10},
                      ReferenceCase{"nonCanonicalTenth", join(std::vector<uint8_t>(9, 0x80), {0x00}), 0,
                                    "Nicht kanonischer Blockverweis.", 10},
                      ReferenceCase{"endInside", {0x80}, 0, "end", 1},
                      ReferenceCase{"empty", {}, 0, "end", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScratchFileTest, AFullDiskIsReportedAndLeavesTheSizeUnchanged) {
    ScratchFile f(file("full.raw"));
    f.appendZeros(100);
    const auto big = randomBytes(1048576, 13);
    {
        FileSizeLimit limit(65536);
        EXPECT_EQ(messageOf([&] { f.write(100, big.data(), big.size()); }),
                  "Temporaere Arbeitsdaten nicht schreibbar (Datentraeger voll?).");
        EXPECT_EQ(f.size(), 100u);

        // Small appends sit in the stream's buffer; the failure shows at the
        // latest when the direction changes.
        ScratchFile g(file("buffered.raw"));
        std::string message;
        for (int i = 0; i < 40000 && message.empty(); ++i) message = messageOf([&] { g.appendLE(i, 4); });
        if (message.empty()) {
            uint8_t byte;
            message = messageOf([&] { g.readAt(0, &byte, 1); });
        }
        EXPECT_EQ(message, "Temporaere Arbeitsdaten nicht schreibbar (Datentraeger voll?).");
    }
    // Still usable afterwards.
    EXPECT_EQ(f.readLEAt(96, 4), 0u);
}

// Small writes wait in the stream's buffer, so a full disk shows up on a later
// call. The bytes of that buffer are lost: the size goes back to what is known
// to be on disk, and the file stays usable and correct from there.
TEST_F(ScratchFileTest, AFullDiskOnABufferedWriteLeavesOnlyTheBytesOnDiskCounted) {
    const fs::path path = file("buffered.raw");
    ScratchFile f(path);
    const auto head = randomBytes(3000, 15);
    f.write(0, head.data(), head.size());
    uint8_t probe[4];
    f.readAt(0, probe, sizeof probe);  // the direction change puts the 3000 bytes on disk
    f.setCache(4 * detail::kScratchPageBytes, false);
    f.readCached(0, probe, sizeof probe);  // page 0 cached

    std::string message;
    {
        FileSizeLimit limit(3000);  // nothing more fits
        f.appendLE(0x11223344, 4);   // only buffered: reported as written
        EXPECT_EQ(f.size(), 3004u);
        message = messageOf([&] { f.readAt(0, probe, sizeof probe); });
    }
    EXPECT_EQ(message, "Temporaere Arbeitsdaten nicht schreibbar (Datentraeger voll?).");
    EXPECT_EQ(f.size(), 3000u);
    EXPECT_EQ(messageOf([&] { f.readCached(2998, probe, 4); }), "Ungueltiger Cache-Lesezugriff.");

    // Appending again continues at the size on disk, and what is read back is
    // what was written, through the cache and past it.
    f.appendLE(0x55667788, 4);
    EXPECT_EQ(f.size(), 3004u);
    EXPECT_EQ(f.readLEAt(3000, 4), 0x55667788u);
    std::vector<uint8_t> all(3004);
    f.readAt(0, all.data(), all.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
    EXPECT_EQ(fs::file_size(path), 3004u);
}

TEST_F(ScratchFileTest, AFileThatShrankBehindItsBackIsAReadError) {
    const fs::path path = file("shrunk.raw");
    ScratchFile f(path);
    const auto bytes = randomBytes(10000, 14);
    f.write(0, bytes.data(), bytes.size());
    uint8_t out[8];
    f.readAt(0, out, 8);  // flushes everything to the file
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    EXPECT_EQ(messageOf([&] { f.readAt(5000, out, 8); }), "Lesefehler in temporaeren Arbeitsdaten.");
}

}  // namespace
}  // namespace oxa

// Tests of the grouping of unique data: the classification table at each
// threshold, every file rebuilt from pool and references equal before and
// after grouping, the identity when all chunks share one group, and the
// internal consistency checks with their messages on hand-built inputs.
#include "engine/unique_data_grouping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/sha256.h"
#include "engine/chunk_recording.h"
#include "engine/content_chunker.h"
#include "engine/dedup_index.h"
#include "engine/entry_record_layout.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace {

using oxa::StructureGroup;
using oxa::test::Bytes;
using oxa::test::messageOf;

// Sizes the buffer to the whole scratch file and reads from offset 0, so two files can be compared
// byte for byte, as the pool, length list and records are before and after grouping.
Bytes contentsOf(oxa::detail::ScratchFile& file) {
    Bytes bytes(file.size());
    file.readAt(0, bytes.data(), bytes.size());
    return bytes;
}

// Appends at the current end of the file, so calls concatenate; the consistency checks fill each
// freshly made file with a single call.
void put(oxa::detail::ScratchFile& file, const Bytes& bytes) {
    file.write(file.size(), bytes.data(), bytes.size());
}

// Each byte is the low 8 bits of one Mersenne Twister draw, so a seed always yields the same
// bytes; different seeds give the separate noise inputs of the tests.
Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

// Repeats the 44-byte sentence including its line feed, so every byte is a printable letter, a
// space or a line feed.
Bytes textBytes(std::size_t n) {
    const std::string words = "the quick brown fox jumps over the lazy dog\n";
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(words[i % words.size()]);
    return out;
}

// n bytes of 0x80 with zeros at the given offsets.
Bytes zerosAt(std::size_t n, const std::vector<std::size_t>& offsets) {
    // 0x80 is neither zero nor printable ASCII, so only the listed offsets count as zeros; at()
    // throws on an offset of n or more.
    Bytes out(n, 0x80);
    for (std::size_t j : offsets) out.at(j) = 0;
    return out;
}

// The first count offsets j < n with j % 4 == residue.
std::vector<std::size_t> lane(std::size_t n, unsigned residue, std::size_t count) {
    // Steps by 4 from residue, stopping at n or at count offsets: lane(100, 1, 25) gives 1, 5,
    // ..., 97, and lane(100, 3, 6) gives 3, 7, ..., 23.
    std::vector<std::size_t> out;
    for (std::size_t j = residue; j < n && out.size() < count; j += 4) out.push_back(j);
    return out;
}

// Concatenates without removing duplicates; a is taken by value, so the caller's vector is left
// unchanged.
std::vector<std::size_t> both(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case sits just either side of a threshold. text409 marks offsets 0, 10, ..., 4080 with
// 0x01, leaving 4096 - 409 = 3687 printable bytes, which is text; text410 marks every 9th byte,
// leaving 3686, which is lowEntropy. So the text boundary lies between those two counts.
TEST(ClassifyChunk, Table) {
    Bytes text409 = textBytes(4096), text410 = textBytes(4096);
    for (std::size_t i = 0; i < 409; ++i) text409[i * 10] = 0x01;
    for (std::size_t i = 0; i < 410; ++i) text410[i * 9] = 0x01;
    Bytes words16(4096), words8(4096), utf16(4096);
    std::mt19937 generator(5);
    for (std::size_t i = 0; i < 4096; i += 4) {
        // 256 + (0..65279) spans 256..65535: byte 1 of each u32 is non-zero and bytes 2 and 3 are
        // zero, so half the bytes are zero and all of them sit in the upper lanes.
        oxa::storeLE(words16.data() + i, 256 + generator() % 65280, 4);  // below 65,536, high byte set
        // 1..255 leaves bytes 1 to 3 of each word zero, 3 of every 4 bytes; the table expects
        // zeroHeavy here, so that rule wins over the upper-lane rule.
        oxa::storeLE(words8.data() + i, 1 + generator() % 255, 4);       // below 256: 75 % zeros
    }
    const Bytes text = textBytes(2048);
    // Text goes to the even offsets and every odd byte stays zero: 50 % zeros, all at odd offsets.
    for (std::size_t i = 0; i < 2048; ++i) utf16[2 * i] = text[i];
    // 31 and 32 bytes with 13 zeros at odd offsets (8 at j % 4 = 1, 5 at 3),
    // the other bytes all different and not printable.
    auto oddZeros = [](std::size_t n) {
        // 0x80 + j stays distinct and non-zero for these lengths, so only the 13 lane zeros count.
        // For 32 bytes that is 13 / 32, about 40 %. For 31 bytes the lanes still give 8 + 5 = 13
        // zeros (1..29 and 3..19), yet the table expects lowEntropy.
        Bytes out(n);
        for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<std::uint8_t>(0x80 + j);
        for (std::size_t j : both(lane(n, 1, 8), lane(n, 3, 5))) out[j] = 0;
        return out;
    };
    // everyValue holds 256 distinct bytes, 8 bits each. halfTheValues maps i to 0x80 + i / 2,
    // giving 128 values twice each. That is log2 128 = 7 bits, 7 / 8 = 0.875 bytes per byte, which
    // falls below the highEntropy cut.
    Bytes everyValue(256), halfTheValues(256);
    for (std::size_t i = 0; i < 256; ++i) {
        everyValue[i] = static_cast<std::uint8_t>(i);
        halfTheValues[i] = static_cast<std::uint8_t>(0x80 + i / 2);
    }
    // Tab, line feed and carriage return in turn, 33 of each; text is expected, so these control
    // bytes count as printable.
    Bytes controls(99);
    for (std::size_t i = 0; i < controls.size(); ++i) controls[i] = "\t\n\r"[i % 3];
    // 4096 text bytes followed by 4096 random ones; text is expected because the random half lies
    // past the first 4096 bytes.
    Bytes textThenRandom = textBytes(4096);
    const Bytes noise = randomBytes(4096, 6);
    textThenRandom.insert(textThenRandom.end(), noise.begin(), noise.end());

    struct Case {
        std::string name;
        Bytes chunk;
        StructureGroup group;
    };
    // 0..64 and 0..63. In zerosAt(100, first64), 32 of the 64 zeros fall on odd offsets 1..63.
    // Since 65 zeros is zeroHeavy and 64 is not, 64 falls through to zeroOddBytes.
    std::vector<std::size_t> first65, first64;
    for (std::size_t j = 0; j < 65; ++j) first65.push_back(j);
    for (std::size_t j = 0; j < 64; j += 1) first64.push_back(j);
    // The lane cases also straddle limits. 50 + 21 zeros at residues 2 and 3 of 200 bytes (35.5 %)
    // give zeroUpperLanes, while 50 + 20 (35 %) do not. 25 + 6 zeros at odd residues of 100 bytes
    // give zeroOddBytes, while 25 + 5 do not.
    const std::vector<Case> cases = {
        {"empty", {}, StructureGroup::highEntropy},
        {"3,687 of 4,096 printable (90.01 %)", text409, StructureGroup::text},
        {"3,686 of 4,096 printable", text410, StructureGroup::lowEntropy},
        {"tab, line feed and carriage return are printable", controls, StructureGroup::text},
        {"65 of 100 zeros", zerosAt(100, first65), StructureGroup::zeroHeavy},
        {"64 of 100 zeros, 32 of them at odd offsets", zerosAt(100, first64), StructureGroup::zeroOddBytes},
        {"u32 values below 65,536", words16, StructureGroup::zeroUpperLanes},
        {"u32 values below 256 are zero-heavy", words8, StructureGroup::zeroHeavy},
        {"71 of 200 zeros at offsets 2 and 3", zerosAt(200, both(lane(200, 2, 50), lane(200, 3, 21))),
         StructureGroup::zeroUpperLanes},
        {"70 of 200 zeros at offsets 2 and 3", zerosAt(200, both(lane(200, 2, 50), lane(200, 3, 20))),
         StructureGroup::lowEntropy},
        {"31 of 100 zeros at odd offsets", zerosAt(100, both(lane(100, 1, 25), lane(100, 3, 6))),
         StructureGroup::zeroOddBytes},
        {"30 of 100 zeros at odd offsets", zerosAt(100, both(lane(100, 1, 25), lane(100, 3, 5))),
         StructureGroup::lowEntropy},
        {"UTF-16 text of ASCII characters", utf16, StructureGroup::zeroOddBytes},
        {"32 bytes, 40 % zeros at odd offsets", oddZeros(32), StructureGroup::zeroOddBytes},
        {"31 bytes: too short for the lane rules", oddZeros(31), StructureGroup::lowEntropy},
        {"random bytes", randomBytes(4096, 4), StructureGroup::highEntropy},
        {"every byte value once: 1 byte per byte", everyValue, StructureGroup::highEntropy},
        {"128 values twice: 0.875 bytes per byte", halfTheValues, StructureGroup::lowEntropy},
        {"only the first 4,096 bytes count", textThenRandom, StructureGroup::text},
    };
    // The case name goes out with any failure, so a wrong group points straight at its row.
    for (const Case& c : cases)
        EXPECT_EQ(oxa::classifyChunk(c.chunk.data(), c.chunk.size()), c.group) << c.name;
}

// One entry of a test tree: kind, name, size and the referenced bytes.
struct Entry {
    oxa::EntryKind kind;
    std::string name;
    Bytes data;              // the bytes the references cover
    std::uint64_t size = 0;  // the file size (above data.size() for kinds 2..7)
};

// The first three scratch files are the deduplicated input and the grouped ones the output;
// group() reads the former and writes the latter. result and progress are filled by deduplicate
// and then read by group.
struct GroupingFixture : ::testing::Test {
    oxa::test::TempFolder folder{"grouping"};
    std::unique_ptr<oxa::detail::ScratchFile> pool = oxa::detail::makeScratchFile(folder / "unique.raw");
    std::unique_ptr<oxa::detail::ScratchFile> lengths = oxa::detail::makeScratchFile(folder / "lengths.raw");
    std::unique_ptr<oxa::detail::ScratchFile> records = oxa::detail::makeScratchFile(folder / "recipes.raw");
    std::unique_ptr<oxa::detail::ScratchFile> groupedPool =
        oxa::detail::makeScratchFile(folder / "grouped.raw");
    std::unique_ptr<oxa::detail::ScratchFile> groupedLengths =
        oxa::detail::makeScratchFile(folder / "grouped.lengths");
    std::unique_ptr<oxa::detail::ScratchFile> groupedRecords =
        oxa::detail::makeScratchFile(folder / "grouped.recipes");
    oxa::Result result;
    oxa::Progress progress;
    // group's callback appends every progress report here in the order it arrives.
    std::vector<oxa::Progress> reports;

    // Chunks and records the entries as the deduplicated driver does.
    void deduplicate(const std::vector<Entry>& entries) {
        // The index gets its own folder inside the test folder; it is built on the same pool that
        // grouping reads later.
        std::filesystem::create_directory(folder / "index");
        oxa::DedupIndex index(folder / "index", *pool, 1 << 24, 1 << 20, 1 << 16, false);
        const oxa::Options options;
        std::vector<std::uint8_t> buffer;
        buffer.reserve(oxa::kChunkBufferReserve);
        for (const Entry& e : entries) {
            // For plain files the recorded size is the referenced length; the other kinds take
            // Entry::size, as utf16.txt records 90000 over 30000 referenced bytes.
            const std::uint64_t size = e.kind == oxa::EntryKind::file ? e.data.size() : e.size;
            // The head is written before the entry's chunk references, with a fixed modification
            // time shared by every entry.
            oxa::appendEntryRecordHead(*records, e.kind, e.name, size, 1700000000, e.data.size());
            // A directory gets only its head, with no references and no digest.
            if (e.kind == oxa::EntryKind::directory) continue;
            oxa::ContentChunker chunker;
            for (std::size_t at = 0; at < e.data.size();) {
                // findCut returns 0 when no cut lies in the remaining bytes. The rest is then
                // taken whole and handed over by the addChunk after the loop, which also passes on
                // the bytes after the last cut.
                const std::size_t cut = chunker.findCut(e.data.data() + at, e.data.size() - at);
                const std::size_t take = cut == 0 ? e.data.size() - at : cut;
                buffer.insert(buffer.end(), e.data.begin() + at, e.data.begin() + at + take);
                if (cut != 0)
                    oxa::addChunk(buffer, nullptr, result, options, index, progress, {*records, *lengths});
                at += take;
            }
            oxa::addChunk(buffer, nullptr, result, options, index, progress, {*records, *lengths});
            // The SHA-256 of the entry's whole data follows its references; rebuild checks it
            // against the bytes it reassembles.
            const oxa::Digest digest = oxa::sha256(e.data.data(), e.data.size());
            records->write(records->size(), digest.data(), digest.size());
        }
    }

    // Wraps the grouping call so tests pass only the entry count and an optional cancel flag;
    // every report is captured in reports.
    void group(std::uint64_t entryCount, oxa::CancelFlag cancel = nullptr) {
        oxa::groupUniqueDataByStructure(
            *pool, *lengths, *records, *groupedPool, *groupedLengths, *groupedRecords, folder.path(),
            entryCount, result, progress, [this](const oxa::Progress& p) { reports.push_back(p); }, cancel);
    }

    // The referenced bytes of every entry, read back from a pool, its length
    // list and the records, the way a reader rebuilds them.
    static std::vector<Bytes> rebuild(oxa::detail::ScratchFile& pool, oxa::detail::ScratchFile& lengths,
                                      oxa::detail::ScratchFile& records, std::uint64_t entryCount) {
        // Chunk offsets are running sums of the u32 lengths: lengths 4 and 4 give offsets 0 and 4.
        std::vector<std::uint64_t> offsets;
        for (std::uint64_t at = 0, offset = 0; at < lengths.size(); at += 4) {
            offsets.push_back(offset);
            offset += lengths.readLEAt(at, 4);
        }
        std::vector<Bytes> out;
        oxa::ScratchCursor cursor{&records, 0};
        for (std::uint64_t e = 0; e < entryCount; ++e) {
            // This reads the record head in order: kind (1 byte), name length (4) with the name
            // skipped, size (8), and modification time (8, ignored). A data length of 8 bytes
            // follows only for kinds that have one. For the hand-built input that puts the first
            // reference at 1 + 4 + 1 + 8 + 8 = 22.
            const auto kind = static_cast<std::uint8_t>(cursor.readLE(1));
            cursor.offset += cursor.readLE(4);
            const std::uint64_t size = cursor.readLE(8);
            cursor.readLE(8);
            const std::uint64_t dataLength = oxa::hasDataLength(kind) ? cursor.readLE(8) : size;
            Bytes data;
            if (oxa::hasChunkReferences(kind)) {
                // References are read until the reassembled data reaches the recorded length; a
                // chunk that runs past it ends the loop with too many bytes and fails the
                // comparison.
                while (data.size() < dataLength) {
                    const std::uint64_t index = cursor.readBlockReference();
                    const std::uint64_t length = lengths.readLEAt(4 * index, 4);
                    const std::size_t start = data.size();
                    data.resize(start + length);
                    pool.readAt(offsets.at(index), data.data() + start, length);
                }
                Bytes digest(32);
                records.readAt(cursor.offset, digest.data(), 32);
                cursor.offset += 32;
                EXPECT_EQ(digest, [&] {
                    const oxa::Digest d = oxa::sha256(data.data(), data.size());
                    return Bytes(d.begin(), d.end());
                }());
            }
            out.push_back(std::move(data));
        }
        // After entryCount records the cursor must sit exactly at the end, so trailing or missing
        // record bytes fail the test.
        EXPECT_EQ(cursor.offset, records.size());
        return out;
    }

    // rfind at position 0 is a prefix test: any ".oxa-work-" entry left in the test folder is a
    // work folder that grouping did not remove.
    bool onlyOwnFilesLeft() const {
        for (const auto& item : std::filesystem::directory_iterator(folder.path()))
            if (item.path().filename().string().rfind(".oxa-work-", 0) == 0) return false;
        return true;
    }
};

TEST_F(GroupingFixture, EveryFileRebuildsTheSameBeforeAndAfterGrouping) {
    // Every u32 is a value below 60000, so each of these chunks has zero upper lanes.
    Bytes table(40000);
    for (std::size_t i = 0; i < table.size(); i += 4)
        oxa::storeLE(table.data() + i, (i * 2654435761u) % 60000, 4);
    Bytes utf16(30000);
    const Bytes letters = textBytes(15000);
    for (std::size_t i = 0; i < letters.size(); ++i) utf16[2 * i] = letters[i];
    const Bytes noise = randomBytes(150000, 11);
    // One byte in 16 is set to i truncated to 8 bits, and it is zero at i = 0 and every 256th
    // step, so the file is mostly zeros.
    Bytes padded(50000, 0);
    for (std::size_t i = 0; i < padded.size(); i += 16) padded[i] = static_cast<std::uint8_t>(i);
    const std::vector<Entry> entries = {
        {oxa::EntryKind::directory, "docs", {}, 0},
        {oxa::EntryKind::file, "docs/noise.bin", noise, 0},
        {oxa::EntryKind::file, "docs/readme.txt", textBytes(70000), 0},
        {oxa::EntryKind::file, "empty", {}, 0},
        {oxa::EntryKind::file, "table.bin", table, 0},
        {oxa::EntryKind::specialText, "utf16.txt", utf16, 90000},
        {oxa::EntryKind::file, "padded.bin", padded, 0},
        {oxa::EntryKind::file, "noise copy.bin", noise, 0},
    };
    deduplicate(entries);
    // More than 10 unique chunks, so grouping has chunks of several kinds to reorder.
    ASSERT_GT(result.uniqueChunks, 10u);
    // The pool must first rebuild the inputs exactly; otherwise the later equality would not show
    // that grouping kept every file's bytes.
    const std::vector<Bytes> before = rebuild(*pool, *lengths, *records, entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) ASSERT_EQ(before[e], entries[e].data) << entries[e].name;

    // The counters are copied before grouping, so the checks below can show that grouping left
    // them unchanged.
    const oxa::Result counted = result;
    group(entries.size());
    EXPECT_EQ(rebuild(*groupedPool, *groupedLengths, *groupedRecords, entries.size()), before);
    // Equal sizes but different contents: the same chunks were kept, only their order changed.
    EXPECT_EQ(groupedPool->size(), pool->size());
    EXPECT_EQ(groupedLengths->size(), lengths->size());
    EXPECT_NE(contentsOf(*groupedPool), contentsOf(*pool));

    // The new pool runs through the groups in order; each group seen counts once.
    std::vector<unsigned> groups;
    // Each chunk of the new pool is classified again, using the lengths to find where it starts
    // and ends.
    Bytes grouped = contentsOf(*groupedPool);
    for (std::uint64_t at = 0, offset = 0; at < groupedLengths->size(); at += 4) {
        const std::uint64_t length = groupedLengths->readLEAt(at, 4);
        groups.push_back(static_cast<unsigned>(oxa::classifyChunk(grouped.data() + offset, length)));
        offset += length;
    }
    // Sorted groups with a distinct count equal to groupCount mean each group is one contiguous
    // run. For example, 0, 0, 2, 3 gives 3 runs.
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
    EXPECT_EQ(static_cast<std::uint64_t>(std::unique(groups.begin(), groups.end()) - groups.begin()),
              result.groupCount);
    EXPECT_GE(result.groupCount, 4u);

    // The counters the run reads are left as they were.
    EXPECT_EQ(result.uniqueChunks, counted.uniqueChunks);
    EXPECT_EQ(result.references, counted.references);
    EXPECT_EQ(result.uniqueBytes, counted.uniqueBytes);
    EXPECT_EQ(result.reusedBytes, counted.reusedBytes);

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().stage, static_cast<std::int32_t>(oxa::ProgressStage::group));
    EXPECT_EQ(reports.front().item, "Einmalige Daten nach Struktur gruppieren");
    EXPECT_EQ(reports.front().total, counted.uniqueBytes);
    EXPECT_EQ(reports.front().done, 0u);
    EXPECT_EQ(reports.back().done, counted.uniqueBytes);
    // The start, chunk 0 (and 128, ... when there are so many) and the end.
    EXPECT_EQ(reports.size(), 2 + (counted.uniqueChunks + 127) / 128);
    EXPECT_TRUE(onlyOwnFilesLeft());
}

// Both files are plain text, so every chunk falls in one group and the three outputs must equal
// the inputs byte for byte.
TEST_F(GroupingFixture, OneGroupKeepsEverythingInPlace) {
    const std::vector<Entry> entries = {
        {oxa::EntryKind::file, "a.txt", textBytes(30000), 0},
        {oxa::EntryKind::file, "b.txt", textBytes(12345), 0},
    };
    deduplicate(entries);
    ASSERT_GT(result.uniqueChunks, 1u);
    group(entries.size());
    EXPECT_EQ(result.groupCount, 1u);
    EXPECT_EQ(contentsOf(*groupedPool), contentsOf(*pool));
    EXPECT_EQ(contentsOf(*groupedLengths), contentsOf(*lengths));
    EXPECT_EQ(contentsOf(*groupedRecords), contentsOf(*records));
}

TEST_F(GroupingFixture, CancelStopsTheRunAndRemovesItsFolder) {
    deduplicate({{oxa::EntryKind::file, "a.txt", textBytes(30000), 0}});
    // The flag is already set before the call, so the run throws Cancelled; the folder check shows
    // that its work folder is removed on that path too.
    std::atomic<bool> cancel{true};
    EXPECT_THROW(group(1, &cancel), oxa::Cancelled);
    EXPECT_TRUE(onlyOwnFilesLeft());
}

// A hand-built input: pool "AAAABBBB" of two chunks, one file entry.
struct Input {
    Bytes pool = {'A', 'A', 'A', 'A', 'B', 'B', 'B', 'B'};
    Bytes lengths = {4, 0, 0, 0, 4, 0, 0, 0};  // u32 4, u32 4
    // These counts must agree with pool, lengths and records; cases change one of them to break
    // that agreement.
    std::uint64_t uniqueChunks = 2, references = 2, entries = 1;
    Bytes records = [] {
        Bytes r = {1};                                // kind 1: file
        r.insert(r.end(), {1, 0, 0, 0});              // name length 1
        r.push_back('f');                             // name
        r.insert(r.end(), {8, 0, 0, 0, 0, 0, 0, 0});  // size 8
        r.insert(r.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // modification time 0
        // Each reference index here fits in a single byte.
        r.insert(r.end(), {0x00, 0x01});              // references 0, 1
        r.insert(r.end(), 32, 0xEE);                  // file digest
        return r;
    }();
};
// Offset of the first reference byte: kind 1, name length 4, name 1, size 8 and time 8 bytes.
constexpr std::size_t kFirstReferenceAt = 22;

TEST_F(GroupingFixture, ConsistencyChecks) {
    struct Case {
        std::string name;
        std::function<void(Input&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"valid", [](Input&) {}, ""},
        {"pool longer than its chunks", [](Input& in) { in.pool.push_back('C'); },
         oxa::kGroupingCoverageMessage},
        {"a length beyond the pool", [](Input& in) { in.lengths[4] = 5; }, oxa::kGroupingCoverageMessage},
        {"reference beyond the table", [](Input& in) { in.records[kFirstReferenceAt + 1] = 0x02; },
         oxa::kGroupingReferenceOutsideMessage},
        {"chunk longer than the rest of the file", [](Input& in) { in.records[6] = 6; },
         oxa::kGroupingReferenceLengthMessage},  // size 6
        {"a zero-length chunk referenced",
         [](Input& in) {
             // The pool keeps only chunk A and the second length becomes 0, so the record's
             // reference 1 points at an empty chunk.
             in.pool.resize(4);
             in.lengths = {4, 0, 0, 0, 0, 0, 0, 0};  // second chunk empty
         },
         oxa::kGroupingReferenceLengthMessage},
        {"non-canonical reference",
         [](Input& in) {
             in.records[kFirstReferenceAt + 1] = 0x81;  // 0x81 0x00 spells 1 the long way
             in.records.insert(in.records.begin() + kFirstReferenceAt + 2, 0x00);
         },
         "Nicht kanonischer Blockverweis."},
        {"overflowing reference",
         [](Input& in) {
             // These bytes are inserted in front of the second reference byte.
             const Bytes tooLong = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
             in.records.insert(in.records.begin() + kFirstReferenceAt + 1, tooLong.begin(), tooLong.end());
         },
         "Ueberlauf im Blockverweis."},
        {"a byte behind the last record", [](Input& in) { in.records.push_back(0); },
         oxa::kGroupingMetadataMessage},
        {"fewer references than counted", [](Input& in) { in.references = 3; },
         oxa::kGroupingMetadataMessage},
        {"an unknown entry kind", [](Input& in) { in.records[0] = 8; }, oxa::kGroupingMetadataMessage},
        {"a record cut short", [](Input& in) { in.records.resize(in.records.size() - 1); },
         "Ungueltiger Zugriff auf Arbeitsdaten."},
        {"a name length beyond the records", [](Input& in) { in.records[4] = 0x7F; },
         "Ungueltiger Zugriff auf Arbeitsdaten."},
    };
    // Each case gets a fresh Input and its own folder, so one case's files cannot affect another.
    // The valid case expects an empty message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        c.change(in);
        const std::filesystem::path at = folder / c.name;
        std::filesystem::create_directory(at);
        auto file = [&](const char* name, const Bytes& bytes) {
            auto f = oxa::detail::makeScratchFile(at / name);
            put(*f, bytes);
            return f;
        };
        auto p = file("unique.raw", in.pool), l = file("lengths.raw", in.lengths),
             r = file("recipes.raw", in.records);
        auto gp = file("grouped.raw", {}), gl = file("grouped.lengths", {}), gr = file("grouped.recipes", {});
        oxa::Result res;
        res.uniqueChunks = in.uniqueChunks;
        // uniqueBytes follows the pool, so an added byte makes the pool (9) longer than the
        // lengths cover (8), and the coverage message is expected.
        res.uniqueBytes = in.pool.size();
        res.references = in.references;
        oxa::Progress prog;
        EXPECT_EQ(messageOf([&] {
                      oxa::groupUniqueDataByStructure(*p, *l, *r, *gp, *gl, *gr, at, in.entries, res, prog,
                                                      {}, nullptr);
                  }),
                  c.message);
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(at)) ++left;
        // Six means only the three inputs and three outputs created above remain in the folder.
        EXPECT_EQ(left, 6u);  // the group work folder is gone
    }
}

}  // namespace

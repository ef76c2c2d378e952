// Tests of the chunk index and of addChunk: head counts, heads in memory or on
// disk, the byte comparison behind equal digests, broken chains, the spill
// under memory pressure with unchanged results, and addChunk's records,
// counters, limits and messages.
#include "engine/dedup_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/memory_pressure.h"
#include "base/sha256.h"
#include "engine/chunk_recording.h"
#include "engine/content_chunker.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace {

using oxa::test::Bytes;
using oxa::test::messageOf;

// Answers yes on every call; installed through PressureGuard, it makes an adaptive index move its
// heads to disk at its first pressure check.
bool alwaysPressure() { return true; }

// Installs a memory-pressure answer for the lifetime of the guard.
class PressureGuard {
  public:
    // The query is process-wide. The destructor installs nullptr rather than the earlier query, so
    // guards must not be nested.
    explicit PressureGuard(oxa::MemoryPressureQuery query) { oxa::installMemoryPressureQuery(query); }
    ~PressureGuard() { oxa::installMemoryPressureQuery(nullptr); }
};

// Reads the whole file from offset 0, up to its current size, so whole files can be compared byte
// by byte.
Bytes contentsOf(oxa::detail::ScratchFile& file) {
    Bytes bytes(file.size());
    file.readAt(0, bytes.data(), bytes.size());
    return bytes;
}

// Copies the characters of the string, without a terminator.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A work folder with the driver's pool, records and length list.
struct DedupFixture : ::testing::Test {
    // Each test gets a fresh folder; by default the index files are created in it too.
    oxa::test::TempFolder folder{"dedup"};
    // New chunk bytes are appended to this pool in order of first appearance, as
    // RepeatsAreFoundAndNewChunksAppended checks.
    std::unique_ptr<oxa::detail::ScratchFile> pool = oxa::detail::makeScratchFile(folder / "unique.raw");
    std::unique_ptr<oxa::detail::ScratchFile> recipes = oxa::detail::makeScratchFile(folder / "recipes.raw");
    std::unique_ptr<oxa::detail::ScratchFile> lengths = oxa::detail::makeScratchFile(folder / "lengths.raw");

    // The defaults give 1 MiB of source, hence 1,024 heads, and a 1 MiB budget that holds them in
    // memory. A non-empty at puts the index files in another folder, which tests need when a
    // second index is built.
    std::unique_ptr<oxa::DedupIndex> makeIndex(std::uint64_t totalBytes = 1 << 20,
                                               std::uint64_t indexBudget = 1 << 20, bool adaptive = false,
                                               const std::filesystem::path& at = {}) {
        return std::make_unique<oxa::DedupIndex>(at.empty() ? folder.path() : at, *pool, totalBytes,
                                                 indexBudget, 1 << 16, adaptive);
    }
    // Hashes the real bytes with SHA-256 and passes no cancel flag.
    oxa::DedupIndex::Lookup insert(oxa::DedupIndex& index, const Bytes& chunk) {
        return index.findOrInsert(chunk.data(), static_cast<std::uint32_t>(chunk.size()),
                                  oxa::sha256(chunk.data(), chunk.size()), nullptr);
    }
};

// The heads are the smallest power of two not below totalBytes / 4096 + 1, kept within 1,024 and
// 67,108,864. For example, 1 << 40 gives a bound of 268,435,457, which is capped to 67,108,864. 0
// gives a bound of 1 and so the floor of 1,024.
TEST(DedupHeadCount, Table) {
    struct Case {
        std::uint64_t totalBytes, heads;
    };
    const Case cases[] = {
        {0, 1024},
        {4096ull * 1023 + 4095, 1024},  // bound 1,024
        {4096ull * 1024, 2048},         // 4,194,304: bound 1,025
        {4096ull * 2047 + 4095, 2048},  // bound 2,048
        {4096ull * 2048, 4096},
        {1ull << 40, 67108864},
        {4096ull * 67108863, 67108864},
        {UINT64_MAX, 67108864},
    };
    // Streams the input size so a failing row can be identified.
    for (const Case& c : cases) EXPECT_EQ(oxa::dedupHeadCount(c.totalBytes), c.heads) << c.totalBytes;
}

// A budget of exactly 16,384 bytes keeps the heads in memory; one byte less sends them to a
// zero-filled head file of the same size.
TEST_F(DedupFixture, HeadsInMemoryUpToTheBudgetThenOnDisk) {
    // 4,194,304 source bytes give 2,048 heads of 8 bytes: 16,384 bytes.
    {
        auto index = makeIndex(4194304, 16384);
        EXPECT_EQ(index->headCount(), 2048u);
        EXPECT_FALSE(index->headsOnDisk());
        EXPECT_EQ(index->headFile().size(), 0u);
        EXPECT_EQ(index->nodeFile().size(), 0u);
        EXPECT_EQ(index->nodeFile().cacheSlots(), 16u);  // the whole cache budget
    }
    // A separate folder ensures no index file of the first index is already in place.
    std::filesystem::create_directory(folder / "second");
    auto index = makeIndex(4194304, 16383, false, folder / "second");
    EXPECT_TRUE(index->headsOnDisk());
    EXPECT_EQ(contentsOf(index->headFile()), Bytes(16384, 0));
    EXPECT_EQ(index->nodeFile().cacheSlots(), 8u);  // half each
    EXPECT_EQ(index->headFile().cacheSlots(), 8u);
}

TEST_F(DedupFixture, TheIndexFilesAreCreatedNotReused) {
    // A node file already present makes construction fail; rfind with position 0 checks that the
    // message starts with the prefix.
    oxa::test::writeFile(folder / oxa::kIndexNodesFileName, bytesOf("left over"));
    EXPECT_EQ(messageOf([&] { makeIndex(); }).rfind("Temporaere Datei nicht erstellbar: ", 0), 0u);
}

// The parameter true means a budget of 0, so the heads are on disk; false means a 1 MiB budget, so
// they stay in memory.
class DedupPlacement : public DedupFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(DedupPlacement, RepeatsAreFoundAndNewChunksAppended) {
    auto index = makeIndex(1 << 20, GetParam() ? 0 : 1 << 20);
    ASSERT_EQ(index->headsOnDisk(), GetParam());
    const Bytes a = bytesOf("first chunk"), b = bytesOf("second chunk, longer");
    struct Step {
        const Bytes* chunk;
        std::uint64_t index;
        bool isNew;
    };
    // Chunk indices follow first appearance: a gets 0 and b gets 1. Every later repeat returns the
    // same index with isNew false.
    const Step steps[] = {{&a, 0, true}, {&a, 0, false}, {&b, 1, true}, {&a, 0, false}, {&b, 1, false}};
    for (const Step& step : steps) {
        const auto found = insert(*index, *step.chunk);
        EXPECT_EQ(found.chunkIndex, step.index);
        EXPECT_EQ(found.isNew, step.isNew);
    }
    // Counts distinct chunks, not lookups: five lookups leave two nodes.
    EXPECT_EQ(index->nodeCount(), 2u);
    Bytes expectedPool = a;
    expectedPool.insert(expectedPool.end(), b.begin(), b.end());
    EXPECT_EQ(contentsOf(*pool), expectedPool);

    // Node 2 describes chunk 1: digest, length, next, offset, chunk index.
    const Bytes nodes = contentsOf(index->nodeFile());
    // Nodes are 60 bytes each, numbered from 1. The digest is at 0, the length at 32, next at 36,
    // the pool offset at 44 and the chunk index at 52. b's offset is 11, the length of a before it
    // in the pool.
    ASSERT_EQ(nodes.size(), 120u);
    const oxa::Digest digestB = oxa::sha256(b.data(), b.size());
    EXPECT_TRUE(std::equal(digestB.begin(), digestB.end(), nodes.begin() + 60));
    EXPECT_EQ(oxa::loadLE(nodes.data() + 60 + 32, 4), b.size());
    EXPECT_EQ(oxa::loadLE(nodes.data() + 60 + 44, 8), a.size());
    EXPECT_EQ(oxa::loadLE(nodes.data() + 60 + 52, 8), 1u);
}

TEST_P(DedupPlacement, EqualDigestsWithDifferentBytesAreTwoChunks) {
    auto index = makeIndex(1 << 20, GetParam() ? 0 : 1 << 20);
    // A fake digest shared by three different byte strings of equal length.
    oxa::Digest fake{};
    // All three chunks are 13 bytes long and share this digest, so only the byte comparison
    // against the pool tells them apart.
    fake.fill(0x5A);
    const Bytes a = bytesOf("same length A"), b = bytesOf("same length B"), c = bytesOf("same length C");
    auto put = [&](const Bytes& chunk) {
        return index->findOrInsert(chunk.data(), static_cast<std::uint32_t>(chunk.size()), fake, nullptr);
    };
    EXPECT_TRUE(put(a).isNew);
    EXPECT_TRUE(put(b).isNew);
    EXPECT_TRUE(put(c).isNew);
    // Each chunk is still found at its own index by walking the shared chain.
    for (const auto& [chunk, expected] : {std::pair{&a, 0u}, std::pair{&b, 1u}, std::pair{&c, 2u}}) {
        const auto found = put(*chunk);
        EXPECT_FALSE(found.isNew);
        EXPECT_EQ(found.chunkIndex, expected);
    }
    // The chain of the shared slot is newest first: node 3 -> 2 -> 1.
    const Bytes nodes = contentsOf(index->nodeFile());
    // A next value of 0 ends the chain, as node 1 shows.
    EXPECT_EQ(oxa::loadLE(nodes.data() + 2 * 60 + 36, 8), 2u);
    EXPECT_EQ(oxa::loadLE(nodes.data() + 1 * 60 + 36, 8), 1u);
    EXPECT_EQ(oxa::loadLE(nodes.data() + 0 * 60 + 36, 8), 0u);
    EXPECT_EQ(index->nodeCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(HeadsInMemoryAndOnDisk, DedupPlacement, ::testing::Bool());

TEST_F(DedupFixture, BrokenChainsAreReported) {
    // A budget of 0 puts the heads on disk, where headFile() can overwrite them.
    auto index = makeIndex(1 << 20, 0);
    const Bytes a = bytesOf("chunk a");
    const oxa::Digest digest = oxa::sha256(a.data(), a.size());
    insert(*index, a);
    // other is looked up with a's digest and the same 7-byte length. Its bytes differ, so the walk
    // has to follow the chain past node 1.
    const Bytes other = bytesOf("chunk b");  // same length, same (fake) digest
    // Node 1 points to itself: the walk would never end.
    std::uint8_t self[8];
    // Setting node 1's next field (offset 36) to 1 makes the walk revisit node 1. The index must
    // report this as corruption instead of looping forever.
    oxa::storeLE(self, 1, 8);
    index->nodeFile().write(36, self, 8);
    EXPECT_EQ(messageOf([&] { index->findOrInsert(other.data(), 7, digest, nullptr); }),
              oxa::kCorruptIndexMessage);
    // A head naming a node that does not exist.
    const std::uint64_t slot = (oxa::loadLE(digest.data(), 8) ^ oxa::loadLE(digest.data() + 16, 8)) & 1023;
    std::uint8_t beyond[8];
    // Only node 1 exists, so a head naming node 2 points past the end of the node file.
    oxa::storeLE(beyond, 2, 8);
    index->headFile().write(slot * 8, beyond, 8);
    EXPECT_EQ(messageOf([&] { insert(*index, a); }), oxa::kCorruptIndexMessage);
}

TEST_F(DedupFixture, CancelDuringTheWalk) {
    auto index = makeIndex();
    const Bytes a = bytesOf("chunk a");
    insert(*index, a);
    // The flag is already set, so the lookup throws even though a is present.
    std::atomic<bool> cancel{true};
    EXPECT_THROW(index->findOrInsert(a.data(), 7, oxa::sha256(a.data(), a.size()), &cancel), oxa::Cancelled);
}

// The sequence of one run: 40,000 lookups over 2,000 distinct small chunks.
struct RunOutcome {
    // Holds the lookup results in call order, then the pool, node and head file contents after the
    // run.
    std::vector<oxa::DedupIndex::Lookup> found;
    Bytes pool, nodes, heads;
    bool headsOnDisk = false;
    std::uint64_t lookups = 0;
};

// 7919 shares no factor with 2000, so the first 2,000 values of i hit every residue once; 40,000
// lookups are 20 such rounds. The 1 << 24 source size gives 8,192 heads.
RunOutcome runSequence(const std::filesystem::path& folder, std::uint64_t indexBudget, bool adaptive) {
    std::filesystem::create_directory(folder);
    auto pool = oxa::detail::makeScratchFile(folder / "unique.raw");
    RunOutcome outcome;
    {
        oxa::DedupIndex index(folder, *pool, 1 << 24, indexBudget, 1 << 16, adaptive);
        for (std::uint64_t i = 0; i < 40000; ++i) {
            const std::string text = "chunk " + std::to_string((i * 7919) % 2000);
            const oxa::Digest digest = oxa::sha256(text.data(), text.size());
            outcome.found.push_back(index.findOrInsert(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                       static_cast<std::uint32_t>(text.size()), digest,
                                                       nullptr));
        }
        // The files are read while the index still exists; the pool is read afterwards.
        outcome.nodes = contentsOf(index.nodeFile());
        outcome.heads = contentsOf(index.headFile());
        outcome.headsOnDisk = index.headsOnDisk();
        outcome.lookups = index.lookups();
    }
    outcome.pool = contentsOf(*pool);
    return outcome;
}

// Only chunkIndex and isNew are compared, position by position.
bool sameLookups(const RunOutcome& x, const RunOutcome& y) {
    if (x.found.size() != y.found.size()) return false;
    for (std::size_t i = 0; i < x.found.size(); ++i)
        if (x.found[i].chunkIndex != y.found[i].chunkIndex || x.found[i].isNew != y.found[i].isNew)
            return false;
    return true;
}

TEST_F(DedupFixture, SpillUnderMemoryPressureKeepsEveryResult) {
    // No pressure query is installed here, so the adaptive index keeps its heads in memory, counts
    // all 40,000 lookups and leaves the head file empty.
    const RunOutcome calm = runSequence(folder / "calm", 1 << 30, true);
    EXPECT_FALSE(calm.headsOnDisk);
    EXPECT_EQ(calm.lookups, 40000u);
    EXPECT_TRUE(calm.heads.empty());
    // A budget of 0 places the heads on disk from the first lookup.
    const RunOutcome onDisk = runSequence(folder / "disk", 0, true);
    EXPECT_TRUE(onDisk.headsOnDisk);
    RunOutcome spilled, ignored;
    {
        // Both runs see pressure. Only the adaptive one reacts; the non-adaptive one keeps its
        // heads in memory.
        PressureGuard pressure(&alwaysPressure);
        spilled = runSequence(folder / "spilled", 1 << 30, true);
        ignored = runSequence(folder / "fixed", 1 << 30, false);
    }
    // The 32,768th lookup asked, moved the heads and stopped counting.
    EXPECT_TRUE(spilled.headsOnDisk);
    EXPECT_EQ(spilled.lookups, oxa::kIndexPressureCheckInterval);
    EXPECT_FALSE(ignored.headsOnDisk);
    // Where the heads live must not change any lookup result, the pool or the node file.
    for (const RunOutcome* other : std::initializer_list<const RunOutcome*>{&onDisk, &spilled, &ignored}) {
        EXPECT_TRUE(sameLookups(calm, *other));
        EXPECT_EQ(other->pool, calm.pool);
        EXPECT_EQ(other->nodes, calm.nodes);
    }
    // The spilled table is the same as one kept on disk from the start.
    EXPECT_EQ(spilled.heads.size(), oxa::dedupHeadCount(1 << 24) * 8);
    EXPECT_EQ(spilled.heads, onDisk.heads);
    std::uint64_t distinct = 0;
    // Summing isNew counts every chunk that was stored the first time it was seen.
    for (const auto& f : calm.found) distinct += f.isNew;
    EXPECT_EQ(distinct, 2000u);
}

// ---- addChunk ---------------------------------------------------------------

struct AddChunkFixture : DedupFixture {
    // The result and progress counters add up across calls. buffer is the chunk handed to
    // addChunk: it is emptied on success and left intact on cancel.
    oxa::Options options;
    oxa::Result result;
    oxa::Progress progress;
    std::vector<std::uint8_t> buffer;

    // Copies the chunk into buffer, because addChunk consumes buffer.
    void add(oxa::DedupIndex& index, const Bytes& chunk, oxa::CancelFlag cancel = nullptr) {
        buffer = chunk;
        oxa::addChunk(buffer, cancel, result, options, index, progress, {*recipes, *lengths});
    }
    // One file through the chunker and addChunk, as the driver's read loop
    // does it (in pieces of 10,000 bytes).
    void addFile(oxa::DedupIndex& index, const Bytes& file) {
        // A cut of 0 means no cut point in the rest of the piece. Those bytes stay in buffer and
        // carry into the next piece. The final call flushes the tail, and for an empty file it
        // finds buffer empty and records nothing.
        oxa::ContentChunker chunker;
        buffer.clear();
        for (std::size_t piece = 0; piece < file.size(); piece += 10000) {
            const std::size_t end = std::min(file.size(), piece + 10000);
            for (std::size_t at = piece; at < end;) {
                const std::size_t cut = chunker.findCut(file.data() + at, end - at);
                const std::size_t next = cut == 0 ? end : at + cut;
                buffer.insert(buffer.end(), file.begin() + at, file.begin() + next);
                if (cut != 0)
                    oxa::addChunk(buffer, nullptr, result, options, index, progress, {*recipes, *lengths});
                at = next;
            }
        }
        oxa::addChunk(buffer, nullptr, result, options, index, progress, {*recipes, *lengths});
    }
};

TEST_F(AddChunkFixture, RepeatedChunksInsideAFileAndIdenticalFiles) {
    auto index = makeIndex();
    // A byte value that never cuts: 200,000 of them are three equal chunks of
    // 65,536 bytes and one of 3,392.
    std::uint8_t quiet = 0;
    while (((0 - oxa::kGearTable[quiet]) & 0xFFF) == 0) ++quiet;
    // 3 × 65,536 + 3,392 = 200,000, so the first three chunks are identical and only the first and
    // the tail are stored.
    const Bytes file(200000, quiet);
    addFile(*index, file);
    // Each of these references takes one byte: chunk 0 three times, then chunk 1.
    EXPECT_EQ(contentsOf(*recipes), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(result.uniqueChunks, 2u);
    EXPECT_EQ(result.uniqueBytes, 65536u + 3392u);
    EXPECT_EQ(result.reusedBytes, 2u * 65536u);
    // The same content again adds references only.
    const std::uint64_t poolBefore = pool->size(), lengthsBefore = lengths->size();
    addFile(*index, file);
    EXPECT_EQ(contentsOf(*recipes), (Bytes{0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(pool->size(), poolBefore);
    EXPECT_EQ(lengths->size(), lengthsBefore);
    EXPECT_EQ(result.references, 8u);
    EXPECT_EQ(result.reusedBytes, 2u * 65536u + 200000u);
    // An empty file gives no chunk and no reference; 2,047 bytes are one chunk.
    addFile(*index, {});
    EXPECT_EQ(result.references, 8u);
    addFile(*index, Bytes(2047, 7));
    EXPECT_EQ(result.references, 9u);
    // The new chunk's length is the third 4-byte entry, at offset 8.
    EXPECT_EQ(lengths->readLEAt(8, 4), 2047u);
}

TEST_F(AddChunkFixture, RecordsReferencesLengthsAndCounters) {
    auto index = makeIndex();
    const Bytes a(3000, 0x11), b(2500, 0x22);
    add(*index, {});  // an empty buffer records nothing
    EXPECT_EQ(recipes->size(), 0u);
    EXPECT_EQ(result.references, 0u);
    add(*index, a);
    // A successful add empties the buffer.
    EXPECT_TRUE(buffer.empty());
    add(*index, a);
    add(*index, b);
    add(*index, a);
    // The order a, a, b, a gives the references 0, 0, 1, 0.
    EXPECT_EQ(contentsOf(*recipes), (Bytes{0, 0, 1, 0}));
    Bytes expectedLengths;
    oxa::appendLE(expectedLengths, 3000, 4);
    oxa::appendLE(expectedLengths, 2500, 4);
    EXPECT_EQ(contentsOf(*lengths), expectedLengths);
    EXPECT_EQ(result.references, 4u);
    EXPECT_EQ(result.uniqueChunks, 2u);
    EXPECT_EQ(result.uniqueBytes, 5500u);
    EXPECT_EQ(result.reusedBytes, 6000u);
    EXPECT_FALSE(result.indexOnDisk);
    // done counts every byte offered: 3 × 3,000 + 2,500 = 11,500.
    EXPECT_EQ(progress.done, 11500u);
    EXPECT_EQ(progress.references, 4u);
    EXPECT_EQ(progress.uniqueChunks, 2u);
    EXPECT_EQ(progress.uniqueBytes, 5500u);
    EXPECT_EQ(progress.reusedBytes, 6000u);
}

TEST_F(AddChunkFixture, HeadsOnDiskShowInResultAndProgress) {
    // 1,024 heads need 8,192 bytes, far above the budget of 100, and addChunk copies that
    // placement into both result and progress.
    auto index = makeIndex(1 << 20, 100);
    add(*index, bytesOf("x"));
    EXPECT_TRUE(result.indexOnDisk);
    EXPECT_TRUE(progress.indexOnDisk);
}

TEST_F(AddChunkFixture, LimitsAndMessages) {
    // nodesAfter is the node count after the failing call. It shows whether that chunk was stored
    // before its limit was tested.
    struct Case {
        std::string name;
        std::uint64_t maxReferences, maxUniqueChunks, maxMetadataBytes;
        std::vector<Bytes> chunks;  // the last one fails
        std::string message;
        std::uint64_t nodesAfter;
    };
    const Bytes a = bytesOf("aaaa"), b = bytesOf("bbbb");
    // The metadata cases suggest each reference costs one byte and each new length four. With a
    // limit of 4, one reference plus one length is 5 bytes. With a limit of 5, a repeat of a adds
    // a second reference byte and fails at 6.
    const Case cases[] = {
        {"second reference", 1, 10, 1000, {a, a}, oxa::kTooManyReferencesMessage, 1},
        {"second distinct chunk, stored before the test",
         10,
         1,
         1000,
         {a, b},
         oxa::kTooManyUniqueChunksMessage,
         2},
        {"a repeat is no new chunk", 10, 1, 1000, {a, a, b}, oxa::kTooManyUniqueChunksMessage, 2},
        {"records alone above the limit", 10, 10, 0, {a}, oxa::kMetadataLimitMessage, 1},
        {"1 + 4 bytes above 4", 10, 10, 4, {a}, oxa::kMetadataLimitMessage, 1},
        {"2 + 4 bytes above 5", 10, 10, 5, {a, a}, oxa::kMetadataLimitMessage, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and fresh files, so counts and records start from nothing.
        std::filesystem::path at = folder / c.name;
        std::filesystem::create_directory(at);
        recipes = oxa::detail::makeScratchFile(at / "recipes.raw");
        lengths = oxa::detail::makeScratchFile(at / "lengths.raw");
        pool = oxa::detail::makeScratchFile(at / "unique.raw");
        auto index = makeIndex(1 << 20, 1 << 20, false, at);
        result = {};
        progress = {};
        options.maxReferences = c.maxReferences;
        options.maxUniqueChunks = c.maxUniqueChunks;
        options.maxMetadataBytes = c.maxMetadataBytes;
        // Every chunk but the last must succeed.
        for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) add(*index, c.chunks[i]);
        EXPECT_EQ(messageOf([&] { add(*index, c.chunks.back()); }), c.message);
        EXPECT_EQ(index->nodeCount(), c.nodesAfter);
    }
}

TEST_F(AddChunkFixture, CounterOverflow) {
    auto index = makeIndex();
    const Bytes a(100, 1);
    // Fifty below the maximum, so the 100 bytes of a new chunk overflow the counter.
    result.uniqueBytes = UINT64_MAX - 50;
    EXPECT_EQ(messageOf([&] { add(*index, a); }), "Groessenueberlauf.");
    result = {};
    // Resetting result does not reset the index, so after this add the next a is a repeat that
    // adds to reusedBytes.
    add(*index, a);
    result.reusedBytes = UINT64_MAX - 50;
    EXPECT_EQ(messageOf([&] { add(*index, a); }), "Groessenueberlauf.");
    result = {};
    // The same overflow in progress.done, which every add increases.
    progress.done = UINT64_MAX - 50;
    EXPECT_EQ(messageOf([&] { add(*index, a); }), "Groessenueberlauf.");
}

TEST_F(AddChunkFixture, CancelBeforeAnythingIsStored) {
    auto index = makeIndex();
    std::atomic<bool> cancel{true};
    // Cancelling before storage leaves the pool and recipes untouched and keeps the 3 bytes in
    // buffer.
    EXPECT_THROW(add(*index, bytesOf("abc"), &cancel), oxa::Cancelled);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(recipes->size(), 0u);
    EXPECT_EQ(buffer.size(), 3u);
}

}  // namespace

// Defaults of the operation records, the option limits and the two exceptions.
#include "base/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "wrappers/password.h"

namespace oxa {
namespace {

// Each default is pinned one by one, so any changed default in Options fails here by name rather
// than showing up later as changed behaviour.
TEST(OptionsTest, DefaultsOfANewRecord) {
    const Options o;
    EXPECT_FALSE(o.encrypt);
    EXPECT_FALSE(o.confidential);
    EXPECT_EQ(o.password, nullptr);
    EXPECT_TRUE(o.autoResources);
    EXPECT_TRUE(o.useGpu);
    EXPECT_TRUE(o.parallelAnsNeedsCuda);
    EXPECT_TRUE(o.parallel);
    EXPECT_TRUE(o.ansParallel32);
    EXPECT_TRUE(o.resourcePlanText.empty());
    EXPECT_EQ(o.availableMemory, 0u);
    EXPECT_EQ(o.usableMemory, 0u);
    // 0x400000 is 4 MiB, one of the three pack sizes that validateOptions accepts (1, 4 or 16
    // MiB), so a fresh record passes validation.
    EXPECT_EQ(o.packSize, 0x400000u);
    EXPECT_EQ(o.mode, 0u);
    EXPECT_TRUE(o.verify);
    EXPECT_TRUE(o.protect);
    EXPECT_TRUE(o.speed);
    EXPECT_FALSE(o.skipArchives);
    // 0x4000000 is 64 MiB, well under the 512 MiB ceiling that validateOptions enforces on
    // cacheBytes.
    EXPECT_EQ(o.cacheBytes, 0x4000000u);
    // All of these stage and method switches default to on; a new switch with a different default
    // needs its own check outside this loop.
    for (bool flag : {o.enhanced, o.formatStage, o.textStage, o.pcmStage, o.rasterStage,
                      o.videoStage, o.tensorStage, o.extendedTensorMethods,
                      o.targetedTensorSearch, o.trialCompare, o.allowSplit, o.tryContext2,
                      o.grouping, o.internalPatterns, o.factors, o.contextSegmentAns,
                      o.lzSubstreams, o.learningSelector})
        EXPECT_TRUE(flag);
    EXPECT_FALSE(o.intensive);
    // Zero workers passes validateOptions, as does any count from 1 to 8.
    EXPECT_EQ(o.workers, 0u);
    EXPECT_FALSE(o.keepWorkers);
    EXPECT_TRUE(o.selectorPath.empty());
    EXPECT_EQ(o.indexBytes, 0x10000000u);
    EXPECT_TRUE(o.workFolder.empty());
    // 0x100000000000 is 2^44 bytes, that is 16 TiB.
    EXPECT_EQ(o.maxTotalBytes, 0x100000000000ull);
    EXPECT_EQ(o.maxEntries, 1000000u);
    EXPECT_EQ(o.maxUniqueChunks, 250000000u);
    EXPECT_EQ(o.maxReferences, 2000000000u);
    // 0x200000000 is 2^33 bytes, that is 8 GiB.
    EXPECT_EQ(o.maxMetadataBytes, 0x200000000ull);
}

// Copying Options copies the password's shared_ptr, so both records point at one Password object,
// while selectorPath is an independent string.
TEST(OptionsTest, CopySharesThePasswordButNotThePaths) {
    const std::uint8_t secret[] = {'g', 'e', 'h', 'e', 'i', 'm'};
    Options first;
    first.password = std::make_shared<encryption::Password>(secret, sizeof secret);
    first.selectorPath = "profil.bin";
    Options copy = first;
    copy.selectorPath.clear();
    EXPECT_EQ(first.selectorPath, "profil.bin");
    EXPECT_EQ(copy.password.get(), first.password.get());
    // Two owners: first and copy. The test's own temporary from make_shared has already been moved
    // into first.
    EXPECT_EQ(first.password.use_count(), 2);
}

// Every counter of a new Progress starts at zero and every flag starts false.
TEST(ProgressTest, DefaultsOfANewRecord) {
    const Progress p;
    EXPECT_EQ(p.stage, 0);
    EXPECT_TRUE(p.item.empty() && p.detail.empty() && p.resourceText.empty() && p.gpuText.empty());
    for (std::uint64_t counter : {p.total, p.done, p.archiveBytes, p.originalBytes, p.fileCount,
                                  p.filesDone, p.storedPacks, p.codedPacks, p.uniqueBytes,
                                  p.reusedBytes, p.uniqueChunks, p.references})
        EXPECT_EQ(counter, 0u);
    EXPECT_FALSE(p.dedupValid);
    EXPECT_FALSE(p.indexOnDisk);
    EXPECT_EQ(p.elapsedSeconds, 0.0);
}

// Pins the numeric value of each ProgressStage, 0 to 13 without gaps, so reordering or inserting
// an enumerator changes the codes and fails here.
TEST(ProgressTest, StageCodes) {
    struct Case {
        ProgressStage stage;
        int code;
    };
    const Case cases[] = {
        {ProgressStage::scan, 0},        {ProgressStage::structures, 1},
        {ProgressStage::deduplicate, 2}, {ProgressStage::group, 3},
        {ProgressStage::compress, 4},    {ProgressStage::metadata, 5},
        {ProgressStage::compareVariants, 6}, {ProgressStage::verify, 7},
        {ProgressStage::extract, 8},     {ProgressStage::protect, 9},
        {ProgressStage::repair, 10},     {ProgressStage::encrypt, 11},
        {ProgressStage::decrypt, 12},    {ProgressStage::done, 13},
    };
    for (const Case& c : cases) EXPECT_EQ(static_cast<int>(c.stage), c.code);
}

// Unlike most fields, threads and containerVersion default to 1, not 0.
TEST(ResultTest, DefaultsOfANewRecord) {
    const Result r;
    EXPECT_EQ(r.threads, 1u);
    EXPECT_EQ(r.containerVersion, 1);
    EXPECT_TRUE(r.resourceText.empty() && r.gpuText.empty() && r.sourceDigest.empty());
    EXPECT_TRUE(r.outputPath.empty());
    EXPECT_EQ(r.cacheBytes, 0u);
    EXPECT_EQ(r.archiveBytes, 0u);
    EXPECT_EQ(r.originalBytes, 0u);
    EXPECT_EQ(r.maxTensorSize, 0u);
    EXPECT_EQ(r.seconds, 0.0);
    for (std::uint64_t v : r.specialFiles) EXPECT_EQ(v, 0u);
    for (std::uint64_t v : r.specialSavings) EXPECT_EQ(v, 0u);
    for (std::uint64_t v : r.frameTotals) EXPECT_EQ(v, 0u);
    for (std::uint64_t v : r.filterUses) EXPECT_EQ(v, 0u);
    for (std::uint64_t v : r.codecUses) EXPECT_EQ(v, 0u);
    // The array lengths are pinned as well, so adding a filter or codec slot must update this
    // count.
    EXPECT_EQ(std::size(r.filterUses), 21u);
    EXPECT_EQ(std::size(r.codecUses), 9u);
    EXPECT_FALSE(r.authenticated || r.isProtected || r.deduplicated || r.indexOnDisk ||
                 r.maximumWinner || r.verified);
}

// validateOptions checks cache, then workers, then pack size, and throws only the message of the
// first failing check. With cache 512 MiB + 1, 9 workers and 2 MiB packs, the cache message wins.
TEST(ValidateOptionsTest, LimitsAndMessagesInOrder) {
    const std::string cache = "Arbeitscache: hoechstens 512 MiB.";
    const std::string workers = "Kandidaten-Worker: 0 (Auto) oder 1 bis 8.";
    const std::string pack = "Blockgroesse muss 1, 4 oder 16 MiB betragen.";
    struct Case {
        const char* name;
        std::uint64_t cacheBytes;
        std::uint32_t workers;
        std::uint32_t packSize;
        std::string expected;  // empty: passes
    };
    // 0x20000000 is exactly 512 MiB and passes; one byte more fails. This case table marks the
    // boundary on both sides.
    const Case cases[] = {
        {"defaults", 0x4000000, 0, 0x400000, ""},
        {"cache exactly 512 MiB", 0x20000000, 0, 0x400000, ""},
        {"cache 512 MiB + 1", 0x20000001, 0, 0x400000, cache},
        {"8 workers", 0x4000000, 8, 0x400000, ""},
        {"9 workers", 0x4000000, 9, 0x400000, workers},
        {"1 MiB packs", 0x4000000, 1, 0x100000, ""},
        {"16 MiB packs", 0x4000000, 1, 0x1000000, ""},
        {"2 MiB packs", 0x4000000, 0, 0x200000, pack},
        {"pack size 0", 0x4000000, 0, 0, pack},
        {"all three violated: cache first", 0x20000001, 9, 0x200000, cache},
        {"workers before pack size", 0x20000000, 9, 0x200000, workers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.cacheBytes = c.cacheBytes;
        o.workers = c.workers;
        o.packSize = c.packSize;
        // An empty expected message means these values must pass without any exception.
        if (c.expected.empty()) {
            EXPECT_NO_THROW(validateOptions(o));
            continue;
        }
        // A failing case must throw a std::runtime_error whose text equals the expected message
        // exactly; returning normally is itself a failure.
        try {
            validateOptions(o);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
}

// Cancelled is a std::runtime_error, so a plain runtime_error handler would swallow a
// cancellation.
TEST(CancelledTest, MessageAndCatchability) {
    EXPECT_STREQ(Cancelled().what(), "Vorgang abgebrochen.");
    bool caughtAsRuntimeError = false;
    try {
        throw Cancelled();
    } catch (const std::runtime_error& e) {
        caughtAsRuntimeError = true;
        EXPECT_STREQ(e.what(), "Vorgang abgebrochen.");
    }
    EXPECT_TRUE(caughtAsRuntimeError);

    // Handlers that must let it pass catch it first.
    int handler = 0;
    // When catch(Cancelled) comes first, it takes the exception, so handlers that must rethrow
    // cancellations have to list it before runtime_error.
    try {
        throw Cancelled();
    } catch (const Cancelled&) {
        handler = 1;
    } catch (const std::runtime_error&) {
        handler = 2;
    }
    EXPECT_EQ(handler, 1);
}

// format::Unsupported is caught as a std::runtime_error, and its what() returns the text passed by
// the thrower unchanged, with no prefix added.
TEST(UnsupportedTest, KeepsTheThrowersMessage) {
    try {
        throw format::Unsupported("PNG: IDAT fehlt");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PNG: IDAT fehlt");
    }
}

}  // namespace
}  // namespace oxa

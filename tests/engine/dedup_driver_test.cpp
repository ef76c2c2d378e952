// The deduplicated compression driver end to end on generated trees: reuse of
// identical files, the source digest against the direct archive's, equal
// archive bytes for one and eight workers and under memory pressure, mode 0
// through the public operations with encryption and protection, and the
// faults (a source that changes, a full disk, cancellation) that leave no
// target and no work folder.
#include "engine/dedup_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accel/resource_planner.h"
#include "base/archive_names.h"
#include "base/pool.h"
#include "base/sha256.h"
#include "base/work_directory.h"
#include "engine/archive_reader.h"
#include "engine/dedup_container.h"
#include "engine/direct_driver.h"
#include "engine/operations.h"
#include "engine/pack_head.h"
#include "engine/pack_writer.h"
#include "engine/read_ahead.h"
#include "engine/report_throttle.h"
#include "engine/source_file.h"
#include "engine/stage_selection.h"
#include "support/bounded_call.h"
#include "support/dedup_options.h"
#include "support/error_message.h"
#include "support/pool_context.h"
#include "support/scan_entry.h"
#include "support/small_volume.h"
#include "support/test_files.h"
#include "support/ticking_stage.h"
#include "support/tree_snapshot.h"
#include "wrappers/encryption_container.h"
#include "wrappers/password.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

constexpr std::uint64_t kMiB = 1048576;

using test::dedupOptions;

std::string messageOf(const std::function<void()>& f) { return test::operationMessageOf(f); }

bool anyWorkFolderBelow(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(kWorkDirectoryPrefix, 0) == 0) return true;
    return false;
}

using test::snapshot;
using test::TreeEntry;

Bytes textBytes(std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; out.size() < n; ++i) {
        const std::string line = "Eintrag " + std::to_string(i * 2654435761u % 100000) + ": Wert\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

// Folders (one empty), an empty file, text, and two identical files of
// noiseBytes random bytes (1 MiB unless a test needs less).
void makeTree(const fs::path& src, std::size_t noiseBytes = kMiB) {
    fs::create_directories(src / "a" / "tief");
    fs::create_directories(src / "leer");
    const Bytes noise = test::randomBytes(noiseBytes, 3);
    test::writeFile(src / "a" / "eins.bin", noise);
    test::writeFile(src / "a" / "tief" / "zwei.bin", noise);
    test::writeFile(src / "text.txt", textBytes(300000));
    test::writeFile(src / "leer.dat", Bytes{});
    setFileTimeSeconds(src / "text.txt", 1600000000);
}

class DedupDriverTest : public ::testing::Test {
  protected:
    void SetUp() override { makeTree(src); }
    void TearDown() override { detail::setBeforeSourceOpenForTesting({}); }
    TempFolder root{"dedup-driver"};
    fs::path src = root / "src";
};

TEST_F(DedupDriverTest, IdenticalFilesAreStoredOnceAndTheTreeComesBack) {
    const auto original = snapshot(src);
    for (const bool enhanced : {false, true}) {
        SCOPED_TRACE(enhanced ? "enhanced" : "basic");
        TempFolder out{"dedup-out"};
        Options o = dedupOptions();
        o.enhanced = enhanced;
        std::vector<Progress> reports;
        const fs::path archive = out / "baum.oxa";
        const Result r = compressDeduplicated(
            src, archive, o, [&](const Progress& p) { reports.push_back(p); }, nullptr);
        EXPECT_TRUE(r.deduplicated);
        EXPECT_TRUE(r.verified);
        EXPECT_EQ(r.containerVersion, enhanced ? 10 : 2);
        EXPECT_EQ(r.reusedBytes, kMiB);
        EXPECT_EQ(r.uniqueBytes, kMiB + 300000);
        EXPECT_EQ(r.originalBytes, 2 * kMiB + 300000);
        EXPECT_EQ(r.fileCount, 4u);
        EXPECT_EQ(r.directoryCount, 3u);
        EXPECT_EQ(r.archiveBytes, fs::file_size(archive));
        EXPECT_EQ(r.poolPackedBytes + r.metadataPackedBytes + kDedupHeaderBytes + kTrailerBytes,
                  r.archiveBytes);
        EXPECT_EQ(r.groupCount > 0, enhanced);
        EXPECT_EQ(r.outputPath, archive);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().stage, static_cast<std::int32_t>(ProgressStage::done));
        int finals = 0;
        for (const Progress& p : reports) finals += p.stage == static_cast<std::int32_t>(ProgressStage::done);
        EXPECT_EQ(finals, 1);
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));

        const Result read = readAnyArchive(archive, nullptr, o, {}, nullptr);
        EXPECT_EQ(read.sourceDigest, r.sourceDigest);
        fs::create_directory(out / "aus");
        const fs::path destination = out / "aus";
        readAnyArchive(archive, &destination, o, {}, nullptr);
        EXPECT_EQ(snapshot(out / "aus"), original);
    }
}

TEST_F(DedupDriverTest, SourceDigestEqualsTheDirectArchives) {
    TempFolder out{"dedup-digest"};
    Options direct = dedupOptions();
    direct.mode = 1;
    const Result d = compressDirect(src, out / "direkt.oxa", direct, {}, nullptr);
    const Result r = compressDeduplicated(src, out / "dedup.oxa", dedupOptions(), {}, nullptr);
    EXPECT_EQ(r.sourceDigest, d.sourceDigest);
    EXPECT_EQ(r.sourceDigest.size(), 64u);
}

TEST_F(DedupDriverTest, EmptySourceWithoutVerification) {
    TempFolder out{"dedup-empty"};
    fs::create_directory(out / "leer");
    Options o = dedupOptions();
    o.verify = false;
    const Result r = compressDeduplicated(out / "leer", out / "leer.oxa", o, {}, nullptr);
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.metadataBytes, kMetadataPreambleBytes);
    EXPECT_EQ(r.poolPackedBytes, 0u);
    EXPECT_EQ(r.sourceDigest, toHex(sha256(nullptr, 0)));
    EXPECT_EQ(r.archiveBytes, kDedupHeaderBytes + kPackHeadBytes + kMetadataPreambleBytes + kTrailerBytes);
    EXPECT_EQ(readAnyArchive(out / "leer.oxa", nullptr, o, {}, nullptr).sourceDigest, r.sourceDigest);
}

// A tree of several packs of unique data, so that the pool takes the parallel path.
void makeLargerTree(const fs::path& src) {
    fs::create_directories(src / "teil");
    test::writeFile(src / "teil" / "text.txt", textBytes(2 * kMiB + 12345));
    test::writeFile(src / "rauschen.bin", test::randomBytes(kMiB / 2, 8));
    Bytes mixed = textBytes(kMiB);
    for (std::size_t i = 0; i < mixed.size(); i += 64) mixed[i] = static_cast<std::uint8_t>(i / 64);
    test::writeFile(src / "teil" / "gemischt.dat", mixed);
}

Bytes compressThroughOperations(const fs::path& src, const fs::path& archive, const Options& o) {
    compressDirectory(src, archive, o, {}, nullptr);
    return test::readFile(archive);
}

TEST_F(DedupDriverTest, OneAndEightWorkersWriteTheSameArchive) {
    TempFolder out{"dedup-workers"};
    makeLargerTree(out / "quelle");
    Options one = dedupOptions();
    one.workers = 1;
    const Bytes serial = compressThroughOperations(out / "quelle", out / "eins.oxa", one);
    EXPECT_FALSE(detail::lastPackPipelineTrace().parallel);
    Options eight = dedupOptions();
    eight.workers = 8;
    const Bytes parallel = compressThroughOperations(out / "quelle", out / "acht.oxa", eight);
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(parallel, serial);
}

// With the selector and speed mode off the bytes depend neither on the
// workers nor on the writer: one worker and the serial writer take the serial path, two workers
// code two packs at once, eight code four at once and spread each search's
// trials over the pool's queue; on the parallel path the metadata pack is
// coded beside the last of the pool's packs.
TEST_F(DedupDriverTest, WorkerCountsAndTheSerialWriterWriteTheSameArchive) {
    TempFolder out{"dedup-writers"};
    makeLargerTree(out / "quelle");
    struct Case {
        const char* name;
        std::uint32_t workers;
        bool parallel;
        bool parallelPath;
    };
    const Case cases[] = {
        {"one", 1, true, false},
        {"two", 2, true, true},
        {"eight", 8, true, true},
        {"serial", 8, false, false},
    };
    // Encode tasks start only on the parallel path (the metadata stream is one pack).
    std::atomic<std::uint32_t> tasks{0};
    detail::setPackTaskHookForTesting([&tasks](std::uint64_t, bool finished) {
        if (!finished) tasks.fetch_add(1);
    });
    struct ResetHook {
        ~ResetHook() { detail::setPackTaskHookForTesting({}); }
    } resetHook;
    Bytes first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = dedupOptions();
        o.workers = c.workers;
        o.parallel = c.parallel;
        o.verify = false;
        // Speed mode abandons full tests by the clock, which a loaded machine would move.
        o.speed = false;
        tasks.store(0);
        const fs::path archive = out / (std::string(c.name) + ".oxa");
        const Bytes bytes = compressThroughOperations(out / "quelle", archive, o);
        ASSERT_FALSE(bytes.empty());
        if (c.parallelPath)
            EXPECT_GE(tasks.load(), 4u);
        else
            EXPECT_EQ(tasks.load(), 0u);
        EXPECT_EQ(detail::lastPackPipelineTrace().codedAhead, c.parallelPath);
        if (first.empty()) {
            first = bytes;
            EXPECT_EQ(readAnyArchive(archive, nullptr, o, {}, nullptr).fileCount, 3u);
        } else {
            EXPECT_EQ(bytes, first);
        }
    }
}

TEST_F(DedupDriverTest, ForcedMemoryPressureGivesTheSameArchive) {
    TempFolder out{"dedup-pressure"};
    makeLargerTree(out / "quelle");
    Options o = dedupOptions();
    o.workers = 4;
    const Bytes relaxed = compressThroughOperations(out / "quelle", out / "normal.oxa", o);

    // Plenty of memory, then almost none: the index heads spill and one pack
    // is coded at a time.
    setSystemProbe([] {
        SystemResources s;
        s.totalRam = 64ull << 30;
        s.availableRam = 1ull << 20;
        s.availablePageFile = 1ull << 20;
        s.logicalCpus = 8;
        s.physicalCores = 8;
        s.known = true;
        return s;
    });
    struct ResetProbe {
        ~ResetProbe() { setSystemProbe({}); }
    } reset;
    Options adaptive = o;
    adaptive.autoResources = true;
    adaptive.workers = 4;
    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    compressDeduplicated(out / "quelle", out / "knapp.oxa", adaptive, {}, nullptr);
    EXPECT_EQ(detail::lastPackPipelineTrace().limit, 1u);
    EXPECT_EQ(test::readFile(out / "knapp.oxa"), relaxed);
}

std::shared_ptr<encryption::Password> password(const std::string& text) {
    return std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size());
}

// The wrappers do not depend on how much noise the tree holds: 64 KiB of it
// instead of the fixture's 1 MiB spare each of the twelve operations the
// trials of a megabyte that ends up stored. Nor on the key derivation's
// rounds (its own tests take the real counts): 1,000 instead of a million
// spare about seven derivations of a third of a second each.
TEST_F(DedupDriverTest, EncryptionAndProtectionThroughThePublicOperations) {
    constexpr std::size_t kNoiseBytes = 64 * 1024;
    struct FewRounds {
        FewRounds() { encryption::detail::setIterationsForTesting(1000); }
        ~FewRounds() { encryption::detail::setIterationsForTesting(0); }
    } fewRounds;
    TempFolder tree{"dedup-wrapped-src"};
    const fs::path src = tree / "src";
    makeTree(src, kNoiseBytes);
    const auto original = snapshot(src);
    const struct {
        const char* name;
        bool encrypt;
        bool protect;
    } variants[] = {{"plain", false, false},
                    {"encrypted", true, false},
                    {"protected", false, true},
                    {"encrypted and protected", true, true}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        TempFolder out{"dedup-wrapped"};
        Options o = dedupOptions();
        o.encrypt = v.encrypt;
        o.protect = v.protect;
        if (v.encrypt) o.password = password("geheim");
        const Result c = compressDirectory(src, out / "baum.oxa", o, {}, nullptr);
        EXPECT_TRUE(c.deduplicated);
        EXPECT_TRUE(c.verified);
        EXPECT_EQ(c.authenticated, v.encrypt);
        EXPECT_EQ(c.isProtected, v.protect);
        EXPECT_EQ(c.reusedBytes, kNoiseBytes);
        const Result check = verifyArchive(out / "baum.oxa", o, {}, nullptr);
        EXPECT_TRUE(check.verified);
        extractArchive(out / "baum.oxa", out / "aus", o, {}, nullptr);
        EXPECT_EQ(snapshot(out / "aus"), original);
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
    }
}

TEST_F(DedupDriverTest, SourceChangesLeaveNoArchive) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string message;
    } cases[] = {
        {"size changed before the read",
         [](const fs::path& p) {
             if (p.filename() == "text.txt") test::writeFile(p, textBytes(1000));
         },
         "Quelldatei wurde nach der Analyse veraendert: text.txt"},
        {"time changed before the read",
         [](const fs::path& p) {
             if (p.filename() == "text.txt") setFileTimeSeconds(p, 1600000001);
         },
         "Quelldatei wurde nach der Analyse veraendert: text.txt"},
        {"removed before the read",
         [](const fs::path& p) {
             if (p.filename() == "eins.bin") fs::remove(p);
         },
         "Quelldatei wurde nach der Analyse veraendert: a/eins.bin"},
        {"replaced by a link",
         [](const fs::path& p) {
             if (p.filename() == "eins.bin") {
                 fs::remove(p);
                 fs::create_symlink(p.parent_path() / "tief" / "zwei.bin", p);
             }
         },
         "Quelle wurde durch eine Verknuepfung ersetzt: a/eins.bin"},
    };
    // Without a pool the loop reads every file; with one the small files are
    // read ahead before the loop opens them, and the change must show all the same.
    for (const bool pooled : {false, true}) {
        const auto pool = pooled ? parallel::makePool(4) : nullptr;
        test::PoolContext context(pool, false, true);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pooled ? ", read ahead" : ""));
            TempFolder work{"dedup-change"};
            makeTree(work / "src");
            detail::setBeforeSourceOpenForTesting(c.change);
            EXPECT_EQ(messageOf([&] {
                          compressDeduplicated(work / "src", work / "baum.oxa", dedupOptions(), {}, nullptr);
                      }),
                      c.message);
            detail::setBeforeSourceOpenForTesting({});
            EXPECT_FALSE(fs::exists(work / "baum.oxa"));
            EXPECT_FALSE(anyWorkFolderBelow(work.path()));
        }
    }
}

// With a pool, files up to the read-ahead size are read, hashed and cut on
// it; larger and empty files go through the loop. Either way the archive is
// the one the loop alone writes.
TEST_F(DedupDriverTest, FilesReadAheadGiveTheArchiveTheLoopWrites) {
    TempFolder out{"dedup-ahead"};
    const fs::path src = out / "quelle";
    fs::create_directories(src / "klein");
    for (int i = 0; i < 40; ++i)
        test::writeFile(src / "klein" / ("datei" + std::to_string(i) + ".txt"),
                        textBytes(1000 + 3000 * static_cast<std::size_t>(i)));
    test::writeFile(src / "klein" / "kopie.txt", textBytes(1000 + 3000 * 7));
    test::writeFile(src / "leer.txt", {});
    // The files at the bound and one byte above it: one stretch of noise
    // repeated, so that every piece of them has content-defined cuts while
    // the pool stores each distinct chunk once, and the 8 MiB cost the trials
    // of about 600 KB. The stretch is no divisor of the 1 MiB pieces the
    // loop reads, so a chunker that started afresh at a piece would cut
    // elsewhere than the read-ahead does.
    const auto atSize = [](std::uint64_t bytes, std::uint32_t seed) {
        const Bytes stretch = test::randomBytes(300000, seed);
        Bytes file;
        while (file.size() < bytes) file.insert(file.end(), stretch.begin(), stretch.end());
        file.resize(bytes);
        return file;
    };
    test::writeFile(src / "grenze.bin", atSize(kReadAheadFileBytes, 3));
    test::writeFile(src / "gross.bin", atSize(kReadAheadFileBytes + 1, 4));

    Options o = dedupOptions();
    o.verify = false;
    o.speed = false;
    Options serial = o;
    serial.parallel = false;
    const Bytes expected = compressThroughOperations(src, out / "seriell.oxa", serial);
    EXPECT_EQ(detail::lastEntryReadTrace().aheadFiles, 0u);
    EXPECT_EQ(detail::lastEntryReadTrace().loopFiles, 44u);

    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    compressDeduplicated(src, out / "voraus.oxa", o, {}, nullptr);
    EXPECT_EQ(detail::lastEntryReadTrace().aheadFiles, 42u);  // the 41 text files and the one at the bound
    EXPECT_EQ(detail::lastEntryReadTrace().loopFiles, 2u);    // the empty one and the one above it
    EXPECT_EQ(test::readFile(out / "voraus.oxa"), expected);
}

using test::tickingStage;

// A stage that ticks far more often than anyone can look: its ticks reach
// the progress callback at most once per 50 ms, while every change of stage
// and the end are still reported.
TEST_F(DedupDriverTest, StageTicksReportAtMostEvery50Milliseconds) {
    TempFolder out{"dedup-ticks"};
    fs::create_directories(out / "src");
    test::writeFile(out / "src" / "ton.wav", textBytes(20000));
    constexpr int kTicks = 10000;
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special,
                                               tickingStage([](const advanced::Tick& tick) {
                                                   for (int i = 0; i < kTicks; ++i) tick();
                                               }));
    // Every reading of the clock is a millisecond later.
    auto clock = std::chrono::steady_clock::time_point{};
    detail::setReportClockForTesting([&] { return clock += std::chrono::milliseconds(1); });
    std::vector<std::int32_t> stages;
    Options o = dedupOptions();
    o.trialCompare = false;
    o.verify = false;  // the stand-in's records are no real record stream
    compressDeduplicated(
        out / "src", out / "a.oxa", o, [&](const Progress& p) { stages.push_back(p.stage); }, nullptr);
    detail::setReportClockForTesting({});
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, {});
    const auto structures =
        std::count(stages.begin(), stages.end(), static_cast<std::int32_t>(ProgressStage::structures));
    EXPECT_GE(structures, 2);
    EXPECT_LE(structures, kTicks / 50 + 2);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back(), static_cast<std::int32_t>(ProgressStage::done));
    EXPECT_NE(std::find(stages.begin(), stages.end(), static_cast<std::int32_t>(ProgressStage::deduplicate)),
              stages.end());
}

// The stage tick also runs on pool workers (a stage's parallel work, the
// trial searches beside the loop); only the entry loop's thread reports, as
// the progress record and its throttle are the loop's.
TEST_F(DedupDriverTest, StageTicksReportOnlyOnTheLoopsThread) {
    TempFolder out{"dedup-tick-threads"};
    fs::create_directories(out / "src");
    test::writeFile(out / "src" / "ton.wav", textBytes(600000));
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special,
                                               tickingStage([](const advanced::Tick& tick) {
                                                   parallel::forEach(64, [&](std::uint64_t) {
                                                       for (int i = 0; i < 100; ++i) tick();
                                                   });
                                               }));
    // Every reading of the clock is a second later: every tick is due.
    auto clock = std::chrono::steady_clock::time_point{};
    std::mutex clockMutex;
    detail::setReportClockForTesting([&] {
        const std::lock_guard<std::mutex> lock(clockMutex);
        return clock += std::chrono::seconds(1);
    });
    const auto pool = parallel::makePool(4);
    std::mutex mutex;
    std::vector<std::thread::id> reporters;
    {
        test::PoolContext context(pool, false, true);
        Options o = dedupOptions();
        o.verify = false;  // the stand-in's records are no real record stream
        compressDeduplicated(
            out / "src", out / "a.oxa", o,
            [&](const Progress&) {
                const std::lock_guard<std::mutex> lock(mutex);
                reporters.push_back(std::this_thread::get_id());
            },
            nullptr);
    }
    detail::setReportClockForTesting({});
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, {});
    pool->shutdown();
    ASSERT_FALSE(reporters.empty());
    EXPECT_EQ(std::count(reporters.begin(), reporters.end(), std::this_thread::get_id()),
              static_cast<std::ptrdiff_t>(reporters.size()));
}

// The read-ahead holds a quarter of the cache budget at most (64 MiB at
// most), the file the loop took included, and does not run where that is
// less than the largest file it reads ahead.
TEST_F(DedupDriverTest, TheReadAheadHoldsItsShareOfTheCacheBudget) {
    TempFolder out{"dedup-ahead-bound"};
    std::vector<ScanEntry> entries;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "datei" + std::to_string(i) + ".bin";
        test::writeFile(out / name, test::randomBytes(kMiB / 2, 100 + i));
        entries.push_back(test::scanEntryOf(out / name, name));
    }
    const auto pool = parallel::makePool(4);
    const struct Row {
        std::uint64_t cacheBytes;
        std::uint64_t bound;
    } rows[] = {{32 * kMiB, 8 * kMiB}, {16 * kMiB, 4 * kMiB}, {16 * kMiB - 1, 0}, {512 * kMiB, 64 * kMiB}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cacheBytes);
        Options o = dedupOptions();
        o.cacheBytes = row.cacheBytes;
        EXPECT_EQ(readAheadBudget(o), row.bound);
        if (row.bound == 0) continue;
        ReadAhead ahead(entries, pool, nullptr, row.bound);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::unique_ptr<AheadFile> file = ahead.take(i);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->bytes.size(), kMiB / 2);
            EXPECT_LE(ahead.peakHeldBytes(), row.bound);
        }
        // What the bound allows is used: the files do not come one at a time.
        EXPECT_EQ(ahead.peakHeldBytes(), std::min<std::uint64_t>(row.bound, 20 * kMiB));
    }
    // The driver gives the read-ahead its budget, and none below one file.
    fs::create_directory(out / "src");
    test::writeFile(out / "src" / "a.bin", test::randomBytes(1000, 1));
    const test::PoolContext context(pool, false, true);
    for (const std::uint64_t cacheBytes : {64 * kMiB, 16 * kMiB - 1}) {
        Options o = dedupOptions();
        o.cacheBytes = cacheBytes;
        fs::remove(out / "baum.oxa");
        compressDeduplicated(out / "src", out / "baum.oxa", o, {}, nullptr);
        EXPECT_EQ(detail::lastEntryReadTrace().aheadFiles, cacheBytes == 64 * kMiB ? 1u : 0u);
        EXPECT_EQ(detail::lastEntryReadTrace().peakAheadBytes, cacheBytes == 64 * kMiB ? 1000u : 0u);
    }
}

// At every file a task has read: the files read and not yet taken by the
// loop, at most 256, and their bytes with the file the loop holds, at most
// the bound; and both are reached, so the files do not come one at a time.
// Counted through the tasks' done hook and the files the test takes. One
// worker runs the tasks in the order they were queued: a marker queued after
// each take runs once every task queued before it has read its file, while
// the loop still holds the file it took.
TEST_F(DedupDriverTest, TheReadAheadHoldsAtMost256FilesAndItsBoundAtOnce) {
    TempFolder out{"dedup-ahead-limits"};
    const struct Row {
        const char* label;
        std::size_t files;
        std::size_t fileBytes;
        std::uint64_t bound;
        std::size_t mostFiles;    // read and not yet taken
        std::uint64_t mostBytes;  // those and the one the loop holds
    } rows[] = {
        {"1000 one-byte files", 1000, 1, 4 * kMiB, kReadAheadFiles, kReadAheadFiles + 1},
        {"40 files of half a MiB", 40, kMiB / 2, 4 * kMiB, 7, 4 * kMiB},
    };
    const auto pool = parallel::makePool(1);
    std::mutex mutex;
    std::map<fs::path, std::size_t> indexOf;
    std::vector<bool> read;
    std::size_t front = 0;  // the next index the loop takes
    std::size_t aheadFiles = 0;
    std::uint64_t aheadBytes = 0;
    std::uint64_t heldBytes = 0;
    std::size_t mostFiles = 0;
    std::uint64_t mostBytes = 0;
    std::uint64_t fileBytes = 0;
    detail::setReadAheadDoneHookForTesting([&](const fs::path& path) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t index = indexOf.at(path);
        read[index] = true;
        if (index < front) return;
        aheadFiles += 1;
        aheadBytes += fileBytes;
        mostFiles = std::max(mostFiles, aheadFiles);
        mostBytes = std::max(mostBytes, aheadBytes + heldBytes);
    });
    struct ResetHook {
        ~ResetHook() { detail::setReadAheadDoneHookForTesting({}); }
    } resetHook;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path folder = out / std::to_string(row.files);
        fs::create_directory(folder);
        std::vector<ScanEntry> entries;
        {
            std::lock_guard<std::mutex> lock(mutex);
            indexOf.clear();
            read.assign(row.files, false);
            front = aheadFiles = 0;
            aheadBytes = heldBytes = mostBytes = 0;
            mostFiles = 0;
            fileBytes = row.fileBytes;
        }
        for (std::size_t i = 0; i < row.files; ++i) {
            const std::string name = "datei" + std::to_string(i) + ".bin";
            test::writeFile(folder / name,
                            test::randomBytes(row.fileBytes, 300 + static_cast<std::uint32_t>(i)));
            indexOf[folder / name] = i;
            entries.push_back(test::scanEntryOf(folder / name, name));
        }
        ReadAhead ahead(entries, pool, nullptr, row.bound);
        std::unique_ptr<AheadFile> held;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            held.reset();
            {
                // The loop gives back the file it held and takes file i.
                std::lock_guard<std::mutex> lock(mutex);
                front = i + 1;
                heldBytes = row.fileBytes;
                if (read[i]) {
                    aheadFiles -= 1;
                    aheadBytes -= row.fileBytes;
                }
            }
            held = ahead.take(i);
            ASSERT_TRUE(held);
            ASSERT_EQ(held->bytes.size(), row.fileBytes);
            pool->submit([] {}).wait();
        }
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(mostFiles, row.mostFiles);
        EXPECT_EQ(mostBytes, row.mostBytes);
    }
}

// A file replaced after it was read ahead (another file, same size and time)
// is not the file the scan saw: neither the bytes read ahead nor the new
// file's are archived, the loop's own open refuses it and nothing is left.
TEST_F(DedupDriverTest, AFileReplacedAfterItsReadAheadIsRefusedByTheLoop) {
    TempFolder out{"dedup-ahead-swap"};
    const fs::path src = out / "quelle";
    fs::create_directories(src);
    const Bytes before = textBytes(50000);
    Bytes after = before;
    after[100] ^= 1;
    test::writeFile(src / "a.txt", textBytes(1000));
    test::writeFile(src / "b.txt", before);
    setFileTimeSeconds(src / "b.txt", 1600000000);

    std::mutex mutex;
    std::condition_variable readAhead;
    bool bReadAhead = false;
    detail::setReadAheadDoneHookForTesting([&](const fs::path& p) {
        if (p.filename() != "b.txt") return;
        std::lock_guard<std::mutex> lock(mutex);
        bReadAhead = true;
        readAhead.notify_all();
    });
    // The stage step opens the file before the loop does: the first open swaps it.
    bool swapped = false;
    detail::setBeforeSourceOpenForTesting([&](const fs::path& p) {
        if (p.filename() != "b.txt" || swapped) return;
        swapped = true;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(readAhead.wait_for(lock, test::kWaitLimit, [&] { return bReadAhead; }));
        }
        // Renamed over it: another inode with the same size and time.
        test::writeFile(out / "neu.txt", after);
        setFileTimeSeconds(out / "neu.txt", 1600000000);
        fs::rename(out / "neu.txt", src / "b.txt");
    });
    struct ResetHooks {
        ~ResetHooks() {
            detail::setReadAheadDoneHookForTesting({});
            detail::setBeforeSourceOpenForTesting({});
        }
    } resetHooks;
    const auto pool = parallel::makePool(4);
    test::PoolContext context(pool, false, true);
    EXPECT_EQ(messageOf([&] { compressDeduplicated(src, out / "baum.oxa", dedupOptions(), {}, nullptr); }),
              "Quelldatei wurde nach der Analyse veraendert: b.txt");
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(bReadAhead);
    EXPECT_FALSE(fs::exists(out / "baum.oxa"));
    EXPECT_FALSE(anyWorkFolderBelow(out.path()));
}

TEST_F(DedupDriverTest, FilesThatChangeWhileTheyAreReadLeaveNoArchive) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;  // on the report after the first 1 MiB piece
        std::string message;
    } cases[] = {
        {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "mehr"; },
         "Quelldatei wurde waehrend der Verarbeitung veraendert: gross.bin"},
        {"shrinks", [](const fs::path& p) { fs::resize_file(p, kMiB + 10); },
         "Quelldatei nicht vollstaendig lesbar: gross.bin"},
        {"time changes", [](const fs::path& p) { setFileTimeSeconds(p, 1500000000); },
         "Quelldatei wurde waehrend der Verarbeitung veraendert: gross.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder work{"dedup-reading"};
        fs::create_directory(work / "src");
        const fs::path file = work / "src" / "gross.bin";
        test::writeFile(file, test::randomBytes(kMiB + kMiB / 2, 5));
        bool changed = false;
        const std::string message = messageOf([&] {
            compressDeduplicated(
                work / "src", work / "baum.oxa", dedupOptions(),
                [&](const Progress& p) {
                    if (!changed && p.stage == static_cast<std::int32_t>(ProgressStage::deduplicate) &&
                        p.item == "gross.bin" && p.done >= kMiB - kMaxChunkBytes) {
                        changed = true;
                        c.change(file);
                    }
                },
                nullptr);
        });
        EXPECT_TRUE(changed);
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(fs::exists(work / "baum.oxa"));
        EXPECT_FALSE(anyWorkFolderBelow(work.path()));
    }
}

TEST_F(DedupDriverTest, ATargetThatAppearsMeanwhileIsNotReplaced) {
    TempFolder out{"dedup-appears"};
    const fs::path target = out / "baum.oxa";
    const std::string message = messageOf([&] {
        compressDeduplicated(
            src, target, dedupOptions(),
            [&](const Progress& p) {
                if (p.stage == static_cast<std::int32_t>(ProgressStage::metadata) && !fs::exists(target))
                    test::writeFile(target, std::string("fremd"));
            },
            nullptr);
    });
    EXPECT_EQ(
        message,
        "Ziel kann nicht freigegeben werden. Es existiert bereits oder ist gesperrt. Windows-Fehler 183");
    EXPECT_EQ(test::readText(target), "fremd");
    EXPECT_FALSE(anyWorkFolderBelow(out.path()));
}

TEST_F(DedupDriverTest, AFullDiskLeavesNoTargetAndNoWorkFolder) {
    constexpr std::uint64_t kNoiseBytes = 600000;
    const struct {
        const char* name;
        rlim_t limit;
        std::string message;
    } cases[] = {
        // The pool work file is the first to outgrow the limit.
        {"work files", kNoiseBytes / 2, "Temporaere Arbeitsdaten nicht schreibbar (Datentraeger voll?)."},
        // The pool fits; the archive (the stored pool with heads, header and
        // metadata) does not, which shows when its last buffered bytes are flushed.
        {"archive", kNoiseBytes + 50, "Archiv konnte nicht abgeschlossen werden."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder work{"dedup-full"};
        fs::create_directory(work / "src");
        const Bytes noise = test::randomBytes(kNoiseBytes, 4);
        test::writeFile(work / "src" / "eins.bin", noise);
        test::writeFile(work / "src" / "kopie.bin", noise);
        Options o = dedupOptions();
        o.enhanced = false;
        std::string message;
        {
            test::FileSizeLimit limit(c.limit);
            message =
                messageOf([&] { compressDeduplicated(work / "src", work / "baum.oxa", o, {}, nullptr); });
        }
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(fs::exists(work / "baum.oxa"));
        EXPECT_FALSE(anyWorkFolderBelow(work.path()));
    }
}

// A small tmpfs as the target's volume, the work files on another volume:
// the archive's own writes fill the disk.
TEST_F(DedupDriverTest, AFullTargetVolumeLeavesNoTargetAndNoWorkFolder) {
    TempFolder work{"dedup-volume"};
    test::SmallVolume volume(work / "klein", "size=512k");
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    Options o = dedupOptions();
    o.enhanced = false;
    o.workFolder = work.path();
    fs::create_directory(work / "src");
    test::writeFile(work / "src" / "rauschen.bin", test::randomBytes(kMiB, 6));
    EXPECT_EQ(
        messageOf([&] { compressDeduplicated(work / "src", work / "klein" / "baum.oxa", o, {}, nullptr); }),
        "Schreibfehler; Datentraeger voll oder nicht erreichbar.");
    EXPECT_TRUE(fs::is_empty(work / "klein"));
    EXPECT_FALSE(anyWorkFolderBelow(work.path()));
}

TEST_F(DedupDriverTest, CancelDuringTheRunLeavesNothing) {
    for (const std::int32_t stage : {static_cast<std::int32_t>(ProgressStage::deduplicate),
                                     static_cast<std::int32_t>(ProgressStage::compress),
                                     static_cast<std::int32_t>(ProgressStage::verify)}) {
        SCOPED_TRACE(stage);
        TempFolder out{"dedup-cancel"};
        std::atomic<bool> cancel{false};
        const std::string message = messageOf([&] {
            compressDeduplicated(
                src, out / "baum.oxa", dedupOptions(),
                [&](const Progress& p) {
                    if (p.stage == stage) cancel = true;
                },
                &cancel);
        });
        EXPECT_EQ(message, "Cancelled: Vorgang abgebrochen.");
        EXPECT_FALSE(fs::exists(out / "baum.oxa"));
        EXPECT_FALSE(anyWorkFolderBelow(out.path()));
        EXPECT_FALSE(anyWorkFolderBelow(root.path()));
    }
}

TEST_F(DedupDriverTest, ALearningProfileIsWrittenOnlyAfterAGoodLoad) {
    TempFolder out{"dedup-profile"};
    Options o = dedupOptions();
    o.learningSelector = true;
    o.selectorPath = out / "profil" / "selector-v1.model";
    compressDeduplicated(src, out / "erst.oxa", o, {}, nullptr);
    EXPECT_TRUE(fs::exists(o.selectorPath));  // a cold start writes one

    test::writeFile(o.selectorPath, std::string("kein Profil"));
    compressDeduplicated(src, out / "zweit.oxa", o, {}, nullptr);
    EXPECT_EQ(test::readText(o.selectorPath), "kein Profil");  // a failed load stops the save
}

}  // namespace
}  // namespace oxa

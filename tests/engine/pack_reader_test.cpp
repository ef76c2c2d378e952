// The pack read pipeline: the bad-head table, frame packs (statistics, the
// window of the preceding pack, refusals), digests, truncation inside head,
// digest and payload, identical output with one and four workers, and cancel
// while decodes are running (run this under ThreadSanitizer too).
#include "engine/pack_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "accel/resource_planner.h"
#include "engine/archive_io.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "base/scratch_file.h"
#include "support/error_message.h"
#include "support/frame_builder.h"
#include "tests/engine/direct_archive_builder.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using direct_test::Bytes;
using direct_test::TempFolder;
using direct_test::sampleBytes;

constexpr std::uint32_t kPack = 0x100000;

struct RawPack {
    PackHeader head;
    Bytes payload;
};

RawPack storedPack(const Bytes& raw) {
    RawPack pack;
    pack.head.rawLength = static_cast<std::uint32_t>(raw.size());
    pack.head.storedLength = pack.head.rawLength;
    pack.head.method = 0;
    pack.head.digest = sha256(raw.data(), raw.size());
    pack.payload = raw;
    return pack;
}

// One 1 MiB pack of text coded with OXA-1, built once.
const RawPack& codedPack() {
    static const RawPack pack = [] {
        const Bytes raw = sampleBytes(kPack, 11, true);
        RawPack p = storedPack(raw);
        p.payload = advanced::encodeOxa1(raw, {});
        p.head.method = 1;
        p.head.storedLength = static_cast<std::uint32_t>(p.payload.size());
        return p;
    }();
    return pack;
}

Bytes codedRaw() { return sampleBytes(kPack, 11, true); }

Bytes serialize(const std::vector<RawPack>& packs) {
    Bytes out;
    for (const RawPack& p : packs) {
        const auto head = encodePackHead(p.head);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), p.payload.begin(), p.payload.end());
    }
    return out;
}

// Runs readPacks over the bytes with the calling thread's pool context.
struct StreamRun {
    std::uint64_t consumed = 0;
    Bytes output;
    Progress progress;
    Result result;
};

StreamRun readStream(const TempFolder& folder, const Bytes& stream, std::uint64_t total, bool allowFrames = false,
               CancelFlag cancel = nullptr, const std::function<void(const Progress&)>& callback = {},
               int containerVersion = 5) {
    const fs::path file = folder.path() / "stream.bin";
    const fs::path work = folder.path() / "out.bin";
    fs::remove(file);
    fs::remove(work);
    direct_test::writeFile(file, stream);
    Reader reader(file);
    auto out = detail::makeScratchFile(work);
    StreamRun run;
    run.result.containerVersion = containerVersion;
    ProgressCallback relay = callback;
    run.consumed = readPacks(reader, *out, total, kPack, run.progress, relay, cancel, allowFrames, run.result);
    run.output.resize(out->size());
    if (!run.output.empty()) out->readAt(0, run.output.data(), run.output.size());
    return run;
}

std::string messageOf(const std::function<void()>& run) { return test::messageOf<std::exception>(run); }

// A pool of `threads` installed as the calling thread's context, with a probe
// that reports plenty of free memory so that the worker count is not cut.
class PoolContext {
public:
    explicit PoolContext(unsigned threads) {
        setSystemProbe([] {
            SystemResources r;
            r.totalRam = 64ull << 30;
            r.availableRam = 60ull << 30;
            r.availablePageFile = 60ull << 30;
            r.logicalCpus = 8;
            r.physicalCores = 8;
            r.known = true;
            return r;
        });
        if (threads > 0) pool_ = parallel::makePool(threads);
        saved_ = parallel::swapCurrentPool(pool_, false, threads > 0);
    }
    ~PoolContext() {
        parallel::restoreCurrentPool(saved_);
        if (pool_) pool_->shutdown();
        setSystemProbe({});
    }

private:
    std::shared_ptr<parallel::Pool> pool_;
    parallel::SavedPool saved_;
};

TEST(PackReader, EmptyStreamReadsNothing) {
    TempFolder folder("packs-empty");
    const StreamRun run = readStream(folder, {}, 0);
    EXPECT_EQ(run.consumed, 0u);
    EXPECT_TRUE(run.output.empty());
}

TEST(PackReader, TwoAndAHalfPacks) {
    TempFolder folder("packs-2.5");
    const Bytes a = sampleBytes(kPack, 1, false);
    const Bytes b = sampleBytes(kPack / 2, 2, false);
    const Bytes stream = serialize({codedPack(), storedPack(a), storedPack(b)});
    const StreamRun run = readStream(folder, stream, 2 * kPack + kPack / 2);
    EXPECT_EQ(run.consumed, stream.size());
    Bytes expected = codedRaw();
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.progress.codedPacks, 1u);
    EXPECT_EQ(run.progress.storedPacks, 2u);
    EXPECT_EQ(run.progress.done, expected.size());
    EXPECT_EQ(run.result.codecUses[0], 2u);
    EXPECT_EQ(run.result.codecUses[1], 1u);
}

TEST(PackReader, BadHeadTable) {
    TempFolder folder("packs-heads");
    const Bytes raw = sampleBytes(100, 3, false);
    struct Row {
        const char* label;
        std::function<void(PackHeader&)> mutate;
        bool allowFrames;
    };
    const std::vector<Row> rows = {
        {"raw length not min(rest, pack size)", [](PackHeader& h) { h.rawLength = 99; }, false},
        {"raw length above the rest", [](PackHeader& h) { h.rawLength = 101; }, false},
        {"stored length 0", [](PackHeader& h) { h.storedLength = 0; }, false},
        {"stored above raw", [](PackHeader& h) { h.storedLength = 101; }, false},
        {"method 2 without frames", [](PackHeader& h) { h.method = 2; h.storedLength = 50; }, false},
        {"method 3 with frames", [](PackHeader& h) { h.method = 3; h.storedLength = 50; }, true},
        {"method 0 with stored below raw", [](PackHeader& h) { h.storedLength = 99; }, false},
        {"method 1 with stored equal raw", [](PackHeader& h) { h.method = 1; }, false},
        {"method 1 with stored 3", [](PackHeader& h) { h.method = 1; h.storedLength = 3; }, false},
        {"method 2 with stored 3", [](PackHeader& h) { h.method = 2; h.storedLength = 3; }, true},
        {"method 2 with stored equal raw", [](PackHeader& h) { h.method = 2; }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RawPack pack = storedPack(raw);
        row.mutate(pack.head);
        EXPECT_EQ(messageOf([&] { readStream(folder, serialize({pack}), 100, row.allowFrames); }),
                  "Ungueltiger OXA-Paketkopf.");
    }
}

// A method-2 pack of raw whose payload is frame.
RawPack framePack(const Bytes& raw, const Bytes& frame) {
    RawPack pack = storedPack(raw);
    pack.head.method = 2;
    pack.head.storedLength = static_cast<std::uint32_t>(frame.size());
    pack.payload = frame;
    return pack;
}

// 100 bytes of noise stored raw (filter 0, codec 0), then text coded with ANS-O0.
test::BuiltFrame rawAndCodedFrame(std::uint8_t version = 3) {
    return test::buildFrame(version, {{sampleBytes(100, 4, false), 0, 0, 0}, {sampleBytes(20000, 5, true), 0, 0, 3}},
                            {});
}

TEST(PackReader, FramePackWithARawSubBlock) {
    TempFolder folder("packs-frame");
    const test::BuiltFrame built = rawAndCodedFrame();
    const StreamRun run = readStream(folder, serialize({framePack(built.packet, built.frame)}), built.packet.size(), true);
    EXPECT_EQ(run.output, built.packet);
    EXPECT_EQ(run.consumed, kPackHeadBytes + built.frame.size());
    EXPECT_EQ(run.progress.codedPacks, 1u);
    EXPECT_EQ(run.result.framePacks, 1u);
    EXPECT_EQ(run.result.frameTotals[0], 1u);  // two sub-blocks
    EXPECT_EQ(run.result.frameTotals[1], 0u);
    EXPECT_EQ(run.result.frameTotals[2], 0u);
    EXPECT_EQ(run.result.filterUses[0], 2u);
    EXPECT_EQ(run.result.codecUses[0], 1u);
    EXPECT_EQ(run.result.codecUses[3], 1u);
}

// The second pack's dictionary sub-blocks copy from the first pack (a stored
// one) through the window; one and four workers give the same bytes and counts.
TEST(PackReader, FramePackReferencesThePrecedingPack) {
    TempFolder folder("packs-frame-window");
    const Bytes first = sampleBytes(kPack, 30, false);
    Bytes copied(first.begin() + 1000, first.begin() + 51000);
    const Bytes text = sampleBytes(30000, 31, true);
    const Bytes mixed = [&] {
        Bytes out(first.end() - 5000, first.end());
        const Bytes otherText = sampleBytes(30000, 32, true);
        out.insert(out.end(), otherText.begin(), otherText.end());
        return out;
    }();
    const test::BuiltFrame built =
        test::buildFrame(3, {{copied, 1, 0, 0}, {text, 0, 0, 1}, {mixed, 1, 0, 6}}, first);
    ASSERT_GT(built.statistics.lzMatchedBytes, 50000u);
    const Bytes stream = serialize({storedPack(first), framePack(built.packet, built.frame)});
    const std::uint64_t total = first.size() + built.packet.size();
    Bytes expected = first;
    expected.insert(expected.end(), built.packet.begin(), built.packet.end());
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        PoolContext context(threads);
        const StreamRun run = readStream(folder, stream, total, true);
        EXPECT_EQ(run.output, expected);
        EXPECT_EQ(run.result.framePacks, 1u);
        EXPECT_EQ(run.result.frameTotals[0], 1u);
        EXPECT_EQ(run.result.frameTotals[1], 0u);
        EXPECT_EQ(run.result.frameTotals[2], built.statistics.lzMatchedBytes);
        EXPECT_EQ(run.result.filterUses[0], 1u);
        EXPECT_EQ(run.result.filterUses[1], 2u);
        EXPECT_EQ(run.result.codecUses[0], 2u);  // the stored pack and the raw sub-block
        EXPECT_EQ(run.result.codecUses[1], 1u);
        EXPECT_EQ(run.result.codecUses[6], 1u);
        EXPECT_EQ(run.progress.storedPacks, 1u);
        EXPECT_EQ(run.progress.codedPacks, 1u);
    }
    // Without the first pack, the same frame has nothing to copy from.
    EXPECT_EQ(messageOf([&] { readStream(folder, serialize({framePack(built.packet, built.frame)}),
                                         built.packet.size(), true); }),
              "OXA-Delta-Verweis ausserhalb des Woerterbuchs.");
}

// The container version bounds the frame version; the frame reader's own
// messages reach the caller unchanged, and a frame that rebuilds other bytes
// than its digest names is refused at commit.
TEST(PackReader, FramePackRefusals) {
    TempFolder folder("packs-frame-refused");
    const test::BuiltFrame v3 = rawAndCodedFrame(3);
    const test::BuiltFrame v4 = rawAndCodedFrame(4);
    const auto run = [&](const RawPack& pack, int containerVersion) {
        return messageOf(
            [&] { readStream(folder, serialize({pack}), pack.head.rawLength, true, nullptr, {}, containerVersion); });
    };
    EXPECT_EQ(run(framePack(v3.packet, v3.frame), 4), "Unbekannte OXA-Frame-Version.");
    EXPECT_EQ(run(framePack(v4.packet, v4.frame), 10), "Unbekannte OXA-Frame-Version.");
    EXPECT_EQ(run(framePack(v4.packet, v4.frame), 11), "");
    Bytes trailing = v3.frame;
    trailing.push_back(0);
    EXPECT_EQ(run(framePack(v3.packet, trailing), 5), "Unerwartete Transformations-Zusatzdaten.");
    RawPack wrongDigest = framePack(v3.packet, v3.frame);
    wrongDigest.head.digest[5] ^= 1;
    EXPECT_EQ(run(wrongDigest, 5), "OXA-Paketpruefsumme stimmt nicht.");
}

TEST(PackReader, DigestAndTruncation) {
    TempFolder folder("packs-digest");
    const Bytes raw = sampleBytes(100, 5, false);
    RawPack bad = storedPack(raw);
    bad.payload[50] ^= 1;
    EXPECT_EQ(messageOf([&] { readStream(folder, serialize({bad}), 100); }), "OXA-Paketpruefsumme stimmt nicht.");
    RawPack badCoded = codedPack();
    badCoded.head.digest[0] ^= 1;
    EXPECT_EQ(messageOf([&] { readStream(folder, serialize({badCoded}), kPack); }),
              "OXA-Paketpruefsumme stimmt nicht.");

    const Bytes good = serialize({storedPack(raw)});
    for (std::size_t cut : {std::size_t{5}, std::size_t{20}, std::size_t{41 + 10}}) {
        SCOPED_TRACE(cut);
        const Bytes cutStream(good.begin(), good.begin() + cut);
        EXPECT_EQ(messageOf([&] { readStream(folder, cutStream, 100); }), "Archiv ist abgeschnitten.");
    }
}

std::vector<RawPack> mixedStream() {
    std::vector<RawPack> packs;
    packs.push_back(storedPack(sampleBytes(kPack, 20, false)));
    packs.push_back(codedPack());
    packs.push_back(storedPack(sampleBytes(kPack, 21, false)));
    packs.push_back(codedPack());
    packs.push_back(storedPack(sampleBytes(kPack, 22, false)));
    packs.push_back(storedPack(sampleBytes(1234, 23, false)));
    return packs;
}

TEST(PackReader, OneAndFourWorkersGiveTheSameOutput) {
    TempFolder folder("packs-workers");
    const Bytes stream = serialize(mixedStream());
    const std::uint64_t total = 5ull * kPack + 1234;
    StreamRun serial;
    {
        PoolContext context(0);
        serial = readStream(folder, stream, total);
    }
    StreamRun parallelRun;
    {
        PoolContext context(4);
        parallelRun = readStream(folder, stream, total);
    }
    EXPECT_EQ(serial.consumed, stream.size());
    EXPECT_EQ(parallelRun.consumed, stream.size());
    EXPECT_EQ(serial.output.size(), total);
    EXPECT_EQ(parallelRun.output, serial.output);
    EXPECT_EQ(parallelRun.progress.codedPacks, 2u);
    EXPECT_EQ(parallelRun.progress.storedPacks, 4u);
    EXPECT_EQ(parallelRun.result.codecUses[1], serial.result.codecUses[1]);
}

// At most as many packs as there are workers are read ahead of the commit
// point: when the first pack is committed, exactly that many have been read.
TEST(PackReader, LookAheadIsBoundedByTheWorkers) {
    TempFolder folder("packs-lookahead");
    std::vector<RawPack> packs;
    for (std::uint32_t i = 0; i < 6; ++i) packs.push_back(storedPack(sampleBytes(kPack, 40 + i, false)));
    const fs::path file = folder.path() / "stream.bin";
    direct_test::writeFile(file, serialize(packs));
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        PoolContext context(threads);
        Reader reader(file);
        auto out = detail::makeScratchFile(folder.path() / ("out" + std::to_string(threads)));
        Progress progress;
        Result result;
        std::vector<std::uint64_t> positionAtCommit;
        const ProgressCallback callback = [&](const Progress& p) {
            if (p.done > positionAtCommit.size() * std::uint64_t{kPack}) positionAtCommit.push_back(reader.position());
        };
        readPacks(reader, *out, 6ull * kPack, kPack, progress, callback, nullptr, false, result);
        const std::uint64_t packBytes = kPackHeadBytes + kPack;
        const std::uint64_t ahead = threads == 0 ? 1 : 4;
        ASSERT_EQ(positionAtCommit.size(), 6u);
        EXPECT_EQ(positionAtCommit[0], ahead * packBytes);
        EXPECT_EQ(positionAtCommit[1], std::min<std::uint64_t>(ahead + 1, 6) * packBytes);
        EXPECT_EQ(positionAtCommit[5], 6 * packBytes);
    }
}

// With four workers all six packs are handed out before the third one fails
// at its commit; the last one (1234 bytes) ends 100 ms late. readPacks may
// only return once every task has ended, that one included.
TEST(PackReader, FailureInTheMiddleWaitsForRunningTasks) {
    TempFolder folder("packs-midfail");
    std::vector<RawPack> packs = mixedStream();
    packs[2].payload[0] ^= 1;  // third pack fails its digest at commit
    std::atomic<unsigned> ended{0};
    std::atomic<bool> lastEnded{false};
    PoolContext context(4);
    detail::setDecodeEndObserver([&](std::uint64_t rawLength) {
        if (rawLength == 1234) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lastEnded = true;
        }
        ++ended;
    });
    EXPECT_EQ(messageOf([&] { readStream(folder, serialize(packs), 5ull * kPack + 1234); }),
              "OXA-Paketpruefsumme stimmt nicht.");
    const bool lastEndedAtReturn = lastEnded;
    const unsigned endedAtReturn = ended;
    detail::setDecodeEndObserver({});
    EXPECT_TRUE(lastEndedAtReturn);
    EXPECT_EQ(endedAtReturn, 6u);
}

TEST(PackReader, CancelDuringSlowDecodes) {
    TempFolder folder("packs-cancel");
    const std::vector<RawPack> packs(4, codedPack());
    const Bytes stream = serialize(packs);
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        PoolContext context(threads);
        std::atomic<bool> cancel{false};
        std::uint64_t committedWhenCancelled = 0;
        const std::string message = messageOf([&] {
            readStream(folder, stream, 4ull * kPack, false, &cancel, [&](const Progress& p) {
                // The first report is either a heartbeat while the first
                // decodes run or the commit of the first pack.
                if (!cancel) {
                    committedWhenCancelled = p.done;
                    cancel = true;
                }
            });
        });
        EXPECT_EQ(message, "Vorgang abgebrochen.");
        EXPECT_LT(committedWhenCancelled, 4ull * kPack);
    }
}

// A frame pack's digest is checked off the committing thread while the next
// pack is rebuilt; what the caller sees stays in commit order: a pack's
// mismatch comes before any failure of a later pack, and a pack is reported
// only once its digest matched, each pack once with its own count.
// A frame pack as long as a whole pack: noise stored raw, then coded text.
test::BuiltFrame wholePackFrame() {
    return test::buildFrame(
        3, {{sampleBytes(kPack - 20000, 4, false), 0, 0, 0}, {sampleBytes(20000, 5, true), 0, 0, 3}}, {});
}

TEST(PackReader, FrameDigestsOffTheCommitThreadKeepTheCommitOrder) {
    TempFolder folder("packs-frame-digest-order");
    const test::BuiltFrame built = wholePackFrame();
    const RawPack good = framePack(built.packet, built.frame);
    RawPack wrong = good;
    wrong.head.digest[3] ^= 1;
    const std::uint64_t packBytes = built.packet.size();
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        PoolContext context(threads);

        // codedPacks of the reports, in order, each once; heartbeats before
        // the first commit report none.
        std::vector<std::uint64_t> committed;
        const auto record = [&](const Progress& p) {
            EXPECT_EQ(p.done, p.codedPacks * packBytes);
            if (p.codedPacks == 0) return;
            if (committed.empty() || committed.back() != p.codedPacks) committed.push_back(p.codedPacks);
        };
        const StreamRun run =
            readStream(folder, serialize({good, good, good}), 3 * packBytes, true, nullptr, record);
        EXPECT_EQ(run.output.size(), 3 * packBytes);
        EXPECT_EQ(run.progress.codedPacks, 3u);
        EXPECT_EQ(committed, (std::vector<std::uint64_t>{1, 2, 3}));

        // The second pack's mismatch, then a third pack whose frame the
        // decoder refuses: the mismatch wins, and only the first pack was
        // reported.
        Bytes trailing = good.payload;
        trailing.push_back(0);
        RawPack refused = framePack(built.packet, trailing);
        committed.clear();
        const Bytes mismatchFirst = serialize({good, wrong, refused});
        EXPECT_EQ(messageOf([&] { readStream(folder, mismatchFirst, 3 * packBytes, true, nullptr, record); }),
                  "OXA-Paketpruefsumme stimmt nicht.");
        EXPECT_EQ(committed, (std::vector<std::uint64_t>{1}));
        // Without the mismatch, the refusal comes after two reported packs.
        committed.clear();
        const Bytes refusalOnly = serialize({good, good, refused});
        EXPECT_EQ(messageOf([&] { readStream(folder, refusalOnly, 3 * packBytes, true, nullptr, record); }),
                  "Unerwartete Transformations-Zusatzdaten.");
        EXPECT_EQ(committed, (std::vector<std::uint64_t>{1, 2}));

        // A mismatch in the last pack is found before the read returns.
        EXPECT_EQ(messageOf([&] { readStream(folder, serialize({good, wrong}), 2 * packBytes, true); }),
                  "OXA-Paketpruefsumme stimmt nicht.");
    }
}

// The window that the reader keeps in memory moves along the stream: after
// more than 20 MiB of packs of every method, a dictionary sub-block still
// copies from bytes 16 MiB back, the farthest it may reach. Between the
// source and the copy lie packs of one repeated byte each, which leave the
// writer's match table for the source's positions.
TEST(PackReader, TheWindowReachesSixteenMiBBackAcrossManyPacks) {
    TempFolder folder("packs-frame-long-window");
    std::vector<RawPack> packs;
    Bytes before;
    const auto add = [&](const RawPack& pack, const Bytes& raw) {
        packs.push_back(pack);
        before.insert(before.end(), raw.begin(), raw.end());
    };
    const test::BuiltFrame opening = wholePackFrame();
    add(framePack(opening.packet, opening.frame), opening.packet);
    add(codedPack(), codedRaw());
    const auto repeated = [](int value) { return Bytes(kPack, static_cast<std::uint8_t>(value)); };
    for (int i = 0; i < 6; ++i) add(storedPack(repeated(i)), repeated(i));
    const std::size_t sourceAt = before.size();
    const Bytes source = sampleBytes(kPack, 41, false);
    add(storedPack(source), source);
    for (int i = 0; i < 15; ++i) add(storedPack(repeated(100 + i)), repeated(100 + i));

    const std::size_t reach = std::size_t{1} << 24;
    ASSERT_EQ(before.size() - reach, sourceAt);
    const Bytes window(before.begin() + static_cast<std::ptrdiff_t>(sourceAt), before.end());
    const Bytes farthest(source.begin(), source.begin() + 40000);
    const test::BuiltFrame closing = test::buildFrame(3, {{farthest, 1, 0, 0}}, window);
    ASSERT_GE(closing.statistics.lzMatchedBytes, 39000u);  // the window is its only source
    packs.push_back(framePack(closing.packet, closing.frame));
    Bytes expected = before;
    expected.insert(expected.end(), closing.packet.begin(), closing.packet.end());

    const Bytes stream = serialize(packs);
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        PoolContext context(threads);
        const StreamRun run = readStream(folder, stream, expected.size(), true);
        EXPECT_TRUE(run.output == expected);
        EXPECT_EQ(run.result.frameTotals[2], closing.statistics.lzMatchedBytes);
        EXPECT_EQ(run.progress.codedPacks, 3u);
    }
}

}  // namespace
}  // namespace oxa

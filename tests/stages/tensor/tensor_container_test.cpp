// The tensor record container: the record cuts of the written examples, the
// saving's margin, source files that change size, the magics against the
// reader's flags, a mutation table of the reader (one row per message), byte
// identity for any pool, failures and cancels with records in flight, and
// every byte-built fixture through planning, prepare and restore.
#include "stages/tensor/tensor_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/pool.h"
#include "base/records.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/pool_context.h"
#include "support/test_files.h"
#include "tests/stages/tensor/model_file_builder.h"

namespace oxa::llm {
namespace {

using test::ByteWriter;
using test::ModelBytes;
using L = TensorLayoutId;

// An empty scratch file is not read, so no read goes through the data pointer of an empty vector.
ModelBytes contentOf(detail::ScratchFile& file) {
    ModelBytes bytes(file.size());
    if (!bytes.empty()) file.readAt(0, bytes.data(), bytes.size());
    return bytes;
}

// The raw lengths of a container's records, read from its record heads.
std::vector<std::uint64_t> rawLengths(const ModelBytes& container) {
    std::vector<std::uint64_t> lengths;
    std::uint64_t position = 20;
    while (position + 8 <= container.size()) {
        lengths.push_back(loadLE(&container[position], 4));
        position += 8 + loadLE(&container[position + 4], 4);
    }
    return lengths;
}

// A tensor counts as typed when its layout is not 0. The count is taken before the tensors are
// moved into the plan.
Plan planOf(std::uint64_t fileSize, std::vector<TensorInfo> tensors) {
    Plan plan;
    plan.formatName = "GGUF";
    plan.fileSize = fileSize;
    for (const TensorInfo& t : tensors) plan.typedTensorCount += t.layout != 0;
    plan.tensors = std::move(tensors);
    return plan;
}

struct Restored {
    ModelBytes bytes;
    std::string message;  // "" when restore returned normally
};

// restoreBytes gathers every delivered piece, even from a restore that then throws. It turns the
// "<no exception>" marker into an empty message.
Restored restoreBytes(detail::ScratchFile& container, std::uint64_t originalSize, bool allowV2,
                      bool allowV3) {
    Restored result;
    result.message = test::operationMessageOf([&] {
        restore(
            container, originalSize,
            [&](std::span<const std::uint8_t> piece) {
                result.bytes.insert(result.bytes.end(), piece.begin(), piece.end());
            },
            {}, allowV2, allowV3);
    });
    if (result.message == "<no exception>") result.message.clear();
    return result;
}

class TensorContainer : public ::testing::Test {
  protected:
    test::TempFolder folder{"tensor-container"};
    int scratchCount = 0;

    // A counter numbers the names, so each call opens a fresh file in the test folder.
    std::unique_ptr<detail::ScratchFile> scratch() {
        return std::make_unique<detail::ScratchFile>(
            folder / ("llm-current-" + std::to_string(scratchCount++) + ".raw"));
    }
    std::filesystem::path source(const ModelBytes& bytes, const std::string& name = "model.bin") {
        test::writeFile(folder / name, bytes);
        return folder / name;
    }
    // Prepares the file and checks it restores exactly; returns the container.
    ModelBytes roundTrip(const std::filesystem::path& file, const ModelBytes& bytes, const Plan& plan,
                         bool intensive, bool extended) {
        auto out = scratch();
        const Prepared prepared = prepare(file, plan, *out, intensive, {}, extended);
        EXPECT_EQ(prepared.sourceDigest, sha256(bytes.data(), bytes.size()));
        const ModelBytes container = contentOf(*out);
        EXPECT_EQ(prepared.recordCount, rawLengths(container).size());
        // A saving is reported only when the container is more than 64 bytes smaller than the
        // file. Otherwise it is 0.
        EXPECT_EQ(prepared.saving,
                  container.size() + 64 < bytes.size() ? bytes.size() - container.size() : std::uint64_t{0});
        const Restored restored = restoreBytes(*out, bytes.size(), true, true);
        EXPECT_EQ(restored.message, "");
        EXPECT_TRUE(restored.bytes == bytes);
        return container;
    }
};

// A saving counts only when the container is more than 64 bytes smaller than
// the file: exactly 64 smaller is no saving, 65 smaller a saving of 65. The
// model is a random head, zero padding and a small F32 tensor; the padding's
// length is searched for the two sizes (once the head's region is coded, the
// container grows by less than a byte per byte of padding).
TEST_F(TensorContainer, ASavingNeedsMoreThanTheMarginOf64Bytes) {
    // Only paddings whose container comes out exactly 64 or 65 bytes smaller are kept. The search
    // stops once both sizes are found or after 2,000 tries.
    const ModelBytes head = test::randomBytes(100, 5);
    const ModelBytes weights = test::weightBytes(L::f32, 64, 13);
    std::map<std::uint64_t, std::uint64_t> savingBySmaller;
    for (std::size_t padding = 0; padding < 2000 && savingBySmaller.size() < 2; ++padding) {
        ModelBytes bytes = head;
        bytes.resize(head.size() + padding, 0);
        const std::uint64_t offset = bytes.size();
        bytes.insert(bytes.end(), weights.begin(), weights.end());
        const Plan plan = planOf(bytes.size(), {{offset, weights.size(), 1, "w", "GGML_0"}});
        auto out = scratch();
        const Prepared prepared = prepare(source(bytes), plan, *out, false, {}, false);
        const std::uint64_t containerBytes = out->size();
        // The margin constant is used here, so the search follows it, while the expected map below
        // fixes the sizes at 64 and 65.
        if (containerBytes + kLxaSavingMarginBytes != bytes.size() &&
            containerBytes + kLxaSavingMarginBytes + 1 != bytes.size())
            continue;
        savingBySmaller.emplace(bytes.size() - containerBytes, prepared.saving);
        const Restored restored = restoreBytes(*out, bytes.size(), false, false);
        EXPECT_EQ(restored.message, "");
        EXPECT_TRUE(restored.bytes == bytes);
    }
    EXPECT_EQ(savingBySmaller, (std::map<std::uint64_t, std::uint64_t>{{64, 0}, {65, 65}}));
}

// Unblocked layouts use 1,048,576-byte chunks, and blocked layouts use a whole number of blocks.
// For example, layout 23 has 7,281 blocks of 144 bytes, which gives 1,048,464, just below 1 MiB.
TEST(TensorChunkLength, EveryLayout) {
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> rows = {
        {0, 1048576},  {1, 1048576},  {2, 1048576},  {3, 1048576},  {4, 1048576},  {5, 1048576},
        {6, 1048576},  {7, 1048576},  {8, 1048576},  {9, 1048576},  {10, 1048576}, {16, 1048560},
        {17, 1048572}, {18, 1048560}, {19, 1048564}, {20, 1048560}, {21, 1048572}, {22, 1048520},
        {23, 1048464}, {24, 1048432}, {25, 1048530},
    };
    for (const auto& [layout, length] : rows) {
        SCOPED_TRACE(layout);
        EXPECT_EQ(chunkLength(layout), length);
        EXPECT_EQ(length % tensorLayout(layout).bytes, 0u);
    }
    // 11 is not a known layout id, and it fails with its own message rather than the quant-layout
    // one.
    EXPECT_EQ(test::messageOf<Unsupported>([] { chunkLength(11); }), "Unbekannte Tensor-Layoutkennung");
}

// The 1,000 bytes before the tensor form one record. The 2,999,000 tensor bytes are cut at the
// chunk length: 2 × 1,048,576 + 901,848.
TEST_F(TensorContainer, F32FileOfThreeMillionBytes) {
    // 1,000 header bytes, then one F32 tensor to the end of the file.
    ModelBytes bytes = test::randomBytes(1000, 7);
    const ModelBytes weights = test::weightBytes(L::f32, 749750, 11);
    bytes.insert(bytes.end(), weights.begin(), weights.end());
    ASSERT_EQ(bytes.size(), 3000000u);
    const Plan plan = planOf(bytes.size(), {{1000, 2999000, 1, "w", "GGML_0"}});
    const auto file = source(bytes);
    auto out = scratch();
    const Prepared prepared = prepare(file, plan, *out, false, {}, false);
    const ModelBytes container = contentOf(*out);
    EXPECT_EQ(rawLengths(container), (std::vector<std::uint64_t>{1000, 1048576, 1048576, 901848}));
    EXPECT_EQ(prepared.recordCount, 4u);
    EXPECT_EQ(prepared.tensorBytes, 2999000u);
    EXPECT_EQ(prepared.sourceDigest, sha256(bytes.data(), bytes.size()));
    EXPECT_GT(prepared.saving, 0u);
    EXPECT_EQ(prepared.saving, bytes.size() - container.size());
    ASSERT_GE(container.size(), kLxaHeadBytes);
    // Without extended methods, the magic is LXA1. It is followed by the original size and the
    // record count.
    EXPECT_EQ(std::string(container.begin(), container.begin() + 4), "LXA1");
    EXPECT_EQ(loadLE(&container[4], 8), 3000000u);
    EXPECT_EQ(loadLE(&container[12], 8), 4u);
    const Restored restored = restoreBytes(*out, bytes.size(), false, false);
    EXPECT_EQ(restored.message, "");
    EXPECT_TRUE(restored.bytes == bytes);
}

// 2,000 blocks are 288,000 bytes and make one record. 8,000 blocks are 1,152,000 bytes, cut after
// 7,281 whole blocks into 1,048,464 + 103,536, so no block is split across two records.
TEST_F(TensorContainer, Q4KBlocksAreNeverSplit) {
    for (const auto& [blocks, expected] : std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
             {2000, {288000}}, {8000, {1048464, 103536}}}) {
        SCOPED_TRACE(blocks);
        const ModelBytes bytes = test::weightBytes(L::q4_K, blocks, 3);
        const Plan plan = planOf(bytes.size(), {{0, bytes.size(), 23, "q", "GGML_12"}});
        const ModelBytes container = roundTrip(source(bytes), bytes, plan, false, true);
        EXPECT_EQ(rawLengths(container), expected);
    }
}

// The plan keeps the original size, while the file on disk is one byte longer or shorter. Each
// case must fail with its own message.
TEST_F(TensorContainer, SourceThatChangedSize) {
    const ModelBytes bytes = test::weightBytes(L::f16, 5000, 5);
    const Plan plan = planOf(bytes.size(), {{0, bytes.size(), 2, "h", "F16"}});
    ModelBytes longer = bytes;
    longer.push_back(0);
    ModelBytes shorter(bytes.begin(), bytes.end() - 1);
    for (const auto& row : std::vector<std::pair<ModelBytes, std::string>>{
             {longer, "LLM-Quelldatei gewachsen"}, {shorter, "LLM-Quelldatei abgeschnitten"}}) {
        // Named references, not a structured binding: the lambda below
        // captures them, which clang accepts only from version 16.
        const ModelBytes& content = row.first;
        const std::string& message = row.second;
        SCOPED_TRACE(message);
        auto out = scratch();
        EXPECT_EQ(test::operationMessageOf([&] { prepare(source(content), plan, *out, false, {}, false); }),
                  message);
    }
}

// The file is 64 F32 values, 256 bytes. "behind" starts b at 64, while a runs to 128. "pastEnd"
// ends at 128 + 132 = 260. "farBeyond" starts at 300.
TEST_F(TensorContainer, PreconditionsAndPlanRanges) {
    const ModelBytes bytes = test::weightBytes(L::f32, 64, 1);
    const auto file = source(bytes);
    const Plan good = planOf(bytes.size(), {{0, 256, 1, "w", "F32"}});
    auto used = scratch();
    // One byte written makes this scratch file non-empty before prepare starts.
    used->appendLE(1, 1);
    Plan unnamed = good;
    unnamed.formatName.clear();
    Plan untyped = good;
    untyped.typedTensorCount = 0;
    const Plan behind = planOf(bytes.size(), {{0, 128, 1, "a", "F32"}, {64, 128, 1, "b", "F32"}});
    const Plan pastEnd = planOf(bytes.size(), {{128, 132, 1, "a", "F32"}});
    const Plan farBeyond = planOf(bytes.size(), {{300, 4, 1, "a", "F32"}});
    struct Row {
        std::string label;
        const Plan* plan;
        bool usedScratch;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"scratch file not empty", &good, true, "Tensor-Vorbereitung ohne Plan"},
        {"plan without a name", &unnamed, false, "Tensor-Vorbereitung ohne Plan"},
        {"plan without typed tensors", &untyped, false, "Tensor-Vorbereitung ohne Plan"},
        {"tensor behind the position", &behind, false, "Tensor-Planbereich"},
        {"tensor past the file end", &pastEnd, false, "Tensor-Planbereich"},
        {"tensor beyond the file", &farBeyond, false, "Tensor-Planbereich"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto out = scratch();
        detail::ScratchFile& target = row.usedScratch ? *used : *out;
        EXPECT_EQ(test::messageOf<Unsupported>([&] { prepare(file, *row.plan, target, false, {}, false); }),
                  row.message);
    }
    auto out = scratch();
    // A missing file fails with an exception that is not checked as Unsupported, unlike the plan
    // errors above.
    EXPECT_EQ(test::messageOf([&] { prepare(folder / "missing.bin", good, *out, false, {}, false); }),
              "LLM-Datei nicht lesbar");
}

// runBounded gives prepare a time limit and uses releaseFifoReader to release the FIFO. The test
// asserts that prepare finished in time, failed with the read error and wrote nothing.
TEST_F(TensorContainer, FifoInTheModelFilesPlaceIsRefusedAtOnce) {
    const auto fifo = folder / "model.gguf";
    test::makeFifo(fifo);
    const Plan plan = planOf(4096, {{0, 4096, 1, "w", "F32"}});
    auto out = scratch();
    const test::BoundedOutcome outcome = test::runBounded(
        [&] { prepare(fifo, plan, *out, false, {}, false); }, [&] { test::releaseFifoReader(fifo); });
    EXPECT_TRUE(outcome.finishedInTime);
    EXPECT_EQ(outcome.message, "LLM-Datei nicht lesbar");
    EXPECT_EQ(out->size(), 0u);
}

// Three containers are written: plain (LXA1), extended (LXA2), and extended with parallel32 set in
// the context (LXA3). LXA1 is read under any flags, LXA2 only with allowV2, and LXA3 only with
// both flags. A refused container delivers no byte.
TEST_F(TensorContainer, MagicsAgainstTheReadersFlags) {
    const ModelBytes bytes = test::weightBytes(L::bf16, 3000, 9);
    const Plan plan = planOf(bytes.size(), {{0, bytes.size(), 3, "b", "BF16"}});
    const auto file = source(bytes);
    struct Written {
        std::string magic;
        std::unique_ptr<detail::ScratchFile> container;
    };
    std::vector<Written> written;
    for (const auto& [extended, parallel32] :
         std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {true, true}}) {
        const test::PoolContext context(nullptr, parallel32, false);
        auto out = scratch();
        prepare(file, plan, *out, false, {}, extended);
        const ModelBytes container = contentOf(*out);
        ASSERT_GE(container.size(), kLxaMagicBytes);
        written.push_back({std::string(container.begin(), container.begin() + 4), std::move(out)});
    }
    ASSERT_EQ(written[0].magic, "LXA1");
    ASSERT_EQ(written[1].magic, "LXA2");
    ASSERT_EQ(written[2].magic, "LXA3");
    struct Row {
        std::size_t container;
        bool allowV2, allowV3;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {0, false, false, true},  {0, true, false, true},  {0, true, true, true},   {0, false, true, true},
        {1, false, false, false}, {1, false, true, false}, {1, true, false, true},  {1, true, true, true},
        {2, false, false, false}, {2, false, true, false}, {2, true, false, false}, {2, true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(written[row.container].magic + " allowV2 " + std::to_string(row.allowV2) + " allowV3 " +
                     std::to_string(row.allowV3));
        const Restored restored =
            restoreBytes(*written[row.container].container, bytes.size(), row.allowV2, row.allowV3);
        if (row.accepted) {
            EXPECT_EQ(restored.message, "");
            EXPECT_TRUE(restored.bytes == bytes);
        } else {
            EXPECT_EQ(restored.message, "LXA-Version/Originalgroesse");
            EXPECT_TRUE(restored.bytes.empty());
        }
    }
}

// Every record restores, so all bytes are delivered before the spare byte after the last record
// makes restore throw.
TEST_F(TensorContainer, AppendedByteIsRefusedAfterEveryRecord) {
    const ModelBytes bytes = test::weightBytes(L::f32, 300000, 4);
    const Plan plan = planOf(bytes.size(), {{0, bytes.size(), 1, "w", "F32"}});
    auto out = scratch();
    prepare(source(bytes), plan, *out, false, {}, false);
    const std::uint8_t extra = 0;
    out->write(out->size(), &extra, 1);
    const Restored restored = restoreBytes(*out, bytes.size(), false, false);
    EXPECT_EQ(restored.message, "LXA-Gesamtlaenge/Restbytes");
    EXPECT_TRUE(restored.bytes == bytes);
}

// ---- the reader's mutation table ------------------------------------------------------

// A container of mode-0 records: magic, original size, record count, then
// for each record its raw length, stored length, mode 0, layout 0, bytes.
struct Lxa {
    // The constructor writes the 20-byte head with any magic, size and count, so a row can make
    // them disagree with the records.
    ByteWriter w;
    Lxa(const std::string& magic, std::uint64_t original, std::uint64_t count) {
        w.text(magic);    // magic
        w.u64(original);  // original size
        w.u64(count);     // record count
    }
    Lxa& record(std::uint32_t raw, std::uint32_t stored, std::uint8_t mode = 0, std::uint8_t layout = 0) {
        w.u32(raw);                                                                     // raw length
        w.u32(stored);                                                                  // stored length
        // The stored length counts the mode and layout bytes. So a stored length of 12 writes
        // mode, layout and 10 payload bytes, and a stored length of 1 writes only the mode.
        if (stored >= 1) w.u8(mode);                                                    // mode
        if (stored >= 2) w.u8(layout);                                                  // layout
        for (std::uint32_t i = 2; i < stored; ++i) w.u8(static_cast<std::uint8_t>(i));  // payload
        return *this;
    }
};

// Each row breaks one rule of the reader. Raw lengths must be 1 to 1,048,576 and within the
// original size. Stored lengths must be at least 2 and at most raw + 2. Records must cover the
// original size exactly, with no byte left over.
TEST_F(TensorContainer, ReaderMutationTable) {
    struct Row {
        std::string label;
        ModelBytes bytes;
        std::uint64_t original;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"19 bytes", ModelBytes(19, 0), 0, "LXA-Header"},
        {"unknown magic", Lxa("LXA4", 10, 1).record(10, 12).w.bytes, 10, "LXA-Version/Originalgroesse"},
        {"other original size", Lxa("LXA1", 11, 1).record(10, 12).w.bytes, 10, "LXA-Version/Originalgroesse"},
        {"no record", Lxa("LXA1", 10, 0).record(10, 12).w.bytes, 10, "LXA-Recordanzahl"},
        {"more records than fit", Lxa("LXA1", 20, 3).record(10, 12).w.bytes, 20, "LXA-Recordanzahl"},
        {"more records than bytes", Lxa("LXA1", 1, 2).record(1, 3).record(1, 3).w.bytes, 1,
         "LXA-Recordanzahl"},
        {"record head cut off", Lxa("LXA1", 20, 2).record(10, 12).w.bytes, 20, "LXA-Recordkopf"},
        {"raw length 0", Lxa("LXA1", 10, 1).record(0, 12).w.bytes, 10, "LXA-Recordgrenze"},
        {"raw length above 1 MiB", Lxa("LXA1", 2000000, 1).record(1048577, 12).w.bytes, 2000000,
         "LXA-Recordgrenze"},
        {"stored length 1", Lxa("LXA1", 10, 1).record(10, 1).w.zeros(10).bytes, 10, "LXA-Recordgrenze"},
        {"stored length above raw + 2", Lxa("LXA1", 10, 1).record(10, 13).w.bytes, 10, "LXA-Recordgrenze"},
        {"stored length beyond the file", Lxa("LXA1", 10, 1).record(10, 12).w.bytes, 10, ""},
        {"raw length beyond the original size", Lxa("LXA1", 9, 1).record(10, 12).w.bytes, 9,
         "LXA-Recordgrenze"},
        {"record the decoder refuses", Lxa("LXA1", 10, 1).record(10, 12, 0, 1).w.bytes, 10,
         "Tensorrecord-Rohlaenge"},
        {"mode 5 in LXA1", Lxa("LXA1", 10, 1).record(10, 12, 5, 2).w.bytes, 10,
         "Tensorrecord-Modus/Layoutversion"},
        {"records short of the original size", Lxa("LXA1", 20, 1).record(10, 12).w.bytes, 20,
         "LXA-Gesamtlaenge/Restbytes"},
        {"a byte after the last record", Lxa("LXA1", 10, 1).record(10, 12).w.u8(0).bytes, 10,
         "LXA-Gesamtlaenge/Restbytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ModelBytes bytes = row.bytes;
        std::string expected = row.message;
        // This row is built whole in the table and cut by one byte here, and its expected message
        // is set here as well.
        if (row.label == "stored length beyond the file") {
            bytes.pop_back();  // the stored length now claims one byte more than there is
            expected = "LXA-Recordgrenze";
        }
        auto container = scratch();
        container->write(0, bytes.data(), bytes.size());
        EXPECT_EQ(restoreBytes(*container, row.original, true, true).message, expected);
    }
}

// ---- pools -----------------------------------------------------------------------------

ModelBytes mixedModel() {
    // A GGUF-like file: header bytes, F32, Q8_0 and F16 tensors, a tail.
    ModelBytes bytes = test::randomBytes(777, 2);
    for (const auto& [layout, units] :
         std::vector<std::pair<L, std::uint64_t>>{{L::f32, 600000}, {L::q8_0, 40000}, {L::f16, 300001}}) {
        const ModelBytes part = test::weightBytes(layout, units, static_cast<std::uint32_t>(units));
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    bytes.insert(bytes.end(), 99, 0);
    return bytes;
}

Plan mixedPlan(const ModelBytes& bytes) {
    return planOf(bytes.size(), {{777, 2400000, 1, "a", "GGML_0"},
                                 {777 + 2400000, 1360000, 16, "b", "GGML_8"},
                                 {777 + 2400000 + 1360000, 600002, 2, "c", "GGML_1"}});
}

// The container must be byte-identical whether it is coded inline, with 2 or 8 threads, or with a
// pool the context forbids.
TEST_F(TensorContainer, SameBytesForAnyPool) {
    const ModelBytes bytes = mixedModel();
    const Plan plan = mixedPlan(bytes);
    const auto file = source(bytes);
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended);
        const ModelBytes inline_ = roundTrip(file, bytes, plan, false, extended);
        for (const unsigned threads : {2u, 8u}) {
            SCOPED_TRACE(threads);
            std::shared_ptr<parallel::Pool> pool = parallel::makePool(threads);
            const parallel::shutdownPoolGuard guard{pool};
            const test::PoolContext context(pool, false, true);
            EXPECT_TRUE(roundTrip(file, bytes, plan, false, extended) == inline_);
        }
        // A pool that parallel work may not use: inline coding.
        std::shared_ptr<parallel::Pool> pool = parallel::makePool(4);
        const parallel::shutdownPoolGuard guard{pool};
        const test::PoolContext context(pool, false, false);
        EXPECT_TRUE(roundTrip(file, bytes, plan, false, extended) == inline_);
    }
}

// Every worker of the pool runs one task of the four submitted at once: none
// is still busy with a record task.
bool allWorkersIdle(parallel::Pool& pool) {
    std::atomic<unsigned> arrived{0};
    std::vector<std::future<bool>> futures;
    for (std::size_t i = 0; i < pool.threadCount(); ++i) {
        futures.push_back(pool.submit([&] {
            arrived.fetch_add(1);
            return test::waitUntil([&] { return arrived.load() == pool.threadCount(); });
        }));
    }
    bool all = true;
    // get is called before &&, so every future is waited on even after a false.
    for (auto& future : futures) all = test::getWithinLimit(future) && all;
    return all;
}

// Prepare runs intensive and extended and is cancelled on its fourth progress call. Afterwards no
// pool task may still be running.
TEST_F(TensorContainer, CancelWithFourThreadsLeavesNoTaskRunning) {
    const ModelBytes bytes = mixedModel();
    const Plan plan = mixedPlan(bytes);
    const auto file = source(bytes);
    std::shared_ptr<parallel::Pool> pool = parallel::makePool(4);
    const parallel::shutdownPoolGuard guard{pool};
    const test::PoolContext context(pool, false, true);
    int ticks = 0;
    auto out = scratch();
    const std::string message = test::operationMessageOf([&] {
        prepare(
            file, plan, *out, true,
            [&] {
                if (++ticks == 4) throw Cancelled();
            },
            true);
    });
    EXPECT_EQ(message, "Cancelled: " + std::string(Cancelled().what()));
    EXPECT_TRUE(allWorkersIdle(*pool));

    // The same for restore, cancelled in its third record.
    auto written = scratch();
    // This container is written without a callback, so the cancel below hits only restore.
    prepare(file, plan, *written, false, {}, false);
    ticks = 0;
    std::uint64_t delivered = 0;
    EXPECT_EQ(test::operationMessageOf([&] {
                  restore(
                      *written, bytes.size(),
                      [&](std::span<const std::uint8_t> piece) { delivered += piece.size(); },
                      [&] {
                          if (++ticks == 3) throw Cancelled();
                      },
                      false, false);
              }),
              "Cancelled: " + std::string(Cancelled().what()));
    // Fewer bytes than the whole file were delivered, so the cancel ended restore before its last
    // record.
    EXPECT_LT(delivered, bytes.size());
    EXPECT_TRUE(allWorkersIdle(*pool));
}

// 35 bytes is not a whole number of 34-byte Q8_0 blocks. The same message must surface inline and
// from a pool task, and the pool must be idle afterwards.
TEST_F(TensorContainer, TaskFailureSurfacesWithItsMessage) {
    // A Q8_0 tensor of 35 bytes: its chunk is no whole number of blocks.
    ModelBytes bytes = test::weightBytes(L::f32, 700000, 6);
    bytes.resize(bytes.size() + 35, 1);
    const Plan plan = planOf(bytes.size(), {{0, 2800000, 1, "a", "F32"}, {2800000, 35, 16, "q", "GGML_8"}});
    const auto file = source(bytes);
    {
        auto out = scratch();
        EXPECT_EQ(test::messageOf<Unsupported>([&] { prepare(file, plan, *out, false, {}, false); }),
                  "Tensorblock-Ausrichtung");
    }
    std::shared_ptr<parallel::Pool> pool = parallel::makePool(4);
    const parallel::shutdownPoolGuard guard{pool};
    const test::PoolContext context(pool, false, true);
    auto out = scratch();
    EXPECT_EQ(test::messageOf<Unsupported>([&] { prepare(file, plan, *out, false, {}, false); }),
              "Tensorblock-Ausrichtung");
    EXPECT_TRUE(allWorkersIdle(*pool));
}

// The sink throws on its second piece. Restore must pass that exception on unchanged and leave no
// worker busy.
TEST_F(TensorContainer, SinkFailureEndsRestore) {
    const ModelBytes bytes = mixedModel();
    const Plan plan = mixedPlan(bytes);
    auto out = scratch();
    prepare(source(bytes), plan, *out, false, {}, false);
    std::shared_ptr<parallel::Pool> pool = parallel::makePool(4);
    const parallel::shutdownPoolGuard guard{pool};
    const test::PoolContext context(pool, false, true);
    int pieces = 0;
    EXPECT_EQ(test::messageOf([&] {
                  restore(
                      *out, bytes.size(),
                      [&](std::span<const std::uint8_t>) {
                          if (++pieces == 2) throw std::runtime_error("LLM-Zieldatei nicht schreibbar: m");
                      },
                      {}, false, false);
              }),
              "LLM-Zieldatei nicht schreibbar: m");
    EXPECT_TRUE(allWorkersIdle(*pool));
}

// ---- fixtures through planning, prepare and restore ---------------------------------------

struct Fixture {
    std::string name;
    ModelBytes bytes;
    bool fp8 = false;
};

// Blocked layouts get 37 blocks and one-element layouts 3,001 values. Each GGUF file has two typed
// tensors and one untyped tensor of type 9 between them.
std::vector<Fixture> fixtures() {
    std::vector<Fixture> list;
    // GGUF: one file per GGML type with a layout, blocks for the quantised ones.
    const std::vector<std::pair<std::uint32_t, L>> ggml = {
        {0, L::f32},    {1, L::f16},    {30, L::bf16}, {28, L::f64},  {24, L::int8}, {25, L::int16},
        {26, L::int32}, {27, L::int64}, {8, L::q8_0},  {2, L::q4_0},  {3, L::q4_1},  {6, L::q5_0},
        {7, L::q5_1},   {10, L::q2_K},  {11, L::q3_K}, {12, L::q4_K}, {13, L::q5_K}, {14, L::q6_K},
    };
    for (const auto& [type, layout] : ggml) {
        const TensorLayout& l = tensorLayout(layout);
        // elementsPerBlock is 1 for unblocked layouts, so units counts values there and blocks
        // otherwise.
        const std::uint64_t units = l.elementsPerBlock == 1 ? 3001 : 37;
        std::vector<test::GgufTensor> tensors = {
            {"blk.0.w", {units * l.elementsPerBlock}, type, test::weightBytes(layout, units, type)},
            {"blk.0.u", {7}, 9, test::randomBytes(23, type)},  // untyped
            {"blk.1.w", {l.elementsPerBlock, 2}, type, test::weightBytes(layout, 2, type + 100)},
        };
        // The last two arguments of ggufFile change with the parity of the type, so both settings
        // are covered across the list.
        list.push_back({"gguf_" + std::to_string(type) + ".gguf",
                        test::ggufFile(tensors, type % 2 ? 64 : 32, 2 + type % 2)});
    }
    // Safetensors: every dtype with a layout, FP8 with extended methods on.
    const std::vector<std::tuple<std::string, L, bool>> dtypes = {
        {"F32", L::f32, false},        {"F16", L::f16, false},     {"BF16", L::bf16, false},
        {"F64", L::f64, false},        {"I16", L::int16, false},   {"U32", L::int32, false},
        {"I64", L::int64, false},      {"BOOL", L::int8, false},   {"F8_E4M3", L::fp8E4M3, true},
        {"F8_E5M2", L::fp8E5M2, true}, {"F8_E8M0", L::int8, true},
    };
    // Each file adds an empty tensor "e" and a C64 tensor, which has no layout here.
    for (const auto& [dtype, layout, fp8] : dtypes) {
        std::vector<test::SafetensorsTensor> tensors = {
            {"a", dtype, {61, 50}, test::weightBytes(layout, 3050, 1)},
            {"b", dtype, {1}, test::weightBytes(layout, 1, 2)},
            {"e", dtype, {0}, {}},
            {"c", "C64", {3}, test::randomBytes(24, 3)},
        };
        list.push_back({"st_" + dtype + ".safetensors", test::safetensorsFile(tensors), fp8});
    }
    return list;
}

// Each fixture is planned with and without extended methods. Each typed plan then round-trips both
// plain and intensive.
TEST_F(TensorContainer, EveryFixtureThroughPlanPrepareRestore) {
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        const auto file = source(fixture.bytes, fixture.name);
        for (const bool extended : {false, true}) {
            const Plan plan = planModelFile(file, fixture.bytes.size(), {}, extended);
            // F8_E8M0 maps to int8, so this check covers only E4M3 and E5M2. The next line also
            // skips F8_E8M0 without extended methods.
            if (fixture.fp8 && !extended && fixture.name != "st_F8_E8M0.safetensors") {
                // Without extended methods FP8 has no layout: nothing typed.
                EXPECT_EQ(plan.typedTensorCount, 0u);
                continue;
            }
            if (fixture.fp8 && !extended) continue;
            ASSERT_GT(plan.typedTensorCount, 0u);
            for (const bool intensive : {false, true}) {
                SCOPED_TRACE(std::to_string(extended) + std::to_string(intensive));
                roundTrip(file, fixture.bytes, plan, intensive, extended);
            }
        }
    }
}

}  // namespace
}  // namespace oxa::llm

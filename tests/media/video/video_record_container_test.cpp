// The VXA1 stream: how a file is cut into records and which regions each
// record lists, every fixture through prepare and restore, the sources prepare
// refuses, and one row per refusal of restore.
#include "media/video/video_record_container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "media/video/video_analysis.h"
#include "media/video/video_test_bytes.h"
#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa::video {
namespace {

using test::messageOf;
using test::TempFolder;
using namespace test::video;

// Plain copy of one RecordCut so a whole list of cuts can be compared with the defaulted ==; the
// region offsets are relative to the record's start, as the rows below show.
struct Cut {
    std::uint64_t start, end;
    std::vector<VideoRegion> regions;
    bool operator==(const Cut&) const = default;
};

// Drains a single RecordCutter until next returns false, copying each cut out of the RecordCut
// that next refills on every call.
std::vector<Cut> cutsOf(const VideoPlan& plan) {
    std::vector<Cut> cuts;
    RecordCutter cutter(plan);
    RecordCut cut;
    while (cutter.next(cut)) cuts.push_back({cut.start, cut.end, cut.regions});
    return cuts;
}

// A nonzero packet size marks the plan as a transport stream with that packet width, while 0
// leaves tsPacketSize unset and labels it AVI/MJPEG; the label does not move the cuts, but the
// packet width does, as the 188 and 192 rows show.
VideoPlan planOf(std::uint64_t size, std::vector<VideoRegion> regions, std::uint32_t packet = 0) {
    VideoPlan plan;
    plan.container = packet != 0 ? "MPEG-TS" : "AVI/MJPEG";
    plan.fileSize = size;
    plan.tsPacketSize = packet;
    plan.regions = std::move(regions);
    return plan;
}

// Records here end at 4 MiB, that is 4,194,304 bytes, so kMiB keeps file sizes and offsets
// readable.
constexpr std::uint64_t kMiB = 1048576;

// Ten MiB with no regions gives records of 4, 4 and 2 MiB. A 1 MiB sample at 3.5 MiB would cross
// 4,194,304, so the first record ends at 3,670,016 and the next starts there and runs to the end,
// listing the sample at offset 0. For transport streams, each cut drops to the last packet
// boundary below 4 MiB: 22,310 × 188 = 4,194,280 and 21,845 × 192 = 4,194,240. The table's listed
// lengths are whole 12-byte rows: 3,194,292 = 266,191 × 12 and 2,805,696 = 233,808 × 12.
TEST(VideoRecordCuts, WorkedCuts) {
    const VideoRegion avc{3670016, kMiB, VideoRegionKind::avcSample, 1, 4, 1};
    const VideoRegion longOpaque{1000000, 5000000, VideoRegionKind::opaque, 2, 0, 1};
    const VideoRegion table{1000001, 6000000, VideoRegionKind::table, 0, 4, 3};
    const struct {
        const char* what;
        VideoPlan plan;
        std::vector<Cut> cuts;
    } rows[] = {
        {"no regions",
         planOf(10485760, {}),
         {{0, 4194304, {}}, {4194304, 8388608, {}}, {8388608, 10485760, {}}}},
        {"a sample across the cut begins the next record",
         planOf(6 * kMiB, {avc}),
         {{0, 3670016, {}}, {3670016, 6 * kMiB, {{0, kMiB, VideoRegionKind::avcSample, 1, 4, 1}}}}},
        {"a region longer than a record moves no cut and is listed nowhere",
         planOf(6 * kMiB, {longOpaque}),
         {{0, 4194304, {}}, {4194304, 6 * kMiB, {}}}},
        {"a long table is cut to whole rows",
         planOf(8 * kMiB, {table}),
         {{0, 4194304, {{1000001, 3194292, VideoRegionKind::table, 0, 4, 3}}},
          {4194304, 8 * kMiB, {{1, 2805696, VideoRegionKind::table, 0, 4, 3}}}}},
        {"packets of 188 bytes", planOf(188 * 30000, {}, 188), {{0, 4194280, {}}, {4194280, 5640000, {}}}},
        {"packets of 192 bytes", planOf(192 * 30000, {}, 192), {{0, 4194240, {}}, {4194240, 5760000, {}}}},
    };
    // SCOPED_TRACE names the row in any failure, since every row is checked by the same EXPECT_EQ.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(cutsOf(row.plan), row.cuts);
    }
    // The row that crosses 4,194,304 leaves 11 plain bytes: 1,000,001 + 3,194,292
    // is 4,194,293, and the second part starts at 4,194,305.
    EXPECT_EQ(1000001u + 3194292u + 11u, 4194304u);
}

// Edge cases of the cutter: a long region that begins exactly on a record boundary, regions that
// share an end point, and a transport stream that ends part-way into a packet.
TEST(VideoRecordCuts, RegionsAtTheRecordStartAndTouchingRegions) {
    // A region longer than a record that starts a record is cut there and listed nowhere.
    const VideoRegion whole{4194304, 4194304 + 10, VideoRegionKind::opaque, 1, 0, 1};
    // The region starts at 4,194,304 and is 10 bytes longer than a record, so the cuts stay at 4
    // and 8 MiB, the 9 MiB file ends in a 1 MiB record, and the region is listed in none of them.
    EXPECT_EQ(cutsOf(planOf(9 * kMiB, {whole})),
              (std::vector<Cut>{{0, 4194304, {}}, {4194304, 8388608, {}}, {8388608, 9 * kMiB, {}}}));
    // Touching regions both inside one record are both listed.
    const std::vector<VideoRegion> touching = {{0, 100, VideoRegionKind::opaque, 1, 0, 1},
                                               {100, 50, VideoRegionKind::opaque, 2, 0, 1}};
    // Both regions fall in the single 1,000-byte record, which starts at 0, so they come back
    // listed with unchanged offsets.
    EXPECT_EQ(cutsOf(planOf(1000, touching)), (std::vector<Cut>{{0, 1000, touching}}));
    // A transport stream that leaves less than one packet.
    const VideoPlan ragged = planOf(188 * 10 + 5, {}, 188);
    RecordCutter cutter(ragged);
    RecordCut cut;
    // The first cut ends after the ten whole packets at 1,880.
    ASSERT_TRUE(cutter.next(cut));
    EXPECT_EQ(cut.end, 1880u);
    // Asking for the next cut throws, because the 5 remaining bytes do not fill a packet.
    EXPECT_EQ(messageOf([&] { cutter.next(cut); }), "TS-Endausrichtung");
}

// ---- prepare and restore ------------------------------------------------------------

Bytes restoreAll(detail::ScratchFile& stream, std::uint64_t size, std::uint64_t* records = nullptr) {
    // One sink call per record.
    Bytes rebuilt;
    // Counts sink calls, which the stream tests compare with the record count in the header.
    std::uint64_t calls = 0;
    // The sink appends each restored record in turn. The last argument is the hook through which a
    // throwing callback cancels, as the refusal test's final check shows; it is left empty here.
    restore(stream, size,
            [&](std::span<const std::uint8_t> bytes) {
                rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.end());
                ++calls;
            },
            {});
    // The count is written only when the caller asks for it.
    if (records != nullptr) *records = calls;
    return rebuilt;
}

// Every fixture is analysed, prepared into a VXA1 stream in both normal and intensive mode,
// checked field by field in the 20-byte header, and restored byte for byte.
TEST(VideoRecordStream, EveryFixtureRoundTrips) {
    TempFolder folder("video");
    for (const char* name : {"mjpeg_pcm.avi", "h264_mp2.avi", "h264_aac.mp4", "hevc.mp4", "faststart.m4v",
                             "clip.3gp", "mjpeg.mov", "pcm.mov", "clip.ts", "clip.m2ts"}) {
        for (const bool intensive : {false, true}) {
            SCOPED_TRACE(std::string(name) + (intensive ? " intensive" : ""));
            const std::filesystem::path path = fixturePath(name);
            const Bytes file = test::readFile(path);
            const VideoPlan plan = analyze(path, file.size(), {});
            // An empty container name would mean the analysis did not recognise the fixture, and
            // then there is nothing to prepare.
            ASSERT_FALSE(plan.container.empty());
            const std::filesystem::path work = folder / "video-current.raw";
            // Each pass writes to the same path, so the previous pass's stream is removed first.
            std::filesystem::remove(work);
            detail::ScratchFile out(work);
            const PrepareResult result = prepare(path, plan, out, intensive, {});
            EXPECT_EQ(result.sourceDigest, sha256(file.data(), file.size()));
            EXPECT_EQ(result.recordCount, 1u);
            // savedBytes is the shrinkage of stream against source, floored at 0 when the stream
            // is not smaller.
            EXPECT_EQ(result.savedBytes, out.size() < file.size() ? file.size() - out.size() : 0);
            // The header is 4 bytes of magic, an 8-byte little-endian source size and an 8-byte
            // little-endian record count.
            Bytes head(20);
            out.readAt(0, head.data(), head.size());
            EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "VXA1");
            EXPECT_EQ(loadLE(head.data() + 4, 8), file.size());
            EXPECT_EQ(loadLE(head.data() + 12, 8), 1u);
            std::uint64_t records = 0;
            EXPECT_EQ(restoreAll(out, file.size(), &records), file);
            EXPECT_EQ(records, 1u);
        }
    }
}

// Random data is stored as copies. For 10 MiB that is 3 records of 4, 4 and 2 MiB, so the stream
// costs the 20-byte header plus 9 bytes per record (4 source length, 4 encoded length, 1 mode):
// 10,485,760 + 47 bytes, and nothing saved.
TEST(VideoRecordStream, CopiesOnlyCostTheHeads) {
    TempFolder folder("video");
    const Bytes file = test::randomBytes(10485760, 5);
    test::writeFile(folder / "noise.avi", file);
    // The opaque region at 100 is far shorter than a record and moves no cut.
    const VideoPlan plan = planOf(file.size(), {{100, 5000, VideoRegionKind::opaque, 1, 0, 1}});
    detail::ScratchFile out(folder / "video-current.raw");
    const PrepareResult result = prepare(folder / "noise.avi", plan, out, false, {});
    EXPECT_EQ(result.recordCount, 3u);
    EXPECT_EQ(out.size(), file.size() + 20 + 9 * 3);
    EXPECT_EQ(result.savedBytes, 0u);
    EXPECT_EQ(result.sourceDigest, sha256(file.data(), file.size()));
    std::uint64_t records = 0;
    EXPECT_EQ(restoreAll(out, file.size(), &records), file);
    EXPECT_EQ(records, 3u);
}

TEST(VideoRecordStream, PrepareRefusals) {
    TempFolder folder("video");
    const std::filesystem::path source = folder / "clip.mp4";
    const Bytes file = test::readFile(fixturePath("h264_aac.mp4"));
    test::writeFile(source, file);
    const VideoPlan plan = analyze(source, file.size(), {});
    {
        detail::ScratchFile out(folder / "a.raw");
        // A default plan is refused.
        EXPECT_EQ(messageOf([&] { prepare(source, VideoPlan{}, out, false, {}); }),
                  "Video-Vorbereitung ohne Plan");
        // After one byte is appended to the output, a real plan is refused with the same text, so
        // prepare also rejects an output that is not empty.
        out.appendLE(0, 1);
        EXPECT_EQ(messageOf([&] { prepare(source, plan, out, false, {}); }), "Video-Vorbereitung ohne Plan");
    }
    {
        // The file shrank after the analysis.
        detail::ScratchFile out(folder / "b.raw");
        // Cutting the source to 1,000 bytes leaves it shorter than the fileSize the plan recorded.
        ASSERT_EQ(::truncate(source.c_str(), 1000), 0);
        EXPECT_EQ(messageOf([&] { prepare(source, plan, out, false, {}); }),
                  "Videodatei waehrend des Lesens geaendert oder nicht lesbar");
    }
    {
        // A FIFO put in the file's place is refused at once, without waiting for a writer.
        detail::ScratchFile out(folder / "c.raw");
        std::filesystem::remove(source);
        test::makeFifo(source);
        // runBounded gives prepare a time limit. The second callable releases a reader that might
        // be blocked on the FIFO, so a hanging prepare cannot stall the test.
        const test::BoundedOutcome outcome = test::runBounded([&] { prepare(source, plan, out, false, {}); },
                                                              [&] { test::releaseFifoReader(source); });
        EXPECT_TRUE(outcome.finishedInTime);
        EXPECT_EQ(outcome.message, "Videodatei nicht lesbar: " + source.string());
    }
    {
        detail::ScratchFile out(folder / "d.raw");
        test::writeFile(folder / "e.mp4", file);
        // A fresh copy is used because the source path is now a FIFO, and the throwing hook's
        // Cancelled comes out of prepare unchanged.
        EXPECT_THROW(prepare(folder / "e.mp4", plan, out, false, [] { throw Cancelled(); }), Cancelled);
    }
}

// ---- restore refusals -------------------------------------------------------------------

// The stream of a 5,000-byte file in two raw records of 3,000 and 2,000 bytes.
Bytes twoRecordStream(const Bytes& file) {
    // Each record head holds the source length and the encoded length, and the encoded length
    // counts the mode byte too (3,001 = 1 + 3,000). The whole stream is 20 + 8 + 3,001 + 8 + 2,001
    // = 5,038 bytes.
    return Writer{}
        .text("VXA1")        // magic
        .le(file.size(), 8)  // source size
        .le(2, 8)            // record count
        .le(3000, 4)         // source length
        .le(3001, 4)         // encoded length
        .be(0, 1)            // mode: copy
        .raw(Bytes(file.begin(), file.begin() + 3000))
        .le(2000, 4)
        .le(2001, 4)
        .be(0, 1)
        .raw(Bytes(file.begin() + 3000, file.end()))
        .bytes;
}

// One mutation of the good two-record stream and the message restore must then throw. expectedSize
// is the size handed to restore and defaults to the true 5,000.
struct RestoreRefusal {
    const char* message;
    std::function<void(Bytes&)> change;
    std::uint64_t expectedSize = 5000;
};

TEST(VideoRecordStream, RestoreRefusalOfEveryCheck) {
    const Bytes file = test::randomBytes(5000, 9);
    // The second record's head starts at 3,029.
    const std::uint64_t second = 20 + 8 + 3001;  // the second record's head
    // The rows in order: a header under 20 bytes, bad magic, and a size of 5,001 passed against a
    // header of 5,000. Record counts of 0, of more than the 5,000 source bytes, and of more than
    // the stream can hold. A cut head. Then sizes: source length 0, over 4,194,304, or over 5,000;
    // encoded length 0 or more than source plus one; a second record whose lengths overrun.
    // Encoded 3,000 for a copy of 3,000, a trailing byte, and records summing to less than the
    // source.
    const RestoreRefusal rows[] = {
        {"VXA1-Dateikopf", [](Bytes& s) { s.resize(19); }},
        {"VXA1-Dateikopf", [](Bytes& s) { s[3] = '2'; }},
        {"VXA1-Dateikopf", [](Bytes&) {}, 5001},
        {"VXA1-Recordzahl", [](Bytes& s) { storeLE(s.data() + 12, 0, 8); }},
        {"VXA1-Recordzahl", [](Bytes& s) { storeLE(s.data() + 12, 5001, 8); }},
        {"VXA1-Recordzahl",
         [](Bytes& s) {
             // A record needs at least 8 head bytes, 1 mode byte and 1 data byte, so 29 bytes
             // after the header fit two records but not the three claimed.
             s.resize(20 + 29);  // room for two records of 10 bytes and no more
             storeLE(s.data() + 12, 3, 8);
         }},
        {"VXA1-Record abgeschnitten",
         [&](Bytes& s) {
             // Ending 7 bytes into the second head leaves 3,016 bytes after the header. That is
             // room for 300 minimal records, and 300 does not exceed 5,000, so the count passes
             // and the cut head is what fails.
             s.resize(second + 7);
             storeLE(s.data() + 12, 300, 8);
         }},
        {"VXA1-Recordgroessen", [](Bytes& s) { storeLE(s.data() + 20, 0, 4); }},
        {"VXA1-Recordgroessen", [](Bytes& s) { storeLE(s.data() + 20, 4194305, 4); }},
        {"VXA1-Recordgroessen", [](Bytes& s) { storeLE(s.data() + 20, 5001, 4); }},
        {"VXA1-Recordgroessen", [](Bytes& s) { storeLE(s.data() + 24, 0, 4); }},
        {"VXA1-Recordgroessen", [](Bytes& s) { storeLE(s.data() + 24, 3002, 4); }},  // o + 2
        {"VXA1-Recordgroessen", [&](Bytes& s) { storeLE(s.data() + second + 4, 2002, 4); }},
        {"VXA1-Recordgroessen",
         [&](Bytes& s) {
             // 3,000 + 2,001 overruns the 5,000-byte source by one.
             storeLE(s.data() + second, 2001, 4);  // more than the source has left
             // Encoded 2,002 keeps the one-byte margin over 2,001, and the pushed byte gives it
             // the data it claims, so only the source total is wrong.
             storeLE(s.data() + second + 4, 2002, 4);
             s.push_back(0);
         }},
        {"Video-RAW-Laenge", [](Bytes& s) { storeLE(s.data() + 24, 3000, 4); }},
        {"VXA1-Abschlussgroesse", [](Bytes& s) { s.push_back(0); }},
        {"VXA1-Abschlussgroesse",
         [&](Bytes& s) {
             // Keeping just the first record and setting the count to 1 leaves 3,000 restored
             // bytes against a declared 5,000.
             s.resize(second);  // one record of 3,000 for a source of 5,000
             storeLE(s.data() + 12, 1, 8);
         }},
    };
    TempFolder folder("video");
    int index = 0;
    for (const RestoreRefusal& row : rows) {
        SCOPED_TRACE(std::string(row.message) + " row " + std::to_string(index));
        Bytes stream = twoRecordStream(file);
        row.change(stream);
        // Each row writes to its own file, named from the running index.
        detail::ScratchFile work(folder / ("stream-" + std::to_string(index++) + ".raw"));
        work.write(0, stream.data(), stream.size());
        // restore reads the mutated stream through the same sink helper as the good case;
        // messageOf captures the text it throws.
        EXPECT_EQ(messageOf([&] { restoreAll(work, row.expectedSize); }), row.message);
    }
    // The unchanged stream restores.
    detail::ScratchFile work(folder / "good.raw");
    const Bytes stream = twoRecordStream(file);
    work.write(0, stream.data(), stream.size());
    std::uint64_t records = 0;
    // The unchanged stream comes back whole in one sink call per record.
    EXPECT_EQ(restoreAll(work, 5000, &records), file);
    EXPECT_EQ(records, 2u);
    // A hook that throws Cancelled stops restore, and the exception arrives unchanged.
    EXPECT_THROW(restore(
                     work, 5000, [](std::span<const std::uint8_t>) {}, [] { throw Cancelled(); }),
                 Cancelled);
}

}  // namespace
}  // namespace oxa::video

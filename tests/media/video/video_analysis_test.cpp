// The video stage's analysis: the fixtures' whole plans (pinned, and their
// media bytes checked against what ffprobe found), the selection rules,
// byte-built AVI and MP4 files for the layouts ffmpeg does not write, and one
// row per refusal of the parse steps.
#include "media/video/video_analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "media/video/video_record_container.h"
#include "media/video/video_test_bytes.h"
#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa::video {
namespace {

using test::messageOf;
using test::TempFolder;
using test::writeFile;
using namespace test::video;

// Tests the video analysis stage, in which analyze and its parse steps turn a file into a
// VideoPlan holding a container name, file size, media unit count, transport packet size and a
// list of regions. Real fixtures are pinned three ways: by region counts per kind, by a shortened
// SHA-256 digest of the whole region list, and by per-stream byte coverage compared with the
// ffprobe packet list stored beside each fixture. Builders here (aviFile, mp4File with Mp4Parts,
// stsd, avcC) make small AVI and MP4 files whose offsets the expectations compute by hand. Each
// refusal row calls one parse step directly on a VideoSource and checks its message, then checks
// that analyze turns the same bytes into the empty plan. analyzeBytes writes bytes under a chosen
// name and analyzes them with the written size and no tick.
VideoPlan analyzeBytes(const TempFolder& folder, const std::string& name, const Bytes& bytes) {
    writeFile(folder / name, bytes);
    return analyze(folder / name, bytes.size(), {});
}

// The digest of a region list, field by field.
std::string planDigest(const VideoPlan& plan) {
    // Each region is serialized as offset and length in 8 little-endian bytes, then kind, stream,
    // unit size and columns in 4 bytes each, which is 32 bytes per region. Any changed field, or
    // any change in region order, changes the digest.
    Bytes all;
    for (const VideoRegion& r : plan.regions) {
        appendLE(all, r.offset, 8);
        appendLE(all, r.length, 8);
        appendLE(all, static_cast<std::uint32_t>(r.kind), 4);
        appendLE(all, r.stream, 4);
        appendLE(all, r.unitSize, 4);
        appendLE(all, r.columns, 4);
    }
    // Only the first 16 hex characters, which are 8 bytes of the hash, are kept. A plan with no
    // regions hashes an empty buffer, so every region-less row in FixturePlans carries the same
    // digest.
    return toHex(sha256(all.data(), all.size())).substr(0, 16);
}

// Merged [start, end) ranges per stream.
using Coverage = std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

// Extends the stream's last range when the new one starts exactly where that range ends; otherwise
// it opens a new range. Callers must add ranges in ascending offset order per stream, or touching
// ranges stay split and two coverages no longer compare equal. For example, (100,10) then (110,5)
// give [100,115), and a following (120,5) adds [120,125).
void addRange(Coverage& coverage, std::uint32_t stream, std::uint64_t start, std::uint64_t length) {
    auto& ranges = coverage[stream];
    if (!ranges.empty() && ranges.back().second == start)
        ranges.back().second += length;
    else
        ranges.emplace_back(start, start + length);
}

// The media bytes per stream as ffprobe listed them (stream index, size, pos).
Coverage ffprobeCoverage(const std::string& name) {
    // Reads the .packets file next to the fixture, one line per packet holding stream index, size
    // and position separated by commas.
    std::ifstream in(fixturePath(name + ".packets"));
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> packets;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Commas become spaces so that stream extraction can read the three numbers in turn. A
        // line that does not parse leaves size at 0, and the size check below then drops it.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        std::uint32_t stream = 0;
        std::uint64_t size = 0, pos = 0;
        fields >> stream >> size >> pos;
        // ffprobe counts streams from 0 while the plans number them from 1 (00dc is stream 1, 01wb
        // stream 2), hence the +1. A zero-size packet covers no bytes.
        if (size > 0) packets.emplace_back(pos, size, stream + 1);
    }
    // Tuples sort by position first, which gives addRange its ascending order. Packets interleaved
    // across streams still merge correctly, because each stream's range list only sees its own
    // packets.
    std::sort(packets.begin(), packets.end());
    Coverage coverage;
    for (const auto& [pos, size, stream] : packets) addRange(coverage, stream, pos, size);
    return coverage;
}

// Builds the same map from the plan, skipping table regions because sample-table bytes are never
// ffprobe packets. Like ffprobeCoverage, it depends on the regions arriving in ascending offset
// order per stream.
Coverage planCoverage(const VideoPlan& plan) {
    Coverage coverage;
    for (const VideoRegion& r : plan.regions)
        if (r.kind != VideoRegionKind::table) addRange(coverage, r.stream, r.offset, r.length);
    return coverage;
}

// Holds one pinned expectation per fixture. An empty container name marks a file that analyze
// declines, and such a row also expects fileSize 0 and no regions.
struct FixturePlanRow {
    const char* name;
    const char* container;
    std::uint64_t mediaUnits;
    std::uint32_t tsPacketSize;
    // Regions of kinds 1 to 5.
    std::array<std::size_t, 5> regionsByKind;
    std::uint32_t unitSize;  // of the AVC/HEVC samples
    const char* digest;      // of the whole region list
};

TEST(VideoAnalysis, FixturePlans) {
    // The counts in regionsByKind are indexed by kind minus 1. unitSize applies only to AVC and
    // HEVC sample regions, and the digest covers the whole list, tables included.
    const FixturePlanRow rows[] = {
        // MJPEG frames (00dc, FF D8) and PCM (01wb, stream 2).
        {"mjpeg_pcm.avi", "AVI/MJPEG", 23, 0, {11, 0, 0, 12, 0}, 0, "1bea94a75bd98758"},
        // H.264 in AVI stays opaque; three empty chunks count as units.
        {"h264_mp2.avi", "AVI/MJPEG", 29, 0, {26, 0, 0, 0, 0}, 0, "3ef85fb4b787235d"},
        // avcC length size 4; stts, stss, ctts, stsc, stsz, stco of two tracks.
        {"h264_aac.mp4", "MP4/MOV", 21, 0, {9, 12, 0, 0, 10}, 4, "37d48b3511e9bcc9"},
        {"hevc.mp4", "MP4/MOV", 12, 0, {0, 0, 12, 0, 6}, 4, "8f9a89f0cceee582"},
        {"faststart.m4v", "MP4/MOV", 21, 0, {9, 12, 0, 0, 10}, 4, "4560cc7f5b92f53b"},
        {"clip.3gp", "MP4/MOV", 21, 0, {9, 12, 0, 0, 10}, 4, "29114b3fa35be5b0"},
        // Entry "jpeg".
        {"mjpeg.mov", "MP4/MOV", 12, 0, {0, 0, 0, 12, 4}, 0, "e44e5d0107682281"},
        // Constant sample size: one region per 2-byte sample, no stsz table.
        {"pcm.mov", "MP4/MOV", 8000, 0, {8000, 0, 0, 0, 3}, 0, "c63e9f1631bfac27"},
        {"clip.ts", "MPEG-TS", 63, 188, {0, 0, 0, 0, 0}, 0, "e3b0c44298fc1c14"},
        {"clip.m2ts", "M2TS", 64, 192, {0, 0, 0, 0, 0}, 0, "e3b0c44298fc1c14"},
        // "moof" and "mvex": not handled.
        {"fragmented.mp4", "", 0, 0, {0, 0, 0, 0, 0}, 0, "e3b0c44298fc1c14"},
    };
    for (const FixturePlanRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path path = fixturePath(row.name);
        // The size is measured here and handed to analyze, which checks the open file against it.
        const std::uint64_t size = std::filesystem::file_size(path);
        const VideoPlan plan = analyze(path, size, {});
        EXPECT_EQ(plan.container, row.container);
        // A declined file yields the empty plan, so fileSize is expected to equal the measured
        // size only when a container was named.
        EXPECT_EQ(plan.fileSize, row.container[0] ? size : 0);
        EXPECT_EQ(plan.mediaUnits, row.mediaUnits);
        EXPECT_EQ(plan.tsPacketSize, row.tsPacketSize);
        std::array<std::size_t, 5> byKind{};
        for (const VideoRegion& r : plan.regions) {
            // Kinds are taken as 1 to 5, with kind 1 counted in slot 0.
            ++byKind[static_cast<std::uint32_t>(r.kind) - 1];
            if (r.kind == VideoRegionKind::avcSample || r.kind == VideoRegionKind::hevcSample) {
                EXPECT_EQ(r.unitSize, row.unitSize);
            }
        }
        EXPECT_EQ(byKind, row.regionsByKind);
        EXPECT_EQ(planDigest(plan), row.digest);
        // The media bytes are exactly those ffprobe reads as packets.
        if (!plan.regions.empty()) {
            EXPECT_EQ(planCoverage(plan), ffprobeCoverage(row.name));
        }
    }
}

// The sample tables of the H.264 + AAC file, whole: which boxes become table
// regions, with their row layouts.
TEST(VideoAnalysis, TableRegionsOfTheMp4Fixture) {
    // Reads the whole fixture so that the type of each table box can be read back from the bytes
    // just ahead of the region offset.
    const std::filesystem::path path = fixturePath("h264_aac.mp4");
    const Bytes file = test::readFile(path);
    const VideoPlan plan = analyze(path, file.size(), {});
    std::vector<std::string> tables;
    for (const VideoRegion& r : plan.regions) {
        if (r.kind != VideoRegionKind::table) continue;
        // The rows start 12 bytes (stsz) or 8 bytes behind the payload.
        std::string type(file.begin() + r.offset - 16, file.begin() + r.offset - 12);
        // A full box puts size, type, version/flags and entry count ahead of its rows, so the type
        // sits 12 bytes back. stsz adds a constant-size field, which pushes its type to 16 bytes
        // back. The stsz test runs first because reading 12 bytes back inside an stsz lands on its
        // flags instead.
        if (type != "stsz") type.assign(file.begin() + r.offset - 12, file.begin() + r.offset - 8);
        // Each entry reads as type, region length in bytes, then unit size x columns, meaning the
        // width of one field and the number of fields per row.
        tables.push_back(type + " " + std::to_string(r.length) + " " + std::to_string(r.unitSize) + "x" +
                         std::to_string(r.columns));
    }
    // The first six belong to one track and the last four to the other, which has no stss or ctts.
    // Each length is rows times fields times width; for example, stsc 96 is 8 rows of 3 four-byte
    // fields, and stts 8 is one row of 2.
    const std::vector<std::string> expected = {
        "stts 8 4x2",  "stss 4 4x1",  "ctts 88 4x2", "stsc 96 4x3", "stsz 48 4x1",
        "stco 32 4x1", "stts 16 4x2", "stsc 24 4x3", "stsz 36 4x1", "stco 32 4x1",
    };
    EXPECT_EQ(tables, expected);
}

// ---- selection ---------------------------------------------------------------

TEST(VideoAnalysis, SmallFilesAndUnlistedNames) {
    // The missing file and the 16 'a' bytes both give the default-constructed plan, so the test
    // relies on VideoPlan equality comparing every field.
    TempFolder folder("video");
    // Below 16 bytes the file is not even opened.
    EXPECT_EQ(analyze(folder / "missing.mp4", 15, {}), VideoPlan{});
    // 16 bytes, unlisted extension, no signature: empty plan after the first 16 bytes.
    writeFile(folder / "notes.txt", Bytes(16, 'a'));
    // analyzeCounting also reports the bytes the source read. 16 shows that nothing past the first
    // 16 bytes was examined once neither the name nor a signature admitted a parser.
    std::uint64_t bytesRead = 0;
    EXPECT_EQ(analyzeCounting(folder / "notes.txt", 16, {}, bytesRead), VideoPlan{});
    EXPECT_EQ(bytesRead, 16u);
}

TEST(VideoAnalysis, ContentDecidesTheParserTheExtensionOnlyAdmits) {
    TempFolder folder("video");
    const Bytes mp4 = test::readFile(fixturePath("h264_aac.mp4"));
    const Bytes avi = test::readFile(fixturePath("mjpeg_pcm.avi"));
    // An MP4 named .AVI and an AVI named .ts are each parsed by their content: the signature picks
    // the parser regardless of which extension let the file in.
    EXPECT_EQ(analyzeBytes(folder, "clip.AVI", mp4).container, "MP4/MOV");
    EXPECT_EQ(analyzeBytes(folder, "movie.ts", avi).container, "AVI/MJPEG");
    // "ftyp" at offset 4 admits a file of any name.
    EXPECT_EQ(analyzeBytes(folder, "clip.bin", mp4).container, "MP4/MOV");
    // An AVI with no extension at all is admitted too, so its RIFF signature admits a file just as
    // ftyp does.
    EXPECT_EQ(analyzeBytes(folder, "clip", avi).container, "AVI/MJPEG");
}

// Builds count packets filled with 0xFF, each carrying the sync byte 0x47 at its start for
// 188-byte packets and after a 4-byte prefix for 192-byte ones. The size is computed in 64 bits so
// that packetSize * count is not taken in 32.
Bytes packets(std::uint32_t packetSize, std::uint32_t count) {
    Bytes bytes(std::uint64_t{packetSize} * count, 0xFF);
    for (std::uint32_t i = 0; i < count; ++i)
        bytes[std::uint64_t{packetSize} * i + (packetSize == 192 ? 4 : 0)] = 0x47;
    return bytes;
}

TEST(VideoAnalysis, TransportStreamProbe) {
    TempFolder folder("video");
    // Fewer than 8 packets.
    EXPECT_EQ(analyzeBytes(folder, "a.ts", packets(188, 7)), VideoPlan{});
    // Eight 192-byte packets are enough. The plan names the format and packet size, counts each
    // packet as one unit and lists no regions.
    const VideoPlan m2ts = analyzeBytes(folder, "b.ts", packets(192, 8));
    EXPECT_EQ(m2ts.container, "M2TS");
    EXPECT_EQ(m2ts.tsPacketSize, 192u);
    EXPECT_EQ(m2ts.mediaUnits, 8u);
    EXPECT_TRUE(m2ts.regions.empty());
    // 9,024 bytes are 48 packets of 188 and 47 of 192; 188 is tried first.
    Bytes both = packets(188, 48);
    // Placing 0x47 at the first eight 192-grid sync positions (192*i+4) makes the same bytes valid
    // on both grids, since none of them falls on a multiple of 188. The 188 grid is tried first
    // and wins, giving 48 units.
    for (std::uint32_t i = 0; i < 8; ++i) both[192 * i + 4] = 0x47;
    const VideoPlan ts = analyzeBytes(folder, "c.mts", both);
    EXPECT_EQ(ts.container, "MPEG-TS");
    EXPECT_EQ(ts.mediaUnits, 48u);
    // The 188 grid fails at its 8th packet, the 192 grid passes.
    both[188 * 7] = 0;
    // The 192 grid passes with only its first eight sync bytes set, so the probe decides from the
    // first eight packets. The changed byte at 188*7 is not on the 192 grid.
    EXPECT_EQ(analyzeBytes(folder, "d.m2ts", both).container, "M2TS");
    // Only listed transport names are probed.
    EXPECT_EQ(analyzeBytes(folder, "e.bin", packets(188, 8)), VideoPlan{});
}

TEST(VideoAnalysis, SourcesThatAreNotRegularFilesAreRefusedAtOnce) {
    TempFolder folder("video");
    const std::filesystem::path fifo = folder / "clip.mp4";
    // makeFifo puts a named pipe under a video name. Opening it for reading could wait for a
    // writer, which is why the call runs under a bound.
    test::makeFifo(fifo);
    // The second callable is handed to runBounded so that a reader still waiting on the FIFO can
    // be released. finishedInTime shows that analyze refused without waiting.
    const test::BoundedOutcome outcome =
        test::runBounded([&] { analyze(fifo, 4096, {}); }, [&] { test::releaseFifoReader(fifo); });
    EXPECT_TRUE(outcome.finishedInTime);
    EXPECT_EQ(outcome.message, "Videodatei nicht lesbar: " + fifo.string());

    // A directory with a video extension is refused with the same not-readable text.
    std::filesystem::create_directory(folder / "folder.avi");
    EXPECT_EQ(messageOf([&] { analyze(folder / "folder.avi", 4096, {}); }),
              "Videodatei nicht lesbar: " + (folder / "folder.avi").string());
    writeFile(folder / "real.mp4", test::readFile(fixturePath("h264_aac.mp4")));
    // The link's target is a valid MP4, yet the link is refused with the not-readable text rather
    // than the changed-file one, so it is turned down at the open and not by the size check.
    std::filesystem::create_symlink(folder / "real.mp4", folder / "link.mp4");
    EXPECT_EQ(messageOf([&] { analyze(folder / "link.mp4", 7200, {}); }),
              "Videodatei nicht lesbar: " + (folder / "link.mp4").string());
    // A file shorter than the caller's size is a changed file.
    EXPECT_EQ(messageOf([&] { analyze(folder / "real.mp4", 7300, {}); }),
              "Videodatei waehrend des Lesens geaendert oder nicht lesbar");
}

// Size and time are those of the opened descriptor, and the open itself
// refuses a file whose size is not the caller's: it is no longer the file
// that was measured, whatever its name shows now.
TEST(VideoAnalysis, TheSourceTakesSizeAndTimeFromItsOpen) {
    TempFolder folder("video");
    const Bytes avi = test::readFile(fixturePath("mjpeg_pcm.avi"));
    writeFile(folder / "a.avi", avi);
    // A fixed modification time lets the test check that the source reports the time taken from
    // its open.
    setFileTimeSeconds(folder / "a.avi", 1600000000);
    // Constructing the source opens and measures the file but reads no content, so bytesRead stays
    // 0.
    const VideoSource source(folder / "a.avi", avi.size(), {});
    EXPECT_EQ(source.opened().sizeBytes, avi.size());
    EXPECT_EQ(source.opened().modificationSeconds, 1600000000);
    EXPECT_EQ(source.bytesRead(), 0u);
    // Sizes one byte short and one byte over are both refused, by the VideoSource constructor
    // directly and through analyze. Unlike the parse refusals, analyze lets this one through
    // instead of returning the empty plan.
    for (const std::uint64_t size : {avi.size() - 1, avi.size() + 1}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(messageOf([&] { VideoSource(folder / "a.avi", size, {}); }),
                  "Videodatei waehrend des Lesens geaendert oder nicht lesbar");
        EXPECT_EQ(messageOf([&] { analyze(folder / "a.avi", size, {}); }),
                  "Videodatei waehrend des Lesens geaendert oder nicht lesbar");
    }
}

// The name in the open's text is escaped like every name in a message, in the
// analysis and in the prepare.
TEST(VideoAnalysis, TheOpenTextEscapesTheName) {
    TempFolder folder("video");
    const Bytes avi = test::readFile(fixturePath("mjpeg_pcm.avi"));
    writeFile(folder / "a.avi", avi);
    // A valid plan is made first, so that prepare below receives a real plan and its refusal can
    // only come from opening the odd path.
    const VideoPlan plan = analyze(folder / "a.avi", avi.size(), {});
    ASSERT_FALSE(plan.container.empty());
    // A folder of that name: the open refuses it.
    const std::filesystem::path odd = folder / "film\x1B[2J\n.avi";
    std::filesystem::create_directory(odd);
    // ESC becomes \x1B and the newline becomes \x0A, while printable bytes such as [2J stay as
    // they are. The expectation assumes the temporary folder's own path needs no escaping.
    const std::string expected =
        "Videodatei nicht lesbar: " + folder.path().string() + "/film\\x1B[2J\\x0A.avi";
    EXPECT_EQ(messageOf([&] { analyze(odd, avi.size(), {}); }), expected);
    // prepare gets a scratch output file and must report the same escaped text as analyze.
    const auto out = detail::makeScratchFile(folder / "out.raw");
    EXPECT_EQ(messageOf([&] { prepare(odd, plan, *out, false, {}); }), expected);
}

TEST(VideoAnalysis, CancelPassesThrough) {
    TempFolder folder("video");
    const Bytes avi = test::readFile(fixturePath("mjpeg_pcm.avi"));
    writeFile(folder / "a.avi", avi);
    int calls = 0;
    // The tick throws Cancelled on its fifth call. analyze must let it propagate rather than
    // turning it into the empty plan, as it does with parse refusals.
    const Tick tick = [&] {
        if (++calls == 5) throw Cancelled();
    };
    EXPECT_THROW(analyze(folder / "a.avi", avi.size(), tick), Cancelled);
}

// ---- AVI byte builders -----------------------------------------------------------

// RIFF "AVI " with a header list (holding a stray 00dc, which is no media
// chunk outside "movi") and a "movi" list with the given chunks.
Bytes aviFile(const Bytes& moviChunks, const std::string& form = "AVI ") {
    // The hdrl list has a fixed size, so the movi list always starts at the same offset, and
    // kFirstMoviPayload depends on that. Changing avih's size or the stray chunk moves every
    // expected AVI offset.
    return list("RIFF", form,
                concat({
                    list("LIST", "hdrl",
                         concat({
                             chunk("avih", Bytes(56, 0)),              // main header
                             chunk("00dc", {0xFF, 0xD8, 0xFF, 0xD9}),  // outside movi: ignored
                         })),
                    list("LIST", "movi", moviChunks),  // the media chunks
                    chunk("idx1", Bytes(16, 0)),       // index: no media chunk
                }));
}

// Offset of the first movi chunk's payload in aviFile: RIFF head 12, hdrl
// list 8 + 4 + (8 + 56) + (8 + 4), movi list head 12, chunk head 8.
constexpr std::uint64_t kFirstMoviPayload = 12 + 88 + 12 + 8;

TEST(VideoAnalysis, AviChunksInsideMoviOnly) {
    TempFolder folder("video");
    // Every chunk has an 8-byte head, and an odd payload is padded to even length, so the 3-byte
    // 01wb takes 12 bytes in all.
    const Bytes movi = concat({
        chunk("00dc", {0xFF, 0xD8, 0xFF, 0xD9, 1, 2}),  // MJPEG frame, stream 1
        chunk("01wb", {1, 2, 3}),                       // audio, odd: pad byte follows
        chunk("00db", {}),                              // empty: a unit, no region
        chunk("00dc", {0x00, 0x00, 0x01, 0x67}),        // not FF D8: opaque
        chunk("JUNK", Bytes(4, 0)),                     // padding: nothing
        list("LIST", "rec ", chunk("12wb", {9, 9})),    // nested list inside movi
    });
    const VideoPlan plan = analyzeBytes(folder, "a.avi", aviFile(movi));
    // The offsets trace the layout. Audio comes after the 6-byte frame and its own head. The
    // second 00dc comes after the padded 3+1 audio, the empty 00db's head and its own head. 12wb
    // comes after the 4-byte frame, the 12-byte JUNK, the 12-byte rec list head and its own head.
    const std::uint64_t p = kFirstMoviPayload;
    // Only the chunk starting FF D8 becomes mjpegFrame; everything else in movi is opaque. The
    // stream is the two leading digits plus 1, so 12wb is stream 13, with unit size 0 and one
    // column.
    const std::vector<VideoRegion> expected = {
        {p, 6, VideoRegionKind::mjpegFrame, 1, 0, 1},
        {p + 6 + 8, 3, VideoRegionKind::opaque, 2, 0, 1},
        {p + 6 + 8 + 4 + 8 + 8, 4, VideoRegionKind::opaque, 1, 0, 1},
        {p + 6 + 8 + 4 + 8 + 8 + 4 + 12 + 12 + 8, 2, VideoRegionKind::opaque, 13, 0, 1},
    };
    EXPECT_EQ(plan.container, "AVI/MJPEG");
    // There are five units: the four chunks with regions plus the empty 00db. JUNK, the rec list
    // and the chunks outside movi count none.
    EXPECT_EQ(plan.mediaUnits, 5u);
    EXPECT_EQ(plan.regions, expected);
}

TEST(VideoAnalysis, AvixChunksShareOneWalk) {
    TempFolder folder("video");
    const Bytes first = aviFile(chunk("00dc", {0xFF, 0xD8, 0, 0}));
    // An AVIX RIFF that follows the first RIFF continues the same walk, so its movi chunks add
    // regions and units to the one plan.
    const Bytes extension = list("RIFF", "AVIX", list("LIST", "movi", chunk("01wb", {5, 6, 7, 8})));
    const Bytes file = concat({first, extension});
    const VideoPlan plan = analyzeBytes(folder, "b.avi", file);
    ASSERT_EQ(plan.regions.size(), 2u);
    // Its payload lies past the whole first RIFF, the AVIX RIFF head (12), the movi list head (12)
    // and the chunk head (8).
    EXPECT_EQ(plan.regions[1],
              (VideoRegion{first.size() + 12 + 12 + 8, 4, VideoRegionKind::opaque, 2, 0, 1}));
    EXPECT_EQ(plan.mediaUnits, 2u);
    // 11 stray bytes behind the last RIFF chunk.
    writeFile(folder / "c.avi", concat({file, Bytes(11, 0)}));
    // Called directly, parseAvi refuses the 11 trailing bytes, while analyze turns that refusal
    // into the empty plan.
    VideoSource source(folder / "c.avi", file.size() + 11, {});
    EXPECT_EQ(messageOf([&] { parseAvi(source); }), "AVI: RIFF-Restbytes");
    EXPECT_EQ(analyze(folder / "c.avi", file.size() + 11, {}), VideoPlan{});
}

TEST(VideoAnalysis, AviChunkCounterIsSharedByEveryWalk) {
    TempFolder folder("video");
    const Bytes two = concat({chunk("00dc", {1}), chunk("00dc", {2})});
    writeFile(folder / "chunks.bin", two);
    VideoSource source(folder / "chunks.bin", two.size(), {});
    VideoPlan plan;
    plan.fileSize = two.size();
    // The counter starts two below the limit and each chunk header adds one, so two chunks reach
    // the limit exactly, which is allowed. Passing the same counter to a second walk takes it past
    // the limit and throws, which is how separate walks share one bound.
    std::uint64_t counter = kMaxAviChunkHeaders - 2;
    walkAviChunks(source, plan, 0, two.size(), true, 0, counter);
    EXPECT_EQ(counter, kMaxAviChunkHeaders);
    EXPECT_EQ(messageOf([&] { walkAviChunks(source, plan, 0, two.size(), true, 0, counter); }),
              "AVI: Chunklimit/Header");
}

// ---- MP4 byte builders -------------------------------------------------------------

Bytes fullBox(const std::string& type, const Bytes& body) {
    // MP4 fields are written big-endian through be, unlike the little-endian AVI sizes written
    // through le.
    return box(type, Writer{}.be(0, 4).raw(body).bytes);  // version and flags 0
}

// A visual sample entry with the given configuration box.
Bytes visualEntry(const std::string& type, const Bytes& config) {
    // The fixed fields add up to 78 bytes (6+2+16+2+2+50), so the configuration box follows 86
    // bytes into the entry, counting its 8-byte head. The short avc1 row below, with 40 bytes,
    // stops well before that.
    return box(type, Writer{}
                         .fill(6, 0)   // reserved
                         .be(1, 2)     // data reference index
                         .fill(16, 0)  // pre-defined and reserved
                         .be(64, 2)    // width
                         .be(48, 2)    // height
                         .fill(50, 0)  // resolutions, frame count, compressor name, depth, pre-defined
                         .raw(config)
                         .bytes);
}

// The fifth byte keeps length size minus 1 in its low two bits under six set reserved bits, so
// length size 4 gives 0xFF and 3 gives 0xFE. lengthSize must be 1 to 4.
Bytes avcC(unsigned lengthSize) {
    return box("avcC", Writer{}
                           .be(1, 1)                        // configuration version
                           .be(0x64, 1)                     // profile
                           .be(0, 1)                        // compatibility
                           .be(10, 1)                       // level
                           .be(0xFC | (lengthSize - 1), 1)  // reserved bits, length size - 1
                           .be(0xE0, 1)                     // no SPS
                           .be(0, 1)                        // no PPS
                           .bytes);
}

// count is written as given, whatever number of entries follows, so a count that disagrees with
// the entries can be built.
Bytes stsd(const Bytes& entries, std::uint32_t count = 1) {
    return fullBox("stsd", Writer{}.be(count, 4).raw(entries).bytes);
}

// Each field replaces one piece of mp4File's default file: the stsd entries, the size,
// sample-to-chunk and chunk tables and their type names, a whole stsd box, boxes added inside or
// after moov, whether mdat is written, and the stsd entry count. The defaults describe two samples
// of 9 and 7 bytes in one chunk at offset 28.
struct Mp4Parts {
    Bytes stsd = visualEntry("avc1", avcC(4));
    Bytes stsz = Writer{}.be(0, 4).be(2, 4).be(9, 4).be(7, 4).bytes;  // z 0, n 2, sizes 9 and 7
    Bytes stsc = Writer{}.be(1, 4).be(1, 4).be(2, 4).be(1, 4).bytes;  // 1 row: chunk 1, 2 samples, entry 1
    Bytes stco = Writer{}.be(1, 4).be(28, 4).bytes;                   // 1 chunk at offset 28
    std::string chunkTable = "stco";
    std::string sizeTable = "stsz";
    Bytes stsdBox;  // replaces the stsd box when not empty
    // Appended inside moov, after the trak.
    Bytes extraMoov;
    // Appended at top level, after moov.
    Bytes extraTop;
    // Without mdat, the default chunk offset 28 no longer points at sample bytes unless the caller
    // changes stco.
    bool withMdat = true;
    std::uint32_t entryCount = 1;
};

// ftyp (20 bytes), mdat (payload from 28: two AVC samples of 9 and 7 bytes), moov.
Bytes mp4File(const Mp4Parts& parts) {
    // The samples are length-prefixed NAL units matching avcC(4): 4+1+4 = 9 and 4+1+2 = 7 bytes,
    // the sizes stsz lists. The 20-byte ftyp and mdat's 8-byte head put the payload at 28, the
    // default chunk offset.
    const Bytes samples = Writer{}
                              .be(5, 4)       // NAL length 5
                              .be(0x65, 1)    // IDR slice header byte
                              .fill(4, 0x88)  // its body
                              .be(3, 4)       // NAL length 3
                              .be(0x41, 1)    // non-IDR slice header byte
                              .fill(2, 0x9A)  // its body
                              .bytes;
    // The table boxes go in the order stsd, stts, stss, stsc, size table, chunk table, which fixes
    // the order of table regions in the expectations. stts gives 2 samples of duration 512, and
    // stss marks sample 1 as sync.
    const Bytes stbl =
        box("stbl", concat({
                        parts.stsdBox.empty() ? stsd(parts.stsd, parts.entryCount) : parts.stsdBox,
                        fullBox("stts", Writer{}.be(1, 4).be(2, 4).be(512, 4).bytes),
                        fullBox("stss", Writer{}.be(1, 4).be(1, 4).bytes),
                        fullBox("stsc", parts.stsc),
                        fullBox(parts.sizeTable, parts.stsz),
                        fullBox(parts.chunkTable, parts.stco),
                    }));
    // The trak holds only mdia/minf/stbl, which is enough for the parser to map samples in these
    // tests.
    const Bytes moov = box("moov", concat({box("trak", box("mdia", box("minf", stbl))), parts.extraMoov}));
    return concat({
        box("ftyp", Writer{}.text("isom").be(0x200, 4).text("isom").bytes),
        parts.withMdat ? box("mdat", samples) : Bytes{},
        moov,
        parts.extraTop,
    });
}

// Offset of the rows of the first table box of that type.
std::uint64_t rowsOf(const Bytes& file, const std::string& type, std::uint64_t header = 8) {
    // Finds the first occurrence of the four type characters and skips the type plus the header
    // bytes after it: 8 for version/flags and entry count, or 12 for stsz with its constant-size
    // field. The first match wins, so the type must not occur earlier in the file.
    const auto at = std::search(file.begin(), file.end(), type.begin(), type.end());
    return static_cast<std::uint64_t>(at - file.begin()) + 4 + header;
}

TEST(VideoAnalysis, Mp4SamplesAndTablesWhole) {
    TempFolder folder("video");
    const Bytes file = mp4File({});
    const VideoPlan plan = analyzeBytes(folder, "a.mp4", file);
    // The two sample regions sit at 28 and 37 (28+9), with stream 1 and unit size 4 from avcC.
    // Each table then gives one region with stream 0: stts 1 row of 2 fields, stss 1 of 1, stsc 1
    // of 3, stsz 2 rows of 1, stco 1 of 1.
    const std::vector<VideoRegion> expected = {
        {28, 9, VideoRegionKind::avcSample, 1, 4, 1},
        {37, 7, VideoRegionKind::avcSample, 1, 4, 1},
        {rowsOf(file, "stts"), 8, VideoRegionKind::table, 0, 4, 2},
        {rowsOf(file, "stss"), 4, VideoRegionKind::table, 0, 4, 1},
        {rowsOf(file, "stsc"), 12, VideoRegionKind::table, 0, 4, 3},
        {rowsOf(file, "stsz", 12), 8, VideoRegionKind::table, 0, 4, 1},
        {rowsOf(file, "stco"), 4, VideoRegionKind::table, 0, 4, 1},
    };
    EXPECT_EQ(plan.container, "MP4/MOV");
    // There are two media units, one per sample.
    EXPECT_EQ(plan.mediaUnits, 2u);
    EXPECT_EQ(plan.regions, expected);
}

// Holds one stz2 body and the two sample sizes it must yield.
struct SizeTableRow {
    const char* what;
    Bytes table;
    std::uint64_t first, second;
};

TEST(VideoAnalysis, Stz2FieldWidthsAndConstantSizes) {
    TempFolder folder("video");
    // The first word holds reserved bits and the field width in its low byte; the sizes follow at
    // that width. Two 4-bit sizes share one byte, with the first in the high nibble, so 0x97 gives
    // 9 then 7.
    const SizeTableRow rows[] = {
        {"4-bit", Writer{}.be(4, 4).be(2, 4).be(0x97, 1).bytes, 9, 7},  // reserved+f, n, nibbles 9 and 7
        {"8-bit", Writer{}.be(8, 4).be(2, 4).be(9, 1).be(7, 1).bytes, 9, 7},  // one byte per sample
        {"16-bit", Writer{}.be(16, 4).be(2, 4).be(9, 2).be(7, 2).bytes, 9, 7},
    };
    for (const SizeTableRow& row : rows) {
        SCOPED_TRACE(row.what);
        Mp4Parts parts;
        parts.sizeTable = "stz2";
        parts.stsz = row.table;
        const VideoPlan plan = analyzeBytes(folder, "a.mp4", mp4File(parts));
        ASSERT_GE(plan.regions.size(), 2u);
        // The second region starts at 28 plus the first size, so a misread width shifts it as well
        // as its length.
        EXPECT_EQ(plan.regions[0].length, row.first);
        EXPECT_EQ(plan.regions[1],
                  (VideoRegion{28 + row.first, row.second, VideoRegionKind::avcSample, 1, 4, 1}));
        // stz2 never becomes a table region: stts, stss, stsc and stco do.
        EXPECT_EQ(plan.regions.size(), 2u + 4u);
    }
    // A constant size of 8 (both samples in 16 bytes): no stsz table region.
    Mp4Parts parts;
    // A sample size of 8 with count 2 and no per-sample rows makes both samples 8 bytes, the
    // second at 28+8 = 36. The stsz box then gives no table region.
    parts.stsz = Writer{}.be(8, 4).be(2, 4).bytes;
    const VideoPlan plan = analyzeBytes(folder, "b.mp4", mp4File(parts));
    ASSERT_EQ(plan.regions.size(), 2u + 4u);
    EXPECT_EQ(plan.regions[1].offset, 36u);
    // mp4File builds the same bytes again, so rowsOf finds the same stsz offset, and no region may
    // start there.
    for (const VideoRegion& r : plan.regions) EXPECT_NE(r.offset, rowsOf(mp4File(parts), "stsz", 12));
}

TEST(VideoAnalysis, WideChunkOffsetsAndBoxSizeForms) {
    TempFolder folder("video");
    Mp4Parts parts;
    parts.chunkTable = "co64";
    // co64 rows are 8 bytes wide, and the chunk table comes last, so the last region has unit size
    // 8.
    parts.stco = Writer{}.be(1, 4).be(28, 8).bytes;  // 1 chunk, 64-bit offset 28
    const Bytes wide = mp4File(parts);
    const VideoPlan plan = analyzeBytes(folder, "a.mp4", wide);
    ASSERT_FALSE(plan.regions.empty());
    EXPECT_EQ(plan.regions.back(), (VideoRegion{rowsOf(wide, "co64"), 8, VideoRegionKind::table, 0, 8, 1}));

    // The mdat with a 64-bit size (size field 1): payload from 36.
    Bytes file = mp4File({});
    // Copies the 16 sample bytes out of the default mdat payload (28 to 44).
    const Bytes samples(file.begin() + 28, file.begin() + 44);
    Mp4Parts shifted;
    // The 64-bit mdat head is 16 bytes (size field 1, type, 8-byte size). Inserted after the
    // 20-byte ftyp, its payload starts at 36, so stco is moved there.
    shifted.stco = Writer{}.be(1, 4).be(36, 4).bytes;
    shifted.withMdat = false;
    Bytes large = mp4File(shifted);
    const Bytes mdat64 = box64("mdat", samples);
    large.insert(large.begin() + 20, mdat64.begin(), mdat64.end());
    const VideoPlan planLarge = analyzeBytes(folder, "b.mp4", large);
    ASSERT_FALSE(planLarge.regions.empty());
    EXPECT_EQ(planLarge.regions[0], (VideoRegion{36, 9, VideoRegionKind::avcSample, 1, 4, 1}));

    // moov first and an mdat of size field 0 running to the end of the file.
    Mp4Parts last;
    last.withMdat = false;
    Bytes tail = mp4File(last);
    // Without mdat, the file is just ftyp plus moov. An mdat appended after it has an 8-byte head,
    // so its payload starts at tail.size()+8. Rebuilding with that offset keeps the size, because
    // stco's 4-byte field has a fixed width.
    const std::uint64_t payload = tail.size() + 8;
    Mp4Parts atEnd = last;
    atEnd.stco = Writer{}.be(1, 4).be(payload, 4).bytes;
    tail = concat({mp4File(atEnd), boxToEnd("mdat", samples)});
    const VideoPlan planEnd = analyzeBytes(folder, "c.mp4", tail);
    ASSERT_FALSE(planEnd.regions.empty());
    // The second sample follows the first at payload+9.
    EXPECT_EQ(planEnd.regions.back(), (VideoRegion{payload + 9, 7, VideoRegionKind::avcSample, 1, 4, 1}));
}

struct EntryRow {
    const char* what;
    Bytes entry;
    SampleEntryInfo expected;
};

TEST(VideoAnalysis, SampleEntryClassification) {
    TempFolder folder("video");
    // The length-size byte comes after 1 version byte and 20 zeros, with its low two bits holding
    // length size minus 1, so 0xF1 gives 2.
    const Bytes hvcC =
        box("hvcC", Writer{}.be(1, 1).fill(20, 0).be(0xF1, 1).bytes);  // version 1, length size 2
    // Length size 3 leaves the samples opaque, as do a missing configuration, an avcC under hev1,
    // a non-video entry and an avc1 too short for the fixed visual fields. jpeg maps to MJPEG
    // frames with unit size 0.
    const EntryRow rows[] = {
        {"avc1, length size 4", visualEntry("avc1", avcC(4)), {VideoRegionKind::avcSample, 4}},
        {"avc3, length size 1", visualEntry("avc3", avcC(1)), {VideoRegionKind::avcSample, 1}},
        {"length size 3", visualEntry("avc1", avcC(3)), {VideoRegionKind::opaque, 0}},
        {"no avcC", visualEntry("avc1", {}), {VideoRegionKind::opaque, 0}},
        {"hvc1, length size 2", visualEntry("hvc1", hvcC), {VideoRegionKind::hevcSample, 2}},
        {"hev1 with an avcC", visualEntry("hev1", avcC(4)), {VideoRegionKind::opaque, 0}},
        {"jpeg", box("jpeg", Bytes(78, 0)), {VideoRegionKind::mjpegFrame, 0}},
        {"mp4a", box("mp4a", Bytes(28, 0)), {VideoRegionKind::opaque, 0}},
        {"short avc1", box("avc1", Bytes(40, 0)), {VideoRegionKind::opaque, 0}},
    };
    for (const EntryRow& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes bytes = stsd(row.entry);
        writeFile(folder / "stsd.bin", bytes);
        // The stsd box header is read at offset 0, and classifySampleEntries returns one
        // classification per entry. The counter starts at 0, so no box limit interferes.
        VideoSource source(folder / "stsd.bin", bytes.size(), {});
        std::uint64_t counter = 0;
        const Mp4Box box = readBoxHeader(source, 0, bytes.size());
        EXPECT_EQ(classifySampleEntries(source, box, counter), std::vector<SampleEntryInfo>{row.expected});
    }
    // An avcC of length size 3 makes the samples opaque.
    Mp4Parts parts;
    parts.stsd = visualEntry("avc1", avcC(3));
    const VideoPlan plan = analyzeBytes(folder, "a.mp4", mp4File(parts));
    ASSERT_FALSE(plan.regions.empty());
    // The sample keeps its 9-byte region but becomes opaque with unit size 0.
    EXPECT_EQ(plan.regions[0], (VideoRegion{28, 9, VideoRegionKind::opaque, 1, 0, 1}));
}

TEST(VideoAnalysis, RegionsTouchingAreValidOverlappingAreNot) {
    VideoPlan plan;
    plan.fileSize = 100;
    // The two regions are given out of order and get sorted by offset. [0,10) and [10,20) only
    // touch, so they pass.
    plan.regions = {{10, 10, VideoRegionKind::opaque, 1, 0, 1}, {0, 10, VideoRegionKind::opaque, 1, 0, 1}};
    sortAndCheckRegions(plan);
    EXPECT_EQ(plan.regions[0].offset, 0u);
    // [15,16) lies inside [10,20), so the check throws.
    plan.regions.push_back({15, 1, VideoRegionKind::opaque, 1, 0, 1});
    EXPECT_EQ(messageOf([&] { sortAndCheckRegions(plan); }), "Video: Ueberlappende oder ungueltige Bereiche");
    // Two chunks at one offset make overlapping samples: the file is not handled.
    TempFolder folder("video");
    Mp4Parts parts;
    // Two chunks of one sample each, both at 28, make two 9-byte samples cover the same bytes, and
    // analyze returns the empty plan.
    parts.stsc = Writer{}.be(1, 4).be(1, 4).be(1, 4).be(1, 4).bytes;  // 1 sample per chunk
    parts.stco = Writer{}.be(2, 4).be(28, 4).be(28, 4).bytes;         // both chunks at 28
    parts.stsz = Writer{}.be(0, 4).be(2, 4).be(9, 4).be(9, 4).bytes;
    EXPECT_EQ(analyzeBytes(folder, "a.mp4", mp4File(parts)), VideoPlan{});
}

// ---- refusals ------------------------------------------------------------------

enum class Step { source, probe, avi, mp4, boxHeader, boxList };

// Holds the expected message, the step that must throw it, and a builder for the bytes, so each
// row makes fresh bytes and its lambda can capture the shared AVI.
struct RefusalRow {
    const char* message;
    Step step;
    std::function<Bytes()> bytes;
};

// Returns the default parts with one change applied.
Mp4Parts with(const std::function<void(Mp4Parts&)>& change) {
    Mp4Parts parts;
    change(parts);
    return parts;
}

Bytes mp4(const std::function<void(Mp4Parts&)>& change) { return mp4File(with(change)); }

// Wraps one 00dc chunk in depth levels of LIST movi inside a RIFF AVI. The refusal row uses 13
// levels.
Bytes nested(unsigned depth) {
    Bytes inner = chunk("00dc", {1, 2});
    for (unsigned i = 0; i < depth; ++i) inner = list("LIST", "movi", inner);
    return list("RIFF", "AVI ", inner);
}

TEST(VideoAnalysis, RefusalOfEveryParseStep) {
    // This is the base AVI for rows that append to or edit bytes. The lambdas capture it by
    // reference and are only called inside the loop below, while it is still alive.
    const Bytes avi = aviFile(chunk("00dc", {0xFF, 0xD8, 0, 0}));
    // The three source rows share 16 zero bytes. The switch below picks the call that triggers
    // each one by its message.
    const RefusalRow rows[] = {
        {"Videobereich ausserhalb der Datei", Step::source, [] { return Bytes(16, 0); }},
        {"Video-Headerpufferlimit", Step::source, [] { return Bytes(16, 0); }},
        {"Video-Ganzzahlbreite", Step::source, [] { return Bytes(16, 0); }},
        {"TS: 188/192-Byte-Raster nicht erkannt", Step::probe,
         [] {
             Bytes b = packets(188, 8);
             b[188 * 3] = 0x48;  // fourth sync byte wrong
             return b;
         }},
        {"AVI: Keine Medienchunks", Step::avi, [] { return aviFile({}); }},
        {"AVI: RIFF-Restbytes", Step::avi,
         [&] {
             // Eleven bytes follow the last RIFF, too few for another RIFF head.
             return concat({avi, Bytes(11, 0)});
         }},
        {"AVI: RIFF/AVIX erwartet", Step::avi,
         [&] {
             // A second RIFF follows with form WAVE.
             return concat({avi, list("RIFF", "WAVE", Bytes(4, 0))});
         }},
        {"AVI: RIFF-Laenge", Step::avi,
         [&] {
             // The RIFF length counts everything after its 8-byte head, so the correct value would
             // be size minus 8.
             Bytes b = avi;
             storeLE(b.data() + 4, b.size() - 7, 4);  // one byte more than the file holds
             return b;
         }},
        {"AVI: LIST-Tiefe", Step::avi, [] { return nested(13); }},
        {"AVI: Chunklimit/Header", Step::avi,
         [] {
             // Six bytes follow the movi list inside the RIFF, fewer than one 8-byte chunk header.
             return list("RIFF", "AVI ", concat({list("LIST", "movi", chunk("00dc", {1, 2})), Bytes(6, 0)}));
         }},
        {"AVI: Chunk ausserhalb RIFF/LIST", Step::avi,
         [] {
             return list("RIFF", "AVI ",
                         Writer{}.text("00dc").le(9, 4).fill(8, 0).bytes);  // claims 9, holds 8
         }},
        {"AVI: LIST-Typ fehlt", Step::avi,
         [] { return list("RIFF", "AVI ", Writer{}.text("LIST").le(2, 4).fill(2, 0).bytes); }},
        {"AVI: Padding ausserhalb Chunk", Step::avi,
         [] {
             // A 3-byte chunk last in its list, whose size leaves out the pad byte.
             const Bytes odd = Writer{}.text("01wb").le(3, 4).fill(3, 7).bytes;
             // The odd chunk's size leaves out its pad byte, and the movi list's length ends right
             // after the 3 payload bytes. The pad therefore falls outside the list, even though a
             // byte follows inside the RIFF.
             return list(
                 "RIFF", "AVI ",
                 concat({Writer{}.text("LIST").le(4 + odd.size(), 4).text("movi").bytes, odd, Bytes(1, 0)}));
         }},
        {"MP4: Boxheader abgeschnitten", Step::boxHeader, [] { return Bytes(7, 0); }},
        {"MP4: 64-Bit-Boxheader abgeschnitten", Step::boxHeader,
         [] { return Writer{}.be(1, 4).text("mdat").fill(4, 0).bytes; }},
        {"MP4: Boxlaenge ungueltig", Step::boxHeader,
         [] { return Writer{}.be(7, 4).text("free").fill(8, 0).bytes; }},
        {"MP4: Boxzahl-Limit", Step::boxList,
         [] {
             // Two empty boxes, with the counter set one below the box limit, so the second header
             // crosses it.
             return concat({box("free", {}), box("free", {})});
         }},
        {"MP4: moov fehlt", Step::mp4,
         [] {
             // Holds ftyp and mdat but no moov.
             return concat({box("ftyp", Bytes(8, 0)), box("mdat", Bytes(8, 0))});
         }},
        {"Fragmentiertes MP4: Samplezuordnung noch nicht implementiert", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.extraTop = box("moof", {}); }); }},
        {"MP4: mdat fehlt", Step::mp4, [] { return mp4([](Mp4Parts& p) { p.withMdat = false; }); }},
        {"Fragmentierte MP4-Metadaten noch nicht unterstuetzt", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.extraMoov = box("mvex", {}); }); }},
        {"MP4: Spurlimit", Step::mp4,
         [] {
             return mp4([](Mp4Parts& p) {
                 // Adds 64 empty traks beside the default one.
                 for (int i = 0; i < 64; ++i) p.extraMoov = concat({p.extraMoov, box("trak", {})});
             });
         }},
        {"MP4: Keine unterstuetzte Sampletabelle", Step::mp4,
         [] {
             // The moov's only track has no stbl.
             return concat({box("ftyp", Bytes(8, 0)), box("mdat", Bytes(8, 0)),
                            box("moov", box("trak", box("mdia", box("minf", {}))))});
         }},
        {"MP4: stsz abgeschnitten", Step::mp4, [] { return mp4([](Mp4Parts& p) { p.stsz = Bytes(4, 0); }); }},
        {"MP4: Samplezahl-Limit", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stsz = Writer{}.be(1, 4).be(2000001, 4).bytes; }); }},
        {"MP4: stsz-Laenge", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stsz = Writer{}.be(0, 4).be(2, 4).be(9, 4).bytes; }); }},
        {"MP4: stz2 abgeschnitten", Step::mp4,
         [] {
             return mp4([](Mp4Parts& p) {
                 p.sizeTable = "stz2";
                 p.stsz = Bytes(4, 0);
             });
         }},
        {"MP4: stz2-Bitbreite", Step::mp4,
         [] {
             return mp4([](Mp4Parts& p) {
                 p.sizeTable = "stz2";
                 // Width 12 is refused, while 4, 8 and 16 pass in Stz2FieldWidthsAndConstantSizes.
                 p.stsz = Writer{}.be(12, 4).be(2, 4).fill(3, 0).bytes;
             });
         }},
        {"MP4: stz2-Laenge", Step::mp4,
         [] {
             return mp4([](Mp4Parts& p) {
                 p.sizeTable = "stz2";
                 p.stsz = Writer{}.be(8, 4).be(2, 4).be(9, 1).bytes;  // one size for two samples
             });
         }},
        {"MP4: Sampletabellen abgeschnitten", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stsc = {}; }); }},
        {"MP4: Chunkzahl-Limit", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stco = Writer{}.be(0, 4).bytes; }); }},
        {"MP4: Chunktabellenlaenge", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stco = Writer{}.be(2, 4).be(28, 4).bytes; }); }},
        {"MP4: stsc-Eintrag", Step::mp4,
         [] {
             // The stsc row names sample description 2 while stsd holds a single entry.
             return mp4([](Mp4Parts& p) { p.stsc = Writer{}.be(1, 4).be(1, 4).be(2, 4).be(2, 4).bytes; });
         }},
        {"MP4: Sampleanzahl inkonsistent", Step::mp4,
         [] {
             return mp4([](Mp4Parts& p) {
                 p.stsc = Writer{}.be(1, 4).be(1, 4).be(2, 4).be(1, 4).bytes;
                 p.stco = Writer{}.be(2, 4).be(28, 4).be(40, 4).bytes;  // two chunks of two for two samples
             });
         }},
        {"MP4: Sample ausserhalb Datei", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stco = Writer{}.be(1, 4).be(100000, 4).bytes; }); }},
        {"MP4: Sample nicht in eigenem mdat; externe Referenz nicht unterstuetzt", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stco = Writer{}.be(1, 4).be(8, 4).bytes; }); }},
        {"MP4: Fehlende Samples", Step::mp4,
         [] {
             // One chunk of one sample covers only the first of the two samples stsz lists.
             return mp4([](Mp4Parts& p) { p.stsc = Writer{}.be(1, 4).be(1, 4).be(1, 4).be(1, 4).bytes; });
         }},
        {"MP4: stsd zu kurz", Step::mp4,
         [] { return mp4([](Mp4Parts& p) { p.stsdBox = fullBox("stsd", {}); }); }},
        {"MP4: stsd-Anzahl", Step::mp4, [] { return mp4([](Mp4Parts& p) { p.entryCount = 0; }); }},
        {"MP4: stsd-Restbytes", Step::mp4,
         [] { return mp4([](Mp4Parts& p) {
                  // Four bytes follow the entry inside stsd, and the entry count does not account
                  // for them.
                  p.stsd = concat({p.stsd, Bytes(4, 0)});
              }); }},
    };
    TempFolder folder("video");
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.message);
        const Bytes bytes = row.bytes();
        const std::filesystem::path path = folder / "input.bin";
        writeFile(path, bytes);
        // Each row gets a fresh source over input.bin with its exact size.
        VideoSource source(path, bytes.size(), {});
        std::uint64_t counter = 0;
        const std::string message = messageOf<Unsupported>([&] {
            switch (row.step) {
                case Step::source: {
                    std::uint8_t byte = 0;
                    const std::string m = row.message;
                    // Reading one byte at 16 in a 16-byte file runs past the end. The next two
                    // calls ask for one byte more than kMaxVideoReadBytes and for a 9-byte
                    // integer.
                    if (m == "Videobereich ausserhalb der Datei") source.read(16, &byte, 1);
                    if (m == "Video-Headerpufferlimit") source.readBytes(0, kMaxVideoReadBytes + 1);
                    if (m == "Video-Ganzzahlbreite") source.readInteger(0, 9, true);
                    break;
                }
                case Step::probe:
                    probeTransportStream(source);
                    break;
                case Step::avi:
                    parseAvi(source);
                    break;
                case Step::mp4:
                    parseMp4(source);
                    break;
                case Step::boxHeader:
                    readBoxHeader(source, 0, bytes.size());
                    break;
                case Step::boxList:
                    // The counter starts one below kMaxMp4BoxHeaders, so the second of the two
                    // boxes crosses it.
                    counter = kMaxMp4BoxHeaders - 1;
                    readBoxList(source, 0, bytes.size(), counter);
                    break;
            }
        });
        EXPECT_EQ(message, row.message);
        // Through analyze the same bytes give the empty plan.
        if (row.step == Step::avi || row.step == Step::mp4 || row.step == Step::probe) {
            // The name's extension is what admits the probe row at all, since only listed
            // transport names are probed.
            const char* name = row.step == Step::avi   ? "input.avi"
                               : row.step == Step::mp4 ? "input.mp4"
                                                       : "input.ts";
            EXPECT_EQ(analyzeBytes(folder, name, bytes), VideoPlan{});
        }
    }
}

TEST(VideoAnalysis, RegionLimit) {
    TempFolder folder("video");
    const Bytes one = chunk("00dc", {1, 2});
    writeFile(folder / "chunk.bin", one);
    VideoSource source(folder / "chunk.bin", one.size(), {});
    VideoPlan plan;
    plan.fileSize = one.size();
    // The plan is filled to one below kMaxVideoRegions with default regions, so the single 00dc
    // chunk fills it exactly.
    plan.regions.resize(kMaxVideoRegions - 1);
    std::uint64_t counter = 0;
    walkAviChunks(source, plan, 0, one.size(), true, 0, counter);
    EXPECT_EQ(plan.regions.size(), kMaxVideoRegions);
    // The chunk counter is reset so that only the region limit can throw on the second walk.
    counter = 0;
    EXPECT_EQ(messageOf<Unsupported>([&] { walkAviChunks(source, plan, 0, one.size(), true, 0, counter); }),
              "Video: Regionenlimit");
}

}  // namespace
}  // namespace oxa::video

// The SXA1 container: where records are cut, the writer's refusals, round
// trips of every byte-built fixture with the source digest, one row per
// reader check (a container of family 2 read as kind 5 included) and a
// container with one flipped byte.
#include "stages/special/special_container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "stages/special/special_files.h"
#include "base/archive_names.h"
#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa::special {
namespace {

using namespace oxa::special::test;
using impl::decodeSpecialRecord;
using impl::findRecordCut;

// Head of one record as recordHeads reads it: two 4-byte little-endian lengths, then the first
// byte of the encoded bytes, which holds the record's mode (0 for a RAW record).
struct RecordHead {
    std::uint64_t rawLength;
    std::uint64_t encodedLength;
    std::uint8_t mode;
};

// Fixture giving each test a temporary folder. Source files are written into it, and numbered
// scratch files serve as the work files that prepare writes into and restore reads from.
class SpecialContainer : public ::testing::Test {
  protected:
    oxa::test::TempFolder folder{"special-container"};
    // Counter that makes each scratch file name unique within one test: work-0.raw, work-1.raw,
    // and so on.
    int workFiles = 0;

    std::filesystem::path put(const std::string& name, const Bytes& bytes) {
        const auto path = folder / name;
        oxa::test::writeFile(path, bytes);
        return path;
    }
    std::unique_ptr<detail::ScratchFile> workFile() {
        return detail::makeScratchFile(folder / ("work-" + std::to_string(workFiles++) + ".raw"));
    }
    // Reads the whole scratch file into a vector; an empty file skips readAt and gives an empty
    // vector.
    static Bytes contents(detail::ScratchFile& file) {
        Bytes bytes(file.size());
        if (!bytes.empty()) file.readAt(0, bytes.data(), bytes.size());
        return bytes;
    }
    // Builds a work file holding the given bytes, so a test can hand restore a hand-made or
    // altered container.
    std::unique_ptr<detail::ScratchFile> workFileWith(const Bytes& bytes) {
        auto file = workFile();
        if (!bytes.empty()) file->write(0, bytes.data(), bytes.size());
        return file;
    }
    // Walks the records from the end of the container head. Each step reads an 8-byte record head
    // plus the mode byte behind it, then skips the encoded bytes. It checks nothing else, so it is
    // used only on containers that prepare wrote. In rawContainer the head takes 4 + 8 + 8 + 1 =
    // 21 bytes.
    static std::vector<RecordHead> recordHeads(const Bytes& container) {
        std::vector<RecordHead> heads;
        for (std::uint64_t at = kContainerHeadBytes; at + 8 <= container.size();) {
            RecordHead head{loadLE(container.data() + at, 4), loadLE(container.data() + at + 4, 4), container[at + 8]};
            heads.push_back(head);
            at += 8 + head.encodedLength;
        }
        return heads;
    }
    // prepare, then restore into a byte vector.
    struct Trip {
        // Counts, source digest and saving that prepare reports.
        Prepared prepared;
        // The work file's bytes after prepare, that is, the container itself.
        Bytes container;
        // Bytes that restore passed to its sink, appended in order.
        Bytes rebuilt;
    };
    // Writes the source and plans it with analyze unless a plan is given. It then writes the
    // container into a fresh work file and restores from that same file, collecting every part the
    // sink receives.
    Trip roundTrip(const std::string& name, const Bytes& bytes, const SpecialPlan* givenPlan = nullptr) {
        const auto path = put(name, bytes);
        const SpecialPlan plan = givenPlan ? *givenPlan : analyze(path, bytes.size(), true, true, true, {});
        auto out = workFile();
        Trip trip;
        trip.prepared = prepare(path, plan, *out, false, {});
        trip.container = contents(*out);
        // Restore gets the source size and the plan's family as expected values; the reader rows
        // below show that a head disagreeing with either is refused.
        restore(*out, bytes.size(), static_cast<unsigned>(plan.family),
                [&](std::span<const std::uint8_t> part) { trip.rebuilt.insert(trip.rebuilt.end(), part.begin(), part.end()); },
                {});
        return trip;
    }
};

// Each row gives the offset just past the last line end that findRecordCut accepts, or 0 when it
// finds none. In CSV a line end inside quotes is not a cut. A CR at the end of a non-final buffer
// is held back, since its LF may still follow. A last buffer is kept whole.
TEST(SpecialRecordCut, LineEndsOutsideQuotes) {
    struct Row {
        const char* name;
        std::string buffer;
        TextMode mode;
        bool last;
        std::uint64_t cut;
    };
    // Example: in "\"a\nb\"\nc" the quoted LF at index 2 is skipped and the LF at 5 gives cut 6.
    // In JSONL and log mode the LF after a quote, at index 3 and 2, counts and gives 4 and 3.
    const Row rows[] = {
        {"LF", "a,b\nc,d", TextMode::csv, false, 4},
        {"CR LF", "a\r\nb", TextMode::csv, false, 3},
        {"single CR", "a\rb", TextMode::csv, false, 2},
        {"final CR waits for its LF", "a\nb\r", TextMode::csv, false, 2},
        {"final CR LF", "a\nb\r\n", TextMode::csv, false, 5},
        {"line end inside quotes is no cut", "\"a\nb\",c", TextMode::csv, false, 0},
        {"quoted line ends then a real one", "\"a\nb\"\nc", TextMode::csv, false, 6},
        {"no line end", "abc", TextMode::csv, false, 0},
        {"last record keeps everything", "\"a\nb", TextMode::csv, true, 4},
        {"JSONL ignores quotes", "{\"a\n\":1}", TextMode::jsonl, false, 4},
        {"log ignores quotes", "\"x\ny", TextMode::log, false, 3},
    };
    for (const Row& row : rows)
        EXPECT_EQ(findRecordCut(textBytes(row.buffer), row.mode, row.last), row.cut) << row.name;
}

// Records of a WAV: the 44-byte header (RIFF, fmt and data heads) is one gap record. The data
// chunk is cut into runs of at most 1 MiB that end on a frame boundary. The trailing LIST chunk,
// with its 8-byte head, forms gap records of at most 1 MiB.
TEST_F(SpecialContainer, PcmRecordsFollowFramesAndGaps) {
    WavFields stereo16;
    stereo16.dataSizes = {3000000};
    stereo16.trailingChunkBytes = 1100000;  // trailing chunk: RAW gaps of at most 1 MiB
    WavFields stereo24;
    stereo24.bits = 24;
    // Six bytes per 24-bit stereo frame, so this is 400,000 frames.
    stereo24.dataSizes = {6 * 400000};
    struct Row {
        const char* name;
        Bytes bytes;
        std::vector<std::uint64_t> lengths;
    };
    // 3,000,000 - 2 x 1,048,576 = 902,848 remain of the 16-bit data, and the 1,100,008-byte LIST
    // chunk leaves 51,432 after its first MiB. For 24-bit the cut falls at 1,048,572, the largest
    // multiple of 6 not above 1,048,576.
    const Row rows[] = {
        {"16-bit stereo", wavFile(stereo16), {44, 1048576, 1048576, 3000000 - 2 * 1048576, 1048576, 1100008 - 1048576}},
        {"24-bit stereo", wavFile(stereo24), {44, 1048572, 1048572, 2400000 - 2 * 1048572}},
    };
    for (const Row& row : rows) {
        const Trip trip = roundTrip("a.wav", row.bytes);
        EXPECT_EQ(trip.rebuilt, row.bytes) << row.name;
        const std::vector<RecordHead> heads = recordHeads(trip.container);
        ASSERT_EQ(heads.size(), row.lengths.size()) << row.name;
        for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(heads[i].rawLength, row.lengths[i]) << row.name << i;
        EXPECT_EQ(heads.front().mode, 0) << row.name;  // the header is a gap
        // The record count prepare reports must equal the number of heads found in the container.
        EXPECT_EQ(trip.prepared.recordCount, heads.size()) << row.name;
    }
}

// An 8-bit BMP one million pixels wide has a stride of (1,000,000 x 8 + 31) / 32 x 4 = 1,000,000
// bytes. Two rows do not fit in 1 MiB, so each record holds exactly one row. The header record is
// 14 + 40 bytes plus the 1,024-byte palette.
TEST_F(SpecialContainer, RasterRecordsHoldWholeRows) {
    BmpFields wide;
    wide.bits = 8;
    wide.width = 1000000;
    wide.height = 3;
    const Bytes bmp = bmpFile(wide);
    const Trip trip = roundTrip("wide.bmp", bmp);
    EXPECT_EQ(trip.rebuilt, bmp);
    const std::vector<RecordHead> heads = recordHeads(trip.container);
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(heads[0].rawLength, 14u + 40 + 1024);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(heads[i].rawLength, 1000000u);
}

TEST_F(SpecialContainer, TextRecordsEndAtLineEnds) {
    std::string csv;
    // Every line carries a quoted LF, so a cut made at that LF would fail the CR check below.
    // Lines are added until the text passes 3 MiB.
    for (int i = 0; csv.size() < 3 * 1048576; ++i)
        csv += std::to_string(i) + ",\"quoted\nline " + std::to_string(i * 7) + "\",value\r\n";
    // A final line without a line end must still land whole in the last record.
    csv += "tail,without,line,end";
    const Bytes bytes = textBytes(csv);
    const Trip trip = roundTrip("big.csv", bytes);
    EXPECT_EQ(trip.rebuilt, bytes);
    const std::vector<RecordHead> heads = recordHeads(trip.container);
    ASSERT_GE(heads.size(), 3u);
    std::uint64_t at = 0;
    // Sums the raw lengths of all but the last record; each running sum must end right after the
    // CR LF that closes a line.
    for (std::size_t i = 0; i + 1 < heads.size(); ++i) {
        at += heads[i].rawLength;
        EXPECT_EQ(bytes[at - 2], '\r') << i;
        EXPECT_EQ(bytes[at - 1], '\n') << i;
        EXPECT_LE(heads[i].rawLength, kMaxRecordBytes);
    }
    // The last record takes all remaining bytes, the unterminated tail included.
    EXPECT_EQ(at + heads.back().rawLength, bytes.size());
    // Every window here had a line end outside quotes, so no record came from the fallback.
    EXPECT_EQ(trip.prepared.fallbackRecordCount, 0u);

    // A window without a line end: this and every later record is RAW of
    // full window length, and the writer counts them as the fallback's.
    std::string longLine(1048576 + 10, 'x');
    longLine += "\nshort,line\n";
    longLine += std::string(1048576, 'y') + "\nend\n";
    const Bytes noCut = textBytes(longLine);
    const Trip fallback = roundTrip("long.csv", noCut);
    EXPECT_EQ(fallback.rebuilt, noCut);
    const std::vector<RecordHead> fallbackHeads = recordHeads(fallback.container);
    ASSERT_EQ(fallbackHeads.size(), 3u);
    EXPECT_EQ(fallbackHeads[0].rawLength, kMaxRecordBytes);
    EXPECT_EQ(fallbackHeads[1].rawLength, kMaxRecordBytes);
    EXPECT_EQ(fallbackHeads[2].rawLength, noCut.size() - 2 * kMaxRecordBytes);
    // All three records are RAW, so the fallback writes its windows uncoded.
    for (const RecordHead& head : fallbackHeads) EXPECT_EQ(head.mode, 0);
    EXPECT_EQ(fallback.prepared.fallbackRecordCount, 3u);

    // Cut records first, then the window without a line end: only the
    // records from that window on are the fallback's.
    const std::string lines = "id,name\n1,eins\n2,zwei\n3,drei\n";
    // The z run has no line end within its window, so the first record is cut back to the last LF
    // of the 29 bytes of lines. The z window then starts the fallback: 1,048,576 bytes, then the
    // remaining 15.
    const Bytes lateCut = textBytes(lines + std::string(1048576 + 10, 'z') + "\nend\n");
    const Trip late = roundTrip("late.csv", lateCut);
    EXPECT_EQ(late.rebuilt, lateCut);
    const std::vector<RecordHead> lateHeads = recordHeads(late.container);
    ASSERT_EQ(lateHeads.size(), 3u);
    EXPECT_EQ(lateHeads[0].rawLength, lines.size());
    EXPECT_EQ(lateHeads[1].rawLength, kMaxRecordBytes);
    EXPECT_EQ(late.prepared.recordCount, 3u);
    EXPECT_EQ(late.prepared.fallbackRecordCount, 2u);
}

// Windows of short lines hold more lines or fields than one text record
// takes: each is cut back to the last line end within both limits and
// coded, and the next window starts there.
TEST_F(SpecialContainer, TextWindowsOverTheCountLimitsAreCutAndCoded) {
    struct Row {
        const char* name;
        const char* file;
        std::uint64_t firstRecordBytes;
        std::string text;
    };
    // Appends line(i) for i = 0, 1, ... until the text holds at least the given number of bytes,
    // so it may end up to one line past that size.
    auto lines = [](auto line, std::uint64_t bytes) {
        std::string out;
        for (std::uint64_t i = 0; out.size() < bytes; ++i) out += line(i);
        return out;
    };
    // 9-byte lines of 2 fields: 116,508 lines per MiB, over 65,536.
    const std::string shortLines = lines([](std::uint64_t i) {
        char line[16];
        // i % 10000 padded to 4 digits and i % 997 padded to 3 keep every line at exactly 9 bytes.
        std::snprintf(line, sizeof line, "%04llu,%03llu\n", static_cast<unsigned long long>(i % 10000),
                      static_cast<unsigned long long>(i % 997));
        return std::string(line);
    }, 2500000);
    // 15 fields per line as in a character database: 17,476 lines fill
    // 262,144 fields.
    const std::string manyFields = lines([](std::uint64_t i) {
        char line[96];
        // Fourteen semicolons give 15 fields per line. i % 5000 prints 1 to 4 digits, so line
        // lengths vary, and the cut offset is found by searching for line ends below.
        std::snprintf(line, sizeof line, "%04llX;LETTER %llu;Lu;0;L;;;;;N;;;;%04llX;\n",
                      static_cast<unsigned long long>(i), static_cast<unsigned long long>(i % 5000),
                      static_cast<unsigned long long>(i + 32));
        return std::string(line);
    }, 2500000);
    // JSONL lines of three scalars, 12 bytes each: the line limit again.
    const std::string jsonl = lines([](std::uint64_t i) {
        char line[16];
        // i % 10 is a single digit, so each line is 12 bytes: 1,048,576 / 12 = 87,381 lines per
        // MiB, above 65,536.
        std::snprintf(line, sizeof line, "[%llu,true,99]\n", static_cast<unsigned long long>(i % 10));
        return std::string(line);
    }, 1500000);
    std::uint64_t fieldCut = 0;
    for (std::uint64_t i = 0, fields = 0; fields + 15 <= 262144; ++i) {
        fieldCut = manyFields.find('\n', fieldCut) + 1;
        fields += 15;
    }
    const Row rows[] = {
        {"line limit", "short.csv", 65536 * 9, shortLines},
        {"field limit", "chars.csv", fieldCut, manyFields},
        {"JSONL line limit", "short.jsonl", 65536 * 12, jsonl},
    };
    for (const Row& row : rows) {
        const Bytes bytes = textBytes(row.text);
        const Trip trip = roundTrip(row.file, bytes);
        EXPECT_EQ(trip.rebuilt, bytes) << row.name;
        const std::vector<RecordHead> heads = recordHeads(trip.container);
        ASSERT_GE(heads.size(), 2u) << row.name;
        EXPECT_EQ(heads[0].rawLength, row.firstRecordBytes) << row.name;
        // Every record, the cut ones included, is coded with mode 1, and none falls back to RAW.
        for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(heads[i].mode, 1) << row.name << " record " << i;
        EXPECT_EQ(trip.prepared.codedRecordCount, heads.size()) << row.name;
    }
}

// Each fixture must round-trip byte for byte. The container head's family byte at offset 20 must
// match the row, and its record count at offsets 12 to 19 must match prepare's report.
TEST_F(SpecialContainer, EveryFixtureRoundTripsWithItsDigest) {
    WavFields twoData;
    twoData.dataSizes = {4000, 8000};
    AiffFields sowt;
    sowt.aiffc = true;
    sowt.commSize = 24;
    sowt.compression = "sowt";
    sowt.frames = 5000;
    AiffFields aiff;
    aiff.frames = 5000;
    BmpFields bmp;
    bmp.width = 200;
    bmp.height = -50;
    const struct {
        const char* name;
        Bytes bytes;
        SpecialFamily family;
    } rows[] = {
        {"a.wav", wavFile({}), SpecialFamily::pcm},
        {"b.wav", wavFile(twoData), SpecialFamily::pcm},
        {"c.aiff", aiffFile(aiff), SpecialFamily::pcm},
        {"d.aifc", aiffFile(sowt), SpecialFamily::pcm},
        {"e.bmp", bmpFile(bmp), SpecialFamily::raster},
        {"f.tif", tiffFile({tiffPage(40, 30, 7), tiffPage(8, 8, 8, 3, 16)}, true), SpecialFamily::raster},
        {"g.csv", textBytes("id,name,value\n1,alpha,3.5\n2,\"be,ta\",4\n3,gamma,-1e3\n"), SpecialFamily::text},
        {"h.jsonl", textBytes("{\"a\":1,\"b\":[true,null]}\n{\"a\":2,\"b\":[]}\n"), SpecialFamily::text},
        {"i.log", textBytes("2026-12-16 16:00:00 INFO start\n2026-12-16 16:00:01 WARN slow\n"), SpecialFamily::text},
    };
    for (const auto& row : rows) {
        const Trip trip = roundTrip(row.name, row.bytes);
        EXPECT_EQ(trip.rebuilt, row.bytes) << row.name;
        EXPECT_EQ(trip.prepared.sourceDigest, sha256(row.bytes.data(), row.bytes.size())) << row.name;
        EXPECT_EQ(trip.container[20], static_cast<std::uint8_t>(row.family)) << row.name;
        EXPECT_EQ(loadLE(trip.container.data() + 12, 8), trip.prepared.recordCount) << row.name;
        std::uint64_t coded = 0;
        // A record counts as coded when its mode byte is not 0.
        for (const RecordHead& head : recordHeads(trip.container)) coded += head.mode != 0;
        EXPECT_EQ(trip.prepared.codedRecordCount, coded) << row.name;
        // A saving is expected only when the container is more than 64 bytes smaller than the
        // source, otherwise 0. Example: a 1,000-byte source in a 940-byte container saves 0, and
        // in a 900-byte container it saves 100.
        const std::uint64_t expectedSaving =
            trip.container.size() + 64 < row.bytes.size() ? row.bytes.size() - trip.container.size() : 0;
        EXPECT_EQ(trip.prepared.saving, expectedSaving) << row.name;
    }
}

// Starts from a WAV without a data chunk and appends one by hand. It then rewrites the RIFF size
// at offset 4 as the file size minus the 8-byte RIFF head.
TEST_F(SpecialContainer, CodedPcmSavesAndIsCounted) {
    WavFields tone;
    tone.dataSizes = {};
    Bytes wav = wavFile(tone);
    // 20000 frames of a slow 16-bit stereo ramp: prediction leaves tiny residuals.
    Bytes data;
    for (int i = 0; i < 20000; ++i)
        for (int c = 0; c < 2; ++c) putLE(data, static_cast<std::uint16_t>(i * 3 + c * 100), 2);
    putTag(wav, "data");
    putLE(wav, data.size(), 4);
    wav.insert(wav.end(), data.begin(), data.end());
    storeLE(wav.data() + 4, wav.size() - 8, 4);
    const Trip trip = roundTrip("ramp.wav", wav);
    EXPECT_EQ(trip.rebuilt, wav);
    EXPECT_EQ(trip.prepared.codedRecordCount, 1u);
    EXPECT_GT(trip.prepared.saving, 64u);
}

TEST_F(SpecialContainer, WriterRefusals) {
    const Bytes wav = wavFile({});
    const auto path = put("a.wav", wav);
    const SpecialPlan plan = analyze(path, wav.size(), true, true, true, {});
    ASSERT_EQ(plan.family, SpecialFamily::pcm);
    // Runs prepare into a fresh work file and returns the message it throws. When filled is set,
    // one byte is written into the work file first.
    auto messageWith = [&](const SpecialPlan& p, bool filled = false) {
        auto out = workFile();
        if (filled) out->appendLE(1, 1);
        return oxa::test::messageOf([&] { prepare(path, p, *out, false, {}); });
    };
    SpecialPlan unitZero = plan;
    // A region of 0 channels is expected to fail the record-alignment check.
    unitZero.regions[0].channels = 0;
    SpecialPlan shortRegion = plan;
    shortRegion.regions[0].length = 3;  // less than one 4-byte frame
    SpecialPlan changed = plan;
    // The plan's file size no longer matches the file on disk.
    changed.fileSize += 1;
    const struct {
        const char* name;
        std::string message;
        const char* expected;
    } rows[] = {
        {"plan of family none", messageWith(SpecialPlan{}), "Spezialstufe: Plan/Arbeitsdatei"},
        {"work file not empty", messageWith(plan, true), "Spezialstufe: Plan/Arbeitsdatei"},
        {"source changed", messageWith(changed), "Spezialquelle wurde veraendert"},
        {"unit 0", messageWith(unitZero), "Spezialstufe: Record-Ausrichtung"},
        {"region shorter than a frame", messageWith(shortRegion), "Spezialstufe: leerer Record"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.message, row.expected) << row.name;
    // A buffer of exactly kMaxRecordBufferBytes already exceeds the limit. Otherwise a RAW record
    // is the input behind a leading mode byte 0, so {5, 6} becomes {0, 5, 6}.
    EXPECT_EQ(oxa::test::messageOf([] { impl::encodeRawRecord(Bytes(kMaxRecordBufferBytes, 0)); }),
              "Spezialstufe: Pufferlimit");
    EXPECT_EQ(impl::encodeRawRecord(Bytes{5, 6}), (Bytes{0, 5, 6}));
}

// The source is analysed as a WAV and then replaced by a FIFO under the same name. prepare must
// throw the unreadable-source message within runBounded's time, with releaseFifoReader as the
// release callback, and must leave the work file empty.
TEST_F(SpecialContainer, FifoSwappedInAfterTheAnalysisFailsAtOnce) {
    const Bytes wav = wavFile({});
    const auto path = put("swap.wav", wav);
    const SpecialPlan plan = analyze(path, wav.size(), true, true, true, {});
    ASSERT_EQ(plan.family, SpecialFamily::pcm);
    std::filesystem::remove(path);
    oxa::test::makeFifo(path);
    auto out = workFile();
    const oxa::test::BoundedOutcome outcome = oxa::test::runBounded(
        [&] { prepare(path, plan, *out, false, {}); }, [&] { oxa::test::releaseFifoReader(path); });
    EXPECT_TRUE(outcome.finishedInTime);
    EXPECT_EQ(outcome.message, "Spezialquelle nicht lesbar: " + pathToUtf8(path));
    EXPECT_EQ(out->size(), 0u);
}

// A container of one RAW record "abc" of a 3-byte source, family 1.
Bytes rawContainer(std::uint8_t family = 1) {
    // Layout: magic; 8-byte source size at 4; 8-byte record count at 12; family byte at 20. Then
    // come the record head (raw length at 21, encoded length at 25) and the encoded bytes, whose
    // mode byte is at 29. The container is 33 bytes in all.
    Bytes out{'S', 'X', 'A', '1'};
    putLE(out, 3, 8);  // source size
    putLE(out, 1, 8);  // record count
    out.push_back(family);
    putLE(out, 3, 4);  // raw length
    putLE(out, 4, 4);  // encoded length
    out.insert(out.end(), {0, 'a', 'b', 'c'});
    return out;
}

// Each row breaks one rule of an otherwise valid container and expects the message of the check it
// fails. Most edits change the low byte of a field at the offsets laid out in rawContainer.
TEST_F(SpecialContainer, ReaderRefusalsInCheckOrder) {
    auto edited = [](auto change) {
        Bytes bytes = rawContainer();
        change(bytes);
        return bytes;
    };
    // A PCM container (family 2) of a real file, read as kind 5 (text).
    const Bytes wav = wavFile({});
    // Its family byte is the PCM one, while restore is told family 1, so the head check refuses
    // it.
    const Trip pcm = roundTrip("a.wav", wav);
    // Two records counted in a 41-byte container whose first record, a RAW
    // record of the whole 10-byte source, leaves 1 byte for the second head.
    Bytes headCutOff{'S', 'X', 'A', '1'};
    putLE(headCutOff, 10, 8);  // source size
    putLE(headCutOff, 2, 8);   // record count
    headCutOff.push_back(1);   // family
    putLE(headCutOff, 10, 4);  // raw length
    putLE(headCutOff, 11, 4);  // encoded length
    headCutOff.push_back(0);   // mode RAW
    headCutOff.insert(headCutOff.end(), 10, 'x');
    headCutOff.push_back(0);   // 1 byte where the second head should start
    // 20 bytes is shorter than the 21-byte head. Family 0 fails though restore is told 0 as well.
    // A count of 2 needs two 8-byte heads, which the 12 bytes behind the head cannot hold. The raw
    // + 1 row appends a byte, so the length is refused rather than a cut-off. The RAW-length row
    // drops a byte, so the container checks pass and the record decoder refuses it. A source size
    // of 4 leaves records that rebuild only 3 bytes.
    const struct {
        const char* name;
        Bytes bytes;
        std::uint64_t size;
        unsigned family;
        const char* message;
    } rows[] = {
        {"20 bytes", edited([](Bytes& b) { b.resize(20); }), 3, 1, "SXA1: Kopf fehlt"},
        {"magic", edited([](Bytes& b) { b[3] = '2'; }), 3, 1, "SXA1: Kopf/Originalgroesse"},
        {"source size", rawContainer(), 4, 1, "SXA1: Kopf/Originalgroesse"},
        {"family 0", rawContainer(0), 3, 0, "SXA1: Kopf/Originalgroesse"},
        {"family 2 read as kind 5", pcm.container, wav.size(), 1, "SXA1: Kopf/Originalgroesse"},
        {"record count 0", edited([](Bytes& b) { b[12] = 0; }), 3, 1, "SXA1: Recordzahl"},
        {"record count above source size", edited([](Bytes& b) { b[12] = 4; }), 3, 1, "SXA1: Recordzahl"},
        {"record count above room", edited([](Bytes& b) { b[12] = 2; }), 3, 1, "SXA1: Recordzahl"},
        {"record head cut off", headCutOff, 10, 1, "SXA1: Recordkopf"},
        {"raw length 0", edited([](Bytes& b) { b[21] = 0; }), 3, 1, "SXA1: Recordlaenge"},
        {"raw length beyond source", edited([](Bytes& b) { b[21] = 4; }), 3, 1, "SXA1: Recordlaenge"},
        {"encoded length 0", edited([](Bytes& b) { b[25] = 0; }), 3, 1, "SXA1: Recordlaenge"},
        {"encoded length above raw + 1", edited([](Bytes& b) { b[25] = 5; b.push_back('d'); }), 3, 1,
         "SXA1: Recordlaenge"},
        {"encoded record cut off", edited([](Bytes& b) { b.pop_back(); }), 3, 1, "SXA1: Recordlaenge"},
        {"RAW encoded length not raw + 1", edited([](Bytes& b) { b[25] = 3; b.pop_back(); }), 3, 1,
         "Spezialrecord: RAW-Laenge"},
        {"coded mode of another family", edited([](Bytes& b) { b[29] = 2; }), 3, 1, "Spezialrecord: Familie/Modus"},
        {"bytes behind the last record", edited([](Bytes& b) { b.push_back(0); }), 3, 1,
         "SXA1: Restbytes/Originalsumme"},
        {"records rebuild less than the source",
         edited([](Bytes& b) { b[4] = 4; }), 4, 1, "SXA1: Restbytes/Originalsumme"},
    };
    for (const auto& row : rows) {
        auto file = workFileWith(row.bytes);
        std::uint64_t sunk = 0;
        // The row passes when restore throws exactly the row's message.
        const std::string message = oxa::test::messageOf([&] {
            restore(*file, row.size, row.family, [&](std::span<const std::uint8_t> part) { sunk += part.size(); }, {});
        });
        EXPECT_EQ(message, row.message) << row.name;
    }
}

// Rows cover the raw length range, the encoded length (at least 1 and at most raw + 1), the exact
// raw + 1 that a RAW record needs, and a mode that is unknown or belongs to another family.
TEST_F(SpecialContainer, RecordDecoderChecks) {
    const struct {
        const char* name;
        Bytes encoded;
        std::uint64_t rawLength;
        SpecialFamily family;
        const char* message;
    } rows[] = {
        {"raw length 0", Bytes{0}, 0, SpecialFamily::text, "Spezialrecord: Laengengrenze"},
        {"raw length above 1 MiB", Bytes{0, 1}, kMaxRecordBytes + 1, SpecialFamily::text,
         "Spezialrecord: Laengengrenze"},
        {"empty record", Bytes{}, 1, SpecialFamily::text, "Spezialrecord: Laengengrenze"},
        {"longer than raw + 1", Bytes{0, 1, 2}, 1, SpecialFamily::text, "Spezialrecord: Laengengrenze"},
        {"RAW shorter than raw + 1", Bytes{0, 1}, 2, SpecialFamily::text, "Spezialrecord: RAW-Laenge"},
        {"mode 3 in a PCM container", Bytes{3, 1, 1}, 2, SpecialFamily::pcm, "Spezialrecord: Familie/Modus"},
        {"mode 4 in a family-4 container", Bytes{4, 1, 1}, 2, static_cast<SpecialFamily>(4),
         "Spezialrecord: unbekannter Modus"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(oxa::test::messageOf([&] { decodeSpecialRecord(row.encoded, row.rawLength, row.family, {}); }),
                  row.message)
            << row.name;
    // A valid RAW record in a raster container decodes to the bytes after its mode byte.
    EXPECT_EQ(decodeSpecialRecord(Bytes{0, 7, 8}, 2, SpecialFamily::raster, {}), (Bytes{7, 8}));
}

// Mono 16-bit ramp of 4,000 samples: its 8,000 data bytes form the one coded record, behind the
// RAW header record.
TEST_F(SpecialContainer, PcmRecordWithTrailingBytesIsRefused) {
    Bytes data;
    for (int i = 0; i < 4000; ++i) putLE(data, static_cast<std::uint16_t>(i * 5), 2);
    WavFields mono;
    mono.channels = 1;
    mono.dataSizes = {};
    Bytes wav = wavFile(mono);
    putTag(wav, "data");
    putLE(wav, data.size(), 4);
    wav.insert(wav.end(), data.begin(), data.end());
    storeLE(wav.data() + 4, wav.size() - 8, 4);
    const Trip trip = roundTrip("mono.wav", wav);
    ASSERT_EQ(trip.prepared.codedRecordCount, 1u);
    const std::vector<RecordHead> heads = recordHeads(trip.container);
    // Offset of the second record's head: the container head, then the first record's 8-byte head
    // and its encoded bytes.
    const std::uint64_t at = kContainerHeadBytes + 8 + heads[0].encodedLength;
    Bytes encoded(trip.container.begin() + at + 8, trip.container.begin() + at + 8 + heads[1].encodedLength);
    // One extra zero byte keeps the length within raw + 1, so the length checks pass and only the
    // decoder's check for leftover data can refuse it.
    encoded.push_back(0);
    ASSERT_LE(encoded.size(), heads[1].rawLength + 1);
    EXPECT_EQ(oxa::test::messageOf([&] { decodeSpecialRecord(encoded, heads[1].rawLength, SpecialFamily::pcm, {}); }),
                  "Unerwartete Transformations-Zusatzdaten.");
}

TEST_F(SpecialContainer, PcmContainerWithOneFlippedByteFails) {
    Bytes data;
    for (int i = 0; i < 6000; ++i)
        for (int c = 0; c < 2; ++c) putLE(data, static_cast<std::uint16_t>((i * i / 7 + c * 9) & 0xFFFF), 2);
    WavFields fields;
    fields.dataSizes = {};
    Bytes wav = wavFile(fields);
    putTag(wav, "data");
    putLE(wav, data.size(), 4);
    wav.insert(wav.end(), data.begin(), data.end());
    storeLE(wav.data() + 4, wav.size() - 8, 4);
    const Trip trip = roundTrip("flip.wav", wav);
    ASSERT_GE(trip.prepared.codedRecordCount, 1u);
    const Digest digest = trip.prepared.sourceDigest;
    // Every byte of the container flipped in turn: restore refuses it or
    // rebuilds bytes whose digest differs (the engine's digest check).
    std::size_t refused = 0;
    // Steps of 1 + at / 64 flip every byte of the first 64, then every second byte, then every
    // third, which keeps the loop short for large containers.
    for (std::size_t at = 0; at < trip.container.size(); at += 1 + at / 64) {
        Bytes bytes = trip.container;
        bytes[at] ^= 0x01;
        auto file = workFileWith(bytes);
        Sha256 state;
        bool threw = false;
        try {
            // The sink hashes the rebuilt bytes instead of storing them. A run that finishes must
            // give a digest different from the source's.
            restore(*file, wav.size(), 2, [&](std::span<const std::uint8_t> part) { state.update(part.data(), part.size()); },
                    {});
        } catch (const std::runtime_error&) {
            threw = true;
        }
        refused += threw;
        EXPECT_TRUE(threw || sha256Final(state) != digest) << "flipped byte " << at;
    }
    // At least one flip must be caught by restore itself, not only by the digest.
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace oxa::special

// The format file: the scan over whole files (signatures, ZIP entries, the
// PDF look-back, the sampling after eight misses), round trips over the
// fixtures and one row per refusal of readFormatFile.
#include "media/format/format_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/checksums.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_bits.h"
#include "media/format/deflate_recipe.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_substreams.h"
#include "support/error_message.h"
#include "support/format_scopes.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;
using oxa::test::MinimumGain;
using oxa::test::Refusals;

// Passes an empty tick callback; `intensive` is forwarded, and the sampling test shows that with
// it true every candidate is tried.
FormatResult build(const Bytes& data, const std::string& name = "datei.bin", bool intensive = false) {
    return buildFormatFile(data, name, {}, intensive);
}

// Builds and, when a format file came out, reads it back.
FormatResult buildAndCheck(const Bytes& data, const std::string& name = "datei.bin") {
    // The read-back uses the input's own size as the expected size, and the recoded count it
    // reports must equal the writer's.
    const FormatResult result = build(data, name);
    if (!result.data.empty()) {
        std::uint64_t recoded = 0;
        EXPECT_EQ(readFormatFile(result.data, data.size(), {}, &recoded), data) << name;
        EXPECT_EQ(recoded, result.recoded);
        // The saving is the input size minus the format file size, and the format file must be
        // strictly smaller than the input.
        EXPECT_EQ(result.saved, data.size() - result.data.size());
        EXPECT_LT(result.data.size(), data.size());
    }
    return result;
}

// Each row gives how many candidates the scan finds in a fixture and how many of them are recoded;
// plain.zip, for example, has 3 candidates of which 1 is kept.
TEST(FormatFile, FixturesRoundTrip) {
    struct Row {
        const char* name;
        std::uint64_t candidates;
        std::uint64_t recoded;
    };
    const std::vector<Row> rows = {
        {"text_stored.gz", 1, 1},
        {"two_members.gz", 2, 2},
        {"gzip_all_flags.gz", 1, 1},
        {"text_gzip9.gz", 1, 0},
        {"plain.zip", 3, 1},
        {"descriptors.zip", 2, 1},
        {"zip64.zip", 0, 0},
        {"grey.png", 1, 1},
        {"grey_tail.png", 1, 1},
        {"grey_empty_idats.png", 1, 1},
        {"grey_apng_like.png", 1, 1},
        {"grey_flipped_crc.png", 1, 0},
        {"grey_text_between_idats.png", 1, 0},
        {"png_in_data.bin", 1, 1},
        {"streams_lf.pdf", 3, 1},
        {"streams_crlf.pdf", 3, 1},
        {"streams_cr.pdf", 3, 1},
        {"grey_huffman_only.png", 1, 1},
        {"streams_not_pdf.bin", 0, 0},
        {"raw_stream.DFL", 1, 1},
        {"zlib_fixed.zz", 1, 1},
    };
    for (const Row& row : rows) {
        const Bytes data = test::readFixture(row.name);
        const FormatResult r = buildAndCheck(data, row.name);
        EXPECT_EQ(r.candidates, row.candidates) << row.name;
        EXPECT_EQ(r.recoded, row.recoded) << row.name;
        // A format file comes out exactly when at least one candidate was recoded; a row with
        // recoded 0 must give empty data.
        EXPECT_EQ(r.data.empty(), row.recoded == 0) << row.name;
    }
}

// Sweeps 3 levels × 5 strategies × 7 windows × 3 flush modes, 315 streams. Each must be found as
// exactly one candidate; only the total recoded over all of them must be above zero.
TEST(FormatFile, ZlibStreamsOfEveryLevelStrategyWindowAndFlushRoundTrip) {
    const Bytes text = test::sampleText(12000, 9);
    std::uint64_t recoded = 0;
    for (const int level : {0, 1, 9}) {
        for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) {
            for (int window = 9; window <= 15; ++window) {
                for (const int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH}) {
                    // With a flush mode other than Z_NO_FLUSH, flushEvery is 1000, so the 12,000
                    // bytes go in as 12 chunks, each ended by that flush.
                    Bytes file = test::zlibCompress(text, level, strategy, window,
                                                    flush == Z_NO_FLUSH ? 0 : 1000, flush);
                    // 64 bytes behind the stream, so the stream does not end the file.
                    file.insert(file.end(), 64, 'x');
                    const FormatResult r = buildAndCheck(file);
                    EXPECT_EQ(r.candidates, 1u);
                    recoded += r.recoded;
                }
            }
        }
    }
    EXPECT_GT(recoded, 0u);
}

// A file of 63 bytes leaves every counter at zero and gives no data, so files under 64 bytes are
// not scanned at all.
TEST(FormatFile, SizeGates) {
    const Bytes member = test::readFixture("text_stored.gz");
    ASSERT_GE(member.size(), 64u);
    Bytes small(member.begin(), member.begin() + 63);
    FormatResult r = build(small);
    EXPECT_EQ(r.candidates + r.recoded + r.skipped + r.saved, 0u);
    EXPECT_TRUE(r.data.empty());
    small.push_back(member[63]);  // 64 bytes: scanned, the cut member is refused
    r = build(small);
    EXPECT_EQ(r.candidates, 1u);
    EXPECT_EQ(r.skipped, 1u);
}

// Inside a file starting "%PDF", a zlib stream away from the start is a candidate only behind
// "stream" and exactly one line end (LF, CRLF or CR); a doubled line end, a space, no keyword, or
// the head "%PDX" gives none.
TEST(FormatFile, ZlibInTheMiddleOnlyBehindStreamAndOneLineEndInAPdf) {
    const Bytes zlib = test::readFixture("zlib_fixed.zz");
    // Head, 40 spaces, the bytes before the stream, the stream, then 40 more spaces, so the stream
    // is neither first nor last in the file.
    const auto file = [&](const std::string& head, const std::string& between) {
        Bytes out(head.begin(), head.end());
        out.insert(out.end(), 40, ' ');
        out.insert(out.end(), between.begin(), between.end());
        out.insert(out.end(), zlib.begin(), zlib.end());
        out.insert(out.end(), 40, ' ');
        return out;
    };
    struct Row {
        const char* head;
        const char* between;
        std::uint64_t candidates;
    };
    const std::vector<Row> rows = {
        {"%PDF-1.7", "stream\n", 1},   {"%PDF-1.7", "stream\r\n", 1}, {"%PDF-1.7", "stream\r", 1},
        {"%PDF-1.7", "stream\n\n", 0}, {"%PDF-1.7", "stream ", 0},    {"%PDF-1.7", "", 0},
        {"%PDX-1.7", "stream\n", 0},
    };
    for (const Row& row : rows) {
        const FormatResult r = buildAndCheck(file(row.head, row.between));
        EXPECT_EQ(r.candidates, row.candidates) << row.head << " " << row.between;
        EXPECT_EQ(r.recoded, row.candidates);
    }
    // The look-back never reads before the file: "stream" cut by the start.
    Bytes early = {'\n'};
    // The file is one newline and then the stream, so a "stream" keyword would have to lie before
    // offset 0.
    early.insert(early.end(), zlib.begin(), zlib.end());
    EXPECT_EQ(build(early).candidates, 0u);
}

// Names ending in .deflate or .dfl, in any case, make a raw stream a candidate; ".dfl.txt" does
// not end in them, so that file gets no candidate.
TEST(FormatFile, RawDeflateNamesAndTheZlibReadingThatComesFirst) {
    const Bytes raw = test::readFixture("raw_stream.DFL");
    for (const char* name : {"a.deflate", "A.DFL", "x.Deflate"})
        EXPECT_EQ(buildAndCheck(raw, name).recoded, 1u) << name;
    EXPECT_EQ(build(raw, "a.dfl.txt").candidates, 0u);
    // A raw stream whose first two bytes also read as a zlib header: a stored
    // block of 29 bytes (08 1D is header 08, LEN low byte 1D), then an empty
    // final fixed block. Tried as zlib only, refused, never as raw DEFLATE.
    Bytes stream = {0x08, 0x1D, 0x00, 0xE2, 0xFF};
    const Bytes text = test::sampleText(29);
    stream.insert(stream.end(), text.begin(), text.end());
    // 0x03 then 0x00 is a final fixed block that holds only its end-of-block code.
    stream.insert(stream.end(), {0x03, 0x00});
    // Zero padding to 80 bytes gets the file past the 64-byte scan gate.
    stream.resize(80, 0);
    const Refusals refusals;
    const FormatResult r = build(stream, "x.dfl");
    // As zlib, 08 1D passes the header check (0x081D = 2077 = 31 × 67). The DEFLATE data then
    // starts at 00, a stored block whose LEN reads E2 FF and whose NLEN reads text bytes, so this
    // is the one refusal.
    EXPECT_EQ(r.candidates, 1u);
    EXPECT_EQ(r.skipped, 1u);
    ASSERT_EQ(refusals.messages.size(), 1u);
    EXPECT_EQ(refusals.messages[0], "DEFLATE: LEN/NLEN ungueltig");
}

// n gzip signatures with a reserved block type behind each.
Bytes failingGzipCandidates(int n) {
    Bytes out;
    for (int i = 0; i < n; ++i)
        out.insert(out.end(), {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0});
    out.resize(std::max<std::size_t>(out.size(), 64), 0);
    return out;
}

TEST(FormatFile, AfterEightMissesOnlyEveryThirtySecondCandidateIsTried) {
    const Bytes file = failingGzipCandidates(70);
    {
        // MinimumGain(true) turns on sampling after misses; the intensive build ignores it, and
        // with MinimumGain(false) all 70 candidates are tried.
        const MinimumGain gain(true);
        // Candidates 1..8 miss; of 9..70 only 32 and 64 are tried.
        EXPECT_EQ(build(file).candidates, 10u);
        EXPECT_EQ(build(file, "a.bin", true).candidates, 70u);
    }
    const MinimumGain gain(false);
    EXPECT_EQ(build(file).candidates, 70u);
}

// With sampling off, every signature is tried until kMaxFormatAttempts. The 5 signatures past the
// limit are not even counted as candidates, and each counted one is skipped.
TEST(FormatFile, AttemptsEndAtTheLimit) {
    const MinimumGain gain(false);
    const FormatResult r = build(failingGzipCandidates(kMaxFormatAttempts + 5));
    EXPECT_EQ(r.candidates, kMaxFormatAttempts);
    EXPECT_EQ(r.skipped, kMaxFormatAttempts);
}

TEST(FormatFile, EmptyBlocksExhaustTheFileBudget) {
    // gzip members of 10,000 empty fixed blocks each: every header costs its
    // fixed charge, so the 64 MiB budget of a small file ends in the seventh.
    DeflateBitWriter blocks(1u << 20);
    // 10,001 empty blocks of 10 bits each: 3 header bits (2 for a non-final fixed block, 3 for the
    // final one), then 7 zero bits, which are the fixed code of end-of-block 256.
    for (int i = 0; i <= 10000; ++i) {
        blocks.putBits(i == 10000 ? 3 : 2, 3);
        blocks.putBits(0, 7);
    }
    Bytes member = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
    member.insert(member.end(), blocks.bytes.begin(), blocks.bytes.end());
    appendLE(member, 0, 4);  // CRC-32 of nothing
    // ISIZE of 0 for the empty content.
    appendLE(member, 0, 4);
    Bytes file;
    for (int i = 0; i < 9; ++i) file.insert(file.end(), member.begin(), member.end());
    // Nine such members are small enough that the budget is the minimum, 65,536 × 1024 units.
    ASSERT_EQ(deflateWorkBudgetFor(file.size()), kMinDeflateWorkBudget);
    const MinimumGain gain(false);
    const Refusals refusals;
    const FormatResult r = build(file);
    // Six members fit 65,536 block headers of 1024 units; the seventh runs
    // out, and the budget stays spent for the two behind it.
    EXPECT_EQ(r.candidates, 9u);
    // Six members use 60,006 block headers, under the 65,536 that fit; a seventh would need
    // 70,007.
    EXPECT_EQ(r.recoded, 6u);
    EXPECT_EQ(refusals.messages, std::vector<std::string>(3, kDeflateWorkBudgetMessage));
}

TEST(FormatFile, AcceptanceNeedsMoreThanAPartHeadAndTheMargin) {
    // The arguments are the recipe size and the stream length. A saving of 73 bytes is refused and
    // 74 accepted, so the bound is 9 bytes (the part head that part() below builds) plus a margin
    // of 64.
    EXPECT_FALSE(detail::candidateAccepted(100, 173, false));  // saves exactly 73
    EXPECT_TRUE(detail::candidateAccepted(100, 174, false));
    EXPECT_FALSE(detail::candidateAccepted(100, 173, true));
    // Under minimumGain the margin grows to length / 1000.
    EXPECT_FALSE(detail::candidateAccepted(1000000 - 1009, 1000000, true));
    EXPECT_TRUE(detail::candidateAccepted(1000000 - 1010, 1000000, true));
    EXPECT_TRUE(detail::candidateAccepted(1000000 - 1010, 1000000, false));
}

TEST(FormatFile, ZipEntryRefusals) {
    const Bytes zip = test::readFixture("plain.zip");
    const Bytes withDescriptors = test::readFixture("descriptors.zip");
    // Both begin with a whole local header of 30 bytes.
    ASSERT_GE(zip.size(), 30u);
    ASSERT_GE(withDescriptors.size(), 30u);
    // The local header of the first entry, changed field by field.
    const auto changed = [](Bytes b, std::size_t at, std::uint64_t value, unsigned bytes) {
        storeLE(b.data() + at, value, bytes);
        return b;
    };
    // 60 filler bytes, then only the first 10 bytes of a 30-byte local header (signature, version
    // 20, flags 0, method 8), so the file ends inside the header.
    Bytes cutHeader(60, 'x');
    cutHeader.insert(cutHeader.end(), {0x50, 0x4B, 0x03, 0x04, 0x14, 0, 0, 0, 8, 0});
    // The descriptor of the first entry of descriptors.zip stands behind its DEFLATE stream.
    const std::uint64_t headerBytes = 30 + loadLE(&withDescriptors[26], 2) + loadLE(&withDescriptors[28], 2);
    std::size_t descriptor = 0;
    // The first data descriptor signature (50 4B 07 08) after that header ends the entry's DEFLATE
    // stream.
    for (std::size_t i = headerBytes; i + 4 <= withDescriptors.size(); ++i)
        if (withDescriptors[i] == 0x50 && withDescriptors[i + 1] == 0x4B && withDescriptors[i + 2] == 7 &&
            withDescriptors[i + 3] == 8) {
            descriptor = i;
            break;
        }
    ASSERT_NE(descriptor, 0u);
    // Signature, CRC-32 and both sizes make a 16-byte descriptor. A cut at +11 leaves its sizes
    // missing, so it counts as absent; a cut at +15 leaves it one byte short.
    Bytes cutBeforeDescriptor(withDescriptors.begin(),
                              withDescriptors.begin() + static_cast<std::ptrdiff_t>(descriptor + 11));
    Bytes cutInDescriptor(withDescriptors.begin(),
                          withDescriptors.begin() + static_cast<std::ptrdiff_t>(descriptor + 15));
    // Dropping the 4 signature bytes leaves the descriptor in its unsigned 12-byte form.
    Bytes withoutSignature = withDescriptors;
    withoutSignature.erase(withoutSignature.begin() + static_cast<std::ptrdiff_t>(descriptor),
                           withoutSignature.begin() + static_cast<std::ptrdiff_t>(descriptor + 4));

    struct Row {
        Bytes file;
        const char* message;
    };
    // Flag 1 or 0x40 (encryption), or method 0 (stored), gives the same refusal; a size of
    // 0xFFFFFFFF marks ZIP64. The descriptor rows change its CRC-32 (+4) and its uncompressed size
    // (+12).
    const std::vector<Row> rows = {
        {cutHeader, "ZIP: Lokalkopf abgeschnitten"},
        {changed(zip, 26, 0xFFFF, 2), "ZIP: Lokalkopflaenge"},
        {changed(zip, 6, 1, 2), "ZIP: verschluesselt oder nicht DEFLATE; unveraendert"},
        {changed(zip, 6, 0x40, 2), "ZIP: verschluesselt oder nicht DEFLATE; unveraendert"},
        {changed(zip, 8, 0, 2), "ZIP: verschluesselt oder nicht DEFLATE; unveraendert"},
        {changed(zip, 18, 0xFFFFFFFF, 4), "ZIP64: unveraendert"},
        {changed(zip, 22, 0xFFFFFFFF, 4), "ZIP64: unveraendert"},
        {changed(zip, 14, 0, 4), "ZIP: CRC/Laengen stimmen nicht"},
        {changed(zip, 22, 5, 4), "ZIP: CRC/Laengen stimmen nicht"},
        {cutBeforeDescriptor, "ZIP: Datendeskriptor fehlt"},
        {cutInDescriptor, "ZIP: Deskriptor abgeschnitten"},
        {changed(withDescriptors, descriptor + 4, 0, 4), "ZIP: Deskriptor-CRC/Laengen"},
        {changed(withDescriptors, descriptor + 12, 1, 4), "ZIP: Deskriptor-CRC/Laengen"},
    };
    for (const Row& row : rows) {
        const Refusals refusals;
        // Only the first refusal of each file is checked.
        build(row.file);
        ASSERT_FALSE(refusals.messages.empty()) << row.message;
        EXPECT_EQ(refusals.messages[0], row.message);
    }
    // A stored entry is skipped whole and not counted as a candidate; the
    // second entry of the file (the one behind it) is still found.
    const Refusals refusals;
    const FormatResult r = build(withoutSignature);
    EXPECT_EQ(r.candidates, 2u);
    EXPECT_GE(r.recoded, 1u);
    EXPECT_TRUE(refusals.messages.empty());
}

TEST(FormatFile, StoredZipEntryIsSkippedWholeWithoutBeingACandidate) {
    const Bytes zip = test::readFixture("plain.zip");
    const Refusals refusals;
    const FormatResult r = buildAndCheck(zip);
    EXPECT_EQ(r.candidates, 3u);
    // Of the three candidates, exactly one is refused for its flags or method.
    EXPECT_EQ(std::count(refusals.messages.begin(), refusals.messages.end(),
                         "ZIP: verschluesselt oder nicht DEFLATE; unveraendert"),
              1);
}

// A valid format file of a 200-byte input: raw 50, a DEFLATE recipe of a
// stored block, raw rest.
struct Sample {
    Bytes input;
    Bytes file;
};
// Builds from text_stored.gz; callers assert that a format file came out.
Sample sample() {
    Sample s;
    s.input = test::readFixture("text_stored.gz");
    s.file = build(s.input).data;
    return s;
}

// 16-byte head: magic "FXA1", the original size in 8 bytes and the part count in 4 bytes,
// little-endian.
Bytes header(std::uint64_t size, std::uint32_t parts) {
    Bytes out = {'F', 'X', 'A', '1'};
    appendLE(out, size, 8);
    appendLE(out, parts, 4);
    return out;
}

// 9-byte part head (kind, source length, stored length), then `bytes` fill bytes that need not
// match the stored length, so the rows can make the two disagree.
Bytes part(std::uint8_t kind, std::uint32_t source, std::uint32_t stored, std::size_t bytes,
           std::uint8_t fill = 'r') {
    Bytes out = {kind};
    appendLE(out, source, 4);
    appendLE(out, stored, 4);
    out.resize(out.size() + bytes, fill);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FormatFile, ReaderRefusalTable) {
    const Sample s = sample();
    ASSERT_FALSE(s.file.empty());
    const std::uint64_t n = s.input.size();
    // The input is a final stored block holding only 'q', so the recipe's stream is 6 bytes long.
    // wrongSize declares 10 source bytes for it.
    const Bytes deflateRecipe =
        encodeDeflateRecipe(analyzeDeflateStream(Bytes{0x01, 1, 0, 0xFE, 0xFF, 'q'}, {}), {}, false);
    Bytes wrongSize = join({header(10, 1), part(3, 10, static_cast<std::uint32_t>(deflateRecipe.size()), 0)});
    wrongSize.insert(wrongSize.end(), deflateRecipe.begin(), deflateRecipe.end());
    const Bytes oneRawPart = header(10, 1);
    struct Row {
        Bytes file;
        std::uint64_t expected;
        const char* message;
    };
    // Rows run from the head through the part heads to the end. Bereichsgrenze covers a source
    // length of 0, a part past the size, a stored length of 0, stored bytes missing and unknown
    // kind 6. A raw part must store as many bytes as it covers, and parts covering 9 of 10 bytes
    // fail on the original size.
    const std::vector<Row> rows = {
        {{'F', 'X', 'A'}, 10, kTruncatedStreamMessage},
        {join({{'F', 'X', 'A', '2'}, Bytes(20, 0)}), 10, "Formatdatei-Kopf"},
        {{'F', 'X', 'A', '1', 10, 0, 0}, 10, kTruncatedStreamMessage},
        {header(10, 1), 11, "Formatdatei-Kopf"},
        {header(kMaxFormatInputBytes + 1, 1), kMaxFormatInputBytes + 1, "Formatdatei-Kopf"},
        {Bytes(oneRawPart.begin(), oneRawPart.begin() + 15), 10, kTruncatedStreamMessage},
        {join({header(10, 0), part(0, 10, 10, 10)}), 10, "Formatdatei: Anzahl Bereiche"},
        {join({header(10, kMaxFormatParts + 1), part(0, 10, 10, 10)}), 10, "Formatdatei: Anzahl Bereiche"},
        {join({header(10, 1), {0, 10, 0, 0, 0, 10, 0, 0}}), 10, kTruncatedStreamMessage},
        {join({header(10, 1), part(0, 0, 10, 10)}), 10, "Formatdatei: Bereichsgrenze"},
        {join({header(10, 1), part(0, 11, 11, 11)}), 10, "Formatdatei: Bereichsgrenze"},
        {join({header(10, 1), part(0, 10, 0, 0)}), 10, "Formatdatei: Bereichsgrenze"},
        {join({header(10, 1), part(0, 10, 10, 9)}), 10, "Formatdatei: Bereichsgrenze"},
        {join({header(10, 1), part(6, 10, 10, 10)}), 10, "Formatdatei: Bereichsgrenze"},
        {join({header(10, 1), part(0, 10, 9, 9)}), 10, "Formatdatei: Rohbereichslaenge"},
        {join({header(kMaxFormatCandidateBytes + 1, 1), part(3, kMaxFormatCandidateBytes + 1, 10, 10)}),
         kMaxFormatCandidateBytes + 1, "Formatdatei: Stromlimit"},
        // A JPEG part reaches the JPEG reader (version 1, then a length of 0x01010101).
        {join({header(10, 1), part(1, 10, 10, 10, 1)}), 10, "JPEG: Rezeptlimit"},
        {wrongSize, 10, kWrongRebuiltSizeMessage},
        {join({header(10, 1), part(0, 9, 9, 9)}), 10, "Formatdatei: Originalgroesse"},
        {join({header(10, 1), part(0, 10, 10, 10), {0}}), 10, kTrailingStreamDataMessage},
        {join({s.file, {0}}), n, kTrailingStreamDataMessage},
    };
    for (const Row& row : rows) {
        std::uint64_t recoded = 0;
        EXPECT_EQ(messageOf([&] { readFormatFile(row.file, row.expected, {}, &recoded); }), row.message)
            << row.message;
    }
    // Format errors are format::Unsupported, truncation a plain runtime error.
    EXPECT_EQ(messageOf<Unsupported>([&] { readFormatFile(rows[6].file, 10, {}, nullptr); }),
              "Formatdatei: Anzahl Bereiche");
    // The count is added to, not overwritten: 5 plus the sample's one recoded part gives 6.
    std::uint64_t recoded = 5;
    EXPECT_EQ(readFormatFile(s.file, n, {}, &recoded), s.input);
    EXPECT_EQ(recoded, 6u);
}

TEST(FormatFile, PartsThatDeclareMoreThanTheyYieldAreRefusedBeforeAnySubStreamIsDecoded) {
    const Sample s = sample();
    // The recipe part declares one byte more than its gzip member.
    Bytes file = s.file;
    ASSERT_GE(file.size(), kFormatFileHeadBytes + kFormatPartHeadBytes);
    ASSERT_EQ(loadLE(file.data() + 12, 4), 1u);
    // The first part's source length sits at 17, behind the 16-byte head and the kind byte.
    const std::uint64_t source = loadLE(file.data() + 17, 4);
    // Raising both the head's size and the part's length by one keeps the head consistent, so only
    // the size the recipe rebuilds disagrees.
    storeLE(file.data() + 4, s.input.size() + 1, 8);
    storeLE(file.data() + 17, source + 1, 4);
    const std::uint64_t before = detail::unpackedSubStreamCount();
    EXPECT_EQ(messageOf<Unsupported>([&] { readFormatFile(file, s.input.size() + 1, {}, nullptr); }),
              kWrongRebuiltSizeMessage);
    // The unpacked sub-stream count is unchanged, so the refusal comes before any part is decoded.
    EXPECT_EQ(detail::unpackedSubStreamCount(), before);
}

TEST(FormatFile, TheScanTicksAtEveryMultipleOf64KiBAndStillFindsTheCandidateBehindARun) {
    // No candidate before 200 KiB: ticks at 0, 64, 128 and 192 KiB, then the
    // gzip member behind the run; its own ticks come on top.
    Bytes data(200 << 10, 'a');
    for (const bool withMember : {false, true}) {
        if (withMember) {
            const Bytes member = test::readFixture("text_stored.gz");
            data.insert(data.end(), member.begin(), member.end());
        }
        int ticks = 0;
        const FormatResult r = buildFormatFile(
            data, "a.bin", [&] { ++ticks; }, false);
        EXPECT_EQ(r.candidates, withMember ? 1u : 0u);
        EXPECT_EQ(r.recoded, withMember ? 1u : 0u);
        if (withMember) {
            EXPECT_GT(ticks, 4);
        } else {
            // With no member, the tick runs exactly once per 64 KiB step started at or before 200
            // KiB.
            EXPECT_EQ(ticks, 4);
        }
    }
}

TEST(FormatFile, TickRunsAndWhatItThrowsPassesThrough) {
    const Bytes data = test::readFixture("plain.zip");
    int ticks = 0;
    buildFormatFile(
        data, "a.zip", [&] { ++ticks; }, false);
    EXPECT_GT(ticks, 0);
    struct Stop {};
    // The tick's exception leaves buildFormatFile unchanged.
    EXPECT_THROW(buildFormatFile(
                     data, "a.zip", [] { throw Stop{}; }, false),
                 Stop);
    // After the throw, no DEFLATE work budget is left installed.
    EXPECT_EQ(deflateWorkBudget(), nullptr);
}

}  // namespace
}  // namespace oxa::format

// Streams of other producers (pigz, zopfli, zip -e, pngcrush, apngasm, qpdf,
// LibreOffice): every embedded stream parses and its recipe rebuilds it byte
// for byte, whether or not the stage keeps it, and the whole file comes back
// through buildFormatFile and readFormatFile with and without "Intensiv".
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_recipe.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_file.h"
#include "media/format/png_recipe.h"
#include "media/format/wrapper_recipe.h"
#include "support/error_message.h"
#include "support/format_scopes.h"

namespace oxa::format {
namespace {

using test::Bytes;
using oxa::test::MinimumGain;
using oxa::test::Refusals;

constexpr char kZipRefusal[] = "ZIP: verschluesselt oder nicht DEFLATE; unveraendert";

// Where a fixture's streams are: the whole file is one stream, or its ZIP
// entries, or its PDF streams.
enum class Layout { gzip, zlib, rawDeflate, png, zipEntries, pdfStreams };

struct Stream {
    std::size_t offset = 0;
    FormatPartKind kind = FormatPartKind::raw;
};

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct Located {
    std::vector<Stream> streams;
    std::vector<Span> refusedEntries;  // encrypted or stored ZIP entries, header included
};

bool zlibHeaderAt(const Bytes& data, std::size_t at) {
    return at + 2 <= data.size() && (data[at] & 0x0F) == 8 && (data[at] >> 4) <= 7 &&
           (data[at] * 256u + data[at + 1]) % 31 == 0;
}

// Walks the local entries from offset 0, as an unzip without the central
// directory would.
void locateZipEntries(const Bytes& data, Located& found) {
    std::size_t at = 0;
    while (at + 30 <= data.size() && loadLE(&data[at], 4) == 0x04034B50) {
        const std::uint64_t flags = loadLE(&data[at + 6], 2);
        const std::uint64_t method = loadLE(&data[at + 8], 2);
        const std::size_t header = 30 + loadLE(&data[at + 26], 2) + loadLE(&data[at + 28], 2);
        const std::size_t body = at + header;
        if ((flags & 0x41) != 0 || method != 8) {
            // zip -e writes the sizes into the header and a descriptor behind the data.
            std::size_t end = body + loadLE(&data[at + 18], 4);
            if ((flags & 8) != 0) end += loadLE(&data[end], 4) == 0x08074B50 ? 16 : 12;
            found.refusedEntries.push_back({at, end});
            at = end;
            continue;
        }
        found.streams.push_back({body, FormatPartKind::deflate});
        at = body + analyzeDeflateStream(std::span(data).subspan(body), {}).compressedLength;
        if ((flags & 8) != 0) at += loadLE(&data[at], 4) == 0x08074B50 ? 16 : 12;
    }
}

// Every zlib header right behind "stream" and LF or CR LF.
void locatePdfStreams(const Bytes& data, Located& found) {
    for (std::size_t at = 0; at + 7 <= data.size(); ++at) {
        if (std::memcmp(&data[at], "stream", 6) != 0) continue;
        std::size_t body = at + 6;
        if (data[body] == '\r') ++body;
        if (body < data.size() && data[body] == '\n') ++body;
        if (body != at + 6 && zlibHeaderAt(data, body)) found.streams.push_back({body, FormatPartKind::zlib});
    }
}

Located locate(const Bytes& data, Layout layout) {
    Located found;
    switch (layout) {
        case Layout::gzip:
            found.streams.push_back({0, FormatPartKind::gzip});
            break;
        case Layout::zlib:
            found.streams.push_back({0, FormatPartKind::zlib});
            break;
        case Layout::rawDeflate:
            found.streams.push_back({0, FormatPartKind::deflate});
            break;
        case Layout::png:
            found.streams.push_back({0, FormatPartKind::png});
            break;
        case Layout::zipEntries:
            locateZipEntries(data, found);
            break;
        case Layout::pdfStreams:
            locatePdfStreams(data, found);
            break;
    }
    return found;
}

FormatCandidate encode(std::span<const std::uint8_t> rest, FormatPartKind kind, bool strong) {
    switch (kind) {
        case FormatPartKind::gzip:
            return encodeWrapperRecipe(rest, WrapperForm::gzip, {}, strong);
        case FormatPartKind::zlib:
            return encodeWrapperRecipe(rest, WrapperForm::zlib, {}, strong);
        case FormatPartKind::png:
            return encodePngRecipe(rest, {}, strong);
        default: {
            const DeflateAnalysis analysis = analyzeDeflateStream(rest, {});
            return {FormatPartKind::deflate, encodeDeflateRecipe(analysis, {}, strong), analysis.compressedLength};
        }
    }
}

struct Part {
    FormatPartKind kind;
    std::size_t offset;
    std::size_t length;
};

// The parts of a format file with the input offset each one yields.
std::vector<Part> partsOf(const Bytes& file) {
    std::vector<Part> parts;
    std::size_t at = kFormatFileHeadBytes;
    std::size_t offset = 0;
    for (std::uint64_t p = 0, n = loadLE(&file[12], 4); p < n; ++p) {
        const std::size_t source = loadLE(&file[at + 1], 4);
        parts.push_back({static_cast<FormatPartKind>(file[at]), offset, source});
        offset += source;
        at += kFormatPartHeadBytes + loadLE(&file[at + 5], 4);
    }
    return parts;
}

// The block types and stored lengths of a DEFLATE analysis, read back from
// its header stream (bit count, header bits, u32 count per block).
struct BlockCounts {
    std::uint32_t blocks = 0;
    std::uint32_t emptyStored = 0;
};
BlockCounts blockCountsOf(const DeflateAnalysis& analysis) {
    BlockCounts counts;
    advanced::Cursor cursor(analysis.headers);
    for (std::uint32_t b = 0; b < analysis.blockCount; ++b) {
        const std::uint64_t bits = readVarint(cursor);
        const std::uint8_t* header = takeBytes(cursor, (bits + 7) / 8);
        const std::uint64_t count = readLE(cursor, 4);
        ++counts.blocks;
        if (((header[0] >> 1) & 3) == 0 && count == 0) ++counts.emptyStored;
    }
    return counts;
}

// The chunks of this type in a PNG.
std::size_t chunksOf(const Bytes& png, const char* type) {
    std::size_t n = 0;
    for (std::size_t at = 8; at + 8 <= png.size();) {
        n += std::memcmp(&png[at + 4], type, 4) == 0;
        at += 12 + ((std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                    (std::size_t{png[at + 2]} << 8) | png[at + 3]);
    }
    return n;
}

struct Row {
    const char* name;
    Layout layout;
    std::size_t streams;         // streams located in the file, each rebuilt by its recipe
    std::size_t refusedEntries;  // ZIP entries the stage must leave raw
    // Candidates tried without and with "Intensiv" ("Tempo / Mindestnutzen"
    // on): without it, after eight misses only every 32nd is tried.
    std::uint64_t candidates;
    std::uint64_t intensiveCandidates;
    std::uint64_t recoded;  // without "Intensiv"
    std::uint64_t refusals;  // candidate refusals, all kZipRefusal
    std::function<void(const Bytes& data, const Located& found, const FormatResult& kept)> check;
};

TEST(FormatProducers, EveryStreamRebuildsAndEveryFileRoundTrips) {
    const MinimumGain gain(true);
    const std::vector<Row> rows = {
        // pigz --independent: four 32 KiB pieces, each of the first three
        // closed by two empty stored blocks; one member, one recipe over all
        // blocks.
        {"pigz_independent.gz", Layout::gzip, 1, 0, 1, 1, 0, 0,
         [](const Bytes& data, const Located&, const FormatResult&) {
             const BlockCounts counts = blockCountsOf(analyzeDeflateStream(std::span(data).subspan(10), {}));
             EXPECT_GE(counts.blocks, 4u);
             EXPECT_EQ(counts.emptyStored, 6u);
         }},
        {"pigz_zopfli_independent.gz", Layout::gzip, 1, 0, 1, 1, 0, 0,
         [](const Bytes& data, const Located&, const FormatResult&) {
             const BlockCounts counts = blockCountsOf(analyzeDeflateStream(std::span(data).subspan(10), {}));
             EXPECT_GE(counts.blocks, 4u);
             EXPECT_EQ(counts.emptyStored, 6u);
         }},
        {"zopfli.gz", Layout::gzip, 1, 0, 1, 1, 0, 0, {}},
        {"zopfli.zz", Layout::zlib, 1, 0, 1, 1, 0, 0, {}},
        {"zopfli.deflate", Layout::rawDeflate, 1, 0, 1, 1, 0, 0, {}},
        // zip -e: the deflated and the stored encrypted entry are refused
        // and stay inside raw parts; the plain entry behind them is recoded.
        {"zip_encrypted.zip", Layout::zipEntries, 1, 2, 1, 1, 1, 2,
         [](const Bytes& data, const Located& found, const FormatResult& kept) {
             ASSERT_FALSE(kept.data.empty());
             const std::vector<Part> parts = partsOf(kept.data);
             for (const Span& entry : found.refusedEntries) {
                 bool insideRaw = false;
                 for (const Part& p : parts)
                     insideRaw = insideRaw || (p.kind == FormatPartKind::raw && p.offset <= entry.begin &&
                                               entry.end <= p.offset + p.length);
                 EXPECT_TRUE(insideRaw) << entry.begin;
             }
             std::size_t recipes = 0;
             for (const Part& p : parts) {
                 if (p.kind == FormatPartKind::raw) continue;
                 ++recipes;
                 EXPECT_EQ(p.kind, FormatPartKind::deflate);
                 EXPECT_EQ(p.offset, found.streams[0].offset);
             }
             EXPECT_EQ(recipes, 1u);
             EXPECT_LT(found.refusedEntries.back().end, data.size());
         }},
        // pngcrush -max 1024: the zlib stream is cut into five IDATs.
        {"crushed_split_idat.png", Layout::png, 1, 0, 1, 1, 0, 0,
         [](const Bytes& data, const Located&, const FormatResult&) {
             EXPECT_EQ(chunksOf(data, "IDAT"), 5u);
         }},
        // apngasm: the first frame in IDAT, two more in fdAT chunks, which
        // stay in the skeleton; the recipe covers the file to IEND.
        {"animated.png", Layout::png, 1, 0, 1, 1, 0, 0,
         [](const Bytes& data, const Located&, const FormatResult&) {
             EXPECT_EQ(chunksOf(data, "fdAT"), 2u);
             EXPECT_EQ(encodePngRecipe(data, {}, false).length, data.size());
         }},
        {"qpdf_object_streams.pdf", Layout::pdfStreams, 5, 0, 5, 5, 0, 0, {}},
        {"qpdf_recompressed.pdf", Layout::pdfStreams, 3, 0, 3, 3, 0, 0, {}},
        // ODT: the stored mimetype and seven empty stored folder entries
        // come first and are refused; as eight misses in a row they leave
        // the six deflated entries behind them to the sampling, which tries
        // none of them without "Intensiv".
        {"writer.odt", Layout::zipEntries, 6, 8, 0, 6, 0, 8, {}},
        // DOCX and XLSX: nine deflated entries; the ninth follows eight misses.
        {"writer.docx", Layout::zipEntries, 9, 0, 8, 9, 0, 0, {}},
        {"calc.xlsx", Layout::zipEntries, 9, 0, 8, 9, 0, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes data = test::readFixture(row.name);
        const Located found = locate(data, row.layout);
        EXPECT_EQ(found.streams.size(), row.streams);
        EXPECT_EQ(found.refusedEntries.size(), row.refusedEntries);
        for (const Stream& stream : found.streams) {
            const std::span<const std::uint8_t> rest = std::span(data).subspan(stream.offset);
            for (const bool strong : {false, true}) {
                const FormatCandidate candidate = encode(rest, stream.kind, strong);
                ASSERT_EQ(candidate.kind, stream.kind);
                ASSERT_LE(candidate.length, rest.size());
                const Bytes rebuilt = decodeFormatRecipe(candidate.kind, candidate.recipe, {}, candidate.length);
                EXPECT_TRUE(rebuilt == Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(candidate.length)))
                    << "stream at " << stream.offset;
            }
        }
        FormatResult kept;
        for (const bool intensive : {false, true}) {
            const Refusals refusals;
            const FormatResult r = buildFormatFile(data, row.name, {}, intensive);
            const std::uint64_t candidates = intensive ? row.intensiveCandidates : row.candidates;
            EXPECT_EQ(r.candidates, candidates);
            EXPECT_EQ(r.skipped + r.recoded, candidates + row.refusals);
            EXPECT_EQ(refusals.messages, std::vector<std::string>(row.refusals, kZipRefusal));
            if (!intensive) {
                EXPECT_EQ(r.recoded, row.recoded);
                kept = r;
            }
            EXPECT_GE(r.recoded, row.recoded);  // "Intensiv" never keeps less here
            EXPECT_EQ(r.data.empty(), r.recoded == 0);
            if (!r.data.empty()) {
                std::uint64_t recoded = 0;
                EXPECT_TRUE(readFormatFile(r.data, data.size(), {}, &recoded) == data);
                EXPECT_EQ(recoded, r.recoded);
                EXPECT_EQ(r.saved, data.size() - r.data.size());
            }
        }
        if (row.check) row.check(data, found, kept);
    }
}

}  // namespace
}  // namespace oxa::format

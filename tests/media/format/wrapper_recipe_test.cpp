// The gzip and zlib wrapper recipe: members with every header flag, the
// window check of zlib, and one row per refusal of encoder and decoder.
#include "media/format/wrapper_recipe.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/checksums.h"
#include "media/format/deflate_test_streams.h"
#include "support/error_message.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;

// Encodes with no tick callback and false as the last argument, as every test in this file does.
FormatCandidate encode(const Bytes& input, WrapperForm form) {
    return encodeWrapperRecipe(input, form, {}, false);
}

// The decoder gets the candidate's own length as the expected rebuilt size.
Bytes roundTrip(const Bytes& input, WrapperForm form) {
    const FormatCandidate c = encode(input, form);
    return decodeWrapperRecipe(c.recipe, form, {}, c.length);
}

// The zlib Adler-32 trailer is big-endian, while the gzip CRC and ISIZE below use appendLE.
void appendBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A gzip member: the fixed header with the given flags, then the optional
// fields the flags ask for, a raw DEFLATE body and the trailer.
Bytes gzipMember(std::uint8_t flags, const Bytes& data, const Bytes& name = {}, bool goodHeaderCrc = true) {
    // gzip magic 0x1F 0x8B, method 8 (DEFLATE), the flags byte, four MTIME bytes, XFL 0 and OS 3,
    // for 10 fixed bytes.
    Bytes out = {0x1F, 0x8B, 0x08, flags, 1, 2, 3, 4, 0, 3};
    // Flag 4 (FEXTRA) adds a length-prefixed extra field.
    if (flags & 4) {
        const std::uint8_t extra[] = {5, 0, 'A', 'B', 1, 0, 'z'};  // XLEN 5, one subfield
        for (const std::uint8_t b : extra) out.push_back(b);
    }
    // Flag 8 (FNAME) adds a zero-terminated name.
    if (flags & 8) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
    }
    if (flags & 16) {
        // sizeof includes the terminating zero, so flag 16 (FCOMMENT) adds 10 bytes.
        const char comment[] = "Kommentar";
        out.insert(out.end(), comment, comment + sizeof comment);
    }
    if (flags & 2) {
        // Flag 2 (FHCRC) stores the low 16 bits of the CRC-32 over all header bytes so far,
        // little-endian. A bad CRC flips its lowest bit.
        const std::uint32_t crc = crc32Of(out) ^ (goodHeaderCrc ? 0 : 1);
        out.push_back(static_cast<std::uint8_t>(crc));
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    // Negative window bits give a raw DEFLATE body with no zlib wrapping.
    const Bytes body = test::zlibCompress(data, 1, Z_HUFFMAN_ONLY, -15);
    out.insert(out.end(), body.begin(), body.end());
    // The trailer is the CRC-32 of the uncompressed data, then its size, both as 4 little-endian
    // bytes.
    appendLE(out, crc32Of(data), 4);
    appendLE(out, data.size(), 4);
    return out;
}

// A zlib stream with the given window value whose body was made with the full window.
Bytes zlibWithWindowValue(unsigned windowValue, const Bytes& data) {
    // The low nibble 8 is the DEFLATE method; the high nibble is the declared window value.
    const std::uint32_t cmf = 0x08 | (windowValue << 4);
    std::uint32_t flg = 0;
    while ((cmf * 256 + flg) % 31 != 0) ++flg;
    Bytes out = {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
    // The body always uses the full window, so its match distances can exceed a smaller declared
    // window.
    const Bytes body = test::zlibCompress(data, 9, Z_DEFAULT_STRATEGY, -15);
    out.insert(out.end(), body.begin(), body.end());
    // Adler-32 starts from 1.
    appendBE32(out, adler32Update(1, data));
    return out;
}

TEST(WrapperRecipe, GzipMemberWithEveryFlagIsCoveredWholeWithItsHeaderVerbatim) {
    const Bytes member = gzipMember(2 | 4 | 8 | 16, test::sampleText(5000), {'n', '.', 't', 'x', 't'});
    const FormatCandidate c = encode(member, WrapperForm::gzip);
    EXPECT_EQ(c.kind, FormatPartKind::gzip);
    EXPECT_EQ(c.length, member.size());
    const std::uint64_t headerBytes = loadLE(c.recipe.data() + 1, 4);
    // 10 fixed bytes, plus 7 extra bytes (2 XLEN and 5 of subfield), plus 6 for "n.txt" and its
    // zero, plus 10 comment bytes and 2 header CRC bytes, make 35.
    EXPECT_EQ(headerBytes, 10u + 7 + 6 + 10 + 2);
    // The recipe's u32 header length is at offset 1, and the 35 header bytes follow verbatim from
    // offset 5.
    EXPECT_TRUE(std::equal(member.begin(), member.begin() + 35, c.recipe.begin() + 5));
    EXPECT_EQ(decodeWrapperRecipe(c.recipe, WrapperForm::gzip, {}, c.length), member);

    const Bytes fixture = test::readFixture("gzip_all_flags.gz");
    EXPECT_EQ(roundTrip(fixture, WrapperForm::gzip), fixture);
}

TEST(WrapperRecipe, FirstOfTwoMembersEndsAtItsTrailer) {
    const Bytes first = test::readFixture("text_gzip9.gz");
    Bytes two = first;
    const Bytes second = test::readFixture("text_gzip1.gz");
    two.insert(two.end(), second.begin(), second.end());
    // Encoding the two members glued together covers only the first member.
    EXPECT_EQ(encode(two, WrapperForm::gzip).length, first.size());
}

TEST(WrapperRecipe, ZlibWindowBoundsTheMatchDistances) {
    Bytes noise(300);
    std::uint32_t state = 5;
    for (auto& b : noise) b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    // The copy repeats the first 300 bytes, so the body holds matches 300 bytes back.
    noise.insert(noise.end(), noise.begin(), noise.end());  // matches 300 bytes back
    // Window value 0 declares a window smaller than the 300-byte distance and is refused. Value 7
    // is wide enough and round-trips.
    EXPECT_EQ(messageOf<Unsupported>([&] { encode(zlibWithWindowValue(0, noise), WrapperForm::zlib); }),
              "zlib: Kopierabstand groesser als angegebenes Fenster");
    const Bytes wide = zlibWithWindowValue(7, noise);
    EXPECT_EQ(roundTrip(wide, WrapperForm::zlib), wide);
    // Every window value zlib writes, and the fixture of fixed blocks.
    for (const int window : {9, 10, 12, 15}) {
        // Positive window bits make zlib write that window value into the header.
        const Bytes stream = test::zlibCompress(test::sampleText(20000), 1, Z_HUFFMAN_ONLY, window);
        EXPECT_EQ(roundTrip(stream, WrapperForm::zlib), stream);
    }
    const Bytes fixed = test::readFixture("zlib_fixed.zz");
    EXPECT_EQ(roundTrip(fixed, WrapperForm::zlib), fixed);
}

TEST(WrapperRecipe, HeaderWrittenByTheEncoderButRefusedByTheReaderAboveOneMebibyte) {
    // The name's zero byte stands at offset 1 MiB, the last the scan accepts;
    // with the header CRC the header is 1 MiB + 3 bytes.
    const Bytes name(kMaxWrapperHeaderBytes - 10, 'n');
    const Bytes member = gzipMember(2 | 8, test::sampleText(2000), name);
    const FormatCandidate c = encode(member, WrapperForm::gzip);
    EXPECT_EQ(loadLE(c.recipe.data() + 1, 4), kMaxWrapperHeaderBytes + 3);
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeWrapperRecipe(c.recipe, WrapperForm::gzip, {}, c.length); }),
              "DEFLATE: Wrapperheaderlimit");
    // One more name byte moves the zero past the scan limit, so here the encoder itself refuses.
    const Bytes longer = gzipMember(8, test::sampleText(2000), Bytes(kMaxWrapperHeaderBytes - 9, 'n'));
    EXPECT_EQ(messageOf<Unsupported>([&] { encode(longer, WrapperForm::gzip); }), "gzip: Headerlimit");
}

TEST(WrapperRecipe, EncoderRefusalTable) {
    const Bytes data = test::sampleText(3000);
    const Bytes zlib = test::zlibCompress(data, 1, Z_HUFFMAN_ONLY, 15);
    const Bytes gzip = gzipMember(0, data);
    // Both helpers take the bytes by value and return a changed copy, so zlib and gzip stay intact
    // for the later rows.
    const auto changed = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    const auto cut = [](Bytes b, std::size_t bytes) {
        b.resize(bytes);
        return b;
    };
    struct Row {
        WrapperForm form;
        Bytes input;
        const char* message;
    };
    // zlib rows: a single byte, method 7, the 0x78 0x9D check failing mod 31, and 0x78 0xBB, which
    // passes the check but sets the dictionary bit. Then header only, a cut trailer and a flipped
    // Adler byte.
    const std::vector<Row> rows = {
        {WrapperForm::zlib, {0x78}, "zlib: Header fehlt"},
        {WrapperForm::zlib, {0x77, 0x9C, 0, 0}, "zlib: Header fehlt"},
        {WrapperForm::zlib, {0x88, 0x1C, 0, 0}, "zlib: Header fehlt"},  // window value 8
        {WrapperForm::zlib, {0x78, 0x9D, 0, 0}, "zlib: Header fehlt"},
        {WrapperForm::zlib, {0x78, 0xBB, 0, 0}, "zlib: externes Preset-Woerterbuch bleibt roh"},
        {WrapperForm::zlib, {0x78, 0x9C}, "DEFLATE: Nutzdaten fehlen"},
        {WrapperForm::zlib, cut(zlib, zlib.size() - 1), "DEFLATE: Wrapperabschluss fehlt"},
        {WrapperForm::zlib, changed(zlib, zlib.size() - 1, zlib.back() ^ 1), "zlib: Adler32 stimmt nicht"},
        {WrapperForm::gzip, cut(gzip, 9), "gzip: Header fehlt"},
        {WrapperForm::gzip, changed(gzip, 2, 7), "gzip: Header fehlt"},
        {WrapperForm::gzip, changed(gzip, 3, 0x20), "gzip: reservierte Flags"},
        {WrapperForm::gzip, {0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 3, 9}, "gzip: Extra-Laenge fehlt"},
        {WrapperForm::gzip,
         {0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 3, 9, 0, 1, 2},
         "gzip: Extra abgeschnitten"},
        {WrapperForm::gzip, {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3}, "gzip: Headerstring abgeschnitten"},
        {WrapperForm::gzip,
         {0x1F, 0x8B, 0x08, 0x10, 0, 0, 0, 0, 0, 3, 'a', 'b'},
         "gzip: Headerstring abgeschnitten"},
        {WrapperForm::gzip, {0x1F, 0x8B, 0x08, 0x02, 0, 0, 0, 0, 0, 3, 0}, "gzip: Header-CRC"},
        {WrapperForm::gzip, gzipMember(2, data, {}, false), "gzip: Header-CRC"},
        {WrapperForm::gzip, cut(gzip, 10), "DEFLATE: Nutzdaten fehlen"},
        {WrapperForm::gzip, cut(gzip, gzip.size() - 1), "DEFLATE: Wrapperabschluss fehlt"},
        {WrapperForm::gzip, changed(gzip, gzip.size() - 8, gzip[gzip.size() - 8] ^ 1),
         "gzip: CRC/ISIZE stimmt nicht"},
        {WrapperForm::gzip, changed(gzip, gzip.size() - 1, 1), "gzip: CRC/ISIZE stimmt nicht"},
        {WrapperForm::gzip, changed(gzip, 10, 0x07), "DEFLATE: reservierter Blocktyp"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(messageOf<Unsupported>([&] { encode(row.input, row.form); }), row.message) << row.message;
}

TEST(WrapperRecipe, DecoderRefusalTable) {
    const Bytes zlib = test::zlibCompress(test::sampleText(3000), 1, Z_HUFFMAN_ONLY, 15);
    const FormatCandidate c = encode(zlib, WrapperForm::zlib);
    struct Row {
        std::function<void(Bytes&)> change;
        const char* message;
        std::uint64_t expected;
    };
    // The rows empty or cut the recipe, change the version, set header lengths of 1 and above the
    // limit, and set the byte at offset 7, after the two zlib header bytes, to 8. Two rows keep
    // the recipe and pass a wrong expected size.
    const std::vector<Row> rows = {
        {[](Bytes& r) { r.clear(); }, kTruncatedStreamMessage, c.length},
        {[](Bytes& r) { r[0] = 2; }, "DEFLATE: Wrapperrezeptversion", c.length},
        {[](Bytes& r) { r.resize(4); }, kTruncatedStreamMessage, c.length},
        {[](Bytes& r) { storeLE(r.data() + 1, 1, 4); }, "DEFLATE: Wrapperheaderlimit", c.length},
        {[](Bytes& r) { storeLE(r.data() + 1, kMaxWrapperHeaderBytes + 1, 4); },
         "DEFLATE: Wrapperheaderlimit", c.length},
        {[](Bytes& r) { r.resize(6); }, kTruncatedStreamMessage, c.length},
        {[](Bytes& r) { r.resize(7); }, kTruncatedStreamMessage, c.length},
        {[](Bytes& r) { r[7] = 8; }, "DEFLATE: Wrapperabschlusslaenge", c.length},
        {[](Bytes& r) { r.resize(10); }, kTruncatedStreamMessage, c.length},
        {[](Bytes&) {}, kWrongRebuiltSizeMessage, c.length + 1},
        {[](Bytes&) {}, kWrongRebuiltSizeMessage, 6},
        {[](Bytes& r) { r.resize(12); }, kTruncatedStreamMessage, c.length},
    };
    for (const Row& row : rows) {
        Bytes recipe = c.recipe;
        row.change(recipe);
        // Untyped messageOf, because the truncation rows may throw errors other than Unsupported.
        EXPECT_EQ(messageOf([&] { decodeWrapperRecipe(recipe, WrapperForm::zlib, {}, row.expected); }),
                  row.message)
            << row.message;
    }
    // Reading this zlib recipe as gzip is refused on the trailer length, as with the offset-7 row.
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeWrapperRecipe(c.recipe, WrapperForm::gzip, {}, c.length); }),
              "DEFLATE: Wrapperabschlusslaenge");
}

}  // namespace
}  // namespace oxa::format

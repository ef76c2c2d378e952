// Byte-built audio, image and text files for the special-stage tests: each
// builder takes a field struct whose defaults give a valid file, so a test
// row changes one field to show one refusal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oxa::special::test {

using Bytes = std::vector<std::uint8_t>;

// Appends the n low bytes of value, least significant first: putLE(out, 0x1234, 2) gives 34 12.
inline void putLE(Bytes& out, std::uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Appends the same bytes most significant first: 0x1234 with n = 2 gives 12 34.
inline void putBE(Bytes& out, std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Reads exactly 4 characters from tag and appends them.
inline void putTag(Bytes& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
// Fills n repeatable bytes: byte i is (7i + seed + i / 32) mod 256, so seed 1 starts 1, 8, 15, ...
inline void putPattern(Bytes& out, std::size_t n, std::uint32_t seed) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>((i * 7 + seed + (i >> 5)) & 0xFF));
}

// ---- WAV ------------------------------------------------------------------

struct WavFields {
    std::uint16_t formatTag = 1;
    std::uint16_t channels = 2;
    std::uint32_t sampleRate = 44100;
    std::int32_t blockAlign = -1;  // -1: bits / 8 x channels
    std::uint16_t bits = 16;
    std::uint32_t formatSize = 16;  // 40 for extensible
    // Written only when formatSize is at least 18.
    std::uint16_t extensionSize = 22;
    std::uint16_t validBits = 0;  // 0: bits
    bool floatSubFormat = false;
    // One data chunk per entry, in order, each with the next pattern seed; an empty list writes no
    // data chunk.
    std::vector<std::uint32_t> dataSizes{400};
    // Added to the true body size in the RIFF head, to build files whose RIFF length disagrees
    // with their contents.
    std::int64_t riffLengthDelta = 0;
    // When set, the whole fmt chunk is written a second time.
    bool secondFormat = false;
    std::uint32_t trailingChunkBytes = 0;  // a "LIST" chunk behind the data
};

// Builds the body from "WAVE" on, then prefixes "RIFF" and a length of body.size() +
// riffLengthDelta. With the defaults the body is 4 + 24 (fmt) + 8 + 400 (data) = 436 bytes, a
// 444-byte file whose header before the samples is 44 bytes.
inline Bytes wavFile(const WavFields& f) {
    Bytes body;
    putTag(body, "WAVE");
    auto format = [&] {
        putTag(body, "fmt ");
        putLE(body, f.formatSize, 4);
        // start marks the first byte after the fmt size field, so the padding loop below fills the
        // chunk up to formatSize.
        const std::size_t start = body.size();
        putLE(body, f.formatTag, 2);                       // format tag
        putLE(body, f.channels, 2);                        // channels
        putLE(body, f.sampleRate, 4);                      // sample rate
        // With the defaults, 44100 x 16 / 8 x 2 = 176,400.
        putLE(body, std::uint64_t{f.sampleRate} * f.bits / 8 * f.channels, 4);  // bytes per second
        putLE(body, f.blockAlign < 0 ? f.bits / 8 * f.channels : f.blockAlign, 2);  // block align
        putLE(body, f.bits, 2);                            // bits per sample
        if (f.formatSize >= 18) putLE(body, f.extensionSize, 2);
        if (f.formatSize >= 20) putLE(body, f.validBits ? f.validBits : f.bits, 2);
        if (f.formatSize >= 24) putLE(body, 3, 4);         // channel mask
        if (f.formatSize >= 40) {
            // Only the first of these 16 bytes depends on floatSubFormat (3 or 1); the rest are
            // fixed.
            const std::uint8_t guid[16] = {static_cast<std::uint8_t>(f.floatSubFormat ? 3 : 1), 0, 0, 0, 0, 0, 0x10, 0,
                                           0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            body.insert(body.end(), guid, guid + 16);
        }
        while (body.size() - start < f.formatSize) body.push_back(0);
    };
    format();
    if (f.secondFormat) format();
    std::uint32_t seed = 1;
    for (std::uint32_t size : f.dataSizes) {
        putTag(body, "data");
        putLE(body, size, 4);
        putPattern(body, size, seed++);
        // Chunks are padded to even length; the pad byte is not counted in the chunk size.
        if (size & 1) body.push_back(0);
    }
    if (f.trailingChunkBytes) {
        putTag(body, "LIST");
        putLE(body, f.trailingChunkBytes, 4);
        putPattern(body, f.trailingChunkBytes, 99);
        if (f.trailingChunkBytes & 1) body.push_back(0);
    }
    Bytes out;
    putTag(out, "RIFF");
    putLE(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(body.size()) + f.riffLengthDelta), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- AIFF / AIFF-C ---------------------------------------------------------

struct AiffFields {
    bool aiffc = false;
    const char* compression = "NONE";
    std::uint16_t channels = 2;
    std::uint32_t frames = 100;
    std::uint16_t bits = 16;
    std::uint32_t commSize = 18;  // 22 + name for AIFF-C
    // Written as the SSND offset field and followed by that many 0xCC bytes before the samples.
    std::uint32_t dataOffset = 0;
    std::int64_t ssndExtra = 0;  // bytes behind the samples in SSND (negative: fewer)
    // False leaves the COMM chunk out entirely.
    bool withComm = true;
    // False leaves the SSND chunk out entirely.
    bool withSsnd = true;
};

// Everything is big-endian, and FORM's size is the body length including pad bytes.
inline Bytes aiffFile(const AiffFields& f) {
    Bytes body;
    putTag(body, f.aiffc ? "AIFC" : "AIFF");
    if (f.withComm) {
        putTag(body, "COMM");
        putBE(body, f.commSize, 4);
        const std::size_t start = body.size();
        putBE(body, f.channels, 2);  // channels
        putBE(body, f.frames, 4);    // sample frames
        putBE(body, f.bits, 2);      // sample size
        const std::uint8_t rate[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};  // 44100 as 80-bit float
        body.insert(body.end(), rate, rate + 10);
        if (f.commSize >= 22) putTag(body, f.compression);
        while (body.size() - start < f.commSize) body.push_back(0);
        // Pad byte for an odd commSize, outside the counted size.
        if (f.commSize & 1) body.push_back(0);
    }
    if (f.withSsnd) {
        // Sample bytes: 16 / 8 x 100 x 2 = 400 with the defaults, so the SSND size is 408.
        const std::int64_t samples = std::int64_t{f.bits} / 8 * f.frames * f.channels;
        const std::uint64_t size = static_cast<std::uint64_t>(8 + f.dataOffset + samples + f.ssndExtra);
        putTag(body, "SSND");
        putBE(body, size, 4);
        const std::size_t start = body.size();
        putBE(body, f.dataOffset, 4);  // data offset
        putBE(body, 0, 4);             // block size
        body.insert(body.end(), f.dataOffset, 0xCC);
        // A size below 8 cuts the body back, so the chunk holds only size bytes of the offset and
        // block-size fields.
        if (size < 8) body.resize(start + size);
        // Pattern bytes fill what remains after the two 4-byte fields and the offset bytes; a
        // negative ssndExtra shortens it.
        if (size >= 8 + f.dataOffset) putPattern(body, size - 8 - f.dataOffset, 5);
        if (size & 1) body.push_back(0);
    }
    Bytes out;
    putTag(out, "FORM");
    putBE(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- BMP ------------------------------------------------------------------

struct BmpFields {
    std::int32_t width = 5;
    std::int32_t height = 3;
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    std::uint16_t planes = 1;
    std::uint32_t dibSize = 40;
    std::uint32_t coloursUsed = 0;
    // Changes only the pixel offset written in the header; the palette and pixels stay where they
    // are.
    std::int64_t pixelOffsetDelta = 0;
    // Added to the pixel byte count, which changes the bytes written as well as the file and image
    // sizes in the header.
    std::int64_t pixelBytesDelta = 0;
};

// Row bytes rounded up to a multiple of 4: width 5 at 24 bits gives (120 + 31) / 32 x 4 = 16.
inline std::uint64_t bmpStride(const BmpFields& f) { return (std::uint64_t(f.width) * f.bits + 31) / 32 * 4; }

// With the defaults: pixel offset 54, 16 x 3 = 48 pixel bytes and a 102-byte file.
inline Bytes bmpFile(const BmpFields& f) {
    // Only 8-bit images get a palette, 4 bytes per colour, with 256 colours unless coloursUsed is
    // set.
    const std::uint64_t palette = f.bits == 8 ? 4 * (f.coloursUsed ? f.coloursUsed : 256) : 0;
    const std::uint64_t pixelOffset = 14 + f.dibSize + palette;
    // A negative height writes the same number of rows; only the sign in the header differs.
    const std::uint64_t rows = f.height < 0 ? std::uint64_t(-std::int64_t(f.height)) : std::uint64_t(f.height);
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::int64_t(bmpStride(f) * rows) + f.pixelBytesDelta);
    Bytes out{'B', 'M'};
    putLE(out, pixelOffset + pixels, 4);  // file size
    putLE(out, 0, 4);                     // reserved
    putLE(out, static_cast<std::uint64_t>(std::int64_t(pixelOffset) + f.pixelOffsetDelta), 4);  // pixel offset
    putLE(out, f.dibSize, 4);             // DIB header size
    putLE(out, static_cast<std::uint32_t>(f.width), 4);
    putLE(out, static_cast<std::uint32_t>(f.height), 4);
    putLE(out, f.planes, 2);
    putLE(out, f.bits, 2);
    putLE(out, f.compression, 4);
    putLE(out, pixels, 4);  // image size
    putLE(out, 2835, 4);    // pixels per metre
    putLE(out, 2835, 4);
    putLE(out, f.coloursUsed, 4);
    putLE(out, 0, 4);  // important colours
    // Pads or cuts the header to 14 + dibSize, so a dibSize below 40 drops the later fields.
    out.resize(14 + f.dibSize, 0);
    // Palette bytes count 0, 1, 2, ..., wrapping at 256.
    for (std::uint64_t i = 0; i < palette; ++i) out.push_back(static_cast<std::uint8_t>(i));
    putPattern(out, pixels, 3);
    return out;
}

// ---- TIFF -----------------------------------------------------------------

struct TiffTag {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint32_t> values;
};

struct TiffPage {
    std::vector<TiffTag> tags;  // written in this order; 273 gets the strip offsets
    // Byte length of each strip; the strips' pixel bytes are written before the page's directory.
    std::vector<std::uint32_t> stripBytes;
};

// A classic TIFF: header, then per page the strips' pixel bytes, the
// out-of-line tag values and the directory. Strip offsets (tag 273) are
// filled in; nextOverride replaces the last page's next-directory offset.
inline Bytes tiffFile(const std::vector<TiffPage>& pages, bool bigEndian, std::uint32_t nextOverride = 0) {
    Bytes out;
    // Every multi-byte value follows the chosen byte order.
    auto put = [&](Bytes& b, std::uint64_t v, unsigned n) { bigEndian ? putBE(b, v, n) : putLE(b, v, n); };
    // Overwrites a 4-byte offset already written at position at. It is used for the header's
    // first-directory field and for each next-directory field.
    auto patch = [&](std::size_t at, std::uint64_t v) {
        Bytes tmp;
        put(tmp, v, 4);
        for (int i = 0; i < 4; ++i) out[at + i] = tmp[i];
    };
    out.push_back(bigEndian ? 'M' : 'I');
    out.push_back(bigEndian ? 'M' : 'I');
    put(out, 42, 2);
    // Placeholder for the first directory's offset, patched once that directory's position is
    // known.
    put(out, 0, 4);
    // Position of the next-directory field still to patch; 4 is the header's first-directory
    // field.
    std::size_t nextField = 4;
    std::uint32_t seed = 11;
    for (const TiffPage& page : pages) {
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t bytes : page.stripBytes) {
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            putPattern(out, bytes, seed++);
        }
        std::vector<TiffTag> tags = page.tags;
        for (TiffTag& tag : tags)
            if (tag.tag == 273 && tag.values.empty()) tag.values = offsets;
        std::vector<std::uint32_t> valueAt(tags.size(), 0);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            // Type 3 values take 2 bytes; every other type takes 4.
            const unsigned width = tags[i].type == 3 ? 2 : 4;
            // Values that do not fit in the entry's 4 bytes go out of line, starting at an even
            // offset.
            if (tags[i].values.size() * width > 4) {
                if (out.size() & 1) out.push_back(0);
                valueAt[i] = static_cast<std::uint32_t>(out.size());
                for (std::uint32_t v : tags[i].values) put(out, v, width);
            }
        }
        if (out.size() & 1) out.push_back(0);
        // The previous page's next-directory field, or for the first page the header's field, now
        // points at this directory.
        patch(nextField, out.size());
        put(out, tags.size(), 2);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const unsigned width = tags[i].type == 3 ? 2 : 4;
            put(out, tags[i].tag, 2);
            put(out, tags[i].type, 2);
            put(out, tags[i].values.size(), 4);
            if (tags[i].values.size() * width > 4) {
                put(out, valueAt[i], 4);
            } else {
                // Inline values are left-justified and zero-padded to 4 bytes.
                Bytes field;
                for (std::uint32_t v : tags[i].values) put(field, v, width);
                field.resize(4, 0);
                out.insert(out.end(), field.begin(), field.end());
            }
        }
        // This page's next-directory field; it stays 0 unless a following page or nextOverride
        // patches it.
        nextField = out.size();
        put(out, 0, 4);
    }
    // A nextOverride of 0 means none; the last field is then left at 0.
    if (nextOverride) patch(nextField, nextOverride);
    return out;
}

// One grey (or RGB when samples = 3) page of width x rows in strips of
// rowsPerStrip rows.
inline TiffPage tiffPage(std::uint32_t width, std::uint32_t rows, std::uint32_t rowsPerStrip, std::uint16_t samples = 1,
                         std::uint16_t bits = 8, std::uint32_t compression = 1) {
    TiffPage page;
    // Example: tiffPage(40, 30, 7) has 40-byte rows and strips of 280, 280, 280, 280 and 80 bytes,
    // the last holding the 2 leftover rows.
    const std::uint32_t rowBytes = width * samples * bits / 8;
    for (std::uint32_t row = 0; row < rows; row += rowsPerStrip)
        page.stripBytes.push_back(std::min(rowsPerStrip, rows - row) * rowBytes);
    // The numbers are TIFF baseline tags: width, length, bits per sample (one entry per sample),
    // compression, and photometric (2 for RGB, otherwise 1). Then come strip offsets, left empty
    // for tiffFile, samples per pixel, rows per strip and strip byte counts.
    page.tags = {
        {256, 3, {width}},
        {257, 3, {rows}},
        {258, 3, std::vector<std::uint32_t>(samples, bits)},
        {259, 3, {compression}},
        {262, 3, {samples >= 3 ? 2u : 1u}},
        {273, 4, {}},
        {277, 3, {samples}},
        {278, 4, {rowsPerStrip}},
        {279, 4, page.stripBytes},
    };
    return page;
}

inline TiffTag* findTag(TiffPage& page, std::uint16_t tag) {
    for (TiffTag& t : page.tags)
        if (t.tag == tag) return &t;
    return nullptr;
}

// Copies the characters as bytes, with no terminator.
inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace oxa::special::test

// Shared helpers of the JPEG tests: the fixtures, a recipe taken apart into
// its fields and put together again (for mutations), scan recipes likewise,
// and a small hand-made baseline JPEG whose tables and entropy bits the
// tests choose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_substreams.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/jpeg/jpeg_scan.h"

namespace oxa::format::test {

// Reads a fixture from the jpeg subdirectory through readFixture.
inline Bytes jpegFixture(const std::string& name) { return readFixture("jpeg/" + name); }

// The outer recipe in fields: declared JPEG length, declared scan count, the unpacked skeleton,
// and each scan's offset and recipe bytes.
struct RecipeParts {
    std::uint64_t jpegLength = 0;
    std::uint64_t scanCount = 0;
    Bytes skeleton;
    std::vector<std::uint64_t> offsets;
    std::vector<Bytes> scans;
};

inline RecipeParts splitRecipe(const Bytes& recipe) {
    // Byte 0, the version, is skipped. The length and scan count are 4-byte little-endian fields
    // at offsets 1 and 5.
    RecipeParts parts;
    parts.jpegLength = loadLE(recipe.data() + 1, 4);
    parts.scanCount = loadLE(recipe.data() + 5, 4);
    advanced::Cursor cursor(recipe, kJpegRecipeHeadBytes);
    parts.skeleton = unpackPart(cursor, {}, nullptr);
    // Scan records are read until the cursor ends rather than up to scanCount, so a mutated count
    // does not change what is split.
    while (!cursor.atEnd()) {
        parts.offsets.push_back(readLE(cursor, 4));
        const std::uint64_t length = readLE(cursor, 4);
        const std::uint8_t* bytes = takeBytes(cursor, length);
        parts.scans.emplace_back(bytes, bytes + length);
    }
    return parts;
}

inline Bytes joinRecipe(const RecipeParts& parts) {
    // Header fields are written as stored and not recomputed, so a test can make scanCount
    // disagree with scans. offsets needs at least as many entries as scans.
    Bytes recipe = {kJpegRecipeVersion};
    appendLE(recipe, parts.jpegLength, 4);
    appendLE(recipe, parts.scanCount, 4);
    const Bytes packed = packPart(parts.skeleton, {}, false);
    recipe.insert(recipe.end(), packed.begin(), packed.end());
    for (std::size_t i = 0; i < parts.scans.size(); ++i) {
        appendLE(recipe, parts.offsets[i], 4);
        appendLE(recipe, parts.scans[i].size(), 4);
        recipe.insert(recipe.end(), parts.scans[i].begin(), parts.scans[i].end());
    }
    return recipe;
}

// A scan recipe in fields: declared segment length, symbol count and side-entry count, the
// arithmetic-coded payload, and the unpacked side stream.
struct ScanParts {
    std::uint64_t length = 0;
    std::uint64_t symbols = 0;
    std::uint64_t entries = 0;
    Bytes payload;
    Bytes side;
};

inline ScanParts splitScan(const Bytes& scan) {
    ScanParts parts;
    // Offset 17 is one version byte plus four 4-byte fields. The side stream's packed part follows
    // the payload.
    parts.length = loadLE(scan.data() + 1, 4);
    parts.symbols = loadLE(scan.data() + 5, 4);
    parts.entries = loadLE(scan.data() + 9, 4);
    const std::uint64_t payloadBytes = loadLE(scan.data() + 13, 4);
    parts.payload.assign(scan.begin() + 17, scan.begin() + 17 + static_cast<std::ptrdiff_t>(payloadBytes));
    advanced::Cursor cursor(scan, 17 + payloadBytes);
    parts.side = unpackPart(cursor, {}, nullptr);
    return parts;
}

inline Bytes joinScan(const ScanParts& parts) {
    // Length, symbols and entries are written as stored, while the payload size comes from
    // payload.size(), so payload edits keep the header consistent.
    Bytes scan = {kJpegScanRecipeVersion};
    appendLE(scan, parts.length, 4);
    appendLE(scan, parts.symbols, 4);
    appendLE(scan, parts.entries, 4);
    appendLE(scan, parts.payload.size(), 4);
    scan.insert(scan.end(), parts.payload.begin(), parts.payload.end());
    const Bytes packed = packPart(parts.side, {}, false);
    scan.insert(scan.end(), packed.begin(), packed.end());
    return scan;
}

inline Bytes concat(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// A marker segment: FF code, big-endian length, body.
inline Bytes segment(std::uint8_t code, const Bytes& body) {
    // The length counts its own two bytes. A 9-byte body gives 0x00 0x0B.
    Bytes out;
    out.reserve(body.size() + 4);
    out.push_back(0xFF);
    out.push_back(code);
    out.push_back(static_cast<std::uint8_t>((body.size() + 2) >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size() + 2));
    for (const std::uint8_t byte : body) out.push_back(byte);
    return out;
}

// SOF0 of an 8-bit image with components (id, sampling byte, table 0).
inline Bytes sof0(std::uint32_t width, std::uint32_t height, const std::vector<std::pair<int, int>>& components) {
    // The body is precision 8, then height and width big-endian, then the component count.
    Bytes body = {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                  static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                  static_cast<std::uint8_t>(components.size())};
    for (const auto& [id, sampling] : components) {
        body.push_back(static_cast<std::uint8_t>(id));
        body.push_back(static_cast<std::uint8_t>(sampling));
        body.push_back(0);
    }
    return segment(0xC0, body);
}

// One DHT table: class/id byte, the 16 counts, the symbols.
inline Bytes dhtTable(std::uint8_t classAndId, const std::vector<std::vector<std::uint8_t>>& symbolsByLength) {
    // Lengths past the given list count zero codes. For example, {{5}} gives count 1 at length 1,
    // fifteen zeros, then symbol 5.
    Bytes out = {classAndId};
    Bytes symbols;
    for (std::size_t length = 1; length <= 16; ++length) {
        const std::vector<std::uint8_t> none;
        const auto& list = length <= symbolsByLength.size() ? symbolsByLength[length - 1] : none;
        out.push_back(static_cast<std::uint8_t>(list.size()));
        symbols.insert(symbols.end(), list.begin(), list.end());
    }
    out.insert(out.end(), symbols.begin(), symbols.end());
    return out;
}

// SOS of the given (selector, tables byte) pairs with Ss 0, Se 63, A 0.
inline Bytes sos(const std::vector<std::pair<int, int>>& components) {
    // Each tables byte holds the DC table in its high nibble and the AC table in its low nibble.
    Bytes body = {static_cast<std::uint8_t>(components.size())};
    for (const auto& [selector, tables] : components) {
        body.push_back(static_cast<std::uint8_t>(selector));
        body.push_back(static_cast<std::uint8_t>(tables));
    }
    body.insert(body.end(), {0, 63, 0});
    return segment(0xDA, body);
}

// The SOI and EOI markers that open and close every hand-made image.
inline const Bytes kSoi = {0xFF, 0xD8};
inline const Bytes kEoi = {0xFF, 0xD9};

// An 8 x 8 grey image (component 1) with a one-code DC table (dcSymbol coded
// "0") and an AC table of the given codes, followed by data and EOI.
inline Bytes tinyJpeg(const std::vector<std::vector<std::uint8_t>>& acCodes, const Bytes& data,
                      std::uint8_t dcSymbol = 0, std::uint32_t width = 8, std::uint32_t height = 8) {
    // Both tables share one DHT segment: DC class 0, id 0 and AC class 1, id 0. The data goes in
    // as given, with no byte stuffing added.
    return concat({kSoi, sof0(width, height, {{1, 0x11}}),
                   segment(0xC4, concat({dhtTable(0x00, {{dcSymbol}}), dhtTable(0x10, acCodes)})),
                   sos({{1, 0x00}}), data, kEoi});
}

}  // namespace oxa::format::test

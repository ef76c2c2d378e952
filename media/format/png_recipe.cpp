// Chunk CRCs are verified in the one walk over the file; the skeleton is
// packed with the fast coders only, the image data goes through the DEFLATE
// recipe where the strong flag applies.
#include "media/format/png_recipe.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/checksums.h"
#include "media/format/format_substreams.h"
#include "media/format/wrapper_recipe.h"

namespace oxa::format {

namespace {

// Recipe head: a version byte plus four 4-byte fields (PNG length, IDAT count, IDAT bytes, wrapper
// recipe length), 1 + 16 = 17 bytes.
constexpr std::size_t kPngRecipeHeadBytes = 17;
constexpr std::size_t kChunkFrameBytes = 12;  // length, type, CRC
constexpr std::uint32_t kIhdrDataBytes = 13;
constexpr char kAbsentEndMessage[] = "PNG: Abschluss/IDAT fehlt oder Streamlimit";

// PNG chunk lengths and CRCs are big-endian.
std::uint32_t loadBE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Keeps out at or below limit. The test is written as a subtraction, so out.size() + bytes.size()
// cannot overflow.
void appendChecked(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    if (bytes.size() > limit || out.size() > limit - bytes.size())
        throw Unsupported(kFormatBufferLimitMessage);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Where an IDAT payload was cut from the skeleton: the skeleton length just after that chunk's
// length and type, plus the payload length.
struct IdatEntry {
    std::uint32_t skeletonOffset;
    std::uint32_t payloadBytes;
};

}  // namespace

// Walks the chunks once, checking each CRC. It copies non-IDAT chunks whole into the skeleton,
// keeps only the frame of each IDAT chunk there, and collects the IDAT payloads in order.
FormatCandidate encodePngRecipe(std::span<const std::uint8_t> input, const Tick& tick, bool strong) {
    if (input.size() < 8 || std::memcmp(input.data(), kPngSignature, 8) != 0)
        throw Unsupported("PNG: Signatur fehlt");
    std::vector<std::uint8_t> skeleton(kPngSignature, kPngSignature + 8);
    std::vector<std::uint8_t> idat;
    std::vector<IdatEntry> entries;
    std::size_t position = 8;
    // A signature with nothing after it has no chunks and is refused.
    if (position == input.size()) throw Unsupported(kAbsentEndMessage);

    std::uint32_t chunks = 0;
    bool idatRunEnded = false;
    bool ended = false;
    while (!ended) {
        if (position == input.size()) throw Unsupported(kAbsentEndMessage);
        advanced::callTick(tick);
        // Each chunk needs at least its 12 frame bytes before its data length is trusted.
        if (++chunks > kMaxPngChunks || input.size() - position < kChunkFrameBytes)
            throw Unsupported("PNG: Chunklimit/abgeschnitten");
        const std::uint8_t* chunk = input.data() + position;
        const std::uint32_t dataBytes = loadBE32(chunk);
        // The size test subtracts from the bytes left, so a huge length cannot wrap.
        if (dataBytes > kMaxPngBytes || input.size() - position - kChunkFrameBytes < dataBytes)
            throw Unsupported("PNG: Chunkgroesse");
        const std::span<const std::uint8_t> typeAndData(chunk + 4, 4 + std::size_t{dataBytes});
        // The CRC covers the type and data, not the length field.
        if (crc32Of(typeAndData) != loadBE32(chunk + 8 + dataBytes))
            throw Unsupported("PNG: Chunk-CRC stimmt nicht");
        const bool isIhdr = std::memcmp(chunk + 4, "IHDR", 4) == 0;
        // The first chunk must be IHDR with exactly 13 data bytes.
        if (chunks == 1 && (!isIhdr || dataBytes != kIhdrDataBytes)) throw Unsupported("PNG: IHDR fehlt");
        if (chunks > 1 && isIhdr) throw Unsupported("PNG: doppeltes IHDR");
        const std::size_t chunkBytes = kChunkFrameBytes + dataBytes;

        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
            if (idatRunEnded) throw Unsupported("PNG: IDAT nicht zusammenhaengend");
            // The skeleton keeps the IDAT length and type, then the recorded offset, then the CRC;
            // the payload goes to idat.
            appendChecked(skeleton, std::span<const std::uint8_t>(chunk, 8), kMaxPngBytes);
            entries.push_back(IdatEntry{static_cast<std::uint32_t>(skeleton.size()), dataBytes});
            appendChecked(idat, std::span<const std::uint8_t>(chunk + 8, dataBytes), kMaxPngBytes);
            appendChecked(skeleton, std::span<const std::uint8_t>(chunk + 8 + dataBytes, 4), kMaxPngBytes);
        } else {
            // The first non-IDAT chunk after any IDAT closes the run, so a later IDAT is refused.
            if (!entries.empty()) idatRunEnded = true;
            appendChecked(skeleton, std::span<const std::uint8_t>(chunk, chunkBytes), kMaxPngBytes);
            if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
                if (dataBytes != 0) throw Unsupported("PNG: IEND-Laenge");
                ended = true;
            }
        }
        position += chunkBytes;
    }
    // Only the signature-through-IEND length is bounded here; the skeleton and idat buffers were
    // bounded as they grew.
    if (entries.empty() || idat.empty() || position > kMaxPngBytes) throw Unsupported(kAbsentEndMessage);

    // The joined payloads are treated as one zlib stream. zlib.length is how far that stream
    // reached, and any payload bytes after it are stored as the tail.
    const FormatCandidate zlib = encodeWrapperRecipe(idat, WrapperForm::zlib, tick, strong);
    // The skeleton is always packed without OXA-1.
    const std::vector<std::uint8_t> packedSkeleton = packPart(skeleton, tick, false);

    FormatCandidate candidate;
    candidate.kind = FormatPartKind::png;
    candidate.length = position;
    std::vector<std::uint8_t>& recipe = candidate.recipe;
    // Layout: version, PNG length, IDAT count, IDAT bytes, wrapper recipe length and recipe, tail
    // length and tail, packed skeleton, then one 8-byte offset and length pair per IDAT chunk.
    recipe.push_back(kPngRecipeVersion);
    appendLE(recipe, position, 4);
    appendLE(recipe, entries.size(), 4);
    appendLE(recipe, idat.size(), 4);
    appendLE(recipe, zlib.recipe.size(), 4);
    appendChecked(recipe, zlib.recipe, kMaxFormatBufferBytes);
    const std::size_t tailBytes = idat.size() - static_cast<std::size_t>(zlib.length);
    appendLE(recipe, tailBytes, 4);
    appendChecked(recipe, std::span<const std::uint8_t>(idat).subspan(zlib.length), kMaxFormatBufferBytes);
    appendChecked(recipe, packedSkeleton, kMaxFormatBufferBytes);
    for (const IdatEntry& entry : entries) {
        std::uint8_t pair[8];
        storeLE(pair, entry.skeletonOffset, 4);
        storeLE(pair + 4, entry.payloadBytes, 4);
        appendChecked(recipe, pair, kMaxFormatBufferBytes);
    }
    return candidate;
}

// Checks the head limits and the expected length, rebuilds the IDAT bytes and the skeleton, then
// interleaves them using the offset and payload pairs.
std::vector<std::uint8_t> decodePngRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                          std::uint64_t expectedLength) {
    if (recipe.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    if (recipe[0] != kPngRecipeVersion) throw Unsupported("PNG: Rezeptversion");
    if (recipe.size() < kPngRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint64_t pngBytes = loadLE(recipe.data() + 1, 4);
    const std::uint64_t idatCount = loadLE(recipe.data() + 5, 4);
    const std::uint64_t idatBytes = loadLE(recipe.data() + 9, 4);
    const std::uint64_t wrapperBytes = loadLE(recipe.data() + 13, 4);
    if (pngBytes == 0 || pngBytes > kMaxPngBytes || idatCount == 0 || idatCount > kMaxPngChunks ||
        idatBytes > kMaxPngBytes || wrapperBytes == 0 || wrapperBytes > kMaxPngWrapperRecipeBytes)
        throw Unsupported("PNG: Rezeptlimit");
    if (pngBytes != expectedLength) throw Unsupported(kWrongRebuiltSizeMessage);

    advanced::Cursor cursor(recipe, kPngRecipeHeadBytes);
    const std::uint8_t* wrapperData = takeBytes(cursor, wrapperBytes);
    // The tail length stands behind the wrapper recipe, so the zlib stream's
    // length is known before it is rebuilt.
    const std::uint64_t tailBytes = readLE(cursor, 4);
    // The zlib stream must be at least one byte, and the subtraction below cannot wrap.
    if (tailBytes >= idatBytes) throw Unsupported("PNG: IDAT-Restlaenge");
    const std::vector<std::uint8_t> wrapper(wrapperData, wrapperData + wrapperBytes);
    std::vector<std::uint8_t> idat =
        decodeWrapperRecipe(wrapper, WrapperForm::zlib, tick, idatBytes - tailBytes);
    if (idat.size() != idatBytes - tailBytes) throw Unsupported("PNG: IDAT-Restlaenge");
    const std::uint8_t* tail = takeBytes(cursor, tailBytes);
    appendChecked(idat, std::span<const std::uint8_t>(tail, tailBytes), kMaxPngBytes);

    // The skeleton can only be the PNG length less the IDAT bytes, so unpackPart refuses a larger
    // declared skeleton before decoding it.
    std::uint64_t skeletonBudget = pngBytes - std::min(pngBytes, idatBytes);
    const std::vector<std::uint8_t> skeleton = unpackPart(cursor, tick, &skeletonBudget);
    if (skeleton.size() < 8 || std::memcmp(skeleton.data(), kPngSignature, 8) != 0 ||
        skeleton.size() + idatBytes != pngBytes)
        throw Unsupported("PNG: Skelettlaenge");

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(pngBytes));
    std::uint64_t previousOffset = 0;
    std::uint64_t usedIdat = 0;
    // Each step copies the skeleton from the previous offset up to this one, then this chunk's
    // payload. With an 8-byte signature, a 25-byte IHDR chunk and an IDAT frame start, the first
    // offset is 8 + 25 + 8 = 41.
    for (std::uint64_t i = 0; i < idatCount; ++i) {
        advanced::callTick(tick);
        const std::uint64_t offset = readLE(cursor, 4);
        const std::uint64_t payload = readLE(cursor, 4);
        // Offsets may not go backward or past the skeleton, and no payload may take more IDAT
        // bytes than remain.
        if (offset < previousOffset || offset > skeleton.size() || payload > idatBytes - usedIdat)
            throw Unsupported("PNG: Chunkrekonstruktionsgrenze");
        appendChecked(
            out, std::span<const std::uint8_t>(skeleton).subspan(previousOffset, offset - previousOffset),
            pngBytes);
        appendChecked(out, std::span<const std::uint8_t>(idat).subspan(usedIdat, payload), pngBytes);
        previousOffset = offset;
        usedIdat += payload;
    }
    if (usedIdat != idatBytes) throw Unsupported("PNG: IDAT-Liste unvollstaendig");
    // Whatever follows the last offset (the last CRC and the later chunks through IEND) ends the
    // file.
    appendChecked(out, std::span<const std::uint8_t>(skeleton).subspan(previousOffset), pngBytes);
    // The recipe must contain nothing after the last pair.
    expectCursorEnd(cursor);
    return out;
}

}  // namespace oxa::format

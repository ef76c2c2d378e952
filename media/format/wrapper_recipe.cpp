// Header and trailer are not examined again on reading; the rebuilt body is
// held to its own recipe rules and the whole to the caller's comparison.
#include "media/format/wrapper_recipe.h"

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/checksums.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_recipe.h"

namespace oxa::format {

namespace {

constexpr std::uint8_t kGzipFlagHeaderCrc = 0x02;
constexpr std::uint8_t kGzipFlagExtra = 0x04;
constexpr std::uint8_t kGzipFlagName = 0x08;
constexpr std::uint8_t kGzipFlagComment = 0x10;
constexpr std::uint8_t kGzipReservedFlags = 0xE0;
constexpr std::size_t kGzipFixedHeaderBytes = 10;
constexpr std::uint8_t kZlibPresetDictionary = 0x20;

// Needs compression method 8, CINFO at most 7, and CMF*256+FLG divisible by 31. The window is
// 2^(CINFO+8), so CINFO 7 gives 32768.
std::size_t zlibHeaderLength(std::span<const std::uint8_t> input, std::uint64_t& windowBytes) {
    if (input.size() < 2 || (input[0] & 0x0F) != 8 || (input[0] >> 4) > 7 ||
        (std::uint32_t{input[0]} * 256 + input[1]) % 31 != 0)
        throw Unsupported("zlib: Header fehlt");
    if ((input[1] & kZlibPresetDictionary) != 0)
        throw Unsupported("zlib: externes Preset-Woerterbuch bleibt roh");
    windowBytes = std::uint64_t{1} << ((input[0] >> 4) + 8);
    return 2;
}

// Fixed 10 bytes, then the optional extra field with its 2-byte LE length, the zero-terminated
// name and comment, and the 2-byte header CRC, in that order.
std::size_t gzipHeaderLength(std::span<const std::uint8_t> input) {
    if (input.size() < kGzipFixedHeaderBytes || input[0] != 0x1F || input[1] != 0x8B || input[2] != 0x08)
        throw Unsupported("gzip: Header fehlt");
    const std::uint8_t flags = input[3];
    if ((flags & kGzipReservedFlags) != 0) throw Unsupported("gzip: reservierte Flags");
    std::size_t length = kGzipFixedHeaderBytes;
    if ((flags & kGzipFlagExtra) != 0) {
        if (input.size() < 12) throw Unsupported("gzip: Extra-Laenge fehlt");
        const std::size_t extraBytes = input[10] | std::size_t{input[11]} << 8;
        if (input.size() - 12 < extraBytes) throw Unsupported("gzip: Extra abgeschnitten");
        length = 12 + extraBytes;
    }
    for (const std::uint8_t flag : {kGzipFlagName, kGzipFlagComment}) {
        if ((flags & flag) == 0) continue;
        if (length >= input.size()) throw Unsupported("gzip: Headerstring abgeschnitten");
        for (;;) {
            // A name or comment must end within both the input and kMaxWrapperHeaderBytes.
            if (length > kMaxWrapperHeaderBytes) throw Unsupported("gzip: Headerlimit");
            if (length >= input.size()) throw Unsupported("gzip: Headerstring abgeschnitten");
            if (input[length++] == 0) break;
        }
    }
    if ((flags & kGzipFlagHeaderCrc) != 0) {
        // The header CRC is the low 16 bits of CRC-32 over all header bytes before it.
        if (input.size() - length < 2 || (input[length] | std::uint32_t{input[length + 1]} << 8) !=
                                             (crc32Of(input.first(length)) & 0xFFFF))
            throw Unsupported("gzip: Header-CRC");
        length += 2;
    }
    return length;
}

// Bounds out by kMaxFormatBufferBytes, provided out already fits.
void appendChecked(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxFormatBufferBytes - out.size()) throw Unsupported(kFormatBufferLimitMessage);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Finds the header, analyses the DEFLATE data after it, checks the trailer against that analysis,
// then records header, trailer and a DEFLATE recipe.
FormatCandidate encodeWrapperRecipe(std::span<const std::uint8_t> input, WrapperForm form, const Tick& tick,
                                    bool strong) {
    std::uint64_t windowBytes = 0;
    const std::size_t headerBytes =
        form == WrapperForm::zlib ? zlibHeaderLength(input, windowBytes) : gzipHeaderLength(input);
    if (input.size() == headerBytes) throw Unsupported("DEFLATE: Nutzdaten fehlen");
    const DeflateAnalysis analysis = analyzeDeflateStream(input.subspan(headerBytes), tick);
    const std::size_t trailerBytes = wrapperTrailerBytes(form);
    // The part ends right after the trailer; any input bytes beyond it are not counted in
    // candidate.length.
    const std::uint64_t trailerAt = headerBytes + analysis.compressedLength;
    if (input.size() - trailerAt < trailerBytes) throw Unsupported("DEFLATE: Wrapperabschluss fehlt");
    const std::uint8_t* trailer = input.data() + trailerAt;
    if (form == WrapperForm::zlib) {
        // The zlib Adler-32 is big-endian.
        const std::uint32_t adler = std::uint32_t{trailer[0]} << 24 | std::uint32_t{trailer[1]} << 16 |
                                    std::uint32_t{trailer[2]} << 8 | trailer[3];
        if (adler != analysis.adler32) throw Unsupported("zlib: Adler32 stimmt nicht");
        // A back-reference farther than the header's declared window is refused.
        if (analysis.maxDistance > windowBytes)
            throw Unsupported("zlib: Kopierabstand groesser als angegebenes Fenster");
    } else if (loadLE(trailer, 4) != analysis.crc32 ||
               loadLE(trailer + 4, 4) != (analysis.rawLength & 0xFFFFFFFFu)) {
        throw Unsupported("gzip: CRC/ISIZE stimmt nicht");
    }

    const std::vector<std::uint8_t> body = encodeDeflateRecipe(analysis, tick, strong);
    FormatCandidate candidate;
    candidate.kind = form == WrapperForm::gzip ? FormatPartKind::gzip : FormatPartKind::zlib;
    std::vector<std::uint8_t>& recipe = candidate.recipe;
    // Layout: version, 4-byte header length, header, 1-byte trailer length, trailer, then the
    // DEFLATE recipe as the rest.
    recipe.push_back(kWrapperRecipeVersion);
    appendLE(recipe, headerBytes, 4);
    appendChecked(recipe, input.first(headerBytes));
    recipe.push_back(static_cast<std::uint8_t>(trailerBytes));
    appendChecked(recipe, std::span<const std::uint8_t>(trailer, trailerBytes));
    appendChecked(recipe, body);
    candidate.length = trailerAt + trailerBytes;
    return candidate;
}

std::vector<std::uint8_t> decodeWrapperRecipe(const std::vector<std::uint8_t>& recipe, WrapperForm form,
                                              const Tick& tick, std::uint64_t expectedLength) {
    if (recipe.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    if (recipe[0] != kWrapperRecipeVersion) throw Unsupported("DEFLATE: Wrapperrezeptversion");
    advanced::Cursor cursor(recipe, 1);
    const std::uint64_t headerBytes = readLE(cursor, 4);
    // Two bytes is the smallest header accepted, the zlib header length.
    if (headerBytes < 2 || headerBytes > kMaxWrapperHeaderBytes)
        throw Unsupported("DEFLATE: Wrapperheaderlimit");
    const std::uint8_t* header = takeBytes(cursor, headerBytes);
    const std::uint8_t trailerBytes = readByte(cursor);
    // The trailer length must be exactly what this form uses.
    if (trailerBytes != wrapperTrailerBytes(form)) throw Unsupported("DEFLATE: Wrapperabschlusslaenge");
    const std::uint8_t* trailer = takeBytes(cursor, trailerBytes);
    // The body must be what is left of the part; nothing shorter than one
    // byte of DEFLATE fits.
    if (expectedLength <= headerBytes + trailerBytes) throw Unsupported(kWrongRebuiltSizeMessage);
    // Everything after the trailer is the DEFLATE recipe.
    const std::vector<std::uint8_t> body(recipe.begin() + static_cast<std::ptrdiff_t>(cursor.pos),
                                         recipe.end());
    // The DEFLATE stream must fill the part less header and trailer. For an expected length of
    // 1000 with a 2-byte zlib header and 4-byte trailer, that is 994 bytes.
    const std::vector<std::uint8_t> stream =
        decodeDeflateRecipe(body, tick, expectedLength - headerBytes - trailerBytes);

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(expectedLength));
    // The output order mirrors the input: header, rebuilt stream, trailer.
    appendChecked(out, std::span<const std::uint8_t>(header, headerBytes));
    appendChecked(out, stream);
    appendChecked(out, std::span<const std::uint8_t>(trailer, trailerBytes));
    return out;
}

}  // namespace oxa::format

// The special-stage analysis: the checked source reader, the WAV, AIFF,
// AIFF-C, BMP and TIFF structure walks and the text recognition by extension
// and first line. Every refusal is an Unsupported that analyze turns into
// the family-none plan.
#include "stages/special/special_analysis.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <system_error>

#include "base/archive_names.h"
#include "base/file_system_error.h"
#include "base/message_text.h"

namespace oxa::special {

namespace {

// Every structural refusal goes through here as impl::Unsupported, which analyzeSource catches and
// turns into the empty plan; read failures use std::runtime_error instead and are not caught
// there.
[[noreturn]] void refuse(const char* message) { throw impl::Unsupported(message); }

// The size check comes before memcmp, so a tag that would run past the end of bytes reads as
// absent rather than reading out of range.
bool hasTag(const std::vector<std::uint8_t>& bytes, std::size_t at, const char (&tag)[5]) {
    return bytes.size() >= at + 4 && std::memcmp(bytes.data() + at, tag, 4) == 0;
}

// Assembles width bytes into one value, most significant byte first when bigEndian. For example,
// bytes {0x12, 0x34} with width 2 give 0x1234 big-endian and 0x3412 little-endian. Callers pass
// widths of 2 or 4.
std::uint64_t loadInteger(const std::uint8_t* bytes, unsigned width, bool bigEndian) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
        value |= std::uint64_t{bytes[i]} << shift;
    }
    return value;
}

}  // namespace

// Bounds are tested as length > fileSize - offset after offset <= fileSize is known, so the sum
// never overflows. The count limit is checked before anything is added.
void SpecialPlan::addRegion(const SpecialRegion& region) {
    if (region.offset > fileSize || region.length > fileSize - region.offset ||
        regions.size() >= kMaxSpecialRegions)
        refuse("Spezialparser: Datenbereich/Anzahl");
    // An empty region passes the checks but is dropped, so it never counts toward the limit. A WAV
    // whose only data chunk is empty then fails the later fmt/data test.
    if (region.length == 0) return;
    regions.push_back(region);
}

namespace impl {

// Opens by path without following a final link, then takes the size from that same open rather
// than from a second lookup, so a file that changed since expectedSize was measured is rejected.
SpecialSource::SpecialSource(const std::filesystem::path& path, std::uint64_t expectedSize, advanced::Tick tick)
    : expectedSize(expectedSize), tick_(std::move(tick)) {
    platform::OpenedFileStatus opened;
    std::error_code ec;
    owned_ = platform::openRegularFileForReading(path, platform::FinalLink::refuse, opened, ec);
    if (!owned_) throw std::runtime_error(kSourceUnreadableMessage + escapeForMessage(pathToUtf8(path)));
    // What the open found is what is read: no second look by path.
    if (opened.sizeBytes != expectedSize) throw std::runtime_error(kSourceChangedMessage);
    // fd_ borrows the descriptor held by owned_. All reads go through fd_, so both constructors
    // share one read path.
    fd_ = owned_.get();
}

// Keeps only the caller's descriptor in fd_ and leaves owned_ unset, so the caller keeps the
// descriptor open for the source's lifetime.
SpecialSource::SpecialSource(int fd, std::uint64_t expectedSize, advanced::Tick tick)
    : expectedSize(expectedSize), fd_(fd), tick_(std::move(tick)) {}

// A range outside expectedSize, or one larger than kMaxSourceReadBytes, is refused as Unsupported,
// so a bad field in the file only cancels the special plan.
std::vector<std::uint8_t> SpecialSource::readBytes(std::uint64_t offset, std::uint64_t length) {
    if (offset > expectedSize || length > expectedSize - offset || length > kMaxSourceReadBytes)
        throw Unsupported(kReadRangeMessage);
    // Ticks once per read, before the allocation and the I/O.
    advanced::callTick(tick_);
    std::vector<std::uint8_t> bytes(length);
    const platform::ReadOutcome read = platform::readFullyAt(fd_, offset, bytes.data(), bytes.size());
    // A failed or short read means the file changed or the device failed, not that the format is
    // unsupported. It is thrown as runtime_error so that analyzeSource lets it propagate.
    if (read.failed || read.bytes != length) throw std::runtime_error(kShortReadMessage);
    return bytes;
}

// The width must be one loadInteger can handle. Range checking is left to readBytes.
std::uint64_t SpecialSource::readInteger(std::uint64_t offset, unsigned width, bool bigEndian) {
    const std::vector<std::uint8_t> bytes = readBytes(offset, width);
    return loadInteger(bytes.data(), width, bigEndian);
}

namespace {

constexpr std::uint64_t kChunkHeadBytes = 8;

// One chunk header as read by walkChunks. size is the declared body length, without the pad byte.
struct Chunk {
    std::array<char, 4> id{};
    std::uint64_t bodyOffset = 0;
    std::uint64_t size = 0;
};

bool isChunk(const Chunk& chunk, const char (&id)[5]) { return std::memcmp(chunk.id.data(), id, 4) == 0; }

// Walks the chunks of a RIFF or FORM body from offset 12 up to end and hands
// each to visit. Messages: head/count, length, padding.
template <class Visit>
void walkChunks(SpecialSource& source, std::uint64_t end, bool bigEndian, const char* headMessage,
                const char* lengthMessage, const char* paddingMessage, Visit&& visit) {
    // Offset 12 skips the 4-byte tag, the 4-byte length and the 4-byte form type of the outer
    // container.
    std::uint64_t position = 12;
    std::uint64_t chunks = 0;
    while (position < end) {
        // Fewer than 8 bytes left before end, or more than kMaxChunks headers, is refused before
        // any header is read.
        if (end - position < kChunkHeadBytes || ++chunks > kMaxChunks) refuse(headMessage);
        const std::vector<std::uint8_t> head = source.readBytes(position, kChunkHeadBytes);
        Chunk chunk;
        std::memcpy(chunk.id.data(), head.data(), 4);
        chunk.size = loadInteger(head.data() + 4, 4, bigEndian);
        // The body must fit between the header and end. The padding byte is checked separately
        // once visit has run.
        if (chunk.size > end - position - kChunkHeadBytes) refuse(lengthMessage);
        chunk.bodyOffset = position + kChunkHeadBytes;
        // visit sees each chunk before the padding check, so it may already have read the chunk or
        // added a region when a later refusal abandons the whole plan.
        visit(chunk);
        // Odd sizes get one pad byte. For example, a chunk at 12 with size 5 has its body at 20,
        // and the next header is at 20 + 5 + 1 = 26.
        const std::uint64_t next = chunk.bodyOffset + chunk.size + (chunk.size & 1);
        if (next > end) refuse(paddingMessage);
        position = next;
    }
}

// Compared byte for byte against format offsets 24..39 when the format tag is 0xFFFE; no other
// use.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint64_t kMinWavFormatBytes = 16;
constexpr std::uint64_t kMinExtensibleFormatBytes = 40;
constexpr std::uint64_t kMinExtensionBytes = 22;
constexpr std::uint64_t kMinCommBytes = 18;
constexpr std::uint64_t kMinAiffcCommBytes = 22;
constexpr std::uint64_t kMinSsndBytes = 8;
constexpr std::uint32_t kMaxPcmChannels = 8;

bool supportedSampleBits(std::uint64_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

}  // namespace

// Walks the chunks, keeping the single format chunk and every data chunk as a region. The format
// fields are then validated, and each region gets its sample width and channel count. Every other
// chunk is skipped.
SpecialPlan parseWav(SpecialSource& source) {
    SpecialPlan plan;
    plan.family = SpecialFamily::pcm;
    plan.description = kWavDescription;
    plan.fileSize = source.expectedSize;
    const std::uint64_t riffLength = source.readInteger(4, 4, false);
    // A length below 4 would not cover the form type. The fileSize < 8 test keeps fileSize - 8
    // from wrapping. Bytes after end are ignored.
    if (riffLength < 4 || plan.fileSize < 8 || riffLength > plan.fileSize - 8) refuse("WAV: RIFF-Laenge");
    // end counts the 8 header bytes that the RIFF length excludes. For example, a length of 36
    // gives end 44.
    const std::uint64_t end = riffLength + 8;

    bool haveFormat = false;
    std::vector<std::uint8_t> format;
    // A second format chunk is refused, while any number of data chunks each become a region.
    walkChunks(source, end, false, "WAV: Chunkkopf/Anzahl", "WAV: Chunklaenge", "WAV: fehlendes Padding",
               [&](const Chunk& chunk) {
                   if (isChunk(chunk, "fmt ")) {
                       if (haveFormat || chunk.size < kMinWavFormatBytes || chunk.size > kMaxFormatChunkBytes)
                           refuse("WAV: fmt-Chunk");
                       format = source.readBytes(chunk.bodyOffset, chunk.size);
                       haveFormat = true;
                   } else if (isChunk(chunk, "data")) {
                       SpecialRegion region;
                       region.offset = chunk.bodyOffset;
                       region.length = chunk.size;
                       plan.addRegion(region);
                   }
               });
    // Both must be present. A data chunk dropped for being empty does not count.
    if (!haveFormat || plan.regions.empty()) refuse("WAV: fmt/data fehlt");

    // kMinWavFormatBytes guarantees the fields at offsets 0..15 exist. Channels are at 2, bits at
    // 14, the rate at 4 and the block alignment at 12.
    const std::uint64_t channels = loadInteger(format.data() + 2, 2, false);
    const std::uint64_t bits = loadInteger(format.data() + 14, 2, false);
    if (channels < 1 || channels > kMaxPcmChannels || !supportedSampleBits(bits))
        refuse("WAV: nur 8/16/24/32-Bit-PCM mit 1..8 Kanaelen");
    const std::uint64_t tag = loadInteger(format.data(), 2, false);
    // An extensible format must carry at least 40 bytes, an extension size that fits in the chunk,
    // valid bits in 1..bits and the expected subformat bytes at 24. Otherwise it is refused.
    if (tag == 0xFFFE) {
        // Offsets 16 and 18 are read only when present. A missing field becomes 0 and then fails
        // the check below.
        const std::uint64_t extension = format.size() >= 18 ? loadInteger(format.data() + 16, 2, false) : 0;
        const std::uint64_t validBits = format.size() >= 20 ? loadInteger(format.data() + 18, 2, false) : 0;
        if (format.size() < kMinExtensibleFormatBytes || extension < kMinExtensionBytes ||
            extension > format.size() - 18 || validBits < 1 || validBits > bits ||
            std::memcmp(format.data() + 24, kPcmSubFormat, sizeof kPcmSubFormat) != 0)
            refuse("WAV: Extensible-Subformat ist kein unterstuetztes Integer-PCM");
    } else if (tag != 1) {
        refuse("WAV: komprimiertes/Float-Audio bleibt normal archiviert");
    }
    const std::uint64_t blockAlign = loadInteger(format.data() + 12, 2, false);
    const std::uint64_t sampleRate = loadInteger(format.data() + 4, 4, false);
    // For example, 16-bit stereo needs a block alignment of 2 * 2 = 4. Because bits >= 8 and
    // channels >= 1, blockAlign is at least 1 here, so the modulo below never divides by zero.
    if (blockAlign != bits / 8 * channels || sampleRate == 0) refuse("WAV: Blockalign/Samplerate");
    for (SpecialRegion& region : plan.regions) {
        // Every data region must hold whole frames. With blockAlign 4, a length of 4002 is
        // refused.
        if (region.length % blockAlign != 0) refuse("WAV: unvollstaendiger PCM-Frame");
        region.bytesPerSample = static_cast<std::uint32_t>(bits / 8);
        region.channels = static_cast<std::uint32_t>(channels);
    }
    return plan;
}

// Finds one COMM and one SSND chunk, big-endian, and builds a single region from the sample frames
// COMM declares inside SSND. For AIFF-C, COMM's type at offset 18 chooses the byte order or
// refuses the file.
SpecialPlan parseAiff(SpecialSource& source, bool aiffc) {
    SpecialPlan plan;
    plan.family = SpecialFamily::pcm;
    plan.description = aiffc ? kAiffcDescription : kAiffDescription;
    plan.fileSize = source.expectedSize;
    const std::uint64_t formLength = source.readInteger(4, 4, true);
    if (formLength < 4 || plan.fileSize < 8 || formLength > plan.fileSize - 8) refuse("AIFF: FORM-Laenge");
    const std::uint64_t end = formLength + 8;
    // end of at most 12 means there is no room for any chunk after the form type.
    if (end <= 12) refuse("AIFF: COMM/SSND fehlt");

    bool haveComm = false;
    bool haveSsnd = false;
    std::vector<std::uint8_t> comm;
    Chunk ssnd;
    walkChunks(source, end, true, "AIFF: Chunkkopf/Anzahl", "AIFF: Chunklaenge", "AIFF: Padding",
               [&](const Chunk& chunk) {
                   if (isChunk(chunk, "COMM")) {
                       if (haveComm || chunk.size < kMinCommBytes || chunk.size > kMaxFormatChunkBytes)
                           refuse("AIFF: COMM");
                       comm = source.readBytes(chunk.bodyOffset, chunk.size);
                       haveComm = true;
                   } else if (isChunk(chunk, "SSND")) {
                       // SSND needs 8 bytes for its offset and block-size fields. A second COMM or
                       // SSND is refused.
                       if (haveSsnd || chunk.size < kMinSsndBytes) refuse("AIFF: SSND");
                       ssnd = chunk;
                       haveSsnd = true;
                   }
               });
    if (!haveComm || !haveSsnd) refuse("AIFF: COMM/SSND fehlt");
    // kMinCommBytes guarantees the fields at 0..7: channels at 0, frames at 2 (4 bytes) and bits
    // at 6.
    const std::uint64_t channels = loadInteger(comm.data(), 2, true);
    const std::uint64_t bits = loadInteger(comm.data() + 6, 2, true);
    if (channels < 1 || channels > kMaxPcmChannels || !supportedSampleBits(bits))
        refuse("AIFF: PCM-Breite/Kanaele nicht unterstuetzt");

    bool bigEndian = true;
    if (aiffc) {
        if (comm.size() < kMinAiffcCommBytes) refuse("AIFF-C: Typ fehlt");
        // One type at 18 switches to little-endian samples, the other keeps big-endian, and any
        // other type refuses the file.
        if (hasTag(comm, 18, "sowt"))
            bigEndian = false;
        else if (!hasTag(comm, 18, "NONE"))
            refuse("AIFF-C: komprimierter Typ bleibt normal archiviert");
    }
    const std::uint64_t frames = loadInteger(comm.data() + 2, 4, true);
    // The first 4 body bytes give the data start after the 8 SSND fields. The 4 bytes after them
    // are not read.
    const std::uint64_t dataOffset = source.readInteger(ssnd.bodyOffset, 4, true);
    // ssnd.size >= 8 was enforced in the walk, so ssnd.size - 8 cannot wrap.
    if (dataOffset > ssnd.size - 8) refuse("AIFF: SSND-Offset");
    // At most 4 x 2^32 x 8: no overflow in 64 bits.
    const std::uint64_t sampleBytes = bits / 8 * frames * channels;
    // For example, 1000 frames of 16-bit stereo give 2 * 1000 * 2 = 4000 bytes, which must fit
    // after the offset inside the SSND body.
    if (sampleBytes > ssnd.size - dataOffset - 8) refuse("AIFF: Sampleframes ausserhalb SSND");

    SpecialRegion region;
    // Samples start after the 8 SSND field bytes and the declared offset. Any SSND bytes past
    // sampleBytes stay outside the region.
    region.offset = ssnd.bodyOffset + 8 + dataOffset;
    region.length = sampleBytes;
    region.bytesPerSample = static_cast<std::uint32_t>(bits / 8);
    region.channels = static_cast<std::uint32_t>(channels);
    region.bigEndian = bigEndian ? 1 : 0;
    plan.addRegion(region);
    return plan;
}

namespace {

constexpr std::uint64_t kBmpHeadBytes = 54;
constexpr std::uint64_t kBmpFileHeadBytes = 14;
constexpr std::uint64_t kMaxPaletteColours = 256;

// Only these DIB header sizes are accepted. Each is at least 40, so the fields read from the
// 54-byte head all lie inside the file and DIB headers.
bool supportedDibSize(std::uint64_t size) {
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

}  // namespace

// Reads the fixed 54-byte head, checks the header size, dimensions, bit depth, no compression, row
// stride and palette, and returns one region covering every padded row.
SpecialPlan parseBmp(SpecialSource& source) {
    SpecialPlan plan;
    plan.family = SpecialFamily::raster;
    plan.description = kBmpDescription;
    plan.fileSize = source.expectedSize;
    // analyzeSource calls this only when the file holds at least kMinBmpBytes, so this read stays
    // in range.
    const std::vector<std::uint8_t> head = source.readBytes(0, kBmpHeadBytes);
    const std::uint64_t dibSize = loadInteger(head.data() + 14, 4, false);
    const std::uint64_t pixelOffset = loadInteger(head.data() + 10, 4, false);
    // The pixels must start after the file and DIB headers and no later than the end of the file.
    if (!supportedDibSize(dibSize) || pixelOffset < kBmpFileHeadBytes + dibSize || pixelOffset > plan.fileSize)
        refuse("BMP: DIB-/Pixeloffset");
    const auto width = static_cast<std::int32_t>(loadInteger(head.data() + 18, 4, false));
    const std::uint32_t heightField = static_cast<std::uint32_t>(loadInteger(head.data() + 22, 4, false));
    // A height field whose low 31 bits are 0 is refused, which covers 0 and the lone value
    // 0x80000000. A negative height is allowed and gives rows by its magnitude; for example,
    // 0xFFFFFFFE gives rows 2.
    if (width <= 0 || (heightField & 0x7FFFFFFFu) == 0) refuse("BMP: Dimensionen");
    const auto height = static_cast<std::int32_t>(heightField);
    // The low 31 bits are not 0, so the magnitude fits.
    const std::uint64_t rows = height < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(height))
                                          : static_cast<std::uint64_t>(height);
    const std::uint64_t planes = loadInteger(head.data() + 26, 2, false);
    const std::uint64_t bits = loadInteger(head.data() + 28, 2, false);
    const std::uint64_t compression = loadInteger(head.data() + 30, 4, false);
    // Only one plane, no compression and 8, 24 or 32 bits pass.
    if (planes != 1 || compression != 0 || (bits != 8 && bits != 24 && bits != 32))
        refuse("BMP: nur BI_RGB 8/24/32 Bit");
    // Width below 2^31 times at most 32 bits: the product needs 64 bits.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    // Stride is at least 4 (width 1 at 8 bits gives (8 + 31) / 32 * 4 = 4), so the division cannot
    // be by zero. Width 3 at 24 bits gives (72 + 31) / 32 * 4 = 12.
    if (stride > kMaxRowStrideBytes || rows > (plan.fileSize - pixelOffset) / stride)
        refuse("BMP: Zeilen-/Dateigrenze");
    // A used-colour count of 0 means a full palette of 256. For example, a 40-byte DIB then needs
    // pixelOffset >= 14 + 40 + 1024 = 1078.
    if (bits == 8) {
        const std::uint64_t used = loadInteger(head.data() + 46, 4, false);
        const std::uint64_t colours = used == 0 ? kMaxPaletteColours : used;
        if (used > kMaxPaletteColours || pixelOffset < kBmpFileHeadBytes + dibSize + 4 * colours)
            refuse("BMP: Farbpalette");
    }
    SpecialRegion region;
    region.offset = pixelOffset;
    // The region includes each row's padding bytes. width and rowStride let the raster coder tell
    // samples from padding.
    region.length = stride * rows;
    region.bytesPerSample = 1;
    region.channels = static_cast<std::uint32_t>(bits / 8);
    region.width = static_cast<std::uint32_t>(width);
    region.rowStride = static_cast<std::uint32_t>(stride);
    // Only 24 and 32 bits are marked as colour. 8-bit pixels are one channel of palette indices.
    region.colour = bits == 8 ? 0 : 1;
    plan.addRegion(region);
    return plan;
}

// Reads a tag's SHORT or LONG values. When the array's bytes fit in 4, they sit in the entry's
// value field; otherwise that field holds a file offset to them. A missing tag yields
// {defaultValue}, or is refused when required.
std::vector<std::uint64_t> readTiffArray(TiffDirectoryContext& context, std::uint16_t tag, std::uint64_t defaultValue,
                                         bool required) {
    const auto found = context.tags.find(tag);
    if (found == context.tags.end()) {
        if (required) refuse("TIFF: erforderlicher Tag fehlt");
        return {defaultValue};
    }
    const TiffTagEntry& entry = found->second;
    // The count is capped per tag and, through context.valueTotal, per file. The subtraction form
    // avoids overflow while valueTotal stays within the cap.
    if ((entry.type != 3 && entry.type != 4) || entry.count < 1 || entry.count > kMaxTiffTagValues ||
        entry.count > kMaxTiffValuesPerFile - context.valueTotal)
        refuse("TIFF: Tagtyp/Arraylimit");
    context.valueTotal += entry.count;
    const unsigned width = entry.type == 3 ? 2 : 4;
    const std::uint64_t byteSize = entry.count * width;
    // For example, two SHORTs take 4 bytes and are read in place, while three SHORTs take 6 and
    // are read from the offset stored there. readBytes range-checks either position.
    const std::uint64_t position =
        byteSize > 4 ? context.source.readInteger(entry.valuePosition, 4, context.bigEndian) : entry.valuePosition;
    const std::vector<std::uint8_t> bytes = context.source.readBytes(position, byteSize);
    std::vector<std::uint64_t> values(entry.count);
    for (std::uint64_t i = 0; i < entry.count; ++i)
        values[i] = loadInteger(bytes.data() + i * width, width, context.bigEndian);
    return values;
}

namespace {

constexpr std::uint64_t kTiffEntryBytes = 12;

struct TiffImage {
    std::uint64_t width = 0;
    std::uint64_t rows = 0;
    std::uint64_t samples = 0;
    std::uint64_t compression = 0;
    std::uint64_t photometric = 0;
    std::uint64_t planar = 0;
    std::uint64_t rowsPerStrip = 0;
    std::uint64_t predictor = 0;
    std::vector<std::uint64_t> bits;
    std::vector<std::uint64_t> sampleFormat;
    bool tiled = false;
};

// Refuses a tag that has more than one value, which abandons the whole file rather than just this
// directory.
std::uint64_t scalarTag(TiffDirectoryContext& context, std::uint16_t tag, std::uint64_t defaultValue,
                        bool required) {
    const std::vector<std::uint64_t> values = readTiffArray(context, tag, defaultValue, required);
    if (values.size() != 1) refuse("TIFF: skalarer Tag erwartet");
    return values[0];
}

// One value per sample or a single one, every value equal to want(value).
template <class Accept>
bool listMatches(const std::vector<std::uint64_t>& values, std::uint64_t samples, Accept&& accept) {
    // readTiffArray never returns an empty list, so values[0] exists. A single value stands for
    // every sample; otherwise the list needs exactly samples entries.
    if (values.size() != 1 && values.size() != samples) return false;
    return std::all_of(values.begin(), values.end(),
                       [&](std::uint64_t value) { return value == values[0] && accept(value); });
}

// Returns false instead of refusing, so a directory that doesn't fit is skipped and the walk moves
// on to the next one.
bool usable(const TiffImage& image) {
    if (image.width == 0 || image.rows == 0 || image.samples < 1 || image.samples > 4 || image.compression != 1 ||
        image.planar != 1 || image.predictor != 1 || image.tiled || image.rowsPerStrip == 0)
        return false;
    if (!listMatches(image.bits, image.samples, [](std::uint64_t bits) { return bits == 8 || bits == 16; }))
        return false;
    if (!listMatches(image.sampleFormat, image.samples, [](std::uint64_t format) { return format == 1; }))
        return false;
    // Only photometric 0 and 1 (at most two samples), 2 (three or more) and 3 (one 8-bit sample)
    // pass. Any other value is skipped.
    switch (image.photometric) {
        case 0:
        case 1:
            return image.samples <= 2;
        case 2:
            return image.samples >= 3;
        case 3:
            return image.samples == 1 && image.bits[0] == 8;
        default:
            return false;
    }
}

}  // namespace

// Follows the chain of image directories from the header, gathering each directory's tags. Every
// directory that passes usable contributes one region per strip. The file is refused only if no
// strip was taken, or if a structural check fails along the way.
SpecialPlan parseTiff(SpecialSource& source, bool bigEndian) {
    SpecialPlan plan;
    plan.family = SpecialFamily::raster;
    plan.description = kTiffDescription;
    plan.fileSize = source.expectedSize;
    // The 16-bit value at offset 2 must be 42. Any other value is refused with the message shown.
    if (source.readInteger(2, 2, bigEndian) != 42) refuse("TIFF: BigTIFF ist noch nicht implementiert");
    std::uint64_t directory = source.readInteger(4, 4, bigEndian);
    std::set<std::uint64_t> seen;
    std::uint64_t directories = 0;
    std::uint64_t entriesSeen = 0;
    std::uint64_t valueTotal = 0;
    // seen stops a chain that loops back on itself. Offsets below 8 would fall inside the header.
    while (directory != 0) {
        if (directory < 8 || seen.count(directory) != 0 || ++directories > kMaxTiffDirectories)
            refuse("TIFF: IFD-Zyklus/Anzahl");
        seen.insert(directory);
        if (directory > plan.fileSize || plan.fileSize - directory < 6) refuse("TIFF: IFD-Laenge");
        const std::uint64_t count = source.readInteger(directory, 2, bigEndian);
        entriesSeen += count;
        // The directory needs 2 count bytes, 12 per entry and 4 for the next offset. For example,
        // 10 entries need 126 bytes from directory.
        if (count > kMaxTiffEntriesPerDirectory || entriesSeen > kMaxTiffEntries ||
            plan.fileSize - directory < kTiffEntryBytes * count + 6)
            refuse("TIFF: IFD-Laenge");
        // The read starts after the count and includes the trailing 4-byte next-directory offset,
        // which is read at entries[12 * count].
        const std::vector<std::uint8_t> entries = source.readBytes(directory + 2, kTiffEntryBytes * count + 4);
        std::map<std::uint16_t, TiffTagEntry> tags;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = entries.data() + kTiffEntryBytes * i;
            const auto tag = static_cast<std::uint16_t>(loadInteger(entry, 2, bigEndian));
            TiffTagEntry value;
            value.type = static_cast<std::uint16_t>(loadInteger(entry + 2, 2, bigEndian));
            value.count = loadInteger(entry + 4, 4, bigEndian);
            // Entry i starts at directory + 2 + 12 * i, and its value field is 8 bytes further in,
            // hence directory + 10 + 12 * i.
            value.valuePosition = directory + 10 + kTiffEntryBytes * i;
            // A repeated tag within one directory refuses the whole file.
            if (!tags.emplace(tag, value).second) refuse("TIFF: doppelter Tag");
        }
        TiffDirectoryContext context{tags, valueTotal, source, bigEndian};
        TiffImage image;
        image.width = scalarTag(context, 256, 0, true);
        image.rows = scalarTag(context, 257, 0, true);
        image.samples = scalarTag(context, 277, 1, false);
        image.compression = scalarTag(context, 259, 1, false);
        image.photometric = scalarTag(context, 262, 1, false);
        image.planar = scalarTag(context, 284, 1, false);
        // With no rows-per-strip tag, the default makes every row one strip.
        image.rowsPerStrip = scalarTag(context, 278, 4294967295u, false);
        image.predictor = scalarTag(context, 317, 1, false);
        image.bits = readTiffArray(context, 258, 1, false);
        image.sampleFormat = readTiffArray(context, 339, 1, false);
        // The presence of tag 324 alone marks the image as tiled, whatever its values.
        image.tiled = tags.count(324) != 0;
        if (usable(image)) {
            // Samples 1..4, 2 bytes at most, width below 2^32: fits in 64 bits.
            const std::uint64_t rowBytes = image.samples * (image.bits[0] / 8) * image.width;
            // rowBytes can't be 0 after usable, but the limit check still caps long rows.
            if (rowBytes == 0 || rowBytes > kMaxTiffRowBytes) refuse("TIFF: Zeilenlimit");
            const std::vector<std::uint64_t> offsets = readTiffArray(context, 273, 0, true);
            const std::vector<std::uint64_t> byteCounts = readTiffArray(context, 279, 0, true);
            // For example, 10 rows at 4 per strip give 3 strips, the last one holding min(4, 10 -
            // 8) = 2 rows.
            const std::uint64_t strips = (image.rows + image.rowsPerStrip - 1) / image.rowsPerStrip;
            if (offsets.size() != strips || byteCounts.size() != strips) refuse("TIFF: Streifenanzahl");
            const std::uint64_t directoryEnd = directory + kTiffEntryBytes * count + 6;
            for (std::uint64_t i = 0; i < strips; ++i) {
                // i below 2^18 and rows per strip below 2^32: 64 bits hold the product.
                const std::uint64_t firstRow = i * image.rowsPerStrip;
                const std::uint64_t needed = std::min(image.rowsPerStrip, image.rows - firstRow) * rowBytes;
                const std::uint64_t offset = offsets[i];
                // A strip may declare more bytes than needed, but only needed bytes go into the
                // region. Offsets below 8 would overlap the header.
                if (offset < 8 || offset > plan.fileSize || byteCounts[i] > plan.fileSize - offset ||
                    byteCounts[i] < needed)
                    refuse("TIFF: Streifenbereich");
                // Refuses a strip whose pixels overlap the current directory's bytes, which span
                // directory to directoryEnd.
                if (offset < directoryEnd && directory < offset + needed) refuse("TIFF: Pixel/IFD ueberlappen");
                SpecialRegion region;
                region.offset = offset;
                region.length = needed;
                region.bytesPerSample = static_cast<std::uint32_t>(image.bits[0] / 8);
                region.channels = static_cast<std::uint32_t>(image.samples);
                region.width = static_cast<std::uint32_t>(image.width);
                region.rowStride = static_cast<std::uint32_t>(rowBytes);
                region.bigEndian = bigEndian ? 1 : 0;
                // Only photometric 2 is marked as colour. Regions are stored tightly packed, so
                // rowStride equals rowBytes.
                region.colour = image.photometric == 2 ? 1 : 0;
                plan.addRegion(region);
            }
        }
        // The next-directory offset is read from the buffer already loaded, and 0 ends the loop.
        directory = loadInteger(entries.data() + kTiffEntryBytes * count, 4, bigEndian);
    }
    // Succeeds only if at least one directory gave strips. Non-empty regions are rechecked for
    // overlap later in checkPlanRegions.
    if (plan.regions.empty()) refuse("TIFF: keine unterstuetzten unkomprimierten Streifen");
    return plan;
}

namespace {

constexpr std::uint64_t kMinAnalysedBytes = 8;
constexpr std::uint64_t kMinAudioBytes = 12;
constexpr std::uint64_t kMinBmpBytes = 54;

// The last path component's extension, ASCII letters lower-cased; "" when
// there is none. A '\' ends a component here as well as '/'.
std::string lowerExtension(const std::filesystem::path& file) {
    // Splitting on either slash gives the same result for paths from every platform before
    // lowerPathExtension sees the last component.
    const std::string text = pathToUtf8(file);
    const std::size_t slash = text.find_last_of("/\\");
    return lowerPathExtension(slash == std::string::npos ? text : text.substr(slash + 1));
}

// Counts the three delimiters on the first line only, skipping anything between double quotes. The
// strictly largest count wins, and ties go to the earlier one, so a line with none gives the
// comma. For example, "a;b;c,d" counts 1 comma and 2 semicolons, so the semicolon wins.
std::uint32_t csvDelimiter(const std::vector<std::uint8_t>& sample) {
    std::uint64_t counts[3] = {0, 0, 0};  // ',', ';', TAB
    bool quoted = false;
    for (std::uint8_t byte : sample) {
        if (byte == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        // A line break inside quotes is skipped by the quoted test above, so only an unquoted
        // break ends the first line.
        if (byte == '\r' || byte == '\n') break;
        if (byte == ',') ++counts[0];
        if (byte == ';') ++counts[1];
        if (byte == '\t') ++counts[2];
    }
    const std::uint32_t delimiters[3] = {kCommaDelimiter, kSemicolonDelimiter, kTabDelimiter};
    std::size_t best = 0;
    for (std::size_t i = 1; i < 3; ++i)
        if (counts[i] > counts[best]) best = i;
    return delimiters[best];
}

std::uint8_t firstSignificantByte(const std::vector<std::uint8_t>& sample) {
    std::size_t at = 0;
    // Skips a leading UTF-8 byte-order mark, then any spaces, tabs and line breaks.
    if (sample.size() > 2 && sample[0] == 0xEF && sample[1] == 0xBB && sample[2] == 0xBF) at = 3;
    while (at < sample.size() &&
           (sample[at] == '\t' || sample[at] == '\n' || sample[at] == '\r' || sample[at] == ' '))
        ++at;
    // textPlan has already refused any zero byte in the sample, so 0 here only means the sample
    // held nothing but whitespace.
    return at < sample.size() ? sample[at] : 0;
}

// Only the sample is inspected, not the whole file. A zero byte anywhere in it refuses the file.
SpecialPlan textPlan(const std::vector<std::uint8_t>& sample, const std::string& extension, std::uint64_t size) {
    if (std::find(sample.begin(), sample.end(), 0) != sample.end())
        refuse("Text: Nullbytes/UTF-16 werden nicht strukturell verarbeitet");
    SpecialPlan plan;
    plan.family = SpecialFamily::text;
    plan.fileSize = size;
    // A .log file whose first significant byte is '{' is treated as JSON lines. Any other .log
    // file is a plain log.
    if (extension == ".jsonl" || extension == ".ndjson" || (extension == ".log" && firstSignificantByte(sample) == '{')) {
        plan.textMode = TextMode::jsonl;
        plan.description = kJsonlDescription;
    } else if (extension == ".log") {
        plan.textMode = TextMode::log;
        plan.description = kLogDescription;
    } else {
        plan.textMode = TextMode::csv;
        plan.description = kCsvDescription;
        // Every extension left here is .csv or .tsv, because analyzeSource filtered the rest. .tsv
        // is fixed to tab, and .csv is guessed from the sample.
        plan.delimiter = extension == ".tsv" ? kTabDelimiter : csvDelimiter(sample);
    }
    return plan;
}

}  // namespace

// Sorts by offset, then refuses if any region starts before the previous one ends. Regions that
// touch exactly are allowed. An empty list is refused afterwards.
void checkPlanRegions(SpecialPlan& plan) {
    std::sort(plan.regions.begin(), plan.regions.end(),
              [](const SpecialRegion& a, const SpecialRegion& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < plan.regions.size(); ++i) {
        const SpecialRegion& previous = plan.regions[i - 1];
        if (plan.regions[i].offset < previous.offset + previous.length)
            refuse("Spezialparser: ueberlappende Datenbereiche");
    }
    // The file parsers already refuse empty plans. This check covers any other caller.
    if (plan.regions.empty()) refuse("Keine passenden Nutzdaten");
}

}  // namespace impl

namespace {

// Audio signatures are tried before raster ones, and text only when neither matched. Once a parser
// starts, any refusal returns the empty plan; there is no fallback to another family.
SpecialPlan analyzeSource(impl::SpecialSource& source, const std::filesystem::path& file, bool text,
                          bool audio, bool raster) {
    using namespace impl;
    const SpecialPlan none;
    const std::uint64_t size = source.expectedSize;
    try {
        // The sample never reads past the file, so a file shorter than kSampleBytes gives a
        // shorter sample. Every signature test checks the sample size first.
        const std::vector<std::uint8_t> sample = source.readBytes(0, std::min(size, kSampleBytes));
        auto signature = [&](std::size_t at, const char* bytes, std::size_t n) {
            return sample.size() >= at + n && std::memcmp(sample.data() + at, bytes, n) == 0;
        };
        SpecialPlan plan;
        bool parsed = false;
        // kMinAudioBytes covers the 12 bytes that the form-type test at offset 8 reads.
        if (audio && size >= kMinAudioBytes) {
            if (signature(0, "RIFF", 4) && signature(8, "WAVE", 4)) {
                plan = parseWav(source);
                parsed = true;
            } else if (signature(0, "FORM", 4) && (signature(8, "AIFF", 4) || signature(8, "AIFC", 4))) {
                plan = parseAiff(source, signature(8, "AIFC", 4));
                parsed = true;
            }
        }
        if (!parsed && raster) {
            if (size >= kMinBmpBytes && signature(0, "BM", 2)) {
                plan = parseBmp(source);
                parsed = true;
            } else if (signature(0, "II\x2A\x00", 4) || signature(0, "MM\x00\x2A", 4)) {
                // The two byte orders are told apart by the first byte. 'M' selects big-endian
                // reads for every field that follows.
                plan = parseTiff(source, sample[0] == 'M');
                parsed = true;
            }
        }
        // Only binary parses go through the overlap and empty checks. Text plans carry no regions.
        if (parsed) {
            checkPlanRegions(plan);
            return plan;
        }
        // Text is chosen by extension alone, checked against this exact list, and the sample
        // content decides only the mode and the delimiter.
        if (!text) return none;
        const std::string extension = lowerExtension(file);
        if (extension != ".csv" && extension != ".tsv" && extension != ".jsonl" && extension != ".ndjson" &&
            extension != ".log")
            return none;
        return textPlan(sample, extension, size);
    } catch (const Unsupported&) {
        // Only Unsupported is turned into the empty plan. Errors from short reads or the open
        // reach the caller.
        return none;
    }
}

}  // namespace

SpecialPlan analyze(const std::filesystem::path& file, std::uint64_t size, bool text, bool audio, bool raster,
                    const advanced::Tick& tick) {
    // Files under 8 bytes get the default plan without being opened.
    if (size < impl::kMinAnalysedBytes) return {};
    impl::SpecialSource source(file, size, tick);
    return analyzeSource(source, file, text, audio, raster);
}

SpecialPlan analyze(int fd, const std::filesystem::path& file, std::uint64_t size, bool text, bool audio,
                    bool raster, const advanced::Tick& tick) {
    if (size < impl::kMinAnalysedBytes) return {};
    // Same analysis over the caller's descriptor, which is not opened, size-checked or owned here.
    // file is still used for the text extension.
    impl::SpecialSource source(fd, size, tick);
    return analyzeSource(source, file, text, audio, raster);
}

}  // namespace oxa::special

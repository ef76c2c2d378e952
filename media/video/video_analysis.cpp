// Container analysis of the video stage: source reading, selection, the
// transport-stream probe, the AVI chunk walk and the MP4 box and sample-table
// readers.
#include "media/video/video_analysis.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/archive_names.h"
#include "base/message_text.h"

namespace oxa::video {

namespace {

// Reads refuse offsets at or above 2^63 even where the file size would allow them.
constexpr std::uint64_t kMaxReadOffset = std::uint64_t{1} << 63;

// Bytes 00 00 01 02 with width 4 give 258.
std::uint64_t loadBE(const std::uint8_t* bytes, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

std::uint64_t loadLE32(const std::uint8_t* bytes) {
    return std::uint64_t(bytes[0]) | (std::uint64_t(bytes[1]) << 8) | (std::uint64_t(bytes[2]) << 16) |
           (std::uint64_t(bytes[3]) << 24);
}

// Checks offset before length so that fileSize - offset cannot wrap, and caps the region count.
void addRegion(VideoPlan& plan, const VideoRegion& region) {
    if (region.offset > plan.fileSize || region.length > plan.fileSize - region.offset ||
        plan.regions.size() >= kMaxVideoRegions)
        throw Unsupported("Video: Regionenlimit");
    plan.regions.push_back(region);
}

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// The extension of the final name component from its last '.', lower-cased;
// empty when the name has none.
std::string lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.filename().extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

bool listedExtension(const std::string& extension) {
    static const char* const listed[] = {".mp4", ".mov", ".m4v", ".m4a", ".3gp",
                                         ".avi", ".ts",  ".mts", ".m2ts"};
    for (const char* name : listed)
        if (extension == name) return true;
    return false;
}

bool transportExtension(const std::string& extension) {
    return extension == ".ts" || extension == ".mts" || extension == ".m2ts";
}

// Returns the first box of the type in list order; later ones are ignored.
const Mp4Box* firstOfType(const std::vector<Mp4Box>& boxes, std::uint32_t type) {
    for (const Mp4Box& box : boxes)
        if (box.type == type) return &box;
    return nullptr;
}

// A box's children are the boxes between its payload start and its end.
std::vector<Mp4Box> childrenOf(VideoSource& source, const Mp4Box& box, std::uint64_t& boxCounter) {
    return readBoxList(source, box.payload, box.end(), boxCounter);
}

VideoPlan analyzeWith(VideoSource& source, const std::filesystem::path& path) {
    std::uint8_t head[16];
    // This read is outside the try, so its failure propagates instead of yielding an empty plan.
    source.read(0, head, sizeof head);
    const bool riffAvi = std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0;
    const bool ftyp = std::memcmp(head + 4, "ftyp", 4) == 0;
    const std::string extension = lowerExtension(path);
    // A file is examined if its extension is listed or its head carries an MP4 or AVI signature;
    // an empty plan means the file is not handled here.
    if (!listedExtension(extension) && !ftyp && !riffAvi) return {};
    try {
        VideoPlan plan;
        // The RIFF signature decides AVI before the extension; a listed non-TS extension without
        // that signature, such as .avi, goes to parseMp4.
        if (riffAvi)
            plan = parseAvi(source);
        else if (transportExtension(extension))
            plan = probeTransportStream(source);
        else
            plan = parseMp4(source);
        sortAndCheckRegions(plan);
        return plan;
    } catch (const Unsupported&) {
        return {};
    }
}

}  // namespace

// ---- source ------------------------------------------------------------------

VideoSource::VideoSource(const std::filesystem::path& path, std::uint64_t size, Tick tick)
    : size_(size), tick_(std::move(tick)) {
    std::error_code ec;
    // The final path component must not be a link; owned_ holds the descriptor for the object's
    // lifetime.
    owned_ = platform::openRegularFileForReading(path, platform::FinalLink::refuse, opened_, ec);
    if (ec || !owned_) throw std::runtime_error(kVideoOpenMessage + escapeForMessage(pathToUtf8(path)));
    // What is read is the opened file: one of another size is no longer the
    // file the caller measured.
    if (opened_.sizeBytes != size_) throw std::runtime_error(kVideoReadChangedMessage);
    // Reads go through fd_, here borrowed from owned_.
    fd_ = owned_.get();
}

// This form neither opens nor closes fd.
VideoSource::VideoSource(int fd, std::uint64_t size, Tick tick) : fd_(fd), size_(size), tick_(std::move(tick)) {}

void VideoSource::read(std::uint64_t offset, void* destination, std::uint64_t length) {
    // Offset is checked before length so size_ - offset cannot wrap.
    if (offset > size_ || length > size_ - offset || offset >= kMaxReadOffset)
        throw Unsupported("Videobereich ausserhalb der Datei");
    advanced::callTick(tick_);
    const platform::ReadOutcome read =
        platform::readFullyAt(fd_, offset, destination, static_cast<std::size_t>(length));
    // Bytes are counted even on a short read, so bytesRead reflects what was actually read.
    bytesRead_ += read.bytes;
    // A short or failed read is reported as a changed file, a runtime error that analyzeWith does
    // not turn into an empty plan.
    if (read.failed || read.bytes != length) throw std::runtime_error(kVideoReadChangedMessage);
}

// The buffer is zero-filled and bounded by kMaxVideoReadBytes before any read.
std::vector<std::uint8_t> VideoSource::readBytes(std::uint64_t offset, std::uint64_t length) {
    if (length > kMaxVideoReadBytes) throw Unsupported("Video-Headerpufferlimit");
    std::vector<std::uint8_t> bytes(length, 0);
    read(offset, bytes.data(), length);
    return bytes;
}

// Little-endian bytes 01 02 give 0x0201; big-endian they give 0x0102.
std::uint64_t VideoSource::readInteger(std::uint64_t offset, unsigned width, bool bigEndian) {
    if (width > kMaxVideoIntegerBytes) throw Unsupported("Video-Ganzzahlbreite");
    std::uint8_t bytes[kMaxVideoIntegerBytes] = {};
    read(offset, bytes, width);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        if (bigEndian)
            value = (value << 8) | bytes[i];
        else
            value |= std::uint64_t(bytes[i]) << (8 * i);
    }
    return value;
}

// ---- selection ---------------------------------------------------------------

VideoPlan analyzeCounting(const std::filesystem::path& path, std::uint64_t size, const Tick& tick,
                          std::uint64_t& bytesRead) {
    // bytesRead stays 0 for files too small to examine and when analysis throws.
    bytesRead = 0;
    if (size < kMinVideoFileBytes) return {};
    VideoSource source(path, size, tick);
    VideoPlan plan = analyzeWith(source, path);
    bytesRead = source.bytesRead();
    return plan;
}

VideoPlan analyze(const std::filesystem::path& path, std::uint64_t size, const Tick& tick) {
    std::uint64_t bytesRead = 0;
    return analyzeCounting(path, size, tick, bytesRead);
}

VideoPlan analyze(int fd, const std::filesystem::path& path, std::uint64_t size, const Tick& tick) {
    if (size < kMinVideoFileBytes) return {};
    VideoSource source(fd, size, tick);
    return analyzeWith(source, path);
}

// Regions are sorted by offset, keeping insertion order for equal offsets, and must not overlap:
// {0, 10} followed by {5, 3} is refused because 5 < 10.
void sortAndCheckRegions(VideoPlan& plan) {
    std::stable_sort(plan.regions.begin(), plan.regions.end(),
                     [](const VideoRegion& a, const VideoRegion& b) { return a.offset < b.offset; });
    std::uint64_t previousEnd = 0;
    for (const VideoRegion& region : plan.regions) {
        if (region.offset < previousEnd || region.offset > plan.fileSize ||
            region.length > plan.fileSize - region.offset)
            throw Unsupported("Video: Ueberlappende oder ungueltige Bereiche");
        previousEnd = region.offset + region.length;
    }
}

VideoPlan probeTransportStream(VideoSource& source) {
    const std::uint64_t size = source.size();
    // kTsPacketBytes is tried first; the file must be a whole number of packets and hold at least
    // kTsProbePackets of them.
    for (const std::uint32_t packet : {kTsPacketBytes, kM2tsPacketBytes}) {
        if (size % packet != 0 || size / packet < kTsProbePackets) continue;
        // In the M2TS packet the sync byte follows a four-byte prefix.
        const std::uint64_t syncOffset = packet == kM2tsPacketBytes ? 4 : 0;
        bool synced = true;
        // Each of the first kTsProbePackets packets must start with the sync byte.
        for (std::uint64_t i = 0; i < kTsProbePackets && synced; ++i)
            synced = source.readInteger(packet * i + syncOffset, 1, false) == kTsSyncByte;
        if (!synced) continue;
        VideoPlan plan;
        plan.container = packet == kTsPacketBytes ? kContainerTs : kContainerM2ts;
        plan.fileSize = size;
        plan.tsPacketSize = packet;
        // A transport stream yields no regions, only its packet count as media units.
        plan.mediaUnits = size / packet;
        return plan;
    }
    throw Unsupported("TS: 188/192-Byte-Raster nicht erkannt");
}

// ---- AVI ---------------------------------------------------------------------

VideoPlan parseAvi(VideoSource& source) {
    VideoPlan plan;
    plan.container = kContainerAvi;
    plan.fileSize = source.size();
    const std::uint64_t size = source.size();
    std::uint64_t chunkCounter = 0;
    std::uint64_t p = 0;
    // Walks consecutive RIFF chunks, the first AVI and later ones AVIX, until the file ends; at
    // least one media chunk must have been seen.
    while (true) {
        if (p >= size) {
            if (plan.mediaUnits == 0) throw Unsupported("AVI: Keine Medienchunks");
            return plan;
        }
        if (size - p < 12) throw Unsupported("AVI: RIFF-Restbytes");
        std::uint8_t head[12];
        source.read(p, head, sizeof head);
        if (std::memcmp(head, "RIFF", 4) != 0 ||
            (std::memcmp(head + 8, "AVI ", 4) != 0 && std::memcmp(head + 8, "AVIX", 4) != 0))
            throw Unsupported("AVI: RIFF/AVIX erwartet");
        const std::uint64_t d = loadLE32(head + 4);
        // d counts the four-byte form type too, so it must be at least 4 and fit in the bytes
        // after the eight-byte header.
        if (d < 4 || d > size - p - 8) throw Unsupported("AVI: RIFF-Laenge");
        walkAviChunks(source, plan, p + 12, p + 8 + d, false, 0, chunkCounter);
        // Odd sizes are padded to even: d 101 advances p by 8 + 101 + 1 = 110.
        p += 8 + d + (d & 1);
    }
}

void walkAviChunks(VideoSource& source, VideoPlan& plan, std::uint64_t start, std::uint64_t end, bool inMovi,
                   std::uint32_t depth, std::uint64_t& chunkCounter) {
    // Nesting depth is bounded, and chunkCounter, shared across all calls, bounds the chunk
    // headers of the whole file.
    if (depth > kMaxAviListDepth) throw Unsupported("AVI: LIST-Tiefe");
    std::uint64_t a = start;
    if (a >= end) return;
    while (true) {
        advanced::callTick(source.tick());
        if (end - a < 8 || ++chunkCounter > kMaxAviChunkHeaders) throw Unsupported("AVI: Chunklimit/Header");
        std::uint8_t head[8];
        source.read(a, head, sizeof head);
        const std::uint64_t l = loadLE32(head + 4);
        // A chunk must end within its enclosing RIFF or LIST.
        if (l > end - a - 8) throw Unsupported("AVI: Chunk ausserhalb RIFF/LIST");
        if (std::memcmp(head, "LIST", 4) == 0) {
            if (l < 4) throw Unsupported("AVI: LIST-Typ fehlt");
            std::uint8_t listType[4];
            source.read(a + 8, listType, sizeof listType);
            // Chunks inside a movi list, at any depth below it, are treated as media.
            const bool movi = inMovi || std::memcmp(listType, "movi", 4) == 0;
            walkAviChunks(source, plan, a + 12, a + 8 + l, movi, depth + 1, chunkCounter);
        } else if (inMovi && isDigit(head[0]) && isDigit(head[1]) &&
                   (std::memcmp(head + 2, "db", 2) == 0 || std::memcmp(head + 2, "dc", 2) == 0 ||
                    std::memcmp(head + 2, "wb", 2) == 0)) {
            VideoRegionKind kind = VideoRegionKind::opaque;
            // Only db and dc chunks are tested for the JPEG start bytes FF D8 to mark them as
            // MJPEG frames.
            if (head[2] == 'd' && l >= 4) {
                std::uint8_t marker[2];
                source.read(a + 8, marker, sizeof marker);
                if (marker[0] == 0xFF && marker[1] == 0xD8) kind = VideoRegionKind::mjpegFrame;
            }
            // The stream number is 1-based: "01dc" becomes stream 2.
            const std::uint32_t stream = std::uint32_t(head[0] - '0') * 10 + std::uint32_t(head[1] - '0') + 1;
            // Empty media chunks count as media units without adding a region.
            if (l > 0) addRegion(plan, {a + 8, l, kind, stream, 0, 1});
            ++plan.mediaUnits;
        }
        // Adds the header, the data and a pad byte for odd lengths.
        a += 8 + l + (l & 1);
        if (a > end) throw Unsupported("AVI: Padding ausserhalb Chunk");
        if (a >= end) return;
    }
}

// ---- MP4 ---------------------------------------------------------------------

Mp4Box readBoxHeader(VideoSource& source, std::uint64_t start, std::uint64_t end) {
    // left is 0 when start lies at or past end, so the length check refuses it.
    const std::uint64_t left = end > start ? end - start : 0;
    if (left < 8) throw Unsupported("MP4: Boxheader abgeschnitten");
    std::uint8_t head[16];
    source.read(start, head, 8);
    Mp4Box box;
    box.start = start;
    box.type = static_cast<std::uint32_t>(loadBE(head + 4, 4));
    const std::uint64_t size32 = loadBE(head, 4);
    std::uint64_t headerBytes = 8;
    // Size 1 means a 64-bit size follows; a largesize of 24 gives a 16-byte header and 8 payload
    // bytes.
    if (size32 == 1) {
        if (left < 16) throw Unsupported("MP4: 64-Bit-Boxheader abgeschnitten");
        source.read(start + 8, head + 8, 8);
        box.size = loadBE(head + 8, 8);
        headerBytes = 16;
    } else if (size32 == 0) {
        box.size = left;
    } else {
        box.size = size32;
    }
    // The size must cover its own header and stay within end.
    if (box.size < headerBytes || box.size > left) throw Unsupported("MP4: Boxlaenge ungueltig");
    box.payload = start + headerBytes;
    return box;
}

std::vector<Mp4Box> readBoxList(VideoSource& source, std::uint64_t start, std::uint64_t end,
                                std::uint64_t& boxCounter) {
    std::vector<Mp4Box> boxes;
    std::uint64_t s = start;
    // Every box is at least 8 bytes, so s always advances; boxCounter is shared across the whole
    // file.
    while (s < end) {
        if (++boxCounter > kMaxMp4BoxHeaders) throw Unsupported("MP4: Boxzahl-Limit");
        const Mp4Box box = readBoxHeader(source, s, end);
        boxes.push_back(box);
        s += box.size;
    }
    return boxes;
}

VideoPlan parseMp4(VideoSource& source) {
    VideoPlan plan;
    plan.container = kContainerMp4;
    plan.fileSize = source.size();
    std::uint64_t boxCounter = 0;
    // The top-level boxes come in file order, so mdats below are sorted by offset, which the
    // upper_bound in readSampleTables needs.
    const std::vector<Mp4Box> top = readBoxList(source, 0, source.size(), boxCounter);
    const Mp4Box* moov = firstOfType(top, boxType("moov"));
    if (moov == nullptr) throw Unsupported("MP4: moov fehlt");
    // Files with movie fragments are refused rather than read partly.
    if (firstOfType(top, boxType("moof")) != nullptr)
        throw Unsupported("Fragmentiertes MP4: Samplezuordnung noch nicht implementiert");
    std::vector<Mp4Box> mdats;
    for (const Mp4Box& box : top)
        if (box.type == boxType("mdat")) mdats.push_back(box);
    if (mdats.empty()) throw Unsupported("MP4: mdat fehlt");

    const std::vector<Mp4Box> movie = childrenOf(source, *moov, boxCounter);
    if (firstOfType(movie, boxType("mvex")) != nullptr)
        throw Unsupported("Fragmentierte MP4-Metadaten noch nicht unterstuetzt");
    // Track numbers count every trak box, 1-based, including tracks skipped for lacking mdia, minf
    // or stbl.
    std::uint32_t tracks = 0;
    for (const Mp4Box& trak : movie) {
        if (trak.type != boxType("trak")) continue;
        if (++tracks > kMaxMp4Tracks) throw Unsupported("MP4: Spurlimit");
        const std::vector<Mp4Box> trackBoxes = childrenOf(source, trak, boxCounter);
        const Mp4Box* mdia = firstOfType(trackBoxes, boxType("mdia"));
        if (mdia == nullptr) continue;
        const std::vector<Mp4Box> mediaBoxes = childrenOf(source, *mdia, boxCounter);
        const Mp4Box* minf = firstOfType(mediaBoxes, boxType("minf"));
        if (minf == nullptr) continue;
        const std::vector<Mp4Box> infoBoxes = childrenOf(source, *minf, boxCounter);
        const Mp4Box* stbl = firstOfType(infoBoxes, boxType("stbl"));
        if (stbl == nullptr) continue;
        readSampleTables(source, plan, *stbl, mdats, tracks, boxCounter);
    }
    // At least one track must have produced samples.
    if (plan.mediaUnits == 0) throw Unsupported("MP4: Keine unterstuetzte Sampletabelle");
    return plan;
}

void readSampleTables(VideoSource& source, VideoPlan& plan, const Mp4Box& stbl,
                      const std::vector<Mp4Box>& mdats, std::uint32_t track, std::uint64_t& boxCounter) {
    const std::vector<Mp4Box> children = childrenOf(source, stbl, boxCounter);
    const Mp4Box* stsz = firstOfType(children, boxType("stsz"));
    const Mp4Box* stz2 = firstOfType(children, boxType("stz2"));
    const Mp4Box* stsc = firstOfType(children, boxType("stsc"));
    const Mp4Box* chunkTable = firstOfType(children, boxType("stco"));
    // stco is preferred; co64, with 8-byte offsets, is used only when stco is absent.
    const bool wide = chunkTable == nullptr;
    if (wide) chunkTable = firstOfType(children, boxType("co64"));
    const Mp4Box* stsd = firstOfType(children, boxType("stsd"));
    // A track lacking any of these tables is skipped without error.
    if ((stsz == nullptr && stz2 == nullptr) || stsc == nullptr || chunkTable == nullptr || stsd == nullptr)
        return;

    // Sample sizes: a constant z, or one entry per sample.
    std::uint64_t z = 0;
    std::uint64_t n = 0;
    std::vector<std::uint32_t> sizes;
    if (stsz != nullptr) {
        if (stsz->payloadBytes() < 12) throw Unsupported("MP4: stsz abgeschnitten");
        // After four bytes of version and flags come the constant sample size and the sample
        // count; a nonzero size means no per-sample table follows.
        z = source.readInteger(stsz->payload + 4, 4, true);
        n = source.readInteger(stsz->payload + 8, 4, true);
        if (n > kMaxMp4TableEntries) throw Unsupported("MP4: Samplezahl-Limit");
        if (stsz->payloadBytes() != (z != 0 ? 12 : 12 + 4 * n)) throw Unsupported("MP4: stsz-Laenge");
        if (z == 0) {
            const std::vector<std::uint8_t> table = source.readBytes(stsz->payload + 12, 4 * n);
            sizes.resize(n);
            for (std::uint64_t i = 0; i < n; ++i)
                sizes[i] = static_cast<std::uint32_t>(loadBE(&table[4 * i], 4));
        }
    } else {
        if (stz2->payloadBytes() < 12) throw Unsupported("MP4: stz2 abgeschnitten");
        // The field width sits in the last byte of the four after version and flags.
        const std::uint64_t field = source.readInteger(stz2->payload + 7, 1, true);
        if (field != 4 && field != 8 && field != 16) throw Unsupported("MP4: stz2-Bitbreite");
        n = source.readInteger(stz2->payload + 8, 4, true);
        if (n > kMaxMp4TableEntries) throw Unsupported("MP4: Samplezahl-Limit");
        // Entries are packed: width 4 with 3 samples needs (12 + 7) / 8 = 2 bytes.
        const std::uint64_t tableBytes = (field * n + 7) / 8;
        if (stz2->payloadBytes() != 12 + tableBytes) throw Unsupported("MP4: stz2-Laenge");
        const std::vector<std::uint8_t> table = source.readBytes(stz2->payload + 12, tableBytes);
        sizes.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (field == 4)
                sizes[i] = (i % 2 == 0) ? table[i / 2] >> 4 : table[i / 2] & 0x0F;
            else if (field == 8)
                sizes[i] = table[i];
            else
                sizes[i] = static_cast<std::uint32_t>(loadBE(&table[2 * i], 2));
        }
    }
    // A track without samples adds nothing, and its sample descriptions are not read.
    if (n == 0) return;

    const std::vector<SampleEntryInfo> entries = classifySampleEntries(source, *stsd, boxCounter);

    if (stsc->payloadBytes() < 8 || chunkTable->payloadBytes() < 8)
        throw Unsupported("MP4: Sampletabellen abgeschnitten");
    const std::uint64_t r = source.readInteger(stsc->payload + 4, 4, true);
    const std::uint64_t k = source.readInteger(chunkTable->payload + 4, 4, true);
    if (r < 1 || r > kMaxMp4TableEntries || k < 1 || k > kMaxMp4TableEntries)
        throw Unsupported("MP4: Chunkzahl-Limit");
    // Chunk offsets are 8 bytes in co64 and 4 in stco.
    const std::uint64_t word = wide ? 8 : 4;
    if (stsc->payloadBytes() != 8 + 12 * r || chunkTable->payloadBytes() != 8 + word * k)
        throw Unsupported("MP4: Chunktabellenlaenge");

    std::vector<StscEntry> rows(r);
    {
        const std::vector<std::uint8_t> table = source.readBytes(stsc->payload + 8, 12 * r);
        for (std::uint64_t i = 0; i < r; ++i) {
            StscEntry& row = rows[i];
            row.firstChunk = static_cast<std::uint32_t>(loadBE(&table[12 * i], 4));
            row.samplesPerChunk = static_cast<std::uint32_t>(loadBE(&table[12 * i + 4], 4));
            row.descriptionIndex = static_cast<std::uint32_t>(loadBE(&table[12 * i + 8], 4));
            // First-chunk numbers start at 1 and strictly increase; descriptions are 1-based
            // indices into entries.
            const bool ordered = i == 0 ? row.firstChunk == 1 : row.firstChunk > rows[i - 1].firstChunk;
            if (row.firstChunk < 1 || row.firstChunk > k || row.samplesPerChunk < 1 ||
                row.samplesPerChunk > n || row.descriptionIndex < 1 ||
                row.descriptionIndex > entries.size() || !ordered)
                throw Unsupported("MP4: stsc-Eintrag");
        }
    }

    const std::vector<std::uint8_t> offsets = source.readBytes(chunkTable->payload + 8, word * k);
    const std::uint64_t fileSize = plan.fileSize;
    std::uint64_t rowIndex = 0;
    std::uint64_t j = 0;
    // Each chunk uses the last row whose first chunk is at most c; strictly increasing first
    // chunks mean at most one step per chunk. Rows {1, 2} and {3, 1} with 4 chunks give 2 + 2 + 1
    // + 1 = 6 samples, which must equal n.
    for (std::uint64_t c = 1; c <= k; ++c) {
        advanced::callTick(source.tick());
        if (rowIndex + 1 < r && rows[rowIndex + 1].firstChunk == c) ++rowIndex;
        const StscEntry& row = rows[rowIndex];
        const SampleEntryInfo& entry = entries[row.descriptionIndex - 1];
        std::uint64_t x = loadBE(&offsets[(c - 1) * word], static_cast<unsigned>(word));
        // Samples of a chunk lie back to back from the chunk's offset.
        for (std::uint64_t s = 0; s < row.samplesPerChunk; ++s) {
            if (j >= n) throw Unsupported("MP4: Sampleanzahl inkonsistent");
            const std::uint64_t size = z != 0 ? z : sizes[j];
            // Checked this way, x + size cannot overflow.
            if (x > fileSize || size > fileSize - x) throw Unsupported("MP4: Sample ausserhalb Datei");
            // Finds the first mdat whose payload starts after x; the one before it is the only
            // mdat that can hold the sample, which must end within it.
            auto after =
                std::upper_bound(mdats.begin(), mdats.end(), x,
                                 [](std::uint64_t value, const Mp4Box& box) { return value < box.payload; });
            if (after == mdats.begin() || x + size > std::prev(after)->end())
                throw Unsupported("MP4: Sample nicht in eigenem mdat; externe Referenz nicht unterstuetzt");
            // The track number and the entry's length-field size go with each region; empty
            // samples count as units without a region.
            if (size > 0) addRegion(plan, {x, size, entry.kind, track, entry.unitSize, 1});
            ++plan.mediaUnits;
            ++j;
            x += size;
        }
    }
    // Every declared sample must be reached by the chunk walk.
    if (j != n) throw Unsupported("MP4: Fehlende Samples");

    // Sample tables as table regions when their payload is exactly a header
    // followed by whole rows.
    for (const Mp4Box& box : children) {
        std::uint64_t header = 8;
        std::uint64_t count = 0;
        std::uint32_t wordBytes = 4;
        std::uint32_t columns = 1;
        if (box.type == boxType("stco")) {
            count = k;
        } else if (box.type == boxType("co64")) {
            count = k;
            wordBytes = 8;
        } else if (box.type == boxType("stsc")) {
            count = r;
            columns = 3;
        } else if (box.type == boxType("stsz") && stsz != nullptr && z == 0) {
            header = 12;
            count = n;
        } else if (box.type == boxType("stts") || box.type == boxType("ctts") ||
                   box.type == boxType("stss")) {
            // These tables take their row count from the box itself and are skipped when it is out
            // of range.
            if (box.payloadBytes() < 8) continue;
            count = source.readInteger(box.payload + 4, 4, true);
            if (count < 1 || count > kMaxMp4TableEntries) continue;
            columns = box.type == boxType("stss") ? 1 : 2;
        } else {
            continue;
        }
        // Tables whose length does not match exactly are left out without error.
        if (box.payloadBytes() != header + count * columns * wordBytes) continue;
        if (count == 0) continue;
        addRegion(plan, {box.payload + header, count * columns * wordBytes, VideoRegionKind::table, 0,
                         wordBytes, columns});
    }
}

// Classifies each sample description by its box type; entries the code does not recognize keep the
// default SampleEntryInfo.
std::vector<SampleEntryInfo> classifySampleEntries(VideoSource& source, const Mp4Box& stsd,
                                                   std::uint64_t& boxCounter) {
    // The payload starts with four bytes of version and flags, then the entry count.
    if (stsd.payloadBytes() < 8) throw Unsupported("MP4: stsd zu kurz");
    const std::uint64_t count = source.readInteger(stsd.payload + 4, 4, true);
    if (count < 1 || count > kMaxStsdEntries) throw Unsupported("MP4: stsd-Anzahl");
    std::vector<SampleEntryInfo> entries;
    std::uint64_t position = stsd.payload + 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Mp4Box entry = readBoxHeader(source, position, stsd.end());
        SampleEntryInfo info;
        const std::uint32_t t = entry.type;
        const bool avc = t == boxType("avc1") || t == boxType("avc3");
        const bool hevc = t == boxType("hev1") || t == boxType("hvc1");
        if (t == boxType("MJPG") || t == boxType("jpeg") || t == boxType("mjpa") || t == boxType("mjpb"))
            info.kind = VideoRegionKind::mjpegFrame;
        // Only entries with a plain 8-byte header are examined, and their child boxes start after
        // the fixed visual sample entry fields.
        if ((avc || hevc) && entry.payload == entry.start + 8 && entry.size >= kVisualSampleEntryBytes) {
            const std::vector<Mp4Box> inner =
                readBoxList(source, entry.start + kVisualSampleEntryBytes, entry.end(), boxCounter);
            const Mp4Box* config = firstOfType(inner, avc ? boxType("avcC") : boxType("hvcC"));
            // The length-size byte is byte 4 of avcC and byte 21 of hvcC, after a first byte that
            // must be 1.
            const std::uint64_t lengthByte = avc ? 4 : 21;
            if (config != nullptr && config->payloadBytes() > lengthByte &&
                source.readInteger(config->payload, 1, true) == 1) {
                // The low two bits hold the length size minus one: 0xFF gives 4 bytes.
                const std::uint32_t lengthSize =
                    static_cast<std::uint32_t>(source.readInteger(config->payload + lengthByte, 1, true) &
                                               3) +
                    1;
                // A length size of 3 leaves the entry unclassified.
                if (lengthSize != 3) {
                    info.kind = avc ? VideoRegionKind::avcSample : VideoRegionKind::hevcSample;
                    info.unitSize = lengthSize;
                }
            }
        }
        entries.push_back(info);
        position += entry.size;
    }
    // The entries must fill the stsd payload exactly.
    if (position != stsd.end()) throw Unsupported("MP4: stsd-Restbytes");
    return entries;
}

}  // namespace oxa::video

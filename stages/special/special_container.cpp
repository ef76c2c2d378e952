// The SXA1 writer (record cutting, coding, self-check, digest) and reader.
#include "stages/special/special_container.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/encoding.h"
#include "base/self_check_seam.h"
#include "stages/special/pcm_record.h"
#include "stages/special/raster_record.h"
#include "stages/special/text_record.h"

namespace oxa::special {

namespace impl {

namespace {

// Every structural error of the writer and the reader ends here as a plain runtime_error, never as
// Unsupported, so the analysis's refusal handling does not catch it.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

// The length check keeps the output, the record plus one mode byte, within kMaxRecordBufferBytes.
// For example, the record {a,b,c} becomes {0,a,b,c}. This one extra byte is why every check in
// this file allows an encoded length of at most the raw length + 1.
std::vector<std::uint8_t> encodeRawRecord(const std::vector<std::uint8_t>& record) {
    if (record.size() > kMaxRecordBufferBytes - 1) fail("Spezialstufe: Pufferlimit");
    std::vector<std::uint8_t> out;
    out.reserve(record.size() + 1);
    out.push_back(0);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// One pass that moves cut behind each LF, CRLF or lone CR found outside quotes. For example,
// "a\nb\r" that is not the last record gives 2, because the final CR may belong to a CRLF split
// across windows. "x\r\ny" gives 3. A return of 0 makes the caller switch to RAW fallback.
std::uint64_t findRecordCut(const std::vector<std::uint8_t>& buffer, TextMode mode, bool lastRecord) {
    if (lastRecord) return buffer.size();
    const bool quotes = mode == TextMode::csv;
    bool quoted = false;
    std::uint64_t cut = 0;
    for (std::uint64_t i = 0; i < buffer.size(); ++i) {
        const std::uint8_t byte = buffer[i];
        // A doubled quote inside a quoted CSV field toggles twice, so the quoted state is
        // unchanged after it. In JSONL and log mode, quotes are ordinary bytes.
        if (quotes && byte == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        if (byte == '\n') {
            cut = i + 1;
        } else if (byte == '\r') {
            // Its LF may lie in the next window: a final CR ends nothing.
            if (i + 1 == buffer.size()) break;
            if (buffer[i + 1] == '\n') ++i;
            cut = i + 1;
        }
    }
    return cut;
}

// All length bounds are checked before any decoder runs. A coded record can never claim more than
// a RAW record's rawLength + 1 bytes.
std::vector<std::uint8_t> decodeSpecialRecord(const std::vector<std::uint8_t>& encoded, std::uint64_t rawLength,
                                              SpecialFamily family, const advanced::Tick& tick) {
    if (rawLength == 0 || rawLength > kMaxRecordBytes || encoded.empty() || encoded.size() > rawLength + 1)
        fail("Spezialrecord: Laengengrenze");
    const std::uint8_t mode = encoded[0];
    if (mode == 0) {
        if (encoded.size() != rawLength + 1) fail("Spezialrecord: RAW-Laenge");
        return std::vector<std::uint8_t>(encoded.begin() + 1, encoded.end());
    }
    // A coded record's mode byte must equal the container's family, so a text container cannot
    // hold a PCM or raster record. Only RAW (mode 0) is allowed in every family.
    if (mode != static_cast<std::uint32_t>(family)) fail("Spezialrecord: Familie/Modus");
    advanced::Cursor cursor(encoded, 1);
    std::vector<std::uint8_t> out;
    switch (static_cast<SpecialFamily>(mode)) {
        case SpecialFamily::text:
            out = decodeTextRecord(cursor, rawLength, tick);
            break;
        case SpecialFamily::pcm:
            out = decodePcmRecord(cursor, rawLength, tick);
            break;
        case SpecialFamily::raster:
            out = decodeRasterRecord(cursor, rawLength, tick);
            break;
        default:
            fail("Spezialrecord: unbekannter Modus");
    }
    // Bytes left after the family decoder finishes are refused, as is any output whose size
    // differs from the record head's raw length.
    expectCursorEnd(cursor);
    if (out.size() != rawLength) fail("Spezialrecord: Ausgabegroesse");
    return out;
}

namespace {

// The record coder of the family for one record inside a region; each
// returns the RAW record when coding does not make it smaller.
std::vector<std::uint8_t> encodeRegionRecord(const std::vector<std::uint8_t>& record, const SpecialPlan& plan,
                                             const SpecialRegion& region, bool intensive,
                                             const advanced::Tick& tick) {
    // Every family other than PCM goes to the raster coder. Text never gets here, because
    // prepareFrom sets a region only for non-text plans and codes text through encodeTextWindow.
    if (plan.family == SpecialFamily::pcm) return encodePcmRecord(record, region, intensive, tick);
    return encodeRasterRecord(record, region, intensive, tick);
}

// The text record of one window. A window the tokenizer declines only for
// its line or field count is cut back to the last line end within both
// limits and coded; buffer then holds the shorter record, and the next
// window starts behind it. Every other refusal leaves the window RAW.
std::vector<std::uint8_t> encodeTextWindow(std::vector<std::uint8_t>& buffer, const SpecialPlan& plan, bool intensive,
                                           const advanced::Tick& tick) {
    try {
        return encodeTextRecord(buffer, plan.textMode, plan.delimiter, intensive, tick);
    } catch (const TextCountRefusal& refusal) {
        // A fitBytes of 0, or one not shorter than the window, gives no smaller cut, so the whole
        // window stays RAW. For example, with a 1 MiB window and fitBytes 600000, the buffer
        // shrinks to 600000 bytes and prepareFrom then advances p by only 600000.
        if (refusal.fitBytes() == 0 || refusal.fitBytes() >= buffer.size()) return encodeRawRecord(buffer);
        buffer.resize(refusal.fitBytes());
    }
    try {
        return encodeTextRecord(buffer, plan.textMode, plan.delimiter, intensive, tick);
    } catch (const TextCountRefusal&) {
        return encodeRawRecord(buffer);
    }
}

// The record cutting unit. For PCM it is one frame: for example, 2 channels × 2 bytes gives 4. For
// raster it is one padded row. Records inside a region are rounded down to whole units.
std::uint64_t recordUnit(const SpecialPlan& plan, const SpecialRegion& region) {
    if (plan.family == SpecialFamily::pcm) return std::uint64_t{region.channels} * region.bytesPerSample;
    return region.rowStride;
}

// Both head fields fit 32 bits, because the raw length is at most 1 MiB and the encoded length at
// most raw + 1.
void appendRecord(detail::ScratchFile& out, std::uint64_t rawLength, const std::vector<std::uint8_t>& encoded) {
    std::uint8_t head[kRecordHeadBytes];
    storeLE(head, rawLength, 4);
    storeLE(head + 4, encoded.size(), 4);
    out.write(out.size(), head, sizeof head);
    out.write(out.size(), encoded.data(), encoded.size());
}

}  // namespace

}  // namespace impl

namespace {

// Walks p from 0 to the file size, cutting one record per loop. Outside regions, a record ends at
// the next region's start and stays RAW. Inside a region, it is clipped to the region's end and
// rounded down to whole units. For example, with a region at offset 100 of length 10000 and unit
// 4, p = 100 gives n = 10000.
Prepared prepareFrom(impl::SpecialSource& source, const SpecialPlan& plan, detail::ScratchFile& out,
                     bool intensive, const advanced::Tick& tick) {
    using namespace impl;
    Sha256 digest;

    // Head layout: bytes 0 to 3 hold the magic, 4 to 11 the source size, 12 to 19 the record count
    // (zero until the loop ends), and byte 20 the family.
    std::uint8_t head[kContainerHeadBytes] = {};
    std::memcpy(head, kContainerMagic, 4);
    storeLE(head + 4, plan.fileSize, 8);
    head[20] = static_cast<std::uint8_t>(plan.family);
    out.write(0, head, sizeof head);

    Prepared result;
    const bool text = plan.family == SpecialFamily::text;
    std::uint64_t p = 0;
    std::size_t r = 0;
    bool textFallback = false;
    while (p < plan.fileSize) {
        advanced::callTick(tick);
        std::uint64_t n = std::min(kMaxRecordBytes, plan.fileSize - p);
        const SpecialRegion* region = nullptr;
        if (!text) {
            while (r < plan.regions.size() && plan.regions[r].offset + plan.regions[r].length <= p) ++r;
            if (r < plan.regions.size()) {
                const SpecialRegion& next = plan.regions[r];
                if (p < next.offset) {
                    n = std::min(n, next.offset - p);
                } else {
                    region = &next;
                    const std::uint64_t unit = recordUnit(plan, next);
                    // A unit of 0 would divide by zero in n % unit below.
                    if (unit == 0 || unit > kMaxRecordBytes) fail("Spezialstufe: Record-Ausrichtung");
                    n = std::min(n, next.offset + next.length - p);
                    n -= n % unit;
                }
            }
        }
        // Reached when less than one unit of a region is left at p.
        if (n == 0) fail("Spezialstufe: leerer Record");
        std::vector<std::uint8_t> buffer = source.readBytes(p, n);
        std::vector<std::uint8_t> encoded;
        // A window with no line end (cut 0) turns fallback on for the rest of the file. That
        // window and every later one is stored RAW at full window size; a single line longer than
        // 1 MiB is one such case.
        if (text && !textFallback) {
            const std::uint64_t cut = findRecordCut(buffer, plan.textMode, p + n == plan.fileSize);
            if (cut > 0) {
                buffer.resize(cut);
                n = cut;
            } else {
                textFallback = true;
            }
        }
        if (text && !textFallback) {
            encoded = encodeTextWindow(buffer, plan, intensive, tick);
            // encodeTextWindow may shorten buffer, so n follows it. The digest, the record head
            // and p then cover only the bytes actually stored.
            n = buffer.size();
        } else if (region) {
            encoded = encodeRegionRecord(buffer, plan, *region, intensive, tick);
        } else {
            encoded = encodeRawRecord(buffer);
        }
        digest.update(buffer.data(), n);
        // Every coder must fall back to RAW rather than exceed n + 1 bytes, the same bound restore
        // enforces.
        if (encoded.size() > n + 1) fail("Spezialstufe: RAW-Rueckfall fehlt");
        // A coded record is decoded by the same routine restore uses and compared with the source
        // bytes before it is appended. A mismatch aborts the whole container.
        if (encoded[0] != 0) {
            detail::beforeSelfCheck(detail::SelfCheckSite::specialRecord, encoded);
            const std::vector<std::uint8_t> check = decodeSpecialRecord(encoded, n, plan.family, tick);
            if (check != buffer) fail("Spezialstufe: interne Rueckpruefung fehlgeschlagen");
            ++result.codedRecordCount;
        }
        if (text && textFallback) ++result.fallbackRecordCount;
        appendRecord(out, n, encoded);
        ++result.recordCount;
        p += n;
    }
    std::uint8_t count[8];
    storeLE(count, result.recordCount, 8);
    // The record count is only known after the loop, so it is patched into head offset 12 at the
    // end.
    out.write(12, count, sizeof count);
    out.flush();
    result.sourceDigest = sha256Final(digest);
    const std::uint64_t containerBytes = out.size();
    // For example, with a 10000-byte file, a 9900-byte container gives a saving of 100. A
    // 9940-byte container gives 0, because 9940 + 64 is not below 10000.
    result.saving = containerBytes + kMinContainerSaving < plan.fileSize ? plan.fileSize - containerBytes : 0;
    return result;
}

void checkPreparable(const SpecialPlan& plan, const detail::ScratchFile& out) {
    // Refuses a family-none plan or a non-empty work file before the source is opened.
    if (plan.family == SpecialFamily::none || out.size() != 0) impl::fail("Spezialstufe: Plan/Arbeitsdatei");
}

}  // namespace

Prepared prepare(int fd, const SpecialPlan& plan, detail::ScratchFile& out, bool intensive,
                 const advanced::Tick& tick) {
    checkPreparable(plan, out);
    // Passing plan.fileSize as the expected size makes a source whose size changed since the
    // analysis fail in the SpecialSource constructor.
    impl::SpecialSource source(fd, plan.fileSize, tick);
    return prepareFrom(source, plan, out, intensive, tick);
}

Prepared prepare(const std::filesystem::path& file, const SpecialPlan& plan, detail::ScratchFile& out, bool intensive,
                 const advanced::Tick& tick) {
    checkPreparable(plan, out);
    impl::SpecialSource source(file, plan.fileSize, tick);
    return prepareFrom(source, plan, out, intensive, tick);
}

void restore(detail::ScratchFile& recordStream, std::uint64_t originalSize, unsigned family, RestoreSink sink,
             RestoreTick tick) {
    using namespace impl;
    const std::uint64_t size = recordStream.size();
    if (size < kContainerHeadBytes) fail("SXA1: Kopf fehlt");
    std::uint8_t head[kContainerHeadBytes];
    recordStream.readCached(0, head, sizeof head);
    // The stored size must equal originalSize, and the family byte must be non-zero and match the
    // caller's family.
    if (std::memcmp(head, kContainerMagic, 4) != 0 || loadLE(head + 4, 8) != originalSize || head[20] == 0 ||
        head[20] != family)
        fail("SXA1: Kopf/Originalgroesse");
    const std::uint64_t records = loadLE(head + 12, 8);
    // Every record carries at least one source byte and takes at least kMinRecordBytes of the
    // stream. For example, 1000 bytes after the head allow at most 100 records.
    if (records == 0 || records > originalSize || records > (size - kContainerHeadBytes) / kMinRecordBytes)
        fail("SXA1: Recordzahl");
    const auto containerFamily = static_cast<SpecialFamily>(head[20]);
    const advanced::Tick recordTick = tick ? advanced::Tick(tick) : advanced::Tick();
    std::uint64_t position = kContainerHeadBytes;
    std::uint64_t rebuilt = 0;
    std::vector<std::uint8_t> encoded;
    for (std::uint64_t i = 0; i < records; ++i) {
        if (tick) tick();
        if (size - position < kRecordHeadBytes) fail("SXA1: Recordkopf");
        std::uint8_t recordHead[kRecordHeadBytes];
        recordStream.readCached(position, recordHead, sizeof recordHead);
        position += kRecordHeadBytes;
        const std::uint64_t rawLength = loadLE(recordHead, 4);
        const std::uint64_t encodedLength = loadLE(recordHead + 4, 4);
        // Each length is bounded before the buffer is resized. The raw length may not pass the
        // remaining original size, and the encoded bytes must lie within the stream.
        if (rawLength == 0 || rawLength > kMaxRecordBytes || rawLength > originalSize - rebuilt || encodedLength == 0 ||
            encodedLength > rawLength + 1 || encodedLength > size - position)
            fail("SXA1: Recordlaenge");
        encoded.resize(encodedLength);
        recordStream.readCached(position, encoded.data(), encodedLength);
        position += encodedLength;
        const std::vector<std::uint8_t> bytes = decodeSpecialRecord(encoded, rawLength, containerFamily, recordTick);
        rebuilt += rawLength;
        // Each record goes to the sink as soon as it is decoded, so a later failure leaves earlier
        // records already delivered.
        sink(std::span<const std::uint8_t>(bytes));
    }
    // Trailing bytes after the last record, or a total different from originalSize, are refused.
    if (position != size || rebuilt != originalSize) fail("SXA1: Restbytes/Originalsumme");
}

}  // namespace oxa::special

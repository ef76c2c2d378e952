// Both directions walk the same chain of markers, the encoder over the image
// and the decoder over the skeleton, each with its own messages; the frame
// context is rebuilt from the segments on both sides, so the recipe stores
// nothing that the skeleton already says.
#include "media/jpeg/jpeg_recipe.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/format_restore_budget.h"
#include "media/format/format_substreams.h"
#include "media/jpeg/jpeg_scan.h"

namespace oxa::format {

namespace {

// SOI, EOI and TEM carry no length field. nextSegment and findJpegEnd step over EOI and TEM
// without reading two more bytes, and a walk stops only at EOI.
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kTem = 0x01;
constexpr std::uint8_t kSof0 = 0xC0;
constexpr std::uint8_t kDht = 0xC4;
constexpr std::uint8_t kDri = 0xDD;
// Precision byte, two-byte height, two-byte width and the component count. Each component then
// adds three bytes: id, sampling byte and quantization table selector.
constexpr std::size_t kSofHeadBytes = 6;
// One class/id byte plus sixteen counts, one for each code length from 1 to 16.
constexpr std::size_t kDhtTableHeadBytes = 17;
constexpr std::uint32_t kMaxDhtSymbols = 256;

// Big-endian: bytes 0x01 0x2C give 300.
std::uint32_t loadBE16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }

// Frame codes in C1..CF other than SOF0. C4, C8 and CC are left out of the ranges because
// parseJpegFrameHeader handles them separately.
bool isRefusedProcess(std::uint8_t code) {
    return (code >= 0xC1 && code <= 0xC3) || (code >= 0xC5 && code <= 0xC7) || (code >= 0xC9 && code <= 0xCB) ||
           (code >= 0xCD && code <= 0xCF);
}

// 0x00 and D0..D8 cannot start a segment at marker level. An 0xFF that follows a marker is already
// skipped as fill by the callers.
bool isInvalidMarker(std::uint8_t code) { return code == 0x00 || (code >= 0xD0 && code <= kSoi); }

// The messages of one marker walk (image or skeleton).
struct WalkTexts {
    const char* markerMissing;
    const char* fillTruncated;
    const char* invalidMarker;
    const char* lengthMissing;
    const char* segmentTruncated;
};

// The two sets keep a damaged skeleton during decoding apart from an image that the encoder
// refused.
constexpr WalkTexts kImageTexts = {"JPEG: Marker fehlt", "JPEG: Marker abgeschnitten", "JPEG: ungueltiger Marker",
                                   "JPEG: Segmentlaenge fehlt", "JPEG: Segment abgeschnitten"};
constexpr WalkTexts kSkeletonTexts = {"JPEG: Skelettmarker", "JPEG: Skelett abgeschnitten",
                                      "JPEG: Skelettmarker ungueltig", "JPEG: Skelettlaenge fehlt",
                                      "JPEG: Skelettsegment abgeschnitten"};

struct Segment {
    std::uint8_t code = 0;
    std::size_t next = 0;  // after the code
    // For other segments end = next + length, because the length counts its own two bytes.
    std::size_t end = 0;   // after the segment (== next for EOI and TEM)
};

// One marker at position of data[0, n).
Segment nextSegment(std::span<const std::uint8_t> data, std::size_t n, std::size_t position, const WalkTexts& texts) {
    // position must hold an 0xFF, and extra 0xFF fill bytes are skipped. Example: FF C4 00 05 at
    // position 10 gives code C4, next 12, length 5, end 17.
    if (position >= n || data[position] != 0xFF) throw Unsupported(texts.markerMissing);
    std::size_t at = position + 1;
    while (at < n && data[at] == 0xFF) ++at;
    if (at >= n) throw Unsupported(texts.fillTruncated);
    Segment segment;
    segment.code = data[at];
    segment.next = at + 1;
    segment.end = segment.next;
    if (segment.code == kEoi) return segment;
    if (isInvalidMarker(segment.code)) throw Unsupported(texts.invalidMarker);
    if (segment.code == kTem) return segment;
    // next never exceeds n here, so the subtraction cannot wrap. A length below 2 cannot cover
    // itself.
    if (n - segment.next < 2) throw Unsupported(texts.lengthMissing);
    const std::size_t length = loadBE16(data.data() + segment.next);
    if (length < 2 || length > n - segment.next) throw Unsupported(texts.segmentTruncated);
    segment.end = segment.next + length;
    return segment;
}

std::span<const std::uint8_t> bodyOf(std::span<const std::uint8_t> data, const Segment& segment) {
    // Drops the two length bytes. Only called for segments that have a length field; EOI leaves
    // the loops first and TEM is never parsed.
    return data.subspan(segment.next + 2, segment.end - segment.next - 2);
}

void parseSof0(JpegFrame& frame, std::span<const std::uint8_t> body) {
    // body[0] is the sample precision. frameSeen refuses a second SOF0 in the same image.
    if (frame.frameSeen || body.size() < kSofHeadBytes || body[0] != 8)
        throw Unsupported("JPEG: nur ein SOF0 mit 8 Bit unterstuetzt");
    const std::uint32_t height = loadBE16(body.data() + 1);
    const std::uint32_t width = loadBE16(body.data() + 3);
    const std::uint32_t count = body[5];
    // The body size must match the count exactly: three components need 6 + 9 = 15 bytes. The
    // pixel product is taken in 64 bits.
    if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxJpegPixels || count < 1 ||
        count > kMaxJpegComponents || body.size() != kSofHeadBytes + 3 * std::size_t{count})
        throw Unsupported("JPEG: Bildgroesse/Komponentenlimit");
    std::vector<JpegComponent> components;
    std::uint32_t maxH = 1;
    std::uint32_t maxV = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = body.data() + kSofHeadBytes + 3 * i;
        // The high nibble is horizontal sampling and the low nibble vertical. entry[2], the
        // quantization table selector, must be 0..3.
        JpegComponent component{entry[0], std::uint32_t{entry[1]} >> 4, std::uint32_t{entry[1]} & 15u};
        if (component.horizontalSampling < 1 || component.horizontalSampling > kMaxJpegSampling ||
            component.verticalSampling < 1 || component.verticalSampling > kMaxJpegSampling || entry[2] > 3)
            throw Unsupported("JPEG: Sampling ungueltig");
        // Ids must be unique, so each SOS selector maps to exactly one component.
        for (const JpegComponent& earlier : components)
            if (earlier.id == component.id) throw Unsupported("JPEG: doppelte Komponente");
        maxH = std::max(maxH, component.horizontalSampling);
        maxV = std::max(maxV, component.verticalSampling);
        components.push_back(component);
    }
    // The frame is written only after every check has passed, so a refusal leaves it as it was.
    frame.width = width;
    frame.height = height;
    frame.maxHorizontalSampling = maxH;
    frame.maxVerticalSampling = maxV;
    frame.components = std::move(components);
    frame.frameSeen = true;
}

// One DHT segment may hold several tables back to back, each a 17-byte head followed by total
// symbol bytes.
void parseDht(JpegFrame& frame, std::span<const std::uint8_t> body) {
    std::size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < kDhtTableHeadBytes) throw Unsupported("JPEG: DHT abgeschnitten");
        // Class 0 is DC and class 1 is AC. The slot is class x 4 + id, giving DC slots 0..3 and AC
        // slots 4..7.
        const std::uint32_t tableClass = body[at] >> 4;
        const std::uint32_t id = body[at] & 15u;
        if (tableClass > 1 || id > 3) throw Unsupported("JPEG: Huffmantabellen-ID");
        std::uint32_t total = 0;
        // Each count is at most 255, so the sum stays below 4096 before the cap.
        for (std::size_t i = 1; i <= 16; ++i) total += body[at + i];
        if (total < 1 || total > kMaxDhtSymbols || body.size() - at - kDhtTableHeadBytes < total)
            throw Unsupported("JPEG: DHT-Symbole fehlen");
        std::vector<std::uint32_t> lengths;
        lengths.reserve(total);
        // One code length per symbol, in symbol order. Counts 0, 2, 1 for lengths 1..3 give
        // lengths 2, 2, 3.
        for (std::uint32_t length = 1; length <= 16; ++length)
            lengths.insert(lengths.end(), body[at + length], length);
        const std::uint8_t* symbolBytes = body.data() + at + kDhtTableHeadBytes;
        const std::vector<std::uint32_t> symbols(symbolBytes, symbolBytes + total);
        const std::size_t slot = tableClass * 4 + id;
        HuffmanDecoder decoder;
        decoder.build(lengths, &symbols);
        if (decoder.tree.size() > kMaxJpegTreeNodes) throw Unsupported("JPEG: Huffman-Knotenlimit");
        // A later table with the same class and id replaces the earlier one for the scans that
        // follow.
        frame.tables[slot] = std::move(decoder);
        frame.tablePresent[slot] = true;
        at += kDhtTableHeadBytes + total;
    }
}

// Example: ceilDiv(17, 8) = 3.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

void appendChecked(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    // bytes.size() is tested first, so limit - bytes.size() cannot wrap.
    if (bytes.size() > limit || out.size() > limit - bytes.size()) throw Unsupported(kFormatBufferLimitMessage);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// True while the budget (if any) is not spent.
bool jpegBudgetLeft() {
    // A null budget pointer means none is installed, and the work is free.
    const std::uint64_t* budget = jpegWorkBudget();
    return budget == nullptr || *budget != 0;
}

// findJpegEnd's charge: false (and the budget at 0) when it runs out.
bool spendJpegWork(std::uint64_t bytes) {
    std::uint64_t* budget = jpegWorkBudget();
    if (budget == nullptr) return true;
    if (*budget < bytes) {
        *budget = 0;
        return false;
    }
    *budget -= bytes;
    return true;
}

struct ScanEntry {
    // Skeleton size right after the SOS segment was appended, which is the place the scan's
    // entropy bytes are left out. decodeRecipe requires it to equal that SOS segment's end.
    std::uint64_t skeletonOffset;
    std::vector<std::uint8_t> recipe;
};

// Layout: version byte, four-byte LE image length, four-byte scan count, the packed skeleton, then
// per scan an eight-byte head (offset, length) and the scan recipe.
std::vector<std::uint8_t> decodeRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                       JpegModels* models, const std::uint64_t* expectedLength) {
    if (recipe.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    if (recipe[0] != kJpegRecipeVersion) throw Unsupported("JPEG: Rezeptversion");
    if (recipe.size() < kJpegRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint64_t jpegLength = loadLE(recipe.data() + 1, 4);
    const std::uint64_t scanCount = loadLE(recipe.data() + 5, 4);
    if (jpegLength == 0 || jpegLength > kMaxJpegBytes || scanCount == 0 || scanCount > kMaxJpegScans)
        throw Unsupported("JPEG: Rezeptlimit");
    // A wrong length is refused before anything is charged or unpacked.
    if (expectedLength != nullptr && jpegLength != *expectedLength) throw Unsupported(kWrongRebuiltSizeMessage);
    chargeJpegRestore(jpegLength);

    advanced::Cursor cursor(recipe, kJpegRecipeHeadBytes);
    std::uint64_t skeletonBudget = jpegLength;
    const std::vector<std::uint8_t> skeleton =
        unpackPart(cursor, tick, expectedLength != nullptr ? &skeletonBudget : nullptr);
    if (skeleton.size() < 4 || skeleton[0] != 0xFF || skeleton[1] != kSoi || skeleton.size() > jpegLength)
        throw Unsupported("JPEG: Markerskelett");

    const std::span<const std::uint8_t> walk(skeleton);
    const std::size_t n = skeleton.size();
    JpegFrame frame;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(jpegLength));
    // Skeleton bytes up to copied are already in out. The rest is copied in one piece at each SOS
    // and at the end.
    std::size_t copied = 0;
    std::size_t position = 2;
    std::uint64_t scans = 0;
    for (;;) {
        advanced::callTick(tick);
        const Segment segment = nextSegment(walk, n, position, kSkeletonTexts);
        if (segment.code == kEoi) {
            // EOI must be the last skeleton byte, and exactly the recorded number of scans must
            // have been rebuilt.
            if (segment.next != n || scans != scanCount) throw Unsupported("JPEG: Skelettabschluss");
            break;
        }
        if (segment.code == kSos) {
            if (scans == scanCount) throw Unsupported("JPEG: Zu viele Scans");
            const std::vector<JpegScanComponent> components = parseJpegScanHeader(frame, bodyOf(walk, segment));
            if (cursor.remaining() < kJpegScanHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
            const std::uint64_t offset = readLE(cursor, 4);
            const std::uint64_t length = readLE(cursor, 4);
            // The encoder stored the skeleton size just after appending through the SOS segment,
            // which is the same place as segment.end in the skeleton.
            if (offset != segment.end || length == 0 || length > kMaxJpegScanRecipeBytes)
                throw Unsupported("JPEG: Scanposition/Laenge");
            const std::uint8_t* scanRecipe = takeBytes(cursor, length);
            appendChecked(out, walk.subspan(copied, segment.end - copied), jpegLength);
            // The skeleton still to come is part of the image too.
            const std::uint64_t left = jpegLength - out.size();
            const std::uint64_t rest = n - segment.end;
            const std::uint64_t limit = left > rest ? left - rest : 0;
            const std::vector<std::uint8_t> scanBytes(scanRecipe, scanRecipe + length);
            const std::vector<std::uint8_t> segmentBytes =
                decodeJpegScan(scanBytes, frame, components, tick, models, limit);
            appendChecked(out, segmentBytes, jpegLength);
            // The skeleton holds no entropy bytes, so the next copy starts right after the SOS
            // segment.
            copied = segment.end;
            ++scans;
        } else if (segment.code != kTem) {
            // The frame context is rebuilt from the same segments the encoder parsed, in the same
            // order.
            parseJpegFrameHeader(frame, segment.code, bodyOf(walk, segment));
        }
        // The skeleton must not run out before its EOI.
        if (segment.end >= n) throw Unsupported("JPEG: Skelettabschluss");
        position = segment.end;
    }
    // Every component declared by SOF0 must have been coded in some scan.
    for (std::size_t i = 0; i < frame.components.size(); ++i)
        if (!frame.componentCoded[i]) throw Unsupported("JPEG: Fehlende Komponente");
    appendChecked(out, walk.subspan(copied), jpegLength);
    expectCursorEnd(cursor);
    // Catches a skeleton shorter than the recorded image length.
    if (out.size() != jpegLength) throw Unsupported("JPEG: Originalgroesse stimmt nicht");
    return out;
}

}  // namespace

namespace detail {

void chargeJpegWork(std::uint64_t bytes) {
    // On an overrun the budget is set to 0, so later jpegBudgetLeft calls see it as spent.
    std::uint64_t* budget = jpegWorkBudget();
    if (budget == nullptr) return;
    if (*budget < bytes) {
        *budget = 0;
        throw Unsupported(kJpegWorkBudgetMessage);
    }
    *budget -= bytes;
}

}  // namespace detail

// Markers not named here, such as APPn, DQT and COM, are not parsed; their bytes pass through as
// skeleton.
void parseJpegFrameHeader(JpegFrame& frame, std::uint8_t marker, std::span<const std::uint8_t> body) {
    if (marker == kSof0) {
        parseSof0(frame, body);
    } else if (isRefusedProcess(marker)) {
        throw Unsupported("JPEG: progressiver/erweiterter/arithmetic Prozess bleibt unveraendert (nur SOF0)");
    } else if (marker == kDht) {
        parseDht(frame, body);
    } else if (marker == 0xC8 || marker == 0xCC || marker == 0xDC) {
        throw Unsupported("JPEG: DNL/Hierarchie/arithmetische Codierung nicht unterstuetzt");
    } else if (marker == kDri) {
        if (body.size() != 2) throw Unsupported("JPEG: DRI-Laenge");
        // 0 means no restart markers; intervalEnds uses this value.
        frame.restartInterval = loadBE16(body.data());
    }
}

std::vector<JpegScanComponent> parseJpegScanHeader(JpegFrame& frame, std::span<const std::uint8_t> body) {
    if (!frame.frameSeen || body.empty()) throw Unsupported("JPEG: SOS ohne Bildkopf");
    const std::size_t count = body[0];
    // The body is the count, count pairs of selector and table byte, then three spectral bytes.
    // Three components need 10 bytes.
    if (count < 1 || count > frame.components.size() || body.size() != 2 * count + 4)
        throw Unsupported("JPEG: SOS-Komponenten");
    // Spectral start 0, end 63 and approximation 0 are the only values a baseline sequential scan
    // can have.
    if (body[body.size() - 3] != 0 || body[body.size() - 2] != 63 || body[body.size() - 1] != 0)
        throw Unsupported("JPEG: nur sequentielle Baseline-Scans");
    std::vector<JpegScanComponent> components;
    components.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t selector = body[1 + 2 * i];
        const std::uint8_t tables = body[2 + 2 * i];
        std::size_t index = 0;
        while (index < frame.components.size() && frame.components[index].id != selector) ++index;
        // componentCoded refuses a component named twice in one scan or coded again in a later
        // scan.
        if (index == frame.components.size() || frame.componentCoded[index])
            throw Unsupported("JPEG: unbekannte/mehrfach codierte Komponente");
        frame.componentCoded[index] = true;
        const std::uint32_t dc = tables >> 4;
        const std::uint32_t ac = tables & 15u;
        if (dc > 3 || ac > 3 || !frame.tablePresent[dc] || !frame.tablePresent[4 + ac])
            throw Unsupported("JPEG: Huffmantabelle fehlt");
        const JpegComponent& component = frame.components[index];
        components.push_back(JpegScanComponent{
            static_cast<std::uint32_t>(index), dc, 4 + ac,
            count == 1 ? 1u : component.horizontalSampling * component.verticalSampling});
    }
    return components;
}

// Example, 100x75 with maxima 2x2: interleaved gives ceil(100/16) x ceil(75/16) = 7 x 5 MCUs.
// Alone, a 2x2 component gives ceil(200/16) x ceil(150/16) = 13 x 10.
std::uint64_t jpegMcuCount(const JpegFrame& frame, const std::vector<JpegScanComponent>& components) {
    std::uint64_t across = 0;
    std::uint64_t down = 0;
    if (components.size() == 1) {
        const JpegComponent& component = frame.components.at(components[0].componentIndex);
        across = ceilDiv(std::uint64_t{frame.width} * component.horizontalSampling, 8 * frame.maxHorizontalSampling);
        down = ceilDiv(std::uint64_t{frame.height} * component.verticalSampling, 8 * frame.maxVerticalSampling);
    } else {
        across = ceilDiv(frame.width, 8 * frame.maxHorizontalSampling);
        down = ceilDiv(frame.height, 8 * frame.maxVerticalSampling);
    }
    std::uint64_t blocks = 0;
    for (const JpegScanComponent& component : components) blocks += component.blocksPerMcu;
    // across and down stay below 2^16, blocks below 2^6: no overflow.
    if (across == 0 || down == 0 || across * down * blocks > kMaxJpegScanBlocks)
        throw Unsupported("JPEG: MCU-/Koeffizientenlimit");
    return across * down;
}

std::span<const std::uint8_t> handleJpegRestart(JpegBitReader& reader, std::uint32_t restartIndex) {
    // The caller must already have read the padding bits, so the reader stands on a byte boundary.
    if (reader.bitsLeft() != 0) throw Unsupported("JPEG: Restart nicht ausgerichtet");
    const std::span<const std::uint8_t> data = reader.data();
    const std::uint64_t start = reader.position();
    if (start >= data.size() || data[start] != 0xFF) throw Unsupported("JPEG: Restart fehlt");
    std::uint64_t at = start;
    std::uint32_t fill = 0;
    while (at < data.size() && data[at] == 0xFF) {
        if (++fill > kMaxJpegRestartFill) throw Unsupported("JPEG: Marker-Fuelllimit");
        ++at;
    }
    // The code must be D0 plus the index modulo 8: index 9 expects D1.
    if (at >= data.size() || data[at] != 0xD0 + (restartIndex % 8)) throw Unsupported("JPEG: Restart-Reihenfolge");
    ++at;
    reader.skipTo(at);
    // The returned span covers the fill bytes and the code. skipTo leaves the reader just past
    // them.
    return data.subspan(start, at - start);
}

// Walks the image marker by marker. Frame headers update frame. Each SOS copies the skeleton
// through its segment, lets encodeJpegScan recode the entropy data that follows, and resumes the
// walk after the consumed bytes.
JpegRecipeResult encodeJpegRecipe(std::span<const std::uint8_t> input, const Tick& tick, JpegModels* models) {
    if (!jpegBudgetLeft()) throw Unsupported(kJpegWorkBudgetMessage);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), kMaxJpegBytes));
    if (n < 4 || input[0] != 0xFF || input[1] != kSoi) throw Unsupported("JPEG: SOI fehlt");
    const std::span<const std::uint8_t> image = input.first(n);
    JpegFrame frame;
    std::vector<std::uint8_t> skeleton;
    std::vector<ScanEntry> scans;
    std::size_t copied = 0;
    std::size_t position = 2;
    std::size_t end = 0;
    for (;;) {
        advanced::callTick(tick);
        const Segment segment = nextSegment(image, n, position, kImageTexts);
        // Charges the marker, its fill and its segment. Entropy bytes are charged inside
        // encodeJpegScan.
        detail::chargeJpegWork(segment.end - position);
        if (segment.code == kEoi) {
            end = segment.next;
            break;
        }
        std::size_t segmentEnd = segment.end;
        if (segment.code == kSos) {
            if (scans.size() == kMaxJpegScans) throw Unsupported("JPEG: Scanlimit");
            const std::vector<JpegScanComponent> components = parseJpegScanHeader(frame, bodyOf(image, segment));
            appendChecked(skeleton, image.subspan(copied, segmentEnd - copied), kMaxJpegBytes);
            JpegScanResult scan = encodeJpegScan(image.subspan(segmentEnd), frame, components, tick, models);
            if (scan.recipe.size() > kMaxJpegScanRecipeBytes) throw Unsupported(kFormatBufferLimitMessage);
            // skeleton.size() at this point is the offset that decodeRecipe checks against
            // segment.end.
            scans.push_back(ScanEntry{skeleton.size(), std::move(scan.recipe)});
            // The walk continues after the entropy data, at the next marker.
            segmentEnd += static_cast<std::size_t>(scan.consumed);
            copied = segmentEnd;
        } else if (segment.code != kTem) {
            parseJpegFrameHeader(frame, segment.code, bodyOf(image, segment));
        }
        // A segment or scan that reaches the end of the looked-at bytes leaves no room for EOI.
        if (segmentEnd >= n) throw Unsupported("JPEG: EOI/Bilddaten fehlen");
        position = segmentEnd;
    }
    if (!frame.frameSeen || scans.empty()) throw Unsupported("JPEG: EOI/Bilddaten fehlen");
    for (std::size_t i = 0; i < frame.components.size(); ++i)
        if (!frame.componentCoded[i]) throw Unsupported("JPEG: Komponente nicht vollstaendig");
    // The trailing skeleton runs through the EOI byte.
    appendChecked(skeleton, image.subspan(copied, end - copied), kMaxJpegBytes);

    const std::vector<std::uint8_t> packed = packPart(skeleton, tick, false);
    JpegRecipeResult result;
    result.jpegLength = end;
    result.scanCount = static_cast<std::uint32_t>(scans.size());
    std::vector<std::uint8_t>& recipe = result.recipe;
    recipe.push_back(kJpegRecipeVersion);
    // end is at most kMaxJpegBytes, so it fits in four bytes.
    appendLE(recipe, end, 4);
    appendLE(recipe, scans.size(), 4);
    appendChecked(recipe, packed, kMaxFormatBufferBytes);
    for (const ScanEntry& scan : scans) {
        std::uint8_t head[kJpegScanHeadBytes];
        storeLE(head, scan.skeletonOffset, 4);
        storeLE(head + 4, scan.recipe.size(), 4);
        appendChecked(recipe, head, kMaxFormatBufferBytes);
        appendChecked(recipe, scan.recipe, kMaxFormatBufferBytes);
    }
    return result;
}

std::vector<std::uint8_t> decodeJpegRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                           JpegModels* models) {
    return decodeRecipe(recipe, tick, models, nullptr);
}

std::vector<std::uint8_t> decodeJpegRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                           JpegModels* models, std::uint64_t expectedLength) {
    return decodeRecipe(recipe, tick, models, &expectedLength);
}

// Walks markers without parsing them and charges each step to the budget. Any surprise, a spent
// budget or a cap that is reached gives 0 instead of a refusal.
std::uint64_t findJpegEnd(std::span<const std::uint8_t> data, const Tick& tick) {
    if (data.size() <= 3 || data[0] != 0xFF || data[1] != kSoi || !jpegBudgetLeft()) return 0;
    const std::size_t size = data.size();
    std::size_t position = 2;
    // Bounded by kMaxJpegEndMarkers markers and by kMaxJpegBytes of position.
    for (std::uint32_t markers = 0; markers < kMaxJpegEndMarkers && position <= kMaxJpegBytes; ++markers) {
        advanced::callTick(tick);
        const std::size_t start = position;
        if (data[position] != 0xFF) return 0;
        while (position < size && data[position] == 0xFF) ++position;
        if (position >= size) return 0;
        const std::uint8_t code = data[position++];
        if (isInvalidMarker(code)) return 0;
        // Answers the length through the EOI code, provided the last step could be paid for.
        if (code == kEoi) return spendJpegWork(position - start) ? position : 0;
        if (code != kTem) {
            if (size - position < 2) return 0;
            const std::size_t length = loadBE16(data.data() + position);
            if (length < 2 || length > size - position) return 0;
            position += length;
        }
        if (!spendJpegWork(position - start)) return 0;
        if (code != kSos) {
            if (position >= size) return 0;
            continue;
        }
        // Entropy-coded data: stuffed bytes and RST0..7 belong to it.
        std::size_t charged = position;
        for (;;) {
            if (position >= size || position > kMaxJpegBytes) return 0;
            if (position % kJpegEndTickInterval == 0) {
                advanced::callTick(tick);
                if (!spendJpegWork(position - charged)) return 0;
                charged = position;
            }
            // Up to the next 0xFF, stopping at the next tick offset and past the bound.
            const std::size_t stop = std::min<std::size_t>(
                {size, (position / kJpegEndTickInterval + 1) * kJpegEndTickInterval, kMaxJpegBytes + 1});
            const void* mark = std::memchr(data.data() + position, 0xFF, stop - position);
            if (mark == nullptr) {
                position = stop;
                continue;
            }
            position = static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - data.data());
            if (position > kMaxJpegBytes) return 0;
            std::size_t at = position + 1;
            while (at < size && data[at] == 0xFF) ++at;
            if (at >= size) return 0;
            const std::uint8_t next = data[at];
            // FF 00 (stuffing) and FF D0..D7 (restart markers) belong to the entropy data. Any
            // other code ends the scan, and the outer loop reads it as a marker from the first
            // 0xFF.
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                position = at + 1;
                continue;
            }
            break;  // position stands on the next marker
        }
        // Pays for the entropy bytes since the last tick boundary.
        if (!spendJpegWork(position - charged)) return 0;
    }
    // Reached when kMaxJpegEndMarkers markers or kMaxJpegBytes pass without an EOI.
    return 0;
}

}  // namespace oxa::format

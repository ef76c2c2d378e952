// Protection plan builders: the walk over native archives (direct version 1
// and deduplicated versions 2 to 11) and the plan of an encrypted container.
#include "wrappers/protection_plan.h"

#include <cstring>
#include <stdexcept>

#include "base/sha256.h"

namespace oxa::protection {

namespace {

// This text matches kProtectionReadFailure, so the planner and the writer report read failures the
// same way.
constexpr char kReadFailure[] = "Schutzdaten: Lesefehler oder abgeschnittene Datei.";
// seekInput refuses any offset at or above 2^63 before it seeks.
constexpr std::uint64_t kMaxSeekOffset = std::uint64_t{1} << 63;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Versions 1 to 9 map to their digits, 10 to 'A' and 11 to 'B'. The character appears both in the
// magic and in the end marker.
char versionCharacter(std::uint32_t version) {
    return version <= 9 ? static_cast<char>('0' + version) : static_cast<char>('A' + (version - 10));
}

void readAt(NativeWalk& walk, std::uint64_t offset, void* data, std::size_t n) {
    seekInput(walk.input, offset);
    if (!walk.input.readExact(data, n)) fail(kReadFailure);
}

// The accepted pack sizes are 1 MiB, 4 MiB and 16 MiB. Zero is excluded, so ceilDiv can never
// divide by zero here.
bool isPackSize(std::uint64_t p) { return p == 0x100000 || p == 0x400000 || p == 0x1000000; }

// Example: ceilDiv(5, 2) = 2 + 1 = 3. ceilDiv(0, b) = 0.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// Tries the magic of every version from 1 to kMaxNativeVersion and accepts any that matches.
bool isNativeArchiveMagic(const std::uint8_t* eightBytes) noexcept {
    for (std::uint32_t version = 1; version <= kMaxNativeVersion; ++version) {
        const std::uint8_t magic[8] = {'O',  'X',  'A',  static_cast<std::uint8_t>(versionCharacter(version)),
                                       0x0D, 0x0A, 0x1A, 0x0A};
        if (std::memcmp(eightBytes, magic, sizeof magic) == 0) return true;
    }
    return false;
}

std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    if (a > UINT64_MAX - b) fail("Schutz: Groessenueberlauf.");
    return a + b;
}

void seekInput(layers::InputFile& input, std::uint64_t offset) {
    if (offset >= kMaxSeekOffset) fail("Schutz: Offset zu gross.");
    input.seek(offset);
}

// Ranges must arrive in ascending order. A range that starts where the last one ends is merged
// into it. Example: (0, 128) then (128, 9) become (0, 137). Only new entries count toward
// kMaxPlanRanges. mirrorOffset stays 0 until assignMirrorOffsets runs.
void Plan::addRange(std::uint64_t offset, std::uint64_t length) {
    if (length == 0 || offset > archiveLength || archiveLength - offset < length)
        fail("Schutz: ungueltiger Metadatenbereich.");
    if (!ranges.empty()) {
        MetadataRange& last = ranges.back();
        const std::uint64_t end = checkedAdd(last.offset, last.length);
        if (offset < end) fail("Schutz: ueberlappende Metadatenbereiche.");
        if (offset == end) {
            last.length = checkedAdd(last.length, length);
            return;
        }
    }
    if (ranges.size() >= kMaxPlanRanges) fail("Zu viele Schutz-Metadatenbereiche.");
    ranges.push_back({offset, length, 0});
}

// Must run after the last addRange, because the start of the data depends on the final range
// count. Each range's bytes follow the previous range's, and the end position becomes
// mirrorLength.
void Plan::assignMirrorOffsets() {
    std::uint64_t m = kMirrorHeadBytes + kMirrorEntryBytes * ranges.size();  // at most 4,000,000 entries
    for (MetadataRange& r : ranges) {
        r.mirrorOffset = m;
        m = checkedAdd(m, r.length);
    }
    mirrorLength = m;
}

// Validates the pack head at the walk position and records either the head alone or the head with
// its stored payload. It then moves past the payload and returns the raw length, so callers can
// add up coverage.
std::uint64_t readNativePackHeader(NativeWalk& walk, std::uint64_t bytesExpected, bool wholePackIsMetadata) {
    const std::uint64_t a = walk.archiveLength;
    const std::uint64_t p = walk.position;
    // The test leaves room for the pack head and the archive trailer before anything is read.
    if (p > a - kTrailerBytes || a - kTrailerBytes - p < kPackHeadBytes) fail("Nativer Paketkopf fehlt.");
    std::uint8_t head[kPackHeadBytes];
    readAt(walk, p, head, sizeof head);
    const std::uint64_t raw = layers::loadU32(head);
    const std::uint64_t stored = layers::loadU32(head + 4);
    const std::uint8_t method = head[8];
    // p <= a - 81 holds here, so the room behind the head cannot underflow.
    if (raw == 0 || raw > walk.packSize || raw > bytesExpected || stored == 0 || stored > raw || method > 2 ||
        stored > a - p - (kPackHeadBytes + kTrailerBytes))
        fail("Ungueltige Paketlaenge im Schutzplan.");
    walk.plan.addRange(p, wholePackIsMetadata ? kPackHeadBytes + stored : kPackHeadBytes);
    walk.position = p + kPackHeadBytes + stored;
    return raw;
}

// Reads and validates the native header: version, magic, digest, pack size and original size. It
// then walks the file records (version 1) or the unique and metadata packs (later versions). The
// walk must end exactly at the trailer, which is also recorded.
Plan planForNative(const std::filesystem::path& archive, const Options& options) {
    layers::InputFile input;
    if (!input.open(archive)) fail(kReadFailure);
    const std::uint64_t a = input.size();
    if (a < kMinNativeArchiveBytes) fail("Kein vollstaendiges natives OXA-Archiv.");
    Plan plan;
    plan.archiveLength = a;
    NativeWalk walk{input, a, 0, 0, plan};

    // The buffer is sized for the larger header. A direct archive fills only its first
    // kDirectHeaderBytes.
    std::uint8_t h[kDedupHeaderBytes] = {};
    readAt(walk, 0, h, kDirectHeaderBytes);
    const std::uint32_t version = layers::loadU32(h + 8);
    if (version < 1 || version > kMaxNativeVersion || layers::loadU32(h + 12) != 1)
        fail("Nicht unterstuetztes inneres OXA-Format.");
    const std::uint8_t magic[8] = {'O',  'X',  'A',  static_cast<std::uint8_t>(versionCharacter(version)),
                                   0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(h, magic, sizeof magic) != 0) fail("Ungueltige native OXA-Kennung.");
    const bool direct = version == 1;
    const std::uint64_t headerBytes = direct ? kDirectHeaderBytes : kDedupHeaderBytes;
    if (!direct)
        readAt(walk, kDirectHeaderBytes, h + kDirectHeaderBytes, kDedupHeaderBytes - kDirectHeaderBytes);
    // The header digest covers the first 40 or 128 bytes and is stored right after them.
    const std::size_t digested = direct ? 40 : 128;
    const Digest digest = sha256(h, digested);
    if (std::memcmp(digest.data(), h + digested, digest.size()) != 0)
        fail("Nativer Archivkopf beschaedigt; Schutz nicht erzeugt.");
    walk.packSize = layers::loadU32(h + (direct ? 16 : 20));
    if (!isPackSize(walk.packSize)) fail("Ungueltige native Paketgroesse.");
    plan.originalSize = layers::loadU64(h + (direct ? 32 : 48));
    if (plan.originalSize > options.maxTotalBytes)
        fail("Originalgroesse ueberschreitet das Sicherheitslimit.");
    plan.addRange(0, headerBytes);
    walk.position = headerBytes;

    if (direct) {
        const std::uint64_t entries = layers::loadU64(h + 24);
        // The entry count is capped at 22 bytes per entry beyond the minimum archive size, so a
        // forged count cannot drive a long loop.
        if (entries > options.maxEntries || entries > (a - kMinNativeArchiveBytes) / 22)
            fail("Ungueltige Eintragszahl.");
        for (std::uint64_t e = 0; e < entries; ++e) {
            const std::uint64_t p = walk.position;
            if (p > a - kTrailerBytes || a - kTrailerBytes - p < kRecordFixedBytes)
                fail("Dateirezept fehlt.");
            std::uint8_t head[5];
            readAt(walk, p, head, sizeof head);
            const std::uint8_t kind = head[0];
            const std::uint64_t nameBytes = layers::loadU32(head + 1);
            if (kind > 1 || nameBytes < 1 || nameBytes > kMaxRecordNameBytes ||
                nameBytes + kRecordFixedBytes > a - kTrailerBytes - p)
                fail("Ungueltiges Dateirezept.");
            // The record layout is a kind byte, a 4-byte name length, the name, then 16 bytes
            // whose first 8 hold the size.
            std::uint8_t tail[16];
            readAt(walk, p + 5 + nameBytes, tail, sizeof tail);
            const std::uint64_t size = layers::loadU64(tail);
            if (size > options.maxTotalBytes || (kind == 0 && size != 0)) fail("Ungueltige Dateigroesse.");
            plan.addRange(p, nameBytes + kRecordFixedBytes);
            walk.position = p + nameBytes + kRecordFixedBytes;
            if (kind == 1) {
                std::uint64_t covered = 0;
                while (covered < size) covered += readNativePackHeader(walk, size - covered, false);
                plan.addRange(walk.position, kFileDigestBytes);
                walk.position += kFileDigestBytes;
            }
        }
    } else {
        if (a < kMinDedupArchiveBytes) fail("Abgeschnittenes natives Archiv.");
        const std::uint64_t uniqueBytes = layers::loadU64(h + 56);
        const std::uint64_t uniquePacks = layers::loadU64(h + 80);
        const std::uint64_t metadataBytes = layers::loadU64(h + 88);
        const std::uint64_t metadataPacks = layers::loadU64(h + 96);
        // The pack counts must agree with the byte totals under ceilDiv and must fit in the
        // archive at one pack head each.
        if (metadataBytes > options.maxMetadataBytes || uniquePacks != ceilDiv(uniqueBytes, walk.packSize) ||
            metadataPacks != ceilDiv(metadataBytes, walk.packSize) ||
            uniquePacks > UINT64_MAX - metadataPacks ||
            uniquePacks + metadataPacks > (a - kMinDedupArchiveBytes) / kPackHeadBytes)
            fail("Ungueltige Paketanzahl im Schutzplan.");
        std::uint64_t covered = 0;
        // Unique packs contribute only their heads as metadata; metadata packs are recorded whole.
        for (std::uint64_t i = 0; i < uniquePacks; ++i)
            covered += readNativePackHeader(walk, uniqueBytes - covered, false);
        covered = 0;
        for (std::uint64_t i = 0; i < metadataPacks; ++i)
            covered += readNativePackHeader(walk, metadataBytes - covered, true);
    }

    if (walk.position != a - kTrailerBytes)
        fail("Native Archivlaenge stimmt nicht mit dem Schutzplan ueberein.");
    std::uint8_t end[8];
    readAt(walk, a - 8, end, sizeof end);
    const std::uint8_t endMarker[8] = {
        'O', 'X', 'A', 'E', 'N', 'D', static_cast<std::uint8_t>(versionCharacter(version)), 0x0A};
    if (std::memcmp(end, endMarker, sizeof end) != 0) fail("Natives Archivende fehlt.");
    // The trailer is recorded last, so the ranges stay in ascending order.
    plan.addRange(a - kTrailerBytes, kTrailerBytes);
    plan.assignMirrorOffsets();
    return plan;
}

// The caller's ranges must be ascending and must not overlap. The original size is 0 because
// nothing inside the container is read.
Plan planForEncrypted(std::uint64_t containerLength, const ByteRanges& ranges) {
    Plan plan;
    plan.archiveLength = containerLength;
    plan.originalSize = 0;
    for (const auto& [offset, length] : ranges) plan.addRange(offset, length);
    if (plan.ranges.empty()) fail("Leerer verschluesselter Schutzplan.");
    plan.assignMirrorOffsets();
    return plan;
}

// Returns the plan's merged ranges without their mirror offsets.
ByteRanges nativeMetadataRanges(const std::filesystem::path& archive, const Options& options) {
    const Plan plan = planForNative(archive, options);
    ByteRanges ranges;
    ranges.reserve(plan.ranges.size());
    for (const MetadataRange& r : plan.ranges) ranges.emplace_back(r.offset, r.length);
    return ranges;
}

}  // namespace oxa::protection

// Deduplicated container: header layout and builder, the header checks, the
// chunk table and the walk over the entry records with their checks.
#include "engine/dedup_container.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/scratch_file.h"
#include "engine/entry_paths.h"
#include "engine/pack_head.h"

namespace oxa {
namespace {

// These are the only three pack sizes a header may record; parseDedupHeader refuses any other
// value.
bool isPackSize(std::uint64_t size) {
    return size == kPackSize1MiB || size == kPackSize4MiB || size == kPackSize16MiB;
}

// Every check in this file reports through this exception, with its message as the text.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Reads through the file's cache at the cursor's position and moves the cursor past the bytes, so
// consecutive calls consume the stream in order.
void readCursorBytes(ScratchCursor& cursor, void* data, std::uint64_t length) {
    cursor.file->readCached(cursor.offset, data, length);
    cursor.offset += length;
}

}  // namespace

// For version 7 the arithmetic gives '3' + 1 = '4'. Every version above 8, including any beyond
// 11, gets '6'.
std::array<std::uint8_t, 4> metadataTag(unsigned version) {
    char last = '6';
    if (version <= 5)
        last = '2';
    else if (version <= 8)
        last = static_cast<char>('3' + (version - 6));
    return {'M', 'T', 'A', static_cast<std::uint8_t>(last)};
}

// walkDedupEntries rejects any record whose kind exceeds this bound, so an older version cannot
// carry a kind added later.
std::uint8_t highestEntryKind(unsigned version) {
    if (version <= 5) return static_cast<std::uint8_t>(EntryKind::file);
    if (version == 6) return static_cast<std::uint8_t>(EntryKind::formatFile);
    if (version == 7) return static_cast<std::uint8_t>(EntryKind::tensorModel);
    if (version == 8) return static_cast<std::uint8_t>(EntryKind::video);
    return kHighestEntryKind;
}

// Adds one for a partial last pack instead of computing (bytes + packSize - 1) / packSize, which
// could overflow. Example: 5 MiB in 4 MiB packs gives 1 + 1 = 2; 0 bytes give 0 packs.
std::uint64_t packCount(std::uint64_t bytes, std::uint32_t packSize) {
    return bytes / packSize + (bytes % packSize != 0 ? 1 : 0);
}

// Appends the fields in the order and widths parseDedupHeader reads them, from the version at
// offset 8 to structuredSavings at 120. The SHA-256 of those 128 bytes follows, making 160.
std::vector<std::uint8_t> buildHeaderV2(const Options& options, std::uint64_t entryCount,
                                        const Result& result) {
    const unsigned version = containerVersion(options);
    const ContainerTag& magic = containerMagic(version);
    std::vector<std::uint8_t> header(magic.begin(), magic.end());
    appendLE(header, version, 4);
    // These are the two fixed fields that parseDedupHeader requires to equal 1.
    appendLE(header, 1, 4);
    appendLE(header, 1, 4);
    appendLE(header, options.packSize, 4);
    appendLE(header, kChunkingRule, 4);
    appendLE(header, kMinChunkBytes, 4);
    appendLE(header, kChunkMaskSwitchBytes, 4);
    appendLE(header, kMaxChunkBytes, 4);
    appendLE(header, entryCount, 8);
    appendLE(header, result.originalBytes, 8);
    appendLE(header, result.uniqueBytes, 8);
    appendLE(header, result.uniqueChunks, 8);
    appendLE(header, result.references, 8);
    // Pack counts are derived from the byte counts with packCount, the exact relation the reader's
    // plausibility check demands.
    appendLE(header, packCount(result.uniqueBytes, options.packSize), 8);
    appendLE(header, result.metadataBytes, 8);
    appendLE(header, packCount(result.metadataBytes, options.packSize), 8);
    appendLE(header, result.fileCount, 8);
    appendLE(header, result.directoryCount, 8);
    appendLE(header, result.structuredSavings, 8);
    const Digest digest = sha256(header.data(), header.size());
    header.insert(header.end(), digest.begin(), digest.end());
    return header;
}

DedupHeader parseDedupHeader(const std::uint8_t* bytes, std::uint64_t fileSize, const Options& options) {
    // Checked first, because it keeps the subtraction fileSize - kMinDedupArchiveBytes in the pack
    // check from wrapping.
    if (fileSize < kMinDedupArchiveBytes) fail("Datei ist zu klein fuer OXA-2.");
    const unsigned version = containerVersionOfMagic(bytes);
    if (version < kFirstDedupVersion || version > kLastDedupVersion)
        fail("Kein unterstuetztes OXA-2-bis-OXA-11-Archiv.");
    // The digest is verified before any field is used, so a changed byte among the first 128
    // reports damage rather than a misleading field error.
    const Digest digest = sha256(bytes, kDedupHeaderSealedBytes);
    if (!std::equal(digest.begin(), digest.end(), bytes + kDedupHeaderSealedBytes))
        fail("OXA-2-Archivkopf ist beschaedigt.");

    DedupHeader h;
    h.version = version;
    h.entryCount = loadLE(bytes + 40, 8);
    h.originalBytes = loadLE(bytes + 48, 8);
    h.poolBytes = loadLE(bytes + 56, 8);
    h.uniqueChunks = loadLE(bytes + 64, 8);
    h.references = loadLE(bytes + 72, 8);
    h.poolPacks = loadLE(bytes + 80, 8);
    h.metadataBytes = loadLE(bytes + 88, 8);
    h.metadataPacks = loadLE(bytes + 96, 8);
    h.files = loadLE(bytes + 104, 8);
    h.directories = loadLE(bytes + 112, 8);
    h.structuredSavings = loadLE(bytes + 120, 8);

    // The version stored at offset 8 must repeat the one from the magic, and containers up to the
    // optimized version may not claim structured savings.
    if (loadLE(bytes + 8, 4) != version || loadLE(bytes + 12, 4) != 1 || loadLE(bytes + 16, 4) != 1 ||
        (version <= static_cast<unsigned>(ContainerVersion::optimized) && h.structuredSavings != 0))
        fail("Nicht unterstuetzte Archiv-/Codec-Version oder Optionen.");
    const std::uint64_t packSize = loadLE(bytes + 20, 4);
    if (!isPackSize(packSize)) fail("Ungueltige Paketgroesse.");
    h.packSize = static_cast<std::uint32_t>(packSize);
    if (loadLE(bytes + 24, 4) != kChunkingRule || loadLE(bytes + 28, 4) != kMinChunkBytes ||
        loadLE(bytes + 32, 4) != kChunkMaskSwitchBytes || loadLE(bytes + 36, 4) != kMaxChunkBytes)
        fail("Nicht unterstuetzte OXA-CDC-Regeln.");
    // Metadata the operation's memory plan cannot hold is refused before a
    // byte of it is decoded; without a plan the configured limit alone holds.
    const std::uint64_t metadataLimit = options.usableMemory != 0
                                            ? std::min(options.maxMetadataBytes, options.usableMemory)
                                            : options.maxMetadataBytes;
    // With a memory plan, metadataLimit is the smaller of the two values: 1 GiB configured and 256
    // MiB usable memory refuse metadata above 256 MiB.
    if (h.entryCount > options.maxEntries || h.originalBytes > options.maxTotalBytes ||
        h.uniqueChunks > options.maxUniqueChunks || h.references > options.maxReferences ||
        h.metadataBytes > metadataLimit)
        fail("OXA-2 ueberschreitet ein konfiguriertes Sicherheitslimit.");

    // Evaluated in order: each subtraction is guarded by the test before it.
    const bool plausible =
        h.poolBytes <= h.originalBytes && h.structuredSavings <= h.originalBytes - h.poolBytes &&
        h.uniqueChunks <= h.poolBytes && h.references <= h.originalBytes && h.uniqueChunks <= h.references &&
        h.files <= h.entryCount && h.directories == h.entryCount - h.files &&
        (h.uniqueChunks == 0) == (h.poolBytes == 0) && (h.references == 0) == (h.originalBytes == 0) &&
        h.poolPacks == packCount(h.poolBytes, h.packSize) &&
        h.metadataPacks == packCount(h.metadataBytes, h.packSize);
    // Each chunk and each reference covers at least one byte, so their counts cannot exceed the
    // byte totals. Every entry is either a file or a directory. An empty pool goes with zero
    // chunks, and empty input goes with zero references.
    if (!plausible) fail("Unplausible OXA-2-Groessen oder Zaehler.");

    // Compared by division so that kChunkLengthBytes * uniqueChunks cannot overflow. For example,
    // 1012 metadata bytes leave 1000 after the preamble, room for at most 250 chunk lengths.
    if (h.metadataBytes < kMetadataPreambleBytes ||
        h.uniqueChunks > (h.metadataBytes - kMetadataPreambleBytes) / kChunkLengthBytes)
        fail("Metadaten sind zu klein fuer die Chunk-Tabelle.");
    // Cannot wrap, because the check above ensures the chunk table fits into the metadata.
    const std::uint64_t entryRoom =
        h.metadataBytes - kMetadataPreambleBytes - kChunkLengthBytes * h.uniqueChunks;
    // Every entry takes at least kMinDedupEntryBytes, and every reference counts as at least one
    // byte of this room; 220 bytes admit at most 10 entries.
    if (h.entryCount > entryRoom / kMinDedupEntryBytes || h.references > entryRoom)
        fail("Unplausible Metadatenlaenge.");

    // Guards the sum in the next check against overflow.
    if (h.poolPacks > UINT64_MAX - h.metadataPacks) fail("Groessenueberlauf.");
    // Each pack needs at least kPackHeadBytes beyond the header and trailer; dividing avoids
    // multiplying the counts.
    if ((fileSize - kMinDedupArchiveBytes) / kPackHeadBytes < h.poolPacks + h.metadataPacks)
        fail("Zu viele Pakete fuer die Archivgroesse.");
    return h;
}

DedupHeader readDedupHeader(Reader& reader, const Options& options) {
    // Checked before the read, so a short file fails with the size message.
    if (reader.fileSize() < kMinDedupArchiveBytes) fail("Datei ist zu klein fuer OXA-2.");
    std::array<std::uint8_t, kDedupHeaderBytes> bytes{};
    reader.read(bytes.data(), bytes.size(), true);
    return parseDedupHeader(bytes.data(), reader.fileSize(), options);
}

void buildChunkMap(ScratchCursor& metadata, const DedupHeader& header, detail::ScratchFile& chunkMap,
                   CancelFlag cancel) {
    std::array<std::uint8_t, kMetadataTagBytes> tag{};
    readCursorBytes(metadata, tag.data(), tag.size());
    const std::uint64_t chunkCount = metadata.readLE(8);
    // The tag must belong to the header's version, and the count must repeat the header's chunk
    // count.
    if (tag != metadataTag(header.version) || chunkCount != header.uniqueChunks)
        fail("Ungueltige OXA-2-Metadatenkennung.");

    std::vector<std::uint8_t> lengths;
    std::vector<std::uint8_t> entries;
    std::uint64_t covered = 0;
    // Reads in batches of kChunksPerCancelCheck, reusing the buffers. For example, 10000 chunks
    // are read as 4096, 4096 and 1808 lengths, with a cancel check before each batch.
    for (std::uint64_t first = 0; first < chunkCount; first += kChunksPerCancelCheck) {
        throwIfCancelled(cancel);
        const std::uint64_t count = std::min(kChunksPerCancelCheck, chunkCount - first);
        lengths.resize(static_cast<std::size_t>(count * kChunkLengthBytes));
        readCursorBytes(metadata, lengths.data(), lengths.size());
        entries.resize(static_cast<std::size_t>(count * kChunkMapEntryBytes));
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t length = loadLE(&lengths[i * kChunkLengthBytes], 4);
            // covered never exceeds poolBytes, since each accepted length fits in what remains, so
            // the subtraction cannot wrap. A zero length is refused so every chunk covers at least
            // one pool byte.
            if (length == 0 || length > kMaxChunkBytes || length > header.poolBytes - covered)
                fail("Ungueltige Chunk-Laenge oder Poolgrenze.");
            // A chunk's pool offset is the sum of the lengths before it. For example, lengths 3000
            // and 5000 give the entries (0, 3000) and (3000, 5000).
            storeLE(&entries[i * kChunkMapEntryBytes], covered, 8);
            storeLE(&entries[i * kChunkMapEntryBytes + 8], length, 4);
            covered += length;
        }
        // Entries are appended in index order. lookupChunk reads entry i at i *
        // kChunkMapEntryBytes from offset 0, so chunkMap must be empty when this function starts.
        chunkMap.write(chunkMap.size(), entries.data(), entries.size());
    }
    // Together with the per-length check, this means the lengths sum to exactly poolBytes.
    if (covered != header.poolBytes) fail("Chunk-Tabelle deckt den Datenpool nicht exakt ab.");
}

// walkDedupEntries checks the index against the chunk count before calling this.
ChunkLocation lookupChunk(detail::ScratchFile& chunkMap, std::uint64_t index) {
    std::array<std::uint8_t, kChunkMapEntryBytes> entry{};
    chunkMap.readCached(index * kChunkMapEntryBytes, entry.data(), entry.size());
    return {loadLE(entry.data(), 8), static_cast<std::uint32_t>(loadLE(entry.data() + 8, 4))};
}

void walkDedupEntries(ScratchCursor& metadata, const DedupHeader& header, detail::ScratchFile& chunkMap,
                      DedupEntryVisitor& visitor, CancelFlag cancel) {
    const std::uint8_t highestKind = highestEntryKind(header.version);
    // A name is read again from its record only when two keys match.
    detail::ScratchFile& names = *metadata.file;
    // The callback re-reads a name with positioned reads: the 4-byte length at recordOffset + 1
    // and the name at + 5. The walk's cursor therefore stays where it is.
    EntryPathSet paths(
        [&names](std::uint64_t recordOffset) {
            std::string name(static_cast<std::size_t>(names.readLEAt(recordOffset + 1, 4)), '\0');
            names.readAt(recordOffset + 5, name.data(), name.size());
            return name;
        },
        header.entryCount);
    // Running totals, compared with the header only after the last entry.
    std::uint64_t sizeSum = 0;
    std::uint64_t savings = 0;
    std::uint64_t references = 0;
    std::uint64_t files = 0;
    std::uint64_t directories = 0;

    for (std::uint64_t index = 0; index < header.entryCount; ++index) {
        throwIfCancelled(cancel);
        DedupEntryRecord record;
        // Captured before the record is read; it identifies the entry to the path set and serves
        // as the parent reference handed to the visitor.
        record.recordOffset = metadata.offset;
        record.kind = static_cast<std::uint8_t>(metadata.readLE(1));
        const std::uint64_t nameBytes = metadata.readLE(4);
        // The name length is bounded before the string is sized from it.
        if (record.kind > highestKind || nameBytes == 0 || nameBytes > kMaxArchivePathBytes)
            fail("Ungueltiger OXA-2-Dateieintrag.");
        record.name.resize(static_cast<std::size_t>(nameBytes));
        readCursorBytes(metadata, record.name.data(), nameBytes);
        record.size = metadata.readLE(8);
        record.mtime = static_cast<std::int64_t>(metadata.readLE(8));

        // Refuses a second record with the same path, and yields the parent directory's record
        // offset for the visitor.
        const std::uint64_t parent =
            paths.admit(record.name, record.recordOffset, record.isDirectory(), "Doppelter Archivpfad: ");
        if (!isValidFileTimeSeconds(record.mtime) || (record.isDirectory() && record.size != 0))
            fail("Ungueltiger Zeitstempel/Verzeichniseintrag.");
        // sizeSum never exceeds originalBytes, so the subtraction cannot wrap. For example, a
        // total of 100 with 60 already counted admits a size of at most 40.
        if (record.size > header.originalBytes - sizeSum) fail("Dateigroesse ueberschreitet Archivsumme.");

        // A directory has no references and no stored digest, so its record ends here.
        if (record.isDirectory()) {
            directories += 1;
            visitor.beginEntry(record, parent);
            continue;
        }
        if (record.isStaged()) {
            record.dataLength = metadata.readLE(8);
            // A staged entry must shrink. With size 10000 and dataLength 4000, the 6000 saved
            // bytes go into savings, which must equal the header's structuredSavings at the end.
            if (record.dataLength == 0 || record.dataLength >= record.size ||
                (record.kind == static_cast<std::uint8_t>(EntryKind::formatFile) &&
                 record.size > kMaxFormatFileBytes))
                fail("Formatdatei ueberschreitet Limit oder Groessengrenze.");
            checkedAdd(savings, record.size - record.dataLength);
        } else {
            // For a plain file the references cover its size. A size of 0 means no references, but
            // the digest below is still read.
            record.dataLength = record.size;
        }
        files += 1;
        visitor.beginEntry(record, parent);

        // Every chunk holds at least one byte and every reference is counted
        // against the header's total, so the loop is bounded by both.
        std::uint64_t gathered = 0;
        while (gathered < record.dataLength) {
            throwIfCancelled(cancel);
            // Stops at the header's reference count, before reading a reference beyond it.
            if (references == header.references) fail("Zu viele Wiederherstellungsverweise.");
            const std::uint64_t chunkIndex = metadata.readBlockReference();
            // Only after this check may lookupChunk be called.
            if (chunkIndex >= header.uniqueChunks) fail("Blockverweis liegt ausserhalb der Chunk-Tabelle.");
            const ChunkLocation location = lookupChunk(chunkMap, chunkIndex);
            // A reference may not run past the entry's data, and the loop ends only at gathered ==
            // dataLength, so the lengths must sum exactly. For example, 3000 then 2500 against
            // 5000 fails here.
            if (location.length > record.dataLength - gathered)
                fail("Blockverweis ueberschreitet die Dateigroesse.");
            references += 1;
            visitor.chunk(record, location);
            gathered += location.length;
        }
        // The stored digest follows the last reference and is handed to the visitor.
        Digest stored{};
        readCursorBytes(metadata, stored.data(), stored.size());
        visitor.endFile(record, stored);
        sizeSum += record.size;
    }

    // metadata.offset equal to metadataBytes means no bytes follow the last record. Each other
    // total must match its header count exactly.
    if (savings != header.structuredSavings || metadata.offset != header.metadataBytes ||
        sizeSum != header.originalBytes || references != header.references || files != header.files ||
        directories != header.directories)
        fail(kEntryListMismatchMessage);
}

}  // namespace oxa

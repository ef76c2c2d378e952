// Classification of unique chunks into six structure groups, and the rewrite
// of pool, length list and entry records in group order.
#include "engine/unique_data_grouping.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/work_directory.h"
#include "codecs/search/entropy_estimates.h"
#include "engine/entry_record_layout.h"

namespace oxa {

namespace {

// Per chunk of a group: u64 old chunk index, u32 chunk length.
constexpr std::uint64_t kGroupIdRecordBytes = 12;
// Each remap slot holds a chunk's new index as a u64, at 8 × its old index.
constexpr std::uint64_t kRemapEntryBytes = 8;
constexpr char kRemapFileName[] = "remap";
// Page caches for the random reads of the record rewrite (old lengths, remap).
constexpr std::uint64_t kGroupingCacheBytes = 4 << 20;
// Record fields are copied through a buffer of this size.
constexpr std::size_t kRecordCopyPieceBytes = 65536;

// Printable means ASCII 32..126, plus tab, line feed and carriage return.
constexpr bool isPrintable(std::uint8_t b) noexcept {
    return (b >= 32 && b <= 126) || b == 9 || b == 10 || b == 13;
}

// Appends length bytes of source at offset to target, in bounded pieces, so
// no allocation follows a length field.
void copyRange(detail::ScratchFile& source, std::uint64_t offset, std::uint64_t length,
               detail::ScratchFile& target, std::vector<std::uint8_t>& piece) {
    // The source is read and appended to the target's end at most kRecordCopyPieceBytes at a time.
    // A zero length copies nothing.
    while (length > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(length, kRecordCopyPieceBytes);
        piece.resize(n);
        source.readAt(offset, piece.data(), n);
        target.write(target.size(), piece.data(), n);
        offset += n;
        length -= n;
    }
}

// An empty callback skips the report.
void reportTo(const ProgressCallback& report, const Progress& progress) {
    if (report) report(progress);
}

}  // namespace

// The rules are tried in order and the first match wins; every share is taken of the n examined
// bytes. As an example, take ASCII text stored as UTF-16: about half its bytes are printable and
// half are zero, so text and zeroHeavy fail. The zeros at offset 3 of each 4 are only 25 % of n,
// so zeroUpperLanes fails. The zeros at odd offsets are 50 % > 30 %, so the chunk lands in
// zeroOddBytes.
StructureGroup classifyChunk(const std::uint8_t* data, std::uint64_t length) {
    if (length == 0) return StructureGroup::highEntropy;
    const std::uint64_t n = std::min(length, kClassifiedPrefixBytes);
    std::uint64_t printable = 0, zeros = 0, upperLaneZeros = 0, oddZeros = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint8_t b = data[j];
        printable += isPrintable(b);
        if (b == 0) {
            ++zeros;
            // (j & 2) is set at offsets 2 and 3 of each group of four.
            upperLaneZeros += (j & 2) != 0;
            oddZeros += (j & 1) != 0;
        }
    }
    if (printable * 100 >= n * 90) return StructureGroup::text;
    if (zeros * 100 >= n * 65) return StructureGroup::zeroHeavy;
    if (n >= kMinLaneClassifiedBytes) {
        if (upperLaneZeros * 100 > n * 35) return StructureGroup::zeroUpperLanes;
        if (oddZeros * 100 > n * 30) return StructureGroup::zeroOddBytes;
    }
    // The examined prefix is copied because entropyBytes takes a vector. When its estimate is
    // above 0.94 × n, the chunk counts as high entropy.
    const std::vector<std::uint8_t> examined(data, data + n);
    return entropyBytes(examined) > 0.94 * static_cast<double>(n) ? StructureGroup::highEntropy
                                                                  : StructureGroup::lowEntropy;
}

// The work runs in three passes. The first classifies chunks in pool order, appending each to its
// group's data file and id file. The second concatenates the groups in order 0..5 into groupedPool
// and fills remap and groupedLengths. The third rewrites each entry record through remap. Inside a
// group, chunks keep their pool order.
void groupUniqueDataByStructure(detail::ScratchFile& pool, detail::ScratchFile& lengths,
                                detail::ScratchFile& records, detail::ScratchFile& groupedPool,
                                detail::ScratchFile& groupedLengths, detail::ScratchFile& groupedRecords,
                                const std::filesystem::path& scratchFolder, std::uint64_t entryCount,
                                Result& result, Progress& progress, const ProgressCallback& report,
                                CancelFlag cancel) {
    const std::uint64_t chunkCount = result.uniqueChunks;
    const WorkDirectory folder = createWorkDirectory(scratchFolder);
    std::array<std::unique_ptr<detail::ScratchFile>, kStructureGroupCount> groupData, groupIds;
    for (unsigned g = 0; g < kStructureGroupCount; ++g) {
        groupData[g] = detail::makeScratchFile(folder.path() / std::to_string(g));
        groupIds[g] = detail::makeScratchFile(folder.path() / (std::to_string(g) + ".ids"));
    }
    const std::unique_ptr<detail::ScratchFile> remap =
        detail::makeScratchFile(folder.path() / kRemapFileName);
    // The product is checked before the remap file is sized.
    if (chunkCount > UINT64_MAX / kRemapEntryBytes) throw std::runtime_error("Groessenueberlauf.");
    // Zero-filling gives every old index a slot in advance, because the second pass writes the
    // slots out of order.
    remap->appendZeros(chunkCount * kRemapEntryBytes);

    progress.stage = static_cast<std::int32_t>(ProgressStage::group);
    progress.total = result.uniqueBytes;
    progress.done = 0;
    progress.item = kGroupingItem;
    reportTo(report, progress);

    // Classify each chunk into its group's data and id files, in pool order.
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kRecordCopyPieceBytes);
    std::uint8_t idRecord[kGroupIdRecordBytes];
    std::uint64_t t = 0;
    for (std::uint64_t i = 0; i < chunkCount; ++i) {
        throwIfCancelled(cancel);
        // lengths is a list of u32 values, with chunk i at byte 4 × i.
        const std::uint64_t length = lengths.readLEAt(4 * i, 4);
        // A length beyond the rest of the pool can never add up to its size.
        if (pool.size() - t < length) throw std::runtime_error(kGroupingCoverageMessage);
        chunk.resize(length);
        pool.readAt(t, chunk.data(), length);
        const auto g = static_cast<unsigned>(classifyChunk(chunk.data(), length));
        groupData[g]->write(groupData[g]->size(), chunk.data(), length);
        storeLE(idRecord, i, 8);
        storeLE(idRecord + 8, length, 4);
        groupIds[g]->write(groupIds[g]->size(), idRecord, kGroupIdRecordBytes);
        t += length;
        progress.done = t;
        if (i % kGroupingReportInterval == 0) reportTo(report, progress);
    }
    // The chunk lengths must add up to exactly the pool's size.
    if (t != pool.size()) throw std::runtime_error(kGroupingCoverageMessage);

    // New indices: the position in the concatenation of groups 0..5.
    std::uint64_t k = 0;
    std::uint8_t remapEntry[kRemapEntryBytes];
    for (unsigned g = 0; g < kStructureGroupCount; ++g) {
        // Only groups that got data bytes count. A group that holds only empty chunks is not
        // counted.
        if (groupData[g]->size() != 0) ++result.groupCount;
        groupData[g]->copyTo(groupedPool, cancel);
        detail::ScratchFile& ids = *groupIds[g];
        // A trailing partial record would end the loop.
        for (std::uint64_t at = 0; ids.size() - at >= kGroupIdRecordBytes; at += kGroupIdRecordBytes) {
            throwIfCancelled(cancel);
            ids.readAt(at, idRecord, kGroupIdRecordBytes);
            const std::uint64_t old = loadLE(idRecord, 8);
            storeLE(remapEntry, k, 8);
            // Example: chunk 0 is high entropy and chunks 1 and 2 are text. Text comes first and
            // takes new indices 0 and 1, and chunk 0 gets 2, so remap holds [2, 0, 1].
            remap->write(old * kRemapEntryBytes, remapEntry, kRemapEntryBytes);
            groupedLengths.appendLE(loadLE(idRecord + 8, 4), 4);
            ++k;
        }
    }
    // Each old chunk must have received exactly one new index.
    if (k != chunkCount) throw std::runtime_error(kGroupingIdCountMessage);

    // Records: copy every head and digest, map every chunk reference.
    remap->setCache(kGroupingCacheBytes, true);
    lengths.setCache(kGroupingCacheBytes, true);
    std::vector<std::uint8_t> piece;
    ScratchCursor cursor{&records, 0};
    std::uint64_t referencesSeen = 0;
    // A record is laid out as: kind byte, u32 name length, name, u64 size, u64 modification time,
    // and an optional u64 data length. That head is copied unchanged. Only kinds with chunk
    // references go on to a run of references and a digest; the others end at the head.
    for (std::uint64_t e = 0; e < entryCount; ++e) {
        throwIfCancelled(cancel);
        const std::uint64_t headStart = cursor.offset;
        const auto kind = static_cast<std::uint8_t>(cursor.readLE(1));
        if (kind > kHighestEntryKind) throw std::runtime_error(kGroupingMetadataMessage);
        const std::uint64_t nameLength = cursor.readLE(4);
        cursor.offset += nameLength;
        const std::uint64_t size = cursor.readLE(8);
        cursor.readLE(8);  // modification time
        // Kinds without the field take their data length from size.
        const std::uint64_t dataLength = hasDataLength(kind) ? cursor.readLE(8) : size;
        copyRange(records, headStart, cursor.offset - headStart, groupedRecords, piece);
        if (!hasChunkReferences(kind)) continue;

        // References are read until their chunks cover dataLength exactly. A zero length is
        // rejected, since it would never advance covered, and so is a length that would overshoot.
        for (std::uint64_t covered = 0; covered < dataLength;) {
            const std::uint64_t index = cursor.readBlockReference();
            if (index >= chunkCount) throw std::runtime_error(kGroupingReferenceOutsideMessage);
            const std::uint64_t length = lengths.readLEAt(4 * index, 4);
            if (length == 0 || length > dataLength - covered)
                throw std::runtime_error(kGroupingReferenceLengthMessage);
            // Whatever the input encoding, the new index is always written as a varint.
            groupedRecords.appendVarint(remap->readLEAt(index * kRemapEntryBytes, 8));
            covered += length;
            ++referencesSeen;
        }
        copyRange(records, cursor.offset, kEntryDigestBytes, groupedRecords, piece);
        cursor.offset += kEntryDigestBytes;
    }
    lengths.dropCache();
    // Every record byte must have been consumed, and the references seen must match
    // result.references.
    if (cursor.offset != records.size() || referencesSeen != result.references)
        throw std::runtime_error(kGroupingMetadataMessage);
    // The final report is sent with done at the pool's size.
    reportTo(report, progress);
}

}  // namespace oxa

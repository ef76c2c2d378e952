// The deduplicated container (versions 2 to 11): the 160-byte header and its
// builder, what each version admits, the decoded metadata stream (tag, chunk
// table, entry records with their chunk references) and every consistency
// check a reader applies to them, with its message. Decoding the packs and
// restoring the tree are in dedup_reader.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/records.h"
#include "base/sha256.h"
#include "engine/archive_io.h"
#include "engine/chunking_rule.h"
#include "engine/entry_kind.h"
#include "engine/entry_paths.h"

namespace oxa {

struct ScratchCursor;
namespace detail {
class ScratchFile;
}

inline constexpr unsigned kFirstDedupVersion = 2;
inline constexpr unsigned kLastDedupVersion = 11;

inline constexpr unsigned kDedupHeaderBytes = 160;
// The header digest covers the bytes before it.
inline constexpr unsigned kDedupHeaderSealedBytes = 128;
// Header plus trailer: a container whose streams are both empty.
inline constexpr std::uint64_t kMinDedupArchiveBytes = kDedupHeaderBytes + kTrailerBytes;
static_assert(kMinDedupArchiveBytes == 200 && kDedupHeaderSealedBytes + 32 == kDedupHeaderBytes);

// Metadata stream: 4-byte tag and u64 chunk count, then u32 chunk lengths.
inline constexpr std::uint64_t kMetadataTagBytes = 4;
inline constexpr std::uint64_t kMetadataPreambleBytes = kMetadataTagBytes + 8;
inline constexpr std::uint64_t kChunkLengthBytes = 4;
// Kind, name length, a one-byte name, size, time: the shortest entry record.
inline constexpr std::uint64_t kMinDedupEntryBytes = 1 + 4 + 1 + 8 + 8;
static_assert(kMinDedupEntryBytes == 22);

// Chunk map work file: per chunk a u64 pool offset and a u32 length.
inline constexpr std::uint64_t kChunkMapEntryBytes = 12;
// Above this many chunks the map's size would not fit 64 bits.
inline constexpr std::uint64_t kMaxChunkMapEntries = UINT64_MAX / kChunkMapEntryBytes;
static_assert(kMaxChunkMapEntries == 1537228672809129301ull);

// A format file (kind 2) is rebuilt in memory: its size is bounded.
inline constexpr std::uint64_t kMaxFormatFileBytes = 536870912;
// The cancel flag is seen before every this-many chunk lengths.
inline constexpr std::uint64_t kChunksPerCancelCheck = 4096;

// The 4-byte metadata tag of a version 2..11: "MTA2" (2..5), "MTA3" (6),
// "MTA4" (7), "MTA5" (8), "MTA6" (9..11).
std::array<std::uint8_t, 4> metadataTag(unsigned version);
// The highest entry kind a version 2..11 admits.
std::uint8_t highestEntryKind(unsigned version);

struct DedupHeader {
    unsigned version = 0;
    std::uint32_t packSize = 0;
    std::uint64_t entryCount = 0;
    std::uint64_t originalBytes = 0;
    std::uint64_t poolBytes = 0;
    std::uint64_t uniqueChunks = 0;
    std::uint64_t references = 0;
    std::uint64_t poolPacks = 0;
    std::uint64_t metadataBytes = 0;
    std::uint64_t metadataPacks = 0;
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
    std::uint64_t structuredSavings = 0;
};

// ceil(bytes / packSize), without overflow; packSize > 0.
std::uint64_t packCount(std::uint64_t bytes, std::uint32_t packSize);

// The 160 header bytes of a new container: the fields of the writing run's
// Result, the version oxa::containerVersion picks, the header digest.
std::vector<std::uint8_t> buildHeaderV2(const Options& options, std::uint64_t entryCount,
                                        const Result& result);

// Header checks from the magic on, in their order, over the 160 header bytes
// of a file of fileSize bytes (at least kMinDedupArchiveBytes): magic, header
// digest, version and fixed fields, pack size, chunking rule, safety limits
// (the metadata also against the memory plan's Options::usableMemory when
// there is a plan),
// the relations between sizes and counts, the metadata's room for the chunk
// table and the entries, and the pack count against the file size.
DedupHeader parseDedupHeader(const std::uint8_t* bytes, std::uint64_t fileSize, const Options& options);

// File size check, then the header read through reader (hashed) and parsed.
DedupHeader readDedupHeader(Reader& reader, const Options& options);

// One chunk in the pool work file.
struct ChunkLocation {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// Reads tag, chunk count and the chunk lengths from the metadata cursor,
// checks them (tag and count, each length against kMaxChunkBytes and the pool
// bytes not yet covered, then exact coverage) and appends one map entry per
// chunk to chunkMap. Sees cancel before every kChunksPerCancelCheck chunks.
void buildChunkMap(ScratchCursor& metadata, const DedupHeader& header, detail::ScratchFile& chunkMap,
                   CancelFlag cancel);

// The map entry of chunk index (below the chunk count; not checked here).
ChunkLocation lookupChunk(detail::ScratchFile& chunkMap, std::uint64_t index);

struct DedupEntryRecord {
    // Where the record starts in the metadata stream.
    std::uint64_t recordOffset = 0;
    std::uint8_t kind = 0;
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    // The bytes the chunk references cover: size for kind 1, the stage's
    // output for kinds 2..7, 0 for a directory.
    std::uint64_t dataLength = 0;

    bool isDirectory() const { return kind == static_cast<std::uint8_t>(EntryKind::directory); }
    // Kinds 2..7: rebuilt from their references by a stage.
    bool isStaged() const { return kind > static_cast<std::uint8_t>(EntryKind::file); }
};

// What a walk over the entry records hands on. The walk has checked each
// record and reference before it reaches the visitor.
class DedupEntryVisitor {
  public:
    virtual ~DedupEntryVisitor() = default;
    // An entry that passed the record checks (for kinds 2..7 with its data
    // length), before any of its references; parentRecord is the record
    // offset of its parent directory (kTopLevelParent at the top level).
    virtual void beginEntry(const DedupEntryRecord& record, std::uint64_t parentRecord) = 0;
    // One reference of the current entry, in order.
    virtual void chunk(const DedupEntryRecord& record, const ChunkLocation& location) = 0;
    // After the references of a file: the stored file digest.
    virtual void endFile(const DedupEntryRecord& record, const Digest& stored) = 0;
};

// Walks the header's entry count of records from the metadata cursor (which
// stands behind the chunk table), applying every record and reference check
// in order, and then the end checks over the whole list. Sees cancel before
// every entry and every reference.
void walkDedupEntries(ScratchCursor& metadata, const DedupHeader& header, detail::ScratchFile& chunkMap,
                      DedupEntryVisitor& visitor, CancelFlag cancel);

// The text of the end checks, also used when the bytes a restore produced do
// not add up to the original size.
inline constexpr char kEntryListMismatchMessage[] =
    "OXA-2-Dateiliste, Verweiszahl oder Originalsumme stimmt nicht.";

}  // namespace oxa

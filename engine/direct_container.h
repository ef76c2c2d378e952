// The direct container (version 1): the 72-byte header, the entry records,
// the block rule and every check a reader applies to them, with the writer's
// pieces beside them so that both sides use the same limits. Reading whole
// archives (and restoring them) is in archive_reader.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive_io.h"
#include "engine/entry_paths.h"
#include "engine/pack_head.h"

namespace oxa {


inline constexpr unsigned kDirectHeaderBytes = 72;
// Header plus trailer: an archive without entries.
inline constexpr std::uint64_t kMinDirectArchiveBytes = kDirectHeaderBytes + kTrailerBytes;
// Kind, name length, a one-byte name, size, time: the shortest entry record.
inline constexpr std::uint64_t kMinEntryRecordBytes = 1 + 4 + 1 + 8 + 8;
static_assert(kMinDirectArchiveBytes == 112 && kMinEntryRecordBytes == 22);

inline constexpr std::uint8_t kDirectEntryDirectory = 0;
inline constexpr std::uint8_t kDirectEntryFile = 1;

// Magic, u32 1, u32 1, block size, u32 0, entry count, total size, then the
// SHA-256 of those 40 bytes.
std::vector<std::uint8_t> buildHeaderV1(unsigned blockSize, std::uint64_t entryCount,
                                        std::uint64_t totalBytes);

struct DirectHeader {
    std::uint32_t blockSize = 0;
    std::uint64_t entryCount = 0;
    std::uint64_t totalBytes = 0;
};

// Header checks in their order: file size, the 72 bytes, magic, version and
// option fields, header digest, block size, the safety limits, the entry count
// against the file size. Reads the header through reader (hashed).
DirectHeader readDirectHeader(Reader& reader, const Options& options);

struct DirectEntryRecord {
    // Where the record starts in the archive.
    std::uint64_t recordOffset = 0;
    std::uint8_t kind = 0;
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool isDirectory() const { return kind == kDirectEntryDirectory; }
};

// Reads one record (hashed) with the kind and name-length check before the
// name is read: "Ungueltiger Archiveintrag.".
DirectEntryRecord readDirectEntryRecord(Reader& reader);

// The name of a record read before, read again from the archive.
std::string readDirectRecordNameAgain(const Reader& reader, std::uint64_t recordOffset);

// The rules between records: valid archive names, no two names equal when
// ASCII letters are lowered, every parent an earlier directory, times in
// range (kMinFileTimeSeconds..kMaxFileTimeSeconds), directories without size, sizes within the header's total.
// Names are compared through fixed-size keys; on a key match the earlier
// name is read again from the archive through reader.
class DirectEntryRules {
public:
    DirectEntryRules(const Reader& reader, const DirectHeader& header);

    // Checks record and records it. Returns the record offset of its parent
    // directory (kTopLevelParent for a top-level entry).
    std::uint64_t admit(const DirectEntryRecord& record);

    std::uint64_t sizeSum() const { return sizeSum_; }

private:
    std::uint64_t totalBytes_;
    std::uint64_t sizeSum_ = 0;
    EntryPathSet paths_;
};

// The version-1 block rule; missing = file bytes not yet covered by blocks.
// Throws "Ungueltige oder zu grosse Blockdaten.".
void checkDirectBlockHead(const PackHeader& head, std::uint32_t blockSize, std::uint64_t missing);

// Writer pieces, all hashed.
void writeDirectEntryRecord(Writer& writer, const std::string& name, bool isDirectory,
                            std::uint64_t size, std::int64_t mtime);
void writeDirectBlock(Writer& writer, const PackHeader& head, const std::uint8_t* payload);

}  // namespace oxa

// The SXA1 container of a file a special stage took: the whole file cut into
// records of at most 1 MiB along its payload regions and text lines, each
// record RAW or coded by the family's record coder, written to a work file
// with every coded record decoded again, and read back record by record into
// the engine's sink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/restore_sink.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "codecs/tick.h"
#include "stages/special/special_analysis.h"

namespace oxa::special {

inline constexpr char kContainerMagic[4] = {'S', 'X', 'A', '1'};
// Magic, u64 source size, u64 record count, family byte.
inline constexpr std::uint64_t kContainerHeadBytes = 21;
// u32 raw length, u32 encoded length.
inline constexpr std::uint64_t kRecordHeadBytes = 8;
// The smallest record a count may claim room for: its head, a mode byte and
// one source byte, rounded up to 10 bytes.
inline constexpr std::uint64_t kMinRecordBytes = 10;
inline constexpr std::uint64_t kMaxRecordBytes = 1048576;
// Largest buffer a RAW record is built in.
inline constexpr std::uint64_t kMaxRecordBufferBytes = 8388608;
// The container replaces the file only when it is smaller by more than this.
inline constexpr std::uint64_t kMinContainerSaving = 64;

static_assert(kMaxRecordBytes + 1 <= kMaxRecordBufferBytes);

struct Prepared {
    Digest sourceDigest{};  // SHA-256 of the source as the writer read it
    std::uint64_t recordCount = 0;
    std::uint64_t codedRecordCount = 0;
    // Text records stored RAW because a window without a line end switched
    // the cutting off: the last fallbackRecordCount records of the container.
    std::uint64_t fallbackRecordCount = 0;
    // source size - container size when container size + 64 < source size, else 0
    std::uint64_t saving = 0;
};

// Writes the container of the planned file into out (new and empty, else
// "Spezialstufe: Plan/Arbeitsdatei", as for a plan of family none). Every
// coded record is decoded again and compared before it is written.
// The descriptor form reads fd (borrowed, at offsets), which its caller
// opened and checked as the planned file.
Prepared prepare(int fd, const SpecialPlan& plan, detail::ScratchFile& out, bool intensive,
                 const advanced::Tick& tick);
Prepared prepare(const std::filesystem::path& file, const SpecialPlan& plan, detail::ScratchFile& out, bool intensive,
                 const advanced::Tick& tick);

// Rebuilds the source of originalSize bytes from the container in
// recordStream and hands it to sink record by record, in file order.
// family is the archive entry's kind - 4. Every inconsistency is a runtime
// error; bytes already handed to the sink stay with the caller.
void restore(detail::ScratchFile& recordStream, std::uint64_t originalSize, unsigned family, RestoreSink sink,
             RestoreTick tick);

namespace impl {

// Mode byte 0, then the bytes.
std::vector<std::uint8_t> encodeRawRecord(const std::vector<std::uint8_t>& record);

// The length of buffer up to and including its last complete line end (CSV:
// outside double quotes), or 0 when it has none; the last record of a file
// keeps its whole length.
std::uint64_t findRecordCut(const std::vector<std::uint8_t>& buffer, TextMode mode, bool lastRecord);

// The source bytes of one encoded record of rawLength bytes in a container
// of the given family. The writer's self-check and the reader share it.
std::vector<std::uint8_t> decodeSpecialRecord(const std::vector<std::uint8_t>& encoded, std::uint64_t rawLength,
                                              SpecialFamily family, const advanced::Tick& tick);

}  // namespace impl
}  // namespace oxa::special

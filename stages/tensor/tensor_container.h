// The tensor record container: a whole model file cut into records of at most
// 1 MiB at element and block boundaries, each coded by the tensor record coder.
// prepare writes it into an empty work file from a plan, restore reads it back
// and hands the rebuilt bytes to a sink in file order. Both spread the record
// coding over the operation's pool, at most four records in flight, and
// commit strictly in file order, so the bytes never depend on the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/restore_sink.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "stages/tensor/model_plan.h"

namespace oxa::llm {

// The magic a container starts with: "LXA1" without the extended methods,
// "LXA2" with them, "LXA3" with them and the ANS-Parallel32 coder.
enum class TensorContainerVersion : std::uint8_t { V1 = 1, V2 = 2, V3 = 3 };

inline constexpr char kLxaMagicV1[] = "LXA1";
inline constexpr char kLxaMagicV2[] = "LXA2";
inline constexpr char kLxaMagicV3[] = "LXA3";
inline constexpr std::uint64_t kLxaMagicBytes = 4;
// Magic, original size (u64), record count (u64).
inline constexpr std::uint64_t kLxaHeadBytes = 20;
inline constexpr std::uint64_t kLxaRecordCountOffset = 12;
// Raw length (u32), stored length (u32).
inline constexpr std::uint64_t kLxaRecordHeadBytes = 8;
// A record is at least its mode and layout bytes.
inline constexpr std::uint64_t kLxaMinRecordBytes = 2;
inline constexpr std::uint64_t kLxaMinRecordTotalBytes = kLxaRecordHeadBytes + kLxaMinRecordBytes;
// A record stores at most its raw bytes plus mode and layout.
inline constexpr std::uint64_t kLxaRecordOverheadBytes = 2;
static_assert(kMaxTensorChunkBytes + kLxaRecordOverheadBytes <= UINT32_MAX);

inline constexpr unsigned kMaxLxaRecordsInFlight = 4;
// How long the calling thread waits for a record task before it calls its tick.
inline constexpr std::chrono::milliseconds kLxaRecordWaitStep{25};
// A container is kept only when it is more than this much smaller than the file.
inline constexpr std::uint64_t kLxaSavingMarginBytes = 64;

// Bytes per record of a region of this layout: 1 MiB less the remainder of
// the layout's element or block bytes, so no record splits an element.
std::uint64_t chunkLength(std::uint32_t layout);

struct Prepared {
    Digest sourceDigest{};  // SHA-256 of every byte of the file, as read
    std::uint64_t recordCount = 0;
    std::uint64_t tensorBytes = 0;  // the lengths of the tensors with a layout
    // File size - container size when container size + 64 < file size, else 0.
    std::uint64_t saving = 0;
};

// What a record task of prepare hands back.
struct Encoded {
    std::uint64_t rawLength = 0;
    std::vector<std::uint8_t> record;
};

// Writes the container of the file into out, which must be empty. The source
// is opened as a regular file (no link, no FIFO, no device; "LLM-Datei nicht
// lesbar"); it must have exactly plan.fileSize bytes ("LLM-Quelldatei
// abgeschnitten", "LLM-Quelldatei gewachsen"). On any failure out holds
// nothing the caller may use.
inline constexpr char kPrepareUnreadableMessage[] = "LLM-Datei nicht lesbar";
Prepared prepare(const std::filesystem::path& file, const Plan& plan, detail::ScratchFile& out,
                 bool intensive, const Tick& tick, bool extended);
// The same from fd (borrowed; read from its start, its position moved),
// which its caller opened and checked as the planned file.
Prepared prepare(int fd, const Plan& plan, detail::ScratchFile& out, bool intensive, const Tick& tick,
                 bool extended);

// Reads the container in recordStream and hands the originalSize bytes it
// rebuilds to sink, in order, one record at a time. "LXA2" is read only with
// allowV2, "LXA3" only with allowV2 and allowV3. Throws on every defect; the
// sink may then have received a prefix.
void restore(detail::ScratchFile& recordStream, std::uint64_t originalSize, RestoreSink sink,
             RestoreTick tick, bool allowV2, bool allowV3);

}  // namespace oxa::llm

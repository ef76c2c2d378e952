// The VXA1 stream of the video stage: a 20-byte header ("VXA1", source size,
// record count, little-endian) and records of at most 4 MiB of source bytes,
// each stored as u32 source length, u32 encoded length and the encoded record.
// prepare cuts a planned file into records and writes the stream into an
// empty work file; restore checks a stream and hands the rebuilt bytes to a
// sink, record by record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/restore_sink.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "media/video/video_analysis.h"

namespace oxa::video {

inline constexpr char kVxaMagic[] = "VXA1";
inline constexpr std::uint64_t kVxaHeaderBytes = 20;
inline constexpr std::uint64_t kVxaRecordHeadBytes = 8;
// The smallest record: its head, a mode byte and at least one more byte.
inline constexpr std::uint64_t kMinVxaRecordBytes = 10;

struct PrepareResult {
    Digest sourceDigest{};  // SHA-256 of the source as prepare read it
    std::uint64_t recordCount = 0;
    std::uint64_t savedBytes = 0;  // file size - stream size when the stream is smaller, else 0
};

// Writes the VXA1 stream of the planned file into out, which must be empty.
PrepareResult prepare(const std::filesystem::path& file, const VideoPlan& plan, detail::ScratchFile& out,
                      bool intensive, const Tick& tick);
// The same from fd (borrowed, read at offsets), which its caller opened and
// checked as the planned file.
PrepareResult prepare(int fd, const VideoPlan& plan, detail::ScratchFile& out, bool intensive, const Tick& tick);

struct RecordCut;
struct EncodeReport;
// Sees each record after it is encoded (measurement): its cut, what the
// encoder did and the encoded length.
using RecordObserver =
    std::function<void(const RecordCut& cut, const EncodeReport& report, std::uint64_t encodedBytes)>;

// prepare with an observer of every record.
PrepareResult prepareObserved(const std::filesystem::path& file, const VideoPlan& plan,
                              detail::ScratchFile& out, bool intensive, const Tick& tick,
                              const RecordObserver& observer);

// Reads the whole VXA1 stream in recordStream (offset 0 to its end) for a
// source of originalSize bytes and passes the rebuilt bytes to sink in order.
void restore(detail::ScratchFile& recordStream, std::uint64_t originalSize, RestoreSink sink,
             RestoreTick tick);

// One record as prepare cuts it: [start, end) of the file and its region list
// with offsets relative to start.
struct RecordCut {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<VideoRegion> regions;
};

// The record cutting of prepare, one record per call.
class RecordCutter {
  public:
    explicit RecordCutter(const VideoPlan& plan) : plan_(plan) {}
    // False after the last record. "TS-Endausrichtung" when a transport
    // stream leaves less than one packet.
    bool next(RecordCut& cut);

  private:
    const VideoPlan& plan_;
    std::uint64_t start_ = 0;
    std::size_t regionIndex_ = 0;
};

}  // namespace oxa::video

// What the video stage's analysis hands to its record writer and encoder: the
// refusal type of the whole stage, the kinds of byte ranges it treats
// specially and one such range. Shared by analysis, record container,
// decoder and encoder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "codecs/tick.h"

namespace oxa::video {

// Progress and cancellation callback of the video stage; may be empty.
using Tick = advanced::Tick;

// The stage declines a file, a candidate encoding or a stream. The analysis
// turns it into the empty plan; everywhere else it is an ordinary failure.
struct Unsupported : std::runtime_error {
    explicit Unsupported(const std::string& message) : std::runtime_error(message) {}
};

enum class VideoRegionKind : std::uint32_t {
    opaque = 1,      // media bytes without special treatment
    avcSample = 2,   // NAL units, each behind a big-endian length of unitSize bytes
    hevcSample = 3,  // laid out like an AVC sample
    mjpegFrame = 4,  // one JPEG image
    table = 5,       // rows of `columns` big-endian words of unitSize bytes
};

struct VideoRegion {
    // A file offset in the plan; an offset inside the record in a record's list.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // at least 1
    VideoRegionKind kind = VideoRegionKind::opaque;
    // AVI: stream number + 1; MP4 sample: track number (from 1); table: 0.
    std::uint32_t stream = 0;
    // AVC/HEVC: NAL length field size (1, 2 or 4); table: word size (4 or 8).
    std::uint32_t unitSize = 0;
    // Table: words per row (1..3); otherwise 1.
    std::uint32_t columns = 1;

    bool operator==(const VideoRegion&) const = default;
};

}  // namespace oxa::video

// One record of a VXA1 stream: either a copy of its bytes or a recipe whose
// command stream rebuilds them from separately coded byte channels, copies of
// earlier output, inverse-transformed sample tables and JPEG recipes of
// Motion-JPEG frames. Holds the decoder, the channel block both directions
// share and the table layout transform.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "media/video/video_region.h"

namespace oxa::video {

inline constexpr std::uint64_t kMaxVideoRecordBytes = 4194304;
inline constexpr std::uint32_t kMaxVideoChannels = 192;
inline constexpr std::uint64_t kMaxVideoChannelRawBytes = 8389632;
// Raw bytes of the command block and all channels of one record together; also
// the largest encoding of one record and of one channel while it is built.
inline constexpr std::uint64_t kMaxVideoRecipeBytes = 16781312;
// Mode byte, u32 raw size, u32 payload size.
inline constexpr std::uint64_t kVideoChannelHeadBytes = 9;
// Mode byte and u16 channel count.
inline constexpr std::uint64_t kVideoRecipeHeadBytes = 3;
// A JPEG recipe starts with its version byte 1 and the image length (u32);
// a frame command's recipe holds at least the recipe head.
inline constexpr std::uint64_t kMinMjpegRecipeBytes = 9;
// Order-0 coding is tried from this many channel bytes, context coding from the next.
inline constexpr std::uint64_t kMinAnsO0ChannelBytes = 32;
inline constexpr std::uint64_t kMinContextAnsChannelBytes = 256;
inline constexpr int kVideoContextBits = 4;

static_assert(kMaxVideoChannelRawBytes + kVideoChannelHeadBytes <= kMaxVideoRecipeBytes);
static_assert(kMaxVideoRecordBytes + 1 <= kMaxVideoChannelRawBytes);

enum class VideoRecordMode : std::uint8_t { raw = 0, recipe = 1 };
enum class VideoChannelMode : std::uint8_t { raw = 0, ansO0 = 1, contextAns = 2 };
enum class VideoRecipeCommand : std::uint8_t {
    channelBytes = 0,
    copy = 1,
    tableLayout = 2,
    mjpegFrame = 3,
    mjpegSharedFrame = 4,
};
enum class TableDeltaMode : std::uint8_t { delta = 1, deltaOfDelta = 2 };
enum class TableDirection { forward, inverse };

// Exactly sourceLength bytes, or an exception; nothing partial is returned.
std::vector<std::uint8_t> decodeRecord(const std::vector<std::uint8_t>& encoded, std::uint64_t sourceLength,
                                       const Tick& tick);

// The smallest channel block of the bytes among raw, order-0 and context coding.
std::vector<std::uint8_t> packVideoChannel(std::span<const std::uint8_t> bytes, const Tick& tick);

// Reads one channel block at the cursor (advanced past it); budget shrinks by
// the block's raw size.
std::vector<std::uint8_t> unpackVideoChannel(advanced::Cursor& cursor, std::uint64_t& budget,
                                             const Tick& tick);

std::vector<std::uint8_t> transformTableLayout(std::span<const std::uint8_t> bytes, std::uint32_t wordBytes,
                                               std::uint32_t columns, std::uint32_t deltaMode,
                                               TableDirection direction);

}  // namespace oxa::video

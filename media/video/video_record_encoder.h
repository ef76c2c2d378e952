// The record encoder: starts from the plain copy of a record and tries a fixed
// set of candidate recipes (per-PID packet split for transport streams;
// per-stream channels, copies of repeated ranges, NAL unit split and table
// deltas for other containers). Every candidate is decoded again and compared
// before it can win, and the winner once more at the end.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sha256.h"
#include "media/video/video_record_decoder.h"
#include "media/video/video_region.h"

namespace oxa::video {

// Channel keys: which bytes share a channel.
inline constexpr std::uint32_t kGapChannelKey = 0;           // bytes outside regions; TS packet heads
inline constexpr std::uint32_t kTableChannelKey = 1;         // transformed tables
inline constexpr std::uint32_t kJpegRecipeChannelKey = 2;    // JPEG recipes of frames
inline constexpr std::uint32_t kStoredChannelBase = 100;     // + stream (TS: + PID ordinal)
inline constexpr std::uint32_t kNalHeadChannelBase = 1000;   // + stream
inline constexpr std::uint32_t kNalBodyChannelBase = 10000;  // + stream * 4 (+1 for types above 5)

inline constexpr std::uint32_t kMaxTsPids = 128;
inline constexpr std::uint64_t kMaxNalUnitsPerSample = 65536;
inline constexpr std::uint64_t kMaxDuplicateKeys = 100000;
inline constexpr std::size_t kMaxDuplicateEntriesPerKey = 8;
inline constexpr std::uint64_t kMinDuplicateBytes = 8;
// A JPEG recipe is kept only when it is more than this much shorter than its frame.
inline constexpr std::uint64_t kMinJpegRecipeGain = 16;
inline constexpr std::uint64_t kMinMjpegFrameBytes = 4;
// Largest TS adaptation field that still leaves a payload byte count >= 0.
inline constexpr std::uint32_t kMaxTsAdaptationBytes = 183;

struct DuplicateEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Digest digest{};
};

// SHA-256 of record ranges (offset, length), shared by the candidates of one
// record so that a range is hashed once however many candidates look it up.
using RangeDigests = std::map<std::pair<std::uint64_t, std::uint64_t>, Digest>;

// Record offset of an MJPEG frame -> its standalone JPEG recipe.
using FrameRecipeMap = std::map<std::uint64_t, std::vector<std::uint8_t>>;

struct NalUnit {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // including the length field

    bool operator==(const NalUnit&) const = default;
};

// The state of one candidate recipe.
struct RecipeBuilder {
    RecipeBuilder(std::span<const std::uint8_t> recordBytes, const Tick& callerTick)
        : record(recordBytes), tick(callerTick) {}

    std::span<const std::uint8_t> record;
    const Tick& tick;
    std::vector<std::uint8_t> commands;
    std::map<std::uint32_t, std::uint32_t> channelIndex;
    std::vector<std::vector<std::uint8_t>> channels;
    std::unordered_map<std::uint64_t, std::vector<DuplicateEntry>> duplicateIndex;
    RangeDigests* rangeDigests = nullptr;  // when set, digests come from and go to it

    std::uint32_t channelFor(std::uint32_t key);
    void appendLiteral(std::uint64_t offset, std::uint64_t length, std::uint32_t key);
    bool tryDuplicate(std::uint64_t offset, std::uint64_t length);
    // Command byte, varint output length, varint argument.
    void appendCommand(VideoRecipeCommand command, std::uint64_t length, std::uint64_t argument);
    // The recipe: mode byte 1, u16 channel count, the command block, the channel blocks.
    std::vector<std::uint8_t> finish();
};

// The candidates of encodeRecord, in the order they are tried.
enum class VideoCandidate : std::uint8_t {
    copy,             // mode 0, the start
    transportStream,  // buildTsRecipe
    sharedModels,     // frames with one evolving JPEG model set
    plain,            // per-stream channels, standalone frame recipes
    nalSplit,         // NAL heads and bodies apart
    deltaOfDelta,     // tables in delta-of-delta form (intensive)
};

// What encodeRecord did with one record (measurement and tests).
struct EncodeReport {
    std::vector<VideoCandidate> tried;  // built, in order
    std::vector<std::string> dropped;   // the refusal of each dropped candidate
    VideoCandidate winner = VideoCandidate::copy;
    std::size_t frameRecipes = 0;  // standalone frame recipes of the pre-pass
};

std::vector<std::uint8_t> encodeRecord(std::span<const std::uint8_t> record,
                                       const std::vector<VideoRegion>& regions, std::uint32_t tsPacketSize,
                                       bool intensive, const Tick& tick, EncodeReport* report = nullptr);

// Offers a candidate: checked (decoded and compared) when it is at most one
// byte longer than the record, kept when strictly shorter than best.
void keepCandidate(std::span<const std::uint8_t> record, const Tick& tick, std::vector<std::uint8_t>& best,
                   std::vector<std::uint8_t>&& candidate);

std::vector<std::uint8_t> buildRecipe(std::span<const std::uint8_t> record,
                                      const std::vector<VideoRegion>& regions, bool nalSplit,
                                      TableDeltaMode deltaMode, const FrameRecipeMap& frameRecipes,
                                      const Tick& tick, bool sharedModels);
// The same recipe, its range digests taken from and added to digests.
std::vector<std::uint8_t> buildRecipe(std::span<const std::uint8_t> record,
                                      const std::vector<VideoRegion>& regions, bool nalSplit,
                                      TableDeltaMode deltaMode, const FrameRecipeMap& frameRecipes,
                                      const Tick& tick, bool sharedModels, RangeDigests& digests);

std::vector<std::uint8_t> buildTsRecipe(std::span<const std::uint8_t> record, std::uint32_t packetSize,
                                        const Tick& tick);

// The NAL units of an AVC/HEVC sample region, or an empty list when the
// sample does not split cleanly.
std::vector<NalUnit> splitNalUnits(std::span<const std::uint8_t> record, const VideoRegion& region);

}  // namespace oxa::video

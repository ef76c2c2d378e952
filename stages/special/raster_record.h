// Raster image records: the rows of an uncompressed image split into one
// plane per colour channel (channels 0 and 2 optionally taken relative to
// channel 1), each row predicted by the cheapest of five neighbour predictors,
// and the zigzag-mapped residuals stored as byte planes, each in its own
// channel block; row padding bytes are kept apart, unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "base/encoding.h"
#include "codecs/tick.h"
#include "stages/special/special_analysis.h"

namespace oxa::special::impl {

inline constexpr std::uint8_t kRasterRecordMode = 3;
// A record is cut to at most this many plain bytes.
inline constexpr std::uint64_t kMaxRasterRecordBytes = 1048576;
// What the channel blocks of one record may decode to together.
inline constexpr std::uint64_t kRasterDecodeBudgetBytes = 8388608;
inline constexpr unsigned kMaxRasterBytesPerSample = 2;
inline constexpr unsigned kMaxRasterChannels = 4;
inline constexpr std::uint64_t kMaxRasterStrideBytes = kMaxRowStrideBytes;
// Predictor ids 0..4: zero, left, up, average, clamped gradient.
inline constexpr unsigned kMaxRasterPredictor = 4;
// mode, bytes per sample, channels, big-endian flag, colour flag, u32 width,
// u32 stride.
inline constexpr std::uint64_t kRasterHeadBytes = 13;

// The prediction of predictor id from the neighbours in the sample's plane
// (0 outside the record). Ids above 4: "Raster: unbekannter Praediktor".
std::uint64_t predictRaster(unsigned id, std::uint64_t left, std::uint64_t up, std::uint64_t upperLeft);

// The smallest of the RAW record and the coded forms (colour flag 0 and, for
// a colour region of 3 or 4 channels, 1). record holds whole rows of the
// region's layout.
std::vector<std::uint8_t> encodeRasterRecord(const std::vector<std::uint8_t>& record, const SpecialRegion& region,
                                             bool intensive, const advanced::Tick& tick);

// Rebuilds the plain record of plainLength bytes from the cursor, which
// stands behind the mode byte and is left behind the last channel block.
std::vector<std::uint8_t> decodeRasterRecord(advanced::Cursor& cursor, std::uint64_t plainLength,
                                             const advanced::Tick& tick);

}  // namespace oxa::special::impl

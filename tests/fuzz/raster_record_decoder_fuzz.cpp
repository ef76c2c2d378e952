// Fuzz target: decodeRasterRecord on hostile records, and raster records
// coded and decoded again. Byte 0 picks the case (bits 0..1) and, for a round
// trip, the intensive flag (bits 2..4 all set).
// - Case 0: bytes 1..3 (u24 little-endian, capped at the record limit) give
//   the plain length; the rest is the record behind its mode byte.
// - Cases 1 and 2: byte 1 picks bytes per sample (bit 0: 1 or 2), channels
//   (bits 1..2: 1..4), big-endian (bit 3) and colour (bit 4, kept only with
//   more than 2 channels); byte 2 the width (1..256), byte 3 the row
//   padding (0..7) and byte 4 the rows (1..256): a well-formed head is built
//   from them and the rest follows it.
// - Case 3: the layout as in case 1; the rest, at most 4096 bytes cut to
//   whole rows, is coded and must come back unchanged and no longer than
//   its RAW record.
// An accepted record must rebuild exactly the plain length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "stages/special/raster_record.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace oxa::special::impl;

// Round trips run the packer's trials, which cost far more than a decode;
// small records keep the target's pace on the reader.
constexpr std::uint64_t kRoundTripBytes = 4096;

void decodeChecked(const Bytes& body, std::uint64_t plainLength) {
    try {
        oxa::advanced::Cursor cursor(body);
        const Bytes plain = decodeRasterRecord(cursor, plainLength, {});
        oxa::fuzz::require(plain.size() == plainLength, "decoded record has another length");
        oxa::fuzz::require(cursor.pos <= body.size(), "cursor beyond the record");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const unsigned which = data[0] & 3;
    if (which == 0) {
        const std::uint64_t plainLength =
            std::min<std::uint64_t>(oxa::loadLE(data + 1, 3), kMaxRasterRecordBytes);
        decodeChecked(Bytes(data + 4, data + size), plainLength);
        return 0;
    }
    oxa::special::SpecialRegion region;
    region.bytesPerSample = (data[1] & 1) + 1;
    region.channels = ((data[1] >> 1) & 3) + 1;
    region.bigEndian = (data[1] >> 3) & 1;
    region.colour = region.channels > 2 ? (data[1] >> 4) & 1 : 0;
    region.width = std::uint32_t{data[2]} + 1;
    region.rowStride = region.width * region.channels * region.bytesPerSample + (data[3] & 7);
    if (which != 3) {
        const std::uint64_t rows = std::uint64_t{data[4]} + 1;
        // The built head, then the input behind the layout bytes.
        Bytes body(12 + (size - 5));
        body[0] = static_cast<std::uint8_t>(region.bytesPerSample);
        body[1] = static_cast<std::uint8_t>(region.channels);
        body[2] = region.bigEndian;
        body[3] = region.colour;
        oxa::storeLE(body.data() + 4, region.width, 4);
        oxa::storeLE(body.data() + 8, region.rowStride, 4);
        std::copy(data + 5, data + size, body.begin() + 12);
        decodeChecked(body, rows * region.rowStride);
        return 0;
    }
    const std::uint64_t length =
        std::min<std::uint64_t>(size - 5, kRoundTripBytes) / region.rowStride * region.rowStride;
    if (length == 0) return 0;
    const Bytes record(data + 5, data + 5 + length);
    const bool intensive = (data[0] & 0x1C) == 0x1C;
    const Bytes encoded = encodeRasterRecord(record, region, intensive, {});
    oxa::fuzz::require(!encoded.empty() && encoded.size() <= record.size() + 1,
                       "coded record longer than RAW");
    if (encoded[0] == 0) {
        oxa::fuzz::require(Bytes(encoded.begin() + 1, encoded.end()) == record, "RAW record differs");
        return 0;
    }
    oxa::fuzz::require(encoded[0] == kRasterRecordMode, "unexpected record mode");
    oxa::advanced::Cursor cursor(encoded, 1);
    const Bytes plain = decodeRasterRecord(cursor, record.size(), {});
    oxa::fuzz::require(cursor.pos == encoded.size(), "coded record not used up");
    oxa::fuzz::require(plain == record, "round trip differs");
    return 0;
}

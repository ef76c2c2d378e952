// Fuzz target: decodeRasterRecord on hostile records. Bit 0 of byte 0 picks
// how the record is laid out:
// - 0: bytes 1..3 (u24 little-endian, capped at the record limit) give the
//   plain length; the rest is the record behind its mode byte.
// - 1: byte 1 picks bytes per sample (bit 0: 1 or 2), channels (bits 1..2:
//   1..4), big-endian (bit 3) and colour (bit 4, kept only with more than 2
//   channels); byte 2 the width (1..256), byte 3 the row padding (0..7) and
//   byte 4 the rows (1..256): a well-formed head is built from them and the
//   rest follows it, so the channel blocks and planes get the attention.
// An accepted record must rebuild exactly the plain length. The coder's round
// trips are left to the unit tests: its channel packer trials cost a hundred
// decodes each.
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
    if ((data[0] & 1) == 0) {
        const std::uint64_t plainLength =
            std::min<std::uint64_t>(oxa::loadLE(data + 1, 3), kMaxRasterRecordBytes);
        decodeChecked(Bytes(data + 4, data + size), plainLength);
        return 0;
    }
    const std::uint8_t bytes = (data[1] & 1) + 1;
    const std::uint8_t channels = ((data[1] >> 1) & 3) + 1;
    const std::uint8_t bigEndian = (data[1] >> 3) & 1;
    const std::uint8_t colour = channels > 2 ? (data[1] >> 4) & 1 : 0;
    const std::uint64_t width = std::uint64_t{data[2]} + 1;
    const std::uint64_t stride = width * channels * bytes + (data[3] & 7);
    const std::uint64_t rows = std::uint64_t{data[4]} + 1;
    // The built head, then the input behind the layout bytes.
    Bytes body(12 + (size - 5));
    body[0] = bytes;
    body[1] = channels;
    body[2] = bigEndian;
    body[3] = colour;
    oxa::storeLE(body.data() + 4, width, 4);
    oxa::storeLE(body.data() + 8, stride, 4);
    std::copy(data + 5, data + size, body.begin() + 12);
    decodeChecked(body, rows * stride);
    return 0;
}

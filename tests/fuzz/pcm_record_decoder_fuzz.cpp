// Fuzz target: decodePcmRecord on hostile records. Bit 0 of byte 0 picks
// how the record is laid out:
// - 0: bytes 1..3 (u24 little-endian, capped at the record limit) give the
//   plain length; the rest is the record behind its mode byte.
// - 1: byte 1 picks bytes per sample (bits 0..1: 1..4) and channels (bits
//   2..4: 1..8), byte 2 the big-endian (bit 0) and stereo (bit 1, kept only
//   with two channels) flags, bytes 3..4 the frames (u16); a well-formed head
//   is built from them and the rest follows it, so the channel blocks and
//   Rice streams get the attention.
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
#include "stages/special/pcm_record.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace oxa::special::impl;

void decodeChecked(const Bytes& body, std::uint64_t plainLength) {
    try {
        oxa::advanced::Cursor cursor(body);
        const Bytes plain = decodePcmRecord(cursor, plainLength, {});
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
            std::min<std::uint64_t>(oxa::loadLE(data + 1, 3), kMaxPcmRecordBytes);
        decodeChecked(Bytes(data + 4, data + size), plainLength);
        return 0;
    }
    const unsigned bytes = (data[1] & 3) + 1;
    const unsigned channels = ((data[1] >> 2) & 7) + 1;
    const unsigned bigEndian = data[2] & 1;
    const unsigned stereo = channels == 2 ? (data[2] >> 1) & 1 : 0;
    const std::uint64_t frameBytes = std::uint64_t{bytes} * channels;
    const std::uint64_t frames =
        std::min<std::uint64_t>(oxa::loadLE(data + 3, 2), kMaxPcmRecordBytes / frameBytes);
    // The built head, then the input behind the layout bytes.
    Bytes body(4 + (size - 5));
    body[0] = static_cast<std::uint8_t>(bytes);
    body[1] = static_cast<std::uint8_t>(channels);
    body[2] = static_cast<std::uint8_t>(bigEndian);
    body[3] = static_cast<std::uint8_t>(stereo);
    std::copy(data + 5, data + size, body.begin() + 4);
    decodeChecked(body, frames * frameBytes);
    return 0;
}

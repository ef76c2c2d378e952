// Fuzz target: decodePcmRecord on hostile records, and PCM records coded and
// decoded again. Byte 0 picks the case (bits 0..1) and, for a round trip,
// the intensive flag (bits 2..4 all set).
// - Case 0: bytes 1..3 (u24 little-endian, capped at the record limit) give
//   the plain length; the rest is the record behind its mode byte.
// - Cases 1 and 2: byte 1 picks bytes per sample (1..4) and channels (1..8),
//   byte 2 the big-endian (bit 0) and stereo (bit 1) flags, bytes 3..4 the
//   frames (u16); a well-formed head is built from them and the rest follows
//   it, so the channel blocks and Rice streams get the attention.
// - Case 3: byte 1 picks the layout as in case 1 (big-endian: bit 7); the
//   rest, at most 4096 bytes cut to whole frames, is coded and must come
//   back unchanged and no longer than its RAW record.
// An accepted record must rebuild exactly the plain length.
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

// Round trips run the packer's trials, which cost far more than a decode;
// small records keep the target's pace on the reader.
constexpr std::uint64_t kRoundTripBytes = 4096;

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
    if (size < 2) return 0;
    const unsigned which = data[0] & 3;
    if (which == 0) {
        if (size < 4) return 0;
        const std::uint64_t plainLength =
            std::min<std::uint64_t>(oxa::loadLE(data + 1, 3), kMaxPcmRecordBytes);
        decodeChecked(Bytes(data + 4, data + size), plainLength);
        return 0;
    }
    const unsigned bytes = (data[1] & 3) + 1;
    const unsigned channels = ((data[1] >> 2) & 7) + 1;
    if (which != 3) {
        if (size < 5) return 0;
        const unsigned bigEndian = data[2] & 1;
        const unsigned stereo = channels == 2 ? (data[2] >> 1) & 1 : 0;
        const std::uint64_t frames = oxa::loadLE(data + 3, 2);
        // The built head, then the input behind the layout bytes.
        Bytes body(4 + (size - 5));
        body[0] = static_cast<std::uint8_t>(bytes);
        body[1] = static_cast<std::uint8_t>(channels);
        body[2] = static_cast<std::uint8_t>(bigEndian);
        body[3] = static_cast<std::uint8_t>(stereo);
        std::copy(data + 5, data + size, body.begin() + 4);
        decodeChecked(body,
                      std::min<std::uint64_t>(frames * bytes * channels,
                                              kMaxPcmRecordBytes / (bytes * channels) * (bytes * channels)));
        return 0;
    }
    oxa::special::SpecialRegion region;
    region.bytesPerSample = bytes;
    region.channels = channels;
    region.bigEndian = (data[1] >> 7) & 1;
    const std::uint64_t frameBytes = std::uint64_t{bytes} * channels;
    const std::uint64_t length = std::min<std::uint64_t>(size - 2, kRoundTripBytes) / frameBytes * frameBytes;
    if (length == 0) return 0;
    const Bytes record(data + 2, data + 2 + length);
    const bool intensive = (data[0] & 0x1C) == 0x1C;
    const Bytes encoded = encodePcmRecord(record, region, intensive, {});
    oxa::fuzz::require(!encoded.empty() && encoded.size() <= record.size() + 1,
                       "coded record longer than RAW");
    if (encoded[0] == 0) {
        oxa::fuzz::require(Bytes(encoded.begin() + 1, encoded.end()) == record, "RAW record differs");
        return 0;
    }
    oxa::fuzz::require(encoded[0] == kPcmRecordMode, "unexpected record mode");
    oxa::advanced::Cursor cursor(encoded, 1);
    const Bytes plain = decodePcmRecord(cursor, record.size(), {});
    oxa::fuzz::require(cursor.pos == encoded.size(), "coded record not used up");
    oxa::fuzz::require(plain == record, "round trip differs");
    return 0;
}

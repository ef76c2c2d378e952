// Fuzz target: decodeRecord on hostile records. Bytes 0..2 (u24 little-endian,
// plus 1) give the source length the record must yield, at most 16 MiB so
// that lengths above the record limit are tried too; the rest is the record.
// A refusal is a runtime error; an accepted record yields exactly that length.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/video/video_record_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t sourceLength = oxa::loadLE(data, 3) + 1;
    const std::vector<std::uint8_t> encoded(data + 3, data + size);
    try {
        const auto bytes = oxa::video::decodeRecord(encoded, sourceLength, {});
        oxa::fuzz::require(bytes.size() == sourceLength, "decoded record has another length");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

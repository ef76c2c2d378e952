// Fuzz target: the tensor record decoder on hostile records. Bytes 0..2
// (little-endian, low 21 bits) give the raw length, so lengths above a chunk
// are refused too; bit 6 of byte 2 marks the stream as version 2 or later,
// bit 7 as version 3. The rest is the record. A refusal is a runtime error
// (the stage's Unsupported or a coder's error); a record that decodes gives
// exactly the raw length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "fuzz/fuzz_support.h"
#include "stages/tensor/tensor_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t rawLength =
        (data[0] | std::uint64_t{data[1]} << 8 | std::uint64_t{data[2]} << 16) & 0x1FFFFF;
    const bool version2 = (data[2] & 0x40) != 0;
    const bool version3 = (data[2] & 0x80) != 0;
    const std::span<const std::uint8_t> record(data + 3, size - 3);
    try {
        const auto raw = oxa::llm::decodeTensorRecord(record, rawLength, {}, version2, version3);
        oxa::fuzz::require(raw.size() == rawLength, "a record decoded to another length");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

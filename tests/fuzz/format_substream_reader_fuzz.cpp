// Fuzz target: unpackPart on hostile sub-streams. Byte 0 picks the budget
// (bit 7 clear: none; set: the low seven bits times 64 KiB), the rest is the
// sub-stream. A refusal is a runtime error; an accepted one must yield its
// declared total, within the budget, and leave the cursor behind what it read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/format/format_substreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool budgeted = (data[0] & 0x80) != 0;
    const std::uint64_t start = std::uint64_t{data[0] & 0x7Fu} << 16;
    // Without a budget the declared total is capped so that one input stays fast.
    std::uint64_t budget = budgeted ? start : std::uint64_t{1} << 23;
    const std::vector<std::uint8_t> stream(data + 1, data + size);
    oxa::advanced::Cursor cursor(stream);
    try {
        const std::uint64_t declared = stream.size() >= 4 ? oxa::loadLE(stream.data(), 4) : 0;
        const auto out = oxa::format::unpackPart(cursor, {}, &budget);
        oxa::fuzz::require(out.size() == declared, "sub-stream yields another total than it declares");
        oxa::fuzz::require(budget == (budgeted ? start : std::uint64_t{1} << 23) - declared,
                           "budget not charged");
        oxa::fuzz::require(cursor.pos <= stream.size(), "cursor beyond the stream");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

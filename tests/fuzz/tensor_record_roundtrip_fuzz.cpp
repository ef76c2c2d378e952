// Fuzz target: decodeTensorRecord(encodeTensorBlock(x)) == x for every
// layout. Byte 0 picks the layout (of the 21 in the table); byte 1: bit 0
// intensive, bit 1 extended, bit 2 the thread's ANS-Parallel32 flag. The
// rest, cut to whole elements or blocks and at most one chunk, is the chunk.
// The encoder may refuse only an FP8 chunk without extended methods (a
// version-1 stream has no FP8 layouts); its record is at most 2 bytes longer
// than the chunk and reads back at the version its settings give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/execution_context.h"
#include "base/pool.h"
#include "fuzz/fuzz_support.h"
#include "stages/tensor/tensor_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint32_t kLayouts[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    if (size < 2) return 0;
    const std::uint32_t layout = kLayouts[data[0] % std::size(kLayouts)];
    const bool intensive = (data[1] & 1) != 0;
    const bool extended = (data[1] & 2) != 0;
    const bool parallel32 = (data[1] & 4) != 0;
    const std::uint64_t unit = oxa::llm::tensorLayout(layout).bytes;
    std::uint64_t length = std::min<std::uint64_t>(size - 2, oxa::llm::kMaxTensorChunkBytes);
    length -= length % unit;
    if (length == 0) return 0;
    const std::span<const std::uint8_t> chunk(data + 2, length);

    const auto saved = oxa::parallel::swapCurrentPool(nullptr, parallel32, false);
    std::vector<std::uint8_t> record;
    try {
        record = oxa::llm::encodeTensorBlock(chunk, layout, intensive, {}, extended);
    } catch (const oxa::llm::Unsupported& refusal) {
        oxa::parallel::restoreCurrentPool(saved);
        const bool fp8 = layout == 9 || layout == 10;
        oxa::fuzz::require(
            fp8 && !extended && std::strcmp(refusal.what(), "Tensorrecord-Modus/Layoutversion") == 0,
            "the encoder refused a chunk it must code");
        return 0;
    }
    oxa::parallel::restoreCurrentPool(saved);
    oxa::fuzz::require(record.size() >= 2 && record.size() <= length + 2, "record outside its frame");
    const auto raw = oxa::llm::decodeTensorRecord(record, length, {}, extended, parallel32);
    oxa::fuzz::require(raw.size() == length && std::equal(raw.begin(), raw.end(), chunk.begin()),
                       "the record does not rebuild the chunk");
    return 0;
}

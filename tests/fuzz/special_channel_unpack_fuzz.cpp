// Fuzz target: the reader of one special-stage channel block. Bytes 0..2
// give the decode budget (little-endian; 0xFFFFFF means an unlimited one);
// the rest is the record the cursor walks. A block that would be decoded at
// a raw size above kMaxFuzzRawBytes (within the channel limit and the
// budget) is skipped: a longer channel only runs the same checks for longer
// (blocks of megabytes held the fuzzer at a few inputs a second); raw sizes
// beyond the limit or the budget still reach the head check. A refusal is a runtime error; a
// success returns the raw size the block claims, reduces the budget by it
// and leaves the cursor behind the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "stages/special/channel_packer.h"

namespace {

constexpr std::uint64_t kMaxFuzzRawBytes = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::uint64_t budget = std::uint64_t{data[0]} | (std::uint64_t{data[1]} << 8) | (std::uint64_t{data[2]} << 16);
    if (budget == 0xFFFFFF) budget = UINT64_MAX;
    const std::vector<std::uint8_t> record(data + 3, data + size);
    if (record.size() >= 5) {
        const std::uint64_t declared = oxa::loadLE(record.data() + 1, 4);
        const bool decodedAtThatSize = declared <= oxa::special::impl::kMaxChannelBytes && declared <= budget;
        if (declared > kMaxFuzzRawBytes && decodedAtThatSize) return 0;
    }
    oxa::advanced::Cursor cursor(record);
    const std::uint64_t before = budget;
    try {
        const std::vector<std::uint8_t> channel = oxa::special::impl::unpackChannel(cursor, budget, {});
        oxa::fuzz::require(record.size() >= oxa::special::impl::kChannelHeadBytes, "a block has a head");
        const std::uint64_t rawBytes = oxa::loadLE(record.data() + 1, 4);
        const std::uint64_t payloadBytes = oxa::loadLE(record.data() + 5, 4);
        oxa::fuzz::require(channel.size() == rawBytes, "the channel has its raw size");
        oxa::fuzz::require(budget == before - rawBytes, "the budget lost the raw size");
        oxa::fuzz::require(cursor.pos == oxa::special::impl::kChannelHeadBytes + payloadBytes, "cursor behind block");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

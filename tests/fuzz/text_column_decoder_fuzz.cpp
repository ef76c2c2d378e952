// Fuzz target: the text column decoder on hostile column blocks. Bytes 0-2
// give the field count (little-endian, up to 16,777,215, beyond the limit
// too), bytes 3-5 the field budget, byte 6 the channel budget (2^(byte mod 24),
// so 8 MiB as in a record, or less, which keeps most inputs away from
// multi-megabyte channels); the rest is the block. A refusal is a
// runtime error; a success must give exactly that many fields, charge their
// bytes to the field budget and the payload to the channel budget. The
// budget stays below 16 MiB: the record reader's budget is at most 1 MiB, and
// a dictionary column may legitimately fill whatever budget it is given.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "stages/special/text_column.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const std::uint64_t fieldCount = oxa::loadLE(data, 3);
    std::uint64_t fieldBudget = oxa::loadLE(data + 3, 3);
    const std::uint64_t channelBudgetBefore = std::uint64_t{1} << (data[6] % 24);
    std::span<const std::uint8_t> rest(data + 7, size - 7);
    const std::vector<std::uint8_t> block(rest.begin(), rest.end());
    const std::uint64_t budgetBefore = fieldBudget;
    std::uint64_t channelBudget = channelBudgetBefore;
    try {
        oxa::advanced::Cursor cursor(block);
        const auto column =
            oxa::special::impl::decodeColumn(cursor, fieldCount, channelBudget, fieldBudget, {});
        oxa::fuzz::require(column.size() == fieldCount, "another number of fields");
        oxa::fuzz::require(column.bytes.size() == budgetBefore - fieldBudget, "field bytes not charged");
        oxa::fuzz::require(channelBudget <= channelBudgetBefore, "channel budget grew");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

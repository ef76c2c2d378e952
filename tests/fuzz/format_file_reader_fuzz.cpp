// Fuzz target: readFormatFile on hostile format files. Bytes 0..3 (u32
// little-endian, capped at 2^22 so that one input stays fast) give the
// expected size, the rest is the format file. A refusal is a runtime error;
// an accepted file must rebuild exactly the expected number of bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/format_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t expected = oxa::loadLE(data, 4) % (std::uint64_t{1} << 22);
    const std::vector<std::uint8_t> file(data + 4, data + size);
    try {
        std::uint64_t recoded = 0;
        const auto rebuilt = oxa::format::readFormatFile(file, expected, {}, &recoded);
        oxa::fuzz::require(rebuilt.size() == expected, "rebuilt size differs from the expected size");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

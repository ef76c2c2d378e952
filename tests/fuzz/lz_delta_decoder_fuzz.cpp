// Fuzz target: the LZ token decoder on hostile streams. Bytes 0-1 give the
// decoded size (little-endian, so at most 65535), byte 2 the length of the
// preceding-data window that follows; the rest is the token stream. A
// refusal is a runtime error; a success must give exactly the size asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "codecs/lz_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t decodedSize = static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8);
    const std::size_t windowBytes = data[2];
    if (size - 3 < windowBytes) return 0;
    const std::span<const std::uint8_t> window(data + 3, windowBytes);
    const std::span<const std::uint8_t> stream(data + 3 + windowBytes, size - 3 - windowBytes);
    try {
        const auto out = oxa::advanced::decodeDictionaryDelta(stream, decodedSize, window, {});
        if (out.size() != decodedSize) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

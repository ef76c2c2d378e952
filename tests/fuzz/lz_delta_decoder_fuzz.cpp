// Fuzz target: the LZ token decoder on hostile streams. Bytes 0-1 give the
// decoded size (little-endian, so at most 65535), byte 2 the length of the
// preceding-data window that follows; the rest is the token stream. A
// refusal is a runtime error; a success must give exactly the size asked.
// Size 0xFFFF: the 8 bytes after byte 2 are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "codecs/lz_dictionary.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t decodedSize = static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8);
    const std::size_t windowBytes = data[2];
    std::span<const std::uint8_t> rest(data + 3, size - 3);
    std::uint64_t claim = 0;
    const bool wide = decodedSize == 0xFFFF;
    if (wide && !oxa::fuzz::takeWideClaim(rest, claim)) return 0;
    if (rest.size() < windowBytes) return 0;
    const std::span<const std::uint8_t> window = rest.first(windowBytes);
    const std::span<const std::uint8_t> stream = rest.subspan(windowBytes);
    if (wide) {
        oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeDictionaryDelta(stream, claim, window, {}); });
        return 0;
    }
    try {
        const auto out = oxa::advanced::decodeDictionaryDelta(stream, decodedSize, window, {});
        if (out.size() != decodedSize) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

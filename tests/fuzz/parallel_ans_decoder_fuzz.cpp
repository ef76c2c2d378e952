// Fuzz target: the 32-lane rANS decoder on hostile streams, and its round
// trip. Byte 2: bit 7 set = round trip of the rest; bits 5..6 pick the lane
// decoder (portable, AVX2, AVX-512, the best), so every path meets the same
// inputs. Bytes 0..2 (low 19 bits) give the decoded size; the rest is the
// stream. A refusal is a runtime error; anything else must not happen.
// Size field 0x7FFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "codecs/rans_parallel32.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using oxa::advanced::detail::Par1LanePath;
    if (size < 3) return 0;
    const unsigned pathChoice = (data[2] >> 5) & 3;
    oxa::advanced::detail::setPar1LanePath(pathChoice == 0   ? Par1LanePath::portable
                                           : pathChoice == 1 ? Par1LanePath::avx2
                                           : pathChoice == 2 ? Par1LanePath::avx512
                                                             : oxa::advanced::detail::par1BestLanePath());
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    if (data[2] & 0x80) {
        if (rest.empty()) return 0;
        const auto stream = oxa::advanced::encodeParallelAns(rest);
        if (oxa::advanced::decodeParallelAns(stream, rest.size()) !=
            std::vector<std::uint8_t>(rest.begin(), rest.end()))
            std::abort();
        return 0;
    }
    const std::uint64_t decodedSize =
        (data[0] | std::uint64_t{data[1]} << 8 | std::uint64_t{data[2]} << 16) & 0x7FFFF;
    if (decodedSize == 0x7FFFF) {
        std::span<const std::uint8_t> stream = rest;
        std::uint64_t claim = 0;
        if (oxa::fuzz::takeWideClaim(stream, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeParallelAns(stream, claim); });
        return 0;
    }
    try {
        (void)oxa::advanced::decodeParallelAns(rest, decodedSize);
    } catch (const std::runtime_error&) {
    }
    return 0;
}

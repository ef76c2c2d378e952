// Fuzz target: the decoders of filters 7, 13 and 16 on hostile streams, and
// the round trip of the same bytes. Byte 0 mod 3 picks filter 7, 13 or 16;
// bytes 1-2 are the decoded size; the rest is the stream. A refusal is a
// runtime error; a success has exactly n bytes.
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "codecs/filters/run_period_filters.h"
#include "fuzz/declared_size.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes decode(unsigned which, const Bytes& stream, std::uint64_t n) {
    switch (which) {
        case 0:
            return oxa::advanced::decodePeriod(stream, n);
        case 1:
            return oxa::advanced::decodeTextNumbers(stream, n);
        default:
            return oxa::advanced::decodeRunLengths(stream, n);
    }
}

Bytes encode(unsigned which, const Bytes& input) {
    switch (which) {
        case 0:
            return oxa::advanced::encodePeriod(input);
        case 1:
            return oxa::advanced::encodeTextNumbers(input);
        default:
            return oxa::advanced::encodeRunLengths(input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const unsigned which = data[0] % 3;
    const std::uint64_t n = static_cast<std::uint64_t>(data[1]) | (std::uint64_t{data[2]} << 8);
    if (n == 0xFFFF) {
        std::span<const std::uint8_t> rest(data + 3, size - 3);
        std::uint64_t claim = 0;
        if (!oxa::fuzz::takeWideClaim(rest, claim)) return 0;
        const Bytes stream(rest.begin(), rest.end());
        oxa::fuzz::requireRefusal([&] { decode(which, stream, claim); });
        return 0;
    }
    const Bytes stream(data + 3, data + size);
    try {
        if (decode(which, stream, n).size() != n) std::abort();
    } catch (const std::runtime_error&) {
    }
    // The frame never carries an empty block, which filter 7 cannot decode.
    if (which == 0 && stream.empty()) return 0;
    if (decode(which, encode(which, stream), stream.size()) != stream) std::abort();
    return 0;
}

// Fuzz target: the decoders of filters 6 and 15 and the bit unpacker on
// hostile streams. Byte 0 bit 0 picks filter 6 or 15; byte 1 is the width
// (filter 6) or parameter (filter 15), also invalid ones; bytes 2-3 the
// decoded size. A refusal is a runtime error; a success has exactly n bytes.
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "codecs/filters/number_filters.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool factors = (data[0] & 1) != 0;
    const std::uint32_t parameter = data[1];
    const std::uint64_t n = static_cast<std::uint64_t>(data[2]) | (std::uint64_t{data[3]} << 8);
    if (n == 0xFFFF) {
        std::span<const std::uint8_t> rest(data + 4, size - 4);
        std::uint64_t claim = 0;
        if (!oxa::fuzz::takeWideClaim(rest, claim)) return 0;
        const std::vector<std::uint8_t> stream(rest.begin(), rest.end());
        oxa::fuzz::requireRefusal([&] {
            if (factors)
                oxa::advanced::decodeFactors(stream, claim, parameter);
            else
                oxa::advanced::decodeNumberFormula(stream, claim, parameter);
        });
        return 0;
    }
    const std::vector<std::uint8_t> stream(data + 4, data + size);
    try {
        const std::vector<std::uint8_t> out = factors
                                                  ? oxa::advanced::decodeFactors(stream, n, parameter)
                                                  : oxa::advanced::decodeNumberFormula(stream, n, parameter);
        if (out.size() != n) std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        oxa::advanced::Cursor cursor(stream);
        const auto values = oxa::advanced::unpackBits(cursor, data[2], data[3] & 0x7F);
        if (values.size() != data[2]) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

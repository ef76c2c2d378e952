// Fuzz target: the ANS-O0 decoder on hostile streams, and its round trip.
// Byte 2, bit 7 set: round trip of the rest; else bytes 0..2 (low 23 bits)
// give the decoded size (capped at 2^20 so that one input stays fast) and the
// rest is the stream. A refusal is a runtime error; anything else must not
// happen. Both decoder paths (slot by shift and mask, by bit-field extract
// where the CPU has it) must give the same bytes or the same message.
// Size field 0x7FFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codecs/rans_order0.h"
#include "fuzz/declared_size.h"

namespace {

// The decoded bytes, or the message with a marker that no byte string has.
std::pair<bool, std::string> outcome(bool bitFieldExtract, std::span<const std::uint8_t> stream,
                                     std::uint64_t decodedSize) {
    try {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(decodedSize));
        oxa::advanced::detail::decodeAnsO0IntoUsing(bitFieldExtract, stream, out, {});
        return {true, std::string(out.begin(), out.end())};
    } catch (const std::runtime_error& e) {
        return {false, e.what()};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    if (data[2] & 0x80) {
        if (rest.empty()) return 0;
        const auto stream = oxa::advanced::encodeAnsO0(rest);
        if (oxa::advanced::decodeAnsO0(stream, rest.size()) !=
            std::vector<std::uint8_t>(rest.begin(), rest.end()))
            std::abort();
        return 0;
    }
    const std::uint64_t field = data[0] | std::uint64_t{data[1]} << 8 | std::uint64_t{data[2] & 0x7Fu} << 16;
    if (field == 0x7FFFFF) {
        std::span<const std::uint8_t> stream = rest;
        std::uint64_t claim = 0;
        if (oxa::fuzz::takeWideClaim(stream, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeAnsO0(stream, claim); });
        return 0;
    }
    const std::uint64_t decodedSize = field % (1u << 20);
    const auto plain = outcome(false, rest, decodedSize);
    if (oxa::advanced::detail::ansO0BitFieldExtractAvailable() && outcome(true, rest, decodedSize) != plain)
        std::abort();
    return 0;
}

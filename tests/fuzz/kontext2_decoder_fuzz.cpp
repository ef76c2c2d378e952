// Fuzz target: the "Kontext-2" decoder on hostile streams. The first two
// bytes give the decoded size, capped at kMaxFuzzBytes so that one input
// stays fast (each call also builds 4.6 MiB of tables); the rest is the
// coded stream. A refusal is a runtime error; anything else must not happen.
// Size field 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "codecs/kontext2.h"
#include "fuzz/declared_size.h"

namespace {
constexpr std::uint64_t kMaxFuzzBytes = 4095;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t field = static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8);
    const std::uint64_t decodedSize = field & kMaxFuzzBytes;
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    std::uint64_t claim = 0;
    if (field == 0xFFFF) {
        if (oxa::fuzz::takeWideClaim(rest, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeContext2(rest, claim); });
        return 0;
    }
    try {
        (void)oxa::advanced::decodeContext2(std::span<const std::uint8_t>(data + 2, size - 2), decodedSize);
    } catch (const std::runtime_error&) {
    }
    return 0;
}

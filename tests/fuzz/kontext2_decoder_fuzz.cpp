// Fuzz target: the "Kontext-2" decoder on hostile streams. The first two
// bytes give the decoded size, capped at kMaxFuzzBytes so that one input
// stays fast (each call also builds 4.6 MiB of tables); the rest is the
// coded stream. A refusal is a runtime error; anything else must not happen.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "codecs/kontext2.h"

namespace {
constexpr std::uint64_t kMaxFuzzBytes = 4095;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t decodedSize =
        (static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8)) & kMaxFuzzBytes;
    try {
        (void)oxa::advanced::decodeContext2(std::span<const std::uint8_t>(data + 2, size - 2), decodedSize);
    } catch (const std::runtime_error&) {
    }
    return 0;
}

// Wide size claims for the decoder targets. A target's size field is short so
// that ordinary inputs stay fast; the field's largest value instead announces
// a claim in the next 8 bytes behind the target's fixed fields (little-endian,
// top bit set), so that claims near 2^64 reach each decoder's own bound. No
// decoder can give 2^63 bytes: it must refuse such a claim with a runtime
// error, never with std::length_error or std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>

namespace oxa::fuzz {

// Takes the claim from the first 8 bytes of rest and drops them from rest;
// false when rest is shorter.
inline bool takeWideClaim(std::span<const std::uint8_t>& rest, std::uint64_t& claim) {
    if (rest.size() < 8) return false;
    claim = std::uint64_t{1} << 63;
    for (unsigned i = 0; i < 8; ++i) claim |= std::uint64_t{rest[i]} << (8 * i);
    rest = rest.subspan(8);
    return true;
}

// Runs decode() and aborts unless it refuses with a runtime error.
template <class Decode>
void requireRefusal(Decode&& decode) {
    try {
        decode();
    } catch (const std::runtime_error&) {
        return;
    }
    std::fprintf(stderr, "fuzz invariant broken: a claim of 2^63 bytes or more was accepted\n");
    std::abort();
}

}  // namespace oxa::fuzz

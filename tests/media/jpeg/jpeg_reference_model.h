// A slow, literal model of the JPEG scan recoder for the tests: its own marker
// walk, code tables looked up by (length, code), tree nodes numbered by
// prefix, every probability update and every coder step written with plain
// divisions, and its own arithmetic coder. The fast coder must write the
// same payload and side stream, decision for decision.
#pragma once

#include <cstdint>
#include <vector>

namespace oxa::format::test {

struct ReferenceScan {
    std::vector<std::uint8_t> payload;  // with the four flush bytes
    std::vector<std::uint8_t> side;     // the side stream before packing
    std::uint64_t consumed = 0;
    std::uint64_t symbols = 0;
    std::uint64_t entries = 0;
};

// The scans of one baseline JPEG, each from fresh models, or (shared) all
// from one set that carries on from scan to scan and from call to call
// through state. Throws std::runtime_error on anything it does not expect.
struct ReferenceModels;
std::vector<ReferenceScan> referenceJpegScans(const std::vector<std::uint8_t>& jpeg,
                                              ReferenceModels* shared = nullptr);

struct ReferenceModels {
    std::vector<std::uint32_t> position = std::vector<std::uint32_t>(4 * 64 * 512, 32768);
    std::vector<std::uint32_t> table = std::vector<std::uint32_t>(8 * 512, 32768);
    std::vector<std::uint32_t> extra = std::vector<std::uint32_t>(4 * 2304, 32768);
};

}  // namespace oxa::format::test

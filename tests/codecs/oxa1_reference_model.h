// A slow, literal "OXA-1" coder for the tests: every step written the plain
// way (divisions, 64-bit numerator, the match condition as a comparison of
// shifted bits, its own arithmetic coder), so that the fast coder can be
// checked against it stream for stream.
#pragma once

#include <cstdint>
#include <vector>

namespace oxa::test {

std::vector<std::uint8_t> referenceEncodeOxa1(const std::vector<std::uint8_t>& input);
// Returns the decoded bytes; throws std::runtime_error with the coder's
// messages like the real decoder.
std::vector<std::uint8_t> referenceDecodeOxa1(const std::vector<std::uint8_t>& coded,
                                              std::uint64_t decodedSize);

}  // namespace oxa::test

// A slow, literal "Kontext-2" coder for the tests: the OXA-1 first stage,
// the three rolling-hash contexts and the second mixer written step by step
// (divisions, 64-bit sums, every condition spelled out, its own arithmetic
// coder), sharing no code with codecs/, so the fast coder is checked against
// it stream for stream.
#pragma once

#include <cstdint>
#include <vector>

namespace oxa::test {

std::vector<std::uint8_t> referenceEncodeContext2(const std::vector<std::uint8_t>& input);
// Returns the decoded bytes; throws std::runtime_error with the coder's
// messages like the real decoder.
std::vector<std::uint8_t> referenceDecodeContext2(const std::vector<std::uint8_t>& coded,
                                                  std::uint64_t decodedSize);

}  // namespace oxa::test

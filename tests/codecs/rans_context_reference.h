// The context rANS encoder and frequency normalisation in their plain form:
// every context and every symbol visited, all tables cleared and built in
// full, a std::priority_queue for the adjustments. The fast coders in
// codecs/ skip what does not occur and must give the same bytes, estimates
// and refusals.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/rans_tables.h"

namespace oxa::test {

advanced::AnsFrequencies referenceNormalizeAnsFrequencies(const advanced::AnsCounts& counts,
                                                          std::uint64_t total);

// encodeContextAns without tick; the table's ANS-O0 stream comes from the
// real order-0 coder, whose own output the digest tests pin.
std::vector<std::uint8_t> referenceEncodeContextAns(std::span<const std::uint8_t> input, int contextBits,
                                                    std::uint64_t budget, double* estimate);

}  // namespace oxa::test

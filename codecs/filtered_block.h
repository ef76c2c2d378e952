// The result of a forward filter: which filter ran with which parameter, the
// bytes it produced and, for the LZ filter, how many input bytes its matches
// cover. Shared by the filters, the LZ layer and the method search.
#pragma once

#include <cstdint>
#include <vector>

namespace oxa::advanced {

struct FilteredBlock {
    std::uint8_t filterId = 0;
    std::uint32_t parameter = 0;
    std::vector<std::uint8_t> data;
    // Input bytes covered by LZ matches (filter 1); 0 for every other filter.
    std::uint64_t matchedBytes = 0;
};

}  // namespace oxa::advanced

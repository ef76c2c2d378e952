// Fuzz target: findJpegEnd on hostile data. The answer is 0 or a length
// within the data that ends with the EOI marker.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_support.h"
#include "media/jpeg/jpeg_recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t end = oxa::format::findJpegEnd(std::span<const std::uint8_t>(data, size), {});
    if (end == 0) return 0;
    oxa::fuzz::require(end >= 4 && end <= size, "end outside the data");
    oxa::fuzz::require(data[0] == 0xFF && data[1] == 0xD8, "end without SOI");
    oxa::fuzz::require(data[end - 2] == 0xFF && data[end - 1] == 0xD9, "end not behind an EOI marker");
    return 0;
}

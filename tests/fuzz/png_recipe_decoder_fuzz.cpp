// Fuzz target: decodePngRecipe on hostile recipes. Bytes 0..3 (u32
// little-endian) give the PNG length the recipe must yield, the rest is the
// recipe. A refusal is a runtime error; an accepted recipe must yield exactly
// that length, beginning with the PNG signature.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/format/png_recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t expected = oxa::loadLE(data, 4);
    const std::vector<std::uint8_t> recipe(data + 4, data + size);
    try {
        const auto png = oxa::format::decodePngRecipe(recipe, {}, expected);
        oxa::fuzz::require(png.size() == expected, "rebuilt PNG has another length");
        oxa::fuzz::require(std::memcmp(png.data(), oxa::format::kPngSignature, 8) == 0,
                           "rebuilt PNG lacks its signature");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

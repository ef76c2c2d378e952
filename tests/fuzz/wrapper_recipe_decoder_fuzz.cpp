// Fuzz target: decodeWrapperRecipe on hostile recipes. Byte 0, bit 0 picks
// the form (1 gzip, 0 zlib), bytes 1..4 (u32 little-endian) the length the
// recipe must yield, the rest is the recipe. A refusal is a runtime error; an
// accepted recipe must yield exactly that length.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/format/wrapper_recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const auto form = (data[0] & 1) != 0 ? oxa::format::WrapperForm::gzip : oxa::format::WrapperForm::zlib;
    const std::uint64_t expected = oxa::loadLE(data + 1, 4);
    const std::vector<std::uint8_t> recipe(data + 5, data + size);
    try {
        const auto rebuilt = oxa::format::decodeWrapperRecipe(recipe, form, {}, expected);
        oxa::fuzz::require(rebuilt.size() == expected, "rebuilt wrapper has another length");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

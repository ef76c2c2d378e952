// Fuzz target: decodeDeflateRecipe on hostile recipes. Bytes 0..3 (u32
// little-endian) give the length the recipe must yield, the rest is the
// recipe. A refusal is a runtime error; an accepted recipe must yield exactly
// that length, and the stream it yields must analyse to the same length.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t expected = oxa::loadLE(data, 4);
    const std::vector<std::uint8_t> recipe(data + 4, data + size);
    std::vector<std::uint8_t> stream;
    try {
        stream = oxa::format::decodeDeflateRecipe(recipe, {}, expected);
    } catch (const std::runtime_error&) {
        return 0;
    }
    oxa::fuzz::require(stream.size() == expected, "rebuilt stream has another length");
    // What the re-encoder writes is a valid DEFLATE stream of that length.
    const auto analysis = oxa::format::analyzeDeflateStream(stream, {});
    oxa::fuzz::require(analysis.compressedLength == stream.size(),
                       "rebuilt stream does not end where it should");
    return 0;
}

// Fuzz target: decodeJpegRecipe (and through it decodeJpegScan) on hostile
// recipes. Byte 0, bit 0: the caller knows the length the recipe must yield,
// given by bytes 1..4 (u32 little-endian); bit 1: a fresh model set is passed
// in instead of null. The rest is the recipe. A refusal is a runtime error;
// an accepted recipe yields exactly its JPEG length, from FF D8 to FF D9.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/jpeg/jpeg_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const bool knownLength = (data[0] & 1) != 0;
    const bool shared = (data[0] & 2) != 0;
    const std::uint64_t expected = oxa::loadLE(data + 1, 4);
    const std::vector<std::uint8_t> recipe(data + 5, data + size);
    oxa::format::JpegModels models = oxa::format::makeJpegModels();
    try {
        const auto jpeg = knownLength
                              ? oxa::format::decodeJpegRecipe(recipe, {}, shared ? &models : nullptr, expected)
                              : oxa::format::decodeJpegRecipe(recipe, {}, shared ? &models : nullptr);
        oxa::fuzz::require(jpeg.size() == oxa::loadLE(recipe.data() + 1, 4), "rebuilt JPEG has another length");
        oxa::fuzz::require(!knownLength || jpeg.size() == expected, "rebuilt JPEG ignores the known length");
        oxa::fuzz::require(jpeg.size() >= 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[jpeg.size() - 2] == 0xFF &&
                               jpeg[jpeg.size() - 1] == 0xD9,
                           "rebuilt JPEG lacks SOI or EOI");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

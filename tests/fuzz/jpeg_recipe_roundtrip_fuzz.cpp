// Fuzz target: encodeJpegRecipe on hostile images, then its decode. Byte 0,
// bit 0: both sides get a model set (the decoder a copy of the encoder's
// starting state) instead of null; the rest is the input. Whatever the
// encoder accepts must come back byte for byte, and findJpegEnd must find
// the same end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/records.h"
#include "fuzz/fuzz_support.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/jpeg/jpeg_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool shared = (data[0] & 1) != 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    oxa::format::JpegModels encoderModels = oxa::format::makeJpegModels();
    oxa::format::JpegModels decoderModels = encoderModels;
    oxa::format::JpegRecipeResult result;
    try {
        result = oxa::format::encodeJpegRecipe(input, {}, shared ? &encoderModels : nullptr);
    } catch (const oxa::format::Unsupported&) {
        return 0;
    }
    oxa::fuzz::require(result.jpegLength >= 4 && result.jpegLength <= input.size(), "JPEG length out of range");
    const auto rebuilt = oxa::format::decodeJpegRecipe(result.recipe, {}, shared ? &decoderModels : nullptr,
                                                       result.jpegLength);
    oxa::fuzz::require(rebuilt.size() == result.jpegLength &&
                           std::equal(rebuilt.begin(), rebuilt.end(), input.begin()),
                       "recipe does not rebuild the image");
    oxa::fuzz::require(!shared || (encoderModels.positionNodes == decoderModels.positionNodes &&
                                   encoderModels.tableNodes == decoderModels.tableNodes &&
                                   encoderModels.extraBits == decoderModels.extraBits),
                       "model sets adapted differently");
    oxa::fuzz::require(oxa::format::findJpegEnd(input, {}) == result.jpegLength,
                       "findJpegEnd disagrees with the recipe");
    return 0;
}

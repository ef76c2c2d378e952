// Fuzz target: analyzeDeflateStream on hostile streams, and the DEFLATE
// recipe round trip of every stream it accepts. The whole input is the
// stream; a work budget of 2^24 decoded bytes keeps one input fast. A refusal
// is format::Unsupported; an accepted stream must rebuild bit for bit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/execution_context.h"
#include "base/records.h"
#include "fuzz/fuzz_support.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    oxa::format::DeflateAnalysis analysis;
    {
        const oxa::DeflateBudgetGuard budget(std::uint64_t{1} << 24);
        try {
            analysis = oxa::format::analyzeDeflateStream(input, {});
        } catch (const oxa::format::Unsupported&) {
            return 0;
        }
    }
    oxa::fuzz::require(analysis.compressedLength <= input.size(), "compressed length beyond the input");
    const auto recipe = oxa::format::encodeDeflateRecipe(analysis, {}, false);
    const auto rebuilt = oxa::format::decodeDeflateRecipe(recipe, {}, analysis.compressedLength);
    oxa::fuzz::require(
        rebuilt == std::vector<std::uint8_t>(
                       input.begin(), input.begin() + static_cast<std::ptrdiff_t>(analysis.compressedLength)),
        "DEFLATE recipe does not rebuild the stream");
    return 0;
}

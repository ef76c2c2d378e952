// Fuzz target: the learning profile reader on hostile text. Byte 0, bit 0:
// read through a file on disk (load) instead of from memory (loadText); the
// rest is the profile. A refusal is a runtime error and must leave the
// selector as it was; a profile that is taken must hold only values inside
// the limits, and after further learning its saved text must read back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "codecs/search/online_selector.h"
#include "fuzz/fuzz_support.h"

namespace {

using oxa::advanced::OnlineSelector;

using oxa::fuzz::require;

void requireWithinLimits(const OnlineSelector& selector) {
    for (const auto& slot : selector.slots()) {
        require(slot.count <= oxa::advanced::kMaxSelectorSlotObservations, "count within its limit");
        require(std::isfinite(slot.meanSquaredError) && slot.meanSquaredError >= 0 &&
                    slot.meanSquaredError <= oxa::advanced::kMaxSelectorMeanSquaredError,
                "error within [0, 4]");
        for (const double w : slot.weights)
            require(std::isfinite(w) && std::fabs(w) <= oxa::advanced::kMaxSelectorWeight,
                    "weight within [-2, 2]");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("selector-profile");
    if (size < 1) return 0;
    const bool throughFile = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    OnlineSelector selector;
    selector.nextExploration();
    const std::string before = selector.profileText();
    try {
        if (throughFile) {
            const auto path = folder / "selector-v1.model";
            oxa::fuzz::writeInput(path, data + 1, size - 1);
            (void)selector.load(path);
        } else {
            (void)selector.loadText(text);
        }
    } catch (const std::runtime_error&) {
        require(selector.profileText() == before, "a refused profile changes nothing");
        require(selector.explorations() == 1, "a refused profile keeps the counter");
        return 0;
    }
    require(selector.explorations() == 0, "loading resets the counter");
    requireWithinLimits(selector);

    // Learn a little from the input itself, then the saved text must be one
    // the reader takes, with the same values.
    const auto bytes = std::span<const std::uint8_t>(data, size);
    for (unsigned k = 0; k < 8 && k < size; ++k) {
        const double base = data[k] / 64.0;
        const auto features = oxa::advanced::blockFeatures(bytes.subspan(k), size * 1000, base, 1.5, data[k]);
        const double predicted = selector.predict(data[k] % 64, features, base);
        require(std::isfinite(predicted) && predicted >= 0, "corrected estimate finite and not negative");
        selector.observe(data[k] % 64, features, base, data[size - 1 - k] / 32.0);
    }
    requireWithinLimits(selector);
    const std::string saved = selector.profileText();
    OnlineSelector reread;
    (void)reread.loadText(saved);
    require(reread.profileText() == saved, "saved profile reads back");
    folder.clear();
    return 0;
}

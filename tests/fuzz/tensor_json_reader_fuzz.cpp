// Fuzz target: the strict header JSON reader on arbitrary text. A refusal is
// an Unsupported; an accepted document must hold only the four value kinds,
// numbers as written (optional '-', no leading zero), within the depth limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "stages/tensor/json_reader.h"

namespace {

void check(const oxa::llm::JsonValue& value, std::uint32_t depth) {
    using oxa::llm::JsonValue;
    oxa::fuzz::require(depth < oxa::llm::kMaxJsonDepth, "value nested too deep");
    switch (value.type) {
        case JsonValue::object:
            for (const auto& [key, member] : value.members) check(member, depth + 1);
            break;
        case JsonValue::array:
            for (const JsonValue& item : value.items) check(item, depth + 1);
            break;
        case JsonValue::string:
            break;
        case JsonValue::number: {
            std::string_view digits = value.text;
            if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
            oxa::fuzz::require(!digits.empty(), "empty number");
            oxa::fuzz::require(digits == "0" || digits[0] != '0', "number with a leading zero");
            for (char c : digits) oxa::fuzz::require(c >= '0' && c <= '9', "number with a non-digit");
            break;
        }
        default:
            oxa::fuzz::require(false, "unknown value kind");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::uint64_t values = 0;
    try {
        oxa::llm::JsonReader reader(text, {});
        const oxa::llm::JsonValue value = reader.parseDocument();
        values = reader.valueCount;
        check(value, 0);
    } catch (const oxa::llm::Unsupported&) {
    }
    oxa::fuzz::require(values <= oxa::llm::kMaxJsonValues, "too many values");
    return 0;
}

// The strict JSON reader of safetensors headers: objects, arrays, strings and
// integers without fraction or exponent, nothing else. It validates escapes,
// surrogate pairs and UTF-8, refuses duplicate member names and bounds the
// nesting depth and the number of values; every violation is an Unsupported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stages/tensor/tensor_unsupported.h"

namespace oxa::llm {

// Values nest below this depth (the document's value has depth 0).
inline constexpr std::uint32_t kMaxJsonDepth = 32;
// At most this many values are begun in one document.
inline constexpr std::uint64_t kMaxJsonValues = 2000000;
// The tick is called at every value count that is a multiple of this.
inline constexpr std::uint64_t kJsonTickInterval = 4096;

struct JsonValue {
    static constexpr char object = '{';
    static constexpr char array = '[';
    static constexpr char string = '"';
    static constexpr char number = 'n';

    char type = object;
    // The decoded string, or a number's characters as written (sign included).
    std::string text;
    std::vector<JsonValue> items;
    // Ordered by byte-wise comparison of the keys.
    std::map<std::string, JsonValue> members;
};

struct JsonReader {
    std::string_view text;
    std::uint64_t position = 0;
    std::uint64_t valueCount = 0;
    // kMaxJsonValues; a test sets a smaller limit to reach it with a short text.
    std::uint64_t valueLimit = kMaxJsonValues;
    Tick tick;

    JsonReader(std::string_view t, Tick k) : text(t), tick(std::move(k)) {}

    // The one value the whole text holds ("JSON-Restbytes" after it).
    JsonValue parseDocument();
    JsonValue parseValue(std::uint32_t depth);
    std::string parseString();
    std::uint32_t parseHex4();
    void skipWhitespace() noexcept;
};

}  // namespace oxa::llm

// The strict UTF-8 decoding step shared by the name rules, the case-blind
// comparison and the message escaping: shortest forms only, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oxa {

enum class Utf8Fault { none, badLead, truncated, badContinuation, badCodePoint };

// Decodes the character at text[i] (i < text.size()) and moves i behind it.
// On a fault i is left unchanged.
inline Utf8Fault decodeUtf8(std::string_view text, size_t& i, char32_t& codePoint) noexcept {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
        codePoint = lead;
        ++i;
        return Utf8Fault::none;
    }
    unsigned continuationBytes;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuationBytes = 1;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuationBytes = 2;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuationBytes = 3;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return Utf8Fault::badLead;
    }
    if (text.size() - i - 1 < continuationBytes) return Utf8Fault::truncated;
    for (unsigned k = 1; k <= continuationBytes; ++k) {
        const uint8_t b = static_cast<uint8_t>(text[i + k]);
        if (b < 0x80 || b > 0xBF) return Utf8Fault::badContinuation;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    if (codePoint < minimum || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
        return Utf8Fault::badCodePoint;
    i += 1 + continuationBytes;
    return Utf8Fault::none;
}

}  // namespace oxa

// Escaping of names shown in messages and progress texts.
#include "base/message_text.h"

#include "base/utf8_decode.h"

namespace oxa {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool isBidirectionalControl(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendByteEscape(std::string& out, unsigned value) {
    out += "\\x";
    out += kHexDigits[(value >> 4) & 0xF];
    out += kHexDigits[value & 0xF];
}

}  // namespace

std::string escapeForMessage(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        const size_t start = i;
        char32_t c;
        if (decodeUtf8(name, i, c) != Utf8Fault::none) {
            // Not UTF-8 here: this one byte is shown, the next one starts over.
            appendByteEscape(out, static_cast<unsigned char>(name[i]));
            ++i;
        } else if (isControl(c)) {
            appendByteEscape(out, static_cast<unsigned>(c));
        } else if (isBidirectionalControl(c)) {
            out += "\\u{";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
            out += '}';
        } else {
            out.append(name, start, i - start);
        }
    }
    return out;
}

}  // namespace oxa

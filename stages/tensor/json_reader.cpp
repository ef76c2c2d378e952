// The strict JSON reader. Recursion depth is bounded by kMaxJsonDepth and the
// tree by kMaxJsonValues, so a hostile header bounds both stack and memory.
#include "stages/tensor/json_reader.h"

namespace oxa::llm {

namespace {

// Every parse failure leaves through here as Unsupported carrying its message.
[[noreturn]] void refuse(const char* message) { throw Unsupported(message); }

// Returns -1 for a byte that is not a hex digit, which parseHex4 turns into a refusal.
int hexDigit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes in 1 to 4 bytes by range. For example, U+00E9 gives 0xC3 0xA9. Code points reach at most
// 0x10FFFF through surrogate pairing, and lone surrogates never get here.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// Only the four JSON whitespace bytes are skipped.
void JsonReader::skipWhitespace() noexcept {
    while (position < text.size()) {
        const char c = text[position];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
        ++position;
    }
}

// The whole text must be one value. Whitespace may follow it, but any other byte is refused.
JsonValue JsonReader::parseDocument() {
    JsonValue value = parseValue(0);
    skipWhitespace();
    if (position != text.size()) refuse("JSON-Restbytes");
    return value;
}

JsonValue JsonReader::parseValue(std::uint32_t depth) {
    skipWhitespace();
    // The position check guards the text[position] read below. valueCount grows once per value in
    // the whole document (keys are not counted), so the limit bounds the size of the tree.
    if (depth >= kMaxJsonDepth || valueCount >= valueLimit || position >= text.size()) {
        refuse("JSON-Ressourcenlimit");
    }
    ++valueCount;
    // The tick runs once every kJsonTickInterval values, not for each value.
    if (valueCount % kJsonTickInterval == 0) advanced::callTick(tick);

    JsonValue value;
    const char first = text[position];
    if (first == '{') {
        value.type = JsonValue::object;
        ++position;
        skipWhitespace();
        // An empty object is taken here. After a comma, a '}' is refused because parseString
        // demands a quote.
        if (position < text.size() && text[position] == '}') {
            ++position;
            return value;
        }
        for (;;) {
            skipWhitespace();
            std::string key = parseString();
            skipWhitespace();
            if (position >= text.size() || text[position] != ':') refuse("JSON-Doppelpunkt");
            ++position;
            JsonValue member = parseValue(depth + 1);
            // A repeated key is refused, not overwritten.
            if (!value.members.emplace(std::move(key), std::move(member)).second) {
                refuse("JSON-Schluessel doppelt");
            }
            skipWhitespace();
            if (position >= text.size()) refuse("JSON-Objekt abgeschnitten");
            const char separator = text[position++];
            if (separator == '}') return value;
            if (separator != ',') refuse("JSON-Objekttrenner");
        }
    }
    if (first == '[') {
        value.type = JsonValue::array;
        ++position;
        skipWhitespace();
        // An empty array is taken here. In "[1,]" the ']' reaches the number path and is refused
        // there.
        if (position < text.size() && text[position] == ']') {
            ++position;
            return value;
        }
        for (;;) {
            value.items.push_back(parseValue(depth + 1));
            skipWhitespace();
            if (position >= text.size()) refuse("JSON-Array abgeschnitten");
            const char separator = text[position++];
            if (separator == ']') return value;
            if (separator != ',') refuse("JSON-Arraytrenner");
        }
    }
    if (first == '"') {
        value.type = JsonValue::string;
        value.text = parseString();
        return value;
    }

    // Anything else must be an integer: an optional minus, then either a single 0 or digits led by
    // 1-9. Literals such as true are refused here. In "1.5" or "01", only "1" or "0" is consumed,
    // and the caller then refuses the leftover byte as a bad separator or trailing data.
    value.type = JsonValue::number;
    const std::uint64_t start = position;
    if (text[position] == '-') {
        ++position;
        // A minus at the end of the text is refused here. A minus followed by a non-digit is
        // refused by the lead check below.
        if (position >= text.size()) refuse("JSON-Zahl");
    }
    const unsigned char lead = static_cast<unsigned char>(text[position]);
    if (lead == '0') {
        ++position;
    } else if (lead >= '1' && lead <= '9') {
        while (position < text.size() && isDigit(static_cast<unsigned char>(text[position]))) ++position;
    } else {
        refuse("Nicht unterstuetzter JSON-Metadatenwert");
    }
    // The number is kept as its source characters, minus sign included, with no conversion.
    value.text.assign(text.substr(start, position - start));
    return value;
}

// Reads exactly four hex digits of either case. For example, "00e9" gives 0xE9.
std::uint32_t JsonReader::parseHex4() {
    if (text.size() - position < 4) refuse("JSON-Unicode abgeschnitten");
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigit(static_cast<unsigned char>(text[position + i]));
        if (digit < 0) refuse("JSON-Unicode ungueltig");
        unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    position += 4;
    return unit;
}

std::string JsonReader::parseString() {
    if (position >= text.size() || text[position] != '"') refuse("JSON-Zeichenfolge erwartet");
    ++position;
    std::string out;
    for (;;) {
        // Plain printable ASCII, the bulk of every header, is copied in runs.
        std::uint64_t run = position;
        while (run < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(text.data() + position, run - position);
        position = run;
        if (position >= text.size()) refuse("JSON-Zeichenfolge nicht abgeschlossen");
        const unsigned char c = static_cast<unsigned char>(text[position]);
        if (c == '"') {
            ++position;
            return out;
        }
        // Control bytes below 0x20 must be escaped; a raw one is refused.
        if (c < 0x20) refuse("JSON-Steuerzeichen");
        if (c == '\\') {
            ++position;
            if (position >= text.size()) refuse("JSON-Escape abgeschnitten");
            const char escape = text[position++];
            switch (escape) {
                case '"':
                case '/':
                case '\\':
                    out.push_back(escape);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t codePoint = parseHex4();
                    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                        // The pair's second half: backslash, u and four digits.
                        if (text.size() - position <= 5 || text[position] != '\\' ||
                            text[position + 1] != 'u') {
                            refuse("JSON-Surrogat");
                        }
                        position += 2;
                        const std::uint32_t low = parseHex4();
                        if (low < 0xDC00 || low > 0xDFFF) refuse("JSON-Surrogat");
                        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                    } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                        refuse("JSON-Surrogat");
                    }
                    appendUtf8(out, codePoint);
                    break;
                }
                default:
                    refuse("JSON-Escape ungueltig");
            }
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++position;
            continue;
        }
        // The lead byte fixes how many continuation bytes follow. Stray continuation bytes, C0, C1
        // and F5-FF are refused.
        std::uint64_t continuation = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            continuation = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            continuation = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            continuation = 3;
        } else {
            refuse("JSON-UTF8 ungueltig");
        }
        // position is inside the text here, so the subtraction cannot wrap.
        if (text.size() - position - 1 < continuation) refuse("JSON-UTF8 ungueltig");
        const unsigned char second = static_cast<unsigned char>(text[position + 1]);
        // These second-byte bounds exclude overlong E0 and F0 forms, surrogates written as ED
        // A0-BF, and code points above U+10FFFF (F4 90 and up).
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second >= 0x90)) {
            refuse("JSON-UTF8 Bereich");
        }
        for (std::uint64_t i = 1; i <= continuation; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[position + i]);
            if (next < 0x80 || next > 0xBF) refuse("JSON-UTF8 Folgebyte");
        }
        // A valid sequence is copied into the output unchanged.
        out.append(text.substr(position, continuation + 1));
        position += continuation + 1;
    }
}

}  // namespace oxa::llm

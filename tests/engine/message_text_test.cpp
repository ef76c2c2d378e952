// Names written into messages: controls, bidirectional controls and bytes
// that are not UTF-8 become visible escapes, everything else stays.
#include "base/message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace oxa {
namespace {

using namespace std::string_literals;

TEST(EscapeForMessage, Table) {
    struct Row {
        const char* label;
        std::string name;
        std::string shown;
    };
    // The NUL row needs the s suffix so that std::string keeps the embedded zero instead of
    // stopping at it, and literals like "a\x7F" "b" are split so the hex escape does not swallow
    // the following letter.
    const Row rows[] = {
        {"plain", "docs/a.txt", "docs/a.txt"},
        {"umlauts and sharp s", "Übersicht/Größe ä.txt", "Übersicht/Größe ä.txt"},
        {"other scripts", "日本/Ωmega", "日本/Ωmega"},
        {"empty", "", ""},
        {"ESC of a clear-screen sequence", "a\x1B[2Jb", "a\\x1B[2Jb"},
        {"window title sequence ended by BEL", "\x1B]0;owned\x07x", "\\x1B]0;owned\\x07x"},
        {"NUL does not cut the text", "a\0b"s, "a\\x00b"},
        {"LF does not split it", "a\nb", "a\\x0Ab"},
        {"CR and TAB", "a\r\tb", "a\\x0D\\x09b"},
        {"unit separator, the last C0 control", "\x1F", "\\x1F"},
        {"space is printable", " ", " "},
        {"DEL", "a\x7F" "b", "a\\x7Fb"},
        {"C1 NEL U+0085", "a\xC2\x85" "b", "a\\x85b"},
        {"C1 first and last", "\xC2\x80\xC2\x9F", "\\x80\\x9F"},
        {"U+00A0 is not a control", "\xC2\xA0", "\xC2\xA0"},
        {"right-to-left override U+202E", "abc\xE2\x80\xAEtxt.exe", "abc\\u{202E}txt.exe"},
        {"embeddings U+202A..U+202D", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
        {"isolates U+2066..U+2069", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
         "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"neighbours U+2029 and U+2070 stay", "\xE2\x80\xA9\xE2\x81\xB0", "\xE2\x80\xA9\xE2\x81\xB0"},
        {"byte that is no UTF-8", "a\xFF" "b", "a\\xFFb"},
        {"truncated sequence at the end", "a\xC3", "a\\xC3"},
        {"lead byte before ASCII", "\xE2\x80" "a", "\\xE2\\x80a"},
        {"overlong NUL", "\xC0\x80", "\\xC0\\x80"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"backslash is kept", "a\\x1Bb", "a\\x1Bb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(escapeForMessage(row.name), row.shown);
        // A shown text holds no control bytes at all and is shown as it is.
        for (const char c : row.shown) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
        // Escapes consist only of printable ASCII and a backslash is never escaped, so escaping a
        // shown text again must return it unchanged.
        EXPECT_EQ(escapeForMessage(row.shown), row.shown);
    }
}

// Every single byte either stays (printable ASCII) or is escaped on its own.
TEST(EscapeForMessage, EverySingleByte) {
    // A lone byte of 0x80 or above is never valid UTF-8, so every byte outside 0x20..0x7E must
    // come back as its own escape.
    for (unsigned b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string name(1, static_cast<char>(b));
        const std::string shown = escapeForMessage(name);
        if (b >= 0x20 && b < 0x7F) {
            EXPECT_EQ(shown, name);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            // Uppercase hex from the high and low nibble, for example 0xC3 gives kHex[12] 'C' and
            // kHex[3] '3', so the expected text is \xC3.
            EXPECT_EQ(shown, std::string("\\x") + kHex[b >> 4] + kHex[b & 0xF]);
        }
    }
}

}  // namespace
}  // namespace oxa

// How a name from an archive or from the source tree is written into a
// message or a progress text: characters that could drive the terminal or
// window showing the text, cut it (NUL), split it (LF) or reorder it (the
// bidirectional controls) become visible escapes. Only the text shown is
// escaped; stored names and names on disk stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace oxa {

// name for a message: the C0 controls U+0000..U+001F, DEL and the C1
// controls U+0080..U+009F as "\x" and two capital hex digits of the code
// point ("\x1B"), the bidirectional controls U+202A..U+202E and
// U+2066..U+2069 as "\u{" four capital hex digits "}" ("\u{202E}"), and each
// byte that is not part of a strict UTF-8 character as "\x" and its two
// capital hex digits ("\xFF"). Everything else is copied unchanged, the
// backslash included, so that escaping an escaped text changes nothing.
std::string escapeForMessage(std::string_view name);

}  // namespace oxa

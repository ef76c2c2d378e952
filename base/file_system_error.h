// The German text of a failed file-system query or walk, for every place where
// the standard library would otherwise show its own English text with an
// internal path. The text names what the user knows (an archive path, or a
// path in the source tree or given by the user), never a work folder.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace oxa {

// "Dateisystemfehler (Windows-Fehler " + the Windows code of ec + "): " +
// subject, the subject escaped for display (base/message_text.h).
std::runtime_error fileSystemError(const std::string& subject, const std::error_code& ec);

// "Dateisystemfehler (Windows-Fehler " + code + ")." for a failure whose
// subject is unknown (the last line of defence of an operation, which cannot
// tell a user path from a work path).
std::runtime_error fileSystemError(const std::error_code& ec);

}  // namespace oxa

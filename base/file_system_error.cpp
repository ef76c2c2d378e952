// German wording of file-system failures, with the Windows code of the errno.
#include "base/file_system_error.h"

#include "base/message_text.h"
#include "platform/files.h"

namespace oxa {

std::runtime_error fileSystemError(const std::string& subject, const std::error_code& ec) {
    return std::runtime_error("Dateisystemfehler (Windows-Fehler " +
                              std::to_string(platform::windowsErrorCode(ec)) +
                              "): " + escapeForMessage(subject));
}

std::runtime_error fileSystemError(const std::error_code& ec) {
    return std::runtime_error("Dateisystemfehler (Windows-Fehler " +
                              std::to_string(platform::windowsErrorCode(ec)) + ").");
}

}  // namespace oxa

// Password object and secret wiping (OPENSSL_cleanse cannot be optimised away).
#include "wrappers/password.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace oxa::encryption {

void wipe(void* data, std::size_t length) noexcept {
    // A null pointer or a zero length does nothing.
    if (data != nullptr && length != 0) OPENSSL_cleanse(data, length);
}

void wipeKey(std::uint8_t (&key)[32]) noexcept { OPENSSL_cleanse(key, sizeof key); }

Password::Password(const std::uint8_t* data, std::size_t length) {
    // A length of 0 or 1025 both throw, and so does a null pointer of any length.
    if (length < kMinPasswordBytes || length > kMaxPasswordBytes || data == nullptr)
        throw std::runtime_error("Passwort muss 1 bis 1024 UTF-8-Bytes enthalten.");
    bytes_.assign(data, data + length);
}

// The bytes are zeroed while the vector still owns them, before its storage is freed.
Password::~Password() { wipe(bytes_.data(), bytes_.size()); }

}  // namespace oxa::encryption

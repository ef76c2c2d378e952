// The password that travels with an operation's Options, and the wiping of
// secret buffers. A Password is immutable after construction and may be read by
// any thread; its bytes are wiped when the last shared owner lets go.
// Key derivation and the cipher objects live in wrappers/key_derivation.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace oxa::encryption {

inline constexpr std::size_t kMinPasswordBytes = 1;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// Writes zero to every byte with writes the compiler may not remove.
void wipe(void* data, std::size_t length) noexcept;
// Zeroes a 32-byte key buffer.
void wipeKey(std::uint8_t (&key)[32]) noexcept;

class Password {
  public:
    // Copies exactly `length` UTF-8 bytes, as entered (no normalisation, no
    // terminator). Fewer than 1 or more than 1024 bytes:
    // std::runtime_error "Passwort muss 1 bis 1024 UTF-8-Bytes enthalten.".
    Password(const std::uint8_t* data, std::size_t length);
    explicit Password(std::span<const std::uint8_t> utf8) : Password(utf8.data(), utf8.size()) {}
    ~Password();

    // One object per password entry, shared through std::shared_ptr
    // (std::make_shared<Password>(data, length)); never copied or moved so that
    // no second, unwiped copy of the bytes can exist.
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    Password(Password&&) = delete;
    Password& operator=(Password&&) = delete;

    // The password bytes, 1 to 1024 of them.
    std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), bytes_.size()}; }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace oxa::encryption

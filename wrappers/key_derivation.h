// Key derivation and the AES-256-GCM key object of the encryption container:
// the master key by PBKDF2-HMAC-SHA256 from the password and a random salt,
// the header and chunk subkeys by HMAC-SHA256 over a 40-byte message, and RAII
// owners of secret bytes and cipher contexts. All cryptography is OpenSSL 3
// libcrypto; nothing here is our own cipher, KDF or MAC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wrappers/password.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace oxa::encryption {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::size_t kFileIdBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;  // every tag is set and read with this length
inline constexpr std::size_t kSubkeyMessageBytes = 40;
inline constexpr std::size_t kLabelBytes = 16;

inline constexpr char kCryptoFailureMessage[] = "Windows-Kryptografiedienst: Vorgang fehlgeschlagen.";

// The two subkey labels are format constants: every existing container
// depends on them. ASCII, fewer than 16 characters, zero-padded to 16.
inline constexpr char kHeaderLabel[] = "OXAE1 Kopf";
inline constexpr char kDataLabel[] = "OXAE1 Daten";
static_assert(sizeof kHeaderLabel <= kLabelBytes && sizeof kDataLabel <= kLabelBytes);

enum class SubkeyPurpose : std::uint8_t { header, data };

// A 32-byte secret held in a fixed buffer and wiped on every exit.
struct SecretKey {
    std::uint8_t bytes[kKeyBytes] = {};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { wipeKey(bytes); }
};

// PBKDF2-HMAC-SHA256 of the password bytes and the 32-byte salt, 32 bytes out.
void deriveMasterKey(const Password& password, const std::uint8_t (&salt)[kSaltBytes],
                     std::uint32_t iterations, std::uint8_t (&masterKey)[kKeyBytes]);

// The 40-byte subkey message: label zero-padded to 16, the 16-byte file id
// of the container header, the group as u64 little-endian.
std::array<std::uint8_t, kSubkeyMessageBytes> subkeyMessage(SubkeyPurpose purpose,
                                                            const std::uint8_t* containerHeader,
                                                            std::uint64_t group);

// HMAC-SHA256(masterKey, subkeyMessage(...)) into the caller's buffer. The
// message buffer is wiped afterwards.
void deriveSubkey(const std::uint8_t (&masterKey)[kKeyBytes], const std::uint8_t* containerHeader,
                  SubkeyPurpose purpose, std::uint64_t group, std::uint8_t (&subkey)[kKeyBytes]);

// Plain primitives, exposed for the known-answer tests.
void pbkdf2HmacSha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out);
void hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                std::uint8_t (&out)[32]);

// An AES-256-GCM key ready for both directions. Holds two cipher contexts
// (their key schedules are wiped by OpenSSL when they are freed). Move-only.
class AesGcmKey {
  public:
    AesGcmKey() = default;
    AesGcmKey(AesGcmKey&& other) noexcept;
    AesGcmKey& operator=(AesGcmKey&& other) noexcept;
    AesGcmKey(const AesGcmKey&) = delete;
    AesGcmKey& operator=(const AesGcmKey&) = delete;
    ~AesGcmKey() { release(); }

    void release() noexcept;
    bool empty() const noexcept { return encrypt_ == nullptr; }

    // Encrypts len bytes (len may be 0, in == out allowed) and produces the
    // 16-byte tag. Throws kCryptoFailureMessage when a call fails and
    // "AES-GCM: unerwartete Ausgabelaenge." when a call produces another length.
    void seal(const std::uint8_t (&nonce)[kNonceBytes], std::span<const std::uint8_t> aad,
              const std::uint8_t* in, std::size_t len, std::uint8_t* out,
              std::uint8_t (&tag)[kTagBytes]) const;

    // Decrypts into out and checks the tag. Returns false when the tag does
    // not verify (or a call fails); out then holds bytes that must be wiped,
    // which the caller does. Throws "AES-GCM: unerwartete Ausgabelaenge." when
    // a call produces another length.
    bool open(const std::uint8_t (&nonce)[kNonceBytes], std::span<const std::uint8_t> aad,
              const std::uint8_t* in, std::size_t len, std::uint8_t* out,
              const std::uint8_t (&tag)[kTagBytes]) const;

    friend AesGcmKey openAesGcmKey(const std::uint8_t (&key)[kKeyBytes]);

  private:
    EVP_CIPHER_CTX* encrypt_ = nullptr;
    EVP_CIPHER_CTX* decrypt_ = nullptr;
};

// A key object for GCM with 12-byte nonces; releases everything it opened
// before it throws kCryptoFailureMessage.
AesGcmKey openAesGcmKey(const std::uint8_t (&key)[kKeyBytes]);

}  // namespace oxa::encryption

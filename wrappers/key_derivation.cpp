// PBKDF2, HMAC and AES-256-GCM through OpenSSL 3 EVP interfaces.
#include "wrappers/key_derivation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/encoding.h"

namespace oxa::encryption {

namespace {

[[noreturn]] void throwCrypto() { throw std::runtime_error(kCryptoFailureMessage); }
[[noreturn]] void throwLength() { throw std::runtime_error("AES-GCM: unerwartete Ausgabelaenge."); }

// OpenSSL takes these lengths as int, so every size is bounded by INT_MAX before the casts.
constexpr std::size_t kMaxCallBytes = INT_MAX;

}  // namespace

void pbkdf2HmacSha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out) {
    // Zero iterations and counts above INT_MAX are rejected along with oversized buffers, before
    // anything is cast to int.
    if (password.size() > kMaxCallBytes || salt.size() > kMaxCallBytes || out.size() > kMaxCallBytes ||
        iterations == 0 || iterations > INT_MAX)
        throwCrypto();
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                          EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
        // A failed derivation must not leave partial key bytes in the caller's buffer.
        OPENSSL_cleanse(out.data(), out.size());
        throwCrypto();
    }
}

void hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                std::uint8_t (&out)[32]) {
    unsigned int length = 0;
    // Only the key length is passed as int, while HMAC takes the data length as size_t. Anything
    // other than a 32-byte digest counts as failure and wipes the output.
    if (key.size() > kMaxCallBytes ||
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out,
             &length) == nullptr ||
        length != 32) {
        OPENSSL_cleanse(out, sizeof out);
        throwCrypto();
    }
}

void deriveMasterKey(const Password& password, const std::uint8_t (&salt)[kSaltBytes],
                     std::uint32_t iterations, std::uint8_t (&masterKey)[kKeyBytes]) {
    pbkdf2HmacSha256(password.bytes(), salt, iterations, masterKey);
}

// The message is laid out as the label at offset 0, zero-padded by message{} up to kLabelBytes,
// then the container's file id from header offset 76, then the group as 8 little-endian bytes at
// offset 32. Purpose, container and group therefore each give a distinct subkey.
std::array<std::uint8_t, kSubkeyMessageBytes> subkeyMessage(SubkeyPurpose purpose,
                                                            const std::uint8_t* containerHeader,
                                                            std::uint64_t group) {
    constexpr std::size_t kFileIdOffset = 76;
    std::array<std::uint8_t, kSubkeyMessageBytes> message{};
    const char* label = purpose == SubkeyPurpose::header ? kHeaderLabel : kDataLabel;
    std::memcpy(message.data(), label, std::strlen(label));
    std::memcpy(message.data() + kLabelBytes, containerHeader + kFileIdOffset, kFileIdBytes);
    storeLE(message.data() + 32, group, 8);
    return message;
}

void deriveSubkey(const std::uint8_t (&masterKey)[kKeyBytes], const std::uint8_t* containerHeader,
                  SubkeyPurpose purpose, std::uint64_t group, std::uint8_t (&subkey)[kKeyBytes]) {
    auto message = subkeyMessage(purpose, containerHeader, group);
    try {
        hmacSha256(masterKey, message, subkey);
    } catch (...) {
        // The message is wiped on both the failure path and the success path.
        OPENSSL_cleanse(message.data(), message.size());
        throw;
    }
    OPENSSL_cleanse(message.data(), message.size());
}

// The source is left holding null contexts, so its release frees nothing twice.
AesGcmKey::AesGcmKey(AesGcmKey&& other) noexcept
    : encrypt_(std::exchange(other.encrypt_, nullptr)), decrypt_(std::exchange(other.decrypt_, nullptr)) {}

AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept {
    if (this != &other) {
        // Frees the contexts this key holds before taking over the other's.
        release();
        encrypt_ = std::exchange(other.encrypt_, nullptr);
        decrypt_ = std::exchange(other.decrypt_, nullptr);
    }
    return *this;
}

void AesGcmKey::release() noexcept {
    if (encrypt_ != nullptr) EVP_CIPHER_CTX_free(std::exchange(encrypt_, nullptr));
    if (decrypt_ != nullptr) EVP_CIPHER_CTX_free(std::exchange(decrypt_, nullptr));
}

// Sets up one context per direction, each with the cipher, a 12-byte nonce length set before the
// key, and the key. Only the nonce is supplied later, per record.
AesGcmKey openAesGcmKey(const std::uint8_t (&key)[kKeyBytes]) {
    AesGcmKey result;
    result.encrypt_ = EVP_CIPHER_CTX_new();
    result.decrypt_ = EVP_CIPHER_CTX_new();
    if (result.encrypt_ == nullptr || result.decrypt_ == nullptr) throwCrypto();  // result releases both
    const EVP_CIPHER* cipher = EVP_aes_256_gcm();
    if (EVP_EncryptInit_ex(result.encrypt_, cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(result.encrypt_, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(result.encrypt_, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(result.decrypt_, cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(result.decrypt_, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_DecryptInit_ex(result.decrypt_, nullptr, nullptr, key, nullptr) != 1)
        throwCrypto();
    return result;
}

void AesGcmKey::seal(const std::uint8_t (&nonce)[kNonceBytes], std::span<const std::uint8_t> aad,
                     const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                     std::uint8_t (&tag)[kTagBytes]) const {
    // A null context means the key was moved from or was never opened.
    if (encrypt_ == nullptr || len > kMaxCallBytes || aad.size() > kMaxCallBytes) throwCrypto();
    int produced = 0;
    // Setting only the nonce reuses the cipher and key already loaded, which starts a fresh GCM
    // record.
    if (EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, nonce) != 1) throwCrypto();
    // A null output buffer makes this update feed authenticated data only.
    if (!aad.empty() &&
        EVP_EncryptUpdate(encrypt_, nullptr, &produced, aad.data(), static_cast<int>(aad.size())) != 1)
        throwCrypto();
    std::size_t total = 0;
    // Header and final records have no payload and skip the data update.
    if (len != 0) {
        if (EVP_EncryptUpdate(encrypt_, out, &produced, in, static_cast<int>(len)) != 1) throwCrypto();
        total = static_cast<std::size_t>(produced);
    }
    if (total > len) throwLength();
    // EVP_EncryptFinal_ex still needs an output pointer when out is null.
    std::uint8_t spare[kTagBytes];  // GCM writes nothing here; a place for an empty record
    if (EVP_EncryptFinal_ex(encrypt_, out != nullptr ? out + total : spare, &produced) != 1) throwCrypto();
    total += static_cast<std::size_t>(produced);
    if (total != len) throwLength();
    // The tag can be read only after the final call has completed the record.
    if (EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1)
        throwCrypto();
}

// Authentication failures return false. Only an impossible output length throws.
bool AesGcmKey::open(const std::uint8_t (&nonce)[kNonceBytes], std::span<const std::uint8_t> aad,
                     const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                     const std::uint8_t (&tag)[kTagBytes]) const {
    if (decrypt_ == nullptr || len > kMaxCallBytes || aad.size() > kMaxCallBytes) return false;
    int produced = 0;
    if (EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (!aad.empty() &&
        EVP_DecryptUpdate(decrypt_, nullptr, &produced, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    std::size_t total = 0;
    if (len != 0) {
        // Update may already write unverified plaintext into out. Callers must discard it when the
        // call returns false, as cryptStream does by wiping its buffer.
        if (EVP_DecryptUpdate(decrypt_, out, &produced, in, static_cast<int>(len)) != 1) return false;
        total = static_cast<std::size_t>(produced);
    }
    if (total > len) throwLength();
    // The tag is always set with its full 16 bytes, never a shorter length.
    std::uint8_t expected[kTagBytes];
    std::memcpy(expected, tag, kTagBytes);
    // The expected tag must be set before EVP_DecryptFinal_ex, which is the call that compares it.
    if (EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), expected) != 1)
        return false;
    std::uint8_t spare[kTagBytes];
    if (EVP_DecryptFinal_ex(decrypt_, out != nullptr ? out + total : spare, &produced) != 1) return false;
    total += static_cast<std::size_t>(produced);
    if (total != len) throwLength();
    return true;
}

}  // namespace oxa::encryption

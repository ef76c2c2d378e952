// SHA-256 (FIPS 180-4) as a streaming value type and as a one-shot function,
// plus the lower-case hexadecimal text form of a digest. The hashing is
// OpenSSL's EVP SHA-256 (with the processor's SHA instructions where it has
// them); these are thin owners of its contexts, with no block code of our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace oxa {

using Digest = std::array<uint8_t, 32>;

inline constexpr size_t kSha256DigestBytes = 32;

// A running digest. Copying it forks the digest: the copy continues from the
// same state. A moved-from digest may only be assigned to or destroyed.
// Creating or copying one allocates its context; update never allocates.
class Sha256 {
  public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    ~Sha256();

    // Feeds bytes; length 0 changes nothing.
    void update(const void* data, uint64_t length);

    // Total number of message bytes fed so far.
    uint64_t byteCount() const noexcept { return byteCount_; }

  private:
    friend Digest sha256Final(const Sha256& state);

    EVP_MD_CTX* context_;
    uint64_t byteCount_ = 0;
};

// Finishes a private copy of state; state itself is unchanged, so a caller may
// take the digest of a prefix and keep feeding.
Digest sha256Final(const Sha256& state);

// One-shot digest of a byte range (length 0 allowed), on a context that each
// thread keeps for its one-shot calls.
Digest sha256(const void* data, uint64_t length);

// 64 lower-case hexadecimal characters, high nibble first.
std::string toHex(const Digest& digest);

}  // namespace oxa

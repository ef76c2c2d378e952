// SHA-256 through OpenSSL's EVP interface: the digest method is fetched once
// per process, every Sha256 owns one context, and sha256Final and the
// one-shot form work on a context that each thread keeps and reuses. (OpenSSL
// 3.0 itself still allocates its small algorithm state at every
// initialisation or copy of a context; update allocates nothing.)
#include "base/sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <utility>

namespace oxa {
namespace {

// Fetched once: an explicit fetch spares every initialisation the provider
// lookup that EVP_sha256() would repeat.
const EVP_MD* sha256Method() {
    static EVP_MD* const method = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) throw std::bad_alloc();
        return fetched;
    }();
    return method;
}

// OpenSSL fails these calls only when it cannot allocate.
void require(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

EVP_MD_CTX* newContext() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) throw std::bad_alloc();
    return context;
}

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using OwnedContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// The calling thread's context for finishing copies and for one-shot digests.
EVP_MD_CTX* threadContext() {
    thread_local const OwnedContext context{newContext()};
    return context.get();
}

Digest finish(EVP_MD_CTX* context) {
    Digest digest;
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context, digest.data(), &length));
    if (length != digest.size()) throw std::bad_alloc();
    return digest;
}

}  // namespace

Sha256::Sha256() : context_(newContext()) {
    OwnedContext guard{context_};
    require(EVP_DigestInit_ex2(context_, sha256Method(), nullptr));
    guard.release();
}

Sha256::Sha256(const Sha256& other) : context_(newContext()), byteCount_(other.byteCount_) {
    OwnedContext guard{context_};
    require(EVP_MD_CTX_copy_ex(context_, other.context_));
    guard.release();
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) {
        Sha256 copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Sha256::Sha256(Sha256&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), byteCount_(other.byteCount_) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(context_, other.context_);
    std::swap(byteCount_, other.byteCount_);
    return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, uint64_t length) {
    if (length == 0) return;
    require(EVP_DigestUpdate(context_, data, static_cast<size_t>(length)));
    byteCount_ += length;
}

Digest sha256Final(const Sha256& state) {
    EVP_MD_CTX* copy = threadContext();
    require(EVP_MD_CTX_copy_ex(copy, state.context_));
    return finish(copy);
}

Digest sha256(const void* data, uint64_t length) {
    EVP_MD_CTX* context = threadContext();
    require(EVP_DigestInit_ex2(context, sha256Method(), nullptr));
    if (length != 0) require(EVP_DigestUpdate(context, data, static_cast<size_t>(length)));
    return finish(context);
}

std::string toHex(const Digest& digest) {
    static constexpr char kAlphabet[] = "0123456789abcdef";
    std::string text(2 * digest.size(), '\0');
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kAlphabet[digest[i] >> 4];
        text[2 * i + 1] = kAlphabet[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace oxa

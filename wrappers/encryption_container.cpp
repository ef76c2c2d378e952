// Streaming encryption and decryption of the "OXAE1" container, header
// validation, detection and the container's management ranges.
#include "wrappers/encryption_container.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "wrappers/layer_files.h"
#include "wrappers/protection_plan.h"

namespace oxa::encryption {

namespace {

// 0 outside the tests that set it.
std::atomic<std::uint32_t> testIterations{0};

// Returns the count a new header stores: the test override when it is nonzero, otherwise
// kWriteIterations. buildHeader writes it to the header, and the reader later passes it to PBKDF2.
std::uint32_t writeIterations() {
    const std::uint32_t iterations = testIterations.load();
    return iterations != 0 ? iterations : kWriteIterations;
}

// Sets the least count that validateHeader accepts. While a test override is set, the reader takes
// that same value as its floor, so test containers with few rounds still validate.
std::uint32_t minIterations() {
    const std::uint32_t iterations = testIterations.load();
    return iterations != 0 ? iterations : kMinIterations;
}

constexpr char kReadFailure[] = "Verschluesselungsstrom: Lesefehler oder abgeschnittene Datei.";
constexpr char kWriteFailure[] = "Verschluesselungsstrom: Schreibfehler / Datentraeger voll.";
constexpr char kTooLarge[] = "Verschluesselung: maximal 32 TiB inneres Archiv.";
// At or below 2^44 the inner limit is twice maxTotalBytes plus 16 MiB. For example, maxTotalBytes
// of 1 GiB allows 2 GiB + 16 MiB. Above 2^44 the format cap of 32 TiB applies.
constexpr std::uint64_t kSafetyLimitPivot = std::uint64_t{1} << 44;  // 16 TiB
constexpr std::uint64_t kSafetyLimitMargin = 16 * kChunkBytes;       // 16 MiB
// Compared with the first 8 bytes of each 256-byte protection header copy in needsPassword. In
// such a copy, the byte at offset 128 is 1 when the wrapped archive is encrypted.
constexpr std::uint8_t kProtectionMagic[8] = {'O', 'X', 'A', 'P', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint64_t kProtectionHeaderBytes = 256;
constexpr std::uint64_t kProtectionEncryptedFlag = 128;

// Each chunk length is later cast to int for a single EVP update call, so a chunk must fit in an
// int.
static_assert(kChunkBytes <= static_cast<std::uint64_t>(INT32_MAX), "one cipher call per chunk");

// A work buffer that may hold plaintext: wiped before it is freed.
class SecretBuffer {
  public:
    // The trailing () value-initializes the buffer, so it starts zeroed and never holds leftover
    // heap contents.
    explicit SecretBuffer(std::size_t size) : data_(new std::uint8_t[size]()), size_(size) {}
    // Wipes the whole allocation, not only the bytes of the last chunk.
    ~SecretBuffer() { OPENSSL_cleanse(data_.get(), size_); }
    // Copying is deleted so each buffer has one owner and is wiped exactly once.
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    std::uint8_t* data() noexcept { return data_.get(); }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};

void putU32(std::uint8_t* p, std::uint32_t v) { layers::storeU32(p, v); }

// Builds the nonce from the 4-byte prefix at header offset 72 followed by the counter as 8
// big-endian bytes. Counter 1 gives bytes 4 to 10 zero and byte 11 equal to 1.
Nonce nonceWithCounter(const std::uint8_t* header, std::uint64_t counter) {
    Nonce nonce{};
    std::memcpy(nonce.data(), header + header::noncePrefix, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

// The record AAD is laid out as the 112 authenticated header bytes (everything but the header
// tag), then the 8-byte value, the 4-byte length and one kind byte, 125 bytes in all. Kind 1 marks
// a chunk and kind 2 the final record.
RecordAad recordAad(const std::uint8_t* header, std::uint64_t value, std::uint32_t length,
                    std::uint8_t kind) {
    RecordAad aad{};
    std::memcpy(aad.data(), header, kHeaderAuthBytes);
    layers::storeU64(aad.data() + kHeaderAuthBytes, value);
    layers::storeU32(aad.data() + kHeaderAuthBytes + 8, length);
    aad[kHeaderAuthBytes + 12] = kind;
    return aad;
}

void systemRandom(std::uint8_t* data, std::size_t length) {
    // RAND_bytes signals success only with 1. Any other result becomes the crypto failure
    // exception rather than leaving a partly filled buffer in use.
    if (RAND_bytes(data, static_cast<int>(length)) != 1) throw std::runtime_error(kCryptoFailureMessage);
}

// Inner size limit derived from Options::maxTotalBytes.
std::uint64_t safetyLimit(std::uint64_t maxTotalBytes) {
    if (maxTotalBytes <= kSafetyLimitPivot) return 2 * maxTotalBytes + kSafetyLimitMargin;
    return kMaxInnerBytes;
}

}  // namespace

// Worked sizes: 2.5 MiB of input is 3 chunks, giving n + 48 + 128 + 16. An empty input has 0
// chunks and yields a bare 144-byte container of header and final tag.
std::uint64_t encryptedSize(std::uint64_t n) {
    if (n > kMaxInnerBytes) throw std::runtime_error(kTooLarge);
    const std::uint64_t chunks = n / kChunkBytes + (n % kChunkBytes != 0 ? 1 : 0);
    return n + 16 * chunks + kHeaderBytes + kTagBytes;
}

// Every header, tag and layout failure ends here, so a wrong password and a damaged container
// produce the same message.
void throwWrongPassword() { throw std::runtime_error(kWrongPasswordMessage); }

// Counter 0 is used only for the header tag. The final record's counter 1 equals chunk 0's
// counter, but the final record is sealed with the header key while chunks use data subkeys.
Nonce headerNonce(const std::uint8_t* header) { return nonceWithCounter(header, 0); }
Nonce chunkNonce(const std::uint8_t* header, std::uint64_t chunkIndex) {
    return nonceWithCounter(header, chunkIndex + 1);
}
Nonce finalNonce(const std::uint8_t* header) { return nonceWithCounter(header, 1); }

RecordAad chunkAad(const std::uint8_t* header, std::uint64_t chunkIndex, std::uint32_t chunkLength) {
    return recordAad(header, chunkIndex, chunkLength, 1);
}
RecordAad finalAad(const std::uint8_t* header, std::uint64_t chunkCount) {
    return recordAad(header, chunkCount, 0, 2);
}

// The 52 random bytes run from offset 40 to 92 and fill the salt, nonce prefix and file id. The
// reserved bytes and the header tag stay zero from h{}, and the tag is filled in later by
// cryptStreamWithRandom.
HeaderBytes buildHeader(std::uint64_t innerSize, const std::uint8_t (&random)[kRandomBytes]) {
    HeaderBytes h{};
    std::memcpy(h.data() + header::magic, kContainerMagic, sizeof kContainerMagic);
    putU32(h.data() + header::version, kContainerVersion);
    putU32(h.data() + header::headerSize, kHeaderBytes);
    putU32(h.data() + header::kdf, kKdfPbkdf2Sha256);
    putU32(h.data() + header::cipher, kCipherAes256Gcm);
    putU32(h.data() + header::iterations, writeIterations());
    putU32(h.data() + header::chunkSize, kChunkBytes);
    layers::storeU64(h.data() + header::innerSize, innerSize);
    std::memcpy(h.data() + header::salt, random, kRandomBytes);
    return h;
}

void validateHeader(const HeaderBytes& h, std::uint64_t fileLength) {
    const std::uint8_t* p = h.data();
    const std::uint32_t iterations = layers::loadU32(p + header::iterations);
    const std::uint64_t innerSize = layers::loadU64(p + header::innerSize);
    const bool reservedZero = std::all_of(p + header::reserved, p + header::reserved + header::reservedBytes,
                                          [](std::uint8_t b) { return b == 0; });
    // The innerSize > kMaxInnerBytes test comes before the encryptedSize call in the || chain, so
    // encryptedSize cannot throw its size error here. A truncated or extended file fails the exact
    // length comparison before any key is derived.
    if (std::memcmp(p, kContainerMagic, sizeof kContainerMagic) != 0 ||
        layers::loadU32(p + header::version) != kContainerVersion ||
        layers::loadU32(p + header::headerSize) != kHeaderBytes ||
        layers::loadU32(p + header::kdf) != kKdfPbkdf2Sha256 ||
        layers::loadU32(p + header::cipher) != kCipherAes256Gcm ||
        layers::loadU32(p + header::chunkSize) != kChunkBytes || iterations < minIterations() ||
        iterations > kMaxIterations || innerSize > kMaxInnerBytes || !reservedZero ||
        fileLength != encryptedSize(innerSize))
        throwWrongPassword();
}

// A file shorter than 128 bytes fails readExact and gets the read failure message, not the
// wrong-password message.
HeaderBytes readHeader(const std::filesystem::path& container, std::uint64_t fileLength) {
    layers::InputFile in;
    if (!in.open(container)) throw std::runtime_error(kReadFailure);
    HeaderBytes h{};
    if (!in.readExact(h.data(), h.size())) throw std::runtime_error(kReadFailure);
    validateHeader(h, fileLength);
    return h;
}

void reportProgress(const ProgressCallback& progress, bool encrypt, std::uint64_t done, std::uint64_t total,
                    std::uint64_t containerSize) {
    // Without a callback nothing is built. done and total count inner-archive bytes, and
    // archiveBytes carries the container size.
    if (!progress) return;
    Progress p;
    p.stage = static_cast<std::int32_t>(encrypt ? ProgressStage::encrypt : ProgressStage::decrypt);
    p.item = encrypt ? "Archiv verschluesseln und authentifizieren"
                     : "Passwort und verschluesselte Bloecke pruefen";
    p.done = done;
    p.total = total;
    p.archiveBytes = containerSize;
    progress(p);
}

namespace detail {

void setIterationsForTesting(std::uint32_t iterations) { testIterations.store(iterations); }

std::pair<std::uint64_t, std::uint64_t> cryptStreamWithRandom(
    bool encrypt, const std::filesystem::path& input, const std::filesystem::path& output,
    const Password& password, const Options& options, const ProgressCallback& progress, CancelFlag cancel,
    const RandomSource& random) {
    throwIfCancelled(cancel);
    // Refusing an existing path here fails before the costly key derivation. The exclusive create
    // further down still guards against a path that appears in between.
    if (layers::pathTaken(output)) throw std::runtime_error("Verschluesselung: Ausgabe existiert bereits.");

    layers::InputFile in;
    if (!in.open(input)) throw std::runtime_error("Verschluesselung: Eingabe nicht lesbar.");
    const std::uint64_t length = in.size();

    HeaderBytes h{};
    std::uint64_t n = 0, total = 0;
    // When encrypting, encryptedSize throws for inputs above 32 TiB before any random bytes are
    // drawn or anything is written.
    if (encrypt) {
        n = length;
        total = encryptedSize(n);
        std::uint8_t fresh[kRandomBytes];
        if (random)
            random(fresh, sizeof fresh);
        else
            systemRandom(fresh, sizeof fresh);
        h = buildHeader(n, fresh);
        // The random bytes now live only in the header, so the stack copy is wiped.
        OPENSSL_cleanse(fresh, sizeof fresh);
    } else {
        // When decrypting, the header comes from the input and must match the input's full length.
        // The inner size is then taken from the validated header.
        if (!in.readExact(h.data(), h.size())) throw std::runtime_error(kReadFailure);
        validateHeader(h, length);
        n = layers::loadU64(h.data() + header::innerSize);
        total = length;
    }
    // Applies in both directions, on the inner size, before the password is stretched.
    if (n > safetyLimit(options.maxTotalBytes))
        throw std::runtime_error("Verschluesselung: Groesse ueberschreitet das Sicherheitslimit.");
    reportProgress(progress, encrypt, 0, n, total);

    SecretKey masterKey;
    {
        std::uint8_t salt[kSaltBytes];
        std::memcpy(salt, h.data() + header::salt, kSaltBytes);
        // PBKDF2 runs with the 32 salt bytes and the iteration count stored in the header. This is
        // the slow step, which is why cancellation is checked again right after.
        deriveMasterKey(password, salt, layers::loadU32(h.data() + header::iterations), masterKey.bytes);
    }
    throwIfCancelled(cancel);

    AesGcmKey headerKey;
    {
        SecretKey headerSubkey;
        // Group 0 with the header purpose yields the key for the header tag and the final record.
        // The subkey bytes live only within this block.
        deriveSubkey(masterKey.bytes, h.data(), SubkeyPurpose::header, 0, headerSubkey.bytes);
        headerKey = openAesGcmKey(headerSubkey.bytes);
    }

    // The AAD stops at offset 112, so writing the tag into the header after sealing does not
    // change the bytes it authenticates.
    const std::span<const std::uint8_t> headerAad(h.data(), kHeaderAuthBytes);
    std::uint8_t tag[kTagBytes];
    {
        const Nonce nonce = headerNonce(h.data());
        std::uint8_t nonceBytes[kNonceBytes];
        std::memcpy(nonceBytes, nonce.data(), kNonceBytes);
        if (encrypt) {
            // Sealing an empty record makes GCM act as a MAC over the header.
            headerKey.seal(nonceBytes, headerAad, nullptr, 0, nullptr, tag);
            std::memcpy(h.data() + header::headerTag, tag, kTagBytes);
        } else {
            std::memcpy(tag, h.data() + header::headerTag, kTagBytes);
            // A wrong password yields a different header key and fails here, before any output
            // file exists.
            if (!headerKey.open(nonceBytes, headerAad, nullptr, 0, nullptr, tag)) throwWrongPassword();
        }
    }

    layers::OutputFile out;
    layers::TempOutput guard;
    {
        std::error_code ec;
        if (!out.create(output, ec))
            throw std::runtime_error("Verschluesselung: Arbeitsausgabe nicht erstellbar.");
        // The output is kept under the guard until commit, which happens only after every tag and
        // size check has passed.
        guard.arm(output);  // ours alone: it was just created exclusively
    }
    // The header is written only when encrypting. Decryption output is the bare inner archive.
    if (encrypt && !out.writeAll(h.data(), h.size())) throw std::runtime_error(kWriteFailure);

    SecretBuffer source(kChunkBytes);
    SecretBuffer target(kChunkBytes);
    AesGcmKey chunkKey;
    std::uint64_t done = 0, chunk = 0;
    // With n = 0 the loop never runs and chunk stays 0, so the final record then authenticates a
    // count of zero.
    for (; done < n; ++chunk) {
        throwIfCancelled(cancel);
        // The data subkey changes every 256 chunks. Chunks 0 to 255 use group 0, and chunk 256
        // starts group 1, so each key covers 256 MiB.
        if (chunk % kChunksPerKey == 0) {
            SecretKey subkey;
            deriveSubkey(masterKey.bytes, h.data(), SubkeyPurpose::data, keyGroupOf(chunk), subkey.bytes);
            chunkKey = openAesGcmKey(subkey.bytes);  // releases the previous key
        }
        // Only the last chunk can be short. For n = 2.5 MiB, chunk 2 gets len = 0.5 MiB.
        const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkBytes, n - done));
        if (!in.readExact(source.data(), len)) throw std::runtime_error(kReadFailure);
        // In the container each chunk's ciphertext is followed by its own 16-byte tag.
        if (!encrypt && !in.readExact(tag, kTagBytes)) throw std::runtime_error(kReadFailure);
        const Nonce nonce = chunkNonce(h.data(), chunk);
        std::uint8_t nonceBytes[kNonceBytes];
        std::memcpy(nonceBytes, nonce.data(), kNonceBytes);
        // The AAD binds the chunk index and length, so chunks that are swapped, moved or shortened
        // fail to verify.
        const RecordAad aad = chunkAad(h.data(), chunk, len);
        if (encrypt) {
            chunkKey.seal(nonceBytes, aad, source.data(), len, target.data(), tag);
        } else if (!chunkKey.open(nonceBytes, aad, source.data(), len, target.data(), tag)) {
            OPENSSL_cleanse(target.data(), len);  // nothing of an unverified chunk leaves the buffer
            throwWrongPassword();
        }
        // Encryption writes ciphertext then tag, while decryption writes only plaintext. A chunk
        // reaches the output only after its tag verified.
        if (!out.writeAll(target.data(), len) || (encrypt && !out.writeAll(tag, kTagBytes)))
            throw std::runtime_error(kWriteFailure);
        done += len;
        reportProgress(progress, encrypt, done, n, total);
    }

    {
        const Nonce nonce = finalNonce(h.data());
        std::uint8_t nonceBytes[kNonceBytes];
        std::memcpy(nonceBytes, nonce.data(), kNonceBytes);
        // The final record is sealed with the header key and binds the number of chunks processed.
        const RecordAad aad = finalAad(h.data(), chunk);
        if (encrypt) {
            headerKey.seal(nonceBytes, aad, nullptr, 0, nullptr, tag);
            if (!out.writeAll(tag, kTagBytes)) throw std::runtime_error(kWriteFailure);
        } else {
            if (!in.readExact(tag, kTagBytes)) throw std::runtime_error(kReadFailure);
            if (!headerKey.open(nonceBytes, aad, nullptr, 0, nullptr, tag)) throwWrongPassword();
        }
    }
    // When decrypting, the length already matched the header, so leftover bytes mean the input
    // changed while it was read. When encrypting, the input grew after its size was taken.
    if (!in.atEnd())
        throw std::runtime_error("Verschluesselung: Eingabe veraendert oder Fremddaten angehaengt.");

    throwIfCancelled(cancel);
    if (!out.flush()) throw std::runtime_error("Verschluesselungsstrom: Abschluss fehlgeschlagen.");
    std::uint64_t written = 0;
    const bool sized = out.currentSize(written);
    if (!out.close()) throw std::runtime_error("Verschluesselungsstrom: Schliessen fehlgeschlagen.");
    // Encryption must produce the full container size, and decryption must produce exactly the
    // inner size.
    if (!sized || written != (encrypt ? total : n))
        throw std::runtime_error("Verschluesselung: Ausgabegroesse inkonsistent.");
    // Only here is the output released as finished.
    guard.commit();
    return {n, total};
}

}  // namespace detail

std::pair<std::uint64_t, std::uint64_t> cryptStream(bool encrypt, const std::filesystem::path& input,
                                                    const std::filesystem::path& output,
                                                    const Password& password, const Options& options,
                                                    const ProgressCallback& progress, CancelFlag cancel) {
    // The empty RandomSource makes new headers use systemRandom.
    return detail::cryptStreamWithRandom(encrypt, input, output, password, options, progress, cancel, {});
}

std::pair<std::uint64_t, std::uint64_t> encryptArchive(const std::filesystem::path& innerArchive,
                                                       const std::filesystem::path& output,
                                                       const Password& password, const Options& options,
                                                       const ProgressCallback& progress, CancelFlag cancel) {
    return cryptStream(true, innerArchive, output, password, options, progress, cancel);
}

std::pair<std::uint64_t, std::uint64_t> decryptArchive(const std::filesystem::path& encryptedArchive,
                                                       const std::filesystem::path& output,
                                                       const Password& password, const Options& options,
                                                       const ProgressCallback& progress, CancelFlag cancel) {
    return cryptStream(false, encryptedArchive, output, password, options, progress, cancel);
}

bool isEncryptedArchive(const std::filesystem::path& archive) {
    layers::InputFile in;
    if (!in.open(archive)) throw std::runtime_error("Archiv nicht lesbar.");
    std::uint8_t head[8];
    bool error = false;
    const std::size_t got = in.read(head, sizeof head, error);
    if (error) throw std::runtime_error("Archiv nicht lesbar.");
    // A file shorter than 8 bytes yields false rather than an error.
    return got == sizeof head && std::memcmp(head, kContainerMagic, sizeof head) == 0;
}

bool needsPassword(const std::filesystem::path& archive) {
    layers::InputFile in;
    if (!in.open(archive)) throw std::runtime_error("Archiv nicht lesbar.");
    const std::uint64_t length = in.size();
    std::uint8_t head[8];
    bool error = false;
    const std::size_t got = in.read(head, sizeof head, error);
    if (error) throw std::runtime_error("Archiv nicht lesbar.");
    if (got < sizeof head) return false;
    if (std::memcmp(head, kContainerMagic, sizeof head) == 0) return true;  // (a)
    // Both copies must fit, so this check needs at least 512 bytes. The copies sit at offset 0 and
    // at length - 256.
    if (length >= 2 * kProtectionHeaderBytes) {                             // (b) either header copy
        for (const std::uint64_t at : {std::uint64_t{0}, length - kProtectionHeaderBytes}) {
            std::uint8_t magic[8], flag = 0;
            if (!in.readAt(at, magic, sizeof magic) || !in.readAt(at + kProtectionEncryptedFlag, &flag, 1))
                throw std::runtime_error(kReadFailure);
            if (std::memcmp(magic, kProtectionMagic, sizeof magic) == 0 && flag == 1) return true;
        }
    }
    // (c) the archive region of a protected file whose header copies are both
    // gone. A native archive's own magic in front rules that out: a plain
    // archive may store an encrypted archive's raw bytes at offset 256.
    if (!protection::isNativeArchiveMagic(head) && length >= kProtectionHeaderBytes + sizeof head) {
        if (!in.readAt(kProtectionHeaderBytes, head, sizeof head))
            throw std::runtime_error("Archiv nicht lesbar.");
        if (std::memcmp(head, kContainerMagic, sizeof head) == 0) return true;
    }
    return false;
}

// Maps inner offsets to container offsets as 128 + b + 16 * (b / 1 MiB), splitting a range at
// every chunk end because a tag sits there. For example, offset 1 MiB - 10 with length 20 becomes
// (128 + 1 MiB - 10, 10) and (128 + 1 MiB + 16, 10).
ByteRanges encryptedMetadataRangesFor(std::uint64_t n, const ByteRanges& innerRanges) {
    ByteRanges ranges;
    ranges.emplace_back(0, kHeaderBytes);
    for (const auto& [offset, length] : innerRanges) {
        std::uint64_t b = offset;
        std::uint64_t left = length;
        while (left > 0) {
            const std::uint64_t chunkEnd = (b / kChunkBytes + 1) * kChunkBytes;
            const std::uint64_t piece = std::min(left, chunkEnd - b);
            ranges.emplace_back(kHeaderBytes + b + kTagBytes * (b / kChunkBytes), piece);
            b += piece;
            left -= piece;
        }
    }
    // This size check comes after the mapping, so oversized inner ranges are mapped first but the
    // call still throws.
    if (n > kMaxInnerBytes) throw std::runtime_error(kTooLarge);
    const std::uint64_t chunks = n / kChunkBytes + (n % kChunkBytes != 0 ? 1 : 0);
    for (std::uint64_t i = 0; i < chunks; ++i)
        ranges.emplace_back(kHeaderBytes + kTagBytes * i + std::min((i + 1) * kChunkBytes, n), kTagBytes);
    // This is the final tag, the container's last 16 bytes.
    ranges.emplace_back(encryptedSize(n) - kTagBytes, kTagBytes);

    // Sorting by offset lets one pass merge ranges that overlap or touch. For example, (0, 128)
    // and (128, 10) become (0, 138).
    std::sort(ranges.begin(), ranges.end());
    ByteRanges merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().first + merged.back().second) {
            const std::uint64_t end =
                std::max(merged.back().first + merged.back().second, r.first + r.second);
            merged.back().second = end - merged.back().first;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

ByteRanges encryptedMetadataRanges(const std::filesystem::path& innerArchive, const Options& options) {
    // One walk gives both the ranges and the length they were computed for.
    const protection::Plan plan = protection::planForNative(innerArchive, options);
    ByteRanges inner;
    inner.reserve(plan.ranges.size());
    // The plan supplies both the ranges and the length used below, so the two cannot come from
    // different reads of the file.
    for (const protection::MetadataRange& r : plan.ranges) inner.emplace_back(r.offset, r.length);
    return encryptedMetadataRangesFor(plan.archiveLength, inner);
}

}  // namespace oxa::encryption

// The "OXAE1" encryption container: a 128-byte header, the inner archive in
// 1 MiB chunks each sealed with AES-256-GCM and followed by its 16-byte tag,
// and a final tag over the chunk count. Also the detection calls and the
// container's management ranges for the protection plan. Decryption publishes
// nothing unless every tag verified.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "base/records.h"
#include "wrappers/key_derivation.h"
#include "wrappers/password.h"

namespace oxa::encryption {

inline constexpr std::uint8_t kContainerMagic[8] = {'O', 'X', 'A', 'E', '1', 0x0D, 0x0A, 0x1A};
inline constexpr std::size_t kHeaderBytes = 128;
inline constexpr std::size_t kHeaderAuthBytes = 112;  // header without its tag
inline constexpr std::uint32_t kContainerVersion = 1;
inline constexpr std::uint32_t kKdfPbkdf2Sha256 = 1;
inline constexpr std::uint32_t kCipherAes256Gcm = 1;
inline constexpr std::uint32_t kWriteIterations = 1000000;
inline constexpr std::uint32_t kMinIterations = 600000;
inline constexpr std::uint32_t kMaxIterations = 5000000;
inline constexpr std::uint64_t kChunkBytes = 0x100000;
inline constexpr std::uint64_t kChunksPerKey = 256;
inline constexpr std::uint64_t kMaxInnerBytes = std::uint64_t{1} << 45;  // 32 TiB
inline constexpr std::size_t kRecordAadBytes = kHeaderAuthBytes + 8 + 4 + 1;
inline constexpr std::size_t kRandomBytes = 52;  // salt, nonce prefix, file id

// Header field offsets.
namespace header {
inline constexpr std::size_t magic = 0, version = 8, headerSize = 12, kdf = 16, cipher = 20, iterations = 24,
                             chunkSize = 28, innerSize = 32, salt = 40, noncePrefix = 72, fileId = 76,
                             reserved = 92, headerTag = 112;
inline constexpr std::size_t reservedBytes = 20;
}  // namespace header

using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using RecordAad = std::array<std::uint8_t, kRecordAadBytes>;
using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// Fills the buffer with cryptographically strong random bytes; throws on failure.
using RandomSource = std::function<void(std::uint8_t* data, std::size_t length)>;

inline constexpr char kWrongPasswordMessage[] =
    "Passwort falsch oder verschluesseltes Archiv beschaedigt/manipuliert. Keine Ausgabe freigegeben.";

// n + 16 * ceil(n / 1 MiB) + 144; above 32 TiB:
// "Verschluesselung: maximal 32 TiB inneres Archiv.".
std::uint64_t encryptedSize(std::uint64_t innerSize);

[[noreturn]] void throwWrongPassword();

// The record builders (nonces, authenticated data, key groups).
Nonce headerNonce(const std::uint8_t* header);
Nonce chunkNonce(const std::uint8_t* header, std::uint64_t chunkIndex);  // counter i + 1, big-endian
Nonce finalNonce(const std::uint8_t* header);                            // counter 1, big-endian
RecordAad chunkAad(const std::uint8_t* header, std::uint64_t chunkIndex, std::uint32_t chunkLength);
RecordAad finalAad(const std::uint8_t* header, std::uint64_t chunkCount);
constexpr std::uint64_t keyGroupOf(std::uint64_t chunkIndex) { return chunkIndex / kChunksPerKey; }

// Header of a new container (tag not yet set) from the 52 random bytes.
HeaderBytes buildHeader(std::uint64_t innerSize, const std::uint8_t (&random)[kRandomBytes]);

// Checks every fixed field of a read header against a file length L; any
// violation is reported like a wrong password.
void validateHeader(const HeaderBytes& header, std::uint64_t fileLength);

// Reads and validates the 128 header bytes at the start of a file of length L.
// A failed or short read: "Verschluesselungsstrom: Lesefehler oder abgeschnittene Datei.".
HeaderBytes readHeader(const std::filesystem::path& container, std::uint64_t fileLength);

// Reports ProgressStage::encrypt / decrypt.
void reportProgress(const ProgressCallback& progress, bool encrypt, std::uint64_t done, std::uint64_t total,
                    std::uint64_t containerSize);

// Both directions; returns {inner size, container size}.
std::pair<std::uint64_t, std::uint64_t> cryptStream(bool encrypt, const std::filesystem::path& input,
                                                    const std::filesystem::path& output,
                                                    const Password& password, const Options& options,
                                                    const ProgressCallback& progress, CancelFlag cancel);

std::pair<std::uint64_t, std::uint64_t> encryptArchive(const std::filesystem::path& innerArchive,
                                                       const std::filesystem::path& output,
                                                       const Password& password, const Options& options,
                                                       const ProgressCallback& progress, CancelFlag cancel);

std::pair<std::uint64_t, std::uint64_t> decryptArchive(const std::filesystem::path& encryptedArchive,
                                                       const std::filesystem::path& output,
                                                       const Password& password, const Options& options,
                                                       const ProgressCallback& progress, CancelFlag cancel);

// The first 8 bytes are the container magic ("Archiv nicht lesbar." when the
// file cannot be opened or read; fewer than 8 bytes: false).
bool isEncryptedArchive(const std::filesystem::path& archive);

// An encrypted container, also inside a protection container (either header
// copy, or the container magic at offset 256 where a protected file's archive
// region starts, unless the file begins with a native archive magic, which a
// protected file never does).
bool needsPassword(const std::filesystem::path& archive);

// Container ranges (ascending, merged) of the container header, every chunk
// tag, the final tag and the ciphertext of the inner archive's management
// ranges, for the inner native archive from which the container is made.
ByteRanges encryptedMetadataRanges(const std::filesystem::path& innerArchive, const Options& options);

// The same from the inner archive's size and management ranges.
ByteRanges encryptedMetadataRangesFor(std::uint64_t innerSize, const ByteRanges& innerRanges);

namespace detail {
// cryptStream with a chosen random source for the 52 header bytes of a new
// container (tests freeze a golden container with it). An empty source means
// the system generator (RAND_bytes).
std::pair<std::uint64_t, std::uint64_t> cryptStreamWithRandom(
    bool encrypt, const std::filesystem::path& input, const std::filesystem::path& output,
    const Password& password, const Options& options, const ProgressCallback& progress, CancelFlag cancel,
    const RandomSource& random);

// The iteration count new containers store, which the reader then also takes
// as its least. Tests whose subject is not the key derivation set a small
// one to spare a million rounds per operation; 0 restores kWriteIterations
// and kMinIterations.
void setIterationsForTesting(std::uint32_t iterations);
}  // namespace detail

}  // namespace oxa::encryption

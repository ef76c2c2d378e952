// The front-to-back archive reader and writer shared by every container
// version, the 40-byte container trailer (SHA-256 of all preceding bytes plus
// the version's end marker), the table of magics and end markers of versions
// 1 to 11, and the rule that picks the version of a new deduplicated archive.
// The container headers and bodies are built and checked elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "base/records.h"
#include "base/sha256.h"

namespace oxa {

// A magic or an end marker: compared as one whole 8-byte value.
using ContainerTag = std::array<uint8_t, 8>;

enum class ContainerVersion : unsigned {
    direct = 1,
    dedupBase = 2,
    dedupFramed = 3,
    dedupFrameV2 = 4,
    optimized = 5,
    formatStage = 6,
    tensorStage = 7,
    videoStage = 8,
    specialStages = 9,
    tensorOptimized = 10,
    parallel32 = 11,
};

inline constexpr unsigned kFirstContainerVersion = 1;
inline constexpr unsigned kLastContainerVersion = 11;

// One entry of the signature table: bytes 0..7 magic, 8..15 end marker.
struct ContainerSignature {
    ContainerTag magic;
    ContainerTag endMarker;
};

namespace detail {
// "1".."9" for versions 1..9, "A" for 10, "B" for 11.
constexpr uint8_t containerVersionCharacter(unsigned version) {
    return static_cast<uint8_t>(version < 10 ? '0' + version : 'A' + (version - 10));
}
constexpr ContainerSignature makeContainerSignature(unsigned version) {
    const uint8_t c = containerVersionCharacter(version);
    return {{'O', 'X', 'A', c, 0x0D, 0x0A, 0x1A, 0x0A}, {'O', 'X', 'A', 'E', 'N', 'D', c, 0x0A}};
}
}  // namespace detail

// Index version - 1.
inline constexpr std::array<ContainerSignature, kLastContainerVersion> kContainerSignatures = {
    detail::makeContainerSignature(1),  detail::makeContainerSignature(2),  detail::makeContainerSignature(3),
    detail::makeContainerSignature(4),  detail::makeContainerSignature(5),  detail::makeContainerSignature(6),
    detail::makeContainerSignature(7),  detail::makeContainerSignature(8),  detail::makeContainerSignature(9),
    detail::makeContainerSignature(10), detail::makeContainerSignature(11),
};

// Signature of a version 1..11; any other version throws std::out_of_range.
const ContainerSignature& containerSignature(unsigned version);
const ContainerTag& containerMagic(unsigned version);
const ContainerTag& containerEndMarker(unsigned version);
inline const ContainerTag& containerMagic(ContainerVersion version) {
    return containerMagic(static_cast<unsigned>(version));
}
inline const ContainerTag& containerEndMarker(ContainerVersion version) {
    return containerEndMarker(static_cast<unsigned>(version));
}

// The version whose magic equals the 8 bytes, or 0 when none does.
unsigned containerVersionOfMagic(const ContainerTag& magic) noexcept;
unsigned containerVersionOfMagic(const uint8_t* eightBytes) noexcept;

// Trailer layout: the digest of every byte before it, then the end marker.
inline constexpr uint64_t kTrailerDigestBytes = 32;
inline constexpr uint64_t kEndMarkerBytes = 8;
inline constexpr uint64_t kTrailerBytes = kTrailerDigestBytes + kEndMarkerBytes;
static_assert(kTrailerBytes == 40);

// Reads one container front to back, keeping a running SHA-256 of the bytes
// read with hashing on. Every bound check uses the size taken at opening.
class Reader {
  public:
    // Opens for binary reading; anything but a regular file (a folder, a FIFO,
    // a device) is refused without waiting, like a file that cannot be opened:
    // "Archiv kann nicht geoeffnet werden: " + path.
    explicit Reader(const std::filesystem::path& archive);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads length bytes. Fewer left: "Archiv ist abgeschnitten." and nothing
    // is read; stream failure: "Lesefehler oder abgeschnittenes Archiv.".
    void read(void* buffer, uint64_t length, bool hash);
    // n bytes (1..8) as a little-endian value, always hashed.
    uint64_t readLE(unsigned n);
    // Reads length bytes at offset again, unhashed and without moving the
    // position; only bytes already read (offset + length <= position) are
    // given, else "Archiv ist abgeschnitten."; a failed read:
    // "Lesefehler oder abgeschnittenes Archiv.".
    void readAgain(uint64_t offset, void* buffer, uint64_t length) const;

    const Sha256& digest() const noexcept { return digest_; }
    // Bytes consumed so far.
    uint64_t position() const noexcept { return position_; }
    uint64_t fileSize() const noexcept { return fileSize_; }
    // Bytes between position and the end of the file.
    uint64_t remaining() const noexcept { return position_ < fileSize_ ? fileSize_ - position_ : 0; }

  private:
    std::FILE* stream_ = nullptr;
    Sha256 digest_;
    uint64_t position_ = 0;
    uint64_t fileSize_ = 0;
};

// Writes one container front to back, keeping a running SHA-256 of the bytes
// written with hashing on.
class Writer {
  public:
    // Creates the file exclusively (mode 0600; nothing already at the path is
    // truncated or followed); failure: "Archiv kann nicht erstellt werden: " + path.
    explicit Writer(const std::filesystem::path& archive);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Count overflow: "Groessenueberlauf." (checked before anything is
    // written); stream failure: "Schreibfehler; Datentraeger voll oder nicht
    // erreichbar.".
    void write(const void* buffer, uint64_t length, bool hash);
    // The low n bytes (1..8) of value, least significant first, always hashed.
    void writeLE(uint64_t value, unsigned n);

    const Sha256& digest() const noexcept { return digest_; }
    uint64_t bytesWritten() const noexcept { return bytesWritten_; }

  private:
    friend void finishArchive(Writer& writer, const ContainerTag& endMarker);

    std::FILE* stream_ = nullptr;
    Sha256 digest_;
    uint64_t bytesWritten_ = 0;
};

// Writes the trailer (digest of everything written so far, then endMarker,
// both unhashed), flushes ("Archiv konnte nicht abgeschlossen werden.") and
// closes ("Archiv konnte nicht geschlossen werden.") the file. The archive is
// complete only once this returned.
void finishArchive(Writer& writer, const ContainerTag& endMarker);

// Reads the trailer unhashed and checks it: "Archiv ist abgeschnitten." when
// fewer than its bytes remain; a stored digest that differs from the digest of
// everything read so far: "SHA-256 des gesamten Archivs stimmt nicht. Archiv
// beschaedigt." (checked before the marker); another marker or bytes after
// the trailer: "Ungueltiges Archivende oder angehaengte Fremddaten.".
void verifyArchiveEnd(Reader& reader, const ContainerTag& endMarker);

// The version a new deduplicated container is written in (2, 5..11).
unsigned containerVersion(const Options& options);

}  // namespace oxa

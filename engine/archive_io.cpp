// Archive reader, writer and trailer over stdio streams. The reader checks the
// bytes left against the size taken at opening before every read, so a cut
// file shows as truncation and never as a short read.
#include "engine/archive_io.h"

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/message_text.h"
#include "platform/files.h"

namespace oxa {
namespace {

// Each message becomes the text of a thrown std::runtime_error; the open and create messages get
// the archive path appended, escaped for display.
constexpr char kCannotOpenMessage[] = "Archiv kann nicht geoeffnet werden: ";
constexpr char kCannotCreateMessage[] = "Archiv kann nicht erstellt werden: ";
constexpr char kTruncatedMessage[] = "Archiv ist abgeschnitten.";
constexpr char kReadFailedMessage[] = "Lesefehler oder abgeschnittenes Archiv.";
constexpr char kWriteFailedMessage[] = "Schreibfehler; Datentraeger voll oder nicht erreichbar.";
constexpr char kOverflowMessage[] = "Groessenueberlauf.";
constexpr char kFlushFailedMessage[] = "Archiv konnte nicht abgeschlossen werden.";
constexpr char kCloseFailedMessage[] = "Archiv konnte nicht geschlossen werden.";
constexpr char kDigestMismatchMessage[] = "SHA-256 des gesamten Archivs stimmt nicht. Archiv beschaedigt.";
constexpr char kBadEndMessage[] = "Ungueltiges Archivende oder angehaengte Fremddaten.";

// Every read, write and trailer failure in this file ends here, so callers see one exception type.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

// Versions kFirstContainerVersion to kLastContainerVersion map to table entries version - 1
// (version 2 reads entry 1); any other number throws std::out_of_range instead of indexing past
// the table.
const ContainerSignature& containerSignature(unsigned version) {
    if (version < kFirstContainerVersion || version > kLastContainerVersion)
        throw std::out_of_range("container version");
    return kContainerSignatures[version - 1];
}

const ContainerTag& containerMagic(unsigned version) { return containerSignature(version).magic; }

const ContainerTag& containerEndMarker(unsigned version) { return containerSignature(version).endMarker; }

// A linear scan over the known versions; 0 means that no version's magic matches.
unsigned containerVersionOfMagic(const ContainerTag& magic) noexcept {
    for (unsigned version = kFirstContainerVersion; version <= kLastContainerVersion; ++version)
        if (kContainerSignatures[version - 1].magic == magic) return version;
    return 0;
}

// Copies exactly one ContainerTag's worth of bytes, so the caller must supply at least that many.
unsigned containerVersionOfMagic(const uint8_t* eightBytes) noexcept {
    ContainerTag magic;
    std::memcpy(magic.data(), eightBytes, magic.size());
    return containerVersionOfMagic(magic);
}

// ---- Reader ----------------------------------------------------------------

Reader::Reader(const std::filesystem::path& archive) {
    // Opened without waiting and checked on the descriptor: a FIFO, a device
    // or a folder is no archive, and the size is that of what was opened, not
    // of whatever the path names later.
    std::error_code ec;
    platform::OpenedFileStatus status;
    platform::FileDescriptor fd =
        platform::openRegularFileForReading(archive, platform::FinalLink::follow, status, ec);
    // The stream takes over the descriptor only when fdopen succeeds; otherwise fd still owns it
    // and closes it.
    if (!ec && fd) {
        stream_ = ::fdopen(fd.get(), "rb");
        if (stream_) fd.release();
    }
    if (!stream_) throw std::runtime_error(kCannotOpenMessage + escapeForMessage(pathToUtf8(archive)));
    // The size comes from the status of the opened descriptor, and every later read is checked
    // against it.
    fileSize_ = status.sizeBytes;
}

Reader::~Reader() {
    if (stream_) std::fclose(stream_);
}

void Reader::read(void* buffer, uint64_t length, bool hash) {
    // Written without adding position_ and length, which could overflow; with fileSize_ 100,
    // position_ 90 and length 20, 10 < 20 fails as truncation before any fread.
    if (position_ > fileSize_ || fileSize_ - position_ < length) fail(kTruncatedMessage);
    if (length > 0) {
        const size_t got = std::fread(buffer, 1, static_cast<size_t>(length), stream_);
        // A short read despite the size check means an I/O error or a file that changed after
        // opening.
        if (got != length || std::ferror(stream_)) fail(kReadFailedMessage);
        if (hash) digest_.update(buffer, length);
    }
    position_ += length;
}

// Only bytes already passed by read() may be read again (offset + length ≤ position_); they are
// not hashed again, so the running digest stays unchanged.
void Reader::readAgain(uint64_t offset, void* buffer, uint64_t length) const {
    if (offset > position_ || position_ - offset < length) fail(kTruncatedMessage);
    // A positioned read on the descriptor leaves the stream's own position
    // and buffer alone.
    if (length > SIZE_MAX) fail(kReadFailedMessage);
    const platform::ReadOutcome read =
        platform::readFullyAt(::fileno(stream_), offset, buffer, static_cast<size_t>(length));
    if (read.failed || read.bytes != length) fail(kReadFailedMessage);
}

uint64_t Reader::readLE(unsigned n) {
    // The assert vanishes in release builds, so the clamp below still keeps n within the 8-byte
    // buffer there; the value is always hashed.
    assert(n >= 1 && n <= 8);
    uint8_t bytes[8] = {};
    n = n > 8 ? 8 : n;
    read(bytes, n, true);
    return loadLE(bytes, n);
}

// ---- Writer ----------------------------------------------------------------

Writer::Writer(const std::filesystem::path& archive) {
    std::error_code ec;
    platform::FileDescriptor fd = platform::createExclusiveFile(archive, ec);
    if (!ec && fd) {
        stream_ = ::fdopen(fd.get(), "wb");
        if (stream_) fd.release();
    }
    if (!stream_) throw std::runtime_error(kCannotCreateMessage + escapeForMessage(pathToUtf8(archive)));
}

Writer::~Writer() {
    if (stream_) std::fclose(stream_);
}

void Writer::write(const void* buffer, uint64_t length, bool hash) {
    // finishArchive clears stream_, so any write after the trailer fails here.
    if (!stream_) fail(kWriteFailedMessage);  // already finished
    // Keeps bytesWritten_ from wrapping around.
    if (length > UINT64_MAX - bytesWritten_) fail(kOverflowMessage);
    if (length > 0) {
        const size_t put = std::fwrite(buffer, 1, static_cast<size_t>(length), stream_);
        if (put != length || std::ferror(stream_)) fail(kWriteFailedMessage);
        if (hash) digest_.update(buffer, length);
    }
    bytesWritten_ += length;
}

void Writer::writeLE(uint64_t value, unsigned n) {
    assert(n >= 1 && n <= 8);
    uint8_t bytes[8];
    n = n > 8 ? 8 : n;
    storeLE(bytes, value, n);
    write(bytes, n, true);
}

// ---- trailer ---------------------------------------------------------------

void finishArchive(Writer& writer, const ContainerTag& endMarker) {
    // The digest covers only bytes written with hash set; the digest and end marker themselves are
    // written unhashed, matching verifyArchiveEnd.
    const Digest digest = sha256Final(writer.digest_);
    writer.write(digest.data(), digest.size(), false);
    writer.write(endMarker.data(), endMarker.size(), false);
    // Flushing first turns buffered write errors into a failure before close; stream_ is cleared
    // before fclose so the destructor never closes it a second time, even if fclose fails.
    if (std::fflush(writer.stream_) != 0) fail(kFlushFailedMessage);
    std::FILE* stream = writer.stream_;
    writer.stream_ = nullptr;
    if (std::fclose(stream) != 0) fail(kCloseFailedMessage);
}

void verifyArchiveEnd(Reader& reader, const ContainerTag& endMarker) {
    // The digest is finished before the trailer is read; the trailer reads pass hash=false anyway.
    const Digest computed = sha256Final(reader.digest());
    Digest stored{};
    ContainerTag marker{};
    // read() refuses with "Archiv ist abgeschnitten." when too few bytes remain.
    reader.read(stored.data(), stored.size(), false);
    reader.read(marker.data(), marker.size(), false);
    if (stored != computed) fail(kDigestMismatchMessage);
    // Requiring the position to equal the size makes any bytes after the end marker fail.
    if (marker != endMarker || reader.position() != reader.fileSize()) fail(kBadEndMessage);
}

// The first matching test wins: enhanced with ansParallel32 gives 11 whatever else is set, and
// tensorStage without extendedTensorMethods and without any text, PCM, raster or video stage gives
// 7.
unsigned containerVersion(const Options& options) {
    if (!options.enhanced) return 2;
    if (options.ansParallel32) return 11;
    if (options.tensorStage && options.extendedTensorMethods) return 10;
    if (options.textStage || options.pcmStage || options.rasterStage) return 9;
    if (options.videoStage) return 8;
    if (options.tensorStage) return 7;
    if (options.formatStage) return 6;
    return 5;
}

}  // namespace oxa

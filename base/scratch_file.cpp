// Work files with a direct-mapped 4 KiB page cache, and the sequential cursor.
// The stream is a stdio stream on a private descriptor: sequential reads and
// sequential writes continue without a seek, a change of direction or a jump
// repositions (which is also what stdio needs between reads and writes).
#include "base/scratch_file.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/memory_pressure.h"
#include "base/message_text.h"
#include "platform/files.h"

namespace oxa {
namespace detail {
namespace {

constexpr char kCannotCreateMessage[] = "Temporaere Datei nicht erstellbar: ";
constexpr char kReadOutsideMessage[] = "Ungueltiger Zugriff auf Arbeitsdaten.";
constexpr char kReadFailedMessage[] = "Lesefehler in temporaeren Arbeitsdaten.";
constexpr char kWriteOutsideMessage[] = "Ungueltiger Schreibzugriff auf Arbeitsdaten.";
constexpr char kWriteFailedMessage[] = "Temporaere Arbeitsdaten nicht schreibbar (Datentraeger voll?).";
constexpr char kCachedReadOutsideMessage[] = "Ungueltiger Cache-Lesezugriff.";
constexpr char kCacheLengthMessage[] = "Interne Cache-Laenge stimmt nicht.";
constexpr char kTooLargeMessage[] = "Arbeitsdatei ueberschreitet die unterstuetzte Groesse.";
constexpr char kReferenceOverflowMessage[] = "Ueberlauf im Blockverweis.";
constexpr char kReferenceNonCanonicalMessage[] = "Nicht kanonischer Blockverweis.";

static_assert(kScratchCopyPieceBytes % kScratchPageBytes == 0);
static_assert(kScratchZeroPieceBytes <= kScratchCopyPieceBytes);

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// "bytes left >= bytes needed", written so that it cannot overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t size) noexcept {
    return offset <= size && size - offset >= length;
}

}  // namespace

int64_t checkWorkFileSize(uint64_t offset) {
    if (offset > kMaxWorkFileOffset) fail(kTooLargeMessage);
    return static_cast<int64_t>(offset);
}

ScratchFile::ScratchFile(const std::filesystem::path& file) : path_(file), pressureQuery_(&currentMemoryPressure) {
    std::error_code ec;
    platform::FileDescriptor fd = platform::createExclusiveFile(file, ec);
    if (!ec && fd) {
        stream_ = ::fdopen(fd.get(), "r+b");
        if (stream_) fd.release();
    }
    if (!stream_) throw std::runtime_error(kCannotCreateMessage + escapeForMessage(pathToUtf8(file)));
}

ScratchFile::~ScratchFile() {
    if (stream_) std::fclose(stream_);
}

void ScratchFile::setPressureQuery(std::function<bool()> query) { pressureQuery_ = std::move(query); }

void ScratchFile::failWrite() {
    // Small writes wait in the stream's buffer, so a full disk can surface on
    // a later call, after size_ already counted bytes that never reached the
    // file. What the file holds is known: writes reach it in order and never
    // leave a hole, so its length, capped by the logical size, is the size on
    // disk. The unwritten buffer is dropped (it must never be written later
    // at another position), the file is cut back to that size so that stale
    // bytes behind it cannot count on a later failure, cached pages may hold
    // lost bytes and are emptied, and the next access repositions from scratch.
    ::__fpurge(stream_);
    std::clearerr(stream_);
    struct stat status {};
    uint64_t onDisk = 0;
    if (::fstat(::fileno(stream_), &status) == 0) onDisk = static_cast<uint64_t>(status.st_size);
    size_ = std::min(size_, onDisk);
    if (onDisk > size_) (void)::ftruncate(::fileno(stream_), static_cast<off_t>(size_));
    for (Slot& slot : slots_) {
        slot.page = kEmptyPageSlot;
        slot.validBytes = 0;
    }
    lastOperation_ = LastOperation::none;
    fail(kWriteFailedMessage);
}

void ScratchFile::readAt(uint64_t offset, void* data, uint64_t length) {
    if (!inside(offset, length, size_)) fail(kReadOutsideMessage);
    if (length == 0) return;
    if (lastOperation_ != LastOperation::read || lastPosition_ != offset) {
        // Buffered bytes of earlier writes must reach the file before the
        // direction changes; a failure here is the writes' failure.
        if (lastOperation_ == LastOperation::write && std::fflush(stream_) != 0) failWrite();
        std::clearerr(stream_);
        const int64_t position = checkWorkFileSize(offset);
        ++seekCount_;
        if (::fseeko(stream_, static_cast<off_t>(position), SEEK_SET) != 0) {
            lastOperation_ = LastOperation::none;
            fail(kReadFailedMessage);
        }
    }
    const size_t got = std::fread(data, 1, static_cast<size_t>(length), stream_);
    if (got != length || std::ferror(stream_)) {
        lastOperation_ = LastOperation::none;
        fail(kReadFailedMessage);
    }
    lastOperation_ = LastOperation::read;
    lastPosition_ = offset + length;
}

void ScratchFile::flush() {
    if (lastOperation_ != LastOperation::write) return;
    if (std::fflush(stream_) != 0) failWrite();
    // The next stream access repositions, as after any change of direction.
    lastOperation_ = LastOperation::none;
}

void ScratchFile::readShared(uint64_t offset, void* data, uint64_t length) const {
    if (!inside(offset, length, size_)) fail(kReadOutsideMessage);
    checkWorkFileSize(offset);
    if (length > SIZE_MAX) fail(kReadFailedMessage);
    const platform::ReadOutcome read =
        platform::readFullyAt(::fileno(stream_), offset, data, static_cast<size_t>(length));
    if (read.failed || read.bytes != length) fail(kReadFailedMessage);
}

void ScratchFile::write(uint64_t offset, const void* data, uint64_t length) {
    if (offset > size_ || length > UINT64_MAX - offset) fail(kWriteOutsideMessage);
    if (length == 0) return;
    if (lastOperation_ != LastOperation::write || lastPosition_ != offset) {
        std::clearerr(stream_);
        const int64_t position = checkWorkFileSize(offset);
        ++seekCount_;
        if (::fseeko(stream_, static_cast<off_t>(position), SEEK_SET) != 0) failWrite();
    }
    const size_t put = std::fwrite(data, 1, static_cast<size_t>(length), stream_);
    if (put != length || std::ferror(stream_)) failWrite();
    lastOperation_ = LastOperation::write;
    lastPosition_ = offset + length;
    size_ = std::max(size_, offset + length);
    if (!slots_.empty()) updateCachedPages(offset, static_cast<const uint8_t*>(data), length);
}

void ScratchFile::updateCachedPages(uint64_t offset, const uint8_t* data, uint64_t length) {
    const uint64_t slotCount = slots_.size();
    while (length > 0) {
        const uint64_t page = offset / kScratchPageBytes;
        const uint64_t inPage = offset % kScratchPageBytes;
        const uint64_t taken = std::min(kScratchPageBytes - inPage, length);
        const uint64_t pageBytes = std::min(kScratchPageBytes, size_ - page * kScratchPageBytes);
        Slot& slot = slots_[page % slotCount];
        // A partial write never evicts another page; a write covering every
        // valid byte of the page may take the slot.
        if (slot.page == page || (inPage == 0 && taken == pageBytes)) {
            slot.bytes.resize(kScratchPageBytes);
            std::memcpy(slot.bytes.data() + inPage, data, taken);
            slot.validBytes = pageBytes;
            slot.page = page;
        }
        offset += taken;
        data += taken;
        length -= taken;
    }
}

void ScratchFile::countAccess() {
    if (!checkPressure_ || slots_.empty()) return;
    ++accessCounter_;
    if (accessCounter_ % kPressureCheckInterval == 0 && pressureQuery_ && pressureQuery_()) dropCache();
}

void ScratchFile::readThroughCache(uint64_t offset, uint8_t* data, uint64_t length) {
    if (!inside(offset, length, size_)) fail(kCachedReadOutsideMessage);
    const uint64_t slotCount = slots_.size();
    while (length > 0) {
        const uint64_t page = offset / kScratchPageBytes;
        Slot& slot = slots_[page % slotCount];
        if (slot.page != page) {
            slot.bytes.resize(kScratchPageBytes);
            // Empty until the load succeeded, so a failed read leaves no stale page.
            slot.page = kEmptyPageSlot;
            slot.validBytes = 0;
            const uint64_t pageBytes = std::min(kScratchPageBytes, size_ - page * kScratchPageBytes);
            readAt(page * kScratchPageBytes, slot.bytes.data(), pageBytes);
            slot.validBytes = pageBytes;
            slot.page = page;
        }
        const uint64_t inPage = offset % kScratchPageBytes;
        const uint64_t taken = std::min(kScratchPageBytes - inPage, length);
        if (slot.validBytes < inPage + taken) fail(kCacheLengthMessage);
        std::memcpy(data, slot.bytes.data() + inPage, taken);
        offset += taken;
        data += taken;
        length -= taken;
    }
}

void ScratchFile::readCached(uint64_t offset, void* data, uint64_t length) {
    countAccess();
    if (slots_.empty()) {
        readAt(offset, data, length);
        return;
    }
    readThroughCache(offset, static_cast<uint8_t*>(data), length);
}

void ScratchFile::appendLE(uint64_t value, unsigned n) {
    assert(n >= 1 && n <= 8);
    uint8_t bytes[8];
    n = std::min(n, 8u);
    storeLE(bytes, value, n);
    write(size_, bytes, n);
}

uint64_t ScratchFile::readLEAt(uint64_t offset, unsigned n) {
    assert(n >= 1 && n <= 8);
    uint8_t bytes[8];
    n = std::min(n, 8u);
    readCached(offset, bytes, n);
    return loadLE(bytes, n);
}

void ScratchFile::appendVarint(uint64_t value) {
    uint8_t bytes[kMaxVarintBytes];
    const unsigned n = encodeVarint(value, bytes);
    write(size_, bytes, n);
}

void ScratchFile::appendZeros(uint64_t count) {
    if (count == 0) return;
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min(count, kScratchZeroPieceBytes)), 0);
    while (count > 0) {
        const uint64_t piece = std::min<uint64_t>(count, zeros.size());
        write(size_, zeros.data(), piece);
        count -= piece;
    }
}

void ScratchFile::copyTo(ScratchFile& target, CancelFlag cancel) {
    // The size at the start bounds the copy, so copying a file onto itself
    // doubles it instead of chasing its own end.
    const uint64_t total = size_;
    if (total == 0) return;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(total, kScratchCopyPieceBytes)));
    for (uint64_t position = 0; position < total;) {
        const uint64_t piece = std::min(kScratchCopyPieceBytes, total - position);
        if (cancel && cancel->load()) throw Cancelled();
        countAccess();
        if (slots_.empty())
            readAt(position, buffer.data(), piece);
        else
            readThroughCache(position, buffer.data(), piece);
        target.write(target.size(), buffer.data(), piece);
        position += piece;
    }
}

void ScratchFile::setCache(uint64_t budgetBytes, bool checkPressure) {
    checkPressure_ = checkPressure;
    dropCache();
    try {
        slots_.resize(static_cast<size_t>(budgetBytes / kScratchPageBytes));
    } catch (const std::bad_alloc&) {
        dropCache();
    } catch (const std::length_error&) {
        dropCache();
    }
}

void ScratchFile::dropCache() noexcept { std::vector<Slot>().swap(slots_); }

std::unique_ptr<ScratchFile> makeScratchFile(const std::filesystem::path& file) {
    return std::make_unique<ScratchFile>(file);
}

std::unique_ptr<ScratchFile> remakeScratchFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (platform::entryKindNoFollow(file, ec) == platform::EntryKind::regularFile) {
        ::unlink(file.c_str());  // a failure shows as the creation's failure
    }
    return std::make_unique<ScratchFile>(file);
}

}  // namespace detail

uint64_t ScratchCursor::readLE(unsigned n) {
    const uint64_t value = file->readLEAt(offset, n);
    offset += n;
    return value;
}

uint64_t ScratchCursor::readBlockReference() {
    return decodeVarint(
        [this] {
            uint8_t byte = 0;
            file->readCached(offset, &byte, 1);
            ++offset;
            return byte;
        },
        detail::kReferenceOverflowMessage, detail::kReferenceNonCanonicalMessage);
}

}  // namespace oxa

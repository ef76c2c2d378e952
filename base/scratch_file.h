// Work files: one private read-write file each, addressed by byte offset, grown
// only at the end or overwritten in place, with a small direct-mapped cache of
// 4 KiB pages for many small random reads; and a cursor that walks one
// sequentially. A work file is never deleted here: its creator or the work
// directory around it removes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/records.h"

namespace oxa {
namespace detail {

inline constexpr uint64_t kScratchPageBytes = 4096;
// Copies between work files move at most this many bytes per piece.
inline constexpr uint64_t kScratchCopyPieceBytes = 1048576;
// appendZeros writes from one buffer of this size.
inline constexpr uint64_t kScratchZeroPieceBytes = 65536;
// Memory pressure is asked only on every this-many-th cached access.
inline constexpr uint64_t kPressureCheckInterval = 4096;
// Page number of a slot that holds no page.
inline constexpr uint64_t kEmptyPageSlot = UINT64_MAX;
// Largest offset a seek can take (the stream offset type is signed 64 bit).
inline constexpr uint64_t kMaxWorkFileOffset = static_cast<uint64_t>(INT64_MAX);

// Returns offset as a stream offset; above 2^63 - 1 throws
// "Arbeitsdatei ueberschreitet die unterstuetzte Groesse.".
int64_t checkWorkFileSize(uint64_t offset);

class ScratchFile {
  public:
    // Creates the work file exclusively (mode 0600; nothing already at the
    // path is opened, truncated or followed). Failure:
    // "Temporaere Datei nicht erstellbar: " + path.
    explicit ScratchFile(const std::filesystem::path& file);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Logical size: the largest end offset written so far.
    uint64_t size() const noexcept { return size_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Positioned read past the cache. Outside 0..size:
    // "Ungueltiger Zugriff auf Arbeitsdaten."; stream failure:
    // "Lesefehler in temporaeren Arbeitsdaten.".
    void readAt(uint64_t offset, void* data, uint64_t length);
    // Read through the page cache; without cache exactly readAt. Outside
    // 0..size (with cache): "Ungueltiger Cache-Lesezugriff.".
    void readCached(uint64_t offset, void* data, uint64_t length);
    // Writes the stream's buffered bytes to the file, so that readShared sees
    // every byte written so far. A failure is the writes' failure (see write).
    void flush();
    // Positioned read straight from the file, past stream and cache: several
    // threads may call it at once while nothing writes (flush after the last
    // write first). Errors as readAt.
    void readShared(uint64_t offset, void* data, uint64_t length) const;
    // Positioned write at offset <= size (at size it appends; no holes).
    // Offset beyond size or offset + length overflow:
    // "Ungueltiger Schreibzugriff auf Arbeitsdaten."; stream failure:
    // "Temporaere Arbeitsdaten nicht schreibbar (Datentraeger voll?).". A
    // write failure, also one of buffered bytes that shows on a later call,
    // puts the size back to the bytes that reached the file.
    void write(uint64_t offset, const void* data, uint64_t length);

    // Appends the low n bytes (1..8) of value, least significant first.
    void appendLE(uint64_t value, unsigned n);
    // n bytes (1..8) at offset through the cache, as a little-endian value.
    uint64_t readLEAt(uint64_t offset, unsigned n);
    // Appends the canonical varint of value.
    void appendVarint(uint64_t value);
    // Appends count zero bytes.
    void appendZeros(uint64_t count);
    // Appends the whole content of this file (as large as it is when the call
    // starts) to the end of target; a set cancel flag throws Cancelled before
    // the next piece.
    void copyTo(ScratchFile& target, CancelFlag cancel);

    // (Re)creates the cache with budgetBytes / 4096 empty slots and sets the
    // pressure check. A budget below one page, or a slot vector that cannot be
    // allocated, leaves the cache off (not an error).
    void setCache(uint64_t budgetBytes, bool checkPressure);
    // Frees every slot; later reads go straight to the file.
    void dropCache() noexcept;

    // Number of cache slots (0 = cache off).
    uint64_t cacheSlots() const noexcept { return slots_.size(); }
    // Number of times the stream was repositioned (diagnostics and tests).
    uint64_t seekCount() const noexcept { return seekCount_; }
    // Replaces the memory-pressure query (oxa::currentMemoryPressure by default,
    // which the resource planner answers).
    // Lets tests control what the pressure check sees.
    void setPressureQuery(std::function<bool()> query);

  private:
    enum class LastOperation { none, read, write };
    struct Slot {
        uint64_t page = kEmptyPageSlot;
        uint64_t validBytes = 0;
        std::vector<uint8_t> bytes;
    };

    void countAccess();
    void readThroughCache(uint64_t offset, uint8_t* data, uint64_t length);
    void updateCachedPages(uint64_t offset, const uint8_t* data, uint64_t length);
    [[noreturn]] void failWrite();

    std::filesystem::path path_;
    std::FILE* stream_ = nullptr;
    uint64_t size_ = 0;
    uint64_t lastPosition_ = 0;
    LastOperation lastOperation_ = LastOperation::none;
    std::vector<Slot> slots_;
    uint64_t accessCounter_ = 0;
    bool checkPressure_ = false;
    uint64_t seekCount_ = 0;
    std::function<bool()> pressureQuery_;
};

// The same as constructing a ScratchFile, on the heap.
std::unique_ptr<ScratchFile> makeScratchFile(const std::filesystem::path& file);

// For a work file that is created anew under the same name (once per entry or
// per file): removes a regular file left at the path by an earlier user, then
// creates it exclusively. Anything else at the path (a link, a folder) is not
// touched and the creation fails with "Temporaere Datei nicht erstellbar: ".
std::unique_ptr<ScratchFile> remakeScratchFile(const std::filesystem::path& file);

}  // namespace detail

// Sequential reader over a work file it does not own.
struct ScratchCursor {
    detail::ScratchFile* file = nullptr;
    // Offset of the next byte to read.
    uint64_t offset = 0;

    // n bytes (1..8) at offset through the cache as a little-endian value;
    // advances by n.
    uint64_t readLE(unsigned n);
    // One canonical varint read byte by byte through the cache, advancing by
    // one per byte: "Ueberlauf im Blockverweis." (tenth byte above 1),
    // "Nicht kanonischer Blockverweis." (final 0x00 after the first byte); a
    // read past the end fails with the work file's bound error.
    uint64_t readBlockReference();
};

}  // namespace oxa

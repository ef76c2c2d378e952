// The rules between the entry names of one archive, shared by every container
// version: each name valid, no two names equal once ASCII letters are lowered,
// and every parent an earlier directory entry.
//
// Memory follows the number of entries, not the length of their names: each
// admitted name is kept as a fixed-size key (128 bits of the SHA-256 of its
// lowered form) beside the offset of its record. When a key matches, the
// earlier name is read again from its record and compared in full, so two
// different names that share a key stay two names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa {

// ASCII letters lowered, every other byte unchanged.
std::string asciiLower(const std::string& name);

// The parent of a top-level entry: the destination itself.
inline constexpr std::uint64_t kTopLevelParent = UINT64_MAX;

struct NameKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const NameKey&, const NameKey&) = default;
};

// The key of a lowered name: the first 16 bytes of its SHA-256.
NameKey nameKeyOf(std::string_view lowered);

class EntryPathSet {
  public:
    // Reads the stored name of the record at the given offset again (a record
    // admitted before). Called only when two keys match.
    using NameSource = std::function<std::string(std::uint64_t recordOffset)>;

    // expectedEntries sizes the key table once (up to a bound; it grows past
    // that when needed).
    EntryPathSet(NameSource source, std::uint64_t expectedEntries);

    // Checks name against the earlier entries and records it under the offset
    // of its record (offsets below 2^63, a new one per entry): the messages of
    // validateArchivePath, duplicatePrefix + name for a name met before, and
    // "Elternverzeichnis fehlt im Archiv: " + name when the part before the
    // last "/" is not an earlier directory. Returns the record offset of the
    // parent directory, kTopLevelParent for a top-level entry.
    std::uint64_t admit(const std::string& name, std::uint64_t recordOffset, bool isDirectory,
                        const char* duplicatePrefix);

    // Bytes the key table holds: a fixed amount per entry, whatever the names'
    // lengths. (Two reused buffers of at most the longest name come on top.)
    std::uint64_t indexBytes() const noexcept;

  private:
    struct Slot {
        NameKey key;
        // Record offset, with kDirectoryBit for a directory; kEmptySlot when
        // the slot is free.
        std::uint64_t record;
    };
    static constexpr std::uint64_t kDirectoryBit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kEmptySlot = UINT64_MAX;

    // The slot holding lowered (with this key), or the free slot where it
    // would go.
    std::size_t find(const NameKey& key, std::string_view lowered);
    std::size_t home(const NameKey& key) const noexcept;
    void resize(std::size_t entries);

    NameSource source_;
    NameKey (*key_)(std::string_view);
    std::uint64_t seed_ = 0;
    std::uint64_t expected_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    // Entries the table takes before it grows.
    std::size_t room_ = 0;
    std::string lowered_;
    // The name read again last (lowered) and its record: the children of one
    // folder, which usually follow each other, read their parent's name once.
    std::uint64_t lastReadRecord_ = kEmptySlot;
    std::string lastRead_;
};

namespace detail {

// Test seams. The key function of every set made afterwards (nullptr: the
// SHA-256 key); returns the previous one.
using NameKeyFunction = NameKey (*)(std::string_view lowered);
NameKeyFunction replaceNameKeyFunction(NameKeyFunction function);

// The largest indexBytes any set reached since the last reset.
std::uint64_t largestNameIndexBytes();
void resetLargestNameIndexBytes();

}  // namespace detail

}  // namespace oxa

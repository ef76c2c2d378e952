// Name rules between the entries of one archive, over a table of fixed-size
// keys with open addressing.
#include "engine/entry_paths.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <utility>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/sha256.h"
#include "base/message_text.h"

namespace oxa {
namespace {

// The table is sized for this many entries at most before the first one
// arrives; an entry count beyond it grows the table as entries come.
constexpr std::uint64_t kPresizedEntries = std::uint64_t{1} << 20;

std::atomic<detail::NameKeyFunction> keyFunction{nullptr};
std::atomic<std::uint64_t> largestIndexBytes{0};

void noteIndexBytes(std::uint64_t bytes) {
    std::uint64_t seen = largestIndexBytes.load(std::memory_order_relaxed);
    while (bytes > seen && !largestIndexBytes.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
}

// Slots for this many entries: at most three quarters in use.
std::size_t slotsFor(std::size_t entries) { return entries + entries / 3 + 16; }

}  // namespace

std::string asciiLower(const std::string& name) {
    std::string lowered = name;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

NameKey nameKeyOf(std::string_view lowered) {
    const Digest digest = sha256(lowered.data(), lowered.size());
    return {loadLE(digest.data(), 8), loadLE(digest.data() + 8, 8)};
}

EntryPathSet::EntryPathSet(NameSource source, std::uint64_t expectedEntries)
    : source_(std::move(source)), expected_(expectedEntries) {
    std::random_device entropy;
    seed_ = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    key_ = keyFunction.load();
    if (key_ == nullptr) key_ = nameKeyOf;
    resize(static_cast<std::size_t>(std::min(expectedEntries, kPresizedEntries)));
}

std::uint64_t EntryPathSet::indexBytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

std::size_t EntryPathSet::home(const NameKey& key) const noexcept {
    // Mixed with a secret of this set, so that names chosen to share the
    // leading bits of their keys still spread; then scaled onto the table
    // without a power-of-two size.
    std::uint64_t h = key.high ^ seed_;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
}

void EntryPathSet::resize(std::size_t entries) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(slotsFor(entries), Slot{NameKey{}, kEmptySlot});
    room_ = entries;
    // The names in the table are distinct already: each goes to the first
    // free slot from its home.
    for (const Slot& slot : old) {
        if (slot.record == kEmptySlot) continue;
        std::size_t i = home(slot.key);
        while (slots_[i].record != kEmptySlot) i = i + 1 == slots_.size() ? 0 : i + 1;
        slots_[i] = slot;
    }
    noteIndexBytes(indexBytes());
}

std::size_t EntryPathSet::find(const NameKey& key, std::string_view lowered) {
    std::size_t i = home(key);
    for (;;) {
        const Slot& slot = slots_[i];
        if (slot.record == kEmptySlot) return i;
        // Equal keys: the names themselves decide.
        if (slot.key == key) {
            if (slot.record != lastReadRecord_) {
                lastRead_ = asciiLower(source_(slot.record & ~kDirectoryBit));
                lastReadRecord_ = slot.record;
            }
            if (lastRead_ == lowered) return i;
        }
        i = i + 1 == slots_.size() ? 0 : i + 1;
    }
}

std::uint64_t EntryPathSet::admit(const std::string& name, std::uint64_t recordOffset, bool isDirectory,
                                  const char* duplicatePrefix) {
    validateArchivePath(name);
    if (used_ == room_) {
        // Doubling, but never past the expected count while it is not reached.
        std::uint64_t room = 2 * static_cast<std::uint64_t>(used_) + 16;
        if (expected_ > used_) room = std::min(room, expected_);
        resize(static_cast<std::size_t>(room));
    }
    lowered_.assign(name);
    for (char& c : lowered_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    const NameKey key = key_(lowered_);
    const std::size_t place = find(key, lowered_);
    if (slots_[place].record != kEmptySlot) throw std::runtime_error(duplicatePrefix + escapeForMessage(name));

    std::uint64_t parent = kTopLevelParent;
    const std::size_t slash = lowered_.rfind('/');
    if (slash != std::string::npos) {
        const std::string_view parentName = std::string_view(lowered_).substr(0, slash);
        const Slot& found = slots_[find(key_(parentName), parentName)];
        if (found.record == kEmptySlot || (found.record & kDirectoryBit) == 0)
            throw std::runtime_error("Elternverzeichnis fehlt im Archiv: " + escapeForMessage(name));
        parent = found.record & ~kDirectoryBit;
    }
    slots_[place] = Slot{key, recordOffset | (isDirectory ? kDirectoryBit : 0)};
    used_ += 1;
    return parent;
}

namespace detail {

NameKeyFunction replaceNameKeyFunction(NameKeyFunction function) { return keyFunction.exchange(function); }

std::uint64_t largestNameIndexBytes() { return largestIndexBytes.load(); }

void resetLargestNameIndexBytes() { largestIndexBytes.store(0); }

}  // namespace detail

}  // namespace oxa

// Integer encodings shared by every format: little-endian fixed-width
// integers, canonical unsigned LEB128 varints (at most 10 bytes), the German
// text form of byte counts, overflow-checked counters and the per-entry
// record of the source digest. No I/O happens here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace oxa {

namespace advanced {

// Reading cursor over bytes in memory. The bytes are owned by the caller;
// pos is the index of the next unread byte. Sub-stream readers advance the
// same cursor; its owner checks afterwards that the end was reached.
struct Cursor {
    const std::vector<uint8_t>* bytes = nullptr;
    uint64_t pos = 0;

    Cursor() = default;
    explicit Cursor(const std::vector<uint8_t>& data, uint64_t position = 0) : bytes(&data), pos(position) {}

    uint64_t size() const { return bytes ? bytes->size() : 0; }
    // Bytes left behind pos (0 when pos stands at or beyond the end).
    uint64_t remaining() const { return pos < size() ? size() - pos : 0; }
    bool atEnd() const { return remaining() == 0; }
};

}  // namespace advanced

// The two stream texts of in-memory sub-stream readers.
inline constexpr char kTruncatedStreamMessage[] = "Abgeschnittener OXA-3-Transformationsstrom.";
inline constexpr char kTrailingStreamDataMessage[] = "Unerwartete Transformations-Zusatzdaten.";

// Varint messages of readVarint.
inline constexpr char kVarintOverflowMessage[] = "OXA-3-Varint-Ueberlauf.";
inline constexpr char kVarintNonCanonicalMessage[] = "Nicht kanonischer OXA-3-Varint.";

// A u64 needs at most 10 varint bytes; a tenth byte can only be 0x01.
inline constexpr unsigned kMaxVarintBytes = 10;

// ---- little-endian fixed width ---------------------------------------------

// Appends the low n bytes (1..8) of value, least significant first.
void appendLE(std::vector<uint8_t>& out, uint64_t value, unsigned n);

// Little-endian value of the n bytes (1..8) at bytes; no bounds check.
inline uint64_t loadLE(const uint8_t* bytes, unsigned n) noexcept {
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

// Stores the low n bytes (1..8) of value at bytes, least significant first;
// no bounds check.
inline void storeLE(uint8_t* bytes, uint64_t value, unsigned n) noexcept {
    for (unsigned i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads n bytes (1..8) at the cursor as a little-endian value and advances
// past them. Fewer than n bytes left: kTruncatedStreamMessage (cursor unchanged).
uint64_t readLE(advanced::Cursor& cursor, unsigned n);

// Reads one byte; none left: kTruncatedStreamMessage.
uint8_t readByte(advanced::Cursor& cursor);

// Returns a pointer to the next n bytes and advances past them.
// Fewer than n bytes left: kTruncatedStreamMessage (cursor unchanged).
const uint8_t* takeBytes(advanced::Cursor& cursor, uint64_t n);

// Throws kTrailingStreamDataMessage when bytes are left behind the cursor.
void expectCursorEnd(const advanced::Cursor& cursor);

// ---- varints ---------------------------------------------------------------

// Appends the canonical varint of value (1 to 10 bytes).
void appendVarint(std::vector<uint8_t>& out, uint64_t value);

// Bytes of the canonical varint of value (1..10), without writing it.
inline constexpr unsigned varintLength(uint64_t value) noexcept {
    unsigned length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

// Writes the varint of value to out and returns its length (1..10). Lets
// writers that do not append to a byte vector (work files) encode the same way.
unsigned encodeVarint(uint64_t value, uint8_t (&out)[kMaxVarintBytes]) noexcept;

// One step of the varint decoding rule, shared by every varint reader.
// index counts the bytes read before byte (0 for the first); result starts at
// 0 and collects the value.
enum class VarintStep {
    more,          // bit 7 set: read the next byte with index + 1
    done,          // result holds the value
    overflow,      // tenth byte above 1
    nonCanonical,  // final 0x00 after the first byte
};
VarintStep varintStep(uint64_t& result, unsigned index, uint8_t byte) noexcept;

// Decodes one canonical varint from readByte() (a callable returning the next
// byte, throwing its own error when none is left) with the caller's messages.
// At most kMaxVarintBytes bytes are ever read.
template <class ReadByte>
uint64_t decodeVarint(ReadByte&& readByte, const char* overflowMessage, const char* nonCanonicalMessage) {
    uint64_t result = 0;
    for (unsigned index = 0;; ++index) {
        switch (varintStep(result, index, static_cast<uint8_t>(readByte()))) {
            case VarintStep::more:
                break;
            case VarintStep::done:
                return result;
            case VarintStep::overflow:
                throw std::runtime_error(overflowMessage);
            case VarintStep::nonCanonical:
                throw std::runtime_error(nonCanonicalMessage);
        }
    }
}

// Reads one canonical varint and advances past every byte consumed, also on
// failure: kTruncatedStreamMessage, kVarintOverflowMessage,
// kVarintNonCanonicalMessage.
uint64_t readVarint(advanced::Cursor& cursor);

// ---- text and counters -----------------------------------------------------

// "1023 B", "1,50 KiB", ... up to PiB; two decimals with a comma above bytes.
std::string formatByteSize(uint64_t bytes);

// counter += value; on 64-bit overflow throws "Groessenueberlauf." and leaves
// counter unchanged.
void checkedAdd(uint64_t& counter, uint64_t value);

// ---- source digest ---------------------------------------------------------

// Feeds the source-digest record of one entry to state in one update:
// kind byte (0 directory, 1 file), u32 LE name length, name, u64 LE size,
// i64 LE modification time. A file's caller then feeds the file's 32-byte
// content digest.
void hashEntryRecord(Sha256& state, const std::string& name, bool isDirectory, uint64_t size, int64_t mtime);

}  // namespace oxa

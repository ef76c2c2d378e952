// Little-endian integers, canonical varints, byte-size texts, checked
// counters and the source-digest entry record.
#include "base/encoding.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace oxa {

void appendLE(std::vector<uint8_t>& out, uint64_t value, unsigned n) {
    // Writes the low n bytes, least significant first: appendLE(out, 0x0102, 2) appends 02 01.
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t readLE(advanced::Cursor& cursor, unsigned n) {
    const uint8_t* bytes = takeBytes(cursor, n);
    return loadLE(bytes, n);
}

uint8_t readByte(advanced::Cursor& cursor) {
    if (cursor.remaining() < 1) throw std::runtime_error(kTruncatedStreamMessage);
    // remaining() was checked first, so the index stays inside the buffer.
    return (*cursor.bytes)[cursor.pos++];
}

const uint8_t* takeBytes(advanced::Cursor& cursor, uint64_t n) {
    if (cursor.remaining() < n) throw std::runtime_error(kTruncatedStreamMessage);
    // The pointer refers into the cursor's own vector and stays valid only while that vector is
    // not changed.
    const uint8_t* bytes = cursor.bytes->data() + cursor.pos;
    cursor.pos += n;
    return bytes;
}

void expectCursorEnd(const advanced::Cursor& cursor) {
    if (cursor.remaining() != 0) throw std::runtime_error(kTrailingStreamDataMessage);
}

unsigned encodeVarint(uint64_t value, uint8_t (&out)[kMaxVarintBytes]) noexcept {
    unsigned length = 0;
    while (value >= 0x80) {
        // Seven bits per byte, lowest first, with the high bit marking more to come: 300 gives
        // 0xAC 0x02.
        out[length++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[length++] = static_cast<uint8_t>(value);
    return length;
}

void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
    uint8_t bytes[kMaxVarintBytes];
    const unsigned length = encodeVarint(value, bytes);
    out.insert(out.end(), bytes, bytes + length);
}

VarintStep varintStep(uint64_t& result, unsigned index, uint8_t byte) noexcept {
    // Only bit 0 of a tenth byte fits into 64 bits (bit 63 of the value).
    if (index == kMaxVarintBytes - 1 && byte > 1) return VarintStep::overflow;
    result |= uint64_t(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) != 0) return VarintStep::more;
    // A final zero byte after the first would give a second encoding.
    if (index > 0 && byte == 0) return VarintStep::nonCanonical;
    return VarintStep::done;
}

uint64_t readVarint(advanced::Cursor& cursor) {
    // Each byte is read through the cursor, so a varint cut short throws the truncated-stream
    // message from readByte.
    return decodeVarint([&cursor] { return readByte(cursor); }, kVarintOverflowMessage,
                        kVarintNonCanonicalMessage);
}

std::string formatByteSize(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    static constexpr unsigned kLastUnit = 5;
    double x = static_cast<double>(bytes);
    unsigned unit = 0;
    // Stops at PiB, so larger sizes stay in PiB with a value above 1024.
    while (x >= 1024.0 && unit < kLastUnit) {
        x /= 1024.0;
        ++unit;
    }
    // to_chars is independent of the process locale: no grouping, "." point.
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, unit == 0 ? 0 : 2);
    std::string out(text, result.ptr);
    for (char& c : out)
        if (c == '.') c = ',';
    out += ' ';
    out += kUnits[unit];
    return out;
}

void checkedAdd(uint64_t& counter, uint64_t value) {
    // The headroom is checked before adding, so the counter never wraps around.
    if (value > std::numeric_limits<uint64_t>::max() - counter)
        throw std::runtime_error("Groessenueberlauf.");
    counter += value;
}

void hashEntryRecord(Sha256& state, const std::string& name, bool isDirectory, uint64_t size, int64_t mtime) {
    std::vector<uint8_t> record;
    // The 21 fixed bytes are the flag (1), the name length (4), the size (8) and the time (8).
    record.reserve(21 + name.size());
    record.push_back(isDirectory ? 0 : 1);
    // The length prefix keeps neighbouring records apart, so a name cannot run into the bytes of
    // the next field.
    appendLE(record, static_cast<uint32_t>(name.size()), 4);
    record.insert(record.end(), name.begin(), name.end());
    appendLE(record, size, 8);
    // A negative time is hashed as its two's-complement bit pattern.
    appendLE(record, static_cast<uint64_t>(mtime), 8);
    state.update(record.data(), record.size());
}

}  // namespace oxa

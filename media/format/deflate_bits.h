// The DEFLATE bit order: a reader and a writer that take and store bits least
// significant bit first within each byte, bytes in order, and copyBitSlice,
// which moves a run of bits from a byte span to a writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace oxa::format {

// Widest field that peek and putBits handle in one call.
inline constexpr unsigned kMaxBitFieldWidth = 24;
// Default limit of a recorded bit stream.
inline constexpr std::uint64_t kMaxRecordedStreamBytes = std::uint64_t{128} << 20;

inline constexpr char kBitstreamTruncatedMessage[] = "DEFLATE-Bitstrom abgeschnitten";

// Bit position p is bit p mod 8 of byte p div 8.
struct DeflateBitReader {
    std::span<const std::uint8_t> data;
    std::uint64_t position = 0;

    DeflateBitReader() = default;
    explicit DeflateBitReader(std::span<const std::uint8_t> bytes) : data(bytes) {}

    std::uint64_t bitLength() const { return std::uint64_t{data.size()} * 8; }
    std::uint64_t bitsLeft() const { return position < bitLength() ? bitLength() - position : 0; }

    // The next n (0..24) bits, first bit = bit 0, without moving. More than 24
    // or more than are left: "DEFLATE-Bitstrom abgeschnitten". Inline for the
    // common case of four bytes left (little-endian hosts, see the .cpp).
    std::uint32_t peek(unsigned n) const {
        const std::uint64_t byte = position >> 3;
        if (n <= kMaxBitFieldWidth && data.size() >= 4 && byte <= data.size() - 4 && bitsLeft() >= n) {
            std::uint32_t value;
            std::memcpy(&value, data.data() + byte, 4);
            return (value >> (position & 7)) & ((std::uint32_t{1} << n) - 1);
        }
        return peekNearEnd(n);
    }
    // peek for the last three bytes and the refusals.
    std::uint32_t peekNearEnd(unsigned n) const;
    // Moves past n bits that peek has shown to be there.
    void skip(unsigned n) { position += n; }
    std::uint32_t read(unsigned n) {
        const std::uint32_t value = peek(n);
        position += n;
        return value;
    }
};

struct DeflateBitWriter {
    std::vector<std::uint8_t> bytes;
    std::uint64_t bitCount = 0;
    std::uint64_t byteLimit = kMaxRecordedStreamBytes;

    DeflateBitWriter() = default;
    explicit DeflateBitWriter(std::uint64_t limit) : byteLimit(limit) {}

    // Appends the n (0..24) low bits of value, bit 0 first. n above 24:
    // "Ungueltige Bitbreite"; beyond the byte limit: "DEFLATE-Ausgabe-Limit".
    void putBits(std::uint32_t value, unsigned n) {
        const std::uint64_t neededBytes = (bitCount + n + 7) / 8;
        if (n > kMaxBitFieldWidth || neededBytes > byteLimit) refuseBits(n);
        const unsigned used = static_cast<unsigned>(bitCount & 7);
        std::uint64_t bits = std::uint64_t{value & ((std::uint32_t{1} << n) - 1)} << used;
        if (used != 0) {
            bytes.back() = static_cast<std::uint8_t>(bytes.back() | (bits & 0xFF));
            bits >>= 8;
        }
        for (std::size_t b = bytes.size(); b < neededBytes; ++b) {
            bytes.push_back(static_cast<std::uint8_t>(bits));
            bits >>= 8;
        }
        bitCount += n;
    }
    // Throws the refusal of putBits for a width or length out of bounds.
    [[noreturn]] void refuseBits(unsigned n) const;
    // Appends whole bytes; the writer must stand on a byte boundary.
    void putAlignedBytes(std::span<const std::uint8_t> source);
};

// Appends bitCount bits of source from bitOffset on, in stream order. A slice
// outside source: "Ungueltiger Bitausschnitt".
void copyBitSlice(DeflateBitWriter& writer, std::span<const std::uint8_t> source, std::uint64_t bitOffset,
                  std::uint64_t bitCount);

}  // namespace oxa::format

// The DEFLATE bit order: a reader and a writer that take and store bits least
// significant bit first within each byte, bytes in order, and copyBitSlice,
// which moves a run of bits from a byte span to a writer.
#pragma once

#include <cstdint>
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
    // or more than are left: "DEFLATE-Bitstrom abgeschnitten".
    std::uint32_t peek(unsigned n) const;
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
    void putBits(std::uint32_t value, unsigned n);
    // Appends whole bytes; the writer must stand on a byte boundary.
    void putAlignedBytes(std::span<const std::uint8_t> source);
};

// Appends bitCount bits of source from bitOffset on, in stream order. A slice
// outside source: "Ungueltiger Bitausschnitt".
void copyBitSlice(DeflateBitWriter& writer, std::span<const std::uint8_t> source, std::uint64_t bitOffset,
                  std::uint64_t bitCount);

}  // namespace oxa::format

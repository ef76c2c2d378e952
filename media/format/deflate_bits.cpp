// Bit fields of up to 24 bits always lie within four bytes of the stream, so
// peek gathers at most four bytes and shifts once.
#include "media/format/deflate_bits.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/records.h"

namespace oxa::format {

// The bound is 24 + 7 = 31 bits: a 24-bit field that starts at bit offset 7 of a byte still ends
// inside the fourth byte, so a single four-byte load covers every field that peek accepts.
static_assert(kMaxBitFieldWidth + 7 <= 32, "a field plus its bit offset fits four bytes");
// memcpy into a uint32_t puts stream byte 0 into the low bits only on a little-endian host, and
// that matches the least-significant-bit-first order that peek depends on.
static_assert(std::endian::native == std::endian::little, "peek loads four bytes as one little-endian word");

std::uint32_t DeflateBitReader::peekNearEnd(unsigned n) const {
    // The refusals are checked before the n == 0 shortcut, so a width above 24 is refused even at
    // the end of the data.
    if (n > kMaxBitFieldWidth || bitsLeft() < n) throw Unsupported(kBitstreamTruncatedMessage);
    if (n == 0) return 0;
    const std::uint64_t byte = position >> 3;
    const unsigned shift = static_cast<unsigned>(position & 7);
    std::uint32_t value = 0;
    // The inline peek sends calls here when fewer than four bytes remain from the current byte,
    // but it also sends the refusals here, so the four-byte load can still be taken.
    if (data.size() - byte >= 4) {
        std::memcpy(&value, data.data() + byte, 4);  // little-endian hosts only, see the static_assert
    } else {
        // The tail bytes are assembled little-endian by hand and the missing high bytes stay zero.
        // The earlier bitsLeft check keeps the mask off those bytes. Example: 2 bytes left,
        // position & 7 = 3, n = 13 gives 16 - 3 = 13 bits available.
        for (std::uint64_t i = 0; i < data.size() - byte; ++i)
            value |= std::uint32_t{data[byte + i]} << (8 * i);
    }
    // Example: value 0b1011_0110, shift 2, n 3 gives (0b101101) & 0b111 = 0b101.
    return (value >> shift) & ((std::uint32_t{1} << n) - 1);
}

void DeflateBitWriter::refuseBits(unsigned n) const {
    // Only putBits calls this, and only after its width or length test has failed, so a width
    // above 24 reports the width and anything else reports the limit.
    if (n > kMaxBitFieldWidth) throw Unsupported("Ungueltige Bitbreite");
    throw Unsupported("DEFLATE-Ausgabe-Limit");
}

void DeflateBitWriter::putAlignedBytes(std::span<const std::uint8_t> source) {
    // When the writer is not on a byte boundary, each byte goes through putBits, which shifts it
    // into place and also enforces the byte limit.
    if ((bitCount & 7) != 0) {
        for (const std::uint8_t b : source) putBits(b, 8);
        return;
    }
    // The limit test uses subtraction, so adding bytes.size() and source.size() cannot overflow.
    if (source.size() > byteLimit || bytes.size() > byteLimit - source.size())
        throw Unsupported("DEFLATE-Ausgabe-Limit");
    bytes.insert(bytes.end(), source.begin(), source.end());
    bitCount += std::uint64_t{source.size()} * 8;
}

void copyBitSlice(DeflateBitWriter& writer, std::span<const std::uint8_t> source, std::uint64_t bitOffset,
                  std::uint64_t bitCount) {
    const std::uint64_t totalBits = std::uint64_t{source.size()} * 8;
    if (bitCount > totalBits || bitOffset > totalBits - bitCount)
        throw Unsupported("Ungueltiger Bitausschnitt");
    // If both sides are byte-aligned, the whole bytes are copied at once and only the 0..7
    // leftover bits go through the loop. Example: offset 16, count 21 copies 2 bytes, then
    // continues at offset 32 with 5 bits.
    if ((bitOffset & 7) == 0 && (writer.bitCount & 7) == 0) {
        writer.putAlignedBytes(source.subspan(bitOffset / 8, bitCount / 8));
        bitOffset += bitCount / 8 * 8;
        bitCount %= 8;
    }
    DeflateBitReader reader(source);
    reader.position = bitOffset;
    while (bitCount > 0) {
        // The bits are moved in chunks of at most 16, which stays under the 24-bit limit of peek
        // and putBits.
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(bitCount, 16));
        writer.putBits(reader.read(n), n);
        bitCount -= n;
    }
}

}  // namespace oxa::format

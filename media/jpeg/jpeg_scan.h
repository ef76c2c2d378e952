// The scan recoder: the entropy-coded segment of one baseline scan becomes a
// scan recipe. Every bit of every Huffman code and every extra bit goes, in
// segment order, through the binary arithmetic coder with probabilities that
// adapt per component, coefficient position and Huffman tree node; what the
// coder cannot reproduce (padding bits, restart markers) goes to a small side
// stream. Decoding walks the same trees with the same models and writes the
// segment again, stuffing included.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/arithmetic_coder.h"
#include "media/jpeg/jpeg_recipe.h"

namespace oxa::format {

inline constexpr std::uint8_t kJpegScanRecipeVersion = 1;
inline constexpr std::size_t kJpegScanRecipeHeadBytes = 17;
inline constexpr std::uint64_t kMaxJpegScanBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxJpegScanSymbols = 256000000;
inline constexpr std::uint64_t kMaxJpegScanEntries = 4000000;
inline constexpr std::uint64_t kMinJpegPayloadBytes = 4;
inline constexpr std::uint64_t kMaxJpegPayloadBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxJpegSideStreamBytes = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kMaxJpegScanRecipeTotalBytes = std::uint64_t{512} << 20;
inline constexpr std::uint32_t kMaxJpegRestartMarkerBytes = kMaxJpegRestartFill + 1;
// The largest side entry: padding count, padding bits, a two-byte varint and
// the longest restart marker.
inline constexpr std::uint64_t kMaxJpegSideEntryBytes = 2 + 2 + kMaxJpegRestartMarkerBytes;
inline constexpr std::uint32_t kJpegTickMcus = 256;
inline constexpr std::uint32_t kMaxJpegDcSize = 11;
inline constexpr std::uint32_t kMaxJpegAcSize = 10;

inline constexpr std::size_t kJpegPositionNodeEntries = 131072;
inline constexpr std::size_t kJpegTableNodeEntries = 4096;
inline constexpr std::size_t kJpegExtraBitEntries = 9216;
inline constexpr std::uint16_t kJpegInitialProbability = 32768;

// Probabilities of a one in units of 1/65536, each within 1..65535. A plain
// value: callers may copy a set to replay it from the same state. A new set
// (also a default-constructed one) holds one half everywhere.
struct JpegModels {
    // ((component x 64 + coefficient position) x 512 + tree node)
    std::vector<std::uint16_t> positionNodes =
        std::vector<std::uint16_t>(kJpegPositionNodeEntries, kJpegInitialProbability);
    // (table slot x 512 + tree node)
    std::vector<std::uint16_t> tableNodes = std::vector<std::uint16_t>(kJpegTableNodeEntries, kJpegInitialProbability);
    // component x 2304 + (position / 4) x 144 + size x 12 + bit index
    std::vector<std::uint16_t> extraBits = std::vector<std::uint16_t>(kJpegExtraBitEntries, kJpegInitialProbability);
};

JpegModels makeJpegModels();

struct JpegScanResult {
    std::vector<std::uint8_t> recipe;
    std::uint64_t consumed = 0;  // segment bytes, stuffing and restart markers included
};

// Encoder side: reads the segment bit by bit, most significant first, and
// drops the 0x00 stuffed after each 0xFF.
class JpegBitReader {
  public:
    explicit JpegBitReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint32_t readBit() {
        if (bitsLeft_ == 0) takeByte();
        --bitsLeft_;
        return (current_ >> bitsLeft_) & 1u;
    }
    std::uint32_t readBits(std::uint32_t count) {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < count; ++i) value = (value << 1) | readBit();
        return value;
    }

    std::uint32_t bitsLeft() const { return bitsLeft_; }
    std::uint64_t position() const { return position_; }
    std::span<const std::uint8_t> data() const { return data_; }
    // Only the restart check moves the position on its own.
    void skipTo(std::uint64_t position) { position_ = position; }
    // Resumes a reader at a position with the unread bits of its current byte.
    void restore(std::uint64_t position, std::uint32_t current, std::uint32_t bitsLeft) {
        position_ = position;
        current_ = current;
        bitsLeft_ = bitsLeft;
    }

  private:
    void takeByte();

    std::span<const std::uint8_t> data_;
    std::uint32_t current_ = 0;
    std::uint32_t bitsLeft_ = 0;
    std::uint64_t position_ = 0;
};

// Decoder side: collects bits into bytes, stuffs 0x00 after each 0xFF, and
// never writes beyond its limit.
class JpegBitWriter {
  public:
    explicit JpegBitWriter(std::uint64_t limit);

    // Appends the low count bits of value (count <= 24), most significant first.
    void putBits(std::uint32_t value, std::uint32_t count) {
        accumulator_ = (accumulator_ << count) | (value & ((1u << count) - 1u));
        bits_ += count;
        while (bits_ >= 8) {
            bits_ -= 8;
            putByte(static_cast<std::uint8_t>(accumulator_ >> bits_));
        }
        accumulator_ &= (1u << bits_) - 1u;
    }
    // Bits that complete the current byte (0 when it is empty).
    std::uint32_t bitsToByte() const { return (8 - bits_) & 7u; }
    // Appends bytes unchanged (restart markers); within the limit.
    void putRaw(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return size_; }
    std::vector<std::uint8_t> finish();

    // Hands the writer's registers to a caller that writes a stretch itself
    // with the same rules, and takes them back.
    void lend(std::uint32_t& accumulator, std::uint32_t& bits, std::uint8_t*& out, std::uint8_t*& outEnd) {
        accumulator = accumulator_;
        bits = bits_;
        out = out_.data() + size_;
        outEnd = out_.data() + out_.size();
    }
    // The lent stretch is full at out: grows the buffer (never beyond the
    // limit, else limitMessage) and returns where writing goes on.
    std::uint8_t* grow(std::uint8_t* out, std::uint8_t*& outEnd, const char* limitMessage);
    void takeBack(std::uint32_t accumulator, std::uint32_t bits, const std::uint8_t* out) {
        accumulator_ = accumulator;
        bits_ = bits;
        size_ = static_cast<std::uint64_t>(out - out_.data());
    }

  private:
    void putByte(std::uint8_t byte) {
        if (size_ >= limit_) throwOutputLimit();
        room();
        out_[size_++] = byte;
        if (byte == 0xFF) {
            if (size_ >= limit_) throwStuffingLimit();
            room();
            out_[size_++] = 0x00;
        }
    }
    // The buffer grows with the output, so a declared length costs nothing
    // before it is written.
    void room() {
        if (size_ == out_.size()) reserveMore();
    }
    void reserveMore();
    [[noreturn]] static void throwOutputLimit();
    [[noreturn]] static void throwStuffingLimit();

    std::uint32_t accumulator_ = 0;
    std::uint32_t bits_ = 0;
    std::vector<std::uint8_t> out_;
    std::uint64_t size_ = 0;
    std::uint64_t limit_ = 0;
};

// scan runs from the first byte after the SOS segment to the end of the data.
JpegScanResult encodeJpegScan(std::span<const std::uint8_t> scan, const JpegFrame& frame,
                              const std::vector<JpegScanComponent>& components, const Tick& tick,
                              JpegModels* models);

// Rebuilds the entropy-coded segment. A segment longer than outputLimit is
// refused ("Formatpuffer-Limit") before anything is decoded.
std::vector<std::uint8_t> decodeJpegScan(const std::vector<std::uint8_t>& recipe, const JpegFrame& frame,
                                         const std::vector<JpegScanComponent>& components, const Tick& tick,
                                         JpegModels* models, std::uint64_t outputLimit = kMaxJpegScanBytes);

// Reads one Huffman code, codes its bits and returns the symbol. context is
// component index x 64 + coefficient position.
std::uint32_t recodeJpegSymbol(JpegBitReader& reader, const HuffmanDecoder& table, std::uint32_t context,
                               std::uint32_t slot, JpegModels& models, advanced::ArithmeticEncoder& encoder);

// Reads size extra bits and codes them (nothing for size 0).
void recodeJpegBits(JpegBitReader& reader, std::uint32_t size, std::uint32_t component, std::uint32_t position,
                    JpegModels& models, advanced::ArithmeticEncoder& encoder);

}  // namespace oxa::format

// PCM audio records: each channel of a record of integer PCM frames is
// predicted by a fixed polynomial of order 0..4, the zigzag-mapped residuals
// are Rice-coded in partitions of 1024, and each channel's Rice stream becomes
// one channel block. All sample arithmetic wraps at the sample width; sign
// and bias of the audio format play no part.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "codecs/tick.h"
#include "stages/special/special_analysis.h"

namespace oxa::special::impl {

inline constexpr std::uint8_t kPcmRecordMode = 2;
// A record is cut to at most this many plain bytes.
inline constexpr std::uint64_t kMaxPcmRecordBytes = 1048576;
// What the channel blocks of one record may decode to together.
inline constexpr std::uint64_t kPcmDecodeBudgetBytes = 8388608;
inline constexpr unsigned kMaxPcmBytesPerSample = 4;
inline constexpr unsigned kMaxPcmChannels = 8;
inline constexpr unsigned kMaxPcmOrder = 4;
// mode, bytes per sample, channels, big-endian flag, stereo flag.
inline constexpr std::uint64_t kPcmHeadBytes = 5;
inline constexpr std::uint64_t kRicePartitionResiduals = 1024;
// parameter byte and u32 length in front of each partition's bits.
inline constexpr std::uint64_t kRicePartitionHeadBytes = 5;
inline constexpr unsigned kMaxBitWriterBits = 32;
// The prediction runs on whole channels; a tick every this many samples.
inline constexpr std::uint64_t kPcmTickSamples = 65536;

inline constexpr char kBitWidthMessage[] = "PCM: Bitbreite";

// 2^(8 * bytesPerSample) - 1 for 1..4 bytes, else "Spezialstufe: Wortbreite".
std::uint64_t sampleMask(unsigned bytesPerSample);

// Appends bits to a byte vector, least significant bit of each byte first.
// Completed bytes go out at once; finish() pads the last byte with 0 bits.
class BitWriter {
  public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    // Appends the low `bits` bits of value (bits <= 32, else "PCM: Bitbreite").
    void put(std::uint64_t value, unsigned bits) {
        if (bits > kMaxBitWriterBits) throw std::runtime_error(kBitWidthMessage);
        value &= (std::uint64_t{1} << bits) - 1;
        pending_ |= value << pendingBits_;
        pendingBits_ += bits;
        while (pendingBits_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(pending_));
            pending_ >>= 8;
            pendingBits_ -= 8;
        }
    }
    // Pads to the next byte boundary with 0 bits.
    void finish() {
        if (pendingBits_ > 0) out_.push_back(static_cast<std::uint8_t>(pending_));
        pending_ = 0;
        pendingBits_ = 0;
    }

  private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t pending_ = 0;  // fewer than 8 bits wait here between calls
    unsigned pendingBits_ = 0;
};

// The Rice stream of one channel's mapped residuals (each <= the bits-wide
// mask); empty for no residuals. bits is 8, 16, 24 or 32.
std::vector<std::uint8_t> encodeRice(const std::vector<std::uint64_t>& residuals, unsigned bits,
                                     const advanced::Tick& tick);

// Reads exactly `count` mapped residuals from a Rice stream that must be used
// up completely.
std::vector<std::uint64_t> decodeRice(const std::vector<std::uint8_t>& stream, std::uint64_t count,
                                      unsigned bits, const advanced::Tick& tick);

// The smallest of the RAW record and the coded forms (stereo flag 0 and, with
// two channels, 1). record holds whole frames of the region's layout.
std::vector<std::uint8_t> encodePcmRecord(const std::vector<std::uint8_t>& record,
                                          const SpecialRegion& region, bool intensive,
                                          const advanced::Tick& tick);

// Rebuilds the plain record of plainLength bytes from the cursor, which
// stands behind the mode byte and is left behind the last channel block.
// plainLength is at most the record limit (the container checks it).
std::vector<std::uint8_t> decodePcmRecord(advanced::Cursor& cursor, std::uint64_t plainLength,
                                          const advanced::Tick& tick);

}  // namespace oxa::special::impl

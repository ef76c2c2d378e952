// Filter 1, the LZ token stream: the one-shot encoder against a reference
// buffer, the streaming encoder whose Dictionary carries a 16 MiB history from
// block to block, the window builder, and the one decoder that serves all.
// Tokens: varint T >= 2; T even = literal run of T/2 verbatim bytes, T odd =
// match of length T>>1 followed by the varint distance (1..16 MiB).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "codecs/filtered_block.h"
#include "codecs/tick.h"

namespace oxa::advanced {

inline constexpr std::uint8_t kLzFilterId = 1;
// How far back a match may reach, and the history a decoder needs.
inline constexpr std::uint64_t kLzWindowBytes = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kLzMaxDistance = kLzWindowBytes;
// Largest block the streaming encoder takes.
inline constexpr std::uint64_t kLzMaxDictionaryBlockBytes = kLzWindowBytes;
// Largest output the decoder makes: every block it serves (a packet's
// sub-block, filter 18's pattern stream, a pack) is at most 16 MiB. A larger
// declared size is refused before anything is sized from it.
inline constexpr std::uint64_t kLzMaxDecodedBytes = std::uint64_t{1} << 24;
// Encoders only start a match where 8 bytes can be compared.
inline constexpr std::uint64_t kLzMinMatch = 8;
// Both match finders: 2^18 buckets of 4 entries, newest first.
inline constexpr unsigned kLzBucketBits = 18;
inline constexpr std::uint64_t kLzBucketCount = std::uint64_t{1} << kLzBucketBits;
inline constexpr unsigned kLzBucketWays = 4;

inline constexpr char kLzBadStepMessage[] = "Ungueltiges Woerterbuch-Suchraster.";
inline constexpr char kLzInputLimitMessage[] = "Woerterbuch-Eingabe ueberschreitet Limit.";
inline constexpr char kLzBadLengthMessage[] = "Ungueltige OXA-Delta-Laenge.";
inline constexpr char kLzBadDistanceMessage[] = "OXA-Delta-Verweis ausserhalb des Woerterbuchs.";

// The mixed 8 bytes at a position (value = those bytes little-endian); its
// low kLzBucketBits bits are the bucket, the bits above serve as a check tag.
inline std::uint64_t lzMix(std::uint64_t value) noexcept {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    return value;
}

// Bucket of the 8 bytes at a position (value = those bytes little-endian).
inline std::uint64_t lzBucketOf(std::uint64_t value) noexcept { return lzMix(value) & (kLzBucketCount - 1); }

// Streaming match finder of one pack stream: fed every block of the stream in
// order by encodeDictionaryBlock. Holds 16 MiB of history and 16 MiB of
// buckets, allocated once.
class Dictionary {
  public:
    struct Entry {
        std::uint64_t content = 0;          // the 8 bytes at the position
        std::uint64_t positionPlusOne = 0;  // 0 = empty
    };

    Dictionary();

    // Bytes fed so far: the absolute position of the next block's first byte.
    std::uint64_t position() const noexcept { return position_; }
    // How many bytes before position() the ring holds (at most 16 MiB).
    std::uint64_t fill() const noexcept { return fill_; }

    // The 8 bytes at absolute position p, little-endian, where block is the
    // block being encoded (it starts at position()). Every byte read must lie
    // in the ring's valid history or in block.
    std::uint64_t readU64(std::uint64_t p, std::span<const std::uint8_t> block) const noexcept;

    // Puts (8 bytes at p, p + 1) in front of p's bucket, dropping the oldest
    // entry; nothing happens when the newest entry is p already.
    void insert(std::uint64_t p, std::span<const std::uint8_t> block) noexcept;

    // The 4 entries of a bucket, newest first.
    const Entry* bucket(std::uint64_t index) const noexcept { return buckets_[index].entries; }

  private:
    friend FilteredBlock encodeDictionaryBlock(Dictionary&, const std::vector<std::uint8_t>&, const Tick&,
                                               bool, unsigned);

    std::uint8_t historyByte(std::uint64_t p, std::span<const std::uint8_t> block) const noexcept;

    std::vector<std::uint8_t> ring_;  // kLzWindowBytes, then a mirror of bytes 0..7
    // One bucket per cache line: a search touches one line.
    struct alignas(64) Bucket {
        Entry entries[kLzBucketWays];
    };
    std::vector<Bucket> buckets_;
    std::uint64_t position_ = 0;
    std::uint64_t fill_ = 0;
};

// Appends the literal token for count verbatim bytes (count >= 1): varint
// 2 * count, then the bytes. Shared by every token stream of this shape.
inline void appendLiteralToken(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::uint64_t count) {
    appendVarint(out, 2 * count);
    out.insert(out.end(), bytes, bytes + count);
}

// The one-shot encoder reserves its output at |data| + this many bytes, so
// that a caller can put a short header in front without a new allocation.
inline constexpr std::uint64_t kLzOutputSlackBytes = 32;

// Tokens that rebuild data, with matches into data itself and into the last
// min(|reference|, 16 MiB) bytes of reference. Never fails on its own.
FilteredBlock encodeReferenceLz(const std::vector<std::uint8_t>& data,
                                const std::vector<std::uint8_t>& reference, const Tick& tick);

// Tokens of one block of a stream, with matches into the dictionary's
// history; advances the dictionary by the block. step 1 or 4 (4 searches
// only every fourth position while nothing matches); lazy tries one position
// later before taking a match. Throws kLzBadStepMessage or
// kLzInputLimitMessage (block above 16 MiB, or position overflow).
FilteredBlock encodeDictionaryBlock(Dictionary& dictionary, const std::vector<std::uint8_t>& data,
                                    const Tick& tick, bool lazy, unsigned step);

// The last 16 MiB at most of previous followed by current[0, prefix), cut to
// its last 16 MiB. prefix must not exceed |current| (std::out_of_range).
std::vector<std::uint8_t> buildDictionaryWindow(const std::vector<std::uint8_t>& previous,
                                                const std::vector<std::uint8_t>& current,
                                                std::uint64_t prefix);

// Exactly decodedSize bytes from the token stream; matches may reach into the
// last min(|window|, 16 MiB) bytes of window. Throws kLzBadLengthMessage
// (also for decodedSize above kLzMaxDecodedBytes), kLzBadDistanceMessage, the
// truncation, trailing-data and varint messages.
std::vector<std::uint8_t> decodeDictionaryDelta(std::span<const std::uint8_t> stream,
                                                std::uint64_t decodedSize,
                                                std::span<const std::uint8_t> window, const Tick& tick);
inline std::vector<std::uint8_t> decodeDictionaryDelta(const std::vector<std::uint8_t>& stream,
                                                       std::uint64_t decodedSize,
                                                       const std::vector<std::uint8_t>& window,
                                                       const Tick& tick) {
    return decodeDictionaryDelta(std::span<const std::uint8_t>(stream), decodedSize,
                                 std::span<const std::uint8_t>(window), tick);
}

}  // namespace oxa::advanced

// Channel blocks of the special-stage records: one byte channel stored under
// the smallest of a fixed set of entropy coders (or as itself), in a block
// that names its coder and both sizes, and read back under a decoded-size
// budget that the record decoder sets.
#pragma once

#include <cstdint>
#include <vector>

#include "base/encoding.h"
#include "codecs/tick.h"

namespace oxa::special::impl {

// First byte of a channel block.
enum class ChannelMode : std::uint8_t {
    raw = 0,         // the channel bytes
    ansO0 = 1,       // order-0 rANS stream
    contextAns = 2,  // context rANS with 4 context bits
    oxa1 = 3,        // OXA-1 stream
    lz = 4,          // LZ payload: flag, u32 token length, tokens plain or order-0 rANS coded
};
inline constexpr std::uint8_t kMaxChannelMode = 4;

// Mode byte, u32 raw size, u32 payload size.
inline constexpr std::uint64_t kChannelHeadBytes = 9;
// Largest channel either side takes.
inline constexpr std::uint64_t kMaxChannelBytes = 4194304;
// Largest block or LZ payload the writer assembles.
inline constexpr std::uint64_t kMaxChannelBufferBytes = 8388608;
// Flag byte and u32 token stream length in front of the LZ tokens.
inline constexpr std::uint64_t kLzPayloadHeadBytes = 5;
// The token stream is at most this many bytes beyond twice the channel.
inline constexpr std::uint64_t kLzTokenSlackBytes = 16;
inline constexpr std::uint64_t kMaxLzTokenBytes = kMaxChannelBytes;
// Context bits of the context rANS trial and its decoder.
inline constexpr int kChannelContextBits = 4;

// Size thresholds of the trials: below them a coder cannot win.
inline constexpr std::uint64_t kMinAnsO0ChannelBytes = 16;
inline constexpr std::uint64_t kMinContextAnsChannelBytes = 256;
inline constexpr std::uint64_t kMinLzChannelBytes = 64;
inline constexpr std::uint64_t kMinOxa1ChannelBytes = 32;
inline constexpr std::uint64_t kMinLzTokensForAns = 16;

static_assert(kChannelHeadBytes + kMaxChannelBytes <= kMaxChannelBufferBytes);
static_assert(kLzPayloadHeadBytes + kMaxLzTokenBytes <= kMaxChannelBufferBytes);

inline constexpr char kChannelLimitMessage[] = "Spezialstufe: Kanallimit";
inline constexpr char kChannelHeadMessage[] = "Spezialstufe: ungueltiger Kanalkopf";
inline constexpr char kLzChannelLimitMessage[] = "Spezialstufe: LZ-Kanallimit";
inline constexpr char kLzLengthMessage[] = "Spezialstufe: LZ-Laenge";
inline constexpr char kBufferLimitMessage[] = "Spezialstufe: Pufferlimit";

// The state of one packChannel call: the best encoding so far, the channel it
// encodes and the mode of the best encoding.
struct CandidateContext {
    std::vector<std::uint8_t> best;
    const std::vector<std::uint8_t>* channel = nullptr;
    ChannelMode bestMode = ChannelMode::raw;
};

// The saving a candidate needs against the best so far while the thread's
// minimum-gain flag is set: max(32, n / 1000) for a channel of n bytes.
std::uint64_t requiredChannelGain(std::uint64_t channelBytes);

// Makes candidate the best encoding when it is not empty, strictly shorter
// than the best and, with the minimum-gain flag set, shorter by at least
// requiredChannelGain. The trials offer in the order ansO0, contextAns, lz,
// oxa1, so an equally short later candidate never replaces an earlier one.
void keepSmallerCandidate(CandidateContext& context, std::vector<std::uint8_t>&& candidate, ChannelMode mode);

// The channel block of channel (at most kMaxChannelBytes, else
// kChannelLimitMessage): the smallest of raw, order-0 rANS (16 bytes and
// more), context rANS (256 and more), LZ (allowLz, 64 and more) and OXA-1
// (allowOxa1, 32 and more). Cancelled from tick passes through.
std::vector<std::uint8_t> packChannel(const std::vector<std::uint8_t>& channel, bool allowOxa1,
                                      const advanced::Tick& tick, bool allowLz);

// Reads one channel block at the cursor and returns the channel; the cursor
// then stands behind the block. budget loses the channel's raw size; a block
// claiming more than is left is refused before its payload is read.
std::vector<std::uint8_t> unpackChannel(advanced::Cursor& cursor, std::uint64_t& budget, const advanced::Tick& tick);

// The next length bytes at the cursor as a new vector; the cursor advances.
// Fewer left: kTruncatedStreamMessage.
std::vector<std::uint8_t> readBlock(advanced::Cursor& cursor, std::uint64_t length);

}  // namespace oxa::special::impl

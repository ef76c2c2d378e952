// What every rANS coder shares: the scale and state bounds, frequency
// normalisation with its cost tables, the 64-bit reciprocal table used for
// the encoder's division, the per-symbol encoder and decoder records, the
// order-0 frequency table layout (u16 count, then symbol and u16 frequency)
// and the framing of a block's segments.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace oxa::advanced {

inline constexpr unsigned kAnsScaleBits = 12;
inline constexpr std::uint32_t kAnsScale = 1u << kAnsScaleBits;  // every table sums to this
inline constexpr std::uint32_t kAnsSlotMask = kAnsScale - 1;
// Between symbols a state lies in [kAnsStateLow, kAnsStateMax].
inline constexpr std::uint32_t kAnsStateLow = 1u << 23;
inline constexpr std::uint32_t kAnsStateMax = 0x7FFFFFFFu;
// A symbol of frequency f is coded from a state below f << kAnsEncodeShift.
inline constexpr unsigned kAnsEncodeShift = 23 - kAnsScaleBits + 8;
static_assert(kAnsEncodeShift == 19);
// Largest block any rANS coder accepts, and the tick interval of the loops.
inline constexpr std::uint64_t kAnsMaxBlockBytes = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kAnsTickInterval = 65536;
// A symbol never emits more than this many renormalisation bytes: from a
// state below 2^31 two shifts reach 2^15 < 2^19 = the bound for f = 1.
inline constexpr unsigned kAnsMaxBytesPerSymbol = 2;

using AnsCounts = std::array<std::uint32_t, 256>;
using AnsFrequencies = std::array<std::uint32_t, 256>;

// The three cost tables, indexed by a frequency 0..4096.
struct AnsCostTables {
    std::array<double, kAnsScale + 1> gain;        // log2(1/f + 1): raising f to f + 1
    std::array<double, kAnsScale + 1> loss;        // log2(f / (f - 1)): lowering f to f - 1
    std::array<double, kAnsScale + 1> codeLength;  // log2(4096 / f)
};
// Built once per process on first use; read-only afterwards.
const AnsCostTables& ansCostTables();

// Frequencies summing to 4096 for counts that sum to total (all zero when
// total is 0). Every counted symbol keeps at least 1. "ANS-Normalisierung
// fehlgeschlagen." when the sum cannot be brought down (counts that do not
// match total).
AnsFrequencies normalizeAnsFrequencies(const AnsCounts& counts, std::uint64_t total);

// The byte values whose count is not 0, ascending, into symbols; returns how
// many there are.
unsigned ansPresentSymbols(const std::uint32_t* counts, std::uint8_t* symbols);
// normalizeAnsFrequencies for a table whose counted symbols are the m listed
// ones (ascending, each count above 0, summing to total when the counts are
// sound): writes freq[s] of the listed symbols only, so that a caller that
// reads no other entry needs neither a cleared table nor a pass over all 256.
void normalizeAnsFrequenciesOf(const std::uint32_t* counts, std::uint64_t total, const std::uint8_t* symbols,
                               unsigned m, std::uint32_t* freq);

// Entry f holds floor(2^32 / f) for f = 1..4096, entry 0 is 0. Entry 1 is 2^32,
// which is why the entries are 64 bits wide.
const std::array<std::uint64_t, kAnsScale + 1>& ansReciprocals();

// floor(x / f) for a state x < 2^32 and 1 <= f <= 4096, through the reciprocal.
inline std::uint32_t ansQuotient(std::uint32_t x, std::uint32_t f, std::uint64_t reciprocal) {
    std::uint32_t q = static_cast<std::uint32_t>((std::uint64_t{x} * reciprocal) >> 32);
    if (x - q * f >= f) ++q;
    return q;
}

// value < limit ? ifBelow : otherwise, by a compare and a conditional move.
// The renormalisation's byte count is unpredictable on text, and GCC turns
// the plain conditional into a branch; the move keeps it off the state's
// critical path at one cycle.
inline std::uint32_t ansSelectBelow(std::uint32_t value, std::uint32_t limit, std::uint32_t ifBelow,
                                    std::uint32_t otherwise) {
#if defined(__x86_64__)
    asm("cmpl %[limit], %[value]\n\tcmovbl %[ifBelow], %[result]"
        : [result] "+r"(otherwise)
        : [value] "r"(value), [limit] "ri"(limit), [ifBelow] "r"(ifBelow)
        : "cc");
    return otherwise;
#else
    return value < limit ? ifBelow : otherwise;
#endif
}

// What the encoder needs of one symbol. The quotient floor(x / f) comes from
// one multiply and shift that are exact by construction for every state the
// encoder divides (x < 2^31), so no correction step sits on the state's
// chain: multiplier = floor(2^(31 + l) / f) + 1 with l = ceil(log2 f) leaves
// an error of multiplier * f - 2^(31 + l) in 1..2^l, too small to reach the
// next multiple of f.
struct AnsEncoderSymbol {
    std::uint64_t multiplier = 0;
    std::uint32_t cum = 0;
    std::uint32_t stateLimit = 0;    // freq << kAnsEncodeShift: one byte out from here
    std::uint32_t twoByteLimit = 0;  // freq << (kAnsEncodeShift + 8), at most 2^32 - 1: two bytes
    std::uint16_t complement = 0;    // kAnsScale - freq
    std::uint8_t shift = 0;          // 31 + l
};
using AnsEncoderTable = std::array<AnsEncoderSymbol, 256>;
// The exact quotient's bound on x.
inline constexpr unsigned kAnsQuotientBits = 31;
// The record of a frequency 1..4096 at cumulative frequency cum (an empty
// record for 0). Inline: the context coder makes one per pair of a block.
inline AnsEncoderSymbol makeAnsEncoderSymbol(std::uint32_t freq, std::uint32_t cum) {
    AnsEncoderSymbol e;
    if (freq == 0) return e;
    // l = ceil(log2 freq): the smallest with 2^l >= freq.
    const unsigned l = static_cast<unsigned>(std::bit_width(freq - 1));
    e.shift = static_cast<std::uint8_t>(kAnsQuotientBits + l);
    e.multiplier = (std::uint64_t{1} << e.shift) / freq + 1;
    e.cum = cum;
    e.stateLimit = freq << kAnsEncodeShift;
    e.twoByteLimit = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{freq} << (kAnsEncodeShift + 8), 0xFFFFFFFFu));
    e.complement = static_cast<std::uint16_t>(kAnsScale - freq);
    return e;
}
AnsEncoderTable makeAnsEncoderTable(const AnsFrequencies& freq);

// Codes one symbol into state x; renormalisation bytes are written downwards
// in front of out (so the last emitted byte ends up first). Returns the state.
// No branch on the byte count, which text makes unpredictable: both candidate
// bytes are stored and out moves by the count, and the shifted state is
// picked by conditional moves. Needs kAnsMaxBytesPerSymbol writable bytes
// below the final out; a byte stored but not counted is overwritten by the
// next symbol's bytes or lies outside the result. The new state is
// floor(x / f) * 4096 + x mod f + cum, formed as x + cum + q * (4096 - f).
inline std::uint32_t ansEncodeSymbol(std::uint32_t x, const AnsEncoderSymbol& s, std::uint8_t*& out) {
    // out[-2] = x >> 8, out[-1] = x as one 16-bit store.
    const std::uint16_t lowBytes = __builtin_bswap16(static_cast<std::uint16_t>(x));
    std::memcpy(out - 2, &lowBytes, 2);
    out -= std::uint32_t{x >= s.stateLimit} + std::uint32_t{x >= s.twoByteLimit};
    x = ansSelectBelow(x, s.stateLimit, x, ansSelectBelow(x, s.twoByteLimit, x >> 8, x >> 16));
    const std::uint32_t q = static_cast<std::uint32_t>((x * s.multiplier) >> s.shift);
    return x + s.cum + q * s.complement;
}

// Decoder record of one slot: the symbol, its frequency and j - cum(symbol),
// so that the next state is (x >> 12) * freq + bias.
struct AnsDecoderSlots {
    std::array<std::uint8_t, kAnsScale> symbol;
    std::array<std::uint16_t, kAnsScale> freq;
    std::array<std::uint16_t, kAnsScale> bias;
};
// freq must sum to 4096.
void buildAnsDecoderSlots(const AnsFrequencies& freq, AnsDecoderSlots& slots);
// The plain slot table: slot j holds the symbol whose cumulative range holds j.
void buildAnsSlotTable(const AnsFrequencies& freq, std::uint8_t* slots);

// Exclusive prefix sums over byte values.
AnsFrequencies ansCumulative(const AnsFrequencies& freq);

// Order-0 table layout shared by the order-0 stream and the lane segments.
inline constexpr std::size_t kAnsTableEntryBytes = 3;
std::size_t ansTableBytes(const AnsFrequencies& freq);
void appendAnsTable(std::vector<std::uint8_t>& out, const AnsFrequencies& freq);

// The coder's texts for a bad table; truncation always gives the common text.
struct AnsTableMessages {
    const char* symbolCount;  // count outside 1..256
    const char* frequencies;  // symbol not ascending, 0, or above what is left of 4096
    const char* sum;          // sum not 4096
};
// Reads a table from bytes[0..size) and returns the bytes it took; checks in
// the order: count present, count range, per entry present and valid, sum.
std::size_t readAnsTable(const std::uint8_t* bytes, std::size_t size, const AnsTableMessages& messages,
                         AnsFrequencies& freq);

// A segment of a segmented block: mode byte (stored or coded), u32 stored
// length, then that many payload bytes.
inline constexpr std::uint8_t kAnsSegmentStored = 0;
inline constexpr std::uint8_t kAnsSegmentCoded = 1;
inline constexpr std::size_t kAnsSegmentHeadBytes = 5;
void appendAnsSegment(std::vector<std::uint8_t>& out, std::uint8_t mode,
                      std::span<const std::uint8_t> payload);

struct AnsSegmentHead {
    bool coded;
    std::uint32_t storedBytes;
};
// Reads the head at pos of a segment that decodes to rawBytes (1..2^32 - 1)
// and moves pos to its payload. A stored segment holds exactly rawBytes, a
// coded one 1..rawBytes - 1; anything else throws badHead. A missing head
// or payload throws the common truncation text.
AnsSegmentHead readAnsSegmentHead(std::span<const std::uint8_t> stream, std::size_t& pos,
                                  std::uint64_t rawBytes, const char* badHead);

}  // namespace oxa::advanced

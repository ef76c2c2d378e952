// "ANS-O0" encoder and decoder. One state codes the whole block, so each
// symbol's step waits on the previous one; the steps keep that chain short:
// the renormalisation's byte count is decided beside the multiply, never
// after it, and no bounds check runs inside a block.
#include "codecs/rans_order0.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/encoding.h"
#include "codecs/rans_order0_slots.h"

namespace oxa::advanced {

namespace {

constexpr char kBadOutputSize[] = "Ungueltige ANS-Ausgabegroesse.";
constexpr char kBadInitialState[] = "Ungueltiger ANS-Anfangszustand.";
constexpr char kBadFinalState[] = "ANS-Endzustand stimmt nicht.";
constexpr AnsTableMessages kTableMessages{"Ungueltige ANS-Tabelle.", "Beschaedigte ANS-Frequenzen.",
                                          "ANS-Frequenzsumme stimmt nicht."};
constexpr std::size_t kStateBytes = 4;
// Below this many steps an unchecked run costs more to set up than it saves.
constexpr std::uint64_t kMinUncheckedRun = 16;

// Counts with four interleaved histograms, so that runs of one byte value do
// not serialise on one counter.
void countBytes(std::span<const std::uint8_t> input, AnsCounts& counts, const Tick& tick) {
    std::array<std::array<std::uint32_t, 256>, 4> partial{};
    const std::uint8_t* p = input.data();
    const std::size_t n = input.size();
    for (std::size_t chunk = 0; chunk < n; chunk += kAnsTickInterval) {
        callTick(tick);
        const std::size_t end = std::min<std::size_t>(n, chunk + kAnsTickInterval);
        std::size_t i = chunk;
        for (; end - i >= 4; i += 4) {
            ++partial[0][p[i]];
            ++partial[1][p[i + 1]];
            ++partial[2][p[i + 2]];
            ++partial[3][p[i + 3]];
        }
        for (; i < end; ++i) ++partial[0][p[i]];
    }
    for (unsigned s = 0; s < 256; ++s)
        counts[s] = partial[0][s] + partial[1][s] + partial[2][s] + partial[3][s];
}

// The emitted byte count predicted from the code lengths, with a margin for
// rounding: a step moves the state off its ideal by at most a factor
// 1 +- 2^-11, and so does the truncation of each emitted byte, together at
// most 0.00022 bytes a symbol, under a quarter of n / 1024. The 64 cover the final
// state and the two bytes the branch-free step stores below its last one.
// The encoder still checks its room.
std::size_t predictedEmittedBytes(const AnsCounts& counts, const AnsFrequencies& freq,
                                  const std::uint8_t* symbols, unsigned m, std::size_t n) {
    const AnsCostTables& costs = ansCostTables();
    double bits = 0;
    for (unsigned k = 0; k < m; ++k)
        bits += static_cast<double>(counts[symbols[k]]) * costs.codeLength[freq[symbols[k]]];
    return static_cast<std::size_t>(bits / 8) + n / 1024 + 64;
}

// One compare and two conditional moves: value < limit ? (a, b) = (ifBelowA,
// ifBelowB). The byte counts of both coders' steps are unpredictable on
// text, and GCC turns the plain conditionals into branches.
template <typename T>
inline void moveBothIfBelow(std::uint32_t value, std::uint32_t limit, T ifBelowA, T& a, T ifBelowB, T& b) {
#if defined(__x86_64__)
    asm("cmpl %[limit], %[value]\n\tcmovb %[ifBelowA], %[a]\n\tcmovb %[ifBelowB], %[b]"
        : [a] "+r"(a), [b] "+r"(b)
        : [value] "r"(value), [limit] "rm"(limit), [ifBelowA] "r"(ifBelowA), [ifBelowB] "r"(ifBelowB)
        : "cc");
#else
    if (value < limit) {
        a = ifBelowA;
        b = ifBelowB;
    }
#endif
}

// value >= limit ? (a, b) = (ifAtLeastA, ifAtLeastB), as above.
template <typename T>
inline void moveBothIfAtLeast(std::uint32_t value, std::uint32_t limit, T ifAtLeastA, T& a, T ifAtLeastB,
                              T& b) {
#if defined(__x86_64__)
    asm("cmpl %[limit], %[value]\n\tcmovae %[ifAtLeastA], %[a]\n\tcmovae %[ifAtLeastB], %[b]"
        : [a] "+r"(a), [b] "+r"(b)
        : [value] "r"(value), [limit] "rm"(limit), [ifAtLeastA] "r"(ifAtLeastA), [ifAtLeastB] "r"(ifAtLeastB)
        : "cc");
#else
    if (value >= limit) {
        a = ifAtLeastA;
        b = ifAtLeastB;
    }
#endif
}

// Codes one symbol into state x < 2^31; renormalisation bytes are written
// downwards in front of out. Both low bytes of x are stored and out moves by
// the count n (a byte stored but not counted is overwritten by the next
// symbol's or lies outside the result), so kAnsMaxBytesPerSymbol bytes below
// out must be writable. The quotient is taken of x itself, not of x >> 8n:
// floor(floor(x / f) / 2^8n) = floor((x >> 8n) / f), and the multiplier is
// exact for every x < 2^31, so the 8n joins the quotient's shift and the
// multiply starts without waiting for the renormalisation's compares. The
// new state is floor(x' / f) * 4096 + x' mod f + cum with x' = x >> 8n,
// formed as x' + cum + q * (4096 - f).
static_assert(std::uint64_t{kAnsStateMax} < (std::uint64_t{1} << kAnsQuotientBits));

// The encoder's record of one symbol, laid out for the step: 32 bytes so that
// its address is one shift of the byte, the three quotient shifts stored
// rather than added per symbol.
struct alignas(32) EncodeSymbol {
    std::uint64_t multiplier;
    std::uint32_t cum;
    std::uint32_t oneByteFrom;   // freq << 19
    std::uint32_t twoBytesFrom;  // freq << 27, at most 2^32 - 1
    std::uint32_t complement;    // 4096 - freq
    std::uint8_t shift[3];       // quotient shift after 0, 1 and 2 bytes
    std::uint32_t codeLength;    // log2(4096 / freq) in units of 2^-16 bits, rounded down
};
static_assert(sizeof(EncodeSymbol) == 32);
using EncodeTable = std::array<EncodeSymbol, 256>;

constexpr double kCodeLengthUnits = 65536;

// Records of the m counted symbols only: the encoder reads no other.
void buildEncodeTable(const AnsFrequencies& freq, const std::uint8_t* symbols, unsigned m,
                      EncodeTable& table) {
    const AnsCostTables& costs = ansCostTables();
    std::uint32_t cum = 0;
    for (unsigned k = 0; k < m; ++k) {
        const unsigned s = symbols[k];
        const AnsEncoderSymbol e = makeAnsEncoderSymbol(freq[s], cum);
        cum += freq[s];
        table[s] = {
            e.multiplier,
            e.cum,
            e.stateLimit,
            e.twoByteLimit,
            e.complement,
            {e.shift, static_cast<std::uint8_t>(e.shift + 8), static_cast<std::uint8_t>(e.shift + 16)},
            static_cast<std::uint32_t>(costs.codeLength[freq[s]] * kCodeLengthUnits)};
    }
}

// The table in the layout of appendAnsTable, from the counted symbols, at
// out (2 + 3m bytes).
void writeTableOf(std::uint8_t* out, const AnsFrequencies& freq, const std::uint8_t* symbols, unsigned m) {
    storeLE(out, m, 2);
    for (unsigned k = 0; k < m; ++k) {
        std::uint8_t* const entry = out + 2 + kAnsTableEntryBytes * k;
        entry[0] = symbols[k];
        storeLE(entry + 1, freq[symbols[k]], 2);
    }
}

// How far below its ideal a stream can end, in bits per symbol. From a
// state in [2^23, 2^31) the renormalisation keeps x' = x >> 8n >= f * 2^11,
// so x < (x' + 1) 256^n loses at most log2(1 + 2^-11), and the step's
// floor(x' / f) * 4096 >= (4096 / f) x' (1 - 2^-11) at most
// -log2(1 - 2^-11): together 0.0014089 bits.
constexpr double kStepLossBits = 0.0015;

// A lower bound of the final stream's length while i symbols are still to
// be coded: log2 of the state plus 8 bits per emitted byte grows by at least
// each symbol's code length less the step loss, and ends below 31 + 8 bits
// per emitted byte.
double streamLowerBound(std::size_t prefixBytes, std::size_t emitted, std::uint32_t x,
                        std::uint64_t codeLengthToGo, std::size_t i) {
    const double bitsToGo = static_cast<double>(codeLengthToGo) / kCodeLengthUnits;
    return static_cast<double>(prefixBytes + emitted) +
           (std::log2(static_cast<double>(x)) - 31 + bitsToGo - kStepLossBits * static_cast<double>(i)) / 8;
}

inline std::uint32_t encodeStep(std::uint32_t x, const EncodeSymbol& s, std::uint8_t*& out) {
    const std::uint16_t lowBytes = __builtin_bswap16(static_cast<std::uint16_t>(x));
    std::memcpy(out - 2, &lowBytes, 2);
    const std::uint32_t plainShift = s.shift[0];
    std::uint32_t shift = plainShift;
    std::uint32_t shifted = x;
    moveBothIfAtLeast(x, s.oneByteFrom, std::uint32_t{s.shift[1]}, shift, x >> 8, shifted);
    moveBothIfAtLeast(x, s.twoBytesFrom, std::uint32_t{s.shift[2]}, shift, x >> 16, shifted);
    out -= (shift - plainShift) >> 3;
    const std::uint32_t q = static_cast<std::uint32_t>((std::uint64_t{x} * s.multiplier) >> shift);
    return shifted + s.cum + q * s.complement;
}

// The unchecked decoder's state: x and its slot x & 0xFFF, carried apart so
// that the slot can come straight out of the step's last value.
struct DecodeState {
    std::uint32_t x;
    std::uint64_t slot;
};

// Shift and field for the step's final value z = (y << 16) | next two bytes:
// x = z >> (16 - 8n), its slot the 12 bits from there. The low byte is the
// shift; the field length (12 bits) sits at bit 8, where a shift ignores it
// and a bit-field extract reads it.
constexpr std::uint64_t kSlotField = std::uint64_t{kAnsScaleBits} << 8;
constexpr std::uint64_t kNoByte = 16 | kSlotField;
constexpr std::uint64_t kOneByte = 8 | kSlotField;
constexpr std::uint64_t kTwoBytes = 0 | kSlotField;

// Decodes one symbol into *out; p must have kAnsMaxBytesPerSymbol bytes left,
// both of which are loaded. The byte count n comes from the slot's bounds,
// compared while the multiply runs; the product is formed 16 bits up, with
// the bias and the next two bytes below it, and one shift by 16 - 8n gives
// the next state. The state's chain is the slot's loads (5 cycles), the
// multiply (3), an add and the slot's extraction from z: one bit-field
// extract where the CPU has it (kBitFieldExtract), else a shift and a mask.
template <bool kBitFieldExtract>
inline DecodeState decodeStep(DecodeState state, const AnsO0Slots& slots, const std::uint8_t*& p,
                              std::uint8_t* out) {
    // Each load takes the slot as its own index: GCC otherwise forms the
    // record's address once with an extra add on the chain.
    std::uint64_t forFreq = state.slot;
    std::uint64_t forBias = state.slot;
    asm("" : "+r"(forFreq), "+r"(forBias));
    const std::uint32_t oneByteBelow = slots.slot[state.slot].oneByteBelow;
    *out = static_cast<std::uint8_t>(oneByteBelow);
    const std::uint32_t xs = state.x >> kAnsScaleBits;
    const std::uint64_t product = (std::uint64_t{xs} << 16) * slots.slot[forFreq].freq;
    const std::uint64_t below =
        std::uint64_t{slots.slot[forBias].bias} << 16 | std::uint32_t{p[0]} << 8 | p[1];
    std::uint64_t control = kNoByte;
    std::uint64_t advance = 0;
    moveBothIfBelow<std::uint64_t>(state.x | kAnsSlotMask, oneByteBelow, kOneByte, control, 1, advance);
    moveBothIfBelow<std::uint64_t>(xs, slots.twoBytesBelow[state.slot], kTwoBytes, control, 2, advance);
    const std::uint64_t z = product + below;
    p += advance;
    const std::uint32_t x = static_cast<std::uint32_t>(z >> (control & 63));
#if defined(__x86_64__)
    if constexpr (kBitFieldExtract) {
        std::uint64_t slot;
        asm("bextr %[control], %[z], %[slot]" : [slot] "=r"(slot) : [z] "r"(z), [control] "r"(control));
        return {x, slot};
    }
#endif
    return {x, x & kAnsSlotMask};
}

// Runs count steps from state x, none of which may run out of bytes.
template <bool kBitFieldExtract>
void decodeUnchecked(std::uint32_t& x, const AnsO0Slots& slots, const std::uint8_t*& p, std::uint8_t* out,
                     std::uint64_t count) {
    DecodeState state{x, x & kAnsSlotMask};
    for (std::uint64_t k = 0; k < count; ++k) state = decodeStep<kBitFieldExtract>(state, slots, p, out + k);
    x = state.x;
}

bool hasBitFieldExtract() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") != 0;
#else
    return false;
#endif
}

// Moves the emitted bytes [out, end of stream) to the end of a stream with at
// least `needed` more bytes of room above the prefix; returns the new out.
std::uint8_t* growDownwards(std::vector<std::uint8_t>& stream, const std::uint8_t* out,
                            std::size_t prefixBytes, std::size_t needed) {
    const std::size_t emitted = static_cast<std::size_t>(stream.data() + stream.size() - out);
    std::vector<std::uint8_t> larger(prefixBytes + emitted + std::max(needed, emitted));
    std::uint8_t* const newOut = larger.data() + larger.size() - emitted;
    std::memcpy(newOut, out, emitted);
    stream.swap(larger);
    return newOut;
}

}  // namespace

namespace detail {

std::vector<std::uint8_t> encodeAnsO0WithRoom(std::span<const std::uint8_t> input,
                                              std::optional<std::size_t> initialRoomBytes, const Tick& tick) {
    return encodeAnsO0Limited(input, initialRoomBytes, std::nullopt, tick);
}

std::vector<std::uint8_t> encodeAnsO0Limited(std::span<const std::uint8_t> input,
                                             std::optional<std::size_t> initialRoomBytes,
                                             std::optional<std::size_t> limit, const Tick& tick) {
    const std::size_t n = input.size();
    if (n == 0) return {};
    AnsCounts counts{};
    countBytes(input, counts, tick);
    std::uint8_t symbols[256];
    const unsigned m = ansPresentSymbols(counts.data(), symbols);
    AnsFrequencies freq{};
    normalizeAnsFrequenciesOf(counts.data(), n, symbols, m, freq.data());
    // Only the counted symbols' records are written and read.
    EncodeTable records;
    EncodeTable* const table = &records;
    buildEncodeTable(freq, symbols, m, *table);

    // The stream is table, state, then the emitted bytes in reverse order of
    // emission. They are written downwards from the end of the stream itself,
    // sized by the coded length the table predicts, and moved down once
    // behind the state: one buffer of about the coded size instead of a
    // scratch area of twice the input and a copy.
    const std::size_t tableBytes = 2 + kAnsTableEntryBytes * m;
    const std::size_t prefixBytes = tableBytes + kStateBytes;
    std::uint32_t x = kAnsStateLow;
    // With a limit: the code lengths of the symbols still to code, and the
    // bound checked before the stream is made and before every stretch of
    // symbols between ticks.
    std::uint64_t codeLengthToGo = 0;
    if (limit) {
        for (unsigned k = 0; k < m; ++k)
            codeLengthToGo += std::uint64_t{counts[symbols[k]]} * (*table)[symbols[k]].codeLength;
        if (streamLowerBound(prefixBytes, 0, x, codeLengthToGo, n) >= static_cast<double>(*limit)) return {};
    }
    std::vector<std::uint8_t> stream(
        prefixBytes + initialRoomBytes.value_or(predictedEmittedBytes(counts, freq, symbols, m, n)));
    std::uint8_t* out = stream.data() + stream.size();
    const std::uint8_t* p = input.data();
    std::size_t i = n;
    while (i > 0) {
        // Position i - 1 with i symbols still to code: the tick runs when i is
        // a multiple of the interval.
        const std::size_t stop = (i - 1) / kAnsTickInterval * kAnsTickInterval;
        if (i % kAnsTickInterval == 0) callTick(tick);
        if (limit) {
            const std::size_t emitted = static_cast<std::size_t>(stream.data() + stream.size() - out);
            if (streamLowerBound(prefixBytes, emitted, x, codeLengthToGo, i) >= static_cast<double>(*limit))
                return {};
            for (std::size_t k = stop; k < i; ++k) codeLengthToGo -= (*table)[p[k]].codeLength;
        }
        while (i > stop) {
            // A step stores at most two bytes below out, so this many steps
            // fit above the prefix without a check.
            const std::size_t room = static_cast<std::size_t>(out - (stream.data() + prefixBytes));
            if (room < kAnsMaxBytesPerSymbol) {
                out = growDownwards(stream, out, prefixBytes, kAnsMaxBytesPerSymbol * (i - stop));
                continue;
            }
            const std::size_t runEnd = i - std::min(room / kAnsMaxBytesPerSymbol, i - stop);
            for (; i > runEnd; --i) x = encodeStep(x, (*table)[p[i - 1]], out);
        }
    }

    const std::size_t coded = static_cast<std::size_t>(stream.data() + stream.size() - out);
    writeTableOf(stream.data(), freq, symbols, m);
    storeLE(stream.data() + tableBytes, x, kStateBytes);
    std::memmove(stream.data() + prefixBytes, out, coded);
    stream.resize(prefixBytes + coded);
    if (limit && stream.size() >= *limit) return {};
    return stream;
}

}  // namespace detail

std::vector<std::uint8_t> encodeAnsO0(std::span<const std::uint8_t> input, const Tick& tick) {
    return detail::encodeAnsO0WithRoom(input, std::nullopt, tick);
}

std::vector<std::uint8_t> encodeAnsO0Below(std::span<const std::uint8_t> input, std::size_t limit,
                                           const Tick& tick) {
    return detail::encodeAnsO0Limited(input, std::nullopt, limit, tick);
}

namespace detail {

bool ansO0BitFieldExtractAvailable() {
    static const bool available = hasBitFieldExtract();
    return available;
}

void decodeAnsO0IntoUsing(bool bitFieldExtract, std::span<const std::uint8_t> stream,
                          std::span<std::uint8_t> output, const Tick& tick) {
    const std::uint64_t size = output.size();
    if (size < 1 || size > kAnsMaxBlockBytes) throw std::runtime_error(kBadOutputSize);
    AnsFrequencies freq;
    const std::size_t tableBytes = readAnsTable(stream.data(), stream.size(), kTableMessages, freq);
    if (stream.size() - tableBytes < kStateBytes) throw std::runtime_error(kTruncatedStreamMessage);
    std::uint32_t x = static_cast<std::uint32_t>(loadLE(stream.data() + tableBytes, kStateBytes));
    if (x < kAnsStateLow || x > kAnsStateMax) throw std::runtime_error(kBadInitialState);

    auto slots = std::make_unique<AnsO0Slots>();
    buildAnsO0Slots(freq, *slots);

    const std::uint8_t* p = stream.data() + tableBytes + kStateBytes;
    const std::uint8_t* const end = stream.data() + stream.size();
    std::uint8_t* const out = output.data();
    for (std::uint64_t chunk = 0; chunk < size; chunk += kAnsTickInterval) {
        callTick(tick);
        const std::uint64_t chunkEnd = std::min<std::uint64_t>(size, chunk + kAnsTickInterval);
        std::uint64_t k = chunk;
        // Runs of steps that cannot run out of bytes even if each takes the
        // most: no check inside. They shrink towards the stream's end, where
        // the checked steps take over.
        for (;;) {
            const std::uint64_t unchecked = std::min<std::uint64_t>(
                chunkEnd - k, static_cast<std::uint64_t>(end - p) / kAnsMaxBytesPerSymbol);
            if (unchecked < kMinUncheckedRun) break;
            if (bitFieldExtract)
                decodeUnchecked<true>(x, *slots, p, out + k, unchecked);
            else
                decodeUnchecked<false>(x, *slots, p, out + k, unchecked);
            k += unchecked;
            assert(end - p >= 0);
        }
        for (; k < chunkEnd; ++k) {
            const AnsO0Slot& e = slots->slot[x & kAnsSlotMask];
            out[k] = static_cast<std::uint8_t>(e.oneByteBelow);
            x = (x >> kAnsScaleBits) * e.freq + e.bias;
            while (x < kAnsStateLow) {
                if (p == end) throw std::runtime_error(kTruncatedStreamMessage);
                x = (x << 8) | *p++;
            }
        }
    }
    if (x != kAnsStateLow) throw std::runtime_error(kBadFinalState);
    if (p != end) throw std::runtime_error(kTrailingStreamDataMessage);
}

}  // namespace detail

void decodeAnsO0Into(std::span<const std::uint8_t> stream, std::span<std::uint8_t> output, const Tick& tick) {
    detail::decodeAnsO0IntoUsing(detail::ansO0BitFieldExtractAvailable(), stream, output, tick);
}

std::vector<std::uint8_t> decodeAnsO0(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                      const Tick& tick) {
    if (decodedSize < 1 || decodedSize > kAnsMaxBlockBytes) throw std::runtime_error(kBadOutputSize);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(decodedSize));
    decodeAnsO0Into(stream, out, tick);
    return out;
}

}  // namespace oxa::advanced

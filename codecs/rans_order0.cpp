// "ANS-O0" encoder and decoder. One state codes the whole block, so each
// symbol's lookup waits on the previous one; the loops keep that chain short
// (one table load, one multiply, branch-free renormalisation).
#include "codecs/rans_order0.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/encoding.h"

namespace oxa::advanced {

namespace {

constexpr char kBadOutputSize[] = "Ungueltige ANS-Ausgabegroesse.";
constexpr char kBadInitialState[] = "Ungueltiger ANS-Anfangszustand.";
constexpr char kBadFinalState[] = "ANS-Endzustand stimmt nicht.";
constexpr AnsTableMessages kTableMessages{"Ungueltige ANS-Tabelle.", "Beschaedigte ANS-Frequenzen.",
                                          "ANS-Frequenzsumme stimmt nicht."};
constexpr std::size_t kStateBytes = 4;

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
std::size_t predictedEmittedBytes(const AnsCounts& counts, const AnsFrequencies& freq, std::size_t n) {
    const AnsCostTables& costs = ansCostTables();
    double bits = 0;
    for (unsigned s = 0; s < 256; ++s)
        if (counts[s] != 0) bits += static_cast<double>(counts[s]) * costs.codeLength[freq[s]];
    return static_cast<std::size_t>(bits / 8) + n / 1024 + 64;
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
    const std::size_t n = input.size();
    if (n == 0) return {};
    AnsCounts counts{};
    countBytes(input, counts, tick);
    const AnsFrequencies freq = normalizeAnsFrequencies(counts, n);
    const AnsEncoderTable table = makeAnsEncoderTable(freq);

    // The stream is table, state, then the emitted bytes in reverse order of
    // emission. They are written downwards from the end of the stream itself,
    // sized by the coded length the table predicts, and moved down once
    // behind the state: one buffer of about the coded size instead of a
    // scratch area of twice the input and a copy.
    std::vector<std::uint8_t> header;
    appendAnsTable(header, freq);
    const std::size_t prefixBytes = header.size() + kStateBytes;
    std::vector<std::uint8_t> stream(prefixBytes +
                                     initialRoomBytes.value_or(predictedEmittedBytes(counts, freq, n)));
    std::uint8_t* out = stream.data() + stream.size();
    std::uint32_t x = kAnsStateLow;
    const std::uint8_t* p = input.data();
    std::size_t i = n;
    while (i > 0) {
        // Position i - 1 with i symbols still to code: the tick runs when i is
        // a multiple of the interval.
        const std::size_t stop = (i - 1) / kAnsTickInterval * kAnsTickInterval;
        if (i % kAnsTickInterval == 0) callTick(tick);
        while (i > stop) {
            // A step stores at most two bytes below out, so this many steps
            // fit above the prefix without a check.
            const std::size_t room = static_cast<std::size_t>(out - (stream.data() + prefixBytes));
            if (room < kAnsMaxBytesPerSymbol) {
                out = growDownwards(stream, out, prefixBytes, kAnsMaxBytesPerSymbol * (i - stop));
                continue;
            }
            const std::size_t runEnd = i - std::min(room / kAnsMaxBytesPerSymbol, i - stop);
            for (; i > runEnd; --i) x = ansEncodeSymbol(x, table[p[i - 1]], out);
        }
    }

    const std::size_t coded = static_cast<std::size_t>(stream.data() + stream.size() - out);
    std::memcpy(stream.data(), header.data(), header.size());
    storeLE(stream.data() + header.size(), x, kStateBytes);
    std::memmove(stream.data() + prefixBytes, out, coded);
    stream.resize(prefixBytes + coded);
    return stream;
}

}  // namespace detail

std::vector<std::uint8_t> encodeAnsO0(std::span<const std::uint8_t> input, const Tick& tick) {
    return detail::encodeAnsO0WithRoom(input, std::nullopt, tick);
}

void decodeAnsO0Into(std::span<const std::uint8_t> stream, std::span<std::uint8_t> output, const Tick& tick) {
    const std::uint64_t size = output.size();
    if (size < 1 || size > kAnsMaxBlockBytes) throw std::runtime_error(kBadOutputSize);
    AnsFrequencies freq;
    const std::size_t tableBytes = readAnsTable(stream.data(), stream.size(), kTableMessages, freq);
    if (stream.size() - tableBytes < kStateBytes) throw std::runtime_error(kTruncatedStreamMessage);
    std::uint32_t x = static_cast<std::uint32_t>(loadLE(stream.data() + tableBytes, kStateBytes));
    if (x < kAnsStateLow || x > kAnsStateMax) throw std::runtime_error(kBadInitialState);

    auto slots = std::make_unique<AnsDecoderSlots>();
    buildAnsDecoderSlots(freq, *slots);
    const std::uint8_t* const symbol = slots->symbol.data();
    const std::uint16_t* const freqOf = slots->freq.data();
    const std::uint16_t* const biasOf = slots->bias.data();

    const std::uint8_t* p = stream.data() + tableBytes + kStateBytes;
    const std::uint8_t* const end = stream.data() + stream.size();
    std::uint8_t* out = output.data();
    for (std::uint64_t chunk = 0; chunk < size; chunk += kAnsTickInterval) {
        callTick(tick);
        const std::uint64_t chunkEnd = std::min<std::uint64_t>(size, chunk + kAnsTickInterval);
        std::uint64_t k = chunk;
        // Fast loop: a symbol takes at most two bytes, so with two left it may
        // read both unconditionally and keep the ones it needs.
        for (; k < chunkEnd && end - p >= static_cast<std::ptrdiff_t>(kAnsMaxBytesPerSymbol); ++k) {
            const std::uint32_t j = x & kAnsSlotMask;
            out[k] = symbol[j];
            const std::uint32_t y = (x >> kAnsScaleBits) * freqOf[j] + biasOf[j];
            // After a symbol y >= 2^11: below 2^15 it needs two bytes, below
            // 2^23 one. All three candidates are formed beside the compares
            // and picked by two conditional moves.
            const std::uint32_t withOne = (y << 8) | p[0];
            const std::uint32_t withTwo = (y << 16) | (std::uint32_t{p[0]} << 8) | p[1];
            x = ansSelectBelow(y, kAnsStateLow >> 8, withTwo, ansSelectBelow(y, kAnsStateLow, withOne, y));
            p += std::uint32_t{y < kAnsStateLow} + std::uint32_t{y < (kAnsStateLow >> 8)};
        }
        for (; k < chunkEnd; ++k) {
            const std::uint32_t j = x & kAnsSlotMask;
            out[k] = symbol[j];
            x = (x >> kAnsScaleBits) * freqOf[j] + biasOf[j];
            while (x < kAnsStateLow) {
                if (p == end) throw std::runtime_error(kTruncatedStreamMessage);
                x = (x << 8) | *p++;
            }
        }
    }
    if (x != kAnsStateLow) throw std::runtime_error(kBadFinalState);
    if (p != end) throw std::runtime_error(kTrailingStreamDataMessage);
}

std::vector<std::uint8_t> decodeAnsO0(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                      const Tick& tick) {
    if (decodedSize < 1 || decodedSize > kAnsMaxBlockBytes) throw std::runtime_error(kBadOutputSize);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(decodedSize));
    decodeAnsO0Into(stream, out, tick);
    return out;
}

}  // namespace oxa::advanced

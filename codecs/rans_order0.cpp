// "ANS-O0" encoder and decoder. One state codes the whole block, so each
// symbol's lookup waits on the previous one; the loops keep that chain short
// (one table load, one multiply, branch-free renormalisation).
#include "codecs/rans_order0.h"

#include <cstring>
#include <memory>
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
    for (unsigned s = 0; s < 256; ++s) counts[s] = partial[0][s] + partial[1][s] + partial[2][s] + partial[3][s];
}

}  // namespace

std::vector<std::uint8_t> encodeAnsO0(std::span<const std::uint8_t> input, const Tick& tick) {
    const std::size_t n = input.size();
    if (n == 0) return {};
    AnsCounts counts{};
    countBytes(input, counts, tick);
    const AnsFrequencies freq = normalizeAnsFrequencies(counts, n);
    const AnsEncoderTable table = makeAnsEncoderTable(freq);

    // Emitted bytes are written downwards from the end, which stores them in
    // reverse order of emission.
    // The branch-free step may store two bytes below its last one.
    const std::size_t capacity = kAnsMaxBytesPerSymbol * n + kAnsMaxBytesPerSymbol;
    std::unique_ptr<std::uint8_t[]> emitted(new std::uint8_t[capacity]);
    std::uint8_t* const end = emitted.get() + capacity;
    std::uint8_t* out = end;
    std::uint32_t x = kAnsStateLow;
    const std::uint8_t* p = input.data();
    std::size_t i = n;
    while (i > 0) {
        // Position i - 1 with i symbols still to code: the tick runs when i is
        // a multiple of the interval.
        const std::size_t stop = (i - 1) / kAnsTickInterval * kAnsTickInterval;
        if (i % kAnsTickInterval == 0) callTick(tick);
        for (; i > stop; --i) x = ansEncodeSymbol(x, table[p[i - 1]], out);
    }

    const std::size_t coded = static_cast<std::size_t>(end - out);
    std::vector<std::uint8_t> stream;
    stream.reserve(ansTableBytes(freq) + kStateBytes + coded);
    appendAnsTable(stream, freq);
    appendLE(stream, x, kStateBytes);
    stream.insert(stream.end(), out, end);
    return stream;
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
            x = (x >> kAnsScaleBits) * freqOf[j] + biasOf[j];
            // After a symbol x >= 2^11: below 2^15 it needs two bytes, below
            // 2^23 one.
            const std::uint32_t take = (x < kAnsStateLow) + (x < (kAnsStateLow >> 8));
            const std::uint32_t next = (std::uint32_t{p[0]} << 8) | p[1];
            x = (x << (8 * take)) | (next >> (16 - 8 * take));
            p += take;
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

// Context rANS encoder and decoder. The decoder's chain from one symbol to
// the next is only the slot lookup in the next context's table: the state
// arithmetic of four interleaved states overlaps with it.
#include "codecs/rans_context.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "codecs/rans_order0.h"

namespace oxa::advanced {

namespace {

constexpr char kBadInput[] = "Ungueltige Kontext-ANS-Eingabe.";
constexpr char kBadOutputSize[] = "Ungueltige Kontext-ANS-Ausgabegroesse.";
constexpr char kBadVersion[] = "Unbekannte Kontext-ANS-Version.";
constexpr char kBadTableHead[] = "Ungueltiger Kontext-ANS-Tabellenkopf.";
constexpr char kTooManySymbols[] = "Kontext-ANS: Zu viele Tabellensymbole.";
constexpr char kBadFrequencies[] = "Kontext-ANS: Ungueltige Frequenzen.";
constexpr char kBadSum[] = "Kontext-ANS: Frequenzsumme stimmt nicht.";
constexpr char kBadState[] = "Kontext-ANS: Ungueltiger Zustand.";
constexpr char kUndefinedContext[] = "Kontext-ANS: Nicht definierter Kontext.";
constexpr char kBadFinalState[] = "Kontext-ANS: Endzustand stimmt nicht.";

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kRawTable = 0;
constexpr std::uint8_t kCodedTable = 1;
constexpr std::size_t kStateBytes = 4;
// Fixed part of the estimate: the head and the four states.
constexpr double kFixedBytes = 27.0;
constexpr double kFirstGiveUpSlack = 64.0;
constexpr double kSecondGiveUpSlack = 32.0;

bool validBits(std::uint64_t bits) { return bits == 4 || bits == 8; }

// Counts each byte under its context (the previous byte >> shift; context 0
// for the first) into two tables that take alternate positions, so that a
// run of one byte pair does not wait on one counter's increments, and the
// loop keeps its pointers in registers.
void countPairs(const std::uint8_t* p, std::size_t n, unsigned shift, std::vector<AnsCounts>& counts,
                const Tick& tick) {
    const std::size_t cells = counts.size() * 256;
    std::vector<std::uint32_t> partial(2 * cells);
    std::uint32_t* const even = partial.data();
    std::uint32_t* const odd = even + cells;
    for (std::size_t chunk = 0; chunk < n; chunk += kAnsTickInterval) {
        callTick(tick);
        const std::size_t end = std::min<std::size_t>(n, chunk + kAnsTickInterval);
        std::size_t i = chunk;
        if (i == 0) ++even[p[i++]];
        for (; end - i >= 2; i += 2) {
            ++even[(std::size_t{p[i - 1]} >> shift) * 256 + p[i]];
            ++odd[(std::size_t{p[i]} >> shift) * 256 + p[i + 1]];
        }
        if (i < end) ++even[(std::size_t{p[i - 1]} >> shift) * 256 + p[i]];
    }
    for (std::size_t c = 0; c < counts.size(); ++c)
        for (unsigned s = 0; s < 256; ++s) counts[c][s] = even[c * 256 + s] + odd[c * 256 + s];
}

}  // namespace

std::vector<std::uint8_t> encodeContextAns(std::span<const std::uint8_t> input, int contextBits,
                                           const Tick& tick, std::uint64_t budget, double* estimate) {
    const std::size_t n = input.size();
    if (n == 0 || n > kAnsMaxBlockBytes || (contextBits != 4 && contextBits != 8))
        throw std::runtime_error(kBadInput);
    const unsigned shift = 8 - static_cast<unsigned>(contextBits);
    const unsigned contexts = 1u << contextBits;
    const std::uint8_t* const p = input.data();

    std::vector<AnsCounts> counts(contexts);
    std::vector<std::uint64_t> totals(contexts);
    countPairs(p, n, shift, counts, tick);
    for (unsigned c = 0; c < contexts; ++c)
        for (std::uint32_t v : counts[c]) totals[c] += v;

    const bool hasBudget = budget != kNoByteBudget;
    if (hasBudget && minimumGain()) {
        double entropyBytes = 0;
        for (unsigned c = 0; c < contexts; ++c)
            for (std::uint32_t v : counts[c])
                if (v) entropyBytes += v * std::log2(double(totals[c]) / double(v)) / 8.0;
        const double firstEstimate = kFixedBytes + entropyBytes;
        if (firstEstimate > double(budget) + kFirstGiveUpSlack) {
            if (estimate) *estimate = firstEstimate;
            return {};
        }
    }

    const AnsCostTables& costs = ansCostTables();
    std::vector<AnsEncoderTable> tables(contexts);
    std::vector<std::uint8_t> raw;
    double payloadBytes = 0;
    for (unsigned c = 0; c < contexts; ++c) {
        callTick(tick);
        const AnsFrequencies freq = normalizeAnsFrequencies(counts[c], totals[c]);
        std::uint32_t m = 0;
        for (std::uint32_t f : freq) m += f != 0;
        appendVarint(raw, m);
        for (unsigned s = 0; s < 256; ++s) {
            if (!freq[s]) continue;
            raw.push_back(static_cast<std::uint8_t>(s));
            appendVarint(raw, freq[s]);
            payloadBytes += counts[c][s] * costs.codeLength[freq[s]] / 8.0;
        }
        if (m) tables[c] = makeAnsEncoderTable(freq);
    }
    std::vector<std::uint8_t> coded = encodeAnsO0(raw, tick);
    const bool useCoded = coded.size() < raw.size();
    const std::vector<std::uint8_t>& table = useCoded ? coded : raw;

    const double secondEstimate = double(table.size()) + payloadBytes + kFixedBytes;
    if (estimate) *estimate = secondEstimate;
    if (hasBudget && secondEstimate > double(budget) + kSecondGiveUpSlack) return {};

    // The branch-free step may store two bytes below its last one.
    const std::size_t capacity = kAnsMaxBytesPerSymbol * n + kAnsMaxBytesPerSymbol;
    std::unique_ptr<std::uint8_t[]> emitted(new std::uint8_t[capacity]);
    std::uint8_t* const end = emitted.get() + capacity;
    std::uint8_t* out = end;
    std::uint32_t state[kContextAnsStates] = {kAnsStateLow, kAnsStateLow, kAnsStateLow, kAnsStateLow};
    for (std::size_t k = n; k-- > 0;) {
        if (k % kAnsTickInterval == 0) callTick(tick);
        const unsigned context = k == 0 ? 0 : p[k - 1] >> shift;
        std::uint32_t& x = state[k % kContextAnsStates];
        x = ansEncodeSymbol(x, tables[context][p[k]], out);
    }

    const std::size_t payload = static_cast<std::size_t>(end - out);
    std::vector<std::uint8_t> stream;
    stream.reserve(kContextAnsHeadBytes + table.size() + kContextAnsStates * kStateBytes + payload);
    stream.push_back(kVersion);
    stream.push_back(static_cast<std::uint8_t>(contextBits));
    stream.push_back(useCoded ? kCodedTable : kRawTable);
    appendLE(stream, raw.size(), 4);
    appendLE(stream, table.size(), 4);
    stream.insert(stream.end(), table.begin(), table.end());
    for (std::uint32_t x : state) appendLE(stream, x, kStateBytes);
    stream.insert(stream.end(), out, end);
    return stream;
}

namespace {

// Decoding tables of one context: one slot lookup gives the symbol, its
// frequency and cumulative frequency sit beside it.
struct ContextTable {
    std::uint8_t symbol[kAnsScale];
    std::uint16_t freq[256];
    std::uint16_t cum[256];
};

// Reads the raw table into tables; defined[c] tells whether context c has
// entries.
void parseRawTable(std::span<const std::uint8_t> raw, unsigned contexts, ContextTable* tables,
                   std::uint8_t* defined, const Tick& tick) {
    std::size_t pos = 0;
    const auto nextByte = [&]() -> std::uint8_t {
        if (raw.size() - pos < 1) throw std::runtime_error(kTruncatedStreamMessage);
        return raw[pos++];
    };
    const auto nextVarint = [&] {
        return decodeVarint(nextByte, kVarintOverflowMessage, kVarintNonCanonicalMessage);
    };
    for (unsigned c = 0; c < contexts; ++c) {
        callTick(tick);
        const std::uint64_t m = nextVarint();
        if (m > 256) throw std::runtime_error(kTooManySymbols);
        AnsFrequencies freq{};
        std::uint32_t sum = 0;
        int previous = -1;
        for (std::uint64_t i = 0; i < m; ++i) {
            const int symbol = nextByte();
            const std::uint64_t f = nextVarint();
            if (symbol <= previous || f == 0 || f > kAnsScale - sum)
                throw std::runtime_error(kBadFrequencies);
            freq[static_cast<unsigned>(symbol)] = static_cast<std::uint32_t>(f);
            sum += static_cast<std::uint32_t>(f);
            previous = symbol;
        }
        if (m == 0) continue;
        if (sum != kAnsScale) throw std::runtime_error(kBadSum);
        defined[c] = 1;
        ContextTable& t = tables[c];
        buildAnsSlotTable(freq, t.symbol);
        const AnsFrequencies cum = ansCumulative(freq);
        for (unsigned s = 0; s < 256; ++s) {
            // A frequency of 4096 belongs to a context with one symbol.
            t.freq[s] = static_cast<std::uint16_t>(freq[s]);
            t.cum[s] = static_cast<std::uint16_t>(cum[s]);
        }
    }
    if (pos != raw.size()) throw std::runtime_error(kTrailingStreamDataMessage);
}

// Decodes size symbols; ContextShift is 4 or 0 (context = previous >> shift).
// Four symbols per round with the states in locals: out is a byte pointer
// that could alias an array of states and would force them through memory.
template <unsigned ContextShift>
void decodeSymbols(const ContextTable* tables, const std::uint8_t* defined, std::uint32_t (&state)[4],
                   const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t* out, std::uint64_t size,
                   const Tick& tick) {
    unsigned previous = 0;
    const std::uint8_t* in = p;
    const auto step = [&](std::uint32_t& x, std::uint64_t k) {
        const unsigned context = previous >> ContextShift;
        if (!defined[context]) throw std::runtime_error(kUndefinedContext);
        const ContextTable& t = tables[context];
        const std::uint32_t j = x & kAnsSlotMask;
        const unsigned s = t.symbol[j];
        out[k] = static_cast<std::uint8_t>(s);
        previous = s;
        x = (x >> kAnsScaleBits) * t.freq[s] + j - t.cum[s];
        if (end - in >= static_cast<std::ptrdiff_t>(kAnsMaxBytesPerSymbol)) {
            // Two bytes are there: read both, keep what the state needs
            // (after a symbol x >= 2^11; below 2^15 two bytes, below 2^23 one).
            const std::uint32_t take = (x < kAnsStateLow) + (x < (kAnsStateLow >> 8));
            const std::uint32_t next = (std::uint32_t{in[0]} << 8) | in[1];
            x = (x << (8 * take)) | (next >> (16 - 8 * take));
            in += take;
        } else {
            while (x < kAnsStateLow) {
                if (in == end) throw std::runtime_error(kTruncatedStreamMessage);
                x = (x << 8) | *in++;
            }
        }
    };
    std::uint32_t x0 = state[0], x1 = state[1], x2 = state[2], x3 = state[3];
    static_assert(kAnsTickInterval % kContextAnsStates == 0, "rounds of four start at state 0");
    for (std::uint64_t chunk = 0; chunk < size; chunk += kAnsTickInterval) {
        callTick(tick);
        const std::uint64_t chunkEnd = std::min<std::uint64_t>(size, chunk + kAnsTickInterval);
        std::uint64_t k = chunk;
        for (; chunkEnd - k >= kContextAnsStates; k += kContextAnsStates) {
            step(x0, k);
            step(x1, k + 1);
            step(x2, k + 2);
            step(x3, k + 3);
        }
        // The block's last one to three symbols use states 0, 1, 2.
        if (k < chunkEnd) step(x0, k++);
        if (k < chunkEnd) step(x1, k++);
        if (k < chunkEnd) step(x2, k++);
    }
    state[0] = x0, state[1] = x1, state[2] = x2, state[3] = x3;
    p = in;
}

}  // namespace

std::vector<std::uint8_t> decodeContextAns(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                           std::uint32_t contextBits, const Tick& tick) {
    if (decodedSize < 1 || decodedSize > kAnsMaxBlockBytes || !validBits(contextBits))
        throw std::runtime_error(kBadOutputSize);
    const std::size_t length = stream.size();
    if (length < 1) throw std::runtime_error(kTruncatedStreamMessage);
    if (stream[0] != kVersion) throw std::runtime_error(kBadVersion);
    if (length < 2) throw std::runtime_error(kTruncatedStreamMessage);
    if (stream[1] != contextBits) throw std::runtime_error(kBadVersion);
    if (length < kContextAnsHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint8_t mode = stream[2];
    const std::uint64_t rawBytes = loadLE(stream.data() + 3, 4);
    const std::uint64_t storedBytes = loadLE(stream.data() + 7, 4);
    if (mode > kCodedTable || rawBytes < 1 || rawBytes > kMaxContextAnsRawTableBytes || storedBytes == 0 ||
        storedBytes > length - kContextAnsHeadBytes || (mode == kRawTable && storedBytes != rawBytes) ||
        (mode == kCodedTable && storedBytes >= rawBytes))
        throw std::runtime_error(kBadTableHead);
    const std::span<const std::uint8_t> stored = stream.subspan(kContextAnsHeadBytes, storedBytes);
    std::vector<std::uint8_t> decodedTable;
    if (mode == kCodedTable) decodedTable = decodeAnsO0(stored, rawBytes, tick);
    const std::span<const std::uint8_t> raw =
        mode == kCodedTable ? std::span<const std::uint8_t>(decodedTable) : stored;

    const unsigned contexts = 1u << contextBits;
    std::unique_ptr<ContextTable[]> tables(new ContextTable[contexts]);
    std::uint8_t defined[256] = {};
    parseRawTable(raw, contexts, tables.get(), defined, tick);

    std::size_t pos = kContextAnsHeadBytes + storedBytes;
    std::uint32_t state[kContextAnsStates];
    for (std::uint32_t& x : state) {
        if (length - pos < kStateBytes) throw std::runtime_error(kTruncatedStreamMessage);
        x = static_cast<std::uint32_t>(loadLE(stream.data() + pos, kStateBytes));
        pos += kStateBytes;
    }
    for (std::uint32_t x : state)
        if (x < kAnsStateLow || x > kAnsStateMax) throw std::runtime_error(kBadState);

    std::vector<std::uint8_t> out(static_cast<std::size_t>(decodedSize));
    const std::uint8_t* p = stream.data() + pos;
    const std::uint8_t* const end = stream.data() + length;
    if (contextBits == 8)
        decodeSymbols<0>(tables.get(), defined, state, p, end, out.data(), decodedSize, tick);
    else
        decodeSymbols<4>(tables.get(), defined, state, p, end, out.data(), decodedSize, tick);
    for (std::uint32_t x : state)
        if (x != kAnsStateLow) throw std::runtime_error(kBadFinalState);
    if (p != end) throw std::runtime_error(kTrailingStreamDataMessage);
    return out;
}

}  // namespace oxa::advanced

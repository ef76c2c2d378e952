// Context rANS encoder and decoder. The decoder's chain from one symbol to
// the next is only the slot lookup in the next context's table: the state
// arithmetic of four interleaved states overlaps with it.
#include "codecs/rans_context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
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

// The varint of appendVarint for values below 2^14, at `at`.
inline void putVarint(std::uint8_t*& at, std::uint32_t value) {
    while (value >= 0x80) {
        *at++ = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(value);
}

// Blocks up to this size count into one table and note each pair in a
// bitmap; larger ones count into two and find their symbols by scanning.
constexpr std::size_t kSmallBlockBytes = kAnsTickInterval;

// The encoder's working tables, kept per thread between calls so that a
// small block pays for the contexts and pairs it has, not for clearing and
// building 256 tables of 256 symbols: the pair counts (two tables taking
// alternate positions) and the pair bitmap are all zero between calls, since
// a call clears what it set; the encoder records and the symbol lists hold
// meaningful entries only for the pairs of the block at hand.
struct EncoderScratch {
    std::uint32_t even[256 * 256];
    std::uint32_t odd[256 * 256];
    std::uint64_t pairBits[256 * 4];
    AnsEncoderSymbol records[256 * 256];
    std::uint8_t symbols[256 * 256];  // per context its counted symbols, ascending
    std::uint16_t symbolCount[256];
    std::uint64_t totals[256];
    std::uint8_t occurring[256];  // the contexts with a count, ascending
    unsigned occurringCount = 0;
    bool busy = false;
};

thread_local std::unique_ptr<EncoderScratch> threadScratch;

// Holds the thread's scratch (or a fresh one when a tick called back into
// the encoder) and leaves its counts and bitmap zero again, however the call
// ends: through the lists once they are made, else by clearing all rows.
class ScratchLease {
  public:
    explicit ScratchLease(unsigned contexts) : contexts_(contexts) {
        if (!threadScratch) threadScratch.reset(new EncoderScratch());
        if (threadScratch->busy) {
            own_.reset(new EncoderScratch());
            scratch_ = own_.get();
        } else {
            scratch_ = threadScratch.get();
        }
        scratch_->busy = true;
    }
    ~ScratchLease() {
        EncoderScratch& t = *scratch_;
        if (listed_) {
            for (unsigned k = 0; k < t.occurringCount; ++k) {
                const unsigned c = t.occurring[k];
                const std::uint8_t* symbols = t.symbols + c * 256;
                for (unsigned i = 0; i < t.symbolCount[c]; ++i) t.even[c * 256 + symbols[i]] = 0;
                std::memset(t.pairBits + c * 4, 0, 4 * sizeof(std::uint64_t));
            }
        } else {
            std::memset(t.even, 0, contexts_ * 256 * sizeof(std::uint32_t));
            std::memset(t.odd, 0, contexts_ * 256 * sizeof(std::uint32_t));
            std::memset(t.pairBits, 0, contexts_ * 4 * sizeof(std::uint64_t));
        }
        t.busy = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    EncoderScratch& scratch() { return *scratch_; }
    // From here the counts are combined into even, odd is zero, and the
    // lists name every count and bitmap bit that is set.
    void setListed() { listed_ = true; }

  private:
    unsigned contexts_;
    EncoderScratch* scratch_;
    std::unique_ptr<EncoderScratch> own_;
    bool listed_ = false;
};

// Counts each byte under its context (the previous byte >> shift; context 0
// for the first) and lists per context its counted symbols and total.
// A small block counts into one table and sets each pair's bit, so that
// only its pairs are visited afterwards. A large one counts into two tables
// that take alternate positions, so that a run of one byte pair does not
// wait on one counter's increments, and then scans and combines all rows.
void countPairs(const std::uint8_t* p, std::size_t n, unsigned shift, unsigned contexts, EncoderScratch& t,
                const Tick& tick) {
    if (n <= kSmallBlockBytes) {
        callTick(tick);
        std::uint32_t* const counts = t.even;
        std::uint64_t* const bits = t.pairBits;
        std::size_t pair = p[0];
        ++counts[pair];
        bits[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        for (std::size_t i = 1; i < n; ++i) {
            pair = (std::size_t{p[i - 1]} >> shift) << 8 | p[i];
            ++counts[pair];
            bits[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        }
        t.occurringCount = 0;
        for (unsigned c = 0; c < contexts; ++c) {
            const std::uint64_t* word = bits + c * 4;
            if ((word[0] | word[1] | word[2] | word[3]) == 0) continue;
            t.occurring[t.occurringCount++] = static_cast<std::uint8_t>(c);
            std::uint8_t* symbols = t.symbols + c * 256;
            unsigned m = 0;
            std::uint64_t total = 0;
            for (unsigned w = 0; w < 4; ++w)
                for (std::uint64_t rest = word[w]; rest != 0; rest &= rest - 1) {
                    const unsigned s = w * 64 + static_cast<unsigned>(std::countr_zero(rest));
                    symbols[m++] = static_cast<std::uint8_t>(s);
                    total += counts[c * 256 + s];
                }
            t.symbolCount[c] = static_cast<std::uint16_t>(m);
            t.totals[c] = total;
        }
        return;
    }
    std::uint32_t* const even = t.even;
    std::uint32_t* const odd = t.odd;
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
    t.occurringCount = 0;
    for (unsigned c = 0; c < contexts; ++c) {
        std::uint32_t* const row = even + c * 256;
        std::uint32_t* const oddRow = odd + c * 256;
        std::uint64_t total = 0;
        for (unsigned s = 0; s < 256; ++s) {
            row[s] += oddRow[s];
            oddRow[s] = 0;
            total += row[s];
        }
        if (total == 0) continue;
        t.occurring[t.occurringCount++] = static_cast<std::uint8_t>(c);
        t.symbolCount[c] = static_cast<std::uint16_t>(ansPresentSymbols(row, t.symbols + c * 256));
        t.totals[c] = total;
    }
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

    ScratchLease lease(contexts);
    EncoderScratch& t = lease.scratch();
    countPairs(p, n, shift, contexts, t, tick);
    lease.setListed();
    const std::uint32_t* const counts = t.even;

    // Sums run over the contexts and their symbols in ascending order, as
    // over the full tables, so the estimates are the same to the last bit.
    const bool hasBudget = budget != kNoByteBudget;
    if (hasBudget && minimumGain()) {
        double entropyBytes = 0;
        for (unsigned k = 0; k < t.occurringCount; ++k) {
            const unsigned c = t.occurring[k];
            const std::uint8_t* symbols = t.symbols + c * 256;
            for (unsigned i = 0; i < t.symbolCount[c]; ++i) {
                const std::uint32_t v = counts[c * 256 + symbols[i]];
                entropyBytes += v * std::log2(double(t.totals[c]) / double(v)) / 8.0;
            }
        }
        const double firstEstimate = kFixedBytes + entropyBytes;
        if (firstEstimate > double(budget) + kFirstGiveUpSlack) {
            if (estimate) *estimate = firstEstimate;
            return {};
        }
    }

    const AnsCostTables& costs = ansCostTables();
    std::size_t pairs = 0;
    for (unsigned k = 0; k < t.occurringCount; ++k) pairs += t.symbolCount[t.occurring[k]];
    // Per context its symbol count (up to two varint bytes), per pair the
    // symbol and its frequency (up to two varint bytes below 2^14).
    std::vector<std::uint8_t> raw(2 * std::size_t{contexts} + 3 * pairs);
    std::uint8_t* at = raw.data();
    double payloadBytes = 0;
    std::uint32_t freq[256];
    unsigned next = 0;  // the next occurring context
    for (unsigned c = 0; c < contexts; ++c) {
        callTick(tick);
        if (next == t.occurringCount || t.occurring[next] != c) {
            putVarint(at, 0);
            continue;
        }
        ++next;
        const std::uint32_t* const row = counts + c * 256;
        const std::uint8_t* const symbols = t.symbols + c * 256;
        const unsigned m = t.symbolCount[c];
        normalizeAnsFrequenciesOf(row, t.totals[c], symbols, m, freq);
        putVarint(at, m);
        AnsEncoderSymbol* const records = t.records + c * 256;
        std::uint32_t cum = 0;
        for (unsigned i = 0; i < m; ++i) {
            const unsigned s = symbols[i];
            *at++ = static_cast<std::uint8_t>(s);
            putVarint(at, freq[s]);
            payloadBytes += row[s] * costs.codeLength[freq[s]] / 8.0;
            records[s] = makeAnsEncoderSymbol(freq[s], cum);
            cum += freq[s];
        }
    }
    raw.resize(static_cast<std::size_t>(at - raw.data()));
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
    const AnsEncoderSymbol* const records = t.records;
    for (std::size_t k = n; k-- > 0;) {
        if (k % kAnsTickInterval == 0) callTick(tick);
        const std::size_t context = k == 0 ? 0 : p[k - 1] >> shift;
        std::uint32_t& x = state[k % kContextAnsStates];
        x = ansEncodeSymbol(x, records[context << 8 | p[k]], out);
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

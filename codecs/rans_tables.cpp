// Frequency normalisation, the cost and reciprocal tables, and the table
// builders, the order-0 table reader and the segment framing shared by the
// rANS coders.
#include "codecs/rans_tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "base/encoding.h"

namespace oxa::advanced {

namespace {

constexpr char kNormalisationFailed[] = "ANS-Normalisierung fehlgeschlagen.";

AnsCostTables buildCostTables() {
    AnsCostTables t{};
    for (std::uint32_t f = 1; f <= kAnsScale; ++f) {
        const double d = static_cast<double>(f);
        t.gain[f] = std::log2(1.0 / d + 1.0);
        if (f >= 2) t.loss[f] = std::log2(d / (d - 1.0));
        t.codeLength[f] = std::log2(static_cast<double>(kAnsScale) / d);
    }
    return t;
}

std::array<std::uint64_t, kAnsScale + 1> buildReciprocals() {
    std::array<std::uint64_t, kAnsScale + 1> r{};
    for (std::uint32_t f = 1; f <= kAnsScale; ++f) r[f] = (std::uint64_t{1} << 32) / f;
    return r;
}

// Adjustment candidate: the top is the highest priority, among equal
// priorities the smaller byte value. Both go into one 128-bit key whose
// unsigned order is that order: the priority's bits mapped so that their
// order is the doubles' (sign bit flipped for positives, all bits for
// negatives; no priority is 0 or NaN: counts, gains and losses are above 0),
// then 255 - symbol. One integer compare per step, no unordered case.
using CandidateKey = unsigned __int128;

CandidateKey candidateKey(double priority, unsigned symbol) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(priority);
    const std::uint64_t ordered = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
    return CandidateKey{ordered} << 8 | (255 - symbol);
}

unsigned candidateSymbol(CandidateKey key) { return 255 - static_cast<unsigned>(key & 0xFF); }

}  // namespace

const AnsCostTables& ansCostTables() {
    static const AnsCostTables tables = buildCostTables();
    return tables;
}

const std::array<std::uint64_t, kAnsScale + 1>& ansReciprocals() {
    static const std::array<std::uint64_t, kAnsScale + 1> table = buildReciprocals();
    return table;
}

unsigned ansPresentSymbols(const std::uint32_t* counts, std::uint8_t* symbols) {
    unsigned m = 0;
    for (unsigned group = 0; group < 256; group += 8) {
        // Tables of small blocks are mostly empty: eight counts at a time.
        std::uint32_t any = 0;
        for (unsigned s = group; s < group + 8; ++s) any |= counts[s];
        if (any == 0) continue;
        for (unsigned s = group; s < group + 8; ++s) {
            symbols[m] = static_cast<std::uint8_t>(s);
            m += counts[s] != 0;
        }
    }
    return m;
}

// The adjustments take the candidate of the highest priority (the smaller
// byte value among equal ones) from a binary heap. Each symbol is in the
// heap at most once, so the order of the candidates is total and any heap,
// however it was built, yields the same sequence. The top's new priority
// replaces it in one pass down instead of a removal and an insertion.
class CandidateHeap {
  public:
    void add(double priority, unsigned symbol) { items_[size_++] = candidateKey(priority, symbol); }
    void build() {
        for (std::size_t i = size_ / 2; i-- > 0;) siftDown(i);
    }
    std::size_t size() const { return size_; }
    unsigned topSymbol() const { return candidateSymbol(items_[0]); }
    void replaceTop(double priority) {
        items_[0] = candidateKey(priority, topSymbol());
        siftDown(0);
    }
    void removeTop() {
        items_[0] = items_[--size_];
        siftDown(0);
    }

  private:
    void siftDown(std::size_t i) {
        const CandidateKey moving = items_[i];
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= size_) break;
            if (child + 1 < size_ && items_[child] < items_[child + 1]) ++child;
            if (!(moving < items_[child])) break;
            items_[i] = items_[child];
            i = child;
        }
        items_[i] = moving;
    }
    std::array<CandidateKey, 256> items_;
    std::size_t size_ = 0;
};

// The raising loop's result without the loop, where it can be had: the
// loop takes the `missing` highest keys one by one and replaces each with the
// symbol's next key. When each of those symbols' next key lies below the
// lowest of the `missing` highest first keys, the loop takes exactly those
// first keys (by induction: before each step the highest key left is the
// next of them), so raising each of their symbols by one is its result. Left
// untouched (false) otherwise, for the loop to run.
bool raiseTopCandidatesOnce(const std::uint32_t* counts, const std::uint8_t* symbols, unsigned m,
                            unsigned missing, const AnsCostTables& costs, std::uint32_t* freq) {
    if (missing == 0 || missing >= m) return false;
    std::array<CandidateKey, 256> keys;
    for (unsigned k = 0; k < m; ++k) {
        const unsigned s = symbols[k];
        keys[k] = candidateKey(static_cast<double>(counts[s]) * costs.gain[freq[s]], s);
    }
    std::nth_element(keys.begin(), keys.begin() + (missing - 1), keys.begin() + m,
                     std::greater<CandidateKey>());
    const CandidateKey lowestTaken = keys[missing - 1];
    for (unsigned k = 0; k < missing; ++k) {
        const unsigned s = candidateSymbol(keys[k]);
        // freq[s] < 4096 here: the sum is below 4096.
        if (candidateKey(static_cast<double>(counts[s]) * costs.gain[freq[s] + 1], s) >= lowestTaken)
            return false;
    }
    for (unsigned k = 0; k < missing; ++k) ++freq[candidateSymbol(keys[k])];
    return true;
}

void normalizeAnsFrequenciesOf(const std::uint32_t* counts, std::uint64_t total, const std::uint8_t* symbols,
                               unsigned m, std::uint32_t* freq) {
    if (total == 0) return;
    std::uint64_t sum = 0;
    for (unsigned k = 0; k < m; ++k) {
        const unsigned s = symbols[k];
        const std::uint64_t scaled = std::uint64_t{counts[s]} * kAnsScale / total;
        // Only counts that do not match total scale above 4096, where the
        // cost tables end.
        if (scaled > kAnsScale) throw std::runtime_error(kNormalisationFailed);
        freq[s] = static_cast<std::uint32_t>(scaled < 1 ? 1 : scaled);
        sum += freq[s];
    }
    if (sum == kAnsScale) return;

    const AnsCostTables& costs = ansCostTables();
    CandidateHeap heap;
    if (sum < kAnsScale) {
        // No counted symbol although total is not 0: counts that do not match.
        if (m == 0) throw std::runtime_error(kNormalisationFailed);
        if (raiseTopCandidatesOnce(counts, symbols, m, static_cast<unsigned>(kAnsScale - sum), costs, freq))
            return;
        for (unsigned k = 0; k < m; ++k) {
            const unsigned s = symbols[k];
            heap.add(static_cast<double>(counts[s]) * costs.gain[freq[s]], s);
        }
        heap.build();
        while (sum < kAnsScale) {
            const unsigned s = heap.topSymbol();
            ++freq[s];
            ++sum;
            heap.replaceTop(static_cast<double>(counts[s]) * costs.gain[freq[s]]);
        }
        return;
    }
    for (unsigned k = 0; k < m; ++k) {
        const unsigned s = symbols[k];
        if (freq[s] >= 2) heap.add(-static_cast<double>(counts[s]) * costs.loss[freq[s]], s);
    }
    heap.build();
    while (sum > kAnsScale) {
        if (heap.size() == 0) throw std::runtime_error(kNormalisationFailed);
        const unsigned s = heap.topSymbol();
        --freq[s];
        --sum;
        if (freq[s] >= 2)
            heap.replaceTop(-static_cast<double>(counts[s]) * costs.loss[freq[s]]);
        else
            heap.removeTop();
    }
}

AnsFrequencies normalizeAnsFrequencies(const AnsCounts& counts, std::uint64_t total) {
    AnsFrequencies freq{};
    if (total == 0) return freq;
    std::uint8_t symbols[256];
    const unsigned m = ansPresentSymbols(counts.data(), symbols);
    normalizeAnsFrequenciesOf(counts.data(), total, symbols, m, freq.data());
    return freq;
}

AnsEncoderTable makeAnsEncoderTable(const AnsFrequencies& freq) {
    AnsEncoderTable table{};
    std::uint32_t cum = 0;
    for (unsigned s = 0; s < 256; ++s) {
        table[s] = makeAnsEncoderSymbol(freq[s], cum);
        cum += freq[s];
    }
    return table;
}

AnsFrequencies ansCumulative(const AnsFrequencies& freq) {
    AnsFrequencies cum{};
    std::uint32_t sum = 0;
    for (unsigned s = 0; s < 256; ++s) {
        cum[s] = sum;
        sum += freq[s];
    }
    return cum;
}

void buildAnsDecoderSlots(const AnsFrequencies& freq, AnsDecoderSlots& slots) {
    std::uint32_t j = 0;
    for (unsigned s = 0; s < 256; ++s) {
        for (std::uint32_t k = 0; k < freq[s]; ++k, ++j) {
            slots.symbol[j] = static_cast<std::uint8_t>(s);
            // A frequency of 4096 has a single symbol; its u16 holds it.
            slots.freq[j] = static_cast<std::uint16_t>(freq[s]);
            slots.bias[j] = static_cast<std::uint16_t>(k);
        }
    }
}

void buildAnsSlotTable(const AnsFrequencies& freq, std::uint8_t* slots) {
    std::uint32_t j = 0;
    for (unsigned s = 0; s < 256; ++s)
        for (std::uint32_t k = 0; k < freq[s]; ++k) slots[j++] = static_cast<std::uint8_t>(s);
}

std::size_t ansTableBytes(const AnsFrequencies& freq) {
    std::size_t m = 0;
    for (std::uint32_t f : freq) m += f != 0;
    return 2 + kAnsTableEntryBytes * m;
}

void appendAnsTable(std::vector<std::uint8_t>& out, const AnsFrequencies& freq) {
    std::uint32_t m = 0;
    for (std::uint32_t f : freq) m += f != 0;
    appendLE(out, m, 2);
    for (unsigned s = 0; s < 256; ++s) {
        if (freq[s] == 0) continue;
        out.push_back(static_cast<std::uint8_t>(s));
        appendLE(out, freq[s], 2);
    }
}

std::size_t readAnsTable(const std::uint8_t* bytes, std::size_t size, const AnsTableMessages& messages,
                         AnsFrequencies& freq) {
    freq.fill(0);
    if (size < 2) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint32_t m = static_cast<std::uint32_t>(loadLE(bytes, 2));
    if (m < 1 || m > 256) throw std::runtime_error(messages.symbolCount);
    std::size_t pos = 2;
    std::uint32_t sum = 0;
    int previous = -1;
    for (std::uint32_t i = 0; i < m; ++i) {
        if (size - pos < kAnsTableEntryBytes) throw std::runtime_error(kTruncatedStreamMessage);
        const int symbol = bytes[pos];
        const std::uint32_t f = static_cast<std::uint32_t>(loadLE(bytes + pos + 1, 2));
        if (symbol <= previous || f == 0 || f > kAnsScale - sum)
            throw std::runtime_error(messages.frequencies);
        freq[static_cast<unsigned>(symbol)] = f;
        sum += f;
        previous = symbol;
        pos += kAnsTableEntryBytes;
    }
    if (sum != kAnsScale) throw std::runtime_error(messages.sum);
    return pos;
}

void appendAnsSegment(std::vector<std::uint8_t>& out, std::uint8_t mode, std::span<const std::uint8_t> payload) {
    out.push_back(mode);
    appendLE(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
}

AnsSegmentHead readAnsSegmentHead(std::span<const std::uint8_t> stream, std::size_t& pos, std::uint64_t rawBytes,
                                  const char* badHead) {
    const std::size_t length = stream.size();
    if (length - pos < kAnsSegmentHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint8_t mode = stream[pos];
    const std::uint64_t stored = loadLE(stream.data() + pos + 1, 4);
    if (mode > kAnsSegmentCoded || stored == 0 || stored > rawBytes ||
        (mode == kAnsSegmentStored && stored != rawBytes) || (mode == kAnsSegmentCoded && stored >= rawBytes))
        throw std::runtime_error(badHead);
    pos += kAnsSegmentHeadBytes;
    if (length - pos < stored) throw std::runtime_error(kTruncatedStreamMessage);
    return {mode == kAnsSegmentCoded, static_cast<std::uint32_t>(stored)};
}

}  // namespace oxa::advanced

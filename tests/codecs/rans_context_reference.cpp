/*
 * Builds a reference context-mixing rANS stream for comparison in tests. Input bytes are counted
 * per context, each context's counts are scaled to kAnsScale frequencies, and the table is
 * serialised, optionally order-0 coded, then used to encode the input backwards over four
 * interleaved states. Both size estimates can abandon encoding early when a byte budget is given.
 */
#include "rans_context_reference.h"

#include <cmath>
#include <queue>
#include <stdexcept>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"

namespace oxa::test {

using namespace oxa::advanced;

namespace {

// Priority-queue entry: the largest priority comes out first, and on a tie the smaller symbol
// wins, so the order of adjustments is fully determined.
struct Candidate {
    double priority;
    unsigned symbol;
    bool operator<(const Candidate& other) const {
        if (priority != other.priority) return priority < other.priority;
        return symbol > other.symbol;
    }
};

// Each symbol's cumulative start is the sum of the frequencies of all lower symbols;
// zero-frequency symbols get an entry at the current running sum.
AnsEncoderTable referenceEncoderTable(const AnsFrequencies& freq) {
    AnsEncoderTable table{};
    std::uint32_t cum = 0;
    for (unsigned s = 0; s < 256; ++s) {
        table[s] = makeAnsEncoderSymbol(freq[s], cum);
        cum += freq[s];
    }
    return table;
}

}  // namespace

// Floors each nonzero count's share of kAnsScale, raising it to at least 1. If the sum falls
// short, one unit at a time goes to the symbol whose count times gain is largest. If the sum is
// over, only symbols above 1 lose units, cheapest loss first, so no seen symbol ever drops to
// zero. A count of 0 keeps frequency 0, and total 0 gives all zeros.
AnsFrequencies referenceNormalizeAnsFrequencies(const AnsCounts& counts, std::uint64_t total) {
    AnsFrequencies freq{};
    if (total == 0) return freq;
    std::uint64_t sum = 0;
    for (unsigned s = 0; s < 256; ++s) {
        if (counts[s] == 0) continue;
        const std::uint64_t scaled = std::uint64_t{counts[s]} * kAnsScale / total;
        if (scaled > kAnsScale) throw std::runtime_error("ANS-Normalisierung fehlgeschlagen.");
        freq[s] = static_cast<std::uint32_t>(scaled < 1 ? 1 : scaled);
        sum += freq[s];
    }
    if (sum == kAnsScale) return freq;
    const AnsCostTables& costs = ansCostTables();
    std::priority_queue<Candidate> queue;
    // Only the floor can leave the sum short, and only the raise to 1 can push it over.
    if (sum < kAnsScale) {
        for (unsigned s = 0; s < 256; ++s)
            if (freq[s] >= 1) queue.push({static_cast<double>(counts[s]) * costs.gain[freq[s]], s});
        while (sum < kAnsScale) {
            const unsigned s = queue.top().symbol;
            queue.pop();
            ++freq[s];
            ++sum;
            queue.push({static_cast<double>(counts[s]) * costs.gain[freq[s]], s});
        }
        return freq;
    }
    for (unsigned s = 0; s < 256; ++s)
        if (freq[s] >= 2) queue.push({-static_cast<double>(counts[s]) * costs.loss[freq[s]], s});
    while (sum > kAnsScale) {
        if (queue.empty()) throw std::runtime_error("ANS-Normalisierung fehlgeschlagen.");
        const unsigned s = queue.top().symbol;
        queue.pop();
        --freq[s];
        --sum;
        if (freq[s] >= 2) queue.push({-static_cast<double>(counts[s]) * costs.loss[freq[s]], s});
    }
    return freq;
}

std::vector<std::uint8_t> referenceEncodeContextAns(std::span<const std::uint8_t> input, int contextBits,
                                                    std::uint64_t budget, double* estimate) {
    const std::size_t n = input.size();
    if (n == 0 || n > kAnsMaxBlockBytes || (contextBits != 4 && contextBits != 8))
        throw std::runtime_error("Ungueltige Kontext-ANS-Eingabe.");
    // Context is the top contextBits bits of the previous byte: with 4 bits, a previous byte 0xA7
    // gives context 0xA; the first byte uses context 0.
    const unsigned shift = 8 - static_cast<unsigned>(contextBits);
    const unsigned contexts = 1u << contextBits;
    const std::uint8_t* const p = input.data();

    std::vector<AnsCounts> counts(contexts);
    std::vector<std::uint64_t> totals(contexts);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned context = i == 0 ? 0 : p[i - 1] >> shift;
        ++counts[context][p[i]];
        ++totals[context];
    }

    const bool hasBudget = budget != kNoByteBudget;
    if (hasBudget && minimumGain()) {
        double entropyBytes = 0;
        for (unsigned c = 0; c < contexts; ++c)
            for (std::uint32_t v : counts[c])
                if (v) entropyBytes += v * std::log2(double(totals[c]) / double(v)) / 8.0;
        // 27 is the fixed stream overhead: 3 head bytes, two 4-byte sizes and four 4-byte states.
        const double firstEstimate = 27.0 + entropyBytes;
        if (firstEstimate > double(budget) + 64.0) {
            if (estimate) *estimate = firstEstimate;
            return {};
        }
    }

    const AnsCostTables& costs = ansCostTables();
    std::vector<AnsEncoderTable> tables(contexts);
    std::vector<std::uint8_t> raw;
    double payloadBytes = 0;
    for (unsigned c = 0; c < contexts; ++c) {
        const AnsFrequencies freq = referenceNormalizeAnsFrequencies(counts[c], totals[c]);
        std::uint32_t m = 0;
        // Per context, the table holds the number of used symbols, then each symbol byte and its
        // varint frequency; an unused context writes only a zero count.
        for (std::uint32_t f : freq) m += f != 0;
        appendVarint(raw, m);
        for (unsigned s = 0; s < 256; ++s) {
            if (!freq[s]) continue;
            raw.push_back(static_cast<std::uint8_t>(s));
            appendVarint(raw, freq[s]);
            payloadBytes += counts[c][s] * costs.codeLength[freq[s]] / 8.0;
        }
        tables[c] = referenceEncoderTable(freq);
    }
    const std::vector<std::uint8_t> coded = encodeAnsO0(raw);
    // The order-0 coded table is kept only when it is strictly shorter than the raw table, and the
    // flag byte records which one was written.
    const bool useCoded = coded.size() < raw.size();
    const std::vector<std::uint8_t>& table = useCoded ? coded : raw;
    const double secondEstimate = double(table.size()) + payloadBytes + 27.0;
    if (estimate) *estimate = secondEstimate;
    if (hasBudget && secondEstimate > double(budget) + 32.0) return {};

    // Bytes in emission order, reversed at the end; plain renormalisation.
    std::vector<std::uint8_t> emitted;
    std::uint32_t state[4] = {kAnsStateLow, kAnsStateLow, kAnsStateLow, kAnsStateLow};
    // Symbols are encoded last to first, with position k using state k % 4, so a forward decoder
    // reads them in order.
    for (std::size_t k = n; k-- > 0;) {
        const unsigned context = k == 0 ? 0 : p[k - 1] >> shift;
        const AnsEncoderSymbol& e = tables[context][p[k]];
        std::uint32_t& x = state[k % 4];
        const std::uint32_t freq = kAnsScale - e.complement;
        // Low bytes are shifted out until the state is below the symbol's limit, which keeps the
        // update below in range.
        while (x >= e.stateLimit) {
            emitted.push_back(static_cast<std::uint8_t>(x));
            x >>= 8;
        }
        x = (x / freq) * kAnsScale + x % freq + e.cum;
    }
    std::vector<std::uint8_t> stream = {1, static_cast<std::uint8_t>(contextBits),
                                        useCoded ? std::uint8_t{1} : std::uint8_t{0}};
    appendLE(stream, raw.size(), 4);
    appendLE(stream, table.size(), 4);
    stream.insert(stream.end(), table.begin(), table.end());
    for (std::uint32_t x : state) appendLE(stream, x, 4);
    // Emitted bytes are reversed so they follow the final states in the order the decoder consumes
    // them.
    stream.insert(stream.end(), emitted.rbegin(), emitted.rend());
    return stream;
}

}  // namespace oxa::test

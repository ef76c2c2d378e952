// "OXA-1" block encoder and decoder: the model of oxa1_model.h driven by the
// binary arithmetic coder, progress every 4096 bytes.
#include "codecs/oxa1.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

#include "codecs/arithmetic_coder.h"
#include "codecs/oxa1_model.h"

namespace oxa::advanced {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kTableBytes = 2 * oxa1::kHashedEntries * sizeof(std::uint16_t) +
                                    oxa1::kMatchEntries * sizeof(std::uint32_t) +
                                    oxa1::kOrder1Entries * sizeof(std::uint16_t) + 256 * sizeof(std::uint16_t);
constexpr std::size_t kRegionBytes = (kTableBytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;

// Mixer weight per error estimate: the divisions of every bit, done once.
struct WeightTable {
    std::uint16_t weight[65536];
};
constexpr WeightTable makeWeightTable() {
    WeightTable table{};
    for (std::uint32_t e = 0; e < 65536; ++e) table.weight[e] = static_cast<std::uint16_t>(0x200000u / (e + 256u));
    return table;
}
constexpr WeightTable kWeightTable = makeWeightTable();
static_assert(kWeightTable.weight[1] == oxa1::kMaxWeight);

// A huge-page aligned anonymous mapping of kRegionBytes (zero-filled by the
// kernel); throws std::bad_alloc when there is no memory.
void* mapRegion() {
    const std::size_t span = kRegionBytes + kHugePageBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + kRegionBytes) ::munmap(reinterpret_cast<void*>(aligned + kRegionBytes), end - aligned - kRegionBytes);
    // Only advice: without huge pages the tables work the same, slower.
    ::madvise(reinterpret_cast<void*>(aligned), kRegionBytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// One spare region per thread: a block coder runs many times on the same
// pool worker, and mapping and faulting in fresh pages costs more than
// coding a small block. The spare is unmapped when its thread ends.
struct SpareRegion {
    void* region = nullptr;
    ~SpareRegion() {
        if (region != nullptr) ::munmap(region, kRegionBytes);
    }
};
thread_local SpareRegion tSpareRegion;

// Returns a region and whether it holds the kernel's zeros.
void* acquireRegion(bool& zeroed) {
    if (tSpareRegion.region != nullptr) {
        zeroed = false;
        return std::exchange(tSpareRegion.region, nullptr);
    }
    zeroed = true;
    return mapRegion();
}

void releaseRegion(void* region) {
    if (tSpareRegion.region == nullptr)
        tSpareRegion.region = region;
    else
        ::munmap(region, kRegionBytes);
}

}  // namespace

namespace oxa1 {
const std::uint16_t* weightTable() { return kWeightTable.weight; }
}  // namespace oxa1


Oxa1Model::Oxa1Model() : regionBytes_(kRegionBytes), weightOf_(oxa1::weightTable()) {
    bool zeroed = false;
    region_ = acquireRegion(zeroed);
    auto* bytes = static_cast<std::uint8_t*>(region_);
    tables_.order2 = reinterpret_cast<std::uint16_t*>(bytes);
    tables_.order4 = tables_.order2 + oxa1::kHashedEntries;
    tables_.match = reinterpret_cast<std::uint32_t*>(tables_.order4 + oxa1::kHashedEntries);
    tables_.order1 = reinterpret_cast<std::uint16_t*>(tables_.match + oxa1::kMatchEntries);
    tables_.order0 = tables_.order1 + oxa1::kOrder1Entries;
    order1Row_ = tables_.order1;
    std::fill_n(tables_.order2, 2 * oxa1::kHashedEntries, oxa1::kInitialProbability);
    if (!zeroed) std::fill_n(tables_.match, oxa1::kMatchEntries, 0u);
    std::fill_n(tables_.order1, oxa1::kOrder1Entries + 256, oxa1::kInitialProbability);
    for (std::uint32_t set = 0; set < oxa1::kSets; ++set) {
        std::fill_n(mixers_[set].error, oxa1::kInputs, oxa1::kInitialError);
        oxa1::setWeights(mixers_[set], set >= 8 ? ~0u : 0u, weightOf_);
    }
}

Oxa1Model::~Oxa1Model() { releaseRegion(region_); }

namespace {

[[noreturn]] void throwTooLarge() { throw std::runtime_error("OXA-Block ist zu gross."); }

// How far ahead the encoder hints the caches about table lines; the match
// entry is read half as far ahead to hint the history bytes it points to.
constexpr std::uint64_t kPrefetchBytes = 8;
#ifndef EXP_MATCHAHEAD
#define EXP_MATCHAHEAD 1
#endif
// Output room kept free before each byte: eight bits emit at most 32 bytes.
constexpr std::size_t kOutputMarginBytes = 8 * kArithmeticMaxBytesPerBit;

// The model's history before byte i: the last four bytes, newest low.
inline std::uint32_t historyBefore(const std::uint8_t* data, std::uint64_t i) {
    if (i >= 4)
        return (std::uint32_t{data[i - 4]} << 24) | (std::uint32_t{data[i - 3]} << 16) |
               (std::uint32_t{data[i - 2]} << 8) | data[i - 1];
    std::uint32_t history = 0;
    for (std::uint64_t k = 0; k < i; ++k) history = (history << 8) | data[k];
    return history;
}

// Every table line that coding `byte` after `history` touches.
inline void prefetchByte(const oxa1::Tables& t, std::uint32_t history, std::uint32_t byte) {
    const std::uint32_t hash2 = oxa1::hash(history & 0xFFFF);
    const std::uint32_t hash4 = oxa1::hash(history);
    __builtin_prefetch(t.match + (hash4 & oxa1::kMatchMask));
    const std::uint16_t* row = t.order1 + ((history & 0xFF) << 8);
    std::uint32_t node = 1;
    for (int b = 7; b >= 0; --b) {
        __builtin_prefetch(t.order2 + (((node * oxa1::kNode2Multiplier) ^ hash2) & oxa1::kHashedMask));
        __builtin_prefetch(t.order4 + (((node * oxa1::kNode4Multiplier) ^ hash4) & oxa1::kHashedMask));
        node = node * 2 + ((byte >> b) & 1);
    }
    // Row nodes 1..31 share a line; the deeper ones sit in three more.
    __builtin_prefetch(row);
    __builtin_prefetch(row + (node >> 3));
    __builtin_prefetch(row + (node >> 2));
    __builtin_prefetch(row + (node >> 1));
}

// The model's view of one node: inputs, mixer set, table slots and the mixed
// probability.
struct NodeState {
    std::uint32_t node;
    std::uint32_t index2;
    std::uint32_t index4;
    std::uint32_t set;
    std::uint32_t active;  // match input on
    std::uint32_t p[oxa1::kInputs];
    std::uint32_t mixed;
};

// The match input by (active, expected bit): neutral when off.
constexpr std::uint32_t kMatchInput[4] = {oxa1::kMatchNeutral, oxa1::kMatchNeutral, oxa1::kMatchZero,
                                          oxa1::kMatchOne};

// Per-byte context shared by all nodes of the byte.
struct ByteContext {
    const std::uint16_t* row;  // order-1 row of the previous byte
    std::uint32_t hash2;
    std::uint32_t hash4;
    std::uint32_t predicted;  // predicted byte; only read while a node is active
};

inline NodeState evaluate(const oxa1::Tables& t, const oxa1::Mixer* mixers, const ByteContext& c,
                          std::uint32_t node, std::uint32_t bitIndex, std::uint32_t active) {
    NodeState s;
    s.node = node;
    s.index2 = ((node * oxa1::kNode2Multiplier) ^ c.hash2) & oxa1::kHashedMask;
    s.index4 = ((node * oxa1::kNode4Multiplier) ^ c.hash4) & oxa1::kHashedMask;
    s.active = active;
    s.set = bitIndex + 8 * active;
    s.p[0] = t.order0[node];
    s.p[1] = c.row[node];
    s.p[2] = t.order2[s.index2];
    s.p[3] = t.order4[s.index4];
    const std::uint32_t expected = (c.predicted >> (7 - bitIndex)) & 1;
    s.p[4] = kMatchInput[active * 2 + expected];
    s.mixed = oxa1::mix(mixers[s.set], s.p[0], s.p[1], s.p[2], s.p[3], s.p[4]);
    return s;
}

inline void learn(const oxa1::Tables& t, oxa1::Mixer* mixers, const std::uint16_t* weightOf, const ByteContext& c,
                  const NodeState& s, std::uint32_t bit) {
    oxa1::learnMixer(mixers[s.set], s.p, bit, 0u - s.active, weightOf);
    const std::int32_t toward4 = oxa1::towards<4>(bit);
    t.order0[s.node] = oxa1::adapt<6>(s.p[0], bit);
    const_cast<std::uint16_t*>(c.row)[s.node] = oxa1::adapt<5>(s.p[1], bit);
    t.order2[s.index2] = oxa1::adaptTowards<4>(s.p[2], toward4);
    t.order4[s.index4] = oxa1::adaptTowards<4>(s.p[3], toward4);
}

inline ByteContext byteContext(const oxa1::Tables& t, std::uint32_t history) {
    ByteContext c;
    c.row = t.order1 + ((history & 0xFF) << 8);
    c.hash2 = oxa1::hash(history & 0xFFFF);
    c.hash4 = oxa1::hash(history);
    c.predicted = 0;
    return c;
}

}  // namespace

std::vector<std::uint8_t> encodeOxa1(std::span<const std::uint8_t> input, const Oxa1Progress& progress) {
    if (input.size() > kOxa1MaxBlockBytes) throwTooLarge();
    const std::uint8_t* data = input.data();
    const std::uint64_t size = input.size();
    Oxa1Model model;
    const oxa1::Tables t = model.tables();
    oxa1::Mixer* const mixers = model.mixers();
    const std::uint16_t* const weightOf = model.weightOf();

    std::vector<std::uint8_t> output(size + 16 + kOutputMarginBytes);
    std::uint8_t* out = output.data();
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;
    std::uint32_t history = 0;
    for (std::uint64_t start = 0; start < size; start += kOxa1ProgressInterval) {
        const std::size_t written = static_cast<std::size_t>(out - output.data());
        if (progress) progress(start, written + kArithmeticFlushBytes);
        const std::uint64_t end = std::min(size, start + kOxa1ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            if (static_cast<std::size_t>(output.data() + output.size() - out) < kOutputMarginBytes) {
                const std::size_t used = static_cast<std::size_t>(out - output.data());
                output.resize(output.size() * 2);
                out = output.data() + used;
            }
            const std::uint64_t ahead = i + kPrefetchBytes;
#ifndef EXP_NO_PREFETCH
            if (ahead < size) prefetchByte(t, historyBefore(data, ahead), data[ahead]);
#endif
            const std::uint64_t matchAhead = i + kPrefetchBytes / 2;
            if (EXP_MATCHAHEAD && matchAhead < size) {
                const std::uint32_t entry =
                    t.match[oxa1::hash(historyBefore(data, matchAhead)) & oxa1::kMatchMask];
                if (entry > 4 && entry - 1 < matchAhead) __builtin_prefetch(data + entry - 5);
            }

            ByteContext c = byteContext(t, history);
            const std::int32_t predicted = oxa1::matchPrediction(t.match, c.hash4, data, i);
            c.predicted = static_cast<std::uint32_t>(predicted);
            std::uint32_t active = predicted >= 0 ? 1 : 0;
            const std::uint32_t byte = data[i];
            std::uint32_t node = 1;
#pragma GCC unroll 8
            for (std::uint32_t b = 0; b < 8; ++b) {
                const std::uint32_t bit = (byte >> (7 - b)) & 1;
                const NodeState s = evaluate(t, mixers, c, node, b, active);
                const std::uint32_t split = detail::arithmeticSplit(low, high, s.mixed);
                low = oxa1::select(bit, split + 1, low);
                high = oxa1::select(bit, high, split);
                while ((low ^ high) < (1u << 24)) {
                    *out++ = static_cast<std::uint8_t>(low >> 24);
                    low <<= 8;
                    high = (high << 8) | 0xFF;
                }
                learn(t, mixers, weightOf, c, s, bit);
                const std::uint32_t expected = (c.predicted >> (7 - b)) & 1;
                active &= ~(bit ^ expected) & 1;
                node = node * 2 + bit;
            }
            history = (history << 8) | byte;
        }
    }
    for (std::size_t k = 0; k < kArithmeticFlushBytes; ++k) {
        *out++ = static_cast<std::uint8_t>(low >> 24);
        low <<= 8;
    }
    output.resize(static_cast<std::size_t>(out - output.data()));
    return output;
}

std::vector<std::uint8_t> decodeOxa1(std::span<const std::uint8_t> coded, std::uint64_t decodedSize,
                                     const Oxa1Progress& progress) {
    if (decodedSize > kOxa1MaxBlockBytes) throwTooLarge();
    if (coded.size() < 4) throw std::runtime_error("Ungueltiger OXA-Datenstrom.");
    const std::uint8_t* in = coded.data() + 4;
    const std::uint8_t* const inEnd = coded.data() + coded.size();
    std::uint32_t code = (std::uint32_t{coded[0]} << 24) | (std::uint32_t{coded[1]} << 16) |
                         (std::uint32_t{coded[2]} << 8) | std::uint32_t{coded[3]};
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;

    std::vector<std::uint8_t> output(decodedSize);
    std::uint8_t* const data = output.data();
    Oxa1Model model;
    const oxa1::Tables t = model.tables();
    oxa1::Mixer* const mixers = model.mixers();
    const std::uint16_t* const weightOf = model.weightOf();
    std::uint32_t history = 0;
    for (std::uint64_t start = 0; start < decodedSize; start += kOxa1ProgressInterval) {
        if (progress) progress(start, coded.size());
        const std::uint64_t end = std::min(decodedSize, start + kOxa1ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            ByteContext c = byteContext(t, history);
            const std::int32_t predicted = oxa1::matchPrediction(t.match, c.hash4, data, i);
            c.predicted = static_cast<std::uint32_t>(predicted);
            // The bit is decided by the code register, so both children of
            // the current node are evaluated while it is decoded: they read
            // other table entries and other mixer sets than the node itself.
            NodeState kids[8][2];
            kids[0][0] = evaluate(t, mixers, c, 1, 0, predicted >= 0 ? 1 : 0);
            const NodeState* s = &kids[0][0];
            std::uint32_t mixed = s->mixed;
            std::uint32_t node = 1;
#pragma GCC unroll 8
            for (std::uint32_t b = 0; b < 8; ++b) {
                if (b < 7) {
                    const std::uint32_t expected = (c.predicted >> (7 - b)) & 1;
                    kids[b + 1][0] = evaluate(t, mixers, c, node * 2, b + 1, s->active & (expected ^ 1));
                    kids[b + 1][1] = evaluate(t, mixers, c, node * 2 + 1, b + 1, s->active & expected);
                }
                if (code < low || code > high) detail::throwArithmeticDamaged();
                const std::uint32_t split = detail::arithmeticSplit(low, high, mixed);
                const std::uint32_t bit = code > split ? 1u : 0u;
                low = oxa1::select(bit, split + 1, low);
                high = oxa1::select(bit, high, split);
                while ((low ^ high) < (1u << 24)) {
                    if (in == inEnd) detail::throwArithmeticTruncated();
                    code = (code << 8) | *in++;
                    low <<= 8;
                    high = (high << 8) | 0xFF;
                }
                learn(t, mixers, weightOf, c, *s, bit);
                node = node * 2 + bit;
                if (b < 7) {
                    mixed = oxa1::select(bit, kids[b + 1][1].mixed, kids[b + 1][0].mixed);
                    s = &kids[b + 1][bit];
                }
            }
            data[i] = static_cast<std::uint8_t>(node);
            history = (history << 8) | (node & 0xFF);
        }
    }
    if (in != inEnd || code != low) throw std::runtime_error("OXA-Abschluss stimmt nicht ueberein.");
    return output;
}

}  // namespace oxa::advanced

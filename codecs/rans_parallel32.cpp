// "ANS-Parallel32" encoder and decoder. The segment heads and the
// descriptors for the CUDA module stay on the calling thread; the lanes of
// each segment are coded, the stored segments copied and the decoder's
// output zeroed on the pool. The CPU lane decoder runs all
// 32 lanes in step (the AVX-512 one two segments at once), with vector lanes
// where the processor has them; when any lane fails, the segment is decoded
// again lane by lane to name the first failure exactly as the lane-by-lane
// rules do.
#include "codecs/rans_parallel32.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "accel/gpu_session.h"
#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "codecs/rans_tables.h"

namespace oxa::advanced {

namespace {

static_assert(kPar1SegmentHeadBytes == kAnsSegmentHeadBytes);

using cuda_backend::CudaSegmentDescriptor;

constexpr char kBadInputSize[] = "PAR1: Eingabegroesse.";
constexpr char kBadCodingTable[] = "PAR1: Ungueltige Kodiertabelle.";
constexpr char kCapacityExceeded[] = "PAR1: Ausgabekapazitaet.";
constexpr char kBackendLength[] = "PAR1: Backendlaenge.";
constexpr char kBadOutputSize[] = "PAR1: Ausgabegroesse.";
constexpr char kBadMagic[] = "PAR1: Formatkennung.";
constexpr char kBadSliceBounds[] = "PAR1: Slice-Grenzen.";
constexpr char kBadLaneBound[] = "PAR1: Lane-Grenze.";
constexpr char kBadLaneSum[] = "PAR1: Lane-Summe.";
constexpr char kBadInitialState[] = "PAR1: Ungueltiger Anfangszustand.";
constexpr char kLaneTruncated[] = "PAR1: Lane abgeschnitten.";
constexpr char kBadLaneEnd[] = "PAR1: Lane-Endzustand/Restbytes.";
constexpr AnsTableMessages kTableMessages{"PAR1: Symbolzahl.", "PAR1: Frequenzen.", "PAR1: Frequenzsumme."};

constexpr unsigned kSegmentLog2 = 16;
static_assert(kPar1SegmentBytes == 1u << kSegmentLog2);
// The lane decoders read four bytes at a lane's position (clamped to the
// end of the segment's lane bytes), so that many readable bytes must follow
// them: the next segment head in the stream, or zero padding.
constexpr std::size_t kLanePaddingBytes = 4;
constexpr std::uint32_t kCacheLineBytes = 64;

std::uint32_t segmentSymbols(std::uint64_t n, std::uint64_t i) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kPar1SegmentBytes, n - (i << kSegmentLog2)));
}

bool gpuSessionEnabled() {
    const std::shared_ptr<gpu::Session>& session = currentGpuSession();
    return session && session->enabled();
}

// ---- CPU lane coder ----------------------------------------------------------

AnsFrequencies frequenciesOf(const CudaSegmentDescriptor& d) {
    AnsFrequencies f;
    std::copy(std::begin(d.frequencies), std::end(d.frequencies), f.begin());
    return f;
}

// Puts a table summing to 4096 and its cumulative frequencies into d.
void setDescriptorTable(const AnsFrequencies& freq, CudaSegmentDescriptor& d) {
    const AnsFrequencies cum = ansCumulative(freq);
    std::copy(freq.begin(), freq.end(), d.frequencies);
    std::copy(cum.begin(), cum.end(), d.cumulative);
}

// Codes one segment's 32 lanes into area (32 x capacity bytes), lane j from
// area + j x capacity, and fills the lane lengths and final states. The lanes
// advance in step so that their independent divisions overlap.
void encodeLaneSegment(const std::uint8_t* in, CudaSegmentDescriptor& d, std::uint8_t* area) {
    const std::uint32_t n = d.symbolCount;
    const std::uint32_t capacity = d.laneCapacity;
    const AnsEncoderTable table = makeAnsEncoderTable(frequenciesOf(d));
    std::uint32_t x[kPar1Lanes];
    std::uint8_t* out[kPar1Lanes];
    for (unsigned j = 0; j < kPar1Lanes; ++j) {
        x[j] = kAnsStateLow;
        out[j] = area + std::size_t{j + 1} * capacity;  // written downwards
    }
    const auto step = [&](unsigned j, std::uint32_t position) {
        const AnsEncoderSymbol& e = table[in[position]];
        // Only a symbol of frequency 0 has no state limit.
        if (e.stateLimit == 0) throw std::runtime_error(kBadCodingTable);
        // A step stores two bytes below out whatever it emits; they must stay
        // inside this lane, whose lower neighbour ends right below it.
        const std::uint8_t* const laneStart = area + std::size_t{j} * capacity;
        if (static_cast<std::size_t>(out[j] - laneStart) < kAnsMaxBytesPerSymbol)
            throw std::runtime_error(kCapacityExceeded);
        x[j] = ansEncodeSymbol(x[j], e, out[j]);
    };
    const std::uint32_t fullSteps = n / kPar1Lanes;
    const std::uint32_t tail = n % kPar1Lanes;
    for (unsigned j = 0; j < tail; ++j) step(j, fullSteps * kPar1Lanes + j);
    for (std::uint32_t k = fullSteps; k-- > 0;)
        for (unsigned j = 0; j < kPar1Lanes; ++j) step(j, k * kPar1Lanes + j);
    for (unsigned j = 0; j < kPar1Lanes; ++j) {
        std::uint8_t* const laneStart = area + std::size_t{j} * capacity;
        const std::size_t length = static_cast<std::size_t>(area + std::size_t{j + 1} * capacity - out[j]);
        std::memmove(laneStart, out[j], length);
        d.laneLengths[j] = static_cast<std::uint32_t>(length);
        d.laneStates[j] = x[j];
    }
}

// The encoder's descriptor of segment i: its place in the input and in the
// lane output, the capacity and the normalised table; everything else 0.
void fillEncodeDescriptor(std::span<const std::uint8_t> input, std::uint64_t i, std::uint32_t targetOffset,
                          CudaSegmentDescriptor& d) {
    std::memset(&d, 0, sizeof d);
    const std::uint32_t symbols = segmentSymbols(input.size(), i);
    d.sourceOffset = static_cast<std::uint32_t>(i << kSegmentLog2);
    d.symbolCount = symbols;
    d.targetOffset = targetOffset;
    d.laneCapacity = par1LaneCapacity(symbols);
    AnsCounts counts{};
    const std::uint8_t* const segment = input.data() + d.sourceOffset;
    for (std::uint32_t k = 0; k < symbols; ++k) ++counts[segment[k]];
    setDescriptorTable(normalizeAnsFrequencies(counts, symbols), d);
}

// Table, lane heads and lane bytes of a coded segment whose lanes lie in
// area (lane j at j x capacity).
void appendLanePayload(const CudaSegmentDescriptor& d, const std::uint8_t* area,
                       std::vector<std::uint8_t>& payload) {
    appendAnsTable(payload, frequenciesOf(d));
    for (unsigned j = 0; j < kPar1Lanes; ++j) {
        if (d.laneLengths[j] > d.laneCapacity) throw std::runtime_error(kBackendLength);
        appendLE(payload, d.laneStates[j], 4);
        appendLE(payload, d.laneLengths[j], 2);
    }
    for (unsigned j = 0; j < kPar1Lanes; ++j) {
        const std::uint8_t* const lane = area + std::size_t{j} * d.laneCapacity;
        payload.insert(payload.end(), lane, lane + d.laneLengths[j]);
    }
}

// ---- CPU lane decoders -------------------------------------------------------

// Where each lane's bytes lie among the segment's lane bytes. The decoders
// below take a pointer to the segment's first lane byte, with
// kLanePaddingBytes readable after the last.
struct LaneSpans {
    std::uint32_t begin[kPar1Lanes];
    std::uint32_t end[kPar1Lanes];
};

LaneSpans laneSpans(const CudaSegmentDescriptor& d) {
    LaneSpans spans;
    std::uint32_t at = 0;
    for (unsigned j = 0; j < kPar1Lanes; ++j) {
        spans.begin[j] = at;
        at += d.laneLengths[j];
        spans.end[j] = at;
    }
    return spans;
}

// The lane-by-lane rules: lane 0 completely, then lane 1, ...; throws the
// first failure's message.
void decodeLanesLiteral(const std::uint8_t* lanes, const CudaSegmentDescriptor& d, std::uint8_t* out) {
    std::uint8_t slots[kAnsScale];
    buildAnsSlotTable(frequenciesOf(d), slots);
    const LaneSpans spans = laneSpans(d);
    for (unsigned j = 0; j < kPar1Lanes; ++j) {
        std::uint32_t x = d.laneStates[j];
        if (x < kAnsStateLow || x > kAnsStateMax) throw std::runtime_error(kBadInitialState);
        std::uint32_t p = spans.begin[j];
        for (std::uint32_t position = j; position < d.symbolCount; position += kPar1Lanes) {
            const std::uint32_t slot = x & kAnsSlotMask;
            const std::uint8_t s = slots[slot];
            out[position] = s;
            x = (x >> kAnsScaleBits) * d.frequencies[s] + slot - d.cumulative[s];
            while (x < kAnsStateLow) {
                if (p == spans.end[j]) throw std::runtime_error(kLaneTruncated);
                x = (x << 8) | lanes[p++];
            }
        }
        if (x != kAnsStateLow || p != spans.end[j]) throw std::runtime_error(kBadLaneEnd);
    }
}

// Slot j packed for the in-step decoders: symbol (8 bits), j - cum(symbol)
// (12 bits), frequency - 1 (12 bits), so one load gives the whole step and
// the frequency, on the state's critical path, takes a single shift.
// Entries written at a time when the table is built; the table is padded
// by that many.
constexpr std::uint32_t kPackedFillBlock = 16;

struct PackedSlots {
    alignas(64) std::uint32_t entry[kAnsScale + kPackedFillBlock];
};

constexpr std::uint32_t kPackedBiasShift = 8;
constexpr std::uint32_t kPackedFreqShift = 20;
constexpr std::uint32_t kPackedFieldMask = 0xFFF;

// A table per segment cost a tenth of a cycle a symbol written one entry at
// a time; blocks of four-entry stores halve that. A block's entries past the
// symbol's range are overwritten by the next symbols' or land in the padding.
void buildPackedSlots(const CudaSegmentDescriptor& d, PackedSlots& t) {
    std::uint32_t j = 0;
    for (unsigned s = 0; s < 256; ++s) {
        const std::uint32_t f = d.frequencies[s];
        if (f == 0) continue;
        const std::uint32_t base = s | (f - 1) << kPackedFreqShift;
        // Entries k..k + 3 of the symbol, then step by four.
        __m128i entries =
            _mm_add_epi32(_mm_set1_epi32(static_cast<int>(base)), _mm_setr_epi32(0, 1 << 8, 2 << 8, 3 << 8));
        const __m128i four = _mm_set1_epi32(4 << kPackedBiasShift);
        for (std::uint32_t k = 0; k < f; k += kPackedFillBlock)
            for (std::uint32_t i = 0; i < kPackedFillBlock; i += 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(t.entry + j + k + i), entries);
                entries = _mm_add_epi32(entries, four);
            }
        j += f;
    }
}

// One lane step of the in-step decoders. A lane reads its next two bytes at
// min(p, limit) and keeps the ones it needs; a lane that runs past its end
// only reads padding or later lanes' bytes and fails the end check.
inline void stepLane(const PackedSlots& t, const std::uint8_t* lanes, std::uint32_t limit, std::uint32_t& x,
                     std::uint32_t& p, std::uint8_t& out) {
    const std::uint32_t e = t.entry[x & kAnsSlotMask];
    out = static_cast<std::uint8_t>(e);
    x = (x >> kAnsScaleBits) * ((e >> kPackedFreqShift) + 1) + ((e >> kPackedBiasShift) & kPackedFieldMask);
    const std::uint32_t take = (x < kAnsStateLow) + (x < (kAnsStateLow >> 8));
    const std::uint8_t* const at = lanes + std::min(p, limit);
    const std::uint32_t next = (std::uint32_t{at[0]} << 8) | at[1];
    x = (x << (8 * take)) | (next >> (16 - 8 * take));
    p += take;
}

std::uint32_t laneTotalOf(const CudaSegmentDescriptor& d) {
    std::uint32_t total = 0;
    for (std::uint32_t length : d.laneLengths) total += length;
    return total;
}

bool statesValid(const CudaSegmentDescriptor& d) {
    for (std::uint32_t x : d.laneStates)
        if (x < kAnsStateLow || x > kAnsStateMax) return false;
    return true;
}

bool lanesEndedWell(const std::uint32_t* x, const std::uint32_t* p, const LaneSpans& spans) {
    bool ok = true;
    for (unsigned j = 0; j < kPar1Lanes; ++j) ok &= x[j] == kAnsStateLow && p[j] == spans.end[j];
    return ok;
}

// Decodes the last, partial step of a segment lane by lane.
void decodeTail(const PackedSlots& t, const std::uint8_t* lanes, std::uint32_t limit, std::uint32_t* x,
                std::uint32_t* p, std::uint8_t* out, std::uint32_t n) {
    const std::uint32_t base = n / kPar1Lanes * kPar1Lanes;
    for (std::uint32_t j = 0; base + j < n; ++j) stepLane(t, lanes, limit, x[j], p[j], out[base + j]);
}

// False when any lane fails; out then holds garbage.
bool decodeLanesPortable(const std::uint8_t* lanes, std::uint32_t limit, const CudaSegmentDescriptor& d,
                         const PackedSlots& t, std::uint8_t* out) {
    if (!statesValid(d)) return false;
    const LaneSpans spans = laneSpans(d);
    std::uint32_t x[kPar1Lanes], p[kPar1Lanes];
    for (unsigned j = 0; j < kPar1Lanes; ++j) x[j] = d.laneStates[j], p[j] = spans.begin[j];
    const std::uint32_t fullSteps = d.symbolCount / kPar1Lanes;
    for (std::uint32_t k = 0; k < fullSteps; ++k)
        for (unsigned j = 0; j < kPar1Lanes; ++j)
            stepLane(t, lanes, limit, x[j], p[j], out[k * kPar1Lanes + j]);
    decodeTail(t, lanes, limit, x, p, out, d.symbolCount);
    return lanesEndedWell(x, p, spans);
}

// Gathers of dwords at base + Scale x index into a register that is zeroed
// first. The gather instruction merges into its destination, and the
// compiler otherwise picks a register the previous vector's chain has just
// written, which makes every vector of a step wait for the one before. The
// gathered memory (slot tables, lane bytes) does not change while the lane
// decoders run, and they are not inlined into their callers, so the
// statements need no memory operands.
template <int Scale>
__attribute__((target("avx512f"), always_inline)) inline __m512i gatherFresh(const void* base,
                                                                             __m512i index) {
    __m512i result;
    __mmask16 mask;
    asm("vpxord %[r], %[r], %[r]\n\t"
        "kxnorw %[m], %[m], %[m]\n\t"
        "vpgatherdd (%[b],%[i],%c[s]), %[r]%{%[m]%}"
        : [r] "=&v"(result), [m] "=&Yk"(mask)
        : [b] "r"(base), [i] "v"(index), [s] "i"(Scale));
    return result;
}

template <int Scale>
__attribute__((target("avx2"), always_inline)) inline __m256i gatherFresh(const void* base, __m256i index) {
    __m256i result, mask;
    asm("vpxor %[r], %[r], %[r]\n\t"
        "vpcmpeqd %[m], %[m], %[m]\n\t"
        "vpgatherdd %[m], (%[b],%[i],%c[s]), %[r]"
        : [r] "=&x"(result), [m] "=&x"(mask)
        : [b] "r"(base), [i] "x"(index), [s] "i"(Scale));
    return result;
}

__attribute__((target("avx2"), noinline)) bool decodeLanesAvx2(const std::uint8_t* lanes, std::uint32_t limit,
                                                               const CudaSegmentDescriptor& d,
                                                               const PackedSlots& t, std::uint8_t* out) {
    if (!statesValid(d)) return false;
    const LaneSpans spans = laneSpans(d);
    constexpr unsigned kVectors = kPar1Lanes / 8;
    __m256i x[kVectors], p[kVectors];
    for (unsigned v = 0; v < kVectors; ++v) {
        x[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.laneStates + 8 * v));
        p[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(spans.begin + 8 * v));
    }
    const __m256i slotMask = _mm256_set1_epi32(kAnsSlotMask);
    const __m256i fieldMask = _mm256_set1_epi32(kPackedFieldMask);
    const __m256i symbolMask = _mm256_set1_epi32(0xFF);
    const __m256i low = _mm256_set1_epi32(kAnsStateLow);
    const __m256i lowTwoBytes = _mm256_set1_epi32(kAnsStateLow >> 8);
    const __m256i sixteen = _mm256_set1_epi32(16);
    const __m256i limitV = _mm256_set1_epi32(static_cast<int>(limit));
    // Per dword: bytes 1, 0 of the loaded word, i.e. the next two lane bytes
    // as a big-endian 16-bit value.
    const __m256i swapTwo = _mm256_setr_epi8(1, 0, -1, -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12, -1, -1, 1, 0,
                                             -1, -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12, -1, -1);
    const __m256i byteOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const int* const table = reinterpret_cast<const int*>(t.entry);
    const int* const laneBytes = reinterpret_cast<const int*>(lanes);
    const std::uint32_t fullSteps = d.symbolCount / kPar1Lanes;
    // One byte gather per two steps, as in the AVX-512 decoder below.
    __m256i window[kVectors] = {}, windowAt[kVectors] = {};
    for (std::uint32_t k = 0; k < fullSteps; ++k) {
        if (k % 2 == 0)
            for (unsigned v = 0; v < kVectors; ++v) {
                windowAt[v] = p[v];
                window[v] = gatherFresh<1>(laneBytes, _mm256_min_epu32(p[v], limitV));
            }
        __m256i symbols[kVectors];
        for (unsigned v = 0; v < kVectors; ++v) {
            const __m256i e = gatherFresh<4>(table, _mm256_and_si256(x[v], slotMask));
            symbols[v] = _mm256_and_si256(e, symbolMask);
            // q x f + bias as q x (f - 1) + (q + bias): only the shift and the
            // multiply lie between the gather and the sum.
            const __m256i q = _mm256_srli_epi32(x[v], kAnsScaleBits);
            const __m256i bias = _mm256_and_si256(_mm256_srli_epi32(e, kPackedBiasShift), fieldMask);
            __m256i y = _mm256_add_epi32(_mm256_mullo_epi32(q, _mm256_srli_epi32(e, kPackedFreqShift)),
                                         _mm256_add_epi32(q, bias));
            // States stay below 2^31, so the signed compares are exact.
            const __m256i take = _mm256_sub_epi32(
                _mm256_setzero_si256(),
                _mm256_add_epi32(_mm256_cmpgt_epi32(low, y), _mm256_cmpgt_epi32(lowTwoBytes, y)));
            const __m256i consumedBits = _mm256_slli_epi32(_mm256_sub_epi32(p[v], windowAt[v]), 3);
            const __m256i next = _mm256_shuffle_epi8(_mm256_srlv_epi32(window[v], consumedBits), swapTwo);
            const __m256i bits = _mm256_slli_epi32(take, 3);
            y = _mm256_or_si256(_mm256_sllv_epi32(y, bits),
                                _mm256_srlv_epi32(next, _mm256_sub_epi32(sixteen, bits)));
            x[v] = y;
            p[v] = _mm256_add_epi32(p[v], take);
        }
        const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(symbols[0], symbols[1]),
                                                   _mm256_packus_epi32(symbols[2], symbols[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * kPar1Lanes),
                            _mm256_permutevar8x32_epi32(packed, byteOrder));
    }
    alignas(32) std::uint32_t xs[kPar1Lanes], ps[kPar1Lanes];
    for (unsigned v = 0; v < kVectors; ++v) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(xs + 8 * v), x[v]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(ps + 8 * v), p[v]);
    }
    decodeTail(t, lanes, limit, xs, ps, out, d.symbolCount);
    return lanesEndedWell(xs, ps, spans);
}

// A lane segment as the in-step decoders see it.
struct LaneJob {
    const std::uint8_t* lanes;  // first lane byte; kLanePaddingBytes readable after the last
    std::uint32_t limit;        // the segment's lane bytes
    const CudaSegmentDescriptor* d;
    const PackedSlots* table;
    std::uint8_t* out;
};

// GCC 12 reports the intrinsics' deliberately undefined pass-through
// operands as maybe uninitialised.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
// Decodes G segments of equal symbol count in step; ok[g] tells whether
// segment g decoded well (its output is garbage otherwise). Every step of a
// lane hangs on one table gather, about 30 cycles of latency here, while the
// core starts one 16-lane gather every 15 cycles or so: the two vectors of
// one segment leave it idle half the time, a second segment's two fill it.
// Two segments take 1.4 cycles a symbol with hot caches, the issue rate of
// their six gathers (four table, two lane byte) per 64 symbols. Per vector
// and step: the gather, the state update (shift, multiply, add) and the
// renormalisation by a byte count from the leading zeros (no compares) and a
// funnel shift from a window of the lane's next bytes, kept most significant
// byte first.
template <unsigned G>
__attribute__((target("avx512f,avx512bw,avx512cd,avx512vbmi2"), noinline)) void decodeLanesAvx512(
    const LaneJob* jobs, bool* ok) {
    constexpr unsigned kVectors = kPar1Lanes / 16;
    LaneSpans spans[G];
    __m512i x[G][kVectors], bitPos[G][kVectors], window[G][kVectors], limitV[G];
    for (unsigned g = 0; g < G; ++g) {
        const CudaSegmentDescriptor& d = *jobs[g].d;
        spans[g] = laneSpans(d);
        ok[g] = statesValid(d);
        limitV[g] = _mm512_set1_epi32(static_cast<int>(jobs[g].limit));
        for (unsigned v = 0; v < kVectors; ++v) {
            x[g][v] = _mm512_loadu_si512(d.laneStates + 16 * v);
            bitPos[g][v] = _mm512_slli_epi32(_mm512_loadu_si512(spans[g].begin + 16 * v), 3);
            window[g][v] = _mm512_setzero_si512();
        }
    }
    const std::uint32_t* tables[G];
    std::uint8_t* outs[G];
    for (unsigned g = 0; g < G; ++g) tables[g] = jobs[g].table->entry, outs[g] = jobs[g].out;
    const __m512i slotMask = _mm512_set1_epi32(kAnsSlotMask);
    const __m512i fieldMask = _mm512_set1_epi32(kPackedFieldMask);
    const __m512i byteBits = _mm512_set1_epi32(0x18);
    // Per dword: its bytes in reverse order.
    const __m512i byteSwap = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    // A lane takes at most two bytes a step, so the four bytes gathered at
    // its position before an even step serve that step and the next.
    const auto refill = [&]()
        __attribute__((always_inline, target("avx512f,avx512bw,avx512cd,avx512vbmi2"))) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < G; ++g)
#pragma GCC unroll 4
            for (unsigned v = 0; v < kVectors; ++v) {
                const __m512i at = _mm512_min_epu32(_mm512_srli_epi32(bitPos[g][v], 3), limitV[g]);
                window[g][v] = _mm512_shuffle_epi8(gatherFresh<1>(jobs[g].lanes, at), byteSwap);
            }
    };
    const auto step = [&](std::uint32_t k)
        __attribute__((always_inline, target("avx512f,avx512bw,avx512cd,avx512vbmi2"))) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < G; ++g)
#pragma GCC unroll 4
            for (unsigned v = 0; v < kVectors; ++v) {
                const __m512i e = gatherFresh<4>(tables[g], _mm512_and_si512(x[g][v], slotMask));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[g] + k * kPar1Lanes + 16 * v),
                                 _mm512_cvtepi32_epi8(e));
                // q x f + bias as q x (f - 1) + (q + bias).
                const __m512i q = _mm512_srli_epi32(x[g][v], kAnsScaleBits);
                const __m512i bias = _mm512_and_si512(_mm512_srli_epi32(e, kPackedBiasShift), fieldMask);
                const __m512i y = _mm512_add_epi32(
                    _mm512_mullo_epi32(q, _mm512_srli_epi32(e, kPackedFreqShift)), _mm512_add_epi32(q, bias));
                // y lies in [2^11, 2^31): 2y has 0..7 leading zeros when y
                // needs no byte, 8..15 for one and 16..23 for two, so the
                // bits to take are lzcnt(2y) & 0x18.
                const __m512i bits = _mm512_and_si512(_mm512_lzcnt_epi32(_mm512_add_epi32(y, y)), byteBits);
                x[g][v] = _mm512_shldv_epi32(y, window[g][v], bits);
                window[g][v] = _mm512_sllv_epi32(window[g][v], bits);
                bitPos[g][v] = _mm512_add_epi32(bitPos[g][v], bits);
            }
    };
    const std::uint32_t fullSteps = jobs[0].d->symbolCount / kPar1Lanes;
    std::uint32_t k = 0;
    for (; k + 2 <= fullSteps; k += 2) {
        refill();
        step(k);
        step(k + 1);
    }
    if (k < fullSteps) {
        refill();
        step(k);
    }
    for (unsigned g = 0; g < G; ++g) {
        alignas(64) std::uint32_t xs[kPar1Lanes], ps[kPar1Lanes];
        for (unsigned v = 0; v < kVectors; ++v) {
            _mm512_store_si512(xs + 16 * v, x[g][v]);
            _mm512_store_si512(ps + 16 * v, _mm512_srli_epi32(bitPos[g][v], 3));
        }
        const LaneJob& job = jobs[g];
        decodeTail(*job.table, job.lanes, job.limit, xs, ps, job.out, job.d->symbolCount);
        ok[g] = ok[g] && lanesEndedWell(xs, ps, spans[g]);
    }
}
#pragma GCC diagnostic pop

detail::Par1LanePath detectBestPath() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vbmi2"))
        return detail::Par1LanePath::avx512;
    if (__builtin_cpu_supports("avx2")) return detail::Par1LanePath::avx2;
    return detail::Par1LanePath::portable;
}

detail::Par1LanePath bestPath() {
    static const detail::Par1LanePath best = detectBestPath();
    return best;
}

std::atomic<detail::Par1LanePath>& chosenPath() {
    static std::atomic<detail::Par1LanePath> path{bestPath()};
    return path;
}

// Segments the AVX-512 decoder runs in step; see decodeLanesAvx512.
constexpr unsigned kMaxGroupSegments = 2;

// Decodes count (1..kMaxGroupSegments) lane segments of equal symbol count.
void decodeLaneGroup(const LaneJob* group, unsigned count) {
    // The 32 lanes read 32 slowly advancing streams, which the hardware
    // prefetchers do not follow: fetching the segment's lane bytes first
    // (while the slot table is built) made the decoders half again as fast.
    for (unsigned g = 0; g < count; ++g)
        for (std::uint32_t at = 0; at < group[g].limit; at += kCacheLineBytes)
            _mm_prefetch(reinterpret_cast<const char*>(group[g].lanes + at), _MM_HINT_T0);
    PackedSlots tables[kMaxGroupSegments];
    LaneJob jobs[kMaxGroupSegments];
    bool ok[kMaxGroupSegments] = {};
    for (unsigned g = 0; g < count; ++g) {
        jobs[g] = group[g];
        jobs[g].table = &tables[g];
        buildPackedSlots(*jobs[g].d, tables[g]);
    }
    const detail::Par1LanePath path = chosenPath().load(std::memory_order_relaxed);
    if (path == detail::Par1LanePath::avx512 && count == 2) {
        decodeLanesAvx512<2>(jobs, ok);
    } else {
        for (unsigned g = 0; g < count; ++g) {
            const LaneJob& job = jobs[g];
            switch (path) {
                case detail::Par1LanePath::avx512:
                    decodeLanesAvx512<1>(&job, &ok[g]);
                    break;
                case detail::Par1LanePath::avx2:
                    ok[g] = decodeLanesAvx2(job.lanes, job.limit, *job.d, *job.table, job.out);
                    break;
                case detail::Par1LanePath::portable:
                    ok[g] = decodeLanesPortable(job.lanes, job.limit, *job.d, *job.table, job.out);
                    break;
            }
        }
    }
    for (unsigned g = 0; g < count; ++g)
        if (!ok[g]) decodeLanesLiteral(jobs[g].lanes, *jobs[g].d, jobs[g].out);
}

}  // namespace

namespace detail {

Par1LanePath par1BestLanePath() { return bestPath(); }

std::vector<std::uint8_t> par1LanePayload(std::span<const std::uint8_t> segment) {
    if (segment.empty() || segment.size() > kPar1SegmentBytes) throw std::runtime_error(kBadInputSize);
    CudaSegmentDescriptor d;
    fillEncodeDescriptor(segment, 0, 0, d);
    std::vector<std::uint8_t> area(std::size_t{kPar1Lanes} * d.laneCapacity);
    encodeLaneSegment(segment.data(), d, area.data());
    std::vector<std::uint8_t> payload;
    appendLanePayload(d, area.data(), payload);
    return payload;
}

void setPar1LanePath(Par1LanePath path) {
    const Par1LanePath best = bestPath();
    if (path == Par1LanePath::avx512 && best != Par1LanePath::avx512) path = best;
    if (path == Par1LanePath::avx2 && best == Par1LanePath::portable) path = best;
    chosenPath().store(path, std::memory_order_relaxed);
}

}  // namespace detail

std::vector<std::uint8_t> encodeParallelAns(std::span<const std::uint8_t> input, const Tick& tick) {
    const std::uint64_t n = input.size();
    if (n == 0 || n > kAnsMaxBlockBytes) throw std::runtime_error(kBadInputSize);
    const std::uint64_t segments = (n + kPar1SegmentBytes - 1) >> kSegmentLog2;

    std::vector<CudaSegmentDescriptor> descriptors(static_cast<std::size_t>(segments));
    std::uint64_t laneBytes = 0;
    for (std::uint64_t i = 0; i < segments; ++i) {
        callTick(tick);
        CudaSegmentDescriptor& d = descriptors[i];
        fillEncodeDescriptor(input, i, static_cast<std::uint32_t>(laneBytes), d);
        laneBytes += std::uint64_t{kPar1Lanes} * d.laneCapacity;
    }
    std::unique_ptr<std::uint8_t[]> laneOutput(new std::uint8_t[static_cast<std::size_t>(laneBytes)]);
    const std::span<std::uint8_t> lanes(laneOutput.get(), static_cast<std::size_t>(laneBytes));

    const bool onGpu = gpuSessionEnabled() && n >= kPar1CudaMinBytes &&
                       cuda_backend::tryRun(false, input, lanes, descriptors);
    if (!onGpu)
        parallel::forEach(segments, [&](std::uint64_t i) {
            CudaSegmentDescriptor& d = descriptors[i];
            encodeLaneSegment(input.data() + d.sourceOffset, d, lanes.data() + d.targetOffset);
        });

    callTick(tick);
    std::vector<std::uint8_t> stream;
    stream.reserve(static_cast<std::size_t>(4 + n + segments * kPar1SegmentHeadBytes));
    appendLE(stream, kPar1Magic, 4);
    std::vector<std::uint8_t> payload;
    for (std::uint64_t i = 0; i < segments; ++i) {
        const CudaSegmentDescriptor& d = descriptors[i];
        payload.clear();
        appendLanePayload(d, lanes.data() + d.targetOffset, payload);
        if (payload.size() < d.symbolCount)
            appendAnsSegment(stream, kAnsSegmentCoded, payload);
        else
            appendAnsSegment(stream, kAnsSegmentStored, input.subspan(d.sourceOffset, d.symbolCount));
    }
    return stream;
}

namespace {

// A stored segment: where its bytes lie in the stream and in the output.
struct StoredSegment {
    std::size_t streamOffset;
    std::uint32_t outputOffset;
    std::uint32_t bytes;
};

// Output bytes the filling task brings into existence at a time.
constexpr std::size_t kFillChunkBytes = std::size_t{1} << 18;

// Decodes the lane segments and copies the stored ones into out, which the
// call brings to n bytes. Filling 16 MiB with zeros takes about as long as
// decoding a sixth of it on a pool of 8, so the zeros are not written
// before the work starts: item 0 of the parallel loop, always handed out
// first, grows out (capacity reserved, so its bytes never move) a chunk at
// a time and publishes how far it got; every other item waits until its
// output range exists and then overwrites it. out holds only initialised
// bytes at any time, also when an item fails.
void decodeOnCpu(std::span<const std::uint8_t> stream, const std::vector<CudaSegmentDescriptor>& descriptors,
                 const std::vector<std::size_t>& laneStarts, const std::vector<StoredSegment>& stored,
                 std::size_t n, std::vector<std::uint8_t>& out) {
    // Lane bytes followed by fewer than kLanePaddingBytes stream bytes
    // (only the last segment's can be) are decoded from a padded copy.
    std::vector<std::uint8_t> paddedTail;
    std::vector<LaneJob> jobs(descriptors.size());
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const CudaSegmentDescriptor& d = descriptors[i];
        const std::uint32_t total = laneTotalOf(d);
        const std::uint8_t* lanes = stream.data() + laneStarts[i];
        if (stream.size() - laneStarts[i] - total < kLanePaddingBytes) {
            paddedTail.assign(lanes, lanes + total);
            paddedTail.resize(total + kLanePaddingBytes, 0);
            lanes = paddedTail.data();
        }
        jobs[i] = {lanes, total, &d, nullptr, nullptr};
    }
    // The work items in output order: a group of lane segments (consecutive
    // ones of equal size go in pairs, unless that would leave workers of the
    // pool without work) or a stored segment.
    struct Item {
        std::uint32_t first;  // index into jobs, or into stored
        std::uint32_t count;  // lane segments; 0 for a stored segment
        std::size_t outputEnd;
    };
    const std::shared_ptr<parallel::Pool>& pool = parallel::currentPool();
    const std::size_t workers = pool ? pool->threadCount() : 1;
    const bool pairs = jobs.size() >= kMaxGroupSegments * workers;
    std::vector<Item> items;
    items.reserve(jobs.size() + stored.size());
    std::size_t nextStored = 0;
    for (std::size_t i = 0; i < jobs.size();) {
        const std::uint32_t laneOffset = descriptors[i].targetOffset;
        for (; nextStored < stored.size() && stored[nextStored].outputOffset < laneOffset; ++nextStored)
            items.push_back({static_cast<std::uint32_t>(nextStored), 0,
                             std::size_t{stored[nextStored].outputOffset} + stored[nextStored].bytes});
        const bool pair =
            pairs && i + 1 < jobs.size() && descriptors[i].symbolCount == descriptors[i + 1].symbolCount;
        const std::size_t last = pair ? i + 1 : i;
        items.push_back({static_cast<std::uint32_t>(i), pair ? 2u : 1u,
                         std::size_t{descriptors[last].targetOffset} + descriptors[last].symbolCount});
        i = last + 1;
    }
    for (; nextStored < stored.size(); ++nextStored)
        items.push_back({static_cast<std::uint32_t>(nextStored), 0,
                         std::size_t{stored[nextStored].outputOffset} + stored[nextStored].bytes});

    out.reserve(n);
    std::uint8_t* const base = out.data();
    // out may already be complete (after a failed CUDA attempt).
    std::atomic<std::size_t> ready{out.size()};
    parallel::forEach(items.size() + 1, [&](std::uint64_t i) {
        if (i == 0) {
            while (out.size() < n) {
                out.resize(std::min(n, out.size() + kFillChunkBytes));
                ready.store(out.size(), std::memory_order_release);
                ready.notify_all();
            }
            return;
        }
        const Item& item = items[static_cast<std::size_t>(i - 1)];
        for (std::size_t seen = ready.load(std::memory_order_acquire); seen < item.outputEnd;
             seen = ready.load(std::memory_order_acquire))
            ready.wait(seen, std::memory_order_acquire);
        if (item.count == 0) {
            const StoredSegment& s = stored[item.first];
            std::memcpy(base + s.outputOffset, stream.data() + s.streamOffset, s.bytes);
            return;
        }
        LaneJob group[kMaxGroupSegments];
        for (unsigned g = 0; g < item.count; ++g) {
            group[g] = jobs[item.first + g];
            group[g].out = base + group[g].d->targetOffset;
        }
        decodeLaneGroup(group, item.count);
    });
}

}  // namespace

std::vector<std::uint8_t> decodeParallelAns(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                            const Tick& tick) {
    if (decodedSize < 1 || decodedSize > kAnsMaxBlockBytes) throw std::runtime_error(kBadOutputSize);
    const std::size_t length = stream.size();
    if (length < 4) throw std::runtime_error(kTruncatedStreamMessage);
    if (loadLE(stream.data(), 4) != kPar1Magic) throw std::runtime_error(kBadMagic);

    std::vector<StoredSegment> stored;
    std::vector<CudaSegmentDescriptor> descriptors;
    // Stream offset of each lane segment's lane bytes; the CPU decoders read
    // them in place, the CUDA module from one concatenated buffer.
    std::vector<std::size_t> laneStarts;
    // decodedSize is checked above, so this bounds the segments: at most 256.
    const std::size_t segments =
        static_cast<std::size_t>((decodedSize + kPar1SegmentBytes - 1) >> kSegmentLog2);
    descriptors.reserve(segments);
    laneStarts.reserve(segments);
    std::uint64_t laneBytes = 0;
    std::size_t pos = 4;
    for (std::uint64_t covered = 0; covered < decodedSize; covered += kPar1SegmentBytes) {
        callTick(tick);
        const std::uint32_t rawBytes = segmentSymbols(decodedSize, covered >> kSegmentLog2);
        const AnsSegmentHead head = readAnsSegmentHead(stream, pos, rawBytes, kBadSliceBounds);
        const std::size_t payloadBytes = head.storedBytes;
        if (!head.coded) {
            stored.push_back({pos, static_cast<std::uint32_t>(covered), rawBytes});
            pos += payloadBytes;
            continue;
        }
        const std::uint8_t* const payload = stream.data() + pos;
        AnsFrequencies freq;
        std::size_t at = readAnsTable(payload, payloadBytes, kTableMessages, freq);
        CudaSegmentDescriptor& d = descriptors.emplace_back();
        std::memset(&d, 0, sizeof d);
        d.sourceOffset = static_cast<std::uint32_t>(laneBytes);
        d.symbolCount = rawBytes;
        d.targetOffset = static_cast<std::uint32_t>(covered);
        setDescriptorTable(freq, d);
        const std::uint32_t laneLimit = par1LaneCapacity(rawBytes);
        std::size_t laneTotal = 0;
        for (unsigned j = 0; j < kPar1Lanes; ++j) {
            if (payloadBytes - at < kPar1LaneHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
            d.laneStates[j] = static_cast<std::uint32_t>(loadLE(payload + at, 4));
            d.laneLengths[j] = static_cast<std::uint32_t>(loadLE(payload + at + 4, 2));
            if (d.laneLengths[j] > laneLimit) throw std::runtime_error(kBadLaneBound);
            laneTotal += d.laneLengths[j];
            at += kPar1LaneHeadBytes;
        }
        if (laneTotal != payloadBytes - at) throw std::runtime_error(kBadLaneSum);
        laneStarts.push_back(pos + at);
        laneBytes += laneTotal;
        pos += payloadBytes;
    }
    if (pos != length) throw std::runtime_error(kTrailingStreamDataMessage);

    const std::size_t n = static_cast<std::size_t>(decodedSize);
    std::vector<std::uint8_t> out;
    bool onGpu = false;
    if (gpuSessionEnabled() && decodedSize >= kPar1CudaMinBytes && laneBytes > 0) {
        std::vector<std::uint8_t> laneBuffer;
        laneBuffer.reserve(static_cast<std::size_t>(laneBytes));
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            const std::uint8_t* const first = stream.data() + laneStarts[i];
            const std::uint32_t total = laneTotalOf(descriptors[i]);
            laneBuffer.insert(laneBuffer.end(), first, first + total);
        }
        out.resize(n);
        onGpu = cuda_backend::tryRun(true, laneBuffer, out, descriptors);
    }
    if (onGpu) {
        for (const StoredSegment& s : stored)
            std::memcpy(out.data() + s.outputOffset, stream.data() + s.streamOffset, s.bytes);
    } else {
        decodeOnCpu(stream, descriptors, laneStarts, stored, n, out);
    }
    callTick(tick);
    return out;
}

}  // namespace oxa::advanced

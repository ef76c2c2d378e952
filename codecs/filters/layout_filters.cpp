// Layout filters 2, 3, 4, 5, 17 and 20, forward and inverse side by side: the
// GPU offer, the tails, the delta and XOR steps and the x86 walk. The inner
// loops come from layout_kernels.h, chosen once per process.
#include "codecs/filters/layout_filters.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#include "accel/gpu_offload.h"
#include "codecs/filters/layout_kernels.h"

// Words are read and written with memcpy in the machine's order.
static_assert(std::endian::native == std::endian::little, "the word loops assume a little-endian machine");

namespace oxa::advanced {

namespace layout {

void shufflePortableFrom(const std::uint8_t* in, std::uint8_t* out, std::size_t words, unsigned width,
                         bool inverse, std::size_t firstWord) {
    for (std::size_t j = firstWord; j < words; ++j)
        for (unsigned i = 0; i < width; ++i) {
            if (inverse)
                out[j * width + i] = in[i * words + j];
            else
                out[i * words + j] = in[j * width + i];
        }
}

namespace {

void shufflePortable(const std::uint8_t* in, std::uint8_t* out, std::size_t words, unsigned width,
                     bool inverse) {
    shufflePortableFrom(in, out, words, width, inverse, 0);
}

// Forward: the eight input bytes 8k..8k+7 as one word, bit-transposed, give
// byte k of each plane. Inverse: byte k of each plane, gathered and
// transposed, gives the eight output bytes.
void bitPlanesPortable(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, bool inverse) {
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint8_t* src = in + kBitPlaneBlockBytes * b;
        std::uint8_t* dst = out + kBitPlaneBlockBytes * b;
        for (unsigned k = 0; k < 32; ++k) {
            std::uint64_t x = 0;
            if (inverse) {
                for (unsigned j = 0; j < 8; ++j) x |= std::uint64_t{src[32 * j + k]} << (8 * j);
                x = transposeBits8x8(x);
                for (unsigned j = 0; j < 8; ++j) dst[8 * k + j] = static_cast<std::uint8_t>(x >> (8 * j));
            } else {
                for (unsigned j = 0; j < 8; ++j) x |= std::uint64_t{src[8 * k + j]} << (8 * j);
                x = transposeBits8x8(x);
                for (unsigned j = 0; j < 8; ++j) dst[32 * j + k] = static_cast<std::uint8_t>(x >> (8 * j));
            }
        }
    }
}

void tile16Portable(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst,
                    std::size_t dstStride) {
    for (unsigned i = 0; i < 16; ++i)
        for (unsigned r = 0; r < 16; ++r) dst[i * dstStride + r] = src[r * srcStride + i];
}

// First position in [from, end) holding E8 or E9, or end.
std::size_t nextBranchOpcodePortable(const std::uint8_t* data, std::size_t from, std::size_t end) {
    std::size_t i = from;
    // Eight bytes at a time: a byte b is E8 or E9 when (b AND FE) XOR E8 is 0.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    for (; end - i >= 8; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        const std::uint64_t x = (v & (kOnes * 0xFE)) ^ (kOnes * 0xE8);
        // Exact zero-byte test: high bit of a byte set only where x's byte is 0.
        const std::uint64_t zero = ~(((x & ~kHigh) + ~kHigh) | x | ~kHigh);
        if (zero != 0) return i + static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;
    }
    for (; i < end; ++i)
        if ((data[i] & 0xFE) == 0xE8) return i;
    return end;
}

template <class Word>
void runningWords(std::uint8_t* data, std::size_t words, bool xorMode, std::size_t firstWord) {
    Word previous = 0;
    if (firstWord > 0) std::memcpy(&previous, data + (firstWord - 1) * sizeof(Word), sizeof(Word));
    for (std::size_t k = firstWord; k < words; ++k) {
        Word stored;
        std::memcpy(&stored, data + k * sizeof(Word), sizeof(Word));
        previous = xorMode ? Word(stored ^ previous) : Word(stored + previous);
        std::memcpy(data + k * sizeof(Word), &previous, sizeof(Word));
    }
}

void runningValuesPortable(std::uint8_t* data, std::size_t words, unsigned width, bool xorMode) {
    runningValuesPortableFrom(data, words, width, xorMode, 0);
}

}  // namespace

void runningValuesPortableFrom(std::uint8_t* data, std::size_t words, unsigned width, bool xorMode,
                               std::size_t firstWord) {
    switch (width) {
        case 1:
            runningWords<std::uint8_t>(data, words, xorMode, firstWord);
            break;
        case 2:
            runningWords<std::uint16_t>(data, words, xorMode, firstWord);
            break;
        case 4:
            runningWords<std::uint32_t>(data, words, xorMode, firstWord);
            break;
        default:
            runningWords<std::uint64_t>(data, words, xorMode, firstWord);
            break;
    }
}

Kernels portableKernels() {
    return Kernels{shufflePortable, bitPlanesPortable, tile16Portable, nextBranchOpcodePortable,
                   runningValuesPortable};
}

}  // namespace layout

namespace detail {

namespace {

bool processorHasAvx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

LayoutPath bestPath() {
#if defined(__x86_64__)
    return processorHasAvx2() ? LayoutPath::avx2 : LayoutPath::sse2;
#else
    return LayoutPath::portable;
#endif
}

std::atomic<LayoutPath>& chosenPath() {
    static std::atomic<LayoutPath> path{bestPath()};
    return path;
}

}  // namespace

bool layoutPathAvailable(LayoutPath path) {
    switch (path) {
        case LayoutPath::portable:
            return true;
#if defined(__x86_64__)
        case LayoutPath::sse2:
            return true;
        case LayoutPath::avx2:
            return processorHasAvx2();
#endif
        default:
            return false;
    }
}

LayoutPath layoutPath() { return chosenPath().load(std::memory_order_relaxed); }

void setLayoutPath(LayoutPath path) {
    if (layoutPathAvailable(path)) chosenPath().store(path, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

layout::Kernels kernels() {
    switch (detail::layoutPath()) {
#if defined(__x86_64__)
        case detail::LayoutPath::avx2: {
            static const layout::Kernels avx2 = layout::avx2Kernels();
            return avx2;
        }
        case detail::LayoutPath::sse2: {
            static const layout::Kernels sse2 = layout::sse2Kernels();
            return sse2;
        }
#endif
        default:
            return layout::portableKernels();
    }
}

// Whole words of width bytes, each replaced by its difference to (or XOR
// with) the previous input word; the first word with 0. Each output word
// depends on two input words only, so the loops vectorise.
template <class Word>
void differences(const std::uint8_t* in, std::uint8_t* out, std::size_t words, bool xorMode) {
    constexpr std::size_t w = sizeof(Word);
    if (words == 0) return;
    std::memcpy(out, in, w);
    auto at = [&](std::size_t k) {
        Word value;
        std::memcpy(&value, in + k * w, w);
        return value;
    };
    if (xorMode) {
        for (std::size_t k = 1; k < words; ++k) {
            const Word stored = Word(at(k) ^ at(k - 1));
            std::memcpy(out + k * w, &stored, w);
        }
    } else {
        for (std::size_t k = 1; k < words; ++k) {
            const Word stored = Word(at(k) - at(k - 1));
            std::memcpy(out + k * w, &stored, w);
        }
    }
}

template <class Body>
void byWidth(std::uint32_t width, Body&& body) {
    switch (width) {
        case 1:
            body(std::uint8_t{});
            break;
        case 2:
            body(std::uint16_t{});
            break;
        case 4:
            body(std::uint32_t{});
            break;
        default:
            body(std::uint64_t{});
            break;
    }
}

}  // namespace

std::vector<std::uint8_t> shuffleBytesCpu(std::span<const std::uint8_t> input, std::uint32_t width,
                                          bool inverse) {
    checkWordWidth(width);
    std::vector<std::uint8_t> out(input.begin(), input.end());
    const std::size_t words = input.size() / width;
    if (width > 1 && words > 0) kernels().shuffle(input.data(), out.data(), words, width, inverse);
    return out;
}

std::vector<std::uint8_t> shuffleBytes(std::span<const std::uint8_t> input, std::uint32_t width,
                                       bool inverse) {
    checkWordWidth(width);
    std::vector<std::uint8_t> out;
    if (gpu::tryGpuTransform(input, out, 0, width, inverse)) {
        assert(out.size() == input.size());
        return out;
    }
    return shuffleBytesCpu(input, width, inverse);
}

std::vector<std::uint8_t> deltaShuffleFilter(std::span<const std::uint8_t> input, std::uint32_t width,
                                             bool xorMode, bool inverse) {
    checkWordWidth(width);
    const std::size_t words = input.size() / width;
    if (!inverse) {
        // The one working copy; every byte of it is written before the shuffle.
        const std::size_t n = input.size();
        const std::unique_ptr<std::uint8_t[]> work(new std::uint8_t[n]);
        byWidth(width,
                [&](auto word) { differences<decltype(word)>(input.data(), work.get(), words, xorMode); });
        // The tail; an empty input has no data pointer to copy from.
        if (n > words * width)
            std::memcpy(work.get() + words * width, input.data() + words * width, n - words * width);
        return shuffleBytes(std::span<const std::uint8_t>(work.get(), n), width, false);
    }
    std::vector<std::uint8_t> out = shuffleBytes(input, width, true);
    kernels().runningValues(out.data(), words, width, xorMode);
    return out;
}

std::vector<std::uint8_t> transposeBitPlanesCpu(std::span<const std::uint8_t> input, bool inverse) {
    std::vector<std::uint8_t> out(input.begin(), input.end());
    const std::size_t blocks = input.size() / kBitPlaneBlockBytes;
    if (blocks > 0) kernels().bitPlanes(input.data(), out.data(), blocks, inverse);
    return out;
}

std::vector<std::uint8_t> transposeBitPlanes(std::span<const std::uint8_t> input, bool inverse) {
    std::vector<std::uint8_t> out;
    if (gpu::tryGpuTransform(input, out, 1, 1, inverse)) {
        assert(out.size() == input.size());
        return out;
    }
    return transposeBitPlanesCpu(input, inverse);
}

std::vector<std::uint8_t> recordTransposition(std::span<const std::uint8_t> input, std::uint32_t p,
                                              bool inverse, const FilterTick& tick) {
    if (p < kMinRecordWidthLog2 || p > kMaxRecordWidthLog2) throw std::runtime_error(kRecordWidthMessage);
    const std::size_t width = std::size_t{1} << p;
    const std::size_t records = input.size() / width;
    std::vector<std::uint8_t> out(input.begin(), input.end());
    const std::uint8_t* in = input.data();
    std::uint8_t* dst = out.data();
    // Forward the rows of a tile are records and its columns land in column
    // planes; inverse the other way round. The tiles go through the records
    // in blocks of about kRecordBlockBytes, all columns of a block before the
    // next, so each block is read from memory once and then from cache.
    constexpr std::size_t kTile = 16;
    constexpr std::size_t kRecordBlockBytes = 256 * 1024;
    static_assert((std::size_t{1} << kMinRecordWidthLog2) % kTile == 0, "columns come in whole tiles");
    const auto tile16 = kernels().tile16;
    const std::size_t fullRecords = records - records % kTile;
    const std::size_t blockRecords = std::max(kTile, kRecordBlockBytes / width);
    // One tick per column, then the records that fill no whole tile.
    for (std::size_t i = 0; i < width; ++i) {
        callTick(tick);
        for (std::size_t j = fullRecords; j < records; ++j) {
            if (inverse)
                dst[j * width + i] = in[i * records + j];
            else
                dst[i * records + j] = in[j * width + i];
        }
    }
    for (std::size_t block = 0; block < fullRecords; block += blockRecords) {
        const std::size_t blockEnd = std::min(fullRecords, block + blockRecords);
        for (std::size_t i = 0; i < width; i += kTile)
            for (std::size_t j = block; j < blockEnd; j += kTile) {
                if (inverse)
                    tile16(in + i * records + j, records, dst + j * width + i, width);
                else
                    tile16(in + j * width + i, width, dst + i * records + j, records);
            }
    }
    return out;
}

std::vector<std::uint8_t> x86BranchFilter(std::span<const std::uint8_t> input, bool inverse,
                                          const FilterTick& tick) {
    std::vector<std::uint8_t> out(input.begin(), input.end());
    const std::size_t n = out.size();
    if (n < kX86BranchBytes) return out;
    std::uint8_t* data = out.data();
    const auto nextBranchOpcode = kernels().nextBranchOpcode;
    // Positions the walk may visit: those with four bytes behind them.
    const std::size_t visitEnd = n - kX86BranchBytes + 1;
    std::size_t i = 0;
    while (i < visitEnd) {
        if (i % kX86TickInterval == 0) callTick(tick);
        // Every position up to the next tick position is visited with step 1
        // until an opcode is found.
        const std::size_t segmentEnd = std::min(visitEnd, (i / kX86TickInterval + 1) * kX86TickInterval);
        const std::size_t q = nextBranchOpcode(data, i, segmentEnd);
        if (q == segmentEnd) {
            i = segmentEnd;
            continue;
        }
        std::uint32_t v;
        std::memcpy(&v, data + q + 1, 4);
        const auto position = static_cast<std::uint32_t>(q + kX86BranchBytes);
        v = inverse ? v - position : v + position;
        std::memcpy(data + q + 1, &v, 4);
        i = q + kX86BranchBytes;
    }
    return out;
}

}  // namespace oxa::advanced

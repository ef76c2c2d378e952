// Shared pieces of the PCM and raster record tests: channel blocks built by
// hand, the channels of a coded record read back one by one, and
// reproducible sample generators.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/encoding.h"
#include "stages/special/channel_packer.h"

namespace oxa::special::impl::test {

using Bytes = std::vector<std::uint8_t>;

// A plain (mode 0) channel block of payload.
inline Bytes rawBlock(const Bytes& payload) {
    Bytes out{0};
    appendLE(out, payload.size(), 4);
    appendLE(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A channel block head with any field values, followed by payload.
inline Bytes blockWithHead(std::uint8_t mode, std::uint64_t rawBytes, std::uint64_t payloadBytes,
                           const Bytes& payload = {}) {
    Bytes out{mode};
    appendLE(out, rawBytes, 4);
    appendLE(out, payloadBytes, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Reads the next channel block of a coded record.
inline Bytes nextChannel(advanced::Cursor& cursor) {
    std::uint64_t budget = kMaxChannelBufferBytes;
    return unpackChannel(cursor, budget, {});
}

inline Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// A sine of the given amplitude (fraction of full scale) plus uniform noise
// of noiseBits, as bits-wide two's complement values.
inline std::vector<std::uint64_t> sineWithNoise(std::size_t n, unsigned bits, double amplitude, double period,
                                                unsigned noiseBits, unsigned seed) {
    std::mt19937 random(seed);
    const double full = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t value =
            std::llround(amplitude * full * std::sin(6.283185307179586 * double(i) / period));
        if (noiseBits > 0)
            value += static_cast<std::int64_t>(random() % (1u << noiseBits)) - (1 << (noiseBits - 1));
        out[i] = static_cast<std::uint64_t>(value) & mask;
    }
    return out;
}

}  // namespace oxa::special::impl::test

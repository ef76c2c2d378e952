// Builds model files byte by byte for the tensor tests and fuzz seeds: a little
// byte writer, GGUF and safetensors files from tensor lists, and fixed-seed
// weights shaped like trained ones (small values near 0, mostly normal-
// distributed, in every layout of the stage).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "stages/tensor/model_plan.h"

namespace oxa::test {

using ModelBytes = std::vector<std::uint8_t>;

// Appends little-endian integers and raw bytes.
struct ByteWriter {
    ModelBytes bytes;

    ByteWriter& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    ByteWriter& u16(std::uint16_t v) { return le(v, 2); }
    ByteWriter& u32(std::uint32_t v) { return le(v, 4); }
    ByteWriter& u64(std::uint64_t v) { return le(v, 8); }
    ByteWriter& le(std::uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    ByteWriter& text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    ByteWriter& raw(const ModelBytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // A GGUF string: u64 length, then the bytes.
    ByteWriter& ggufString(const std::string& s) { return u64(s.size()).text(s); }
    ByteWriter& zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    // Zero bytes up to the next multiple of alignment.
    ByteWriter& alignTo(std::size_t alignment) {
        while (bytes.size() % alignment != 0) bytes.push_back(0);
        return *this;
    }
};

// ---- weights ---------------------------------------------------------------------

inline std::uint16_t floatToHalf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000;
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000;
        const int shift = 14 - exponent;
        std::uint32_t half = mantissa >> shift;
        if ((mantissa >> (shift - 1)) & 1) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00);
    std::uint32_t half = static_cast<std::uint32_t>(exponent) << 10 | mantissa >> 13;
    if (mantissa & 0x1000) ++half;  // round half up; carries into the exponent correctly
    return static_cast<std::uint16_t>(sign | half);
}

inline std::uint16_t floatToBf16(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return static_cast<std::uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

// count normal-distributed values of the given spread, the same for the same seed.
inline std::vector<float> trainedWeights(std::size_t count, std::uint32_t seed, float spread = 0.02f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> weights(count);
    for (float& w : weights) w = normal(random);
    return weights;
}

// Tensor bytes of a layout holding weights near 0: floats as such, integers as
// small signed values, quantised blocks with F16 scales and quantised values
// of the weights (the fields are right for Q8_0; the other block layouts get
// F16 scales in their first two bytes and spread nibbles after).
inline ModelBytes weightBytes(llm::TensorLayoutId id, std::uint64_t units, std::uint32_t seed) {
    const llm::TensorLayout& layout = llm::tensorLayout(id);
    ModelBytes out;
    out.reserve(units * layout.bytes);
    const std::vector<float> w = trainedWeights(units * layout.elementsPerBlock, seed);
    auto put = [&](std::uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    using L = llm::TensorLayoutId;
    switch (id) {
        case L::f32:
            for (float v : w) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, &v, 4);
                put(bits, 4);
            }
            break;
        case L::f64:
            for (float v : w) {
                const double d = v;
                std::uint64_t bits = 0;
                std::memcpy(&bits, &d, 8);
                put(bits, 8);
            }
            break;
        case L::f16:
            for (float v : w) put(floatToHalf(v), 2);
            break;
        case L::bf16:
            for (float v : w) put(floatToBf16(v), 2);
            break;
        case L::raw:
        case L::int8:
        case L::int16:
        case L::int32:
        case L::int64:
        case L::fp8E4M3:
        case L::fp8E5M2:
            // Integers (and FP8 codes) of small magnitude around 0.
            for (float v : w)
                put(static_cast<std::uint64_t>(static_cast<std::int64_t>(std::lround(v * 2000.0f))),
                    layout.bytes);
            break;
        default: {
            const std::uint32_t per = layout.elementsPerBlock;
            for (std::uint64_t b = 0; b < units; ++b) {
                float largest = 0;
                for (std::uint32_t i = 0; i < per; ++i)
                    largest = std::max(largest, std::fabs(w[b * per + i]));
                const float d = largest / 127.0f;
                const std::size_t start = out.size();
                put(floatToHalf(d), 2);
                if (id == L::q8_0) {
                    for (std::uint32_t i = 0; i < per; ++i) {
                        const float q = d == 0 ? 0 : w[b * per + i] / d;
                        out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(q))));
                    }
                } else {
                    std::uint32_t i = 0;
                    while (out.size() - start < layout.bytes) {
                        const float q = d == 0 ? 0 : w[b * per + (i++ % per)] / d / 16.0f;
                        const int lo = std::clamp(static_cast<int>(std::lround(q)) + 8, 0, 15);
                        const float q2 = d == 0 ? 0 : w[b * per + (i++ % per)] / d / 16.0f;
                        const int hi = std::clamp(static_cast<int>(std::lround(q2)) + 8, 0, 15);
                        out.push_back(static_cast<std::uint8_t>(lo | hi << 4));
                    }
                }
            }
        }
    }
    return out;
}

// ---- whole files -------------------------------------------------------------------

struct GgufTensor {
    std::string name;
    std::vector<std::uint64_t> dimensions;
    std::uint32_t ggmlType = 0;
    ModelBytes data;  // placed at the next aligned offset of the data area
};

// A GGUF v3 file: header, one string metadata entry, the given alignment
// stored as general.alignment (when not 32), the descriptors, padding to the
// alignment, each tensor's data aligned.
inline ModelBytes ggufFile(const std::vector<GgufTensor>& tensors, std::uint32_t alignment = 32,
                           std::uint32_t version = 3) {
    ByteWriter w;
    w.text("GGUF");                                                                      // magic
    w.u32(version);                                                                      // version
    w.u64(tensors.size());                                                               // tensor count
    w.u64(alignment == 32 ? 2 : 3);                                                      // metadata count
    w.ggufString("general.name").u32(8).ggufString("fixture");                           // string value
    w.ggufString("general.tags").u32(9).u32(8).u64(2).ggufString("a").ggufString("bc");  // string array
    if (alignment != 32) w.ggufString("general.alignment").u32(4).u32(alignment);
    std::uint64_t offset = 0;
    for (const GgufTensor& t : tensors) {
        w.ggufString(t.name);                                    // name
        w.u32(static_cast<std::uint32_t>(t.dimensions.size()));  // dimension count
        for (std::uint64_t d : t.dimensions) w.u64(d);           // dimensions
        w.u32(t.ggmlType);                                       // GGML type
        w.u64(offset);                                           // offset in the data area
        offset += (t.data.size() + alignment - 1) / alignment * alignment;
    }
    w.alignTo(alignment);
    for (const GgufTensor& t : tensors) {
        w.raw(t.data);
        w.alignTo(alignment);
    }
    return w.bytes;
}

struct SafetensorsTensor {
    std::string name;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    ModelBytes data;
};

// A safetensors file: u64 header length, the JSON header (with __metadata__,
// padded with spaces to a multiple of 8), the tensors back to back in order.
inline ModelBytes safetensorsFile(const std::vector<SafetensorsTensor>& tensors, bool metadata = true) {
    std::string json = "{";
    if (metadata) json += "\"__metadata__\":{\"format\":\"pt\"}";
    std::uint64_t offset = 0;
    for (const SafetensorsTensor& t : tensors) {
        if (json.size() > 1) json += ",";
        json += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            if (i != 0) json += ',';
            json += std::to_string(t.shape[i]);
        }
        json += "],\"data_offsets\":[" + std::to_string(offset) + "," +
                std::to_string(offset + t.data.size()) + "]}";
        offset += t.data.size();
    }
    json += "}";
    while (json.size() % 8 != 0) json += ' ';
    ByteWriter w;
    w.u64(json.size());  // header length
    w.text(json);        // header
    for (const SafetensorsTensor& t : tensors) w.raw(t.data);
    return w.bytes;
}

}  // namespace oxa::test

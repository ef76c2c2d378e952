// Kernel source text and the host-side construction of the field table.
#include "accel/gpu_kernels.h"

#include <stdexcept>

namespace oxa::gpu {

namespace {

// Work item t of the transform kernel writes output bytes 4t..4t+3, zero past
// the input's end, so the output buffer is padded to a multiple of 4. Bytes
// are stored one by one (vstore4 of uchar4), so the device's byte order does
// not matter. Byte shuffle: v = n / w whole words, plane j holds byte j of
// every whole word, the tail of n - v*w bytes is copied. Bit planes: each
// whole 256-byte block is transposed, a final partial block copied.
// Correction words: one group per 64 KiB block, P = XOR of the 16-bit
// little-endian symbols, Q = XOR of (i + 1) * symbol_i in GF(2^16), both
// reduced over the group in local memory.
constexpr char kSource[] = R"CL(
__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void transformMain(__constant uint* params, __global const uchar* source, __global uchar* destination) {
    const uint n = params[0];
    const uint w = params[1];
    const uint inverse = params[2];
    const uint kind = params[3];
    const uint t = (uint)get_global_id(0);
    const uint first = 4u * t;
    if (first >= n) return;
    uchar out[4];
    for (uint k = 0; k < 4u; ++k) {
        const uint pos = first + k;
        uint o = 0;
        if (pos < n) {
            if (kind == 0u) {
                const uint v = w == 0u ? 0u : n / w;
                if (pos >= v * w) o = source[pos];
                else if (inverse == 0u) o = source[(pos % v) * w + pos / v];
                else o = source[(pos % w) * v + pos / w];
            } else {
                const uint s = pos & ~255u;
                if (n - s < 256u) {
                    o = source[pos];
                } else if (inverse == 0u) {
                    const uint p = pos - s, b = p >> 5, j = p & 31u;
                    for (uint i = 0; i < 8u; ++i) o |= ((source[s + 8u * j + i] >> b) & 1u) << i;
                } else {
                    const uint p = pos - s, j = p >> 3, i = p & 7u;
                    for (uint b = 0; b < 8u; ++b) o |= ((source[s + 32u * b + j] >> i) & 1u) << b;
                }
            }
        }
        out[k] = (uchar)o;
    }
    vstore4((uchar4)(out[0], out[1], out[2], out[3]), t, destination);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void eccMain(__constant uint* params, __global const uchar* source, __global uchar* destination,
             __global const uint* galois) {
    __local uint partP[256];
    __local uint partQ[256];
    const uint n = params[0];
    const uint g = (uint)get_group_id(0);
    const uint l = (uint)get_local_id(0);
    const uint base = g * 65536u;
    if (base >= n) return;
    const uint count = min(65536u, n - base);
    const uint symbols = (count + 1u) / 2u;
    uint p = 0, q = 0;
    for (uint i = l; i < symbols; i += 256u) {
        const uint at = base + 2u * i;
        const uint value = (uint)source[at] | (2u * i + 1u < count ? (uint)source[at + 1u] << 8 : 0u);
        p ^= value;
        if (value != 0u) q ^= galois[65536u + galois[i + 1u] + galois[value]];
    }
    partP[l] = p;
    partQ[l] = q;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint stride = 128u; stride > 0u; stride >>= 1) {
        if (l < stride) {
            partP[l] ^= partP[l + stride];
            partQ[l] ^= partQ[l + stride];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0u) {
        const uint word = partP[0] | partQ[0] << 16;
        vstore4((uchar4)(word & 255u, (word >> 8) & 255u, (word >> 16) & 255u, word >> 24), g, destination);
    }
}
)CL";

}  // namespace

const char* kernelSource() { return kSource; }

std::vector<std::uint32_t> buildGaloisTable(std::uint32_t polynomial) {
    std::vector<std::uint32_t> table(kGaloisEntries, 0);
    std::uint32_t* log = table.data();
    std::uint32_t* exp = table.data() + kGaloisLogEntries;
    std::uint32_t v = 1;
    for (std::uint32_t i = 0; i < 65535; ++i) {
        log[v] = i;
        exp[i] = v;
        v <<= 1;
        if (v & 0x10000u) v ^= polynomial;
    }
    if (v != 1) throw std::runtime_error("GPU-ECC: GF-Periode ungueltig");
    for (std::uint32_t i = 0; i < 65535; ++i) exp[i + 65535] = exp[i];
    return table;
}

}  // namespace oxa::gpu

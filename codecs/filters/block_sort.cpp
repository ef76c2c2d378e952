// Filter 8, encoder and decoder side by side. The rotation sort reduces the
// cyclic problem to one suffix sort (divsufsort, O(m log m) on every input):
// a block is a power u^k of a primitive root u, and the suffix order of the
// least rotation of u (a Lyndon word) is its rotation order.
#include "codecs/filters/block_sort.h"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>

#include "base/encoding.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/filters/move_to_front.h"

namespace oxa::advanced {

namespace {

static_assert(kBwtBlockBytes <= (std::uint64_t{1} << 16), "a row index fits a u16 when inverting");
static_assert(kBwtBlockBytes <= static_cast<std::uint64_t>(INT32_MAX), "divsufsort indexes with int32");
static_assert(kBwtBlockHeadBytes == 4, "the primary index is a u32");

// Length of the primitive root of s: the least q dividing m with s = u^(m/q).
// A block that is no power repeats with no period m / p for a prime p of m,
// which one failing comparison per prime shows, typically within a few
// bytes; only a power pays for the prefix function (border holds m ints),
// whose longest proper border gives the period.
std::size_t primitiveRootLength(std::span<const std::uint8_t> s, std::int32_t* border) {
    const std::size_t m = s.size();
    bool power = false;
    std::size_t rest = m;
    for (std::size_t p = 2; p * p <= rest || rest > 1; ++p) {
        if (p * p > rest) p = rest;  // what is left is prime
        if (rest % p != 0) continue;
        while (rest % p == 0) rest /= p;
        const std::size_t d = m / p;
        if (std::memcmp(s.data(), s.data() + d, m - d) == 0) {
            power = true;
            break;
        }
    }
    if (!power) return m;
    border[0] = 0;
    for (std::size_t i = 1; i < m; ++i) {
        std::int32_t k = border[i - 1];
        while (k > 0 && s[i] != s[static_cast<std::size_t>(k)]) k = border[k - 1];
        if (s[i] == s[static_cast<std::size_t>(k)]) ++k;
        border[i] = k;
    }
    const std::size_t period = m - static_cast<std::size_t>(border[m - 1]);
    return m % period == 0 ? period : m;
}

// Start of the least rotation of u; unique because u is primitive. Two
// candidates i < j race; a mismatch after k equal bytes rules out the larger
// one and the k starts behind it, so the loop ends within 2q steps.
std::size_t leastRotation(std::span<const std::uint8_t> u) {
    const std::size_t q = u.size();
    std::size_t i = 0, j = 1, k = 0;
    while (i < q && j < q && k < q) {
        const std::size_t a = i + k < q ? i + k : i + k - q;
        const std::size_t b = j + k < q ? j + k : j + k - q;
        if (u[a] == u[b]) {
            ++k;
            continue;
        }
        if (u[a] > u[b]) {
            i += k + 1;
        } else {
            j += k + 1;
        }
        if (i == j) ++j;
        k = 0;
    }
    return std::min(i, j);
}

// Rebuilds one block of m bytes from its last column L and primary index x
// (< m). Row x holds rotation 0, so the block can be walked from both ends
// at once: forward[r] is the row of the rotation after row r's, backward[r]
// the row of the one before, and the two independent chains of dependent
// loads overlap. Rows fit 16 bits, so both tables (2 x 128 KiB) and L stay
// in the second-level cache; the byte a step yields is read from L beside
// the chain, not inside it.
void invertBlock(const std::uint8_t* last, std::size_t m, std::uint32_t x, std::uint16_t* forward,
                 std::uint16_t* backward, std::uint8_t* out) {
    assert(m >= 1 && m <= kBwtBlockBytes && x < m);
    std::array<std::uint32_t, 256> start{};
    for (std::size_t j = 0; j < m; ++j) ++start[last[j]];
    // Exclusive prefix sums: start[v] = bytes of L below v. The counts add up
    // to m, so every row r below lies in 0..m-1.
    std::uint32_t below = 0;
    for (std::uint32_t& count : start) {
        const std::uint32_t here = count;
        count = below;
        below += here;
    }
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t r = start[last[j]]++;  // row whose rotation L[j] begins
        forward[r] = static_cast<std::uint16_t>(j);
        backward[j] = static_cast<std::uint16_t>(r);
    }
    // Forward from row x: bytes 0, 1, ... (the byte of the step to row j is
    // L[j]); backward from row x: bytes m-1, m-2, ... (row x's last byte is
    // the block's last byte).
    const std::size_t head = m / 2;
    std::uint32_t ahead = x, behind = x;
    std::size_t front = 0, back = m;
    while (front < head) {
        ahead = forward[ahead];
        out[front++] = last[ahead];
        out[--back] = last[behind];
        behind = backward[behind];
    }
    // An odd m leaves the middle byte to the backward chain.
    while (back > front) {
        out[--back] = last[behind];
        behind = backward[behind];
    }
}

}  // namespace

std::uint32_t sortBlockRotations(std::span<const std::uint8_t> block, std::uint8_t* lastColumn,
                                 BlockSortScratch& scratch) {
    const std::size_t m = block.size();
    assert(m >= 1 && m <= kBwtBlockBytes);
    if (m == 1) {
        lastColumn[0] = block[0];
        return 0;
    }
    scratch.suffixes.resize(m);
    const std::size_t q = primitiveRootLength(block, scratch.suffixes.data());
    const std::size_t copies = m / q;
    const std::span<const std::uint8_t> root = block.first(q);

    // Sorting the suffixes of the least rotation w of the root sorts its
    // rotations. Two suffixes either differ within the shorter one, which
    // decides both orders alike, or the shorter one is a prefix of the longer;
    // then its rotation goes on with w itself, and w, a Lyndon word, is below
    // every proper suffix of itself within that suffix's length, so the
    // shorter suffix also starts the smaller rotation.
    const std::size_t offset = leastRotation(root);
    scratch.root.resize(q);
    std::copy(root.begin() + static_cast<std::ptrdiff_t>(offset), root.end(), scratch.root.begin());
    std::copy(root.begin(), root.begin() + static_cast<std::ptrdiff_t>(offset),
              scratch.root.begin() + static_cast<std::ptrdiff_t>(q - offset));
    std::int32_t* suffixes = scratch.suffixes.data();
    if (divsufsort(scratch.root.data(), suffixes, static_cast<std::int32_t>(q)) != 0) throw std::bad_alloc();

    // Row r of the root stands for the `copies` equal rotations of the block
    // that start at the root rotation's start plus multiples of q.
    std::size_t rootRow = 0;
    std::uint8_t* out = lastColumn;
    for (std::size_t r = 0; r < q; ++r) {
        std::size_t start = static_cast<std::size_t>(suffixes[r]) + offset;
        if (start >= q) start -= q;
        if (start == 0) rootRow = r;
        const std::uint8_t before = root[start == 0 ? q - 1 : start - 1];
        if (copies == 1) {
            *out++ = before;
        } else {
            std::memset(out, before, copies);
            out += copies;
        }
    }

    // Rotation 0 among its equals 0, q, ..., (copies - 1) q, ordered by the key
    // (p + H - 1) mod m with c = (H - 1) mod m: the members with p >= m - c
    // wrap to keys below c and precede it; the others follow it.
    const std::size_t powerOfTwo = std::bit_ceil(m);
    const std::size_t c = (powerOfTwo - 1) % m;
    const std::size_t ahead = copies - (m - c + q - 1) / q;
    return static_cast<std::uint32_t>(rootRow * copies + ahead);
}

std::vector<std::uint8_t> encodeBwtMtf(std::span<const std::uint8_t> input, const FilterTick& tick) {
    const std::size_t n = input.size();
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(bwtIntermediateBytes(n)));
    BlockSortScratch scratch;
    std::vector<std::uint8_t> last(std::min<std::size_t>(n, kBwtBlockBytes));
    for (std::size_t at = 0; at < n; at += kBwtBlockBytes) {
        callTick(tick);
        const std::size_t m = std::min<std::size_t>(kBwtBlockBytes, n - at);
        const std::uint32_t primary = sortBlockRotations(input.subspan(at, m), last.data(), scratch);
        appendLE(out, primary, kBwtBlockHeadBytes);
        const std::size_t codesAt = out.size();
        out.resize(codesAt + m);
        encodeMoveToFront(last.data(), m, out.data() + codesAt);
    }
    return out;
}

std::vector<std::uint8_t> decodeBwtMtf(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                       const FilterTick& tick) {
    std::vector<std::uint8_t> out;
    // A valid stream is longer than its output, so the stream bounds the
    // reservation whatever n claims.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, stream.size())));
    Cursor cursor(stream);
    std::vector<std::uint8_t> last;
    std::vector<std::uint16_t> forward, backward;
    for (std::uint64_t at = 0; at < n; at += kBwtBlockBytes) {
        callTick(tick);
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(kBwtBlockBytes, n - at));
        const std::uint64_t primary = readLE(cursor, kBwtBlockHeadBytes);
        if (primary >= m) throw std::runtime_error(kBwtPrimaryIndexMessage);
        const std::uint8_t* codes = takeBytes(cursor, m);
        last.resize(m);
        forward.resize(m);
        backward.resize(m);
        decodeMoveToFront(codes, m, last.data());
        const std::size_t blockAt = out.size();
        out.resize(blockAt + m);
        invertBlock(last.data(), m, static_cast<std::uint32_t>(primary), forward.data(), backward.data(),
                    out.data() + blockAt);
    }
    expectCursorEnd(cursor);
    return out;
}

}  // namespace oxa::advanced

// Register-width-independent shuffle steps for the vector kernels. Included
// by one kernel file per instruction set, after that file has chosen its
// target, with an Ops type giving load, store, split and merge.
//   split(a, b): the even and the odd bytes of the 2 x lanes bytes a:b, in order.
//   merge(e, o): the inverse, interleaving e and o into two registers.
// A chunk is Ops::lanes words: W registers in, W planes of lanes bytes out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa::advanced::layout::simd {

// Perfect-shuffle network: log2(W) rounds of splitting neighbouring pairs,
// evens to the first half and odds to the second, turn W registers of whole
// words into the W byte planes, in byte order.
template <class Ops, unsigned W>
inline void splitRounds(typename Ops::Vec (&r)[W]) {
    for (unsigned span = 1; span < W; span *= 2) {
        typename Ops::Vec t[W];
        for (unsigned m = 0; m < W / 2; ++m) Ops::split(r[2 * m], r[2 * m + 1], t[m], t[W / 2 + m]);
        for (unsigned m = 0; m < W; ++m) r[m] = t[m];
    }
}

// The exact inverse of splitRounds.
template <class Ops, unsigned W>
inline void mergeRounds(typename Ops::Vec (&r)[W]) {
    for (unsigned span = 1; span < W; span *= 2) {
        typename Ops::Vec t[W];
        for (unsigned m = 0; m < W / 2; ++m) Ops::merge(r[m], r[W / 2 + m], t[2 * m], t[2 * m + 1]);
        for (unsigned m = 0; m < W; ++m) r[m] = t[m];
    }
}

template <class Ops, unsigned W>
void shuffleChunks(const std::uint8_t* in, std::uint8_t* out, std::size_t words, bool inverse) {
    constexpr std::size_t lanes = Ops::lanes;
    const std::size_t chunks = words / lanes;
    typename Ops::Vec r[W];
    if (!inverse) {
        for (std::size_t k = 0; k < chunks; ++k) {
            const std::uint8_t* src = in + k * lanes * W;
            for (unsigned i = 0; i < W; ++i) r[i] = Ops::load(src + i * lanes);
            splitRounds<Ops, W>(r);
            for (unsigned i = 0; i < W; ++i) Ops::store(out + i * words + k * lanes, r[i]);
        }
    } else {
        for (std::size_t k = 0; k < chunks; ++k) {
            for (unsigned i = 0; i < W; ++i) r[i] = Ops::load(in + i * words + k * lanes);
            mergeRounds<Ops, W>(r);
            std::uint8_t* dst = out + k * lanes * W;
            for (unsigned i = 0; i < W; ++i) Ops::store(dst + i * lanes, r[i]);
        }
    }
    shufflePortableFrom(in, out, words, W, inverse, chunks * lanes);
}

template <class Ops>
void shuffleVector(const std::uint8_t* in, std::uint8_t* out, std::size_t words, unsigned width,
                   bool inverse) {
    switch (width) {
        case 2:
            shuffleChunks<Ops, 2>(in, out, words, inverse);
            break;
        case 4:
            shuffleChunks<Ops, 4>(in, out, words, inverse);
            break;
        default:
            shuffleChunks<Ops, 8>(in, out, words, inverse);
            break;
    }
}

}  // namespace oxa::advanced::layout::simd

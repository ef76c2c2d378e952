// Codecs "ANS-Kontext16" and "ANS-Kontext256": order-1 rANS with one table
// per context (the previous byte, or its upper four bits) and four states
// interleaved over the symbols. The per-context tables travel as a varint
// table in front, stored raw or as an ANS-O0 stream when that is shorter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/rans_tables.h"
#include "codecs/tick.h"

namespace oxa::advanced {

// A budget of all ones means that the encoder has no budget.
inline constexpr std::uint64_t kNoByteBudget = ~std::uint64_t{0};
// Largest raw table the decoder accepts; 256 contexts of 256 symbols each
// (at most 1 + 256 x 3 bytes per context) stay below it.
inline constexpr std::uint32_t kMaxContextAnsRawTableBytes = 200000;
static_assert(256 * (2 + 256 * 3) < kMaxContextAnsRawTableBytes);
// version, context bits, table mode, u32 raw length, u32 stored length.
inline constexpr std::size_t kContextAnsHeadBytes = 11;
inline constexpr unsigned kContextAnsStates = 4;

// Codes 1..2^24 bytes with 4 or 8 context bits ("Ungueltige
// Kontext-ANS-Eingabe." otherwise). Returns an empty vector when it gives up
// against the budget. When estimate is given it receives the estimated stream
// size in bytes (also without a budget).
std::vector<std::uint8_t> encodeContextAns(std::span<const std::uint8_t> input, int contextBits,
                                           const Tick& tick = {}, std::uint64_t budget = kNoByteBudget,
                                           double* estimate = nullptr);
inline std::vector<std::uint8_t> encodeContextAns(const std::vector<std::uint8_t>& input, int contextBits,
                                                  const Tick& tick = {}, std::uint64_t budget = kNoByteBudget,
                                                  double* estimate = nullptr) {
    return encodeContextAns(std::span<const std::uint8_t>(input), contextBits, tick, budget, estimate);
}

// Decodes exactly decodedSize (1..2^24) bytes or throws std::runtime_error.
std::vector<std::uint8_t> decodeContextAns(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                           std::uint32_t contextBits, const Tick& tick = {});
inline std::vector<std::uint8_t> decodeContextAns(const std::vector<std::uint8_t>& stream,
                                                  std::uint64_t decodedSize, std::uint32_t contextBits,
                                                  const Tick& tick = {}) {
    return decodeContextAns(std::span<const std::uint8_t>(stream), decodedSize, contextBits, tick);
}

}  // namespace oxa::advanced

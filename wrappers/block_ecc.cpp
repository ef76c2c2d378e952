// Correction words over GF(2^16). The fast word routine splits the position
// coefficient m = k + 1 of symbol k as m = 32g + r (r < 32), so that
//   Q = XOR_r r*L_r  XOR  XOR_g (32g)*B_g,
// where L_r is the XOR of every 32nd symbol (lane r over all rows of 32
// symbols) and B_g the XOR of row g. The inner loop is then plain XOR of
// 64-byte rows; only 31 + (rows) field products remain per block.
#include "wrappers/block_ecc.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace oxa::protection {

static_assert(std::endian::native == std::endian::little,
              "the word routines load symbols as little-endian machine words");

namespace {

constexpr std::size_t kRowSymbols = 32;  // symbols per row; also the lane count
constexpr std::size_t kRowBytes = 2 * kRowSymbols;
constexpr std::size_t kMaxRows = (kEccBlockBytes / 2 + 1 + kRowSymbols - 1) / kRowSymbols;
static_assert(kMaxRows == 1025);

[[noreturn]] void throwBadLength() { throw std::runtime_error("ECC: Blockgroesse ungueltig."); }

inline std::uint16_t mulTables(const GaloisTables& t, std::uint16_t a, std::uint16_t b) {
    if (a == 0 || b == 0) return 0;
    return t.exp[std::size_t{t.log[a]} + t.log[b]];
}

// XORs one row of 32 symbols (64 bytes) into the lane accumulators and
// returns the XOR of the row's symbols.
inline std::uint16_t addRow(const std::uint8_t* row, std::uint64_t (&acc)[8]) {
    std::uint64_t w[8];
    std::memcpy(w, row, sizeof w);
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) {
        acc[i] ^= w[i];
        x ^= w[i];
    }
    x ^= x >> 32;
    x ^= x >> 16;
    return static_cast<std::uint16_t>(x);
}

// Row g holds the symbols with coefficients 32g .. 32g + 31, that is the block
// bytes [64g - 2, 64g + 62); coefficient 0 is a virtual zero symbol. Rows that
// reach outside the block are copied into a zero-padded buffer, which also
// supplies the zero high byte of an odd tail.
inline std::uint16_t addPaddedRow(const std::uint8_t* block, std::size_t n, std::size_t g,
                                  std::uint64_t (&acc)[8]) {
    alignas(16) std::uint8_t row[kRowBytes] = {};
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(g * kRowBytes) - 2;
    for (std::size_t i = 0; i < kRowBytes; ++i) {
        const std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(i);
        if (at >= 0 && static_cast<std::size_t>(at) < n) row[i] = block[at];
    }
    return addRow(row, acc);
}

}  // namespace

void buildGaloisTables(GaloisTables& tables, std::uint32_t polynomial) {
    std::memset(&tables, 0, sizeof tables);
    std::vector<bool> visited(65536, false);
    std::uint32_t v = 1;
    for (std::uint32_t i = 0; i < kGaloisOrder; ++i) {
        if (v == 0 || v > 0xFFFF || visited[v]) throw std::runtime_error("ECC: ungueltiger GF-Generator.");
        tables.exp[i] = static_cast<std::uint16_t>(v);
        tables.log[v] = static_cast<std::uint16_t>(i);
        visited[v] = true;
        v <<= 1;
        if (v & 0x10000) v ^= polynomial;
    }
    if (v != 1) throw std::runtime_error("ECC: GF-Periode ungueltig.");
    std::memcpy(tables.exp + kGaloisOrder, tables.exp, kGaloisOrder * sizeof tables.exp[0]);
}

const GaloisTables& galoisTables() {
    static const std::unique_ptr<GaloisTables> tables = [] {
        auto t = std::make_unique<GaloisTables>();
        buildGaloisTables(*t);
        return t;
    }();
    return *tables;
}

std::uint16_t gfMultiply(std::uint16_t a, std::uint16_t b) { return mulTables(galoisTables(), a, b); }

std::uint32_t computeBlockEccReference(const std::uint8_t* block, std::size_t n) {
    if (n == 0 || n > kEccBlockBytes) throwBadLength();
    const GaloisTables& t = galoisTables();
    std::uint16_t p = 0, q = 0;
    for (std::size_t i = 0; i < n; i += 2) {
        const std::uint16_t s = static_cast<std::uint16_t>(block[i] | (i + 1 < n ? block[i + 1] << 8 : 0));
        q ^= mulTables(t, static_cast<std::uint16_t>(i / 2 + 1), s);
        p ^= s;
    }
    return std::uint32_t{q} << 16 | p;
}

std::uint32_t computeBlockEcc(const std::uint8_t* block, std::size_t n) {
    if (n == 0 || n > kEccBlockBytes) throwBadLength();
    const GaloisTables& t = galoisTables();
    const std::size_t symbols = (n + 1) / 2;
    const std::size_t rows = (symbols + 1 + kRowSymbols - 1) / kRowSymbols;  // coefficients 0..symbols
    assert(rows >= 1 && rows <= kMaxRows);

    std::uint64_t acc[8] = {};
    std::uint16_t rowXor[kMaxRows];
    rowXor[0] = addPaddedRow(block, n, 0, acc);
    std::size_t g = 1;
    // Fast rows: the whole 64 bytes [64g - 2, 64g + 62) lie inside the block.
    for (; g < rows && g * kRowBytes + kRowBytes - 2 <= n; ++g)
        rowXor[g] = addRow(block + g * kRowBytes - 2, acc);
    for (; g < rows; ++g) rowXor[g] = addPaddedRow(block, n, g, acc);

    std::uint16_t p = 0, q = 0;
    for (std::size_t r = 0; r < kRowSymbols; ++r) {
        const std::uint16_t lane = static_cast<std::uint16_t>(acc[r / 4] >> (16 * (r % 4)));
        p ^= lane;
        q ^= mulTables(t, static_cast<std::uint16_t>(r), lane);
    }
    for (std::size_t i = 1; i < rows; ++i)
        q ^= mulTables(t, static_cast<std::uint16_t>(i * kRowSymbols), rowXor[i]);
    return std::uint32_t{q} << 16 | p;
}

void storeEccWord(std::uint32_t word, std::uint8_t* out) noexcept {
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word >> 16);
    out[3] = static_cast<std::uint8_t>(word >> 24);
}

std::uint32_t loadEccWord(const std::uint8_t* in) noexcept {
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
           std::uint32_t{in[3]} << 24;
}

void computeEccWords(std::span<const std::uint8_t> data, std::uint8_t* words) {
    for (std::size_t at = 0, i = 0; at < data.size(); at += kEccBlockBytes, ++i) {
        const std::size_t len = std::min(kEccBlockBytes, data.size() - at);
        storeEccWord(computeBlockEcc(data.data() + at, len), words + kEccWordBytes * i);
    }
}

BlockOutcome correctBlock(std::uint8_t* block, std::size_t n, std::uint8_t* storedWord) {
    const std::uint32_t word = computeBlockEcc(block, n);
    const std::uint16_t p = static_cast<std::uint16_t>(word), q = static_cast<std::uint16_t>(word >> 16);
    const std::uint16_t storedP = static_cast<std::uint16_t>(storedWord[0] | storedWord[1] << 8);
    const std::uint16_t storedQ = static_cast<std::uint16_t>(storedWord[2] | storedWord[3] << 8);
    const std::uint16_t sP = p ^ storedP, sQ = q ^ storedQ;
    if (sP == 0 && sQ == 0) return BlockOutcome::intact;
    if (sP == 0) {  // data agrees with P: the Q half of the word is damaged
        storedWord[2] = static_cast<std::uint8_t>(q);
        storedWord[3] = static_cast<std::uint8_t>(q >> 8);
        return BlockOutcome::wordRepaired;
    }
    if (sQ == 0) {
        storedWord[0] = static_cast<std::uint8_t>(p);
        storedWord[1] = static_cast<std::uint8_t>(p >> 8);
        return BlockOutcome::wordRepaired;
    }
    const GaloisTables& t = galoisTables();
    const std::size_t e = t.exp[std::size_t{t.log[sQ]} + kGaloisOrder - t.log[sP]];
    const std::size_t symbols = (n + 1) / 2;
    if (e == 0 || e > symbols) return BlockOutcome::uncorrectable;
    const std::size_t low = 2 * (e - 1);
    if (low + 1 < n) {
        block[low] ^= static_cast<std::uint8_t>(sP);
        block[low + 1] ^= static_cast<std::uint8_t>(sP >> 8);
        return BlockOutcome::symbolCorrected;
    }
    if ((sP >> 8) != 0) return BlockOutcome::uncorrectable;  // the tail symbol has no high byte
    block[low] ^= static_cast<std::uint8_t>(sP);
    return BlockOutcome::symbolCorrected;
}

}  // namespace oxa::protection

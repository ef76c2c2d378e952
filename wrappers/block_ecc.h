// Block correction words: a four-byte EccWord per block of 1 to 65,536 bytes,
// arithmetic in GF(2^16) (x^16 + x^12 + x^3 + x + 1, generator x). The word
// detects any damage of its block and repairs one wrong 16-bit symbol or a
// damaged half of the word itself. Batches of words are computed by the GPU
// offload or by oxa::gpu::cpuEccReference, which both use computeBlockEcc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace oxa::protection {

inline constexpr std::uint32_t kGaloisPolynomial = 0x1100B;
inline constexpr std::uint32_t kGaloisOrder = 65535;  // order of the generator
inline constexpr std::size_t kEccBlockBytes = 65536;  // largest block
inline constexpr std::size_t kEccWordBytes = 4;       // stored word: P lo, P hi, Q lo, Q hi

struct GaloisTables {
    std::uint16_t log[65536];      // log[v] = i with 2^i = v; log[0] unused (0)
    std::uint16_t exp[2 * 65535];  // exp[i] = 2^i, doubled so no reduction is needed
};

enum class BlockOutcome : std::uint8_t {
    intact = 0,
    symbolCorrected = 1,
    wordRepaired = 2,
    uncorrectable = 3,
};

// Process-wide read-only tables, built once (thread-safe) on first use.
const GaloisTables& galoisTables();

// Fills both tables; throws "ECC: ungueltiger GF-Generator." or
// "ECC: GF-Periode ungueltig." when the generator fails its own check.
// `polynomial` exists so the check can be exercised; the format uses 0x1100B.
void buildGaloisTables(GaloisTables& tables, std::uint32_t polynomial = kGaloisPolynomial);

// Multiplication in the field (a product with a zero factor is 0).
std::uint16_t gfMultiply(std::uint16_t a, std::uint16_t b);

// Word of one block: Q in the high half, P in the low half.
// Length 0 or above 65,536: "ECC: Blockgroesse ungueltig.".
std::uint32_t computeBlockEcc(const std::uint8_t* block, std::size_t length);

// The same word by the plain symbol-by-symbol definition (two table lookups per
// symbol); the fast routine above is tested against it.
std::uint32_t computeBlockEccReference(const std::uint8_t* block, std::size_t length);

// Stores a word as its four little-endian bytes.
void storeEccWord(std::uint32_t word, std::uint8_t* out) noexcept;
std::uint32_t loadEccWord(const std::uint8_t* in) noexcept;

// Number of 64 KiB blocks of n bytes (the last block may be shorter).
constexpr std::uint64_t eccBlockCount(std::uint64_t n) {
    return n / kEccBlockBytes + (n % kEccBlockBytes != 0 ? 1 : 0);
}

// Words of consecutive 64 KiB blocks of `data`, four bytes each, into `words`
// (4 * eccBlockCount(data.size()) bytes).
void computeEccWords(std::span<const std::uint8_t> data, std::uint8_t* words);

// Checks a block against its stored word and corrects one symbol or one half of
// the word where the syndromes allow it. May change one symbol of the block or
// two bytes of the word, as the outcome says.
BlockOutcome correctBlock(std::uint8_t* block, std::size_t length, std::uint8_t* storedWord);

}  // namespace oxa::protection

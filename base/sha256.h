// SHA-256 (FIPS 180-4) as a streaming value type and as a one-shot function,
// plus the lower-case hexadecimal text form of a digest.
// The compression function uses the x86 SHA extensions when the processor has
// them (chosen once at start-up) and a portable implementation otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace oxa {

using Digest = std::array<uint8_t, 32>;

inline constexpr size_t kSha256BlockBytes = 64;
inline constexpr size_t kSha256DigestBytes = 32;

// A running digest. Plain copyable value: copying it forks the digest.
struct Sha256 {
    // The eight working words, initialised to the SHA-256 initial hash values.
    std::array<uint32_t, 8> state = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    // Bytes of the current incomplete block.
    std::array<uint8_t, kSha256BlockBytes> buffer{};
    // Total number of message bytes fed so far.
    uint64_t byteCount = 0;
    // Bytes held in buffer; always 0..63 between calls.
    uint64_t buffered = 0;

    // Feeds bytes. Whole blocks are compressed straight from data; only the
    // head and tail of an input are copied into the block buffer.
    void update(const void* data, uint64_t length);
};

// Finishes a private copy of state; state itself is unchanged, so a caller may
// take the digest of a prefix and keep feeding.
Digest sha256Final(const Sha256& state);

// One-shot digest of a byte range (length 0 allowed).
Digest sha256(const void* data, uint64_t length);

// The compression function over exactly 64 bytes at block. Updates only
// state.state (buffer, byteCount and buffered are not touched).
void sha256Block(Sha256& state, const uint8_t* block);

// 64 lower-case hexadecimal characters, high nibble first.
std::string toHex(const Digest& digest);

namespace detail {

// Compresses count consecutive 64-byte blocks into the eight state words
// through the implementation chosen at start-up.
void sha256Blocks(uint32_t* state, const uint8_t* blocks, size_t count);

// The two implementations, callable directly (tests and the bench row).
// sha256BlocksHardware must only be called when sha256HardwareAvailable().
void sha256BlocksPortable(uint32_t* state, const uint8_t* blocks, size_t count);
void sha256BlocksHardware(uint32_t* state, const uint8_t* blocks, size_t count);

// True when the processor offers the SHA extensions (with SSE4.1 and SSSE3).
bool sha256HardwareAvailable();

// Test switch: true forces the portable implementation for every caller in
// the process until it is set back to false. Not meant for production code.
void setSha256ForcePortable(bool force);

// True when sha256Blocks currently runs the hardware implementation.
bool sha256UsesHardware();

}  // namespace detail
}  // namespace oxa

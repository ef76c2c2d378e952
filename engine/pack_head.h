// The 41-byte head in front of every stored pack (and every version-1 block):
// raw length, stored length, method and the SHA-256 of the raw bytes. Holds the
// layout, the method numbers and the head rule of the pack streams of the
// deduplicated containers; the version-1 block rule lives with its container.
#pragma once

#include <array>
#include <cstdint>

#include "base/sha256.h"

namespace oxa {

class Reader;

enum class PackMethod : std::uint8_t {
    stored = 0,  // the raw bytes themselves
    oxa1 = 1,    // the whole pack coded with "OXA-1"
    frame = 2,   // a packet frame (container versions 3 to 11)
};

inline constexpr unsigned kPackHeadBytes = 41;         // 4 + 4 + 1 + 32
inline constexpr unsigned kPackHeadFieldBytes = 9;     // lengths and method
inline constexpr std::uint32_t kMinCodedPayloadBytes = 4;  // the OXA-1 flush alone
// A frame pack's inverse filters see at most this much preceding output.
inline constexpr std::uint64_t kMaxFrameWindowBytes = 0x1000000;
static_assert(kPackHeadBytes == kPackHeadFieldBytes + 32);

struct PackHeader {
    std::uint32_t rawLength = 0;
    std::uint32_t storedLength = 0;
    std::uint8_t method = 0;
    Digest digest{};
};

// The 41 head bytes as they stand in front of the payload.
std::array<std::uint8_t, kPackHeadBytes> encodePackHead(const PackHeader& head);

// Reads raw length, stored length and method (hashed), leaving the digest
// unread, so the fields can be checked before anything else is read.
PackHeader readPackHeadFields(Reader& reader);
// Reads the 32 digest bytes (hashed) into head.digest.
void readPackDigest(Reader& reader, PackHeader& head);

// The head rule of a pack stream: raw length exactly min(remaining, packSize),
// stored length 1..raw, method 0 or 1 (2 as well with allowFrames), method 0
// stored = raw, methods 1 and 2 at least 4 and below raw. Throws
// "Ungueltiger OXA-Paketkopf." on the first failure.
void checkStreamPackHead(const PackHeader& head, std::uint64_t remaining,
                         std::uint32_t packSize, bool allowFrames);

// The highest packet-frame version a container version admits.
unsigned maxFrameVersion(int containerVersion);

}  // namespace oxa

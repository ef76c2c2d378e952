// Pack head layout, reading and the stream head rule.
#include "engine/pack_head.h"

#include <algorithm>
#include <stdexcept>

#include "engine/archive_io.h"

namespace oxa {

std::array<std::uint8_t, kPackHeadBytes> encodePackHead(const PackHeader& head) {
    std::array<std::uint8_t, kPackHeadBytes> bytes{};
    for (unsigned i = 0; i < 4; ++i) {
        // Both lengths are written little-endian, so a raw length of 0x00010203 fills bytes 0 to 3
        // with 03 02 01 00.
        bytes[i] = static_cast<std::uint8_t>(head.rawLength >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(head.storedLength >> (8 * i));
    }
    bytes[8] = head.method;
    // The digest follows the nine field bytes and fills bytes 9 to 40.
    std::copy(head.digest.begin(), head.digest.end(), bytes.begin() + kPackHeadFieldBytes);
    return bytes;
}

PackHeader readPackHeadFields(Reader& reader) {
    PackHeader head;
    head.rawLength = static_cast<std::uint32_t>(reader.readLE(4));
    head.storedLength = static_cast<std::uint32_t>(reader.readLE(4));
    head.method = static_cast<std::uint8_t>(reader.readLE(1));
    return head;
}

void readPackDigest(Reader& reader, PackHeader& head) {
    reader.read(head.digest.data(), head.digest.size(), true);
}

void checkStreamPackHead(const PackHeader& head, std::uint64_t remaining,
                         std::uint32_t packSize, bool allowFrames) {
    // Every pack except the last carries exactly packSize raw bytes. With packSize 64 and 100
    // bytes remaining, the head must say 64, and the following pack must say 36.
    const std::uint64_t expectedRaw = std::min<std::uint64_t>(remaining, packSize);
    const unsigned maxMethod = allowFrames ? 2u : 1u;
    const bool valid =
        head.rawLength == expectedRaw && head.storedLength != 0 &&
        head.storedLength <= head.rawLength && head.method <= maxMethod &&
        (head.method == static_cast<std::uint8_t>(PackMethod::stored)
             ? head.storedLength == head.rawLength
             : head.storedLength >= kMinCodedPayloadBytes && head.storedLength < head.rawLength);
    if (!valid) throw std::runtime_error("Ungueltiger OXA-Paketkopf.");
}

unsigned maxFrameVersion(int containerVersion) {
    // Versions below 4 admit frame version 1, version 4 admits 2, versions 5 to 10 admit 3, and
    // anything higher admits 4.
    if (containerVersion < 4) return 1;
    if (containerVersion == 4) return 2;
    if (containerVersion <= 10) return 3;
    return 4;
}

}  // namespace oxa

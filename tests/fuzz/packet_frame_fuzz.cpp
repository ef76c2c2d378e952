// Fuzz target: the packet-frame reader and the reconstruction on hostile
// frames. Byte 0 is the highest frame version admitted (any value, so 0 and
// values above 4 are reached), bytes 1-2 the packet size (0 included; capped
// so one input stays fast), bytes 3-4 the length of the preceding window
// taken from the bytes after them; the rest is the frame. A refusal is a
// runtime error; a frame that is read must rebuild exactly the packet size.
// Packet size 0xFFFF: the 8 bytes behind the fixed fields are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "codecs/search/packet_frame.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/declared_size.h"

namespace {
constexpr std::size_t kParameterBytes = 5;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kParameterBytes) return 0;
    const unsigned maxFrameVersion = data[0];
    const std::uint64_t packetSize = static_cast<std::uint64_t>(data[1]) | (std::uint64_t{data[2]} << 8);
    std::size_t windowBytes = static_cast<std::size_t>(data[3]) | (std::size_t{data[4]} << 8);
    const std::uint8_t* rest = data + kParameterBytes;
    std::size_t restBytes = size - kParameterBytes;
    if (packetSize == 0xFFFF) {
        std::span<const std::uint8_t> frame(rest, restBytes);
        std::uint64_t claim = 0;
        if (oxa::fuzz::takeWideClaim(frame, claim))
            oxa::fuzz::requireRefusal(
                [&] { oxa::advanced::prepareDecode(frame, claim, {}, maxFrameVersion); });
        return 0;
    }
    if (windowBytes > restBytes) windowBytes = restBytes;
    const std::vector<std::uint8_t> window(rest, rest + windowBytes);
    const std::span<const std::uint8_t> frame(rest + windowBytes, restBytes - windowBytes);
    try {
        const oxa::advanced::PreparedDecode prepared =
            oxa::advanced::prepareDecode(frame, packetSize, {}, maxFrameVersion);
        std::uint64_t sum = 0;
        for (const auto& block : prepared.subBlocks) sum += block.decodedLength;
        oxa::fuzz::require(sum == packetSize, "sub-blocks do not cover the packet");
        oxa::advanced::SearchStatistics statistics;
        const std::vector<std::uint8_t> packet = oxa::reconstructPacket(prepared, window, {}, &statistics);
        oxa::fuzz::require(packet.size() == packetSize, "reconstruction differs from the packet size");
        oxa::fuzz::require(statistics.subBlocks == prepared.subBlocks.size(), "sub-block count differs");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

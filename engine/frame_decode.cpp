// Frame packs in the read pipeline: the frame reader on the decode task, the
// reconstruction and its statistics at commit.
#include "engine/frame_decode.h"

#include <span>


namespace oxa::frame_decode {

Prepared prepare(const std::vector<std::uint8_t>& payload, std::uint64_t rawLength, const Tick& tick,
                 unsigned maxFrameVersion) {
    return advanced::prepareDecode(std::span<const std::uint8_t>(payload), rawLength, tick, maxFrameVersion);
}

bool readsWindow(const Prepared& prepared) {
    for (const advanced::PreparedSubBlock& block : prepared.subBlocks)
        if (advanced::readsWindow(block)) return true;
    return false;
}

std::vector<std::uint8_t> reconstruct(const Prepared& prepared, const std::vector<std::uint8_t>& window,
                                      const Tick& tick, Result& result) {
    advanced::SearchStatistics statistics;
    std::vector<std::uint8_t> packet = reconstructPacket(prepared, window, tick, &statistics);
    // Only a frame that rebuilt completely counts; the digest check follows
    // at commit, and a failure there ends the whole read anyway.
    addPackStatistics(result, statistics);
    return packet;
}

}  // namespace oxa::frame_decode

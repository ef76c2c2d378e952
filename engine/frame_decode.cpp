// Frame packs in the read pipeline: the frame reader on the decode task, the
// reconstruction and its statistics at commit.
#include "engine/frame_decode.h"

#include <span>


namespace oxa::frame_decode {

Prepared prepare(std::span<const std::uint8_t> payload, std::uint64_t rawLength, const Tick& tick,
                 unsigned maxFrameVersion) {
    return advanced::prepareDecode(payload, rawLength, tick, maxFrameVersion);
}

void reconstructInto(const Prepared& prepared, std::vector<std::uint8_t>& stream, const Tick& tick,
                     Result& result) {
    advanced::SearchStatistics statistics;
    reconstructPacketInto(prepared, stream, tick, &statistics);
    addPackStatistics(result, statistics);
}

}  // namespace oxa::frame_decode

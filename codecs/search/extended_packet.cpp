// encodeExtendedPacket: the split search over one pack and the choice of the
// smallest of stored bytes, whole-pack "OXA-1" and packet frame.
#include "codecs/search/extended_packet.h"

#include <stdexcept>

#include "codecs/search/codec_ids.h"
#include "codecs/search/packet_frame.h"

namespace oxa {

std::int32_t packFullTestBudget(const advanced::SearchOptions& options) {
    // intensive is checked first, so it gives 8 full tests even when speed is also set.
    if (options.intensive) return kFullTestsIntensive;
    return options.speed ? kFullTestsSpeed : kFullTestsDefault;
}

ExtendedPacket encodeExtendedPacket(const std::vector<std::uint8_t>& data,
                                    const std::vector<std::uint8_t>& reference,
                                    const advanced::SearchOptions& options,
                                    const advanced::SearchProgress& progress) {
    // Empty packs and packs over 16 MiB throw before any search work.
    if (data.empty() || data.size() > kMaxPacketSize) throw std::runtime_error(kExtendedPacketSizeMessage);
    advanced::SearchBudget budget{packFullTestBudget(options)};
    // The budget of full tests goes by reference into the split search at depth 0.
    advanced::Leaf leaf = advanced::splitSearch(data, reference, options, 0, budget, progress, "W");
    return choosePackForm(data, std::move(leaf), options.ansParallel32);
}

ExtendedPacket choosePackForm(const std::vector<std::uint8_t>& data, advanced::Leaf leaf,
                              bool ansParallel32) {
    ExtendedPacket packet;
    // The stored form is the starting point. Each later form must be strictly shorter to replace
    // it, so ties keep the earlier form.
    packet.payload = data;
    // An empty wholeBlockOxa1 means the leaf holds no OXA-1 alternative.
    if (!leaf.wholeBlockOxa1.empty() && leaf.wholeBlockOxa1.size() < packet.payload.size()) {
        packet.method = kPackMethodOxa1;
        packet.payload = std::move(leaf.wholeBlockOxa1);
    }
    const std::uint64_t count = leaf.statistics.subBlocks;
    // The frame is always built from the leaf's records, and its version depends only on the
    // ansParallel32 flag.
    std::vector<std::uint8_t> frame = advanced::buildPacketFrame(
        advanced::frameVersionToWrite(ansParallel32), static_cast<std::uint32_t>(count), leaf.records);
    if (frame.size() < packet.payload.size()) {
        packet.method = kPackMethodFrame;
        packet.payload = std::move(frame);
        packet.statistics = leaf.statistics;
        // Statistics are copied only when the frame wins. splitPacks is 1 only when the frame
        // holds more than one sub-block.
        packet.statistics.splitPacks = count > 1 ? 1 : 0;
    }
    return packet;
}

}  // namespace oxa

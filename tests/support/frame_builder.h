// Builds real packet frames for tests and fuzz seeds: each part is filtered
// with the forward filter against the stream's preceding bytes and coded with
// the real encoder of its codec; the writer-side statistics are gathered as
// the method search records them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "codecs/filters/filter_dispatch.h"
#include "codecs/kontext2.h"
#include "codecs/lz_dictionary.h"
#include "codecs/lz_substreams.h"
#include "codecs/oxa1.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_parallel32.h"
#include "codecs/rans_segmented.h"
#include "codecs/search/packet_frame.h"

namespace oxa::test {

struct FramePart {
    std::vector<std::uint8_t> data;
    std::uint8_t filter = 0;
    std::uint32_t parameter = 0;
    std::uint32_t codec = 0;
};

struct BuiltFrame {
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> packet;  // the parts' data back to back
    advanced::SearchStatistics statistics;
};

// The codec's stream of filtered bytes.
inline std::vector<std::uint8_t> entropyCode(std::uint32_t codec, const std::vector<std::uint8_t>& filtered) {
    using namespace advanced;
    switch (static_cast<CodecId>(codec)) {
        case CodecId::raw:
            return filtered;
        case CodecId::oxa1:
            return encodeOxa1(filtered);
        case CodecId::kontext2:
            return encodeContext2(filtered);
        case CodecId::ansO0:
            return encodeAnsO0(filtered);
        case CodecId::ansContext16:
            return encodeContextAns(filtered, 4);
        case CodecId::ansContext256:
            return encodeContextAns(filtered, 8);
        case CodecId::lzSubstreams:
            return encodeLzSubstreams(filtered);
        case CodecId::ansSegments:
            return encodeSegmentAns(filtered, kSegmentAnsSmallLog2);
        case CodecId::ansParallel32:
            return encodeParallelAns(filtered);
    }
    throw std::logic_error("entropyCode: unknown codec");
}

// window: the stream's bytes before the packet.
inline BuiltFrame buildFrame(std::uint8_t version, const std::vector<FramePart>& parts,
                             const std::vector<std::uint8_t>& window) {
    BuiltFrame built;
    std::vector<std::uint8_t> records;
    for (const FramePart& part : parts) {
        const std::vector<std::uint8_t> reference =
            advanced::buildDictionaryWindow(window, built.packet, built.packet.size());
        const advanced::FilteredBlock filtered =
            advanced::applyFilter(part.filter, part.parameter, part.data, reference);
        const std::vector<std::uint8_t> stored = entropyCode(part.codec, filtered.bytes);
        advanced::appendSubBlockRecord(records, part.data.size(), part.filter, part.parameter, part.codec,
                                       filtered.bytes.size(), stored);
        built.packet.insert(built.packet.end(), part.data.begin(), part.data.end());
        built.statistics.filterUses[part.filter] += 1;
        built.statistics.codecUses[part.codec] += 1;
        built.statistics.subBlocks += 1;
        if (part.codec == static_cast<std::uint32_t>(CodecId::kontext2))
            built.statistics.context2SubBlocks += 1;
        built.statistics.lzMatchedBytes += filtered.matchedBytes;
    }
    built.statistics.splitPacks = parts.size() > 1 ? 1 : 0;
    built.frame = advanced::buildPacketFrame(version, static_cast<std::uint32_t>(parts.size()), records);
    return built;
}

}  // namespace oxa::test

// Row tensor_records: the tensor record coder on fixed-seed weights shaped
// like trained ones (normal floats, round-to-nearest quantised blocks). Per
// layout and switch setting: the records as % of the input beside the
// order-0 estimate of the best channel split (the entropy of each channel of
// modes 3/5 or 4/6, no table bytes: a lower bound), the modes chosen, and
// encode and decode MB/s on one core.
//   oxa-bench tensor_records [MiB per layout, default 8] [rounds, default 2] [type]
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "stages/tensor/quant_blocks.h"
#include "stages/tensor/tensor_record.h"
#include "tests/stages/tensor/tensor_weights.h"

namespace {

using oxa::llm::TensorChannels;
using oxa::llm::TensorMode;

double orderZeroBytes(const std::vector<std::uint8_t>& channel) {
    std::array<std::uint64_t, 256> counts{};
    for (const std::uint8_t b : channel) ++counts[b];
    const double n = static_cast<double>(channel.size());
    double bits = 0;
    for (const std::uint64_t c : counts)
        if (c != 0) bits += static_cast<double>(c) * std::log2(n / static_cast<double>(c));
    return bits / 8;
}

double estimateOf(const TensorChannels& channels) {
    double bytes = 0;
    for (const auto& channel : channels) bytes += orderZeroBytes(channel);
    return bytes;
}

struct Layout {
    const char* name;
    std::uint32_t id;
};

}  // namespace

OXA_BENCH_ROW(tensor_records) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    if (mib == 0 || rounds <= 0) {
        std::fprintf(stderr, "Aufruf: oxa-bench tensor_records [MiB je Layout] [Runden]\n");
        return 2;
    }
    const Layout layouts[] = {{"F32", 1}, {"F16", 2}, {"BF16", 3}, {"Q8_0", 16}, {"Q4_K", 23}, {"Q6_K", 25}};
    std::printf("%-5s %-9s %9s %9s %9s %10s %10s  modes\n", "type", "switches", "records%", "estimate%",
                "est.3/4%", "encode", "decode");
    for (const Layout& layout : layouts) {
        if (argc > 3 && std::string(argv[3]) != layout.name) continue;
        const auto data = oxa::test::layoutWeights(layout.id, mib << 20, layout.id * 1000 + 7);
        const std::uint64_t bytes = oxa::llm::tensorLayout(layout.id).bytes;
        const std::uint64_t chunkBytes =
            oxa::llm::kMaxTensorChunkBytes - oxa::llm::kMaxTensorChunkBytes % bytes;
        std::vector<std::span<const std::uint8_t>> chunks;
        for (std::uint64_t at = 0; at < data.size(); at += chunkBytes)
            chunks.emplace_back(data.data() + at, std::min<std::uint64_t>(chunkBytes, data.size() - at));

        // Order-0 estimate of the best split: modes 3 and 5 for floats, 4 and 6 for blocks.
        const bool isFloat = oxa::llm::tensorLayout(layout.id).isFloat();
        const TensorMode plainMode = isFloat ? TensorMode::floatFields : TensorMode::quantFields;
        const bool hasExtendedSplit = isFloat || layout.id == 16 || layout.id == 23;
        const TensorMode extendedMode = isFloat ? TensorMode::symbolFloat : TensorMode::quantContexts;
        double plainEstimate = 0;
        double extendedEstimate = 0;
        for (const auto chunk : chunks) {
            plainEstimate += estimateOf(oxa::llm::buildTransform(chunk, layout.id, plainMode, {}));
            if (hasExtendedSplit)
                extendedEstimate += estimateOf(oxa::llm::buildTransform(chunk, layout.id, extendedMode, {}));
        }
        const double total = static_cast<double>(data.size());

        for (const auto& choice : {std::pair{false, false}, {false, true}, {true, true}}) {
            // Named copies, not a structured binding: the lambdas below
            // capture them, which clang accepts only from version 16.
            const bool intensive = choice.first;
            const bool extended = choice.second;
            std::vector<std::vector<std::uint8_t>> records(chunks.size());
            const double encodeSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
                for (std::size_t i = 0; i < chunks.size(); ++i)
                    records[i] = oxa::llm::encodeTensorBlock(chunks[i], layout.id, intensive, {}, extended);
            });
            const double decodeSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    const auto raw =
                        oxa::llm::decodeTensorRecord(records[i], chunks[i].size(), {}, extended, false);
                    if (raw.size() != chunks[i].size()) std::abort();
                }
            });
            std::uint64_t recordBytes = 0;
            std::map<int, int> modes;
            for (const auto& record : records) {
                recordBytes += record.size() + 8;  // with the container's record head
                ++modes[record[0]];
            }
            const double estimate =
                extended && hasExtendedSplit ? std::min(plainEstimate, extendedEstimate) : plainEstimate;
            std::string modeText;
            for (const auto& [mode, count] : modes)
                modeText += std::to_string(mode) + "x" + std::to_string(count) + " ";
            const std::string switches = std::string(intensive ? "I" : "-") + (extended ? "E" : "-");
            std::printf("%-5s %-9s %8.2f%% %8.2f%% %8.2f%% %6.1f MB/s %6.1f MB/s  %s\n", layout.name,
                        switches.c_str(), 100.0 * static_cast<double>(recordBytes) / total,
                        100.0 * estimate / total, 100.0 * plainEstimate / total,
                        oxa::bench::megabytesPerSecond(data.size(), encodeSeconds),
                        oxa::bench::megabytesPerSecond(data.size(), decodeSeconds), modeText.c_str());
        }
    }
    return 0;
}

// formatTrialSize: the buffer cut into packs, each coded exactly as the pack
// writer codes a pack (a streaming dictionary for filter 1, the split search,
// the smallest of the three pack forms) and counted with its head.
#include "codecs/search/trial_size.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "codecs/lz_dictionary.h"
#include "codecs/search/extended_packet.h"

namespace oxa {

namespace {

constexpr std::uint32_t kMaxAutomaticTrialWorkers = 4;

}  // namespace

advanced::SearchOptions trialSearchOptions(const Options& options, const advanced::Tick& tick) {
    advanced::SearchOptions s;
    s.intensive = options.intensive;
    s.allowSplit = options.allowSplit;
    s.tryContext2 = options.tryContext2;
    s.internalPatterns = options.internalPatterns;
    s.factors = options.factors;
    s.contextSegmentAns = options.contextSegmentAns;
    s.lzSubstreams = options.lzSubstreams;
    s.useSelector = false;
    s.speed = options.speed && !options.intensive;
    s.quick = s.speed;
    if (s.quick) {
        s.allowSplit = false;
        s.tryContext2 = false;
    }
    s.incompressible = false;
    s.workers = options.workers;
    if (s.workers == 0)
        s.workers =
            std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1, kMaxAutomaticTrialWorkers);
    s.memoryAdaptive = options.autoResources;
    s.ansParallel32 = options.ansParallel32;
    s.selector = nullptr;
    s.tick = tick;
    return s;
}

std::uint64_t formatTrialSize(const std::vector<std::uint8_t>& data, const Options& options,
                              const advanced::Tick& tick, bool queueTrials) {
    if (data.empty()) return 0;
    // Greedy, the streaming dictionary's tokens for a pack are exactly the
    // one-shot encoder's against the stream's last 16 MiB before it, which is
    // the reference the search is handed: the search's own filter-1 trial
    // then finds them (on a trial worker, beside the other candidates)
    // without the streaming pass, which costs about as much as the whole
    // rest of a quick search. The lazy coding has no one-shot twin.
    const bool streamed = options.intensive;
    std::unique_ptr<advanced::Dictionary> dictionary;
    if (streamed) dictionary = std::make_unique<advanced::Dictionary>();
    std::uint64_t total = 0;
    const std::uint64_t packBytes = std::max<std::uint64_t>(options.packSize, 1);
    const advanced::SearchProgress progress = [&tick](const std::string&) { tick(); };
    for (std::uint64_t offset = 0; offset < data.size();) {
        const std::uint64_t n = std::min<std::uint64_t>(data.size() - offset, packBytes);
        tick();
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
        const std::vector<std::uint8_t> pack(begin, begin + static_cast<std::ptrdiff_t>(n));
        const std::uint64_t referenceBytes = std::min<std::uint64_t>(offset, advanced::kLzWindowBytes);
        const std::vector<std::uint8_t> reference(begin - static_cast<std::ptrdiff_t>(referenceBytes), begin);
        advanced::SearchOptions search = trialSearchOptions(options, tick);
        search.queueTrials = queueTrials;
        advanced::FilteredBlock coding;
        if (streamed) {
            coding = advanced::encodeDictionaryBlock(*dictionary, pack, tick, true, 1);
            search.dictionaryCoding = &coding;
            search.dictionaryInput = pack.data();
        }
        const ExtendedPacket packet = encodeExtendedPacket(pack, reference, search, progress);
        total += kTrialPackHeadBytes + packet.payload.size();
        offset += n;
    }
    return total;
}

}  // namespace oxa

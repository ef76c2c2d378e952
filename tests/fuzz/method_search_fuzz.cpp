// Fuzz target: the pack coder's round trip. The first byte chooses the search
// flags, the second how much of the rest is a preceding window and (low two
// bits) whether the search is quick; the rest
// (capped so that one input stays fast) is the pack. Whatever the search
// picks must be read back exactly by the frame reader (or the OXA-1 decoder)
// with the same statistics the writer reported; the search itself must not
// fail on any input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/oxa1.h"
#include "codecs/search/extended_packet.h"
#include "codecs/search/packet_frame.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kMaxFuzzPackBytes = 6000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace oxa;
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const std::size_t rest = size - 2;
    const std::size_t windowBytes = rest * data[1] / 512;
    const std::uint8_t* body = data + 2;
    const std::vector<std::uint8_t> window(body, body + windowBytes);
    const std::size_t packBytes = std::min(rest - windowBytes, kMaxFuzzPackBytes);
    if (packBytes == 0) return 0;
    const std::vector<std::uint8_t> pack(body + windowBytes, body + windowBytes + packBytes);

    advanced::SearchOptions options;
    options.allowSplit = flags & 1;
    options.tryContext2 = flags & 2;
    options.internalPatterns = flags & 4;
    options.factors = flags & 8;
    options.contextSegmentAns = flags & 16;
    options.lzSubstreams = flags & 32;
    options.ansParallel32 = flags & 64;
    // Three inputs in four skip the filter candidates and the context-mixing
    // samples, whose coder set-up dominates the time of one input.
    options.quick = (data[1] & 3) != 3;
    options.speed = flags & 128;
    const ExtendedPacket packet = encodeExtendedPacket(pack, window, options, {});

    std::vector<std::uint8_t> back;
    advanced::SearchStatistics read;
    if (packet.method == kPackMethodStored) {
        back = packet.payload;
    } else if (packet.method == kPackMethodOxa1) {
        back = advanced::decodeOxa1(packet.payload, pack.size());
    } else {
        fuzz::require(packet.method == kPackMethodFrame, "unknown pack method");
        const advanced::PreparedDecode prepared = advanced::prepareDecode(
            packet.payload, pack.size(), {}, advanced::frameVersionToWrite(options.ansParallel32));
        back = reconstructPacket(prepared, window, {}, &read);
        fuzz::require(std::memcmp(&read, &packet.statistics, sizeof read) == 0, "statistics differ");
    }
    fuzz::require(back == pack, "round trip differs");
    fuzz::require(packet.payload.size() <= pack.size(), "payload longer than the pack");
    return 0;
}

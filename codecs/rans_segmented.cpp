// "ANS-Segmente" encoder and decoder. The segment heads are written and read
// on the calling thread; only the per-segment coding runs on the pool, each
// body touching its own segment's slot or output range alone.
#include "codecs/rans_segmented.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/encoding.h"
#include "base/pool.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_tables.h"

namespace oxa::advanced {

namespace {

// appendAnsSegment and readAnsSegmentHead frame each segment with the shared head size, so it must
// equal the head size this codec declares, which the encoder's total below counts.
static_assert(kSegmentAnsHeadBytes == kAnsSegmentHeadBytes);

constexpr char kBadInput[] = "Segment-ANS: Ungueltige Eingabe.";
constexpr char kBadOutputSize[] = "Segment-ANS: Ungueltige Ausgabegroesse.";
constexpr char kBadVersion[] = "Segment-ANS: Unbekannte Version.";
constexpr char kBadSegmentSize[] = "Segment-ANS: Ungueltige Segmentgroesse.";
constexpr char kBadSegmentHead[] = "Segment-ANS: Ungueltiger Teilblockkopf.";

// Only the two segment sizes named in the header pass; the encoder and the decoder both reject any
// other log2.
bool validLog2(std::uint32_t log2) { return log2 == kSegmentAnsSmallLog2 || log2 == kSegmentAnsLargeLog2; }

}  // namespace

std::vector<std::uint8_t> encodeSegmentAns(std::span<const std::uint8_t> input,
                                           std::uint32_t log2SegmentBytes, const Tick& tick) {
    const std::uint64_t n = input.size();
    if (n == 0 || n > kAnsMaxBlockBytes || !validLog2(log2SegmentBytes)) throw std::runtime_error(kBadInput);
    const std::uint64_t segmentBytes = std::uint64_t{1} << log2SegmentBytes;
    // Rounds up: n = 200000 with log2 16 gives (200000 + 65535) >> 16 = 4 segments, the last
    // holding 200000 - 196608 = 3392 bytes.
    const std::uint64_t segments = (n + segmentBytes - 1) >> log2SegmentBytes;

    callTick(tick);
    // Sized before the pool starts, so each body writes only its own slot coded[i] and needs no
    // lock.
    std::vector<std::vector<std::uint8_t>> coded(static_cast<std::size_t>(segments));
    parallel::forEach(segments, [&](std::uint64_t i) {
        const std::uint64_t begin = i << log2SegmentBytes;
        const std::uint64_t length = std::min(segmentBytes, n - begin);
        std::vector<std::uint8_t> c = encodeAnsO0(input.subspan(begin, length));
        // Kept only when strictly shorter than the raw bytes; readAnsSegmentHead rejects a coded
        // segment whose stored length is not below the raw length, so an equal size must go
        // stored.
        if (c.size() < length) coded[i] = std::move(c);  // else stored: the slot stays empty
    });

    // Two bytes for the version and log2, plus each segment's head and payload, so the stream is
    // reserved once before writing.
    std::uint64_t total = 2;
    for (std::uint64_t i = 0; i < segments; ++i) {
        const std::uint64_t length = std::min(segmentBytes, n - (i << log2SegmentBytes));
        total += kSegmentAnsHeadBytes + (coded[i].empty() ? length : coded[i].size());
    }
    std::vector<std::uint8_t> stream;
    stream.reserve(static_cast<std::size_t>(total));
    stream.push_back(kSegmentAnsVersion);
    stream.push_back(static_cast<std::uint8_t>(log2SegmentBytes));
    // Heads and payloads are written in segment order on this thread, which fixes the offsets the
    // decoder recomputes.
    for (std::uint64_t i = 0; i < segments; ++i) {
        callTick(tick);
        const std::uint64_t begin = i << log2SegmentBytes;
        const std::uint64_t length = std::min(segmentBytes, n - begin);
        if (coded[i].empty())
            appendAnsSegment(stream, kAnsSegmentStored, input.subspan(begin, length));
        else
            appendAnsSegment(stream, kAnsSegmentCoded, coded[i]);
    }
    return stream;
}

std::vector<std::uint8_t> decodeSegmentAns(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                           const Tick& tick) {
    if (decodedSize < 1 || decodedSize > kAnsMaxBlockBytes) throw std::runtime_error(kBadOutputSize);
    const std::size_t length = stream.size();
    if (length < 1) throw std::runtime_error(kTruncatedStreamMessage);
    if (stream[0] != kSegmentAnsVersion) throw std::runtime_error(kBadVersion);
    // The version is checked first, when only one byte exists; the log2 byte needs a second.
    if (length < 2) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint32_t log2 = stream[1];
    if (!validLog2(log2)) throw std::runtime_error(kBadSegmentSize);
    const std::uint64_t segmentBytes = std::uint64_t{1} << log2;

    struct Segment {
        std::size_t offset;  // of the stored bytes in the stream
        std::uint32_t storedBytes;
        bool coded;
    };
    std::vector<Segment> segments;
    segments.reserve(static_cast<std::size_t>((decodedSize + segmentBytes - 1) >> log2));
    std::size_t pos = 2;
    // Walked in order on this thread because each segment's offset depends on all earlier stored
    // lengths; the last segment's rawBytes is the remainder, e.g. 3392, and its head is checked
    // against that.
    for (std::uint64_t covered = 0; covered < decodedSize; covered += segmentBytes) {
        callTick(tick);
        const std::uint64_t rawBytes = std::min(segmentBytes, decodedSize - covered);
        const AnsSegmentHead head = readAnsSegmentHead(stream, pos, rawBytes, kBadSegmentHead);
        segments.push_back({pos, head.storedBytes, head.coded});
        pos += head.storedBytes;
    }
    // Every stream byte must belong to some segment; anything left after the last payload is
    // refused.
    if (pos != length) throw std::runtime_error(kTrailingStreamDataMessage);

    std::vector<std::uint8_t> out(static_cast<std::size_t>(decodedSize));
    // Segment i fills out from i << log2 onwards, a range no other body touches, so the bodies
    // write out concurrently.
    parallel::forEach(segments.size(), [&](std::uint64_t i) {
        const Segment& s = segments[i];
        const std::uint64_t begin = i << log2;
        const std::span<std::uint8_t> target(out.data() + begin, std::min(segmentBytes, decodedSize - begin));
        if (s.coded)
            decodeAnsO0Into(stream.subspan(s.offset, s.storedBytes), target);
        else
            std::memcpy(target.data(), stream.data() + s.offset, target.size());
    });
    // Called once after the pool finishes, not per segment.
    callTick(tick);
    return out;
}

}  // namespace oxa::advanced

// The tensor channel stream's writer (coder choice per channel) and reader
// (a framing pass over every head before any channel is decoded).
#include "stages/tensor/channel_stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_parallel32.h"
#include "codecs/rans_segmented.h"

namespace oxa::llm {

namespace {

constexpr std::uint8_t coderByte(TensorCoderId id) { return static_cast<std::uint8_t>(id); }

std::uint8_t highestCoder(bool version2OrLater, bool version3) {
    if (!version2OrLater) return kMaxTensorCoderV1;
    return version3 ? kMaxTensorCoderV3 : kMaxTensorCoderV2;
}

bool allBytesEqual(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes.front(); });
}

// The best coding of one channel found so far; an empty `coded` with coder
// stored means the channel itself.
struct ChannelChoice {
    TensorCoderId coder = TensorCoderId::stored;
    std::vector<std::uint8_t> coded;
    std::size_t storedBytes = 0;

    // Takes a coder's result when it is strictly shorter. An empty result is
    // no result (a coder that gave up, or the coding of an empty channel).
    void offer(TensorCoderId id, std::vector<std::uint8_t>&& bytes) {
        if (bytes.empty() || bytes.size() >= storedBytes) return;
        coder = id;
        coded = std::move(bytes);
        storedBytes = coded.size();
    }
};

// Tries the coders in a fixed order, and each must come out strictly shorter than the best so far,
// so on a tie the earlier coder keeps the channel. For example, a non-empty channel of one
// repeated byte under extended ends as the 1-byte constant coding whenever order-0 gave more than
// one byte.
ChannelChoice chooseCoding(std::span<const std::uint8_t> channel, bool intensive, const Tick& tick,
                           bool extended, bool parallel32) {
    ChannelChoice best;
    best.storedBytes = channel.size();
    best.offer(TensorCoderId::ansO0, advanced::encodeAnsO0(channel, tick));
    // The context coder also gets best.storedBytes, the size it has to beat.
    if ((intensive || extended) && channel.size() >= kMinContextCodedChannelBytes)
        best.offer(TensorCoderId::contextAns,
                   advanced::encodeContextAns(channel, kTensorContextBits, tick, best.storedBytes));
    if (!extended) return best;
    // The constant coding is one byte long, so it can only win while the best is above one byte;
    // otherwise it is not built at all.
    if (!channel.empty() && best.storedBytes > 1 && allBytesEqual(channel))
        best.offer(TensorCoderId::constant, std::vector<std::uint8_t>{channel.front()});
    // The full segmented coding of a large channel runs only when the estimate says it could beat
    // the current best.
    if (channel.size() >= kMinSegmentCodedChannelBytes &&
        static_cast<double>(best.storedBytes) > segmentAnsEstimate(channel))
        best.offer(TensorCoderId::segmentAns, advanced::encodeSegmentAns(channel, kTensorSegmentLog2, tick));
    if (parallel32 && channel.size() >= kMinParallelCodedChannelBytes)
        best.offer(TensorCoderId::ansParallel32, advanced::encodeParallelAns(channel, tick));
    return best;
}

// One channel head as the framing pass read it.
struct ChannelHead {
    std::uint8_t coder = 0;
    std::uint32_t rawBytes = 0;
    std::uint32_t storedBytes = 0;
    std::size_t storedOffset = 0;
};

}  // namespace

std::vector<std::uint8_t> encodeChannels(const TensorChannels& channels, bool intensive, const Tick& tick,
                                         bool extended) {
    // The reader's limits, so that nothing is written that it would refuse.
    if (channels.empty() || channels.size() > kMaxTensorChannels)
        throw Unsupported(kTensorChannelCountMessage);
    // A uint64 sum cannot overflow: at most 32 channels, each checked against the 4 MiB bound
    // before it is added.
    std::uint64_t totalBytes = 0;
    for (const auto& channel : channels) {
        if (channel.size() > kMaxTensorChannelBytes) throw Unsupported(kTensorChannelBoundMessage);
        totalBytes += channel.size();
    }
    if (totalBytes > kMaxTensorChannelTotalBytes) throw Unsupported(kTensorChannelBudgetMessage);

    // Read once per stream, so every channel of the stream sees the same ANS-Parallel32 setting.
    const bool parallel32 = ansParallel32Enabled();
    std::vector<std::uint8_t> stream;
    // The count fits one byte because it was checked to be 1..32 above.
    stream.push_back(static_cast<std::uint8_t>(channels.size()));
    for (const auto& channel : channels) {
        advanced::callTick(tick);
        const ChannelChoice best = chooseCoding(channel, intensive, tick, extended, parallel32);
        // The head order matches the reader's framing pass. For coder stored, storedBytes is still
        // the channel length, which is exactly what the reader demands of stored heads.
        stream.push_back(coderByte(best.coder));
        appendLE(stream, channel.size(), 4);
        appendLE(stream, best.storedBytes, 4);
        // A stored choice leaves coded empty, so the channel's own bytes are written instead.
        if (best.coder == TensorCoderId::stored)
            stream.insert(stream.end(), channel.begin(), channel.end());
        else
            stream.insert(stream.end(), best.coded.begin(), best.coded.end());
    }
    return stream;
}

TensorChannels decodeChannels(std::span<const std::uint8_t> stream, const Tick& tick, bool version2OrLater,
                              bool version3) {
    // Even the smallest stream needs its count byte.
    if (stream.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    const unsigned count = stream[0];
    if (count == 0 || count > kMaxTensorChannels) throw Unsupported(kTensorChannelNumberMessage);

    // Framing pass: every head, every length and the budget are checked
    // before a single channel is allocated or decoded.
    const std::uint8_t highest = highestCoder(version2OrLater, version3);
    // A fixed array of 32 heads, so the framing pass allocates nothing before the whole stream is
    // known to be well formed.
    std::array<ChannelHead, kMaxTensorChannels> heads{};
    std::size_t position = 1;
    std::uint64_t totalBytes = 0;
    for (unsigned i = 0; i < count; ++i) {
        // Written as a subtraction because position never passes stream.size(): each earlier head
        // was checked to have storedBytes within what was left.
        if (stream.size() - position < kTensorChannelHeadBytes)
            throw std::runtime_error(kTruncatedStreamMessage);
        ChannelHead& head = heads[i];
        head.coder = stream[position];
        head.rawBytes = static_cast<std::uint32_t>(loadLE(stream.data() + position + 1, 4));
        head.storedBytes = static_cast<std::uint32_t>(loadLE(stream.data() + position + 5, 4));
        head.storedOffset = position + kTensorChannelHeadBytes;
        const std::size_t left = stream.size() - head.storedOffset;
        const bool stored = head.coder == coderByte(TensorCoderId::stored);
        // These checks mirror the writer. A stored head must hold exactly its raw length, and a
        // coded head must hold strictly fewer bytes. For example, raw 100 with coder 1 and stored
        // 100 is refused, because the encoder would have stored that channel.
        if (head.coder > highest || head.rawBytes > kMaxTensorChannelBytes ||
            head.storedBytes > head.rawBytes || head.storedBytes > left ||
            (stored && head.storedBytes != head.rawBytes) || (!stored && head.storedBytes >= head.rawBytes))
            throw Unsupported(kTensorChannelBoundMessage);
        totalBytes += head.rawBytes;
        if (totalBytes > kMaxTensorChannelTotalBytes) throw Unsupported(kTensorChannelBudgetMessage);
        position = head.storedOffset + head.storedBytes;
    }
    // Heads and payloads must tile the stream exactly. Leftover bytes are a runtime error, not
    // Unsupported.
    if (position != stream.size()) throw std::runtime_error(kTrailingStreamDataMessage);

    TensorChannels channels;
    channels.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const ChannelHead& head = heads[i];
        advanced::callTick(tick);
        const auto stored = stream.subspan(head.storedOffset, head.storedBytes);
        // Coder bytes above the version's highest were already refused, so every head reaches one
        // of these cases.
        switch (static_cast<TensorCoderId>(head.coder)) {
            case TensorCoderId::stored:
                channels.emplace_back(stored.begin(), stored.end());
                break;
            case TensorCoderId::ansO0:
                channels.push_back(advanced::decodeAnsO0(stored, head.rawBytes, tick));
                break;
            case TensorCoderId::contextAns:
                channels.push_back(
                    advanced::decodeContextAns(stored, head.rawBytes, kTensorContextBits, tick));
                break;
            case TensorCoderId::segmentAns:
                channels.push_back(advanced::decodeSegmentAns(stored, head.rawBytes, tick));
                break;
            case TensorCoderId::constant:
                // Framing only ensured stored < raw, so the one-byte payload of a constant channel
                // is checked here.
                if (head.storedBytes != 1) throw Unsupported(kTensorConstantChannelMessage);
                channels.emplace_back(head.rawBytes, stored[0]);
                break;
            case TensorCoderId::ansParallel32:
                channels.push_back(advanced::decodeParallelAns(stored, head.rawBytes, tick));
                break;
        }
    }
    return channels;
}

// Per 64 KiB piece the estimate is min(order-0 cost, piece length) plus the 5-byte segment head.
// For example, a full piece with two symbols equally often gives bits = 65536, so 6 + 8192 + 6 =
// 8204, plus 5 is 8209.
double segmentAnsEstimate(std::span<const std::uint8_t> channel) {
    // The stream head (2), then per segment its head (5) and at most the
    // segment itself, or an order-0 coding: 3 table bytes per symbol, the
    // symbol count and initial state (6) and the entropy; 32 bytes of slack.
    double estimate = 2.0;
    for (std::size_t start = 0; start < channel.size(); start += kSegmentEstimatePieceBytes) {
        const auto piece =
            channel.subspan(start, std::min(kSegmentEstimatePieceBytes, channel.size() - start));
        std::array<std::uint32_t, 256> counts{};
        for (const std::uint8_t byte : piece) ++counts[byte];
        const double n = static_cast<double>(piece.size());
        double bits = 0.0;
        unsigned present = 0;
        for (const std::uint32_t count : counts) {
            if (count == 0) continue;
            ++present;
            // log2(n/count) is the information of one occurrence in bits. Skipping zero counts
            // keeps an infinite logarithm out of the sum.
            bits += static_cast<double>(count) * std::log2(n / static_cast<double>(count));
        }
        estimate += std::min(3.0 * present + bits / 8.0 + 6.0, n) + 5.0;
    }
    return estimate + 32.0;
}

}  // namespace oxa::llm

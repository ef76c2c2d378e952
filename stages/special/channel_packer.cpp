// Channel blocks: the trials of the writer in their fixed order and the
// checked reader.
#include "stages/special/channel_packer.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "base/execution_context.h"
#include "codecs/lz_dictionary.h"
#include "codecs/oxa1.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"

namespace oxa::special::impl {

namespace {

// The largest token stream either side accepts for a channel of n bytes.
std::uint64_t lzTokenLimit(std::uint64_t channelBytes) {
    // Writer and reader share this bound, so any token stream the writer keeps is one the reader
    // accepts. For example, a 100-byte channel allows 2 * 100 + 16 = 216 token bytes, and for
    // channels above about 2 MiB the kMaxLzTokenBytes cap takes over.
    return std::min(kMaxLzTokenBytes, 2 * channelBytes + kLzTokenSlackBytes);
}

// The returned callback captures tick by reference, so it is only valid while tick lives; each use
// here passes it straight into one encode or decode call.
advanced::Oxa1Progress oxa1Progress(const advanced::Tick& tick) {
    if (!tick) return {};
    return [&tick](std::uint64_t, std::uint64_t) { tick(); };
}

// The LZ payload of channel, or nothing when the tokens exceed what the
// reader takes.
std::vector<std::uint8_t> lzPayload(const std::vector<std::uint8_t>& channel, const advanced::Tick& tick) {
    // LZ runs without a preceding dictionary, and decodeLzPayload uses the same empty history.
    static const std::vector<std::uint8_t> kNoHistory;
    std::vector<std::uint8_t> tokens = advanced::encodeReferenceLz(channel, kNoHistory, tick).bytes;
    // An empty result counts as no candidate in keepSmallerCandidate, so the channel keeps its
    // earlier best.
    if (tokens.size() > lzTokenLimit(channel.size())) return {};
    std::uint8_t flag = 0;
    std::vector<std::uint8_t> stored;
    // Token streams below kMinLzTokensForAns stay plain; the order-0 coding is kept only when it
    // is non-empty and strictly shorter, and flag 1 records that choice.
    if (tokens.size() >= kMinLzTokensForAns) {
        std::vector<std::uint8_t> coded = advanced::encodeAnsO0(tokens, tick);
        if (!coded.empty() && coded.size() < tokens.size()) {
            flag = 1;
            stored = std::move(coded);
        }
    }
    const std::vector<std::uint8_t>& body = flag ? stored : tokens;
    if (body.size() > kMaxChannelBufferBytes - kLzPayloadHeadBytes) throw std::runtime_error(kBufferLimitMessage);
    std::vector<std::uint8_t> payload;
    payload.reserve(kLzPayloadHeadBytes + body.size());
    payload.push_back(flag);
    // The u32 always holds the plain token length, even when the body is rANS coded, because the
    // decoder needs it as the decoded size.
    appendLE(payload, tokens.size(), 4);
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

std::vector<std::uint8_t> decodeLzPayload(const std::vector<std::uint8_t>& payload, std::uint64_t rawBytes,
                                          const advanced::Tick& tick) {
    // The flag and the token length are checked before anything is decoded; the same lzTokenLimit
    // bounds what the writer could have produced.
    if (payload.size() < kLzPayloadHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint8_t flag = payload[0];
    const std::uint64_t tokenBytes = loadLE(payload.data() + 1, 4);
    if (flag > 1 || tokenBytes > lzTokenLimit(rawBytes)) throw std::runtime_error(kLzChannelLimitMessage);
    const std::span<const std::uint8_t> rest(payload.data() + kLzPayloadHeadBytes,
                                             payload.size() - kLzPayloadHeadBytes);
    static const std::vector<std::uint8_t> kNoHistory;
    if (flag == 1) {
        const std::vector<std::uint8_t> tokens = advanced::decodeAnsO0(rest, tokenBytes, tick);
        return advanced::decodeDictionaryDelta(tokens, rawBytes, kNoHistory, tick);
    }
    // A plain token body must be exactly the stored token length, with no bytes missing or left
    // over.
    if (rest.size() != tokenBytes) throw std::runtime_error(kLzLengthMessage);
    return advanced::decodeDictionaryDelta(rest, rawBytes, std::span<const std::uint8_t>(kNoHistory), tick);
}

}  // namespace

std::uint64_t requiredChannelGain(std::uint64_t channelBytes) {
    // For example, 10000 bytes need a gain of 32, and 100000 bytes need 100.
    return std::max<std::uint64_t>(32, channelBytes / 1000);
}

void keepSmallerCandidate(CandidateContext& context, std::vector<std::uint8_t>&& candidate, ChannelMode mode) {
    // Equal size never replaces the best, so among equally short candidates the earliest trial
    // wins.
    if (candidate.empty() || candidate.size() >= context.best.size()) return;
    if (minimumGain()) {
        // Without a channel pointer the size counts as 0, giving the floor gain of 32.
        const std::uint64_t channelBytes = context.channel ? context.channel->size() : 0;
        if (context.best.size() - candidate.size() < requiredChannelGain(channelBytes)) return;
    }
    context.best = std::move(candidate);
    context.bestMode = mode;
}

std::vector<std::uint8_t> packChannel(const std::vector<std::uint8_t>& channel, bool allowOxa1,
                                      const advanced::Tick& tick, bool allowLz) {
    if (channel.size() > kMaxChannelBytes) throw std::runtime_error(kChannelLimitMessage);
    const std::uint64_t n = channel.size();
    // The raw copy of the channel is the first best, so every coded candidate must beat the
    // channel's own size.
    CandidateContext context{channel, &channel, ChannelMode::raw};
    if (n >= kMinAnsO0ChannelBytes) keepSmallerCandidate(context, advanced::encodeAnsO0(channel, tick), ChannelMode::ansO0);
    if (n >= kMinContextAnsChannelBytes) {
        keepSmallerCandidate(context,
                             advanced::encodeContextAns(channel, kChannelContextBits, tick, context.best.size(), nullptr),
                             ChannelMode::contextAns);
    }
    // With the minimum-gain flag set, LZ is only tried when the best exceeds
    // requiredChannelGain(n) + 16. For n = 1000 that means more than 48 bytes.
    if (allowLz && n >= kMinLzChannelBytes &&
        (!minimumGain() || context.best.size() > requiredChannelGain(n) + 16)) {
        keepSmallerCandidate(context, lzPayload(channel, tick), ChannelMode::lz);
    }
    if (allowOxa1 && n >= kMinOxa1ChannelBytes)
        keepSmallerCandidate(context, advanced::encodeOxa1(channel, oxa1Progress(tick)), ChannelMode::oxa1);

    if (context.best.size() > kMaxChannelBufferBytes - kChannelHeadBytes) throw std::runtime_error(kBufferLimitMessage);
    std::vector<std::uint8_t> block;
    block.reserve(kChannelHeadBytes + context.best.size());
    // The layout is mode byte, u32 raw size and u32 payload size, which is the head unpackChannel
    // reads.
    block.push_back(static_cast<std::uint8_t>(context.bestMode));
    appendLE(block, n, 4);
    appendLE(block, context.best.size(), 4);
    block.insert(block.end(), context.best.begin(), context.best.end());
    return block;
}

std::vector<std::uint8_t> readBlock(advanced::Cursor& cursor, std::uint64_t length) {
    const std::uint8_t* bytes = takeBytes(cursor, length);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

std::vector<std::uint8_t> unpackChannel(advanced::Cursor& cursor, std::uint64_t& budget, const advanced::Tick& tick) {
    // All nine head bytes must be present before any of them is read.
    if (cursor.remaining() < kChannelHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint8_t mode = readByte(cursor);
    const std::uint64_t rawBytes = readLE(cursor, 4);
    const std::uint64_t payloadBytes = readLE(cursor, 4);
    // A raw payload must equal the raw size, and a coded payload must be non-empty and strictly
    // smaller. This matches the writer, which only keeps strictly shorter candidates. A claim
    // above the remaining budget fails here, before the payload is read.
    const bool badHead = mode > kMaxChannelMode || rawBytes > kMaxChannelBytes || rawBytes > budget ||
                         payloadBytes > rawBytes || (mode == 0 && payloadBytes != rawBytes) ||
                         (mode != 0 && (payloadBytes == 0 || payloadBytes >= rawBytes));
    if (badHead) throw std::runtime_error(kChannelHeadMessage);
    // The budget is charged before decoding, so a record's channels together cannot decode past
    // it.
    budget -= rawBytes;
    std::vector<std::uint8_t> payload = readBlock(cursor, payloadBytes);
    switch (static_cast<ChannelMode>(mode)) {
        case ChannelMode::raw:
            return payload;
        case ChannelMode::ansO0:
            return advanced::decodeAnsO0(payload, rawBytes, tick);
        case ChannelMode::contextAns:
            return advanced::decodeContextAns(payload, rawBytes, kChannelContextBits, tick);
        case ChannelMode::oxa1:
            return advanced::decodeOxa1(payload, rawBytes, oxa1Progress(tick));
        // The mode byte is already limited to 4, so lz is the only value left and it falls through
        // to the LZ payload decoder.
        case ChannelMode::lz:
            break;
    }
    return decodeLzPayload(payload, rawBytes, tick);
}

}  // namespace oxa::special::impl

// Codec "LZ-Teilströme": splitting a token stream into its three sub-streams
// and coding each, and the decoder that checks the heads, decodes the
// sub-streams and interleaves them back into the identical token stream.
#include "codecs/lz_substreams.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "base/encoding.h"
#include "codecs/lz_dictionary.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"

namespace oxa::advanced {
namespace {

// The raw and stored lengths are written as 4-byte fields, so every sub-stream size must fit below
// 2^32.
static_assert(kLzSubstreamsMaxBytes <= UINT32_MAX, "raw and stored lengths fit their u32 fields");
// The decoder checks each distance against kLzMaxDistance, and this assert ties that bound to the
// size limit of a whole token stream.
static_assert(kLzSubstreamsMaxBytes == kLzMaxDistance);

// Every error in this codec goes through here as a std::runtime_error that carries the shared
// message text.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Reads one varint of a sub-stream held in a span (readVarint's rules).
std::uint64_t readVarintOf(std::span<const std::uint8_t> bytes, std::uint64_t& pos) {
    // pos advances in place, so each caller loop resumes just after the varint. Running past the
    // end of the span throws the truncation message instead of reading out of bounds.
    return decodeVarint(
        [&]() -> std::uint8_t {
            if (bytes.size() - pos < 1) fail(kTruncatedStreamMessage);
            return bytes[pos++];
        },
        kVarintOverflowMessage, kVarintNonCanonicalMessage);
}

// Appends one sub-stream with the shortest coding the reader accepts.
void appendSubstream(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& raw, const Tick& tick) {
    callTick(tick);
    LzSubstreamMode mode = LzSubstreamMode::stored;
    std::vector<std::uint8_t> coded;
    const std::vector<std::uint8_t>* best = &raw;
    auto offer = [&](std::vector<std::uint8_t>&& candidate, LzSubstreamMode candidateMode) {
        // The candidate must be longer than kLzSubstreamMinCodedBytes and strictly shorter than
        // the current best. These are exactly the limits the decoder's head check enforces, so a
        // written head is never refused. Example: raw 100, ansO0 60, context4 70, context8 55
        // gives context8 at 55.
        if (candidate.size() > kLzSubstreamMinCodedBytes && candidate.size() < best->size()) {
            coded = std::move(candidate);
            best = &coded;
            mode = candidateMode;
        }
    };
    // An empty sub-stream stays stored with both lengths 0, because the decoder refuses a coded
    // head whose raw size is 0.
    if (!raw.empty()) {
        offer(encodeAnsO0(raw, tick), LzSubstreamMode::ansO0);
        if (raw.size() >= kLzSubstreamContextMinBytes) {
            // The size of the current winner is passed along with each context coding.
            offer(encodeContextAns(raw, 4, tick, best->size()), LzSubstreamMode::context4);
            offer(encodeContextAns(raw, 8, tick, best->size()), LzSubstreamMode::context8);
        }
    }
    // Head layout: a mode byte, the raw size as a 4-byte little-endian value, the stored size as a
    // 4-byte little-endian value, then the stored body.
    out.push_back(static_cast<std::uint8_t>(mode));
    appendLE(out, raw.size(), 4);
    appendLE(out, best->size(), 4);
    out.insert(out.end(), best->begin(), best->end());
}

}  // namespace

// Walks the tokens once and sorts them into three streams: the token varints, the distance varints
// of matches, and the verbatim literal bytes. readVarintOf refuses non-canonical varints, so
// re-encoding each value gives back the same bytes.
std::vector<std::uint8_t> encodeLzSubstreams(std::span<const std::uint8_t> tokens, const Tick& tick) {
    if (tokens.empty() || tokens.size() > kLzSubstreamsMaxBytes) fail(kLzSubstreamsBadSizeMessage);
    std::vector<std::uint8_t> tokenValues, distances, literals;
    tokenValues.reserve(tokens.size() / 4 + 16);
    literals.reserve(tokens.size());
    std::uint64_t pos = 0;
    std::uint64_t lengthSum = 0;
    for (std::uint64_t count = 0; pos < tokens.size(); ++count) {
        if (count % kLzSubstreamTickTokens == 0) callTick(tick);
        const std::uint64_t token = readVarintOf(tokens, pos);
        const std::uint64_t length = token >> 1;
        // The check subtracts instead of adding, so lengthSum cannot wrap. Example: with lengthSum
        // at max minus 3, token 9 (length 4) fails.
        if (token < 2 || length > kLzSubstreamsMaxBytes - lengthSum) fail(kLzSubstreamsBadTokenLengthMessage);
        lengthSum += length;
        appendVarint(tokenValues, token);
        if (token & 1) {
            const std::uint64_t distance = readVarintOf(tokens, pos);
            if (distance < 1 || distance > kLzMaxDistance) fail(kLzSubstreamsBadDistanceMessage);
            appendVarint(distances, distance);
        } else {
            // Literal bytes follow their token directly in the input, so a short tail means the
            // stream was cut off.
            if (tokens.size() - pos < length) fail(kTruncatedStreamMessage);
            literals.insert(literals.end(), tokens.begin() + static_cast<std::ptrdiff_t>(pos),
                            tokens.begin() + static_cast<std::ptrdiff_t>(pos + length));
            pos += length;
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(1 + 3 * kLzSubstreamHeadBytes + tokens.size());
    // A version byte comes first, then the three sub-streams in a fixed order that the decoder
    // reads back in the same order.
    out.push_back(kLzSubstreamsVersion);
    appendSubstream(out, tokenValues, tick);
    appendSubstream(out, distances, tick);
    appendSubstream(out, literals, tick);
    return out;
}

std::vector<std::uint8_t> decodeLzSubstreams(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                             const Tick& tick) {
    // decodedSize is the size of the rebuilt token stream, not of the data the tokens describe.
    if (decodedSize < 1 || decodedSize > kLzSubstreamsMaxBytes) fail(kLzSubstreamsBadSizeMessage);
    if (stream.empty()) fail(kTruncatedStreamMessage);
    if (stream[0] != kLzSubstreamsVersion) fail(kLzSubstreamsBadVersionMessage);

    // Sub-streams in the order tokens, distances, literals: stored ones are
    // read in place, coded ones decoded into their own buffers.
    std::array<std::vector<std::uint8_t>, 3> decoded;
    std::array<std::span<const std::uint8_t>, 3> parts;
    std::uint64_t pos = 1;
    std::uint64_t rawSum = 0;
    for (unsigned k = 0; k < 3; ++k) {
        if (stream.size() - pos < kLzSubstreamHeadBytes) fail(kTruncatedStreamMessage);
        const std::uint8_t mode = stream[pos];
        const std::uint64_t rawBytes = loadLE(stream.data() + pos + 1, 4);
        const std::uint64_t storedBytes = loadLE(stream.data() + pos + 5, 4);
        pos += kLzSubstreamHeadBytes;
        // Each raw size is below 2^32, so the sum of three cannot overflow 64 bits.
        rawSum += rawBytes;
        const bool coded = mode != static_cast<std::uint8_t>(LzSubstreamMode::stored);
        // A coded head must satisfy the same bounds appendSubstream uses when it picks a coding. A
        // stored head must have equal raw and stored sizes.
        if (mode > static_cast<std::uint8_t>(LzSubstreamMode::context8) || rawSum > decodedSize ||
            storedBytes > stream.size() - pos || (!coded && storedBytes != rawBytes) ||
            (coded && (rawBytes == 0 || storedBytes <= kLzSubstreamMinCodedBytes || storedBytes >= rawBytes)))
            fail(kLzSubstreamsBadHeadMessage);
        // storedBytes was just checked against the bytes left, so this subspan stays inside
        // stream.
        const std::span<const std::uint8_t> body = stream.subspan(pos, storedBytes);
        pos += storedBytes;
        switch (static_cast<LzSubstreamMode>(mode)) {
            case LzSubstreamMode::stored:
                parts[k] = body;
                // continue skips the assignment below, so a stored part keeps pointing into stream
                // with no copy.
                continue;
            case LzSubstreamMode::ansO0:
                decoded[k] = decodeAnsO0(body, rawBytes, tick);
                break;
            case LzSubstreamMode::context4:
                decoded[k] = decodeContextAns(body, rawBytes, 4, tick);
                break;
            case LzSubstreamMode::context8:
                decoded[k] = decodeContextAns(body, rawBytes, 8, tick);
                break;
        }
        // parts[k] views decoded[k], and that buffer lives until the function returns.
        parts[k] = decoded[k];
    }
    // This check covers only the declared sizes. The output loop below still has to confirm that
    // the tokens actually fill out exactly.
    if (rawSum != decodedSize) fail(kLzSubstreamsSizeSumMessage);
    if (pos != stream.size()) fail(kTrailingStreamDataMessage);

    const std::span<const std::uint8_t> tokenValues = parts[0], distances = parts[1], literals = parts[2];
    std::vector<std::uint8_t> out(decodedSize);
    std::uint8_t* op = out.data();
    std::uint64_t left = decodedSize;  // room in out
    auto append = [&](const std::uint8_t* bytes, std::uint64_t count) {
        // Overflowing out is refused before memcpy, so a token stream that decodes too long cannot
        // write past the buffer.
        if (count > left) fail(kLzSubstreamsOutputLimitMessage);
        std::memcpy(op, bytes, count);
        op += count;
        left -= count;
    };
    auto appendValue = [&](std::uint64_t value) {
        std::uint8_t bytes[kMaxVarintBytes];
        // encodeVarint returns the number of bytes it wrote, so only those bytes are appended.
        append(bytes, encodeVarint(value, bytes));
    };
    std::uint64_t tokenPos = 0, distancePos = 0, literalPos = 0;
    std::uint64_t lengthSum = 0;
    for (std::uint64_t count = 0; tokenPos < tokenValues.size(); ++count) {
        if (count % kLzSubstreamTickTokens == 0) callTick(tick);
        const std::uint64_t token = readVarintOf(tokenValues, tokenPos);
        const std::uint64_t length = token >> 1;
        // These are the same token checks as in the encoder, so only streams the encoder could
        // have produced are rebuilt.
        if (token < 2 || length > kLzSubstreamsMaxBytes - lengthSum) fail(kLzSubstreamsBadLengthMessage);
        lengthSum += length;
        appendValue(token);
        if (token & 1) {
            const std::uint64_t distance = readVarintOf(distances, distancePos);
            if (distance < 1 || distance > kLzMaxDistance) fail(kLzSubstreamsBadDistanceMessage);
            appendValue(distance);
        } else {
            if (literals.size() - literalPos < length) fail(kTruncatedStreamMessage);
            append(literals.data() + literalPos, length);
            literalPos += length;
        }
    }
    // Any unread distance or literal bytes mean the sub-streams disagree with the token values.
    if (distancePos != distances.size() || literalPos != literals.size()) fail(kTrailingStreamDataMessage);
    // If space remains in out, the token stream came out shorter than decodedSize.
    if (left != 0) fail(kLzSubstreamsOutputSizeMessage);
    return out;
}

}  // namespace oxa::advanced

// Packet frames: the checked reader (prepareDecode), the inverse-filter pass
// against the preceding output (reconstructPacket), the writer's record and
// frame builders under the reader's own limits, and the pack statistics.
// The method search that chooses what to write lives elsewhere.
#include "codecs/search/packet_frame.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "base/encoding.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/kontext2.h"
#include "codecs/lz_dictionary.h"
#include "codecs/lz_substreams.h"
#include "codecs/oxa1.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_parallel32.h"
#include "codecs/rans_segmented.h"

namespace oxa::advanced {
namespace {

// Every refusal of a malformed frame throws std::runtime_error carrying one of the fixed messages,
// so prepareDecode and the reconstruction report errors the same way.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Head field offsets, relative to the head.
constexpr std::uint64_t kHeadDecodedOffset = 0;
// A head is 15 bytes: m as 4 LE bytes, then one byte each for filter, parameter and codec, then o
// and the stored length as 4 LE bytes each.
constexpr std::uint64_t kHeadFilterOffset = 4;
constexpr std::uint64_t kHeadParameterOffset = 5;
constexpr std::uint64_t kHeadCodecOffset = 6;
constexpr std::uint64_t kHeadCodedOffset = 7;
constexpr std::uint64_t kHeadStoredOffset = 11;
static_assert(kHeadStoredOffset + 4 == kSubBlockHeadSize);
// Codecs 1..8 store at least this many bytes (their stream heads), and always
// fewer than they decode to; codec 0 stores exactly the coded length.
constexpr std::uint64_t kMinEntropyStoredBytes = 4;
// The parameter is written as one head byte, so the writer's checks refuse anything above this.
constexpr std::uint32_t kMaxParameter = 0xFF;
constexpr std::uint32_t kContextBitsAns16 = 4;
constexpr std::uint32_t kContextBitsAns256 = 8;
static_assert(kMaxPacketSize <= 0xFFFFFFFFu && kMaxSubBlockCodedLength <= 0xFFFFFFFFu,
              "m and o fit their u32 head fields");
// A sub-block is at most a packet; the filter and LZ decoders take that much.
static_assert(kMaxPacketSize <= kMaxFilterOutputBytes && kMaxPacketSize <= kLzMaxDecodedBytes);

// The head fields are widened from their 4- or 1-byte forms, so the checks below compare them
// without overflow.
struct SubBlockHead {
    std::uint64_t decodedBytes;
    std::uint8_t filter;
    std::uint8_t parameter;
    std::uint8_t codec;
    std::uint64_t codedBytes;
    std::uint64_t storedBytes;
};

// The caller must have checked that at least 15 bytes remain at head; loadHead itself reads
// unchecked.
SubBlockHead loadHead(const std::uint8_t* head) {
    return SubBlockHead{loadLE(head + kHeadDecodedOffset, 4), head[kHeadFilterOffset],
                        head[kHeadParameterOffset],           head[kHeadCodecOffset],
                        loadLE(head + kHeadCodedOffset, 4),   loadLE(head + kHeadStoredOffset, 4)};
}

// The reader's per-head rule on the stored length.
bool storedLengthFits(std::uint32_t codec, std::uint64_t coded, std::uint64_t stored) {
    // Example: a raw sub-block with o = 100 must store exactly 100 bytes, while an entropy-coded
    // one with o = 100 must store 4 to 99 bytes.
    return codec == static_cast<std::uint32_t>(CodecId::raw)
               ? stored == coded
               : stored >= kMinEntropyStoredBytes && stored < coded;
}

std::vector<std::uint8_t> decodeSubBlock(std::uint8_t codec, std::uint8_t filter,
                                         std::span<const std::uint8_t> stored, std::uint64_t coded,
                                         const Tick& tick) {
    // The OXA-1 and kontext2 decoders report progress with two counts; both are dropped and only
    // the tick is called, so cancellation reaches them as well.
    const Oxa1Progress progress = [&tick](std::uint64_t, std::uint64_t) { callTick(tick); };
    switch (static_cast<CodecId>(codec)) {
        case CodecId::raw:
            // Raw storage is the filter output itself; its length already equals o through
            // storedLengthFits.
            return std::vector<std::uint8_t>(stored.begin(), stored.end());
        case CodecId::oxa1:
            return decodeOxa1(stored, coded, progress);
        case CodecId::kontext2:
            return decodeContext2(stored, coded, progress);
        case CodecId::ansO0:
            return decodeAnsO0(stored, coded, tick);
        case CodecId::ansContext16:
            return decodeContextAns(stored, coded, kContextBitsAns16, tick);
        case CodecId::ansContext256:
            return decodeContextAns(stored, coded, kContextBitsAns256, tick);
        case CodecId::lzSubstreams:
            // Its output is an LZ token stream, which only the dictionary filter reads.
            if (filter != kLzFilterId) fail(kLzCodecWithoutDictionaryMessage);
            return decodeLzSubstreams(stored, coded, tick);
        case CodecId::ansSegments:
            return decodeSegmentAns(stored, coded, tick);
        case CodecId::ansParallel32:
            return decodeParallelAns(stored, coded, tick);
    }
    fail(kSubBlockHeadMessage);  // unreachable: the codec limit was checked
}

}  // namespace

// Works in three passes over the input: the frame head, then each sub-block head checked and
// entropy-decoded in order, then the totals checked against packetSize and the frame's end.
PreparedDecode prepareDecode(std::span<const std::uint8_t> frame, std::uint64_t packetSize, const Tick& tick,
                             unsigned maxFrameVersion) {
    if (packetSize == 0 || packetSize > kMaxPacketSize) fail(kPacketLimitMessage);
    if (frame.empty()) fail(kTruncatedStreamMessage);
    // A version is refused if it is 0, above what the container allows, or above what this reader
    // knows, whichever limit is lower.
    const unsigned version = frame[0];
    if (version == 0 || version > maxFrameVersion || version > kHighestFrameVersion)
        fail(kFrameVersionMessage);
    // frame is non-empty here, so size() - 1 cannot wrap; the 4-byte count follows the version
    // byte.
    if (frame.size() - 1 < 4) fail(kTruncatedStreamMessage);
    const std::uint64_t count = loadLE(frame.data() + 1, 4);
    // Each sub-block decodes to at least one byte, so count cannot exceed packetSize. The division
    // bounds count by the bytes present, e.g. 40 bytes after the frame head hold at most 40 / 15 =
    // 2 heads, so a count of 3 fails before reserve allocates for it.
    if (count < 1 || count > kMaxSubBlocks || count > packetSize ||
        (frame.size() - kFrameHeadSize) / kSubBlockHeadSize < count)
        fail(kSubBlockCountMessage);

    PreparedDecode prepared;
    prepared.packetSize = packetSize;
    prepared.subBlocks.reserve(count);
    const unsigned filterLimit = highestFilterOfFrameVersion(version);
    const unsigned codecLimit = highestCodecOfFrameVersion(version);
    std::uint64_t position = kFrameHeadSize;
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        callTick(tick);
        // position never passes the frame's end: every step below checked its bytes.
        const std::uint64_t left = frame.size() - position;
        // The filter byte is checked as soon as it is present, so a head cut off after its filter
        // byte still reports a bad filter id rather than truncation.
        if (left <= kHeadFilterOffset) fail(kTruncatedStreamMessage);
        if (frame[position + kHeadFilterOffset] > filterLimit) fail(kFrameFilterIdMessage);
        if (left < kSubBlockHeadSize) fail(kTruncatedStreamMessage);
        const SubBlockHead head = loadHead(frame.data() + position);
        const std::uint64_t afterHead = left - kSubBlockHeadSize;
        // Every length is bounded here, before anything is allocated for it.
        if (head.decodedBytes == 0 || head.decodedBytes > packetSize - sum ||
            !codedLengthFitsReader(head.codedBytes, head.decodedBytes) || head.codec > codecLimit ||
            head.storedBytes > afterHead || !storedLengthFits(head.codec, head.codedBytes, head.storedBytes))
            fail(kSubBlockHeadMessage);

        // stored lies inside the frame because storedBytes was bounded by afterHead above.
        const auto stored = frame.subspan(position + kSubBlockHeadSize, head.storedBytes);
        PreparedSubBlock block;
        block.decodedLength = head.decodedBytes;
        block.filter = head.filter;
        block.parameter = head.parameter;
        block.codec = head.codec;
        // The decoders receive o as the length to produce; the result is compared with it again on
        // the next line.
        block.bytes = decodeSubBlock(head.codec, head.filter, stored, head.codedBytes, tick);
        if (block.bytes.size() != head.codedBytes) fail(kCodedLengthMismatchMessage);
        prepared.subBlocks.push_back(std::move(block));
        sum += head.decodedBytes;
        position += kSubBlockHeadSize + head.storedBytes;
    }
    // Both checks run only after every sub-block has decoded: the decoded lengths must cover the
    // packet exactly, and no bytes may follow the last record.
    if (sum != packetSize) fail(kSubBlocksShortMessage);
    if (position != frame.size()) fail(kTrailingStreamDataMessage);
    return prepared;
}

// Repeats prepareDecode's per-head checks for the writer, but bounds m by kMaxPacketSize because
// the packet's running sum is not known here.
bool subBlockFitsReader(unsigned frameVersion, std::uint64_t decodedBytes, std::uint32_t filter,
                        std::uint32_t parameter, std::uint32_t codec, std::uint64_t codedBytes,
                        std::uint64_t storedBytes) {
    if (frameVersion < 1 || frameVersion > kHighestFrameVersion) return false;
    if (decodedBytes < 1 || decodedBytes > kMaxPacketSize) return false;
    if (filter > highestFilterOfFrameVersion(frameVersion) || parameter > kMaxParameter) return false;
    if (codec > highestCodecOfFrameVersion(frameVersion)) return false;
    // prepareDecode enforces this rule inside decodeSubBlock; here it is checked before anything
    // is written.
    if (codec == static_cast<std::uint32_t>(CodecId::lzSubstreams) && filter != kLzFilterId) return false;
    return codedLengthFitsReader(codedBytes, decodedBytes) &&
           storedLengthFits(codec, codedBytes, storedBytes);
}

void appendSubBlockRecord(std::vector<std::uint8_t>& records, std::uint64_t decodedBytes,
                          std::uint32_t filter, std::uint32_t parameter, std::uint32_t codec,
                          std::uint64_t codedBytes, std::span<const std::uint8_t> storedBytes) {
    // The check uses kHighestFrameVersion, the widest limits; buildPacketFrame later applies the
    // limits of the version actually chosen.
    if (!subBlockFitsReader(kHighestFrameVersion, decodedBytes, filter, parameter, codec, codedBytes,
                            storedBytes.size()))
        throw std::logic_error("appendSubBlockRecord: sub-block outside the frame reader's limits");
    // The bytes go out in the same order and widths that loadHead reads back.
    appendLE(records, decodedBytes, 4);
    records.push_back(static_cast<std::uint8_t>(filter));
    records.push_back(static_cast<std::uint8_t>(parameter));
    records.push_back(static_cast<std::uint8_t>(codec));
    appendLE(records, codedBytes, 4);
    appendLE(records, storedBytes.size(), 4);
    records.insert(records.end(), storedBytes.begin(), storedBytes.end());
}

std::vector<std::uint8_t> buildPacketFrame(std::uint8_t version, std::uint32_t count,
                                           std::span<const std::uint8_t> records) {
    const auto refuse = [](const char* why) {
        throw std::logic_error(std::string("buildPacketFrame: ") + why);
    };
    if (version < 1 || version > kHighestFrameVersion) refuse("frame version");
    if (count < 1 || count > kMaxSubBlocks) refuse("sub-block count");
    // Walk the records as the reader will, so a frame that leaves here is read back.
    std::uint64_t position = 0;
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (records.size() - position < kSubBlockHeadSize) refuse("records end inside a head");
        const SubBlockHead head = loadHead(records.data() + position);
        if (head.storedBytes > records.size() - position - kSubBlockHeadSize)
            refuse("records end inside a sub-block");
        if (!subBlockFitsReader(version, head.decodedBytes, head.filter, head.parameter, head.codec,
                                head.codedBytes, head.storedBytes))
            refuse("sub-block outside the version's limits");
        sum += head.decodedBytes;
        // sum adds at most kMaxPacketSize per step and is checked after each step, so it cannot
        // overflow within kMaxSubBlocks steps.
        if (sum > kMaxPacketSize) refuse("sub-blocks exceed the largest packet");
        position += kSubBlockHeadSize + head.storedBytes;
    }
    // Records beyond the count would otherwise be read as trailing data, which prepareDecode
    // refuses.
    if (position != records.size()) refuse("records beyond the count");

    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeadSize + records.size());
    frame.push_back(version);
    appendLE(frame, count, 4);
    frame.insert(frame.end(), records.begin(), records.end());
    return frame;
}

}  // namespace oxa::advanced

namespace oxa {
namespace {

using advanced::fail;

// Input bytes that the matches of a dictionary token stream cover: an odd
// token T is a match of T / 2 bytes followed by its distance, an even one a
// literal run of T / 2 bytes.
std::uint64_t matchedBytesOfTokens(const std::vector<std::uint8_t>& tokens) {
    // Truncated varints and literal runs are left to readVarint and takeBytes. Example: token 9
    // adds a 4-byte match and skips its distance varint; token 6 skips a 3-byte literal run.
    advanced::Cursor cursor(tokens);
    std::uint64_t matched = 0;
    while (!cursor.atEnd()) {
        const std::uint64_t token = readVarint(cursor);
        if (token & 1) {
            matched += token >> 1;
            readVarint(cursor);
        } else {
            takeBytes(cursor, token >> 1);
        }
    }
    return matched;
}

}  // namespace

void reconstructPacketInto(const advanced::PreparedDecode& prepared, std::vector<std::uint8_t>& stream,
                           const advanced::Tick& tick, advanced::SearchStatistics* statistics) {
    const std::uint64_t packetSize = prepared.packetSize;
    // start marks where this pack's output begins; everything before it is the preceding stream.
    const std::size_t start = stream.size();
    advanced::SearchStatistics local;
    // splitPacks counts packs, not sub-blocks: 1 when the frame was split, else 0.
    local.splitPacks = prepared.subBlocks.size() > 1 ? 1 : 0;

    try {
        for (const advanced::PreparedSubBlock& block : prepared.subBlocks) {
            advanced::callTick(tick);
            // built is the part of the packet produced so far, always at most packetSize because
            // each step below is checked.
            const std::uint64_t built = stream.size() - start;
            // The inverse filter allocates its decodedLength; the pack bounds it.
            if (block.decodedLength > packetSize - built) fail(advanced::kReconstructionLengthMessage);
            // This bound also guards the codecUses index further down.
            if (block.codec >= kCodecCount) fail(advanced::kSubBlockHeadMessage);
            const bool readsWindow = advanced::readsWindow(block);
            // Only the dictionary filter reads the preceding bytes: the
            // stream's last 16 MiB before this sub-block, which in the stream
            // buffer are simply the bytes before its end.
            std::span<const std::uint8_t> reference;
            if (readsWindow) {
                // Example: with 20 MiB in stream, reference is the last 16 MiB; with 3 MiB, all of
                // it.
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(stream.size(), advanced::kLzWindowBytes));
                reference = std::span<const std::uint8_t>(stream.data() + (stream.size() - take), take);
            }
            const std::vector<std::uint8_t> bytes = advanced::decodeFilter(
                block.filter, block.parameter, block.bytes, block.decodedLength, reference, tick);
            // The filter's output must match the head's m and must still fit the packet.
            if (bytes.size() != block.decodedLength || bytes.size() > packetSize - built)
                fail(advanced::kReconstructionLengthMessage);
            // block.bytes is the dictionary token stream here, so its matches are counted before
            // the inverse filter's result is appended.
            if (readsWindow) local.lzMatchedBytes += matchedBytesOfTokens(block.bytes);

            stream.insert(stream.end(), bytes.begin(), bytes.end());
            local.subBlocks += 1;
            local.codecUses[block.codec] += 1;
            local.filterUses[block.filter] += 1;
            if (block.codec == static_cast<std::uint32_t>(CodecId::kontext2)) local.context2SubBlocks += 1;
        }
        if (stream.size() - start != packetSize) fail(advanced::kReconstructionIncompleteMessage);
    } catch (...) {
        // Any failure, including a cancelled tick, removes the partial packet, so the caller's
        // stream keeps its earlier bytes.
        stream.resize(start);  // shrinking: nothing is filled
        throw;
    }
    // Statistics are merged only after success, so a failed pack adds nothing.
    if (statistics != nullptr) advanced::addSearchStatistics(*statistics, local);
}

std::vector<std::uint8_t> reconstructPacket(const advanced::PreparedDecode& prepared,
                                            const std::vector<std::uint8_t>& window,
                                            const advanced::Tick& tick,
                                            advanced::SearchStatistics* statistics) {
    // Only the window's last 16 MiB can be reached.
    const std::size_t kept =
        static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), advanced::kLzWindowBytes));
    std::vector<std::uint8_t> stream;
    // reserve runs only for a packet size within the limit; otherwise reconstructPacketInto throws
    // before it grows the stream.
    if (prepared.packetSize <= kMaxPacketSize) stream.reserve(kept + prepared.packetSize);
    // The copied window tail becomes the stream prefix that the dictionary filter reads.
    stream.assign(window.end() - static_cast<std::ptrdiff_t>(kept), window.end());
    reconstructPacketInto(prepared, stream, tick, statistics);
    // Only the appended packet is returned; the window prefix is dropped.
    return std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(kept), stream.end());
}

void addPackStatistics(Result& result, const advanced::SearchStatistics& statistics) {
    result.framePacks += 1;
    // The three totals are, in order: split packs, kontext2 sub-blocks and dictionary-matched
    // bytes.
    result.frameTotals[0] += statistics.splitPacks;
    result.frameTotals[1] += statistics.context2SubBlocks;
    result.frameTotals[2] += statistics.lzMatchedBytes;
    // 21 is the length of filterUses in SearchStatistics; subBlocks is not added here.
    for (unsigned i = 0; i < 21; ++i) result.filterUses[i] += statistics.filterUses[i];
    for (unsigned j = 0; j < kCodecCount; ++j) result.codecUses[j] += statistics.codecUses[j];
}

}  // namespace oxa

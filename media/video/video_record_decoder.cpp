// The record decoder, the channel block and the table layout transform.
#include "media/video/video_record_decoder.h"

#include <cstring>
#include <memory>

#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/jpeg/jpeg_scan.h"

namespace oxa::video {

// Makes the smallest frame recipe that decodeRecord accepts cover the JPEG recipe head, so the
// version byte and the u32 image length it reads before decoding lie inside the channel's bytes.
static_assert(kMinMjpegRecipeBytes == format::kJpegRecipeHeadBytes);

namespace {

// The decoded bytes of one channel and how many of them commands have used so far; position only
// grows, and at the end of a record it must equal the size.
struct Channel {
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
};

// position never passes the size, because every advance is first checked by channelWith.
std::uint64_t leftIn(const Channel& channel) { return channel.bytes.size() - channel.position; }

// The channel a command refers to, with at least `needed` unread bytes.
Channel& channelWith(std::vector<Channel>& channels, std::uint64_t index, std::uint64_t needed) {
    // index and needed both come from the command stream; checking both here keeps every later
    // pointer into channel.bytes inside the vector.
    if (index >= channels.size() || leftIn(channels[index]) < needed)
        throw Unsupported("Video-Kanalreferenz");
    return channels[index];
}

void appendChecked(std::vector<std::uint8_t>& output, const std::uint8_t* bytes, std::uint64_t length,
                   std::uint64_t sourceLength) {
    // The callers keep output.size() at or below sourceLength, so the subtraction cannot wrap; for
    // example, with sourceLength 100 and 90 bytes written, an append of 11 bytes throws.
    if (length > sourceLength - output.size()) throw Unsupported("Video-Teilstromlimit");
    output.insert(output.end(), bytes, bytes + length);
}

// A shift by 64 bits is undefined in C++, so 8-byte words take the all-ones mask directly; 4-byte
// words get 0xFFFFFFFF.
std::uint64_t wordMask(std::uint32_t wordBytes) {
    return wordBytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * wordBytes)) - 1;
}

}  // namespace

std::vector<std::uint8_t> unpackVideoChannel(advanced::Cursor& cursor, std::uint64_t& budget,
                                             const Tick& tick) {
    // The 9-byte head is mode, raw size and payload size, read as little-endian u32 values in the
    // order that packVideoChannel writes them.
    if (cursor.remaining() < kVideoChannelHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint8_t mode = readByte(cursor);
    const std::uint64_t rawBytes = readLE(cursor, 4);
    const std::uint64_t payloadBytes = readLE(cursor, 4);
    const bool coded = mode == static_cast<std::uint8_t>(VideoChannelMode::ansO0) ||
                       mode == static_cast<std::uint8_t>(VideoChannelMode::contextAns);
    // A raw block must carry exactly its raw size, and a coded block at least one byte and fewer
    // than its raw size, since the packer keeps a coder only when it wins. The budget caps the raw
    // size of all blocks of one record together.
    if (mode > static_cast<std::uint8_t>(VideoChannelMode::contextAns) ||
        rawBytes > kMaxVideoChannelRawBytes || rawBytes > budget || payloadBytes > rawBytes ||
        (mode == 0 && payloadBytes != rawBytes) || (coded && (payloadBytes == 0 || payloadBytes >= rawBytes)))
        throw Unsupported("Video-Kanalheader");
    // Cannot wrap, because rawBytes was checked against budget above.
    budget -= rawBytes;
    const std::uint8_t* payload = takeBytes(cursor, payloadBytes);
    const std::span<const std::uint8_t> stream(payload, payloadBytes);
    // A raw block is returned as a copy of its payload; the two coded modes are decoded to exactly
    // rawBytes bytes.
    if (mode == static_cast<std::uint8_t>(VideoChannelMode::raw)) return {payload, payload + payloadBytes};
    if (mode == static_cast<std::uint8_t>(VideoChannelMode::ansO0))
        return advanced::decodeAnsO0(stream, rawBytes, tick);
    return advanced::decodeContextAns(stream, rawBytes, kVideoContextBits, tick);
}

std::vector<std::uint8_t> packVideoChannel(std::span<const std::uint8_t> bytes, const Tick& tick) {
    // The u32 size fields below can hold every size up to this limit.
    if (bytes.size() > kMaxVideoChannelRawBytes) throw Unsupported("Video-Kanallimit");
    VideoChannelMode mode = VideoChannelMode::raw;
    std::vector<std::uint8_t> coded;
    // Raw is the baseline, and a coder must come in strictly under the best size so far. For
    // example, a 300-byte channel that order-0 codes to 250 bytes is then given to the context
    // coder with 250 as its limit; a 240-byte result wins with mode contextAns.
    std::uint64_t bestBytes = bytes.size();
    if (bytes.size() >= kMinAnsO0ChannelBytes) {
        // Entropy-coded payloads (H.264, HEVC) rarely gain: the coder stops
        // once it cannot get below the raw bytes.
        std::vector<std::uint8_t> candidate = advanced::encodeAnsO0Below(bytes, bestBytes, tick);
        if (!candidate.empty() && candidate.size() < bestBytes) {
            bestBytes = candidate.size();
            coded = std::move(candidate);
            mode = VideoChannelMode::ansO0;
        }
    }
    if (bytes.size() >= kMinContextAnsChannelBytes) {
        std::vector<std::uint8_t> candidate =
            advanced::encodeContextAns(bytes, kVideoContextBits, tick, bestBytes);
        if (!candidate.empty() && candidate.size() < bestBytes) {
            bestBytes = candidate.size();
            coded = std::move(candidate);
            mode = VideoChannelMode::contextAns;
        }
    }
    if (kVideoChannelHeadBytes + bestBytes > kMaxVideoRecipeBytes) throw Unsupported("Video-Teilstromlimit");
    std::vector<std::uint8_t> block;
    block.reserve(kVideoChannelHeadBytes + bestBytes);
    block.push_back(static_cast<std::uint8_t>(mode));
    appendLE(block, bytes.size(), 4);
    // The payload size stored here is what unpackVideoChannel checks against the mode: equal to
    // the raw size for raw, smaller for coded.
    appendLE(block, bestBytes, 4);
    if (mode == VideoChannelMode::raw)
        block.insert(block.end(), bytes.begin(), bytes.end());
    else
        block.insert(block.end(), coded.begin(), coded.end());
    return block;
}

// Forward reads each row-major word big-endian and replaces it with its difference from the
// previous row of the same column (or the difference of differences), modulo the word width. It
// then stores residual byte k of column c in plane c*wordBytes+k, with the rows contiguous. For
// example, one 4-byte column of 100, 103, 107 under delta becomes residuals 100, 3, 4, which land
// in the first plane, followed by three zero planes.
std::vector<std::uint8_t> transformTableLayout(std::span<const std::uint8_t> bytes, std::uint32_t wordBytes,
                                               std::uint32_t columns, std::uint32_t deltaMode,
                                               TableDirection direction) {
    // Empty input passes these checks and yields an empty table.
    if ((wordBytes != 4 && wordBytes != 8) || columns < 1 || columns > 3 ||
        (deltaMode != static_cast<std::uint32_t>(TableDeltaMode::delta) &&
         deltaMode != static_cast<std::uint32_t>(TableDeltaMode::deltaOfDelta)) ||
        bytes.size() % (std::uint64_t{wordBytes} * columns) != 0)
        throw Unsupported("Video-Tabellenlayout");
    const std::uint64_t rows = bytes.size() / (std::uint64_t{wordBytes} * columns);
    const std::uint64_t mask = wordMask(wordBytes);
    const bool secondOrder = deltaMode == static_cast<std::uint32_t>(TableDeltaMode::deltaOfDelta);
    std::vector<std::uint8_t> out(bytes.size());
    // Each column is a separate series, so its running value and delta start again at zero.
    for (std::uint32_t c = 0; c < columns; ++c) {
        std::uint64_t previous = 0;
        std::uint64_t previousDelta = 0;
        for (std::uint64_t j = 0; j < rows; ++j) {
            // Position of row j, column c in the interleaved row-major layout, the side that holds
            // the original words.
            const std::uint64_t wordOffset = (j * columns + c) * wordBytes;
            if (direction == TableDirection::forward) {
                std::uint64_t v = 0;
                for (std::uint32_t k = 0; k < wordBytes; ++k) v = (v << 8) | bytes[wordOffset + k];
                const std::uint64_t d = (v - previous) & mask;
                // For delta of delta, the residual of 100, 103, 107 is 100, then 3-100 modulo
                // 2^32, then 1.
                const std::uint64_t residual = secondOrder ? (d - previousDelta) & mask : d;
                for (std::uint32_t k = 0; k < wordBytes; ++k)
                    out[(std::uint64_t{c} * wordBytes + k) * rows + j] =
                        static_cast<std::uint8_t>(residual >> (8 * k));
                // Both the value and its first-order delta carry to the next row, because the
                // inverse needs both to undo either mode.
                previous = v;
                previousDelta = d;
            } else {
                std::uint64_t residual = 0;
                for (std::uint32_t k = 0; k < wordBytes; ++k)
                    residual |= std::uint64_t(bytes[(std::uint64_t{c} * wordBytes + k) * rows + j])
                                << (8 * k);
                // The inverse recomputes the delta from the residual, adds it to the running value
                // and writes that value back big-endian.
                const std::uint64_t d = secondOrder ? (residual + previousDelta) & mask : residual;
                previous = (previous + d) & mask;
                for (std::uint32_t k = 0; k < wordBytes; ++k)
                    out[wordOffset + k] = static_cast<std::uint8_t>(previous >> (8 * (wordBytes - 1 - k)));
                previousDelta = d;
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> decodeRecord(const std::vector<std::uint8_t>& encoded, std::uint64_t sourceLength,
                                       const Tick& tick) {
    advanced::callTick(tick);
    // The encoder never keeps an encoding longer than its raw form (mode byte plus source), so
    // anything longer is rejected before any parsing.
    if (sourceLength < 1 || sourceLength > kMaxVideoRecordBytes || encoded.empty() ||
        encoded.size() > sourceLength + 1)
        throw Unsupported("Video-Recordlaengen");
    if (encoded[0] == static_cast<std::uint8_t>(VideoRecordMode::raw)) {
        // A raw record is the mode byte followed by exactly the source bytes.
        if (encoded.size() != sourceLength + 1) throw Unsupported("Video-RAW-Laenge");
        return {encoded.begin() + 1, encoded.end()};
    }
    if (encoded[0] != static_cast<std::uint8_t>(VideoRecordMode::recipe))
        throw Unsupported("Video-Recordversion");
    if (encoded.size() < kVideoRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint64_t channelCount = loadLE(encoded.data() + 1, 2);
    if (channelCount < 1 || channelCount > kMaxVideoChannels) throw Unsupported("Video-Kanalanzahl");

    advanced::Cursor cursor(encoded, kVideoRecipeHeadBytes);
    // One budget for the command block and every channel together, which bounds the memory that a
    // single record can allocate.
    std::uint64_t budget = kMaxVideoRecipeBytes;
    // The command block comes first, then channelCount channel blocks in index order, the layout
    // written by RecipeBuilder::finish.
    const std::vector<std::uint8_t> commandBytes = unpackVideoChannel(cursor, budget, tick);
    std::vector<Channel> channels(channelCount);
    for (Channel& channel : channels) channel.bytes = unpackVideoChannel(cursor, budget, tick);
    // The blocks are expected to end exactly at the end of the encoded record.
    expectCursorEnd(cursor);

    std::vector<std::uint8_t> output;
    output.reserve(sourceLength);
    advanced::Cursor commands(commandBytes);
    // The models of command 4, made at its first use and carried through the record.
    std::unique_ptr<format::JpegModels> sharedModels;
    std::uint64_t commandCount = 0;
    // Each command reads a type byte, a varint output length n and a varint argument a. Because n
    // is at least 1 and at most the bytes still missing, the loop ends with exactly sourceLength
    // bytes.
    while (output.size() < sourceLength) {
        advanced::callTick(tick);
        if (++commandCount > sourceLength) throw Unsupported("Video-Rezeptlimit");
        const std::uint8_t command = readByte(commands);
        const std::uint64_t n = readVarint(commands);
        if (n == 0 || n > sourceLength - output.size()) throw Unsupported("Video-Rezept-Ausgabegroesse");
        const std::uint64_t a = readVarint(commands);
        switch (static_cast<VideoRecipeCommand>(command)) {
            case VideoRecipeCommand::channelBytes: {
                Channel& channel = channelWith(channels, a, n);
                appendChecked(output, channel.bytes.data() + channel.position, n, sourceLength);
                channel.position += n;
                break;
            }
            case VideoRecipeCommand::copy: {
                // a is the distance back from the current end. Requiring a >= n keeps the source
                // range inside the bytes written so far; for example, with 10 bytes written, n 4
                // and a 6 copy bytes 4..7 to 10..13.
                if (a < n || a > output.size()) throw Unsupported("Video-COPY-Abstand");
                // The source range ends at or before the current end, so the
                // appended bytes are never read while they are written.
                const std::uint64_t from = output.size() - a;
                // The resize comes before the pointers are taken, because it may reallocate.
                output.resize(output.size() + n);
                std::memcpy(output.data() + from + a, output.data() + from, n);
                break;
            }
            case VideoRecipeCommand::tableLayout: {
                // Three parameter bytes follow the argument. transformTableLayout validates them,
                // and its output has the same n bytes that it reads.
                const std::uint8_t wordBytes = readByte(commands);
                const std::uint8_t columns = readByte(commands);
                const std::uint8_t deltaMode = readByte(commands);
                Channel& channel = channelWith(channels, a, n);
                const std::vector<std::uint8_t> table =
                    transformTableLayout({channel.bytes.data() + channel.position, n}, wordBytes, columns,
                                         deltaMode, TableDirection::inverse);
                channel.position += n;
                appendChecked(output, table.data(), table.size(), sourceLength);
                break;
            }
            case VideoRecipeCommand::mjpegFrame:
            case VideoRecipeCommand::mjpegSharedFrame: {
                // Command 4 frames share one model set that evolves in command order across the
                // record, so they must be decoded in the order the encoder coded them; command 3
                // frames are decoded without models.
                const bool shared =
                    command == static_cast<std::uint8_t>(VideoRecipeCommand::mjpegSharedFrame);
                if (shared && !sharedModels)
                    sharedModels = std::make_unique<format::JpegModels>(format::makeJpegModels());
                // q is the length of the frame's recipe in channel a, and n is the frame's image
                // length.
                const std::uint64_t q = readVarint(commands);
                if (q == 0 || q > n) throw Unsupported("MJPEG-Rezeptlaenge");
                Channel& channel = channelWith(channels, a, q);
                const std::uint8_t* recipe = channel.bytes.data() + channel.position;
                // The recipe's own image length must be n before anything of
                // it is decoded; the JPEG decoder then holds every part of the
                // image to that length.
                if (q < kMinMjpegRecipeBytes || recipe[0] != format::kJpegRecipeVersion ||
                    loadLE(recipe + 1, 4) != n)
                    throw Unsupported("MJPEG-gebundene Ausgabegroesse");
                // The recipe is handed to the JPEG decoder as its own vector of exactly q bytes,
                // and the channel moves past it.
                const std::vector<std::uint8_t> recipeBytes(recipe, recipe + q);
                channel.position += q;
                const std::vector<std::uint8_t> image =
                    format::decodeJpegRecipe(recipeBytes, tick, shared ? sharedModels.get() : nullptr, n);
                if (image.size() != n) throw Unsupported("MJPEG-Originalgroesse");
                appendChecked(output, image.data(), image.size(), sourceLength);
                break;
            }
            default:
                throw Unsupported("Unbekannter Video-Rezeptbefehl");
        }
    }
    // Leftover commands or unread channel bytes reject the record, so a valid encoding leaves no
    // unused bytes behind.
    expectCursorEnd(commands);
    for (const Channel& channel : channels)
        if (leftIn(channel) != 0) throw Unsupported("Video-Kanalrestbytes");
    return output;
}

}  // namespace oxa::video

// The decoder keeps only a 32 KiB history ring; the checksums are brought up
// to date from the ring before it could be overwritten, so memory follows the
// recorded streams, not the decompressed size.
#include "media/format/deflate_analysis.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/checksums.h"
#include "media/format/deflate_block.h"
#include "media/format/format_phase_times.h"

namespace oxa::format {

namespace {

// The ring holds 32 KiB, the largest distance DEFLATE allows. Its size is a power of two, so a
// position masked with kHistoryMask is its slot.
constexpr std::uint32_t kHistoryBytes = 32768;
constexpr std::uint32_t kHistoryMask = kHistoryBytes - 1;
// The checksums lag the output by less than this plus one match (258 bytes),
// which stays inside the ring.
constexpr std::uint64_t kChecksumLagBytes = 16384;
// The lag can reach at most 16383 bytes plus one match of 258, which is 16641. That is below
// 32768, so no byte is overwritten before it has been summed.
static_assert(kChecksumLagBytes + 258 < kHistoryBytes);
constexpr std::uint64_t kTickTokenInterval = 4096;

// Output takes the decoded bytes into the ring, charges the work budget and keeps both checksums
// running, without ever holding the whole output.
class Output {
  public:
    explicit Output(std::uint64_t* budget) : budget_(budget) {}

    // A null budget means no limit. A budget too small for the charge is set to zero before the
    // throw, so the cost is used up and later work on it finds nothing left.
    void charge(std::uint64_t units) {
        if (budget_ == nullptr) return;
        if (*budget_ < units) {
            *budget_ = 0;
            throw Unsupported(kDeflateWorkBudgetMessage);
        }
        *budget_ -= units;
    }

    void emit(std::uint8_t byte) {
        if (budget_ != nullptr) {
            if (*budget_ == 0) throw Unsupported(kDeflateWorkBudgetMessage);
            --*budget_;
        }
        // Checked before the byte is written, so produced_ never goes beyond
        // kMaxDeflateOutputBytes.
        if (produced_ >= kMaxDeflateOutputBytes) throw Unsupported("DEFLATE: Expansionslimit erreicht");
        history_[produced_ & kHistoryMask] = byte;
        ++produced_;
        if (produced_ - summed_ >= kChecksumLagBytes) updateChecksums();
    }

    // distance is 1..32768 and at most produced(); overlapping copies repeat bytes.
    void copy(std::uint32_t distance, std::uint32_t length) {
        // The whole length is charged before any byte is copied.
        charge(length);
        if (produced_ + length > kMaxDeflateOutputBytes)
            throw Unsupported("DEFLATE: Expansionslimit erreicht");
        std::uint64_t from = produced_ - distance;
        // The copy goes one byte at a time, so overlapping source and destination repeat bytes.
        // For example, distance 1 and length 4 after "a" yield "aaaaa".
        for (std::uint32_t i = 0; i < length; ++i)
            history_[(produced_ + i) & kHistoryMask] = history_[(from + i) & kHistoryMask];
        produced_ += length;
        if (produced_ - summed_ >= kChecksumLagBytes) updateChecksums();
    }

    std::uint64_t produced() const { return produced_; }

    void finish(DeflateAnalysis& analysis) {
        updateChecksums();
        analysis.rawLength = produced_;
        analysis.adler32 = adler_;
        analysis.crc32 = crc_;
    }

  private:
    // The unsummed bytes are summed in pieces that stop at the end of the ring. For example, with
    // summed_ 32760 and produced_ 32800, the first piece is 8 bytes from slot 32760 and the second
    // is 32 bytes from slot 0.
    void updateChecksums() {
        while (summed_ < produced_) {
            const std::uint64_t start = summed_ & kHistoryMask;
            const std::uint64_t n = std::min<std::uint64_t>(produced_ - summed_, kHistoryBytes - start);
            const std::span<const std::uint8_t> piece(history_.data() + start, n);
            adler_ = adler32Update(adler_, piece);
            crc_ = crc32Update(crc_, piece);
            summed_ += n;
        }
    }

    std::uint64_t* budget_;
    std::array<std::uint8_t, kHistoryBytes> history_{};
    std::uint64_t produced_ = 0;
    std::uint64_t summed_ = 0;
    // These are the start values of Adler-32 (1) and CRC-32 (0). An empty stream keeps them.
    std::uint32_t adler_ = 1;
    std::uint32_t crc_ = 0;
};

void appendHeaderBytes(DeflateAnalysis& analysis, std::span<const std::uint8_t> bytes) {
    // Taking the min keeps the subtraction from wrapping around if headers were ever already at
    // the limit.
    if (bytes.size() > kMaxDeflateTokenStreamBytes -
                           std::min<std::uint64_t>(analysis.headers.size(), kMaxDeflateTokenStreamBytes))
        throw Unsupported(kFormatBufferLimitMessage);
    analysis.headers.insert(analysis.headers.end(), bytes.begin(), bytes.end());
}

// Called before each token is pushed. The two extra-bit writers are bounded by their own byte
// limits.
void requireTokenRoom(const DeflateAnalysis& analysis) {
    if (analysis.tokenKinds.size() >= kMaxDeflateTokenStreamBytes ||
        analysis.literals.size() >= kMaxDeflateTokenStreamBytes ||
        analysis.distanceSymbols.size() >= kMaxDeflateTokenStreamBytes)
        throw Unsupported("DEFLATE: Tokenlimit");
}

// Decodes the tokens of one compressed block and returns their count.
std::uint32_t analyzeCompressedBlock(DeflateBitReader& reader, const DeflateBlock& block,
                                     DeflateAnalysis& analysis, Output& output, const Tick& tick) {
    const HuffmanDecoder& literalDecoder = block.literalLengthDecoder();
    const HuffmanDecoder& distanceDecoder = block.distanceDecoder();
    std::uint64_t tokens = 0;
    for (;;) {
        // Ticks at the first token and then after every 4096 tokens.
        if (tokens % kTickTokenInterval == 0) advanced::callTick(tick);
        const std::uint32_t symbol = literalDecoder.decode(reader);
        // End-of-block is neither recorded nor counted as a token.
        if (symbol == kEndOfBlockSymbol) break;
        requireTokenRoom(analysis);
        if (symbol < 256) {
            analysis.tokenKinds.push_back(0);
            analysis.literals.push_back(static_cast<std::uint8_t>(symbol));
            output.emit(static_cast<std::uint8_t>(symbol));
        } else {
            // Length symbols 286 and 287 are reserved.
            if (symbol > kMaxLengthSymbol) throw Unsupported("DEFLATE: reserviertes Laengensymbol");
            // A match stores its length symbol minus 256, which is 1 to 29. That never collides
            // with 0, the kind of a literal.
            analysis.tokenKinds.push_back(static_cast<std::uint8_t>(symbol - 256));
            const unsigned lengthBits = kLengthExtraBits[symbol - 257];
            const std::uint32_t lengthExtra = reader.read(lengthBits);
            // Extra bits go into their own stream exactly as they were read.
            analysis.lengthExtra.putBits(lengthExtra, lengthBits);

            const std::uint32_t distanceSymbol = distanceDecoder.decode(reader);
            if (distanceSymbol > kMaxDistanceSymbol)
                throw Unsupported("DEFLATE: reserviertes Abstandssymbol");
            analysis.distanceSymbols.push_back(static_cast<std::uint8_t>(distanceSymbol));
            const unsigned distanceBits = kDistanceExtraBits[distanceSymbol];
            const std::uint32_t distanceExtra = reader.read(distanceBits);
            analysis.distanceExtra.putBits(distanceExtra, distanceBits);

            const std::uint32_t distance = kDistanceBase[distanceSymbol] + distanceExtra;
            analysis.maxDistance = std::max(analysis.maxDistance, distance);
            // A copy must reach only into bytes already produced and still in the ring. For
            // example, distance 5 after 3 decoded bytes is refused.
            if (distance == 0 || distance > kHistoryBytes || distance > output.produced())
                throw Unsupported("DEFLATE: Kopierabstand ausserhalb Historie");
            const std::uint32_t length = kLengthBase[symbol - 257] + lengthExtra;
            if (output.produced() + length > kMaxDeflateOutputBytes)
                throw Unsupported("DEFLATE: Expansionslimit erreicht");
            output.copy(distance, length);
        }
        ++tokens;
    }
    // The token count fits in 32 bits because tokenKinds is capped at 128 MiB.
    return static_cast<std::uint32_t>(tokens);
}

}  // namespace

DeflateAnalysis analyzeDeflateStream(std::span<const std::uint8_t> stream, const Tick& tick) {
    // Anything past 64 MiB is never looked at. A stream cut there fails later as truncated.
    if (stream.size() > kMaxDeflateInputBytes) stream = stream.first(kMaxDeflateInputBytes);
    DeflateAnalysis analysis;
    DeflateBitReader reader(stream);
    Output output(deflateWorkBudget());
    // Measurement only: time and decompressed bytes, also of a refused stream.
    struct Measure {
        detail::PhaseClock clock{&FormatPhaseTimes::analysisSeconds};
        const Output& output;
        // Measure is declared after output, so it is destroyed first and its reference is still
        // valid when it reads produced().
        ~Measure() {
            if (FormatPhaseTimes* times = detail::phaseTimes()) times->analysisBytes += output.produced();
        }
    } measure{.output = output};

    for (;;) {
        advanced::callTick(tick);
        // The count goes up before the check, so the 262145th block is refused.
        if (++analysis.blockCount > kMaxDeflateBlocks) throw Unsupported("DEFLATE: Blockanzahllimit");
        output.charge(kDeflateBlockHeaderCost);

        const std::uint64_t headerStart = reader.position;
        const DeflateBlock block = parseDeflateBlock(reader, 0);
        const std::uint64_t headerBits = reader.position - headerStart;
        if (headerBits > kMaxDeflateHeaderBits) throw Unsupported("DEFLATE: Headerlimit");

        // Each block's record is its header bit count, the header bits and four bytes reserved for
        // the count. The count is only known once the block is decoded and is written at countAt.
        std::vector<std::uint8_t> head;
        appendVarint(head, headerBits);
        appendHeaderBytes(analysis, head);
        DeflateBitWriter headerBitsWriter(kMaxRecordedStreamBytes);
        // The header bits are repacked from bit 0 of a fresh byte, so a header that starts in the
        // middle of a byte is stored on its own.
        copyBitSlice(headerBitsWriter, stream, headerStart, headerBits);
        appendHeaderBytes(analysis, headerBitsWriter.bytes);
        const std::uint8_t placeholder[4] = {0, 0, 0, 0};
        appendHeaderBytes(analysis, placeholder);
        const std::size_t countAt = analysis.headers.size() - 4;

        std::uint32_t count = 0;
        if (block.type == 0) {
            count = block.storedLength;
            // The stored bytes must all lie inside the stream. The multiplication is done in 64
            // bits so that it cannot overflow.
            if (reader.bitsLeft() < std::uint64_t{count} * 8) throw Unsupported(kBitstreamTruncatedMessage);
            // Stored bytes add only literals, with no token kinds, so only the literal stream is
            // checked.
            if (analysis.literals.size() + count > kMaxDeflateTokenStreamBytes)
                throw Unsupported("DEFLATE: Tokenlimit");
            const std::uint64_t first = reader.position / 8;  // byte aligned behind LEN/NLEN
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint8_t byte = stream[first + i];
                analysis.literals.push_back(byte);
                output.emit(byte);
            }
            reader.position += std::uint64_t{count} * 8;
        } else {
            count = analyzeCompressedBlock(reader, block, analysis, output, tick);
        }
        // This patches the placeholder with the number of tokens, or with LEN for a stored block.
        storeLE(analysis.headers.data() + countAt, count, 4);
        // Only the block marked final ends the stream. Bytes behind it are not read.
        if (block.final != 0) break;
    }

    // These are the bits left in the last byte. For example, position 1203 gives 1203 & 7 = 3 and
    // (8 - 3) & 7 = 5; an aligned position gives 0.
    const unsigned paddingBits = static_cast<unsigned>((8 - (reader.position & 7)) & 7);
    // The padding bits are recorded as they are, so the stream can be rebuilt with the same last
    // byte.
    const std::uint32_t paddingValue = reader.peek(paddingBits);
    const std::uint8_t closing[2] = {static_cast<std::uint8_t>(paddingBits),
                                     static_cast<std::uint8_t>(paddingValue)};
    appendHeaderBytes(analysis, closing);
    // The length rounds up to whole bytes. For example, (1203 + 5) / 8 = 151.
    analysis.compressedLength = (reader.position + paddingBits) / 8;
    // finish sums the bytes still lagging behind before it hands out the checksums.
    output.finish(analysis);
    return analysis;
}

}  // namespace oxa::format

// The re-encoder writes each code by table look-up from the block's decoder
// (codes are canonical, so the header's code lengths fix them); it needs no
// history and computes no checksum: identity is proved by the caller's
// comparison and the archive's digests.
#include "media/format/deflate_recipe.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/deflate_block.h"
#include "media/format/format_phase_times.h"
#include "media/format/format_restore_budget.h"
#include "media/format/format_substreams.h"

namespace oxa::format {

namespace {

// Within a block, the tick runs once every 4096 tokens as well as once per block.
constexpr std::uint64_t kTickTokenInterval = 4096;
// The smallest possible header is the 3 bits of BFINAL and BTYPE, which is what a fixed block has.
constexpr std::uint64_t kMinHeaderBits = 3;
constexpr std::uint64_t kBudgetPerCompressedByte = 23;
constexpr std::uint64_t kBudgetPerBlock = 7;
constexpr std::uint64_t kBudgetClosingBytes = 4;

// The size test uses subtraction so it cannot overflow before the buffer limit is checked.
void appendChecked(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > kMaxFormatBufferBytes - out.size()) throw Unsupported(kFormatBufferLimitMessage);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Codes ready to write in stream order: the canonical code reversed, so that
// its first bit (the most significant) goes out first.
struct CodeTable {
    // For each symbol this holds the code with its bits reversed, plus its length. Symbols with
    // length 0 keep both at 0, and write refuses them.
    std::array<std::uint32_t, HuffmanDecoder::kMaxSymbols> bits{};
    std::array<std::uint8_t, HuffmanDecoder::kMaxSymbols> lengths{};

    // A canonical code is a value whose most significant bit is sent first, while putBits sends
    // bit 0 first, so each code is reversed. Example: code 0b110 of length 3 becomes 0b011, and
    // putBits then sends 1, 1, 0.
    explicit CodeTable(const HuffmanDecoder& decoder) {
        for (unsigned s = 0; s < HuffmanDecoder::kMaxSymbols; ++s) {
            const unsigned length = decoder.lengths[s];
            lengths[s] = static_cast<std::uint8_t>(length);
            std::uint32_t reversed = 0;
            for (unsigned i = 0; i < length; ++i)
                reversed |= ((decoder.codes[s] >> i) & 1u) << (length - 1 - i);
            bits[s] = reversed;
        }
    }
    void write(DeflateBitWriter& out, std::uint32_t symbol) const {
        // A symbol that the decoder gives no code cannot be written, so a recipe that names it is
        // refused.
        if (symbol >= lengths.size() || lengths[symbol] == 0)
            throw Unsupported("Nicht definiertes Huffman-Symbol");
        out.putBits(bits[symbol], lengths[symbol]);
    }
};

// These hold the six sub-streams after unpacking, in the order in which encode packed them.
struct Streams {
    std::vector<std::uint8_t> headers;
    std::vector<std::uint8_t> tokenKinds;
    std::vector<std::uint8_t> literals;
    std::vector<std::uint8_t> distanceSymbols;
    std::vector<std::uint8_t> lengthExtra;
    std::vector<std::uint8_t> distanceExtra;
};

[[noreturn]] void inconsistentEnd() {
    throw Unsupported("DEFLATE: Restdaten oder falsche Rekonstruktionslaenge");
}

}  // namespace

// The bound grows linearly with the compressed length and the block count and is capped at the
// limit for the six streams together. Example: 1000 compressed bytes and 2 blocks give 23·1000 +
// 7·2 + 4 = 23018.
std::uint64_t deflateRecipeStreamBudget(std::uint64_t compressedLength, std::uint64_t blockCount) {
    // Both factors are bounded by the recipe limits (64 MiB, 262,144 blocks).
    const std::uint64_t bound =
        kBudgetPerCompressedByte * compressedLength + kBudgetPerBlock * blockCount + kBudgetClosingBytes;
    return std::min(kMaxDeflateRecipeStreamBytes, bound);
}

std::vector<std::uint8_t> encodeDeflateRecipe(const DeflateAnalysis& analysis, const Tick& tick,
                                              bool strong) {
    const detail::PhaseClock clock(&FormatPhaseTimes::encodeSeconds);
    if (FormatPhaseTimes* times = detail::phaseTimes()) times->encodeBytes += analysis.compressedLength;
    // The sum of the six stream sizes is checked before any packing work is done.
    const std::uint64_t total = std::uint64_t{analysis.headers.size()} + analysis.tokenKinds.size() +
                                analysis.literals.size() + analysis.distanceSymbols.size() +
                                analysis.lengthExtra.bytes.size() + analysis.distanceExtra.bytes.size();
    if (total > kMaxDeflateRecipeStreamBytes) throw Unsupported("DEFLATE: kumulatives Teilstromlimit");

    std::vector<std::uint8_t> recipe;
    // The head is 1 version byte followed by five 4-byte fields, 21 bytes in all, which matches
    // kDeflateRecipeHeadBytes. decode reads the fields back at offsets 1, 5, 9, 13 and 17.
    recipe.push_back(kDeflateRecipeVersion);
    appendLE(recipe, analysis.compressedLength, 4);
    appendLE(recipe, analysis.rawLength, 4);
    appendLE(recipe, analysis.blockCount, 4);
    appendLE(recipe, analysis.lengthExtra.bitCount, 4);
    appendLE(recipe, analysis.distanceExtra.bitCount, 4);
    // The six parts are packed in a fixed order that decode unpacks in the same order. Only
    // headers and literals pass the strong flag on.
    appendChecked(recipe, packPart(analysis.headers, tick, strong));
    appendChecked(recipe, packPart(analysis.tokenKinds, tick, false));
    appendChecked(recipe, packPart(analysis.literals, tick, strong));
    appendChecked(recipe, packPart(analysis.distanceSymbols, tick, false));
    appendChecked(recipe, packPart(analysis.lengthExtra.bytes, tick, false));
    appendChecked(recipe, packPart(analysis.distanceExtra.bytes, tick, false));
    return recipe;
}

std::vector<std::uint8_t> decodeDeflateRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                              std::uint64_t expectedLength) {
    if (recipe.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    // The version is checked before the length, so a one-byte recipe with the wrong version is
    // refused as Unsupported instead of as truncated.
    if (recipe[0] != kDeflateRecipeVersion) throw Unsupported("DEFLATE-Rezeptversion");
    if (recipe.size() < kDeflateRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint64_t compressedLength = loadLE(recipe.data() + 1, 4);
    const std::uint64_t rawLength = loadLE(recipe.data() + 5, 4);
    const std::uint64_t blockCount = loadLE(recipe.data() + 9, 4);
    const std::uint64_t lengthExtraBits = loadLE(recipe.data() + 13, 4);
    const std::uint64_t distanceExtraBits = loadLE(recipe.data() + 17, 4);
    // The head fields are checked against the limits before any sub-stream is unpacked or any
    // output is reserved.
    if (compressedLength == 0 || compressedLength > kMaxDeflateInputBytes ||
        rawLength > kMaxDeflateOutputBytes || blockCount == 0 || blockCount > kMaxDeflateBlocks)
        throw Unsupported("DEFLATE-Rezeptlimit");
    if (compressedLength != expectedLength) throw Unsupported(kWrongRebuiltSizeMessage);
    // The stream's whole work is charged before any of it is done: every
    // token costs no more than a byte it stands for.
    chargeDeflateRestore(rawLength, blockCount);

    advanced::Cursor cursor(recipe, kDeflateRecipeHeadBytes);
    // The same budget variable is passed by address to all six unpackPart calls.
    std::uint64_t budget = deflateRecipeStreamBudget(compressedLength, blockCount);
    Streams s;
    s.headers = unpackPart(cursor, tick, &budget);
    s.tokenKinds = unpackPart(cursor, tick, &budget);
    s.literals = unpackPart(cursor, tick, &budget);
    s.distanceSymbols = unpackPart(cursor, tick, &budget);
    s.lengthExtra = unpackPart(cursor, tick, &budget);
    s.distanceExtra = unpackPart(cursor, tick, &budget);
    // No bytes may follow the six parts.
    expectCursorEnd(cursor);
    // Each bit stream must take exactly its declared bit count rounded up to whole bytes. Example:
    // 13 bits need 2 bytes.
    if (s.lengthExtra.size() != (lengthExtraBits + 7) / 8 ||
        s.distanceExtra.size() != (distanceExtraBits + 7) / 8)
        throw Unsupported("DEFLATE: Bitteilstromlaenge");
    DeflateBitReader lengthExtra(s.lengthExtra);
    DeflateBitReader distanceExtra(s.distanceExtra);

    // The writer's byte limit is the declared compressed length, so output that runs past it is
    // refused as it is written.
    DeflateBitWriter out(compressedLength);
    out.bytes.reserve(static_cast<std::size_t>(compressedLength));  // checked above: at most 64 MiB
    advanced::Cursor headers(s.headers);
    std::uint64_t produced = 0;
    std::size_t nextKind = 0;
    std::size_t nextLiteral = 0;
    std::size_t nextDistance = 0;

    // Each block takes a varint header bit length, the header bytes and a 4-byte token count from
    // the header stream, followed by its tokens.
    for (std::uint64_t blockIndex = 0; blockIndex < blockCount; ++blockIndex) {
        advanced::callTick(tick);
        const std::uint64_t headerBits = readVarint(headers);
        if (headerBits < kMinHeaderBits || headerBits > kMaxDeflateHeaderBits)
            throw Unsupported("DEFLATE: Headerbitlaenge");
        // Example: a 10-bit header takes 2 bytes from the header stream.
        const std::uint64_t headerBytes = (headerBits + 7) / 8;
        const std::uint8_t* headerData = takeBytes(headers, headerBytes);
        const std::span<const std::uint8_t> headerSpan(headerData, static_cast<std::size_t>(headerBytes));

        DeflateBitReader headerReader(headerSpan);
        const DeflateBlock block =
            parseDeflateBlock(headerReader, static_cast<std::uint32_t>(out.bitCount & 7));
        const bool last = blockIndex + 1 == blockCount;
        // Parsing must consume exactly headerBits, and only the last block may carry BFINAL.
        if (headerReader.position != headerBits || (block.final != 0) != last)
            throw Unsupported("DEFLATE: Blockrezept widerspruechlich");
        // The header is copied verbatim, including the code-length data and any stored-block
        // padding and LEN/NLEN.
        copyBitSlice(out, headerSpan, 0, headerBits);

        const std::uint64_t count = readLE(headers, 4);
        if (count > kMaxDeflateTokenCount) throw Unsupported("DEFLATE: Anzahl Tokens zu gross");

        // For a stored block, count is the byte count. The parsed padding leaves the output
        // byte-aligned, so the literal bytes are appended whole.
        if (block.type == 0) {
            // The count must equal LEN, must not exceed the literals left, and must not exceed the
            // raw bytes still expected.
            if (count != block.storedLength || s.literals.size() - nextLiteral < count ||
                count > rawLength - produced)
                throw Unsupported("DEFLATE: Rohblocklaenge");
            out.putAlignedBytes(std::span<const std::uint8_t>(s.literals.data() + nextLiteral, count));
            nextLiteral += count;
            produced += count;
            continue;
        }

        // The token kinds must hold count more entries for this block.
        if (s.tokenKinds.size() - nextKind < count) throw Unsupported("DEFLATE: Befehlsanzahl");
        // Fixed blocks share one pair of tables; a dynamic block builds its own.
        static const CodeTable fixedLiteralCodes(DeflateBlock{1, 0, 0, {}, {}}.literalLengthDecoder());
        static const CodeTable fixedDistanceCodes(DeflateBlock{1, 0, 0, {}, {}}.distanceDecoder());
        std::optional<CodeTable> dynamicLiteralCodes;
        std::optional<CodeTable> dynamicDistanceCodes;
        if (block.type == 2) {
            dynamicLiteralCodes.emplace(block.literalLength);
            dynamicDistanceCodes.emplace(block.distance);
        }
        const CodeTable& literalCodes = dynamicLiteralCodes ? *dynamicLiteralCodes : fixedLiteralCodes;
        const CodeTable& distanceCodes = dynamicDistanceCodes ? *dynamicDistanceCodes : fixedDistanceCodes;
        // Kind 0 is a literal taken from the literal stream. Kind k from 1 to 29 is the length
        // symbol 256 + k, with its extra bits taken from the length bit stream.
        for (std::uint64_t token = 0; token < count; ++token) {
            if (token % kTickTokenInterval == 0) advanced::callTick(tick);
            const std::uint8_t kind = s.tokenKinds[nextKind++];
            if (kind == 0) {
                if (nextLiteral >= s.literals.size() || produced >= rawLength)
                    throw Unsupported("DEFLATE: Literal fehlt");
                literalCodes.write(out, s.literals[nextLiteral++]);
                ++produced;
                continue;
            }
            // 285 - 256 = 29 is the highest kind allowed, and each copy token needs a distance
            // symbol.
            if (kind > kMaxLengthSymbol - 256 || nextDistance >= s.distanceSymbols.size())
                throw Unsupported("DEFLATE: Kopiertoken ungueltig");
            // The length table is indexed by kind - 1, which is symbol - 257. Example: kind 9 is
            // symbol 265 with base 11 and 1 extra bit, so extra value 1 gives length 12.
            const unsigned lengthBits = kLengthExtraBits[kind - 1];
            const std::uint32_t lengthValue = lengthExtra.read(lengthBits);
            const std::uint32_t distanceSymbol = s.distanceSymbols[nextDistance++];
            if (distanceSymbol > kMaxDistanceSymbol) throw Unsupported("DEFLATE: Abstandsklasse");
            const unsigned distanceBits = kDistanceExtraBits[distanceSymbol];
            const std::uint32_t distanceValue = distanceExtra.read(distanceBits);
            // Example: distance symbol 4 has base 5 and 1 extra bit, so it gives distance 5 or 6.
            const std::uint64_t distance = kDistanceBase[distanceSymbol] + distanceValue;
            // produced counts raw bytes so far, so the copy may not reach back before the start of
            // the output.
            if (distance > produced) throw Unsupported("DEFLATE: Kopiergrenze");
            const std::uint64_t length = kLengthBase[kind - 1] + lengthValue;
            if (length > rawLength - produced) throw Unsupported("DEFLATE: Kopiergrenze");
            // The four fields are written in the order DEFLATE sends them: length code, length
            // extra bits, distance code, distance extra bits.
            literalCodes.write(out, 256u + kind);
            out.putBits(lengthValue, lengthBits);
            distanceCodes.write(out, distanceSymbol);
            out.putBits(distanceValue, distanceBits);
            produced += length;
        }
        // Every fixed or dynamic block is closed with the end-of-block code after its tokens.
        literalCodes.write(out, kEndOfBlockSymbol);
    }

    // The final padding is recorded as a bit count and a value. The count must equal the bits left
    // to the next byte boundary. Example: bitCount & 7 = 5 requires 3 padding bits with a value
    // below 8.
    const std::uint8_t paddingBits = readByte(headers);
    const std::uint8_t paddingValue = readByte(headers);
    if (paddingBits != ((8 - (out.bitCount & 7)) & 7) || paddingValue >= (1u << paddingBits))
        throw Unsupported("DEFLATE: Padding ungueltig");
    out.putBits(paddingValue, paddingBits);
    expectCursorEnd(headers);

    // Every stream must be used up exactly and the output must reach exactly the declared
    // compressed length.
    if (produced != rawLength || nextLiteral != s.literals.size() || nextKind != s.tokenKinds.size() ||
        nextDistance != s.distanceSymbols.size() || lengthExtra.position != lengthExtraBits ||
        distanceExtra.position != distanceExtraBits || out.bytes.size() != compressedLength)
        inconsistentEnd();
    return std::move(out.bytes);
}

}  // namespace oxa::format

// Mode 4 (field channels of every quantised layout) and mode 6 (context
// channels of Q8_0 and Q4_K), each one linear pass over the chunk's blocks.
#include "stages/tensor/quant_blocks.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/encoding.h"
#include "stages/tensor/model_plan.h"
#include "stages/tensor/tensor_record.h"

namespace oxa::llm {

namespace {

// The messages of the Unsupported exceptions thrown below; each decoder check has its own message,
// so a rejection names the first check that failed.
constexpr char kQuantLayoutMessage[] = "Quantlayout nicht unterstuetzt";
constexpr char kFieldMissingMessage[] = "Tensor-Feld fehlt";
constexpr char kScaleFieldsMissingMessage[] = "Tensor-Skalenfelder fehlen";
constexpr char kQuantFieldLengthMessage[] = "Tensor-Quantfeldlaenge";
constexpr char kQuantValueRangeMessage[] = "Tensor-Quantwertbereich";
constexpr char kRecordFieldLengthMessage[] = "Tensor-Recordfeldlaenge";
constexpr char kExtraFieldsMessage[] = "Ueberzaehlige Tensorfelder";
constexpr char kContextLayoutMessage[] = "Quantkontext-Layout";
constexpr char kContextReconstructMessage[] = "Quantkontext-Rekonstruktion";
constexpr char kContextChannelCountMessage[] = "Quantkontext-Kanalzahl";
constexpr char kQ8TagsMessage[] = "Q8-Kontexttags";
constexpr char kQ8PaddingMessage[] = "Q8-Kontextpadding";
constexpr char kQ8GroupLengthMessage[] = "Q8-Gruppenlaenge";
constexpr char kQ8GroupRestMessage[] = "Q8-Gruppenrest";
constexpr char kQ4KLengthsMessage[] = "Q4_K-Kontextlaengen";
constexpr char kQ4KScaleMessage[] = "Q4_K-Skalenwert";
constexpr char kQ4KResidualMessage[] = "Q4_K-Restwert";
constexpr char kTransformAlignmentMessage[] = "Tensorblock nicht ausgerichtet";

using K = QuantFieldKind;

// Each table lists a layout's fields in coding order as offset, size and kind, each field starting
// where the one before ends (Q8_0 covers bytes 0 to 34). The kind decides how splitQuantFields
// shapes the field's channel.
constexpr QuantField kQ8_0[] = {{0, 2, K::f16}, {2, 32, K::bytes}};
constexpr QuantField kQ4_0[] = {{0, 2, K::f16}, {2, 16, K::nibbles}};
constexpr QuantField kQ4_1[] = {{0, 2, K::f16}, {2, 2, K::f16}, {4, 16, K::nibbles}};
constexpr QuantField kQ5_0[] = {{0, 2, K::f16}, {2, 4, K::bytes}, {6, 16, K::nibbles}};
constexpr QuantField kQ5_1[] = {{0, 2, K::f16}, {2, 2, K::f16}, {4, 4, K::bytes}, {8, 16, K::nibbles}};
constexpr QuantField kQ2_K[] = {{0, 16, K::nibbles}, {16, 64, K::twoBit}, {80, 2, K::f16}, {82, 2, K::f16}};
constexpr QuantField kQ3_K[] = {{0, 32, K::bytes}, {32, 64, K::twoBit}, {96, 12, K::bytes}, {108, 2, K::f16}};
constexpr QuantField kQ4_K[] = {{0, 2, K::f16}, {2, 2, K::f16}, {4, 12, K::bytes}, {16, 128, K::nibbles}};
constexpr QuantField kQ5_K[] = {
    {0, 2, K::f16}, {2, 2, K::f16}, {4, 12, K::bytes}, {16, 32, K::bytes}, {48, 128, K::nibbles}};
constexpr QuantField kQ6_K[] = {
    {0, 128, K::nibbles}, {128, 64, K::twoBit}, {192, 16, K::bytes}, {208, 2, K::f16}};

// The 16-bit scales are F16 values.
constexpr std::uint32_t kScaleBytes = 2;
// Bit positions inside an F16 pattern: exponent in bits 10 to 14, sign in bit 15, mantissa in bits
// 0 to 9. joinQuantFields unpacks the three planes in that order, exponent, sign, mantissa, so
// splitFloatFields must emit them in the same order.
constexpr std::uint32_t kScaleExponentStart = 10;
constexpr std::uint32_t kScaleExponentBits = 5;
constexpr std::uint32_t kScaleSignBit = 15;
constexpr std::uint32_t kScaleMantissaBits = 10;

// Q8_0: 32 signed quants behind the scale; the group bounds of the mean
// magnitude.
constexpr std::uint32_t kQ8Quants = 32;
constexpr std::uint32_t kQ8QuantOffset = 2;
constexpr std::uint32_t kQ8Groups = 4;
// A block whose rounded mean magnitude is below 8 goes to group 0, 8 to 19 to group 1, 20 to 39 to
// group 2, and 40 or more to group 3.
constexpr unsigned kQ8GroupBound[kQ8Groups - 1] = {8, 20, 40};
constexpr unsigned kQ8TagBits = 2;
// Four 2-bit group tags fit in each tag byte; block j sits in byte j / 4 at bit 2 * (j % 4).
constexpr unsigned kQ8TagsPerByte = 8 / kQ8TagBits;

// Q4_K: d, dmin, 12 scale bytes, then 8 sub-blocks of 32 four-bit values.
constexpr std::uint32_t kQ4KMinOffset = 2;
constexpr std::uint32_t kQ4KScaleOffset = 4;
constexpr std::uint32_t kQ4KQuantOffset = 16;
constexpr std::uint32_t kQ4KSubBlocks = 8;
constexpr std::uint32_t kQ4KSubBlockValues = 32;
constexpr std::uint32_t kQ4KValues = kQ4KSubBlocks * kQ4KSubBlockValues;
// 63 is the largest 6-bit scale or minimum and 15 the largest 4-bit value or residual symbol; the
// decoder rejects anything above them before rebuilding.
constexpr std::uint8_t kMaxQ4KScale = 63;
constexpr std::uint8_t kMaxQ4KResidual = 15;
// Used when no prediction can be computed; 8 is the middle of 0 to 15.
constexpr std::uint8_t kUndefinedPrediction = 8;

constexpr std::uint32_t kQ8Layout = static_cast<std::uint32_t>(TensorLayoutId::q8_0);
constexpr std::uint32_t kQ4KLayout = static_cast<std::uint32_t>(TensorLayoutId::q4_K);

// Every block scale is coded as an F16 value, whatever the tensor's own layout.
const TensorLayout& scaleLayout() { return tensorLayout(TensorLayoutId::f16); }

// The size bytes at offset of every block, in block order.
std::vector<std::uint8_t> gatherField(std::span<const std::uint8_t> chunk, std::size_t blockBytes,
                                      std::uint32_t offset, std::uint32_t size) {
    // Only whole blocks are counted: bytes after the last whole block are neither gathered nor, in
    // scatterField, written.
    const std::size_t n = chunk.size() / blockBytes;
    std::vector<std::uint8_t> gathered(std::size_t{size} * n);
    for (std::size_t j = 0; j < n; ++j)
        std::memcpy(gathered.data() + j * size, chunk.data() + j * blockBytes + offset, size);
    return gathered;
}

void scatterField(std::span<std::uint8_t> raw, std::size_t blockBytes, std::uint32_t offset,
                  std::uint32_t size, std::span<const std::uint8_t> gathered) {
    const std::size_t n = raw.size() / blockBytes;
    // The gathered buffer must hold exactly size bytes for each of the n blocks; the callers check
    // this before scattering.
    assert(gathered.size() == std::size_t{size} * n);
    for (std::size_t j = 0; j < n; ++j)
        std::memcpy(raw.data() + j * blockBytes + offset, gathered.data() + j * size, size);
}

// Every byte into 8 / bits values of `bits` bits, lowest first, and back.
std::vector<std::uint8_t> spreadValues(std::span<const std::uint8_t> packed, unsigned bits) {
    // bits must divide 8 (only 4 and 2 are used). With 2 bits, the byte 0x2D spreads to 1, 3, 2,
    // 0.
    const unsigned perByte = 8 / bits;
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << bits) - 1);
    std::vector<std::uint8_t> values(packed.size() * perByte);
    std::uint8_t* out = values.data();
    for (const std::uint8_t byte : packed)
        for (unsigned i = 0; i < perByte; ++i)
            *out++ = static_cast<std::uint8_t>((byte >> (i * bits)) & mask);
    return values;
}

// The inverse of spreadValues: values.size() must be a multiple of 8 / bits, and values must fit
// in bits. joinQuantFields checks both before calling.
std::vector<std::uint8_t> gatherValues(std::span<const std::uint8_t> values, unsigned bits) {
    const unsigned perByte = 8 / bits;
    std::vector<std::uint8_t> packed(values.size() / perByte);
    const std::uint8_t* in = values.data();
    for (std::uint8_t& byte : packed) {
        unsigned v = 0;
        for (unsigned i = 0; i < perByte; ++i) v |= unsigned{*in++} << (i * bits);
        byte = static_cast<std::uint8_t>(v);
    }
    return packed;
}

// Reads a little-endian 16-bit value such as the Q4_K d or dmin pattern.
std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The symbol-float channels of the 16-bit scale at offset of every block.
void appendScalePlanes(TensorChannels& channels, std::span<const std::uint8_t> chunk, std::size_t blockBytes,
                       std::uint32_t offset, const Tick& tick) {
    // The scale field of every block is gathered into one F16 array and split into symbol-float
    // planes, which are appended after any channels already present.
    TensorChannels planes =
        splitSymbolFloat(gatherField(chunk, blockBytes, offset, kScaleBytes), scaleLayout(), tick);
    for (auto& plane : planes) channels.push_back(std::move(plane));
}

// channelIndex is passed by reference and reused, so in decodeQuantContexts the dmin planes are
// read from where the d planes ended. The scales are written back into raw at offset.
void restoreScalePlanes(std::span<std::uint8_t> raw, std::size_t blockBytes, std::uint32_t offset,
                        const TensorChannels& channels, std::size_t& channelIndex) {
    std::vector<std::uint8_t> scales(raw.size() / blockBytes * kScaleBytes);
    unpackSymbolFloatChannels(scales, channels, channelIndex, scaleLayout());
    scatterField(raw, blockBytes, offset, kScaleBytes, scales);
}

// Rounded mean of the absolute quant values. With all 32 quants at plus or minus 10, the sum is
// 320, the mean is (320 + 16) >> 5 = 10, and the loop stops at group 1, since 10 >= 8 but 10 < 20.
unsigned q8Group(const std::uint8_t* quants) {
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < kQ8Quants; ++i) {
        const int q = static_cast<std::int8_t>(quants[i]);
        sum += static_cast<unsigned>(q < 0 ? -q : q);
    }
    // The shift by 5 divides by 32, which is only correct because kQ8Quants is 32; the
    // static_assert pins this.
    const unsigned mean = (sum + kQ8Quants / 2) >> 5;
    static_assert(kQ8Quants == 32);
    unsigned group = 0;
    while (group < kQ8Groups - 1 && mean >= kQ8GroupBound[group]) ++group;
    return group;
}

// The byte of value k of sub-block g of a Q4_K block, and its nibble.
constexpr std::size_t q4kQuantByte(std::uint32_t g, std::uint32_t k) {
    // Sub-blocks 2h and 2h + 1 share the same 32 bytes. For g = 5, k = 3 this is byte 16 + 2 * 32
    // + 3 = 83, in its high nibble, because g is odd.
    return kQ4KQuantOffset + (g / 2) * kQ4KSubBlockValues + k;
}

// Residual symbols: the difference value - predicted (mod 16) as 0, -1, +1,
// -2, +2, ... -> 0, 1, 2, 3, 4, ..., with -8 last (15). Both directions as
// tables of [predicted][value or symbol].
struct ResidualTables {
    // symbol[p][v] maps a value to its residual symbol under prediction p; value[p][s] maps the
    // symbol back, so value[p][symbol[p][v]] == v.
    std::uint8_t symbol[16][16];
    std::uint8_t value[16][16];
};

constexpr ResidualTables makeResidualTables() {
    ResidualTables t{};
    for (unsigned p = 0; p < 16; ++p) {
        for (unsigned v = 0; v < 16; ++v) {
            // For p = 3, v = 2 the wrapped difference r is 15, which is 8 or more, so the symbol
            // is 31 - 30 = 1, meaning -1.
            const unsigned r = (v - p) & 15;
            t.symbol[p][v] = static_cast<std::uint8_t>(r < 8 ? 2 * r : 31 - 2 * r);
        }
        for (unsigned s = 0; s < 16; ++s) {
            // Even symbols stand for +s/2 and odd ones for -(s+1)/2, modulo 16. For s = 15 the
            // difference is 8, and with p = 3 the value is 11.
            const unsigned difference = s % 2 == 0 ? s / 2 : 16 - (s + 1) / 2;
            t.value[p][s] = static_cast<std::uint8_t>((p + difference) & 15);
        }
    }
    return t;
}
constexpr ResidualTables kResiduals = makeResidualTables();
// These pin the mapping: an exact hit is 0, one below is 1, one above is 2, a distance of 8 is 15,
// and the value table inverts symbol 15.
static_assert(kResiduals.symbol[3][3] == 0 && kResiduals.symbol[3][2] == 1 && kResiduals.symbol[3][4] == 2 &&
              kResiduals.symbol[8][0] == 15 && kResiduals.value[3][15] == 11);

TensorChannels encodeQ8Contexts(std::span<const std::uint8_t> chunk, std::size_t blockBytes,
                                TensorChannels channels, const Tick& tick) {
    const std::size_t n = chunk.size() / blockBytes;
    // Two bits per block, rounded up to whole bytes: 5 blocks need (10 + 7) / 8 = 2 bytes. The
    // unused high bits stay zero, which the decoder requires.
    std::vector<std::uint8_t> tags((kQ8TagBits * n + 7) / 8);
    TensorChannels groups(kQ8Groups);
    for (auto& group : groups) group.reserve(n * kQ8Quants);
    for (std::size_t j = 0; j < n; ++j) {
        // The tick fires every kQ8ContextTickBlocks blocks, including block 0, so a cancellation
        // is noticed within that many blocks.
        if (j % kQ8ContextTickBlocks == 0) advanced::callTick(tick);
        const std::uint8_t* quants = chunk.data() + j * blockBytes + kQ8QuantOffset;
        const unsigned group = q8Group(quants);
        // Tag bits are OR'd into a zero-initialised byte, so each block's 2 bits are written once.
        tags[j / kQ8TagsPerByte] |= static_cast<std::uint8_t>(group << (kQ8TagBits * (j % kQ8TagsPerByte)));
        // The groups keep their blocks in block order; the decoder relies on this and walks the
        // tags in the same order.
        groups[group].insert(groups[group].end(), quants, quants + kQ8Quants);
    }
    // The tags come right after the scale planes, followed by groups 0 to 3; decodeQ8Contexts
    // reads them by these fixed positions.
    channels.push_back(std::move(tags));
    for (auto& group : groups) channels.push_back(std::move(group));
    return channels;
}

TensorChannels encodeQ4KContexts(std::span<const std::uint8_t> chunk, std::size_t blockBytes,
                                 TensorChannels channels, const Tick& tick) {
    const std::size_t n = chunk.size() / blockBytes;
    // One scale and one minimum per sub-block, and one residual symbol per 4-bit value, all in
    // block order.
    std::vector<std::uint8_t> scaleChannel(kQ4KSubBlocks * n);
    std::vector<std::uint8_t> minChannel(kQ4KSubBlocks * n);
    std::vector<std::uint8_t> residuals(kQ4KValues * n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j % kQ4KContextTickBlocks == 0) advanced::callTick(tick);
        const std::uint8_t* block = chunk.data() + j * blockBytes;
        std::array<std::uint8_t, 8> sc{};
        std::array<std::uint8_t, 8> mn{};
        // The 12 packed scale bytes are expanded to eight 6-bit scales and eight 6-bit minima.
        // They travel as plain channels, and the decoder repacks them.
        unpackQ4KScales(block + kQ4KScaleOffset, sc, mn);
        std::copy(sc.begin(), sc.end(), scaleChannel.begin() + j * kQ4KSubBlocks);
        std::copy(mn.begin(), mn.end(), minChannel.begin() + j * kQ4KSubBlocks);
        const std::uint16_t d = load16(block);
        const std::uint16_t dmin = load16(block + kQ4KMinOffset);
        std::uint8_t* out = residuals.data() + j * kQ4KValues;
        for (std::uint32_t g = 0; g < kQ4KSubBlocks; ++g) {
            // The prediction comes from the block's raw d and dmin patterns, the same bytes the
            // decoder has restored before it predicts, so both sides index the same table row.
            const std::uint8_t* toSymbol = kResiduals.symbol[predictQuantValue(d, dmin, sc[g], mn[g])];
            const std::uint8_t* quants = block + q4kQuantByte(g, 0);
            // Even sub-blocks take the low nibble and odd ones the high nibble of the shared
            // bytes.
            const unsigned shift = (g % 2) * 4;
            for (std::uint32_t k = 0; k < kQ4KSubBlockValues; ++k)
                *out++ = toSymbol[(quants[k] >> shift) & 15];
        }
    }
    channels.push_back(std::move(scaleChannel));
    channels.push_back(std::move(minChannel));
    channels.push_back(std::move(residuals));
    return channels;
}

void decodeQ8Contexts(std::span<std::uint8_t> raw, std::size_t blockBytes, const TensorChannels& channels) {
    const std::size_t n = raw.size() / blockBytes;
    // The d scale planes fill channels 0 to 3, so the tags are channel 4 and groups 0 to 3 are
    // channels 5 to 8, matching kQ8ContextChannels = 9.
    const auto& tags = channels[4];
    if (tags.size() != (kQ8TagBits * n + 7) / 8) throw Unsupported(kQ8TagsMessage);
    // With n not a multiple of 4, the bits above the last block's tag must be zero. For n = 5,
    // tags.back() >> 2 must be 0.
    if (n % kQ8TagsPerByte != 0 && (tags.back() >> (kQ8TagBits * (n % kQ8TagsPerByte))) != 0)
        throw Unsupported(kQ8PaddingMessage);
    std::size_t used[kQ8Groups] = {};
    for (std::size_t j = 0; j < n; ++j) {
        const unsigned group = (tags[j / kQ8TagsPerByte] >> (kQ8TagBits * (j % kQ8TagsPerByte))) & 3;
        const auto& source = channels[5 + group];
        // Each group is consumed 32 bytes at a time; a group that runs short is rejected here,
        // before any out-of-range read.
        if (source.size() - used[group] < kQ8Quants) throw Unsupported(kQ8GroupLengthMessage);
        std::memcpy(raw.data() + j * blockBytes + kQ8QuantOffset, source.data() + used[group], kQ8Quants);
        used[group] += kQ8Quants;
    }
    // Leftover bytes in any group are also rejected, so every group channel is used exactly once.
    for (unsigned group = 0; group < kQ8Groups; ++group)
        if (used[group] != channels[5 + group].size()) throw Unsupported(kQ8GroupRestMessage);
}

void decodeQ4KContexts(std::span<std::uint8_t> raw, std::size_t blockBytes, const TensorChannels& channels) {
    const std::size_t n = raw.size() / blockBytes;
    // After the d planes (0 to 3) and the dmin planes (4 to 7) come the scale, minimum and
    // residual channels, matching kQ4KContextChannels = 11.
    const auto& scaleChannel = channels[8];
    const auto& minChannel = channels[9];
    const auto& residuals = channels[10];
    if (scaleChannel.size() != kQ4KSubBlocks * n || minChannel.size() != kQ4KSubBlocks * n ||
        residuals.size() != kQ4KValues * n)
        throw Unsupported(kQ4KLengthsMessage);
    // Blocks are rebuilt in order and a block's scales are checked before its
    // residuals: the first block with a scale above 63 or a symbol above 15
    // decides the message. Finding it first keeps the rebuilding loop free
    // of checks.
    const auto firstBadBlock = [](const std::vector<std::uint8_t>& channel, std::size_t perBlock,
                                  std::uint8_t max) {
        const auto bad =
            std::find_if(channel.begin(), channel.end(), [max](std::uint8_t v) { return v > max; });
        // Returns the index of the first out-of-range byte divided by perBlock. With no bad byte,
        // the end index gives size / perBlock = n. For example, a bad scale byte at index 17 gives
        // block 2.
        return static_cast<std::size_t>(bad - channel.begin()) / perBlock;  // n when there is none
    };
    const std::size_t badScales = std::min(firstBadBlock(scaleChannel, kQ4KSubBlocks, kMaxQ4KScale),
                                           firstBadBlock(minChannel, kQ4KSubBlocks, kMaxQ4KScale));
    const std::size_t badResiduals = firstBadBlock(residuals, kQ4KValues, kMaxQ4KResidual);
    // If the first bad scale and the first bad residual are in the same block, the scale message
    // wins, because scales are checked first within a block.
    if (badScales < n && badScales <= badResiduals) throw Unsupported(kQ4KScaleMessage);
    if (badResiduals < n) throw Unsupported(kQ4KResidualMessage);

    for (std::size_t j = 0; j < n; ++j) {
        std::uint8_t* block = raw.data() + j * blockBytes;
        std::array<std::uint8_t, 8> sc{};
        std::array<std::uint8_t, 8> mn{};
        std::copy_n(scaleChannel.begin() + j * kQ4KSubBlocks, kQ4KSubBlocks, sc.begin());
        std::copy_n(minChannel.begin() + j * kQ4KSubBlocks, kQ4KSubBlocks, mn.begin());
        // The bounds were already checked, so packQ4KScales cannot throw here. It rebuilds the 12
        // scale bytes in the output block.
        const auto scaleBytes = packQ4KScales(sc, mn);
        std::copy(scaleBytes.begin(), scaleBytes.end(), block + kQ4KScaleOffset);
        // d and dmin are read from raw, so restoreScalePlanes must have written both of them
        // before this call; otherwise every prediction would come from zero patterns.
        const std::uint16_t d = load16(block);
        const std::uint16_t dmin = load16(block + kQ4KMinOffset);
        const std::uint8_t* in = residuals.data() + j * kQ4KValues;
        // Sub-blocks 2h and 2h + 1 share their 32 bytes: low and high nibbles.
        for (std::uint32_t g = 0; g < kQ4KSubBlocks; g += 2) {
            // The inverse tables of the two sub-blocks sharing these bytes. Their residuals are
            // stored one after another: 32 symbols for the low sub-block, then 32 for the high
            // one.
            const std::uint8_t* low = kResiduals.value[predictQuantValue(d, dmin, sc[g], mn[g])];
            const std::uint8_t* high = kResiduals.value[predictQuantValue(d, dmin, sc[g + 1], mn[g + 1])];
            std::uint8_t* quants = block + q4kQuantByte(g, 0);
            for (std::uint32_t k = 0; k < kQ4KSubBlockValues; ++k)
                quants[k] = static_cast<std::uint8_t>(low[in[k]] | (high[in[kQ4KSubBlockValues + k]] << 4));
            in += 2 * kQ4KSubBlockValues;
        }
    }
}

}  // namespace

// Maps a layout number to its static field table; any layout outside the ten quantised ones
// throws.
std::span<const QuantField> quantBlockFields(std::uint32_t layout) {
    switch (static_cast<TensorLayoutId>(layout)) {
        case TensorLayoutId::q8_0:
            return kQ8_0;
        case TensorLayoutId::q4_0:
            return kQ4_0;
        case TensorLayoutId::q4_1:
            return kQ4_1;
        case TensorLayoutId::q5_0:
            return kQ5_0;
        case TensorLayoutId::q5_1:
            return kQ5_1;
        case TensorLayoutId::q2_K:
            return kQ2_K;
        case TensorLayoutId::q3_K:
            return kQ3_K;
        case TensorLayoutId::q4_K:
            return kQ4_K;
        case TensorLayoutId::q5_K:
            return kQ5_K;
        case TensorLayoutId::q6_K:
            return kQ6_K;
        default:
            throw Unsupported(kQuantLayoutMessage);
    }
}

TensorChannels splitQuantFields(std::span<const std::uint8_t> chunk, std::uint32_t layoutId,
                                const Tick& tick) {
    const auto fields = quantBlockFields(layoutId);
    const std::size_t blockBytes = tensorLayout(layoutId).bytes;
    // Only whole blocks are allowed, so gatherField's division loses nothing.
    if (chunk.size() % blockBytes != 0) throw Unsupported(kTransformAlignmentMessage);
    TensorChannels channels;
    for (const QuantField& field : fields) {
        // One tick per field, and splitFloatFields gets the same tick for the F16 fields.
        advanced::callTick(tick);
        std::vector<std::uint8_t> gathered = gatherField(chunk, blockBytes, field.offset, field.size);
        switch (field.kind) {
            case QuantFieldKind::bytes:
                channels.push_back(std::move(gathered));
                break;
            case QuantFieldKind::f16:
                // An F16 field becomes several channels, which joinQuantFields reads back as
                // exactly three: exponent, sign, mantissa.
                for (auto& part : splitFloatFields(gathered, scaleLayout(), tick))
                    channels.push_back(std::move(part));
                break;
            case QuantFieldKind::nibbles:
                // Nibble and 2-bit fields are spread to one value per byte, lowest bits first.
                channels.push_back(spreadValues(gathered, 4));
                break;
            case QuantFieldKind::twoBit:
                channels.push_back(spreadValues(gathered, 2));
                break;
        }
    }
    return channels;
}

std::vector<std::uint8_t> joinQuantFields(const TensorChannels& channels, std::uint64_t rawLength,
                                          std::uint32_t layoutId) {
    const auto fields = quantBlockFields(layoutId);
    const std::size_t blockBytes = tensorLayout(layoutId).bytes;
    const std::size_t n = rawLength / blockBytes;
    std::vector<std::uint8_t> raw(rawLength);
    // h is the next unread channel. It advances by 3 for an F16 field and by 1 otherwise.
    std::size_t h = 0;
    for (const QuantField& field : fields) {
        if (h >= channels.size()) throw Unsupported(kFieldMissingMessage);
        const std::size_t fieldBytes = std::size_t{field.size} * n;
        std::vector<std::uint8_t> buffer;
        // source points at the channel itself for byte fields, avoiding a copy, and at the rebuilt
        // buffer otherwise.
        const std::vector<std::uint8_t>* source = &buffer;
        switch (field.kind) {
            case QuantFieldKind::f16:
                assert(field.size == kScaleBytes);
                // The three scale planes must all be present; this is checked before indexing h +
                // 1 and h + 2.
                if (channels.size() - h < 3) throw Unsupported(kScaleFieldsMissingMessage);
                buffer.assign(fieldBytes, 0);
                // Each plane fills its bit range of every 2-byte scale in the zeroed buffer: bits
                // 10 to 14, then bit 15, then bits 0 to 9.
                unpackBitField(buffer, channels[h], kScaleBytes, kScaleExponentStart, kScaleExponentBits);
                unpackBitField(buffer, channels[h + 1], kScaleBytes, kScaleSignBit, 1);
                unpackBitField(buffer, channels[h + 2], kScaleBytes, 0, kScaleMantissaBits);
                h += 3;
                break;
            case QuantFieldKind::bytes:
                source = &channels[h];
                h += 1;
                break;
            case QuantFieldKind::nibbles:
            case QuantFieldKind::twoBit: {
                const unsigned bits = field.kind == QuantFieldKind::nibbles ? 4 : 2;
                const auto& values = channels[h];
                // There must be one value per nibble or bit pair, and every value must be below 16
                // or 4, so gatherValues packs without carrying into the next field.
                if (values.size() != fieldBytes * (8 / bits)) throw Unsupported(kQuantFieldLengthMessage);
                const std::uint8_t limit = static_cast<std::uint8_t>(1u << bits);
                if (std::any_of(values.begin(), values.end(), [&](std::uint8_t v) { return v >= limit; }))
                    throw Unsupported(kQuantValueRangeMessage);
                buffer = gatherValues(values, bits);
                h += 1;
                break;
            }
        }
        // This single length check covers all kinds; byte channels are only checked here.
        if (source->size() != fieldBytes) throw Unsupported(kRecordFieldLengthMessage);
        scatterField(raw, blockBytes, field.offset, field.size, *source);
    }
    // Channels left over after the last field are rejected, so the field list consumes every
    // channel.
    if (h != channels.size()) throw Unsupported(kExtraFieldsMessage);
    return raw;
}

TensorChannels encodeQuantContexts(std::span<const std::uint8_t> chunk, std::uint32_t layoutId,
                                   const Tick& tick) {
    // Only Q8_0 and Q4_K have a context model; other layouts throw.
    if (layoutId != kQ8Layout && layoutId != kQ4KLayout) throw Unsupported(kContextLayoutMessage);
    const std::size_t blockBytes = tensorLayout(layoutId).bytes;
    if (chunk.size() % blockBytes != 0) throw Unsupported(kTransformAlignmentMessage);
    TensorChannels channels;
    // The d scale at offset 0 comes first for both layouts. Q8_0 then adds its tags and groups;
    // Q4_K adds the dmin planes before its own channels.
    appendScalePlanes(channels, chunk, blockBytes, 0, tick);
    if (layoutId == kQ8Layout) return encodeQ8Contexts(chunk, blockBytes, std::move(channels), tick);
    appendScalePlanes(channels, chunk, blockBytes, kQ4KMinOffset, tick);
    return encodeQ4KContexts(chunk, blockBytes, std::move(channels), tick);
}

std::vector<std::uint8_t> decodeQuantContexts(const TensorChannels& channels, std::uint64_t rawLength,
                                              std::uint32_t layoutId) {
    // The channel count is fixed per layout and checked up front, so the decoders can index
    // channels by position.
    if (layoutId != kQ8Layout && layoutId != kQ4KLayout) throw Unsupported(kContextReconstructMessage);
    if (channels.size() != (layoutId == kQ8Layout ? kQ8ContextChannels : kQ4KContextChannels))
        throw Unsupported(kContextChannelCountMessage);
    const std::size_t blockBytes = tensorLayout(layoutId).bytes;
    std::vector<std::uint8_t> raw(rawLength);
    std::size_t channelIndex = 0;
    // The scales are restored first because decodeQ4KContexts predicts from the d and dmin already
    // written to raw.
    restoreScalePlanes(raw, blockBytes, 0, channels, channelIndex);
    if (layoutId == kQ8Layout) {
        decodeQ8Contexts(raw, blockBytes, channels);
    } else {
        restoreScalePlanes(raw, blockBytes, kQ4KMinOffset, channels, channelIndex);
        decodeQ4KContexts(raw, blockBytes, channels);
    }
    return raw;
}

std::uint8_t predictQuantValue(std::uint16_t d, std::uint16_t dmin, std::uint32_t sc, std::uint32_t mn) {
    constexpr std::uint16_t kSign = 0x8000;
    constexpr unsigned kInfinityExponent = 31;
    // The prediction is the rounded ratio of dmin * mn to d * sc. Negative scales, an all-ones
    // exponent (infinity or NaN), or sc = 0 give 8.
    if ((d & kSign) != 0 || (dmin & kSign) != 0) return kUndefinedPrediction;
    const unsigned ed = (d >> 10) & 31;
    const unsigned em = (dmin >> 10) & 31;
    if (ed == kInfinityExponent || em == kInfinityExponent || sc == 0) return kUndefinedPrediction;
    // Normal values get the hidden bit 1024 added to the mantissa; subnormals (exponent 0) get
    // none and are then treated as exponent 1.
    const std::uint64_t sd = (d & 1023u) + (ed != 0 ? 1024u : 0u);
    const std::uint64_t sm = (dmin & 1023u) + (em != 0 ? 1024u : 0u);
    const unsigned xd = std::max(ed, 1u);
    const unsigned xm = std::max(em, 1u);
    std::uint64_t num = sm * mn;
    std::uint64_t den = std::uint64_t{sc} * sd;
    // The larger exponent's factor of two goes to its own side. Example: d = dmin = 1.0 (exponent
    // 15, sd = sm = 1024), sc = 4, mn = 10: num = 10240, den = 4096, p = (10240 + 2048) / 4096 =
    // 3.
    if (xd < xm)
        num <<= (xm - xd);
    else
        den <<= (xd - xm);
    // A zero d, of either sign, would make den zero, so it gives 8 before the division.
    if ((d & 0x7FFF) == 0) return kUndefinedPrediction;
    const std::uint64_t p = (num + den / 2) / den;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(p, 15));
}

std::array<std::uint8_t, 12> packQ4KScales(const std::array<std::uint8_t, 8>& scales,
                                           const std::array<std::uint8_t, 8>& minima) {
    // Every value must fit in 6 bits; a larger one would spill into the neighbouring bits.
    for (unsigned i = 0; i < kQ4KSubBlocks; ++i)
        if (scales[i] > kMaxQ4KScale || minima[i] > kMaxQ4KScale) throw Unsupported(kQ4KScaleMessage);
    std::array<std::uint8_t, 12> q{};
    for (unsigned j = 0; j < 4; ++j) {
        // Scales 0 to 3 and minima 0 to 3 take the low 6 bits of bytes 0 to 7. The top 2 bits of
        // those bytes carry bits 4 to 5 of entries 4 to 7, and bytes 8 to 11 carry their low
        // nibbles. For example, scale 5 = 45 puts 2 in the top bits of q[1] and 13 in the low
        // nibble of q[9].
        q[j] = static_cast<std::uint8_t>(scales[j] | ((scales[4 + j] >> 4) << 6));
        q[4 + j] = static_cast<std::uint8_t>(minima[j] | ((minima[4 + j] >> 4) << 6));
        q[8 + j] = static_cast<std::uint8_t>((scales[4 + j] & 15) | ((minima[4 + j] & 15) << 4));
    }
    return q;
}

void unpackQ4KScales(const std::uint8_t* q, std::array<std::uint8_t, 8>& scales,
                     std::array<std::uint8_t, 8>& minima) {
    for (unsigned i = 0; i < 4; ++i) {
        // The exact inverse of packQ4KScales: (q[8 + i] & 15) | (q[i] >> 6) << 4 rebuilds scale 4
        // + i, so 13 | 32 gives 45 again.
        scales[i] = q[i] & 63;
        minima[i] = q[4 + i] & 63;
        scales[4 + i] = static_cast<std::uint8_t>((q[8 + i] & 15) | ((q[i] >> 6) << 4));
        minima[4 + i] = static_cast<std::uint8_t>((q[8 + i] >> 4) | ((q[4 + i] >> 6) << 4));
    }
}

}  // namespace oxa::llm

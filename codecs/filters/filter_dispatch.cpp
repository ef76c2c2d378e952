// The filter table and the two dispatchers. One row per identifier holds its
// name, its parameter rule, its length rule and its two transforms.
#include "codecs/filters/filter_dispatch.h"

#include <array>
#include <cstring>
#include <span>

#include "base/encoding.h"
#include "codecs/filters/block_sort.h"
#include "codecs/filters/byte_filters.h"
#include "codecs/filters/layout_filters.h"
#include "codecs/filters/number_filters.h"
#include "codecs/filters/run_period_filters.h"
#include "codecs/lz_dictionary.h"
#include "codecs/filters/pattern_filters.h"

namespace oxa::advanced {

namespace {

using Bytes = std::vector<std::uint8_t>;
// The preceding bytes an inverse may read (filter 1 only): a view, so that a
// reader can hand in the tail of its own stream buffer without a copy.
using Window = std::span<const std::uint8_t>;

// What a stored parameter may be.
enum class ParameterRule {
    zero,         // only 0
    wordWidth,    // 1, 2, 4 or 8
    factor,       // factorWordWidth
    recordWidth,  // 4..8
    anyValue,     // every value (the XOR mask)
};

// What the inverse dispatcher checks of the stream's length before inverting.
enum class LengthRule {
    free,                 // the transform's own stream rules
    preserving,           // the stream holds exactly n bytes
    patternIntermediate,  // filter 18: a 4-byte intermediate length first
    bwtIntermediate,      // filter 19: intermediate length within the limit
};

// Forward: fills block.bytes (filter 1 also matchedBytes and parameter).
using Forward = void (*)(FilteredBlock& block, const Bytes& input, const Bytes& reference,
                         const FilterTick& tick);
// Inverse: the rebuilt bytes; the dispatcher then checks their length.
using Inverse = Bytes (*)(const Bytes& stream, std::uint64_t n, std::uint32_t parameter, Window window,
                          const FilterTick& tick);

// One row per filter identifier. decodeFilter checks parameterRule and lengthRule before it calls
// inverse. applyFilter checks neither, so forward relies on each transform's own checks, such as
// swapWordBytes rejecting a bad width.
struct FilterRow {
    FilterId id;
    const char* name;
    ParameterRule parameterRule;
    LengthRule lengthRule;
    Forward forward;
    Inverse inverse;
};

// ---- transforms of the table ---------------------------------------------------

void forwardOriginal(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) { b.bytes = in; }
void forwardReverse(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    b.bytes = reverseBytes(in);
}
void forwardInvert(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    b.bytes = invertBytes(in);
}
void forwardXorMask(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    // Only the low byte of the parameter is the mask, and anyValue accepts every 32-bit value, so
    // parameters 0x1FF and 0xFF both XOR with 0xFF.
    b.bytes = xorBytes(in, static_cast<std::uint8_t>(b.parameter & 0xFF));
}
void forwardByteSwap(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    b.bytes = swapWordBytes(in, b.parameter);
}
void forwardShuffle(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    // The final false selects the forward direction; the matching inverse passes true.
    b.bytes = shuffleBytes(in, b.parameter, false);
}
void forwardDeltaShuffle(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    // In deltaShuffleFilter the third argument picks XOR (true) or delta (false), and the fourth
    // picks the inverse. The four rows here and below use the four combinations.
    b.bytes = deltaShuffleFilter(in, b.parameter, false, false);
}
void forwardXorShuffle(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    b.bytes = deltaShuffleFilter(in, b.parameter, true, false);
}
void forwardBitPlanes(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick&) {
    b.bytes = transposeBitPlanes(in, false);
}
void forwardNumberFormula(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = encodeNumberFormula(in, b.parameter, tick);
}
void forwardFactors(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = encodeFactors(in, b.parameter, tick);
}
void forwardPeriod(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    // Takes no parameter, which matches the zero rule in its table row.
    b.bytes = encodePeriod(in, tick);
}
void forwardBwtMtf(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = encodeBwtMtf(in, tick);
}
void forwardTextNumbers(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = encodeTextNumbers(in, tick);
}
void forwardRunLengths(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = encodeRunLengths(in, tick);
}
// Filter 19 is filter 16 over the output of filter 8.
void forwardBwtMtfRunLengths(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    // The filter-8 stream feeds filter 16. inverseBwtMtfRunLengths undoes the two in the opposite
    // order.
    b.bytes = encodeRunLengths(encodeBwtMtf(in, tick), tick);
}
void forwardRecords(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = recordTransposition(in, b.parameter, false, tick);
}
void forwardPatterns(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = encodeInternalPatterns(in, tick);
}
// Empty when the intermediate pattern stream breaks the reader's limit.
void forwardPatternsDelta(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = encodeInternalPatternsDelta(in, tick);
}
void forwardX86(FilteredBlock& b, const Bytes& in, const Bytes&, const FilterTick& tick) {
    b.bytes = x86BranchFilter(in, false, tick);
}
void forwardDictionary(FilteredBlock& b, const Bytes& in, const Bytes& reference, const FilterTick& tick) {
    // Assigning the whole block replaces the filter and parameter that applyFilter set, so
    // encodeReferenceLz's result supplies them together with matchedBytes.
    b = encodeReferenceLz(in, reference, tick);
}

// Filters 0, 9, 10, 11 and 12 are their own inverse.
template <Forward forward>
Bytes selfInverse(const Bytes& stream, std::uint64_t, std::uint32_t parameter, Window,
                  const FilterTick& tick) {
    // None of the self-inverse filters reads a reference.
    static const Bytes noReference;
    // The stream goes in as the forward input. n is not used here: the preserving length rule has
    // already required stream.size() == n, and decodeFilter compares the result size afterwards.
    FilteredBlock block;
    block.parameter = parameter;
    forward(block, stream, noReference, tick);
    return std::move(block.bytes);
}
// n is ignored. A wrong output length is caught only by decodeFilter's final size check.
Bytes inverseShuffle(const Bytes& s, std::uint64_t, std::uint32_t p, Window, const FilterTick&) {
    return shuffleBytes(s, p, true);
}
Bytes inverseDeltaShuffle(const Bytes& s, std::uint64_t, std::uint32_t p, Window, const FilterTick&) {
    return deltaShuffleFilter(s, p, false, true);
}
Bytes inverseXorShuffle(const Bytes& s, std::uint64_t, std::uint32_t p, Window, const FilterTick&) {
    return deltaShuffleFilter(s, p, true, true);
}
Bytes inverseBitPlanes(const Bytes& s, std::uint64_t, std::uint32_t, Window, const FilterTick&) {
    return transposeBitPlanes(s, true);
}
Bytes inverseNumberFormula(const Bytes& s, std::uint64_t n, std::uint32_t p, Window,
                           const FilterTick& tick) {
    return decodeNumberFormula(s, n, p, tick);
}
Bytes inverseFactors(const Bytes& s, std::uint64_t n, std::uint32_t p, Window, const FilterTick& tick) {
    return decodeFactors(s, n, p, tick);
}
// decodePeriod receives no tick, so this inverse reports progress only through the dispatcher's
// calls around it.
Bytes inversePeriod(const Bytes& s, std::uint64_t n, std::uint32_t, Window, const FilterTick&) {
    return decodePeriod(s, n);
}
Bytes inverseBwtMtf(const Bytes& s, std::uint64_t n, std::uint32_t, Window, const FilterTick& tick) {
    return decodeBwtMtf(s, n, tick);
}
Bytes inverseTextNumbers(const Bytes& s, std::uint64_t n, std::uint32_t, Window,
                         const FilterTick& tick) {
    return decodeTextNumbers(s, n, tick);
}
Bytes inverseRunLengths(const Bytes& s, std::uint64_t n, std::uint32_t, Window,
                        const FilterTick& tick) {
    return decodeRunLengths(s, n, tick);
}
// The length rule has checked that the filter-8 stream of n bytes stays
// within kMaxFilterIntermediateBytes.
Bytes inverseBwtMtfRunLengths(const Bytes& s, std::uint64_t n, std::uint32_t, Window,
                              const FilterTick& tick) {
    // decodeRunLengths must yield exactly the filter-8 stream length for n bytes, n + 4 per
    // started block. For n = 100000 that is two blocks and 100008 bytes, which decodeBwtMtf then
    // turns back into n bytes.
    return decodeBwtMtf(decodeRunLengths(s, bwtIntermediateBytes(n), tick), n, tick);
}
Bytes inverseRecords(const Bytes& s, std::uint64_t, std::uint32_t p, Window, const FilterTick& tick) {
    return recordTransposition(s, p, true, tick);
}
Bytes inversePatterns(const Bytes& s, std::uint64_t n, std::uint32_t, Window, const FilterTick& tick) {
    return decodeInternalPatterns(s, n, tick);
}
// The window is not used: filter 18 codes against an empty reference.
Bytes inversePatternsDelta(const Bytes& s, std::uint64_t n, std::uint32_t, Window,
                           const FilterTick& tick) {
    return decodeInternalPatternsDelta(s, n, tick);
}
Bytes inverseX86(const Bytes& s, std::uint64_t, std::uint32_t, Window, const FilterTick& tick) {
    return x86BranchFilter(s, true, tick);
}
Bytes inverseDictionary(const Bytes& s, std::uint64_t n, std::uint32_t, Window window,
                        const FilterTick& tick) {
    // The only inverse that forwards the window; every other row ignores it.
    return decodeDictionaryDelta(s, n, window, tick);
}

using P = ParameterRule;
using L = LengthRule;
using F = FilterId;

// Indexed by filter identifier, so the rows must stay in FilterId order; tableInIdOrder enforces
// this at compile time. The names are what filterName shows.
constexpr std::array<FilterRow, kFilterIdCount> kFilterTable = {{
    {F::original, "Original", P::zero, L::preserving, forwardOriginal, selfInverse<forwardOriginal>},
    {F::deltaDictionary, "Delta/Woerterbuch", P::zero, L::free, forwardDictionary, inverseDictionary},
    {F::byteShuffle, "Byte-Shuffle", P::wordWidth, L::preserving, forwardShuffle, inverseShuffle},
    {F::deltaShuffle, "Delta+Shuffle", P::wordWidth, L::preserving, forwardDeltaShuffle, inverseDeltaShuffle},
    {F::xorShuffle, "XOR+Shuffle", P::wordWidth, L::preserving, forwardXorShuffle, inverseXorShuffle},
    {F::bitShuffle, "Bit-Shuffle", P::zero, L::preserving, forwardBitPlanes, inverseBitPlanes},
    {F::numberFormula, "Zahlen/Formel+Bitpacking", P::wordWidth, L::free, forwardNumberFormula,
     inverseNumberFormula},
    {F::periodCorrection, "Periode+Korrektur", P::zero, L::free, forwardPeriod, inversePeriod},
    {F::bwtMtf, "BWT+MTF", P::zero, L::free, forwardBwtMtf, inverseBwtMtf},
    {F::reverse, "Umkehrung", P::zero, L::preserving, forwardReverse, selfInverse<forwardReverse>},
    {F::invert, "Invertierung", P::zero, L::preserving, forwardInvert, selfInverse<forwardInvert>},
    {F::xorMask, "XOR-Maske", P::anyValue, L::preserving, forwardXorMask, selfInverse<forwardXorMask>},
    {F::byteSwap, "Byte-Tausch", P::wordWidth, L::preserving, forwardByteSwap, selfInverse<forwardByteSwap>},
    {F::textNumbers, "Textzahlen-Token", P::zero, L::free, forwardTextNumbers, inverseTextNumbers},
    {F::internalPatterns, "Interne-Muster-v1", P::zero, L::free, forwardPatterns, inversePatterns},
    {F::factorsPowers, "Faktoren+exakte-Potenzen", P::factor, L::free, forwardFactors, inverseFactors},
    {F::runLengths, "Lauflaengen", P::zero, L::free, forwardRunLengths, inverseRunLengths},
    {F::recordTransposition, "Datensatz-Transposition", P::recordWidth, L::free, forwardRecords,
     inverseRecords},
    {F::internalPatternsDelta, "Interne-Muster+Delta", P::zero, L::patternIntermediate, forwardPatternsDelta,
     inversePatternsDelta},
    {F::bwtMtfRunLengths, "BWT+MTF+Lauflaengen", P::zero, L::bwtIntermediate, forwardBwtMtfRunLengths,
     inverseBwtMtfRunLengths},
    {F::x86Relative, "x86-Relativadressen", P::zero, L::free, forwardX86, inverseX86},
}};

// Runs at compile time; any row out of place stops the build at the static_assert below.
constexpr bool tableInIdOrder() {
    for (std::size_t i = 0; i < kFilterTable.size(); ++i)
        if (static_cast<std::size_t>(kFilterTable[i].id) != i) return false;
    return true;
}
static_assert(tableInIdOrder(), "row i of the filter table describes filter i");

// Throws on a parameter its rule forbids. Word widths go to checkWordWidth and factor parameters
// to factorWordWidth. Both share the checks that the transforms themselves use.
void checkParameter(ParameterRule rule, std::uint32_t parameter) {
    switch (rule) {
        case ParameterRule::zero:
            if (parameter != 0) throw std::runtime_error(kFilterParameterMessage);
            break;
        case ParameterRule::wordWidth:
            checkWordWidth(parameter);
            break;
        // The return value is discarded; the call is made only for its check.
        case ParameterRule::factor:
            (void)factorWordWidth(static_cast<std::int32_t>(parameter));
            break;
        case ParameterRule::recordWidth:
            // Accepts the closed range from kMinRecordWidthLog2 to kMaxRecordWidthLog2.
            if (parameter < kMinRecordWidthLog2 || parameter > kMaxRecordWidthLog2)
                throw std::runtime_error(kRecordWidthMessage);
            break;
        case ParameterRule::anyValue:
            break;
    }
}

// Runs before the inverse, so an inverse may rely on these guarantees instead of checking them
// itself.
void checkLength(LengthRule rule, const Bytes& stream, std::uint64_t n) {
    switch (rule) {
        case LengthRule::free:
            break;
        case LengthRule::preserving:
            // For example, an XOR-mask frame that claims 10 decoded bytes must carry exactly 10
            // stream bytes.
            if (stream.size() != n) throw std::runtime_error(kPreservedLengthMessage);
            break;
        case LengthRule::patternIntermediate:
            // The size check comes first so that loadLE reads only bytes the stream holds.
            if (stream.size() < kPatternLengthBytes) throw std::runtime_error(kTruncatedStreamMessage);
            // The first kPatternLengthBytes bytes, read little-endian, give the claimed
            // intermediate length. patternIntermediateAccepted judges it against n.
            if (!patternIntermediateAccepted(loadLE(stream.data(), kPatternLengthBytes), n))
                throw std::runtime_error(kPatternIntermediateMessage);
            break;
        case LengthRule::bwtIntermediate:
            // Depends on n alone: the intermediate length is derived from n, not read from the
            // stream.
            if (!bwtIntermediateAccepted(n)) throw std::runtime_error(kBwtIntermediateMessage);
            break;
    }
}

}  // namespace

// Calls the tick before and after the transform. The filter and parameter are stored before the
// identifier is range-checked, but an unknown identifier throws before the table is indexed.
// Exceptions from the transform pass through unchanged.
FilteredBlock applyFilter(std::uint8_t filter, std::uint32_t parameter, const Bytes& input,
                          const Bytes& reference, const FilterTick& tick) {
    callTick(tick);
    FilteredBlock block;
    block.filter = filter;
    block.parameter = parameter;
    if (filter > kMaxFilterId) throw std::runtime_error(kUnknownFilterMessage);
    const FilterRow& row = kFilterTable[filter];
    row.forward(block, input, reference, tick);
    callTick(tick);
    return block;
}

// The checks run in a fixed order: identifier, parameter, stream length, inverse, output length.
// The identifier check must come before kFilterTable is indexed. The final size check makes
// decodedBytes binding for every filter, including those whose inverse ignores n.
Bytes decodeFilter(std::uint8_t filter, std::uint32_t parameter, const Bytes& stream,
                   std::uint64_t decodedBytes, std::span<const std::uint8_t> window, const FilterTick& tick) {
    callTick(tick);
    // Uses a message of its own, distinct from the forward side's kUnknownFilterMessage.
    if (filter > kMaxFilterId) throw std::runtime_error(kUnknownFrameFilterMessage);
    const FilterRow& row = kFilterTable[filter];
    checkParameter(row.parameterRule, parameter);
    checkLength(row.lengthRule, stream, decodedBytes);
    Bytes result = row.inverse(stream, decodedBytes, parameter, window, tick);
    if (result.size() != decodedBytes) throw std::runtime_error(kFilterOutputSizeMessage);
    callTick(tick);
    return result;
}

// filterName(11, 255) gives "XOR-Maske/p=255". An identifier above kMaxFilterId gives
// "Unbekannt/p=" followed by the parameter, instead of throwing.
std::string filterName(std::uint8_t filter, std::uint32_t parameter) {
    const char* name = filter <= kMaxFilterId ? kFilterTable[filter].name : "Unbekannt";
    return std::string(name) + "/p=" + std::to_string(parameter);
}

}  // namespace oxa::advanced

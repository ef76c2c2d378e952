// Filters 6 and 15, encoder and decoder side by side, and the bit packing of
// their residuals, quotients and roots. Every group is decided by counting
// bytes only; nothing is written until its model and width are chosen.
#include "codecs/filters/number_filters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "codecs/filters/byte_filters.h"

namespace oxa::advanced {

namespace {

// Without a branch: residuals of noisy data make any branch on them a guess.
inline unsigned bitLength(std::uint64_t x) {
    return 64 - static_cast<unsigned>(__builtin_clzll(x | 1)) - static_cast<unsigned>(x == 0);
}
inline std::uint64_t lowBits(unsigned bits) {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}
// ceil(count * bits / 8) without overflow for any count the groups have.
inline std::uint64_t packedBytes(std::uint64_t count, unsigned bits) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(count) * bits + 7) / 8);
}

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

void packInto(std::vector<std::uint8_t>& out, const std::uint64_t* values, std::size_t count, unsigned bits) {
    if (bits == 0 || count == 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(packedBytes(count, bits)));
    // Whole 64-bit words go out as they fill; they never pass the area's end,
    // since the bits flushed so far are at most the bits of the area.
    std::uint8_t* dst = out.data() + at;
    const std::uint64_t mask = lowBits(bits);
    std::uint64_t acc = 0;
    unsigned filled = 0;  // bits of acc in use, 0..63
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint64_t v = values[j] & mask;
        acc |= v << filled;
        if (filled + bits >= 64) {
            storeLE(dst, acc, 8);
            dst += 8;
            acc = filled == 0 ? 0 : v >> (64 - filled);
            filled = filled + bits - 64;
        } else {
            filled += bits;
        }
    }
    storeLE(dst, acc, (filled + 7) / 8);
}

// Reads count values of bits bits from exactly packedBytes(count, bits)
// bytes at p; false when the unused high bits of the last byte are not zero.
bool unpackFrom(const std::uint8_t* p, std::size_t count, unsigned bits, std::uint64_t* values) {
    if (bits == 0) {
        std::fill(values, values + count, 0);
        return true;
    }
    unsigned __int128 acc = 0;
    unsigned avail = 0;  // below bits + 8 <= 72
    for (std::size_t j = 0; j < count; ++j) {
        while (avail < bits) {
            acc |= static_cast<unsigned __int128>(*p++) << avail;
            avail += 8;
        }
        values[j] = static_cast<std::uint64_t>(acc) & lowBits(bits);
        acc >>= bits;
        avail -= bits;
    }
    return acc == 0;
}

// ---- filter 6 ----------------------------------------------------------------

struct WordSpace {
    unsigned width;
    unsigned bits;  // 8 * width
    std::uint64_t mask;
    explicit WordSpace(std::uint32_t w) : width(w), bits(8 * w), mask(wordMask(w)) {}
    std::uint64_t zigzag(std::uint64_t d) const {
        d &= mask;
        const std::uint64_t sign = 0 - ((d >> (bits - 1)) & 1);
        return ((d << 1) ^ sign) & mask;
    }
    std::uint64_t unzigzag(std::uint64_t r) const { return ((r >> 1) ^ (0 - (r & 1))) & mask; }
};

// The same with the width fixed at compile time, for the encoder's hot loops.
template <unsigned W>
struct FixedWordSpace {
    static constexpr unsigned width = W;
    static constexpr unsigned bits = 8 * W;
    static constexpr std::uint64_t mask = W == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * W)) - 1;
    static std::uint64_t zigzag(std::uint64_t d) {
        d &= mask;
        const std::uint64_t sign = 0 - ((d >> (bits - 1)) & 1);
        return ((d << 1) ^ sign) & mask;
    }
};

// Header words (B, S, T) stored per mode.
constexpr unsigned kModeWords[kFormulaModes] = {1, 1, 2, 3, 2};

struct FormulaModel {
    unsigned mode = 0;
    std::uint64_t base = 0, step = 0, secondStep = 0;
};

// Residuals of mode for the group v; false when the mode is not admissible.
template <class Space>
bool formulaResiduals(const Space& ws, unsigned mode, const std::uint64_t* v, std::size_t g,
                      FormulaModel& model, std::uint64_t* r) {
    const std::uint64_t m = ws.mask;
    model = FormulaModel{mode, v[0], 0, 0};
    switch (mode) {
        case 0: {
            const std::uint64_t base = *std::min_element(v, v + g);
            model.base = base;
            for (std::size_t j = 0; j < g; ++j) r[j] = v[j] - base;
            return true;
        }
        case 1: {
            std::uint64_t previous = v[0];
            for (std::size_t j = 0; j < g; ++j) {
                r[j] = ws.zigzag(v[j] - previous);
                previous = v[j];
            }
            return true;
        }
        case 2: {
            if (g < 2) return false;
            model.step = (v[1] - v[0]) & m;
            std::uint64_t pred = v[0];
            for (std::size_t j = 0; j < g; ++j) {
                r[j] = ws.zigzag(v[j] - pred);
                pred = (pred + model.step) & m;
            }
            return true;
        }
        case 3: {
            if (g < 3) return false;
            model.step = (v[1] - v[0]) & m;
            model.secondStep = (v[2] + v[0] - 2 * v[1]) & m;
            std::uint64_t pred = v[0], d = model.step;
            for (std::size_t j = 0; j < g; ++j) {
                r[j] = ws.zigzag(v[j] - pred);
                pred = (pred + d) & m;
                d = (d + model.secondStep) & m;
            }
            return true;
        }
        default: {
            if (g < 2 || v[0] == 0 || v[1] % v[0] != 0) return false;
            model.step = v[1] / v[0];
            std::uint64_t pred = v[0];
            for (std::size_t j = 0; j < g; ++j) {
                r[j] = ws.zigzag(v[j] - pred);
                pred = (pred * model.step) & m;
            }
            return true;
        }
    }
}

// Bytes of a group record for every candidate width, from the histogram of
// residual bit lengths alone: an outlier of bit length L costs its gap
// varint, which is one byte since a gap inside a group of at most 128 words
// is below 128, plus the varint of its high part, ceil((L - b) / 7) bytes.
static_assert(kFormulaGroupWords <= 128, "outlier gaps must fit one varint byte");

struct WidthCosts {
    std::uint32_t count[kMaxPackedBits + 1] = {};  // residuals per bit length
    // maxLength: the largest bit length that occurs (8W at most).
    std::uint64_t cost(unsigned headerBytes, std::size_t g, unsigned b, unsigned maxLength) const {
        std::uint64_t outliers = 0, highBytes = 0;
        if (b < 64)
            for (unsigned length = b + 1; length <= maxLength; ++length) {
                outliers += count[length];
                highBytes += std::uint64_t{count[length]} * ((length - b + 6) / 7);
            }
        return headerBytes + packedBytes(g, b) + varintLength(outliers) + outliers + highBytes;
    }
};

// Words of one or two bytes: the residuals of every mode in their own width,
// with loops the compiler widens to vector registers (the predictions of
// modes 2 and 3 in closed form: B + jS and B + jS + T j(j-1)/2, which equal
// the running sums modulo the word). Same residuals as formulaResiduals.
template <class Word>
bool narrowResiduals(unsigned mode, const Word* v, std::size_t g, FormulaModel& model, Word* r) {
    constexpr unsigned bits = 8 * sizeof(Word);
    auto zigzag = [](unsigned d) {
        const Word w = static_cast<Word>(d);
        return static_cast<Word>((w << 1) ^ (0u - (w >> (bits - 1))));
    };
    model = FormulaModel{mode, v[0], 0, 0};
    switch (mode) {
        case 0: {
            // A plain reduction (min_element's first-position rule keeps it
            // scalar); only the value matters.
            Word base = v[0];
            for (std::size_t j = 1; j < g; ++j) base = std::min(base, v[j]);
            model.base = base;
            for (std::size_t j = 0; j < g; ++j) r[j] = static_cast<Word>(v[j] - base);
            return true;
        }
        case 1:
            r[0] = 0;
            for (std::size_t j = 1; j < g; ++j) r[j] = zigzag(unsigned(v[j]) - unsigned(v[j - 1]));
            return true;
        case 2: {
            if (g < 2) return false;
            const Word step = static_cast<Word>(v[1] - v[0]);
            model.step = step;
            for (std::size_t j = 0; j < g; ++j)
                r[j] = zigzag(unsigned(v[j]) - (unsigned(v[0]) + unsigned(j) * step));
            return true;
        }
        case 3: {
            if (g < 3) return false;
            const Word step = static_cast<Word>(v[1] - v[0]);
            const Word second = static_cast<Word>(v[2] + v[0] - 2 * v[1]);
            model.step = step;
            model.secondStep = second;
            for (std::size_t j = 0; j < g; ++j) {
                const unsigned triangle = unsigned(j) * unsigned(j - 1) / 2;  // 0 for j = 0
                r[j] = zigzag(unsigned(v[j]) - (unsigned(v[0]) + unsigned(j) * step + triangle * second));
            }
            return true;
        }
        default: {
            if (g < 2 || v[0] == 0 || v[1] % v[0] != 0) return false;
            const Word step = static_cast<Word>(v[1] / v[0]);
            model.step = step;
            Word pred = v[0];
            for (std::size_t j = 0; j < g; ++j) {
                r[j] = zigzag(unsigned(v[j]) - unsigned(pred));
                pred = static_cast<Word>(unsigned(pred) * step);
            }
            return true;
        }
    }
}

// The bit-length histogram of narrow residuals from "how many are at least
// 2^b" for each b, counted with vector compares. Sets costs.count[0..8W].
static_assert(kFormulaGroupWords <= 255, "a group's counts fit a byte counter");
template <class Word>
unsigned narrowCounts(const Word* r, std::size_t g, WidthCosts& costs) {
    constexpr unsigned bits = 8 * sizeof(Word);
    unsigned atLeast[bits + 1];
    Word all = 0;
    for (std::size_t j = 0; j < g; ++j) all = static_cast<Word>(all | r[j]);
    const unsigned maxLength = bitLength(all);
    atLeast[0] = static_cast<unsigned>(g);
    for (unsigned b = 0; b < maxLength; ++b) {
        const Word limit = static_cast<Word>((1u << b) - 1);
        // A counter of the word's own width keeps the vector lanes narrow.
        Word count = 0;
        for (std::size_t j = 0; j < g; ++j) count = static_cast<Word>(count + (r[j] > limit));
        atLeast[b + 1] = count;  // residuals of bit length above b
    }
    for (unsigned length = 0; length < maxLength; ++length)
        costs.count[length] = atLeast[length] - atLeast[length + 1];
    costs.count[maxLength] = atLeast[maxLength];
    // Longer lengths do not occur (the candidate loop reads up to 8W).
    for (unsigned length = maxLength + 1; length <= bits; ++length) costs.count[length] = 0;
    return maxLength;
}

template <unsigned width>
std::vector<std::uint8_t> encodeFormulaGroups(std::span<const std::uint8_t> input, const FilterTick& tick) {
    const FixedWordSpace<width> ws;
    const std::size_t n = input.size();
    const std::size_t words = n / width;
    std::vector<std::uint8_t> out;
    // A group never costs more than its mode-0 record at full width (mode,
    // width, B, the words, a zero outlier count), which the search always
    // weighs; so this is enough and the buffer never grows and copies.
    const std::size_t groups = (words + kFormulaGroupWords - 1) / kFormulaGroupWords;
    out.reserve(n + groups * (width + 3));
    constexpr bool narrow = width <= 2;
    using Narrow = std::conditional_t<width == 1, std::uint8_t, std::uint16_t>;
    std::uint64_t v[kFormulaGroupWords];
    std::uint64_t residuals[kFormulaModes][kFormulaGroupWords];
    Narrow narrowWords[kFormulaGroupWords];
    Narrow narrowResidualsOf[kFormulaModes][kFormulaGroupWords];
    for (std::size_t first = 0; first < words; first += kFormulaGroupWords) {
        callTick(tick);
        const std::size_t g = std::min(kFormulaGroupWords, words - first);
        for (std::size_t j = 0; j < g; ++j) v[j] = loadLE(input.data() + (first + j) * width, width);
        if constexpr (narrow)
            for (std::size_t j = 0; j < g; ++j) narrowWords[j] = static_cast<Narrow>(v[j]);
        FormulaModel chosen;
        unsigned chosenBits = 0;
        std::uint64_t bestCost = ~std::uint64_t{0};
        // Narrow counts set every entry the candidate loop reads, so the
        // (260-byte) record is cleared once per group, not once per mode.
        WidthCosts narrowCosts;
        for (unsigned mode = 0; mode < kFormulaModes; ++mode) {
            FormulaModel model;
            WidthCosts wideCosts;
            WidthCosts& costs = narrow ? narrowCosts : wideCosts;
            unsigned maxLength = 0;
            if constexpr (narrow) {
                if (!narrowResiduals(mode, narrowWords, g, model, narrowResidualsOf[mode])) continue;
                maxLength = narrowCounts(narrowResidualsOf[mode], g, costs);
            } else {
                std::uint64_t* r = residuals[mode];
                if (!formulaResiduals(ws, mode, v, g, model, r)) continue;
                // Four partial histograms, so that runs of equal lengths do
                // not wait on each other's counter updates.
                std::uint32_t partial[4][kMaxPackedBits + 1] = {};
                std::uint64_t all = 0;
                for (std::size_t j = 0; j < g; ++j) {
                    ++partial[j & 3][bitLength(r[j])];
                    all |= r[j];
                }
                maxLength = bitLength(all);
                for (unsigned length = 0; length <= maxLength; ++length)
                    costs.count[length] =
                        partial[0][length] + partial[1][length] + partial[2][length] + partial[3][length];
            }
            const unsigned headerBytes = 2 + kModeWords[mode] * width;
            // Candidates: 0, 8W and every bit length that occurs, increasing.
            for (unsigned b = 0; b <= ws.bits; ++b) {
                if (b != 0 && b != ws.bits && costs.count[b] == 0) continue;
                // Every later width costs at least this much (the count varint included).
                if (headerBytes + packedBytes(g, b) + 1 >= bestCost) break;
                const std::uint64_t cost = costs.cost(headerBytes, g, b, maxLength);
                if (cost < bestCost) {
                    bestCost = cost;
                    chosen = model;
                    chosenBits = b;
                }
            }
        }
        if constexpr (narrow)
            for (std::size_t j = 0; j < g; ++j) residuals[chosen.mode][j] = narrowResidualsOf[chosen.mode][j];
        const std::uint64_t* best = residuals[chosen.mode];
        out.push_back(static_cast<std::uint8_t>(chosen.mode));
        out.push_back(static_cast<std::uint8_t>(chosenBits));
        appendLE(out, chosen.base, width);
        if (chosen.mode >= 2) appendLE(out, chosen.step, width);
        if (chosen.mode == 3) appendLE(out, chosen.secondStep, width);
        packInto(out, best, g, chosenBits);
        std::uint64_t outliers = 0;
        if (chosenBits < 64)
            for (std::size_t j = 0; j < g; ++j) outliers += (best[j] >> chosenBits) != 0;
        appendVarint(out, outliers);
        if (outliers != 0) {
            std::size_t next = 0;
            for (std::size_t j = 0; j < g; ++j)
                if ((best[j] >> chosenBits) != 0) {
                    appendVarint(out, j - next);
                    appendVarint(out, best[j] >> chosenBits);
                    next = j + 1;
                }
        }
    }
    out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(words * width), input.end());
    return out;
}

}  // namespace

std::vector<std::uint8_t> encodeNumberFormula(std::span<const std::uint8_t> input, std::uint32_t width,
                                              const FilterTick& tick) {
    checkWordWidth(width);
    switch (width) {
        case 1:
            return encodeFormulaGroups<1>(input, tick);
        case 2:
            return encodeFormulaGroups<2>(input, tick);
        case 4:
            return encodeFormulaGroups<4>(input, tick);
        default:
            return encodeFormulaGroups<8>(input, tick);
    }
}

std::vector<std::uint8_t> decodeNumberFormula(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                              std::uint32_t width, const FilterTick& tick) {
    checkWordWidth(width);
    const WordSpace ws(width);
    const std::uint64_t words = n / width;
    // The smallest group record (mode, width 0, B, count 0) rebuilds 128 words,
    // so the stream bounds what can be reserved before anything is read.
    const std::uint64_t possible = (stream.size() / (3 + width) + 1) * kFormulaGroupWords * width + width;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, possible)));
    Cursor cursor(stream);
    std::uint64_t r[kFormulaGroupWords];
    for (std::uint64_t first = 0; first < words; first += kFormulaGroupWords) {
        callTick(tick);
        const std::size_t g =
            static_cast<std::size_t>(std::min<std::uint64_t>(kFormulaGroupWords, words - first));
        if (cursor.remaining() < 2) fail(kTruncatedStreamMessage);
        const unsigned mode = readByte(cursor);
        const unsigned b = readByte(cursor);
        if (mode >= kFormulaModes || b > ws.bits) fail(kFormulaModeMessage);
        FormulaModel model{mode, readLE(cursor, width), 0, 0};
        if (mode >= 2) model.step = readLE(cursor, width);
        if (mode == 3) model.secondStep = readLE(cursor, width);
        const std::uint8_t* packed = takeBytes(cursor, packedBytes(g, b));
        if (!unpackFrom(packed, g, b, r)) fail(kFormulaPaddingMessage);
        const std::uint64_t outliers = readVarint(cursor);
        if (outliers > g || (outliers > 0 && b == 64)) fail(kOutlierCountMessage);
        std::uint64_t next = 0;
        for (std::uint64_t k = 0; k < outliers; ++k) {
            const std::uint64_t gap = readVarint(cursor);
            const std::uint64_t high = readVarint(cursor);
            if (gap >= g - next) fail(kOutlierIndexMessage);
            const std::uint64_t position = next + gap;
            if (high == 0 || high > (ws.mask >> b)) fail(kOutlierOverflowMessage);
            r[position] |= high << b;
            next = position + 1;
        }
        const std::size_t at = out.size();
        out.resize(at + g * width);
        std::uint8_t* dst = out.data() + at;
        const std::uint64_t m = ws.mask;
        std::uint64_t pred = model.base, d = model.step;
        for (std::size_t j = 0; j < g; ++j) {
            std::uint64_t value;
            if (mode == 0) {
                if (r[j] > m - model.base) fail(kFrameOfReferenceMessage);
                value = model.base + r[j];
            } else {
                value = (pred + ws.unzigzag(r[j])) & m;
                switch (mode) {
                    case 1:
                        pred = value;
                        break;
                    case 2:
                        pred = (pred + model.step) & m;
                        break;
                    case 3:
                        pred = (pred + d) & m;
                        d = (d + model.secondStep) & m;
                        break;
                    default:
                        pred = (pred * model.step) & m;
                        break;
                }
            }
            storeLE(dst + j * width, value, width);
        }
    }
    const std::uint8_t* tail = takeBytes(cursor, n % width);
    out.insert(out.end(), tail, tail + n % width);
    expectCursorEnd(cursor);
    return out;
}

// ---- filter 15 ---------------------------------------------------------------

namespace {

std::uint64_t gcd64(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        const std::uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// root^k, or false when it exceeds 64 bits.
bool checkedPower(std::uint64_t root, unsigned k, std::uint64_t& power) {
    std::uint64_t p = 1;
    for (unsigned i = 0; i < k; ++i)
        if (__builtin_mul_overflow(p, root, &p)) return false;
    power = p;
    return true;
}

// The integer x with x^k = value, if there is one. The floating estimate is
// corrected with exact products, so the answer does not depend on rounding.
bool exactRoot(std::uint64_t value, unsigned k, std::uint64_t& root) {
    if (value <= 1) {
        root = value;
        return true;
    }
    auto x = static_cast<std::uint64_t>(std::pow(static_cast<double>(value), 1.0 / k) + 0.5);
    std::uint64_t p = 0;
    while (x > 0 && (!checkedPower(x, k, p) || p > value)) --x;
    while (checkedPower(x + 1, k, p) && p <= value) ++x;
    if (!checkedPower(x, k, p) || p != value) return false;
    root = x;
    return true;
}

}  // namespace

std::uint32_t factorWordWidth(std::int32_t parameter) {
    const auto p = static_cast<std::uint32_t>(parameter);
    const std::uint32_t width = p & 15;
    if (!isWordWidth(width)) fail(kWordWidthMessage);
    if (p != width && p != width + kFactorSwapFlag) fail(kFactorParameterMessage);
    return width;
}

void packBits(std::vector<std::uint8_t>& out, const std::vector<std::uint64_t>& values, unsigned bits) {
    packInto(out, values.data(), values.size(), bits);
}

namespace {

// The packed bytes of count values of bits bits, taken from the cursor; the
// width is checked first, then the bytes left (before anything is allocated).
const std::uint8_t* takePackedBits(Cursor& cursor, std::uint64_t count, unsigned bits) {
    if (bits > kMaxPackedBits) fail(kFactorBitWidthMessage);
    return takeBytes(cursor, packedBytes(count, bits));
}

// unpackBits into the caller's room for count values (one group on the stack).
void unpackBitsInto(Cursor& cursor, std::size_t count, unsigned bits, std::uint64_t* values) {
    const std::uint8_t* packed = takePackedBits(cursor, count, bits);
    if (!unpackFrom(packed, count, bits, values)) fail(kFactorPaddingMessage);
}

}  // namespace

std::vector<std::uint64_t> unpackBits(Cursor& cursor, std::uint64_t count, unsigned bits) {
    const std::uint8_t* packed = takePackedBits(cursor, count, bits);
    std::vector<std::uint64_t> values(static_cast<std::size_t>(count));
    if (!unpackFrom(packed, values.size(), bits, values.data())) fail(kFactorPaddingMessage);
    return values;
}

std::vector<std::uint8_t> encodeFactors(std::span<const std::uint8_t> input, std::uint32_t parameter,
                                        const FilterTick& tick) {
    const std::uint32_t width = factorWordWidth(static_cast<std::int32_t>(parameter));
    const std::vector<std::uint8_t> words = (parameter & kFactorSwapFlag)
                                                ? swapWordBytes(input, width)
                                                : std::vector<std::uint8_t>(input.begin(), input.end());
    const std::size_t count = words.size() / width;
    std::vector<std::uint8_t> out;
    out.reserve(words.size() + 64);
    std::uint64_t v[kFactorGroupWords], q[kFactorGroupWords], best[kFactorGroupWords];
    for (std::size_t first = 0; first < count; first += kFactorGroupWords) {
        callTick(tick);
        const std::size_t g = std::min(kFactorGroupWords, count - first);
        for (std::size_t j = 0; j < g; ++j) v[j] = loadLE(words.data() + (first + j) * width, width);
        enum class Model { raw, factor, power } model = Model::raw;
        std::uint64_t bestBytes = 1 + g * width;
        std::uint64_t bestBase = 0, bestFactor = 0;
        unsigned bestBits = 0, bestExponent = 0;
        const std::uint64_t minimum = *std::min_element(v, v + g);
        for (const std::uint64_t base : {std::uint64_t{0}, minimum}) {
            std::uint64_t factor = 0;
            for (std::size_t j = 0; j < g && factor != 1; ++j) factor = gcd64(factor, v[j] - base);
            if (factor <= 1) continue;
            std::uint64_t largest = 0;
            for (std::size_t j = 0; j < g; ++j) largest = std::max(largest, q[j] = (v[j] - base) / factor);
            const unsigned bits = bitLength(largest);
            const std::uint64_t bytes = 2 + 2 * width + packedBytes(g, bits);
            if (bytes < bestBytes) {
                model = Model::factor;
                bestBytes = bytes;
                bestBase = base;
                bestFactor = factor;
                bestBits = bits;
                std::copy(q, q + g, best);
            }
        }
        for (unsigned k = 2; k <= 4; ++k) {
            std::uint64_t largest = 0;
            bool exact = true;
            for (std::size_t j = 0; j < g && exact; ++j) {
                exact = exactRoot(v[j], k, q[j]);
                largest = std::max(largest, q[j]);
            }
            if (!exact) continue;
            const unsigned bits = bitLength(largest);
            const std::uint64_t bytes = 3 + packedBytes(g, bits);
            if (bytes < bestBytes) {
                model = Model::power;
                bestBytes = bytes;
                bestExponent = k;
                bestBits = bits;
                std::copy(q, q + g, best);
            }
        }
        switch (model) {
            case Model::raw:
                out.push_back(0);
                out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(first * width),
                           words.begin() + static_cast<std::ptrdiff_t>((first + g) * width));
                break;
            case Model::factor:
                out.push_back(1);
                appendLE(out, bestBase, width);
                appendLE(out, bestFactor, width);
                out.push_back(static_cast<std::uint8_t>(bestBits));
                packInto(out, best, g, bestBits);
                break;
            case Model::power:
                out.push_back(2);
                out.push_back(static_cast<std::uint8_t>(bestExponent));
                out.push_back(static_cast<std::uint8_t>(bestBits));
                packInto(out, best, g, bestBits);
                break;
        }
    }
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(count * width), words.end());
    return out;
}

std::vector<std::uint8_t> decodeFactors(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                        std::uint32_t parameter, const FilterTick& tick) {
    const std::uint32_t width = factorWordWidth(static_cast<std::int32_t>(parameter));
    const std::uint64_t mask = wordMask(width);
    const std::uint64_t words = n / width;
    // The smallest group record (model 2, width 0) rebuilds 256 words.
    const std::uint64_t possible = (stream.size() / 3 + 1) * kFactorGroupWords * width + width;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, possible)));
    Cursor cursor(stream);
    std::uint64_t values[kFactorGroupWords];  // one group's quotients or roots
    for (std::uint64_t first = 0; first < words; first += kFactorGroupWords) {
        callTick(tick);
        const std::size_t g =
            static_cast<std::size_t>(std::min<std::uint64_t>(kFactorGroupWords, words - first));
        const unsigned model = readByte(cursor);
        const std::size_t at = out.size();
        if (model == 0) {
            const std::uint8_t* raw = takeBytes(cursor, g * width);
            out.insert(out.end(), raw, raw + g * width);
            continue;
        }
        if (model == 1) {
            if (cursor.remaining() < 2 * width + 1) fail(kTruncatedStreamMessage);
            const std::uint64_t base = readLE(cursor, width);
            const std::uint64_t factor = readLE(cursor, width);
            const unsigned bits = readByte(cursor);
            if (factor < 2 || bits > 8 * width) fail(kFactorModelMessage);
            unpackBitsInto(cursor, g, bits, values);
            const std::uint64_t largest = (mask - base) / factor;
            out.resize(at + g * width);
            for (std::size_t j = 0; j < g; ++j) {
                if (values[j] > largest) fail(kFactorOverflowMessage);
                storeLE(out.data() + at + j * width, base + factor * values[j], width);
            }
            continue;
        }
        if (model == 2) {
            if (cursor.remaining() < 2) fail(kTruncatedStreamMessage);
            const unsigned exponent = readByte(cursor);
            const unsigned bits = readByte(cursor);
            if (exponent < 2 || exponent > 4 || bits > 8 * width) fail(kPowerModelMessage);
            unpackBitsInto(cursor, g, bits, values);
            out.resize(at + g * width);
            for (std::size_t j = 0; j < g; ++j) {
                std::uint64_t power = 0;
                if (!checkedPower(values[j], exponent, power) || power > mask) fail(kPowerOverflowMessage);
                storeLE(out.data() + at + j * width, power, width);
            }
            continue;
        }
        fail(kUnknownFactorModelMessage);
    }
    const std::uint8_t* tail = takeBytes(cursor, n % width);
    out.insert(out.end(), tail, tail + n % width);
    expectCursorEnd(cursor);
    if (parameter & kFactorSwapFlag) return swapWordBytes(out, width);
    return out;
}

}  // namespace oxa::advanced

// Tensor records: the encoder's choice among the modes and its self-check,
// the decoder's framing checks, and the element-wise builders of modes 1, 2,
// 3 and 5 (modes 4 and 6 are in quant_blocks).
#include "stages/tensor/tensor_record.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/self_check_seam.h"
#include "stages/tensor/quant_blocks.h"

namespace oxa::llm {

namespace {

// Texts of the Unsupported exceptions thrown below. Each names the check that failed, so a message
// leads back to one throw site or a few; several of them are shared between the encoding and
// decoding paths.
constexpr char kBlockSizeMessage[] = "Tensorblock-Groesse";
constexpr char kBlockAlignmentMessage[] = "Tensorblock-Ausrichtung";
constexpr char kRoundTripMessage[] = "Tensor-Rundlauf nicht byteidentisch";
constexpr char kTransformAlignmentMessage[] = "Tensorblock nicht ausgerichtet";
constexpr char kBytePlaneLayoutMessage[] = "Byteplanen-Layoutgrenze";
constexpr char kFloatLayoutMissingMessage[] = "Floatlayout fehlt";
constexpr char kSymbolFloatLayoutMessage[] = "Symbolfloat-Layout";
constexpr char kTransformIdMessage[] = "Tensor-Transformationskennung";
constexpr char kRecordSizesMessage[] = "Tensorrecord-Groessen";
constexpr char kRecordVersionMessage[] = "Tensorrecord-Modus/Layoutversion";
constexpr char kRecordRawLengthMessage[] = "Tensorrecord-Rohlaenge";
constexpr char kRecordAlignmentMessage[] = "Tensorrecord-Ausrichtung";
constexpr char kReconstructAlignmentMessage[] = "Tensor-Rekonstruktionsausrichtung";
constexpr char kOriginalFieldMessage[] = "Tensor-Originalfeld";
constexpr char kBytePlaneCountMessage[] = "Tensor-Byteplanenzahl";
constexpr char kBytePlaneLengthMessage[] = "Tensor-Byteplanenlaenge";
constexpr char kFloatIdMessage[] = "Tensor-Floatkennung";
constexpr char kFloatFieldCountMessage[] = "Tensor-Floatfeldanzahl";
constexpr char kModeMessage[] = "Tensor-Modus";
constexpr char kBitFieldLengthMessage[] = "Tensor-Bitfeldlaenge";
constexpr char kBitFieldPaddingMessage[] = "Tensor-Bitfeldpadding";
constexpr char kSymbolFloatReconstructMessage[] = "Symbolfloat-Rekonstruktion";
constexpr char kSymbolFloatChannelLengthMessage[] = "Symbolfloat-Kanallaenge";
constexpr char kSymbolFloatRangeMessage[] = "Symbolfloat-Wertebereich";
constexpr char kSymbolFloatSignMessage[] = "Symbolfloat-Vorzeichen fehlt";
constexpr char kSymbolFloatExtraMessage[] = "Symbolfloat-Zusatzkanaele";

// The FP8 layouts exist only in streams of version 2 and later.
bool isFp8Layout(std::uint32_t layout) {
    // Compares raw numeric ids, so decodeTensorRecord can test the record's layout byte before it
    // calls tensorLayout on it.
    return layout == static_cast<std::uint32_t>(TensorLayoutId::fp8E4M3) ||
           layout == static_cast<std::uint32_t>(TensorLayoutId::fp8E5M2);
}

// Only these two layouts get an attempt at mode quantContexts in encodeTensorBlock, and only when
// extended is set.
bool hasQuantContexts(std::uint32_t layout) {
    return layout == static_cast<std::uint32_t>(TensorLayoutId::q8_0) ||
           layout == static_cast<std::uint32_t>(TensorLayoutId::q4_K);
}

// ---- element access -----------------------------------------------------------------

template <unsigned B>
inline std::uint64_t loadElement(const std::uint8_t* p) noexcept {
    // On little-endian hosts the B low bytes of v are filled straight from memory while the upper
    // 8 - B bytes stay zero, which is already the element's value; other hosts take the loadLE
    // path.
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, B);
        return v;
    } else {
        return loadLE(p, B);
    }
}

// Writes only the low B bytes of v, so callers must keep v within 8 * B bits; on little-endian
// hosts the memcpy drops any higher bits.
template <unsigned B>
inline void storeElement(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, B);
    else
        storeLE(p, v, B);
}

// Calls f with std::integral_constant<unsigned, elementBytes> (1 to 8).
template <class F>
decltype(auto) withElementBytes(unsigned elementBytes, F&& f) {
    // Turns a runtime element width into a compile-time constant, so loadElement and storeElement
    // get a fixed copy size and each caller's lambda is instantiated once per width. Widths other
    // than 1 to 7 reach the default branch, which asserts 8.
    switch (elementBytes) {
        case 1:
            return f(std::integral_constant<unsigned, 1>{});
        case 2:
            return f(std::integral_constant<unsigned, 2>{});
        case 3:
            return f(std::integral_constant<unsigned, 3>{});
        case 4:
            return f(std::integral_constant<unsigned, 4>{});
        case 5:
            return f(std::integral_constant<unsigned, 5>{});
        case 6:
            return f(std::integral_constant<unsigned, 6>{});
        case 7:
            return f(std::integral_constant<unsigned, 7>{});
        default:
            assert(elementBytes == 8);
            return f(std::integral_constant<unsigned, 8>{});
    }
}

// The explicit 64 case avoids a shift by 64, which is undefined for a 64-bit value. For example,
// lowMask(5) is 0x1F and lowMask(64) is all ones.
constexpr std::uint64_t lowMask(unsigned bits) {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Calls the tick at element 0 and then once every kTensorTickElements elements, so long loops
// report progress without paying for a call per element.
inline void tickAt(std::size_t index, const Tick& tick) {
    if (index % kTensorTickElements == 0) advanced::callTick(tick);
}

// Bytes for n fields of the given width packed without gaps, rounded up. For example, 10 fields of
// 5 bits are 50 bits, and (50 + 7) / 8 gives 7 bytes.
std::uint64_t packedFieldBytes(std::uint64_t elements, unsigned width) { return (elements * width + 7) / 8; }

// Reads 8 bytes as a little-endian value; on big-endian hosts the memcpy result is replaced by
// loadLE.
inline std::uint64_t load64LE(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native != std::endian::little) v = loadLE(p, 8);
    return v;
}

// Writes the low 32 bits of v as 4 little-endian bytes; packBitField uses it to flush a whole word
// of pending fields.
inline void store32LE(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, 4);
    else
        storeLE(p, v, 4);
}

// Reads the fields of a dense bit field one after another. Each read takes
// one unaligned 8-byte load while 8 bytes are left (a field starts at most 7
// bits into it and is at most kMaxBitFieldWidth wide), bytes one by one at
// the end.
class BitFieldReader {
  public:
    // mask_ keeps width bits of each field, and bit_ counts the bits consumed from the start of
    // packed.
    BitFieldReader(std::span<const std::uint8_t> packed, unsigned width)
        : data_(packed.data()), size_(packed.size()), width_(width), mask_(lowMask(width)) {}

    // Fields are stored lowest bit first, so the field at bit position p starts at bit p % 8 of
    // byte p / 8. For example, with width 5 the third field has bit_ = 10, which gives byte 1 and
    // shift 2, and it is read from bits 2 to 6 of the word that starts at byte 1.
    std::uint64_t next() noexcept {
        const std::size_t byte = static_cast<std::size_t>(bit_ >> 3);
        const unsigned shift = static_cast<unsigned>(bit_ & 7);
        std::uint64_t word = 0;
        // Within the last 7 bytes, the remaining bytes are gathered one by one and absent bytes
        // stay zero, so the load never passes size_. Callers call next() at most the n times
        // checked by checkBitField.
        if (size_ - byte >= 8) {
            word = load64LE(data_ + byte);
        } else {
            for (std::size_t i = 0; byte + i < size_; ++i) word |= std::uint64_t{data_[byte + i]} << (8 * i);
        }
        bit_ += width_;
        // The shift drops the bits of earlier fields in the first byte, and the mask drops the
        // bits of later fields.
        return (word >> shift) & mask_;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    unsigned width_;
    std::uint64_t mask_;
    std::uint64_t bit_ = 0;
};

// The checks of a dense bit field of n fields before it is read.
void checkBitField(std::span<const std::uint8_t> packed, std::uint64_t n, unsigned width) {
    // The length must match n fields exactly. With n = 0 the span must be empty, and
    // usedBitsOfLast is then 0, so back() is never reached on an empty span.
    if (packed.size() != packedFieldBytes(n, width)) throw Unsupported(kBitFieldLengthMessage);
    // The unused top bits of the last byte must be zero, so each field set has exactly one valid
    // byte form. For example, n = 3 and width 3 give 9 bits in 2 bytes; 9 % 8 = 1, so only bit 0
    // of the second byte may be set.
    const unsigned usedBitsOfLast = static_cast<unsigned>((n * width) % 8);
    if (usedBitsOfLast != 0 && (packed.back() >> usedBitsOfLast) != 0)
        throw Unsupported(kBitFieldPaddingMessage);
}

// The checks of the byte planes of a bit range, from channels[channelIndex]
// on; returns the planes and moves channelIndex behind them.
std::size_t checkSymbolPlanes(const TensorChannels& channels, std::size_t& channelIndex, std::size_t n,
                              unsigned width) {
    // One plane per started group of 8 bits. For example, width 10 gives two planes: the first
    // holds 8 bits, and the second holds 2 bits, so its bytes must be below 4.
    const unsigned planes = (width + 7) / 8;
    const std::size_t first = channelIndex;
    for (unsigned k = 0; k < planes; ++k) {
        // Each plane must exist and hold one byte per element; a missing plane and a wrong length
        // throw the same message.
        if (channelIndex >= channels.size() || channels[channelIndex].size() != n)
            throw Unsupported(kSymbolFloatChannelLengthMessage);
        const auto& plane = channels[channelIndex];
        const unsigned planeBits = std::min(8u, width - 8 * k);
        if (planeBits < 8) {
            const std::uint8_t limit = static_cast<std::uint8_t>(1u << planeBits);
            if (std::any_of(plane.begin(), plane.end(), [&](std::uint8_t b) { return b >= limit; }))
                throw Unsupported(kSymbolFloatRangeMessage);
        }
        ++channelIndex;
    }
    // Returns the index of the first plane; channelIndex now points past the last one, so the
    // caller reads the planes from first up to channelIndex - 1.
    return first;
}

// ---- byte planes of whole bytes (mode 2) ------------------------------------------------

TensorChannels splitBytePlanes(std::span<const std::uint8_t> chunk, unsigned elementBytes) {
    // Plane i gets byte i of every element. For example, 2-byte elements [a0 a1][b0 b1] give plane
    // 0 = a0 b0 and plane 1 = a1 b1. buildTransform has already checked that the chunk holds whole
    // elements.
    const std::size_t n = chunk.size() / elementBytes;
    TensorChannels planes(elementBytes, std::vector<std::uint8_t>(n));
    for (unsigned i = 0; i < elementBytes; ++i) {
        std::uint8_t* plane = planes[i].data();
        for (std::size_t j = 0; j < n; ++j) plane[j] = chunk[j * elementBytes + i];
    }
    return planes;
}

std::vector<std::uint8_t> joinBytePlanes(const TensorChannels& channels, std::uint64_t rawLength,
                                         unsigned elementBytes) {
    // The channels come from a decoded stream, so the plane count is checked against elementBytes,
    // and each plane's length against rawLength, before anything is written.
    if (elementBytes > kMaxBytePlaneElementBytes || channels.size() != elementBytes)
        throw Unsupported(kBytePlaneCountMessage);
    // rawLength is a whole number of elements here because reconstructTensorBlock checks this
    // before it calls this function.
    const std::size_t n = rawLength / elementBytes;
    for (const auto& channel : channels)
        if (channel.size() != n) throw Unsupported(kBytePlaneLengthMessage);
    std::vector<std::uint8_t> raw(rawLength);
    for (unsigned i = 0; i < elementBytes; ++i) {
        const std::uint8_t* plane = channels[i].data();
        for (std::size_t j = 0; j < n; ++j) raw[j * elementBytes + i] = plane[j];
    }
    return raw;
}

}  // namespace

// ---- dense bit fields and byte planes ----------------------------------------------

std::vector<std::uint8_t> packBitField(std::span<const std::uint8_t> elements, unsigned elementBytes,
                                       unsigned startBit, unsigned width, const Tick& tick) {
    assert(elementBytes >= 1 && elementBytes <= 8 && elements.size() % elementBytes == 0);
    assert(width >= 1 && width <= kMaxBitFieldWidth && startBit + width <= 8 * elementBytes);
    // Bits startBit to startBit + width - 1 of each element go into one dense field, with the
    // first element in the lowest bits. The element must be wide enough to hold the range, as the
    // asserts state.
    const std::size_t n = elements.size() / elementBytes;
    std::vector<std::uint8_t> packed(packedFieldBytes(n, width));
    withElementBytes(elementBytes, [&](auto bytesConstant) {
        constexpr unsigned B = decltype(bytesConstant)::value;
        const std::uint64_t mask = lowMask(width);
        // Fields collect in a 64-bit word that is written 4 bytes at a time:
        // fewer than 32 bits wait, so a field of up to 32 bits always fits.
        std::uint64_t pending = 0;
        unsigned pendingBits = 0;
        std::uint8_t* out = packed.data();
        const std::uint8_t* in = elements.data();
        for (std::size_t j = 0; j < n; ++j) {
            tickAt(j, tick);
            // The masked field is placed above the bits still pending, so fields follow each other
            // with no gap.
            pending |= ((loadElement<B>(in + j * B) >> startBit) & mask) << pendingBits;
            pendingBits += width;
            // Fields of up to 32 bits flush one 4-byte word once 32 bits are pending. Wider fields
            // flush byte by byte, which keeps fewer than 8 bits pending.
            if (width <= 32) {
                if (pendingBits >= 32) {
                    store32LE(out, static_cast<std::uint32_t>(pending));
                    out += 4;
                    pending >>= 32;
                    pendingBits -= 32;
                }
            } else {
                while (pendingBits >= 8) {
                    *out++ = static_cast<std::uint8_t>(pending);
                    pending >>= 8;
                    pendingBits -= 8;
                }
            }
        }
        // The remaining bits are written as whole bytes, with the top byte padded by zero bits, as
        // checkBitField requires on decode. For example, 3 fields of 3 bits leave 9 pending bits,
        // which become two bytes.
        while (pendingBits > 0) {
            *out++ = static_cast<std::uint8_t>(pending);
            pending >>= 8;
            pendingBits = pendingBits > 8 ? pendingBits - 8 : 0;
        }
        // The bytes written must equal packedFieldBytes(n, width), the size that the decoder
        // checks.
        assert(out == packed.data() + packed.size());
    });
    return packed;
}

void unpackBitField(std::span<std::uint8_t> target, std::span<const std::uint8_t> packed,
                    unsigned elementBytes, unsigned startBit, unsigned width) {
    assert(elementBytes >= 1 && elementBytes <= 8 && target.size() % elementBytes == 0);
    assert(width >= 1 && width <= kMaxBitFieldWidth && startBit + width <= 8 * elementBytes);
    const std::size_t n = target.size() / elementBytes;
    // The field is validated before anything is written, so a malformed stream throws while target
    // is still unchanged.
    checkBitField(packed, n, width);
    withElementBytes(elementBytes, [&](auto bytesConstant) {
        constexpr unsigned B = decltype(bytesConstant)::value;
        BitFieldReader fields(packed, width);
        std::uint8_t* out = target.data();
        for (std::size_t j = 0; j < n; ++j) {
            std::uint8_t* element = out + j * B;
            // ORs each field into place, so target must be zero across the range. Several calls
            // with different ranges can build up the same elements.
            storeElement<B>(element, loadElement<B>(element) | (fields.next() << startBit));
        }
    });
}

void extractBitPlanes(std::span<const std::uint8_t> elements, unsigned elementBytes, unsigned startBit,
                      unsigned width, TensorChannels& channels, const Tick& tick) {
    assert(elementBytes >= 1 && elementBytes <= 8 && elements.size() % elementBytes == 0);
    assert(width >= 1 && startBit + width <= 8 * elementBytes);
    const std::size_t n = elements.size() / elementBytes;
    const unsigned planes = (width + 7) / 8;
    // Index where the new planes start. Channels already present stay in place, so exponent
    // planes, the sign field and mantissa planes can be appended in turn.
    const std::size_t first = channels.size();
    for (unsigned k = 0; k < planes; ++k) channels.emplace_back(n);
    withElementBytes(elementBytes, [&](auto bytesConstant) {
        constexpr unsigned B = decltype(bytesConstant)::value;
        const std::uint64_t mask = lowMask(width);
        const std::uint8_t* in = elements.data();
        // One plane at a time keeps each inner loop simple enough to vectorise.
        for (unsigned k = 0; k < planes; ++k) {
            std::uint8_t* out = channels[first + k].data();
            const unsigned shift = startBit + 8 * k;
            // The top plane keeps only the bits left of the range.
            const std::uint64_t planeMask = (mask << startBit) >> shift;
            for (std::size_t j = 0; j < n; ++j) {
                // Ticks only in the first plane's pass, so progress is reported once per element
                // rather than once per plane.
                if (k == 0) tickAt(j, tick);
                out[j] = static_cast<std::uint8_t>((loadElement<B>(in + j * B) >> shift) & planeMask & 0xFF);
            }
        }
    });
}

void packSymbolPlanes(std::span<std::uint8_t> target, const TensorChannels& channels,
                      std::size_t& channelIndex, unsigned elementBytes, unsigned startBit, unsigned width) {
    assert(elementBytes >= 1 && elementBytes <= 8 && target.size() % elementBytes == 0);
    assert(width >= 1 && startBit + width <= 8 * elementBytes);
    const std::size_t n = target.size() / elementBytes;
    // Validates all planes of the range before writing and moves channelIndex past them; the loop
    // below is bounded by that moved index.
    const std::size_t first = checkSymbolPlanes(channels, channelIndex, n, width);
    withElementBytes(elementBytes, [&](auto bytesConstant) {
        constexpr unsigned B = decltype(bytesConstant)::value;
        for (std::size_t k = 0; first + k < channelIndex; ++k) {
            const std::uint8_t* plane = channels[first + k].data();
            const unsigned shift = startBit + 8 * static_cast<unsigned>(k);
            std::uint8_t* out = target.data();
            for (std::size_t j = 0; j < n; ++j) {
                std::uint8_t* element = out + j * B;
                // The planes were range-checked, so each OR stays inside the bit range; target
                // must hold zeros there.
                storeElement<B>(element, loadElement<B>(element) | (std::uint64_t{plane[j]} << shift));
            }
        }
    });
}

// ---- float fields (mode 3) and symbol floats (mode 5) ------------------------------

TensorChannels splitFloatFields(std::span<const std::uint8_t> chunk, const TensorLayout& layout,
                                const Tick& tick) {
    if (!layout.isFloat()) throw Unsupported(kFloatLayoutMissingMessage);
    if (chunk.size() % layout.bytes != 0) throw Unsupported(kTransformAlignmentMessage);
    TensorChannels channels;
    // Three channels in a fixed order: the exponent field above the mantissa, the sign bit (the
    // element's top bit), and the mantissa field from bit 0. joinFloatFields reads them in this
    // same order.
    channels.push_back(packBitField(chunk, layout.bytes, layout.mantissaBits, layout.exponentBits, tick));
    channels.push_back(packBitField(chunk, layout.bytes, 8 * layout.bytes - 1, 1, tick));
    channels.push_back(packBitField(chunk, layout.bytes, 0, layout.mantissaBits, tick));
    return channels;
}

std::vector<std::uint8_t> joinFloatFields(const TensorChannels& channels, const TensorLayout& layout,
                                          std::uint64_t rawLength) {
    if (!layout.isFloat()) throw Unsupported(kFloatIdMessage);
    if (rawLength % layout.bytes != 0) throw Unsupported(kReconstructAlignmentMessage);
    if (channels.size() != 3) throw Unsupported(kFloatFieldCountMessage);
    // Element count for the checks and for the readers. The alignment test above guarantees the
    // division is exact.
    const std::uint64_t n = rawLength / layout.bytes;
    const unsigned e = layout.exponentBits;
    const unsigned m = layout.mantissaBits;
    // All three fields are checked in their order first, then every element
    // is written once.
    checkBitField(channels[0], n, e);
    checkBitField(channels[1], n, 1);
    checkBitField(channels[2], n, m);
    std::vector<std::uint8_t> raw(rawLength);
    withElementBytes(layout.bytes, [&](auto bytesConstant) {
        constexpr unsigned B = decltype(bytesConstant)::value;
        BitFieldReader exponents(channels[0], e);
        BitFieldReader signs(channels[1], 1);
        BitFieldReader mantissas(channels[2], m);
        std::uint8_t* out = raw.data();
        // Each element takes one read from each reader, in element order, and is stored once. raw
        // starts zeroed, so any bits not covered by the three fields stay 0.
        for (std::uint64_t j = 0; j < n; ++j)
            storeElement<B>(out + j * B,
                            (exponents.next() << m) | (signs.next() << (8 * B - 1)) | mantissas.next());
    });
    return raw;
}

TensorChannels splitSymbolFloat(std::span<const std::uint8_t> chunk, const TensorLayout& layout,
                                const Tick& tick) {
    if (!layout.isFloat() || chunk.size() % layout.bytes != 0) throw Unsupported(kSymbolFloatLayoutMessage);
    TensorChannels channels;
    // Unlike mode 3, the exponent and mantissa are cut into byte planes, while the sign stays a
    // packed bit field between them. The channel order is exponent planes, sign field, mantissa
    // planes.
    extractBitPlanes(chunk, layout.bytes, layout.mantissaBits, layout.exponentBits, channels, tick);
    channels.push_back(packBitField(chunk, layout.bytes, 8 * layout.bytes - 1, 1, tick));
    extractBitPlanes(chunk, layout.bytes, 0, layout.mantissaBits, channels, tick);
    return channels;
}

void unpackSymbolFloatChannels(std::span<std::uint8_t> target, const TensorChannels& channels,
                               std::size_t& channelIndex, const TensorLayout& layout) {
    const std::size_t n = target.size() / layout.bytes;
    const unsigned e = layout.exponentBits;
    const unsigned m = layout.mantissaBits;
    // Every plane and the sign bits are checked in their order first, then
    // each element is assembled from all of them and written once.
    const std::size_t exponentFirst = checkSymbolPlanes(channels, channelIndex, n, e);
    // The sign channel must follow the exponent planes; if it is absent, this throws instead of
    // reading past channels.
    if (channelIndex >= channels.size()) throw Unsupported(kSymbolFloatSignMessage);
    const std::size_t sign = channelIndex;
    checkBitField(channels[sign], n, 1);
    ++channelIndex;
    const std::size_t mantissaFirst = checkSymbolPlanes(channels, channelIndex, n, m);
    const unsigned exponentPlanes = (e + 7) / 8;
    const unsigned mantissaPlanes = (m + 7) / 8;
    withElementBytes(layout.bytes, [&](auto bytesConstant) {
        constexpr unsigned B = decltype(bytesConstant)::value;
        const std::uint8_t* exponent[2] = {channels[exponentFirst].data(),
                                           exponentPlanes > 1 ? channels[exponentFirst + 1].data() : nullptr};
        const std::uint8_t* mantissa[8] = {};
        for (unsigned k = 0; k < mantissaPlanes; ++k) mantissa[k] = channels[mantissaFirst + k].data();
        BitFieldReader signs(channels[sign], 1);
        std::uint8_t* out = target.data();
        for (std::size_t j = 0; j < n; ++j) {
            // Exponent plane bytes go to bit m and bit m + 8, the sign goes to the top bit, and
            // mantissa plane k goes to bit 8k. All of it is ORed into target, which must be zero
            // in these bits.
            std::uint64_t v = std::uint64_t{exponent[0][j]} << m;
            if (exponentPlanes > 1) v |= std::uint64_t{exponent[1][j]} << (m + 8);
            v |= signs.next() << (8 * B - 1);
            for (unsigned k = 0; k < mantissaPlanes; ++k) v |= std::uint64_t{mantissa[k][j]} << (8 * k);
            std::uint8_t* element = out + j * B;
            storeElement<B>(element, loadElement<B>(element) | v);
        }
    });
}

std::vector<std::uint8_t> reconstructSymbolFloat(const TensorChannels& channels, const TensorLayout& layout,
                                                 std::uint64_t rawLength) {
    if (!layout.isFloat() || rawLength % layout.bytes != 0) throw Unsupported(kSymbolFloatReconstructMessage);
    std::vector<std::uint8_t> raw(rawLength);
    // Reads the channels starting at index 0, then requires that all of them were used, so a
    // stream with extra channels is rejected rather than ignored.
    std::size_t channelIndex = 0;
    unpackSymbolFloatChannels(raw, channels, channelIndex, layout);
    if (channelIndex != channels.size()) throw Unsupported(kSymbolFloatExtraMessage);
    return raw;
}

// ---- modes ---------------------------------------------------------------------------

TensorChannels buildTransform(std::span<const std::uint8_t> chunk, std::uint32_t layoutId, TensorMode mode,
                              const Tick& tick) {
    const TensorLayout& layout = tensorLayout(layoutId);
    // Every mode works on whole elements or blocks, so a chunk that splits one is refused before
    // any channel is built.
    if (chunk.size() % layout.bytes != 0) throw Unsupported(kTransformAlignmentMessage);
    switch (mode) {
        case TensorMode::identity:
            // A single channel holding a copy of the chunk; any saving comes only from
            // encodeChannels.
            return TensorChannels{std::vector<std::uint8_t>(chunk.begin(), chunk.end())};
        case TensorMode::bytePlanes:
            // Byte planes are limited to layouts of at most kMaxBytePlaneElementBytes bytes, the
            // same limit joinBytePlanes checks on decode.
            if (layout.bytes > kMaxBytePlaneElementBytes) throw Unsupported(kBytePlaneLayoutMessage);
            return splitBytePlanes(chunk, layout.bytes);
        case TensorMode::floatFields:
            if (!layout.isFloat()) throw Unsupported(kFloatLayoutMissingMessage);
            return splitFloatFields(chunk, layout, tick);
        case TensorMode::quantFields:
            return splitQuantFields(chunk, layoutId, tick);
        case TensorMode::symbolFloat:
            return splitSymbolFloat(chunk, layout, tick);
        case TensorMode::quantContexts:
            return encodeQuantContexts(chunk, layoutId, tick);
        default:
            throw Unsupported(kTransformIdMessage);
    }
}

std::vector<std::uint8_t> reconstructTensorBlock(const TensorChannels& channels, std::uint64_t rawLength,
                                                 std::uint32_t layoutId, TensorMode mode) {
    const TensorLayout& layout = tensorLayout(layoutId);
    // rawLength comes from the container, so it is checked here for whole elements before any mode
    // rebuilds bytes.
    if (rawLength % layout.bytes != 0) throw Unsupported(kReconstructAlignmentMessage);
    switch (mode) {
        case TensorMode::identity:
            // Identity needs exactly one channel with exactly rawLength bytes, which is returned
            // as it is.
            if (channels.size() != 1 || channels[0].size() != rawLength)
                throw Unsupported(kOriginalFieldMessage);
            return channels[0];
        case TensorMode::bytePlanes:
            return joinBytePlanes(channels, rawLength, layout.bytes);
        case TensorMode::floatFields:
            if (!layout.isFloat()) throw Unsupported(kFloatIdMessage);
            return joinFloatFields(channels, layout, rawLength);
        case TensorMode::quantFields:
            return joinQuantFields(channels, rawLength, layoutId);
        case TensorMode::symbolFloat:
            return reconstructSymbolFloat(channels, layout, rawLength);
        case TensorMode::quantContexts:
            return decodeQuantContexts(channels, rawLength, layoutId);
        default:
            throw Unsupported(kModeMessage);
    }
}

// Builds and codes one mode, and replaces best only when the resulting record is strictly shorter;
// the return value says whether it did. On a tie the earlier mode is kept.
bool tryTransformMode(std::vector<std::uint8_t>& best, std::span<const std::uint8_t> chunk,
                      std::uint32_t layout, TensorMode mode, bool intensive, const Tick& tick,
                      bool extended) {
    std::vector<std::uint8_t> stream;
    {
        const TensorChannels channels = buildTransform(chunk, layout, mode, tick);
        stream = encodeChannels(channels, intensive, tick, extended);
    }
    if (kTensorRecordHeadBytes + stream.size() >= best.size()) return false;
    best.assign(kTensorRecordHeadBytes + stream.size(), 0);
    best[0] = static_cast<std::uint8_t>(mode);
    // The layout id is stored as one byte, and decodeTensorRecord reads it back as a uint8.
    best[1] = static_cast<std::uint8_t>(layout);
    std::copy(stream.begin(), stream.end(), best.begin() + kTensorRecordHeadBytes);
    return true;
}

// ---- the record -----------------------------------------------------------------

std::vector<std::uint8_t> encodeTensorBlock(std::span<const std::uint8_t> chunk, std::uint32_t layoutId,
                                            bool intensive, const Tick& tick, bool extended) {
    // The chunk must be 1 to kMaxTensorChunkBytes long and hold whole elements, the same bounds
    // decodeTensorRecord applies to rawLength.
    if (chunk.empty() || chunk.size() > kMaxTensorChunkBytes) throw Unsupported(kBlockSizeMessage);
    const TensorLayout& layout = tensorLayout(layoutId);
    if (chunk.size() % layout.bytes != 0) throw Unsupported(kBlockAlignmentMessage);

    // Mode 0: mode byte 0, layout byte 0, the chunk.
    std::vector<std::uint8_t> best(kTensorRecordHeadBytes + chunk.size(), 0);
    std::copy(chunk.begin(), chunk.end(), best.begin() + kTensorRecordHeadBytes);

    const bool isFloat = layout.isFloat();
    // The return value is ignored; best always holds the shortest record found so far.
    const auto attempt = [&](TensorMode mode) {
        tryTransformMode(best, chunk, layoutId, mode, intensive, tick, extended);
    };
    // Order matters only for ties, since the earlier mode wins an equal size. Identity differs
    // from the raw record in that its bytes pass through encodeChannels.
    attempt(TensorMode::identity);
    if (isFloat) attempt(TensorMode::floatFields);
    if (layoutId >= kFirstBlockLayoutId) attempt(TensorMode::quantFields);
    // Byte planes are tried for non-float layouts of 2 up to kMaxBytePlaneElementBytes bytes, and
    // for float layouts only in intensive mode.
    if (layout.bytes >= 2 && layout.bytes <= kMaxBytePlaneElementBytes && (intensive || !isFloat))
        attempt(TensorMode::bytePlanes);
    // The two extended modes are tried only when extended is set, and the self-check below decodes
    // with version2OrLater equal to extended.
    if (extended && isFloat) attempt(TensorMode::symbolFloat);
    if (extended && hasQuantContexts(layoutId)) attempt(TensorMode::quantContexts);

    detail::beforeSelfCheck(detail::SelfCheckSite::tensorRecord, best);
    // The chosen record is decoded again and compared byte for byte with the chunk. A mismatch
    // throws rather than returning a record that would not restore the bytes;
    // ansParallel32Enabled() supplies the version-3 flag.
    const auto decoded = decodeTensorRecord(best, chunk.size(), tick, extended, ansParallel32Enabled());
    if (decoded.size() != chunk.size() || !std::equal(decoded.begin(), decoded.end(), chunk.begin()))
        throw Unsupported(kRoundTripMessage);
    return best;
}

std::vector<std::uint8_t> decodeTensorRecord(std::span<const std::uint8_t> record, std::uint64_t rawLength,
                                             const Tick& tick, bool version2OrLater, bool version3) {
    // The payload may not be longer than rawLength, because an encoder starting from the raw
    // record only ever keeps a record that is strictly shorter.
    if (rawLength < 1 || rawLength > kMaxTensorChunkBytes || record.size() < kTensorRecordHeadBytes ||
        record.size() - kTensorRecordHeadBytes > rawLength)
        throw Unsupported(kRecordSizesMessage);
    const std::uint8_t mode = record[0];
    const std::uint8_t layoutId = record[1];
    // Streams before version 2 cap the mode at kMaxTensorModeV1 and may not use FP8 layouts.
    const std::uint8_t highestMode = version2OrLater ? kMaxTensorModeV2 : kMaxTensorModeV1;
    if (mode > highestMode || (!version2OrLater && isFp8Layout(layoutId)))
        throw Unsupported(kRecordVersionMessage);
    const auto payload = record.subspan(kTensorRecordHeadBytes);
    // The raw mode needs layout byte 0 and a payload of exactly rawLength bytes, which is copied
    // out unchanged.
    if (mode == static_cast<std::uint8_t>(TensorMode::raw)) {
        if (layoutId != 0 || payload.size() != rawLength) throw Unsupported(kRecordRawLengthMessage);
        return std::vector<std::uint8_t>(payload.begin(), payload.end());
    }
    const TensorLayout& layout = tensorLayout(layoutId);
    // Every non-raw mode needs whole elements of the record's layout, checked before the channels
    // are decoded.
    if (rawLength % layout.bytes != 0) throw Unsupported(kRecordAlignmentMessage);
    const TensorChannels channels =
        decodeChannels(payload, tick, version2OrLater, version2OrLater && version3);
    return reconstructTensorBlock(channels, rawLength, layoutId, static_cast<TensorMode>(mode));
}

}  // namespace oxa::llm

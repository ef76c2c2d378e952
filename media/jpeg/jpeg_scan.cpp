// The model is the format: every correct coder writes the same bytes, so the
// contexts, the mix (3 x p1 + p2) / 4 and the three update rates below must
// never change. The hot loops work on flat copies of the Huffman trees and
// on the coder's registers in locals; the side stream grows only at interval
// ends.
#include "media/jpeg/jpeg_scan.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/format_substreams.h"

namespace oxa::format {

namespace {

constexpr std::uint32_t kTreeNodes = kMaxJpegTreeNodes;
constexpr std::uint32_t kMaxCodeBits = HuffmanDecoder::kMaxCodeLength;
// The extra-bit model holds 12 bit slots per size (i < size) and 12 sizes per band, giving 144. It
// holds 16 bands of four positions (position / 4 runs 0..15) per component, giving 2304.
constexpr std::uint32_t kExtraComponentStride = 2304;
constexpr std::uint32_t kExtraBandStride = 144;
constexpr std::uint32_t kExtraSizeStride = 12;
// RST0. The code of restart index i is this plus i modulo 8.
constexpr std::uint32_t kRestartCode = 0xD0;
// Worst case of one block: 64 symbols of 16 code bits and 63 x 10 + 11 extra
// bits, four output bytes per decision at most.
constexpr std::size_t kMaxBlockOutputBytes = (64 * 16 + 63 * 10 + 11) * advanced::kArithmeticMaxBytesPerBit;

// p + (bias - p) / 2^shift for a one, p - (p + 2^shift - 1) / 2^shift for a
// zero, clamped to 1..65535. For p in 1..65535 the step up never passes
// 65535 (the bias leaves less than one step above it), so only the step
// down from 1 needs the clamp.
template <unsigned Shift>
inline std::uint16_t adapt(std::uint32_t p, std::uint32_t bit) {
    // Example, Shift 5, p 32768: a one gives 32768 + (65566 - 32768) / 32 = 33792. A zero gives
    // 32768 - 32799 / 32 = 31744. From p 1 a zero gives 0, which is clamped to 1.
    constexpr std::uint32_t kBias = 65535 + (1u << Shift) - 1;
    const std::uint32_t up = p + ((kBias - p) >> Shift);
    std::uint32_t down = p - ((p + (1u << Shift) - 1) >> Shift);
    down = down < 1 ? 1 : down;
    return static_cast<std::uint16_t>(bit ? up : down);
}

// Checks every p at compile time for the three rates the coders use; a new rate would have to be
// added to the assert.
constexpr bool stepUpStaysInRange(unsigned shift) {
    const std::uint32_t bias = 65535 + (1u << shift) - 1;
    for (std::uint32_t p = 1; p <= 65535; ++p)
        if (p + ((bias - p) >> shift) > 65535) return false;
    return true;
}
static_assert(stepUpStaysInRange(5) && stepUpStaysInRange(6) && stepUpStaysInRange(7));

// Weights the position model 3/4 and the table model 1/4. Example: p1 40000, p2 20000 gives 35000.
inline std::uint32_t mix(std::uint32_t p1, std::uint32_t p2) { return (3 * p1 + p2) >> 2; }

// A Huffman tree as one flat array, so that a step costs one load:
// child[2 x node + bit] is the inner child's node number, kLeaf | symbol for
// a leaf (the leaf's node number is not needed), or -1 where no code runs.
constexpr std::int32_t kLeaf = 0x4000;
struct FlatTree {
    // DHT symbols are single bytes and node numbers stay below kTreeNodes, so both fit in int16.
    // Node numbers never have the kLeaf bit, so one AND tells a leaf from an inner node.
    std::int16_t child[2 * kTreeNodes];
};

// A tree node with a symbol of 0 or more is a leaf, so a link to it becomes kLeaf | symbol.
// Missing children stay -1.
void flatten(const HuffmanDecoder& table, FlatTree& flat) {
    if (table.tree.size() > kTreeNodes) throw Unsupported("JPEG: Huffman-Knotenlimit");
    std::fill(std::begin(flat.child), std::end(flat.child), std::int16_t{-1});
    for (std::size_t node = 0; node < table.tree.size(); ++node) {
        const std::int32_t children[2] = {table.tree[node].child0, table.tree[node].child1};
        for (int bit = 0; bit < 2; ++bit) {
            const std::int32_t child = children[bit];
            if (child < 0) continue;
            const std::int32_t symbol = table.tree[static_cast<std::size_t>(child)].symbol;
            flat.child[2 * node + bit] = static_cast<std::int16_t>(symbol >= 0 ? kLeaf | symbol : child);
        }
    }
}

// The coders index these arrays without bounds checks, so their sizes must equal the constants.
void checkModels(const JpegModels& models) {
    if (models.positionNodes.size() != kJpegPositionNodeEntries ||
        models.tableNodes.size() != kJpegTableNodeEntries || models.extraBits.size() != kJpegExtraBitEntries)
        throw std::logic_error("JpegModels: Tabellengroesse");
}

std::uint32_t extraBase(std::uint32_t component, std::uint32_t position, std::uint32_t size) {
    // Example: component 1, position 10, size 3 gives 2304 + 2 x 144 + 36 = 2628. Bit i of the
    // value uses the entry base + i.
    return component * kExtraComponentStride + (position / 4) * kExtraBandStride + size * kExtraSizeStride;
}

// Interval ends: every restartInterval MCUs (not after the last) and the end.
bool intervalEnds(std::uint64_t mcu, std::uint64_t mcus, std::uint32_t restartInterval, bool& last) {
    last = mcu + 1 == mcus;
    return last || (restartInterval != 0 && (mcu + 1) % restartInterval == 0);
}

struct ScanLayout {
    struct Part {
        std::uint32_t component;
        std::uint32_t blocks;
        const FlatTree* dc;
        const FlatTree* ac;
        const HuffmanDecoder* dcTable;
        const HuffmanDecoder* acTable;
        std::uint32_t dcSlot;
        std::uint32_t acSlot;
    };
    // Each part points into trees. The trees are all built before the second loop of layoutScan
    // takes their addresses.
    std::vector<Part> parts;
    std::vector<FlatTree> trees;  // per used slot
    std::uint64_t blocksPerMcu = 0;
};

// Slots shared by several components are flattened once. For example, two components with DC slot
// 1 and AC slot 5 share two trees.
void layoutScan(const JpegFrame& frame, const std::vector<JpegScanComponent>& components, ScanLayout& layout) {
    int treeOf[kJpegTableSlots];
    std::fill(std::begin(treeOf), std::end(treeOf), -1);
    layout.trees.reserve(2 * components.size());
    for (const JpegScanComponent& c : components)
        for (const std::uint32_t slot : {c.dcSlot, c.acSlot}) {
            if (slot >= kJpegTableSlots || !frame.tablePresent[slot])
                throw Unsupported("JPEG: Huffmantabelle fehlt");
            if (treeOf[slot] < 0) {
                treeOf[slot] = static_cast<int>(layout.trees.size());
                layout.trees.emplace_back();
                flatten(frame.tables[slot], layout.trees.back());
            }
        }
    for (const JpegScanComponent& c : components) {
        // The second bound keeps the component within the range the extra-bit contexts and
        // componentCoded are sized for.
        if (c.componentIndex >= frame.components.size() || c.componentIndex >= kMaxJpegComponents)
            throw Unsupported("JPEG: unbekannte/mehrfach codierte Komponente");
        layout.parts.push_back(ScanLayout::Part{c.componentIndex, c.blocksPerMcu,
                                                &layout.trees[static_cast<std::size_t>(treeOf[c.dcSlot])],
                                                &layout.trees[static_cast<std::size_t>(treeOf[c.acSlot])],
                                                &frame.tables[c.dcSlot], &frame.tables[c.acSlot], c.dcSlot,
                                                c.acSlot});
        layout.blocksPerMcu += c.blocksPerMcu;
    }
}

// ---- encoding ---------------------------------------------------------------

[[noreturn, gnu::noinline]] void throwTruncatedSegment() { throw Unsupported("JPEG: Entropiestrom abgeschnitten"); }
[[noreturn, gnu::noinline]] void throwMarkerInSegment() {
    throw Unsupported("JPEG: unerwarteter Marker im Entropiestrom");
}
[[noreturn, gnu::noinline]] void throwEncoderRefusal(const char* message) { throw Unsupported(message); }

// The registers of the coder and the reader while one MCU is coded. Kept in
// a local copy so that the compiler holds them in registers: the byte stores
// of the coder could otherwise alias every field.
struct EncodeState {
    std::uint32_t low;
    std::uint32_t high;
    std::uint8_t* out;
    const std::uint8_t* in;
    const std::uint8_t* inEnd;
    std::uint32_t current;
    std::uint32_t bitsLeft;
};

// Stuffed 00 after 0xFF is skipped. A real marker inside an interval is refused, because restart
// markers are read only at interval ends through handleJpegRestart.
[[gnu::always_inline]] inline void takeByte(EncodeState& s) {
    if (s.in == s.inEnd) throwTruncatedSegment();
    const std::uint8_t byte = *s.in++;
    if (byte == 0xFF) {
        if (s.in == s.inEnd || *s.in != 0x00) throwMarkerInSegment();
        ++s.in;
    }
    s.current = byte;
    s.bitsLeft = 8;
}

[[gnu::always_inline]] inline std::uint32_t readBit(EncodeState& s) {
    // Bits come most significant first: current 0xA5 yields 1, then 0, then 1.
    if (s.bitsLeft == 0) [[unlikely]]
        takeByte(s);
    --s.bitsLeft;
    return (s.current >> s.bitsLeft) & 1u;
}

// A one takes the upper part split + 1..high and a zero the lower part low..split. decodeDecision
// makes the same choice from the same split.
[[gnu::always_inline]] inline void encodeDecision(EncodeState& s, std::uint32_t bit, std::uint32_t p) {
    const std::uint32_t split = advanced::detail::arithmeticSplit(s.low, s.high, p);
    const std::uint32_t up = split + 1;
    s.low = bit ? up : s.low;
    s.high = bit ? s.high : split;
    advanced::detail::renormalizeEncoder(s.low, s.high, s.out);
}

class ScanEncoder {
  public:
    ScanEncoder(std::span<const std::uint8_t> scan, JpegModels& models)
        : models_(models), scan_(scan) {
        // Starts at the scan size, capped at 64 KiB, plus one block's worst case. ensure grows the
        // buffer before each MCU.
        buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(scan.size(), 65536)) +
                       kMaxBlockOutputBytes);
        // The interval starts full. bitsLeft 0 makes the first readBit load a byte.
        state_ = EncodeState{0, 0xFFFFFFFFu, buffer_.data(), scan.data(), scan.data() + scan.size(), 0, 0};
    }

    void mcu(const ScanLayout& layout, std::size_t outputBytes) {
        // ensure may move buffer_ and rebase state_.out, so it must run before state_ is copied
        // into the local s.
        ensure(outputBytes);
        EncodeState s = state_;
        for (const ScanLayout::Part& part : layout.parts)
            for (std::uint32_t b = 0; b < part.blocks; ++b) block(s, part);
        state_ = s;
    }

    // The reader as the interval-end steps see it.
    JpegBitReader reader() const {
        JpegBitReader reader(scan_);
        reader.restore(static_cast<std::uint64_t>(state_.in - scan_.data()), state_.current, state_.bitsLeft);
        return reader;
    }
    // Copies back only the position and bit count. After the padding has been read bitsLeft is 0,
    // and the next readBit loads a fresh byte.
    void adopt(const JpegBitReader& reader) {
        state_.in = scan_.data() + reader.position();
        state_.bitsLeft = reader.bitsLeft();
    }
    std::uint64_t position() const { return static_cast<std::uint64_t>(state_.in - scan_.data()); }
    std::size_t outputSize() const { return static_cast<std::size_t>(state_.out - buffer_.data()); }

    std::vector<std::uint8_t> finish() {
        // Ensures room for the flush, writes it, then trims the buffer to the bytes written.
        ensure(advanced::kArithmeticFlushBytes);
        std::uint8_t* end = advanced::detail::writeArithmeticFlush(state_.low, state_.out);
        buffer_.resize(static_cast<std::size_t>(end - buffer_.data()));
        return std::move(buffer_);
    }

    // Huffman symbols coded so far; the scan recipe stores this count for the decoder to check.
    std::uint64_t symbols = 0;

  private:
    void ensure(std::size_t bytes) {
        const std::size_t size = outputSize();
        if (buffer_.size() - size < bytes) {
            // Grows by doubling, or to exactly what is needed if that is more, then rebases out
            // onto the new storage.
            buffer_.resize(std::max(buffer_.size() * 2, size + bytes));
            state_.out = buffer_.data() + size;
        }
    }

    // Each tree node carries two probabilities: one for the coefficient position context
    // (component x 64 + k) and one for the table slot. Their mix codes the bit, and they adapt at
    // rates 5 and 7. A code that finds no leaf within kMaxCodeBits bits is refused.
    [[gnu::always_inline]] std::uint32_t symbol(EncodeState& s, const FlatTree& tree, std::uint32_t context,
                                                std::uint32_t slot) {
        std::uint16_t* const position = models_.positionNodes.data() + std::size_t{context} * kTreeNodes;
        std::uint16_t* const table = models_.tableNodes.data() + std::size_t{slot} * kTreeNodes;
        std::uint32_t node = 0;
        for (std::uint32_t bits = 1;; ++bits) {
            const std::uint32_t bit = readBit(s);
            const std::uint32_t p1 = position[node];
            const std::uint32_t p2 = table[node];
            encodeDecision(s, bit, mix(p1, p2));
            position[node] = adapt<5>(p1, bit);
            table[node] = adapt<7>(p2, bit);
            const std::int32_t child = tree.child[2 * node + bit];
            if (child < 0) throwEncoderRefusal("JPEG: Huffman-Code nicht definiert");
            if (child & kLeaf) return static_cast<std::uint32_t>(child & (kLeaf - 1));
            node = static_cast<std::uint32_t>(child);
            if (bits == kMaxCodeBits) throwEncoderRefusal("JPEG: Huffman-Code zu lang");
        }
    }

    [[gnu::always_inline]] void extra(EncodeState& s, std::uint32_t size, std::uint32_t component,
                                      std::uint32_t position) {
        std::uint16_t* const model = models_.extraBits.data() + extraBase(component, position, size);
        // The first extra bit is coded directly. Each later bit is coded as "same as the first",
        // so bits 1 0 1 give decisions 1, 0, 1.
        const std::uint32_t first = readBit(s);
        const std::uint32_t p0 = model[0];
        encodeDecision(s, first, p0);
        model[0] = adapt<7>(p0, first);
        for (std::uint32_t i = 1; i < size; ++i) {
            const std::uint32_t same = readBit(s) == first ? 1u : 0u;
            const std::uint32_t p = model[i];
            encodeDecision(s, same, p);
            model[i] = adapt<6>(p, same);
        }
    }

    // The DC symbol is a size category. An AC symbol is run << 4 | size; 0x00 ends the block and
    // 0xF0 skips 16 zeros. Example: symbol 0x32 at k 5 puts a coefficient at k 8 and continues at
    // 9.
    void block(EncodeState& s, const ScanLayout::Part& part) {
        const std::uint32_t c = part.component;
        const std::uint32_t dc = symbol(s, *part.dc, c * 64, part.dcSlot);
        ++symbols;
        if (dc > kMaxJpegDcSize) throwEncoderRefusal("JPEG: DC-Kategorie ausserhalb Baseline");
        if (dc != 0) extra(s, dc, c, 0);
        std::uint32_t k = 1;
        while (k < 64) {
            const std::uint32_t sym = symbol(s, *part.ac, c * 64 + k, part.acSlot);
            ++symbols;
            const std::uint32_t run = sym >> 4;
            const std::uint32_t size = sym & 15;
            if (size != 0) {
                if (size > kMaxJpegAcSize || k + run > 63)
                    throwEncoderRefusal("JPEG: AC-Koeffizient ausserhalb Block");
                k += run;
                extra(s, size, c, k);
                k += 1;
            } else if (sym == 0x00) {
                break;
            } else if (sym == 0xF0) {
                // A zero run may end exactly at 64, which closes the block without an end-of-block
                // symbol.
                k += 16;
                if (k > 64) throwEncoderRefusal("JPEG: AC-Nullfolge ungueltig");
            } else {
                throwEncoderRefusal("JPEG: AC-Nullfolge ungueltig");
            }
        }
    }

    JpegModels& models_;
    std::span<const std::uint8_t> scan_;
    std::vector<std::uint8_t> buffer_;
    EncodeState state_;
};

// Charges the bytes the reader moved past since the last call.
struct ScanCharge {
    const ScanEncoder& encoder;
    std::uint64_t charged = 0;
    void flush() {
        const std::uint64_t now = encoder.position();
        if (now > charged) {
            const std::uint64_t bytes = now - charged;
            charged = now;
            detail::chargeJpegWork(bytes);
        }
    }
};

// ---- decoding ---------------------------------------------------------------

[[noreturn, gnu::noinline]] void throwDecoderRefusal(const char* message) { throw Unsupported(message); }

// The registers of the coder and the writer while one MCU is rebuilt.
struct DecodeState {
    std::uint32_t low;
    std::uint32_t high;
    // code is the arithmetic code register. accumulator and bits hold JPEG bits not yet written as
    // a byte. out and outEnd are the writer's buffer, lent for one MCU.
    std::uint32_t code;
    const std::uint8_t* in;
    const std::uint8_t* inEnd;
    std::uint32_t accumulator;
    std::uint32_t bits;
    std::uint8_t* out;
    std::uint8_t* outEnd;
    JpegBitWriter* writer;
};

[[gnu::always_inline]] inline std::uint32_t decodeDecision(DecodeState& s, std::uint32_t p) {
    // A code outside the interval means the payload is damaged.
    if (s.code < s.low || s.code > s.high) advanced::detail::throwArithmeticDamaged();
    const std::uint32_t split = advanced::detail::arithmeticSplit(s.low, s.high, p);
    const std::uint32_t bit = s.code > split ? 1u : 0u;
    const std::uint32_t up = split + 1;
    s.low = bit ? up : s.low;
    s.high = bit ? s.high : split;
    advanced::detail::renormalizeDecoder(s.low, s.high, s.code, s.in, s.inEnd);
    return bit;
}

[[gnu::always_inline]] inline void putByte(DecodeState& s, std::uint8_t byte) {
    if (s.out == s.outEnd) [[unlikely]]
        s.out = s.writer->grow(s.out, s.outEnd, "JPEG: Ausgabe-Limit");
    *s.out++ = byte;
    // Every 0xFF gets a stuffed 0x00, as in the original entropy data.
    if (byte == 0xFF) {
        if (s.out == s.outEnd) [[unlikely]]
            s.out = s.writer->grow(s.out, s.outEnd, "JPEG: Stuffing-Limit");
        *s.out++ = 0x00;
    }
}

// count <= 16 bits.
[[gnu::always_inline]] inline void putBits(DecodeState& s, std::uint32_t value, std::uint32_t count) {
    // Fewer than 8 bits stay pending between calls, so with count at most 16 the accumulator holds
    // at most 23. Example: pending 101 plus 11111 gives byte 0xBF and nothing left.
    s.accumulator = (s.accumulator << count) | value;
    s.bits += count;
    while (s.bits >= 8) {
        s.bits -= 8;
        putByte(s, static_cast<std::uint8_t>(s.accumulator >> s.bits));
    }
    s.accumulator &= (1u << s.bits) - 1u;
}

class ScanDecoder {
  public:
    ScanDecoder(std::span<const std::uint8_t> payload, JpegModels& models, JpegBitWriter& writer)
        : models_(models), writer_(writer) {
        // The first kArithmeticFlushBytes of the payload form the initial code, and reading
        // continues after them.
        const std::uint32_t code = advanced::detail::readArithmeticCode(payload);
        state_ = DecodeState{0, 0xFFFFFFFFu, code, payload.data() + advanced::kArithmeticFlushBytes,
                             payload.data() + payload.size(), 0, 0, nullptr, nullptr, &writer};
    }

    void mcu(const ScanLayout& layout) {
        DecodeState s = state_;
        // Lends the writer's pending bits and buffer to the local state for one MCU and takes them
        // back after. The writer must not be used in between.
        writer_.lend(s.accumulator, s.bits, s.out, s.outEnd);
        for (const ScanLayout::Part& part : layout.parts)
            for (std::uint32_t b = 0; b < part.blocks; ++b) block(s, part);
        writer_.takeBack(s.accumulator, s.bits, s.out);
        state_ = s;
    }

    void finish() const {
        // The payload must be fully consumed and the code must end at low.
        if (state_.in != state_.inEnd || state_.code != state_.low) advanced::detail::throwArithmeticEndMismatch();
    }

    std::uint64_t symbols = 0;

  private:
    // Makes the same decisions and model updates as the encoder. It then writes the table's
    // Huffman code for the symbol found.
    [[gnu::always_inline]] std::uint32_t symbol(DecodeState& s, const FlatTree& tree, const HuffmanDecoder& table,
                                                std::uint32_t context, std::uint32_t slot) {
        std::uint16_t* const position = models_.positionNodes.data() + std::size_t{context} * kTreeNodes;
        std::uint16_t* const tableModel = models_.tableNodes.data() + std::size_t{slot} * kTreeNodes;
        std::uint32_t node = 0;
        std::uint32_t sym = 0;
        for (std::uint32_t bits = 1;; ++bits) {
            const std::uint32_t p1 = position[node];
            const std::uint32_t p2 = tableModel[node];
            const std::uint32_t bit = decodeDecision(s, mix(p1, p2));
            position[node] = adapt<5>(p1, bit);
            tableModel[node] = adapt<7>(p2, bit);
            const std::int32_t child = tree.child[2 * node + bit];
            if (child < 0) throwDecoderRefusal("JPEG: rekonstruierter Huffman-Code nicht definiert");
            if (child & kLeaf) {
                sym = static_cast<std::uint32_t>(child & (kLeaf - 1));
                break;
            }
            node = static_cast<std::uint32_t>(child);
            if (bits == kMaxCodeBits) throwDecoderRefusal("JPEG: rekonstruierter Code zu lang");
        }
        // The symbol must have a code in this table.
        if (sym >= HuffmanDecoder::kMaxSymbols || table.lengths[sym] == 0)
            throwDecoderRefusal("JPEG: unbekanntes Huffman-Symbol");
        putBits(s, table.codes[sym], table.lengths[sym]);
        ++symbols;
        return sym;
    }

    [[gnu::always_inline]] void extra(DecodeState& s, std::uint32_t size, std::uint32_t component,
                                      std::uint32_t position) {
        std::uint16_t* const model = models_.extraBits.data() + extraBase(component, position, size);
        const std::uint32_t p0 = model[0];
        const std::uint32_t first = decodeDecision(s, p0);
        model[0] = adapt<7>(p0, first);
        std::uint32_t value = first;
        const std::uint32_t flip = first ^ 1u;
        for (std::uint32_t i = 1; i < size; ++i) {
            const std::uint32_t p = model[i];
            const std::uint32_t same = decodeDecision(s, p);
            model[i] = adapt<6>(p, same);
            // Rebuilds the value from the decisions. First 0, then same 1 and same 0, give bits 0
            // 0 1, which is value 1.
            value = (value << 1) | (same ? first : flip);
        }
        putBits(s, value, size);
    }

    // Mirrors ScanEncoder::block with the same checks, so both sides follow the same path through
    // the coefficients.
    void block(DecodeState& s, const ScanLayout::Part& part) {
        const std::uint32_t c = part.component;
        const std::uint32_t dc = symbol(s, *part.dc, *part.dcTable, c * 64, part.dcSlot);
        if (dc > kMaxJpegDcSize) throwDecoderRefusal("JPEG: DC-Kategorie");
        if (dc != 0) extra(s, dc, c, 0);
        std::uint32_t k = 1;
        while (k < 64) {
            const std::uint32_t sym = symbol(s, *part.ac, *part.acTable, c * 64 + k, part.acSlot);
            const std::uint32_t run = sym >> 4;
            const std::uint32_t size = sym & 15;
            if (size != 0) {
                if (size > kMaxJpegAcSize || k + run > 63) throwDecoderRefusal("JPEG: AC-Blockgrenze");
                k += run;
                extra(s, size, c, k);
                k += 1;
            } else if (sym == 0x00) {
                break;
            } else if (sym == 0xF0) {
                k += 16;
                if (k > 64) throwDecoderRefusal("JPEG: AC-Nullfolge");
            } else {
                throwDecoderRefusal("JPEG: AC-Nullfolge");
            }
        }
    }

    JpegModels& models_;
    JpegBitWriter& writer_;
    DecodeState state_;
};

}  // namespace

JpegModels makeJpegModels() { return JpegModels{}; }

void JpegBitReader::takeByte() {
    // Same stuffing rules as the inline takeByte used by ScanEncoder.
    if (position_ >= data_.size()) throw Unsupported("JPEG: Entropiestrom abgeschnitten");
    const std::uint8_t byte = data_[position_++];
    if (byte == 0xFF) {
        if (position_ >= data_.size() || data_[position_] != 0x00)
            throw Unsupported("JPEG: unerwarteter Marker im Entropiestrom");
        ++position_;
    }
    current_ = byte;
    bitsLeft_ = 8;
}

constexpr std::size_t kFirstWriterBytes = 65536;

// The first buffer is 64 KiB, or the limit if that is smaller.
JpegBitWriter::JpegBitWriter(std::uint64_t limit)
    : out_(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kFirstWriterBytes))), limit_(limit) {}

void JpegBitWriter::reserveMore() {
    // Doubles, with at least 64 KiB, and never grows beyond limit_. At the limit the size stays
    // unchanged, which grow refuses first.
    const std::uint64_t next = std::min<std::uint64_t>(limit_, std::max<std::uint64_t>(2 * out_.size(), kFirstWriterBytes));
    out_.resize(static_cast<std::size_t>(next));
}

// Called when out reaches outEnd. It records the size written so far, grows the buffer and returns
// out rebased onto the new storage.
std::uint8_t* JpegBitWriter::grow(std::uint8_t* out, std::uint8_t*& outEnd, const char* limitMessage) {
    const std::uint64_t size = static_cast<std::uint64_t>(out - out_.data());
    if (size >= limit_) throw Unsupported(limitMessage);
    size_ = size;
    reserveMore();
    outEnd = out_.data() + out_.size();
    return out_.data() + size;
}

void JpegBitWriter::throwOutputLimit() { throw Unsupported("JPEG: Ausgabe-Limit"); }
void JpegBitWriter::throwStuffingLimit() { throw Unsupported("JPEG: Stuffing-Limit"); }

void JpegBitWriter::putRaw(std::span<const std::uint8_t> bytes) {
    // Marker bytes are copied without stuffing. The check keeps size_ within limit_, so
    // reserveMore always reaches enough room.
    if (bytes.size() > limit_ - size_) throw Unsupported(kFormatBufferLimitMessage);
    while (out_.size() - size_ < bytes.size()) reserveMore();
    std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += bytes.size();
}

std::vector<std::uint8_t> JpegBitWriter::finish() {
    out_.resize(static_cast<std::size_t>(size_));
    return std::move(out_);
}

// The same model as ScanEncoder::symbol, but it reads through JpegBitReader, codes through
// ArithmeticEncoder and walks the HuffmanDecoder tree directly. Contexts and slots are checked
// against the model sizes first.
std::uint32_t recodeJpegSymbol(JpegBitReader& reader, const HuffmanDecoder& table, std::uint32_t context,
                               std::uint32_t slot, JpegModels& models, advanced::ArithmeticEncoder& encoder) {
    checkModels(models);
    if (table.tree.size() > kTreeNodes) throw Unsupported("JPEG: Huffman-Knotenlimit");
    // Each context owns kTreeNodes entries of positionNodes.
    if (context >= kJpegPositionNodeEntries / kTreeNodes || slot >= kJpegTableSlots)
        throw std::logic_error("recodeJpegSymbol: Kontext");
    std::uint16_t* const position = models.positionNodes.data() + std::size_t{context} * kTreeNodes;
    std::uint16_t* const tableModel = models.tableNodes.data() + std::size_t{slot} * kTreeNodes;
    std::int32_t node = 0;
    for (std::uint32_t bits = 1;; ++bits) {
        const std::uint32_t bit = reader.readBit();
        const std::uint32_t p1 = position[node];
        const std::uint32_t p2 = tableModel[node];
        encoder.encodeBit(bit, mix(p1, p2));
        position[node] = adapt<5>(p1, bit);
        tableModel[node] = adapt<7>(p2, bit);
        const HuffmanNode& here = table.tree[static_cast<std::size_t>(node)];
        node = bit ? here.child1 : here.child0;
        if (node < 0) throw Unsupported("JPEG: Huffman-Code nicht definiert");
        const std::int32_t symbol = table.tree[static_cast<std::size_t>(node)].symbol;
        if (symbol >= 0) return static_cast<std::uint32_t>(symbol);
        if (bits == kMaxCodeBits) throw Unsupported("JPEG: Huffman-Code zu lang");
    }
}

void recodeJpegBits(JpegBitReader& reader, std::uint32_t size, std::uint32_t component, std::uint32_t position,
                    JpegModels& models, advanced::ArithmeticEncoder& encoder) {
    // Size 0 has no extra bits and touches no model.
    if (size == 0) return;
    checkModels(models);
    if (component >= kMaxJpegComponents || position > 63 || size > kMaxJpegDcSize)
        throw std::logic_error("recodeJpegBits: Kontext");
    std::uint16_t* const model = models.extraBits.data() + extraBase(component, position, size);
    const std::uint32_t first = reader.readBit();
    encoder.encodeBit(first, model[0]);
    model[0] = adapt<7>(model[0], first);
    for (std::uint32_t i = 1; i < size; ++i) {
        const std::uint32_t same = reader.readBit() == first ? 1u : 0u;
        encoder.encodeBit(same, model[i]);
        model[i] = adapt<6>(model[i], same);
    }
}

// Codes the scan MCU by MCU. At each interval end it records the padding bits and the restart
// marker in a side stream. It returns the payload, the packed side stream and the number of
// entropy bytes consumed.
JpegScanResult encodeJpegScan(std::span<const std::uint8_t> scan, const JpegFrame& frame,
                              const std::vector<JpegScanComponent>& components, const Tick& tick,
                              JpegModels* models) {
    const std::uint64_t mcus = jpegMcuCount(frame, components);
    std::optional<JpegModels> fresh;
    // With null models each scan starts from a fresh set, which decodeJpegScan recreates the same
    // way.
    if (models == nullptr) models = &fresh.emplace();
    checkModels(*models);
    ScanLayout layout;
    layoutScan(frame, components, layout);

    ScanEncoder encoder(scan, *models);
    std::vector<std::uint8_t> side;
    std::uint64_t entries = 0;
    std::uint32_t restartIndex = 0;
    const std::size_t mcuOutputBytes = static_cast<std::size_t>(layout.blocksPerMcu) * kMaxBlockOutputBytes;
    ScanCharge charge{encoder};
    try {
        for (std::uint64_t mcu = 0; mcu < mcus; ++mcu) {
            // Every kJpegTickMcus MCUs it ticks, checks the output size and charges the bytes
            // read.
            if (mcu % kJpegTickMcus == 0) {
                advanced::callTick(tick);
                if (encoder.outputSize() > kMaxJpegPayloadBytes) throw Unsupported("JPEG: Rekodierungslimit");
                charge.flush();
            }
            encoder.mcu(layout, mcuOutputBytes);
            bool last = false;
            if (!intervalEnds(mcu, mcus, frame.restartInterval, last)) continue;
            JpegBitReader reader = encoder.reader();
            // The bits left in the current byte are the padding. Example: 3 bits 111 left give the
            // entry 3, 7.
            const std::uint32_t padding = reader.bitsLeft();
            side.push_back(static_cast<std::uint8_t>(padding));
            side.push_back(static_cast<std::uint8_t>(reader.readBits(padding)));
            if (last) {
                // The last interval has no marker, so its marker length is 0.
                appendVarint(side, 0);
            } else {
                const std::span<const std::uint8_t> marker = handleJpegRestart(reader, restartIndex++);
                appendVarint(side, marker.size());
                side.insert(side.end(), marker.begin(), marker.end());
            }
            encoder.adopt(reader);
            ++entries;
            if (side.size() > kMaxJpegSideStreamBytes) throw Unsupported(kFormatBufferLimitMessage);
        }
        charge.flush();
    } catch (const Unsupported& refusal) {
        // What a refused scan read still counts; the budget may run out here.
        if (refusal.what() != std::string_view(kJpegWorkBudgetMessage)) {
            try {
                charge.flush();
            } catch (const Unsupported&) {
            }
        }
        throw;
    }
    if (encoder.outputSize() + advanced::kArithmeticFlushBytes > kMaxJpegPayloadBytes)
        throw Unsupported("JPEG: Rekodierungslimit");
    // The byte after the last entropy byte and marker, where encodeJpegRecipe resumes the marker
    // walk.
    const std::uint64_t consumed = encoder.position();
    const std::uint64_t symbols = encoder.symbols;
    const std::vector<std::uint8_t> payload = encoder.finish();
    const std::vector<std::uint8_t> packedSide = packPart(side, tick, false);

    JpegScanResult result;
    result.consumed = consumed;
    std::vector<std::uint8_t>& recipe = result.recipe;
    // The head fields sit at offsets 1, 5, 9 and 13, as decodeJpegScan reads them, followed by the
    // payload and then the packed side stream.
    const std::uint64_t total = kJpegScanRecipeHeadBytes + payload.size() + packedSide.size();
    if (total > kMaxJpegScanRecipeTotalBytes) throw Unsupported(kFormatBufferLimitMessage);
    recipe.reserve(static_cast<std::size_t>(total));
    recipe.push_back(kJpegScanRecipeVersion);
    appendLE(recipe, result.consumed, 4);
    appendLE(recipe, symbols, 4);
    appendLE(recipe, entries, 4);
    appendLE(recipe, payload.size(), 4);
    recipe.insert(recipe.end(), payload.begin(), payload.end());
    recipe.insert(recipe.end(), packedSide.begin(), packedSide.end());
    return result;
}

// Checks the head limits, unpacks the side stream and rebuilds the entropy data MCU by MCU. At
// each interval end it appends the recorded padding and marker, then checks every recorded count.
std::vector<std::uint8_t> decodeJpegScan(const std::vector<std::uint8_t>& recipe, const JpegFrame& frame,
                                         const std::vector<JpegScanComponent>& components, const Tick& tick,
                                         JpegModels* models, std::uint64_t outputLimit) {
    if (recipe.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    if (recipe[0] != kJpegScanRecipeVersion) throw Unsupported("JPEG: Scanrezeptversion");
    if (recipe.size() < kJpegScanRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint64_t length = loadLE(recipe.data() + 1, 4);
    const std::uint64_t symbolCount = loadLE(recipe.data() + 5, 4);
    const std::uint64_t entryCount = loadLE(recipe.data() + 9, 4);
    const std::uint64_t payloadBytes = loadLE(recipe.data() + 13, 4);
    if (length == 0 || length > kMaxJpegScanBytes || symbolCount > kMaxJpegScanSymbols || entryCount == 0 ||
        entryCount > kMaxJpegScanEntries || payloadBytes < kMinJpegPayloadBytes ||
        payloadBytes > kMaxJpegPayloadBytes)
        throw Unsupported("JPEG: Scanrezeptlimit");
    // outputLimit keeps room for the skeleton that follows the scan in the image.
    if (length > outputLimit) throw Unsupported(kFormatBufferLimitMessage);
    if (payloadBytes > recipe.size() - kJpegScanRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    advanced::Cursor cursor(recipe, kJpegScanRecipeHeadBytes + payloadBytes);
    // Each side entry has a bounded size, so the count of entries bounds the unpacked stream.
    std::uint64_t sideBudget = entryCount * kMaxJpegSideEntryBytes;
    const std::vector<std::uint8_t> side = unpackPart(cursor, tick, &sideBudget);
    expectCursorEnd(cursor);

    const std::uint64_t mcus = jpegMcuCount(frame, components);
    std::optional<JpegModels> fresh;
    if (models == nullptr) models = &fresh.emplace();
    checkModels(*models);
    ScanLayout layout;
    layoutScan(frame, components, layout);

    // The writer may never exceed the recorded scan length.
    JpegBitWriter writer(length);
    ScanDecoder decoder(std::span<const std::uint8_t>(recipe.data() + kJpegScanRecipeHeadBytes, payloadBytes),
                        *models, writer);
    advanced::Cursor sideCursor(side);
    std::uint64_t entries = 0;
    std::uint32_t restartIndex = 0;
    for (std::uint64_t mcu = 0; mcu < mcus; ++mcu) {
        if (mcu % kJpegTickMcus == 0) advanced::callTick(tick);
        decoder.mcu(layout);
        bool last = false;
        if (!intervalEnds(mcu, mcus, frame.restartInterval, last)) continue;
        if (sideCursor.remaining() < 2) throw std::runtime_error(kTruncatedStreamMessage);
        const std::uint32_t padding = readByte(sideCursor);
        const std::uint32_t paddingBits = readByte(sideCursor);
        const std::uint64_t markerBytes = readVarint(sideCursor);
        if (markerBytes > kMaxJpegRestartMarkerBytes) throw Unsupported("JPEG: Restartmarker zu lang");
        const std::uint8_t* marker = takeBytes(sideCursor, markerBytes);
        // The padding must fill exactly the current byte, and its bits must fit: padding 3 allows
        // values 0..7.
        if (padding != writer.bitsToByte() || paddingBits >= (1u << padding))
            throw Unsupported("JPEG: Paddingrezept ungueltig");
        writer.putBits(paddingBits, padding);
        if (last) {
            if (markerBytes != 0) throw Unsupported("JPEG: unerwarteter Schlussmarker");
        } else {
            // Only 0xFF fill bytes followed by the expected RSTn code are accepted, with n the
            // restart index modulo 8.
            if (markerBytes < 2 || marker[markerBytes - 1] != kRestartCode + (restartIndex % 8))
                throw Unsupported("JPEG: Restartrezept");
            for (std::uint64_t i = 0; i + 1 < markerBytes; ++i)
                if (marker[i] != 0xFF) throw Unsupported("JPEG: Markerfuellbyte");
            writer.putRaw(std::span<const std::uint8_t>(marker, markerBytes));
            ++restartIndex;
        }
        ++entries;
    }
    decoder.finish();
    expectCursorEnd(sideCursor);
    // Cross-checks length, symbol count and interval count against the head.
    if (writer.size() != length || decoder.symbols != symbolCount || entries != entryCount)
        throw Unsupported("JPEG: Rekonstruktionszaehler");
    return writer.finish();
}

}  // namespace oxa::format

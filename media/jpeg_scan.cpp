// The model is the format: every correct coder writes the same bytes, so the
// contexts, the mix (3 x p1 + p2) / 4 and the three update rates below must
// never change. The hot loops work on flat copies of the Huffman trees and
// on the coder's registers in locals; the side stream grows only at interval
// ends.
#include "media/jpeg_scan.h"

#include <algorithm>
#include <stdexcept>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format_substreams.h"

namespace oxa::format {

namespace {

// Node capacity of one flattened tree, and also the stride of the model rows: positionNodes holds
// kTreeNodes probabilities per context and tableNodes kTreeNodes per table slot, both indexed by
// tree node.
constexpr std::uint32_t kTreeNodes = kMaxJpegTreeNodes;
// Longest code the symbol walks accept; a walk that has read this many bits without reaching a
// leaf is refused.
constexpr std::uint32_t kMaxCodeBits = HuffmanDecoder::kMaxCodeLength;
// Extra-bit models are indexed component x 2304 + band x 144 + size x 12 + bit, where 2304 is 16
// bands of 144 and 144 is 12 sizes of 12, so coefficient positions 0..63 fall into 16 bands of
// four.
constexpr std::uint32_t kExtraComponentStride = 2304;
// One band covers four consecutive coefficient positions (position / 4 in extraBase).
constexpr std::uint32_t kExtraBandStride = 144;
// A size s uses the first s of its 12 models: one for the first bit and one for each later
// same-as-first flag.
constexpr std::uint32_t kExtraSizeStride = 12;
// Restart markers end in this code plus the restart index modulo 8, as in the JPEG RSTn markers;
// restart index 9 expects 0xD1.
constexpr std::uint32_t kRestartCode = 0xD0;
// Worst case of one block: 64 symbols of 16 code bits and 63 x 10 + 11 extra
// bits, four output bytes per decision at most.
constexpr std::size_t kMaxBlockOutputBytes = (64 * 16 + 63 * 10 + 11) * advanced::kArithmeticMaxBytesPerBit;

// p + (bias - p) / 2^shift for a one, p - (p + 2^shift - 1) / 2^shift for a
// zero, clamped to 1..65535.
template <unsigned Shift>
inline std::uint16_t adapt(std::uint32_t p, std::uint32_t bit) {
    // The bias makes the rise round up. With Shift 5 and p 32768, a one gives 32768 + 32798 / 32 =
    // 33792 and a zero gives 32768 - 32799 / 32 = 31744.
    constexpr std::uint32_t kBias = 65535 + (1u << Shift) - 1;
    const std::uint32_t up = p + ((kBias - p) >> Shift);
    const std::uint32_t down = p - ((p + (1u << Shift) - 1) >> Shift);
    std::uint32_t next = bit ? up : down;
    // The zero step takes p 1 to 0 (1 - 32 / 32 with Shift 5), so the clamp keeps every
    // probability at least 1.
    next = next < 1 ? 1 : next;
    next = next > 65535 ? 65535 : next;
    return static_cast<std::uint16_t>(next);
}

// Weighs the position model three times the table model: p1 40000 and p2 20000 give (120000 +
// 20000) / 4 = 35000; the largest sum, 4 x 65535, fits in 32 bits.
inline std::uint32_t mix(std::uint32_t p1, std::uint32_t p2) { return (3 * p1 + p2) >> 2; }

// A Huffman tree as flat arrays: child[2 x node + bit] (-1: none),
// symbol[node] (-1: inner node).
struct FlatTree {
    // Inner node n has its two children at 2n and 2n + 1, so the next node is child[2 x node +
    // bit] with no branch on the bit.
    std::int16_t child[2 * kTreeNodes];
    std::int16_t symbol[kTreeNodes];
};

// Every entry is first set to -1, so nodes beyond table.tree.size() read as absent and a walk into
// them ends in the 'not defined' refusal.
void flatten(const HuffmanDecoder& table, FlatTree& flat) {
    if (table.tree.size() > kTreeNodes) throw Unsupported("JPEG: Huffman-Knotenlimit");
    std::fill(std::begin(flat.child), std::end(flat.child), std::int16_t{-1});
    std::fill(std::begin(flat.symbol), std::end(flat.symbol), std::int16_t{-1});
    for (std::size_t node = 0; node < table.tree.size(); ++node) {
        flat.child[2 * node] = static_cast<std::int16_t>(table.tree[node].child0);
        flat.child[2 * node + 1] = static_cast<std::int16_t>(table.tree[node].child1);
        flat.symbol[node] = static_cast<std::int16_t>(table.tree[node].symbol);
    }
}

// The hot loops index these vectors without bounds checks, so their sizes must equal the constants
// exactly; a mismatch is a logic_error, not a refused input.
void checkModels(const JpegModels& models) {
    if (models.positionNodes.size() != kJpegPositionNodeEntries ||
        models.tableNodes.size() != kJpegTableNodeEntries || models.extraBits.size() != kJpegExtraBitEntries)
        throw std::logic_error("JpegModels: Tabellengroesse");
}

// Component 1, position 10, size 3 gives 2304 + 2 x 144 + 3 x 12 = 2628, and that size uses models
// 2628..2630.
std::uint32_t extraBase(std::uint32_t component, std::uint32_t position, std::uint32_t size) {
    return component * kExtraComponentStride + (position / 4) * kExtraBandStride + size * kExtraSizeStride;
}

// Interval ends: every restartInterval MCUs (not after the last) and the end.
bool intervalEnds(std::uint64_t mcu, std::uint64_t mcus, std::uint32_t restartInterval, bool& last) {
    // With restartInterval 4 and 10 MCUs, intervals end after MCUs 3, 7 and 9, the last with last
    // set; with 8 MCUs, MCU 7 ends only as the last. An interval of 0 ends only at the last MCU.
    last = mcu + 1 == mcus;
    return last || (restartInterval != 0 && (mcu + 1) % restartInterval == 0);
}

// Parts point into trees and into frame.tables, so a layout must not outlive its frame, and trees
// must not grow once parts are built.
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
    // One part per scan component in scan order; each MCU codes part.blocks blocks of each part in
    // this order, on both sides.
    std::vector<Part> parts;
    std::vector<FlatTree> trees;  // per used slot
    std::uint64_t blocksPerMcu = 0;
};

void layoutScan(const JpegFrame& frame, const std::vector<JpegScanComponent>& components, ScanLayout& layout) {
    // Maps a table slot to its index in trees, -1 until first use, so a slot shared by DC and AC
    // or by several components is flattened once.
    int treeOf[kJpegTableSlots];
    std::fill(std::begin(treeOf), std::end(treeOf), -1);
    layout.trees.reserve(2 * components.size());
    for (const JpegScanComponent& c : components)
        for (const std::uint32_t slot : {c.dcSlot, c.acSlot}) {
            // The slot is range-checked before it indexes treeOf or tablePresent.
            if (slot >= kJpegTableSlots || !frame.tablePresent[slot])
                throw Unsupported("JPEG: Huffmantabelle fehlt");
            if (treeOf[slot] < 0) {
                treeOf[slot] = static_cast<int>(layout.trees.size());
                layout.trees.emplace_back();
                flatten(frame.tables[slot], layout.trees.back());
            }
        }
    // Second pass: every tree exists before any pointer into trees is taken.
    for (const JpegScanComponent& c : components) {
        if (c.componentIndex >= frame.components.size() || c.componentIndex >= kMaxJpegComponents)
            throw Unsupported("JPEG: unbekannte/mehrfach codierte Komponente");
        layout.parts.push_back(ScanLayout::Part{c.componentIndex, c.blocksPerMcu,
                                                &layout.trees[static_cast<std::size_t>(treeOf[c.dcSlot])],
                                                &layout.trees[static_cast<std::size_t>(treeOf[c.acSlot])],
                                                &frame.tables[c.dcSlot], &frame.tables[c.acSlot], c.dcSlot,
                                                c.acSlot});
        // The summed block count sizes the per-MCU output reservation in encodeJpegScan.
        layout.blocksPerMcu += c.blocksPerMcu;
    }
}

// ---- encoding ---------------------------------------------------------------

// The coder's registers in locals; output goes to a buffer the caller keeps
// large enough for one block ahead.
struct FastEncoder {
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;
    // buffer.size() is the capacity and size the bytes written; encode writes past size without
    // checking, so ensure must run first.
    std::vector<std::uint8_t> buffer;
    std::size_t size = 0;

    // Grows to at least double: 100 bytes with size 90 and a request of 50 become 200.
    void ensure(std::size_t bytes) {
        if (buffer.size() - size < bytes) buffer.resize(std::max(buffer.size() * 2, size + bytes));
    }
    // A one keeps the part above split and a zero the part up to split; FastDecoder::decode makes
    // the same choice from code.
    [[gnu::always_inline]] void encode(std::uint32_t bit, std::uint32_t p) {
        const std::uint32_t split = advanced::detail::arithmeticSplit(low, high, p);
        const std::uint32_t up = split + 1;
        low = bit ? up : low;
        high = bit ? high : split;
        std::uint8_t* out = buffer.data() + size;
        advanced::detail::renormalizeEncoder(low, high, out);
        size = static_cast<std::size_t>(out - buffer.data());
    }
    // The flush bytes are written behind size and the buffer is cut to exactly size +
    // kArithmeticFlushBytes before it is moved out, leaving buffer empty.
    std::vector<std::uint8_t> finish() {
        ensure(advanced::kArithmeticFlushBytes);
        advanced::detail::writeArithmeticFlush(low, buffer.data() + size);
        buffer.resize(size + advanced::kArithmeticFlushBytes);
        return std::move(buffer);
    }
};

class ScanEncoder {
  public:
    ScanEncoder(JpegBitReader& reader, JpegModels& models, FastEncoder& coder)
        : reader_(reader), models_(models), coder_(coder) {}

    // Reads one Huffman code bit by bit from the scan and codes each bit with the mixed
    // probability of the context row and the table row; both rows are updated only after the bit
    // is coded, the order ScanDecoder::symbol repeats.
    [[gnu::always_inline]] std::uint32_t symbol(const FlatTree& tree, std::uint32_t context, std::uint32_t slot) {
        // The context is component x 64 + coefficient index, so each component has 64 rows of
        // kTreeNodes models.
        std::uint16_t* const position = models_.positionNodes.data() + std::size_t{context} * kTreeNodes;
        std::uint16_t* const table = models_.tableNodes.data() + std::size_t{slot} * kTreeNodes;
        std::uint32_t node = 0;
        for (std::uint32_t bits = 1;; ++bits) {
            const std::uint32_t bit = reader_.readBit();
            const std::uint32_t p1 = position[node];
            const std::uint32_t p2 = table[node];
            coder_.encode(bit, mix(p1, p2));
            position[node] = adapt<5>(p1, bit);
            table[node] = adapt<7>(p2, bit);
            const std::int32_t child = tree.child[2 * node + bit];
            if (child < 0) throw Unsupported("JPEG: Huffman-Code nicht definiert");
            node = static_cast<std::uint32_t>(child);
            // The leaf test comes after the step, so the root is never taken as a leaf and every
            // code has at least one bit.
            if (tree.symbol[node] >= 0) return static_cast<std::uint32_t>(tree.symbol[node]);
            if (bits == kMaxCodeBits) throw Unsupported("JPEG: Huffman-Code zu lang");
        }
    }

    // The first bit is coded with its own model at rate 7, every later bit as a flag that it
    // equals the first, at rate 6; bits 1, 0, 1 are coded as 1, then flags 0 and 1.
    [[gnu::always_inline]] void extra(std::uint32_t size, std::uint32_t component, std::uint32_t position) {
        if (size == 0) return;
        std::uint16_t* const model = models_.extraBits.data() + extraBase(component, position, size);
        const std::uint32_t first = reader_.readBit();
        coder_.encode(first, model[0]);
        model[0] = adapt<7>(model[0], first);
        for (std::uint32_t i = 1; i < size; ++i) {
            const std::uint32_t same = reader_.readBit() == first ? 1u : 0u;
            coder_.encode(same, model[i]);
            model[i] = adapt<6>(model[i], same);
        }
    }

    // Walks one baseline block: a DC symbol and its extra bits, then AC symbols until end of block
    // or position 64; ScanDecoder::block makes the same checks, so both sides step k alike.
    void block(const ScanLayout::Part& part) {
        const std::uint32_t c = part.component;
        const std::uint32_t dc = symbol(*part.dc, c * 64, part.dcSlot);
        // Each coded symbol is counted; encodeJpegScan stores the count and decodeJpegScan
        // compares it with its own.
        ++symbols;
        if (dc > kMaxJpegDcSize) throw Unsupported("JPEG: DC-Kategorie ausserhalb Baseline");
        extra(dc, c, 0);
        std::uint32_t k = 1;
        while (k < 64) {
            const std::uint32_t s = symbol(*part.ac, c * 64 + k, part.acSlot);
            ++symbols;
            // Symbol 0x23 gives run 2 and size 3: from k 5 the coefficient lands at 7, its three
            // extra bits use position 7, and k moves to 8.
            const std::uint32_t run = s >> 4;
            const std::uint32_t size = s & 15;
            if (size != 0) {
                // k + run > 63 would put the coefficient past the last position of the block.
                if (size > kMaxJpegAcSize || k + run > 63) throw Unsupported("JPEG: AC-Koeffizient ausserhalb Block");
                k += run;
                extra(size, c, k);
                k += 1;
            } else if (s == 0x00) {
                break;
            } else if (s == 0xF0) {
                k += 16;
                if (k > 64) throw Unsupported("JPEG: AC-Nullfolge ungueltig");
            } else {
                throw Unsupported("JPEG: AC-Nullfolge ungueltig");
            }
        }
    }

    std::uint64_t symbols = 0;

  private:
    JpegBitReader& reader_;
    JpegModels& models_;
    FastEncoder& coder_;
};

// Charges the bytes the reader moved past since the last call.
struct ScanCharge {
    const JpegBitReader& reader;
    std::uint64_t charged = 0;
    // Charges only growth of the reader position, so calling flush again without new reads charges
    // nothing.
    void flush() {
        const std::uint64_t now = reader.position();
        if (now > charged) {
            const std::uint64_t bytes = now - charged;
            charged = now;
            // chargeJpegWork may throw the work-budget refusal, which encodeJpegScan tells apart
            // by its message.
            detail::chargeJpegWork(bytes);
        }
    }
};

// ---- decoding ---------------------------------------------------------------

struct FastDecoder {
    // in is the next payload byte to read and end its bound; begin keeps the payload start.
    const std::uint8_t* in;
    const std::uint8_t* end;
    const std::uint8_t* begin;
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFF;
    std::uint32_t code = 0;

    // Reading starts kArithmeticFlushBytes into the payload, after the bytes the initial code is
    // taken from.
    explicit FastDecoder(std::span<const std::uint8_t> payload)
        : in(payload.data() + advanced::kArithmeticFlushBytes),
          end(payload.data() + payload.size()),
          begin(payload.data()),
          code(advanced::detail::readArithmeticCode(payload)) {}

    [[gnu::always_inline]] std::uint32_t decode(std::uint32_t p) {
        // A code outside low..high can only come from a damaged payload.
        if (code < low || code > high) advanced::detail::throwArithmeticDamaged();
        const std::uint32_t split = advanced::detail::arithmeticSplit(low, high, p);
        // code > split yields one, matching the encoder's low = split + 1 for a one.
        const std::uint32_t bit = code > split ? 1u : 0u;
        const std::uint32_t up = split + 1;
        low = bit ? up : low;
        high = bit ? high : split;
        advanced::detail::renormalizeDecoder(low, high, code, in, end);
        return bit;
    }
    // The end check demands that all payload bytes were consumed and that code sits on low.
    void finish() const {
        if (in != end || code != low) advanced::detail::throwArithmeticEndMismatch();
    }
};

class ScanDecoder {
  public:
    ScanDecoder(FastDecoder& coder, JpegModels& models, JpegBitWriter& writer)
        : coder_(coder), models_(models), writer_(writer) {}

    // Decodes the bits of one code with the same models, mix and update order as
    // ScanEncoder::symbol, then writes the symbol's Huffman code from table to the output.
    [[gnu::always_inline]] std::uint32_t symbol(const FlatTree& tree, const HuffmanDecoder& table,
                                                std::uint32_t context, std::uint32_t slot) {
        std::uint16_t* const position = models_.positionNodes.data() + std::size_t{context} * kTreeNodes;
        std::uint16_t* const tableModel = models_.tableNodes.data() + std::size_t{slot} * kTreeNodes;
        std::uint32_t node = 0;
        std::uint32_t s = 0;
        for (std::uint32_t bits = 1;; ++bits) {
            const std::uint32_t p1 = position[node];
            const std::uint32_t p2 = tableModel[node];
            const std::uint32_t bit = coder_.decode(mix(p1, p2));
            position[node] = adapt<5>(p1, bit);
            tableModel[node] = adapt<7>(p2, bit);
            const std::int32_t child = tree.child[2 * node + bit];
            if (child < 0) throw Unsupported("JPEG: rekonstruierter Huffman-Code nicht definiert");
            node = static_cast<std::uint32_t>(child);
            if (tree.symbol[node] >= 0) {
                s = static_cast<std::uint32_t>(tree.symbol[node]);
                break;
            }
            if (bits == kMaxCodeBits) throw Unsupported("JPEG: rekonstruierter Code zu lang");
        }
        // A symbol reached in the flat tree must also have a nonzero code length in table, or no
        // code could be written for it.
        if (s >= HuffmanDecoder::kMaxSymbols || table.lengths[s] == 0)
            throw Unsupported("JPEG: unbekanntes Huffman-Symbol");
        writer_.putBits(table.codes[s], table.lengths[s]);
        ++symbols;
        return s;
    }

    [[gnu::always_inline]] void extra(std::uint32_t size, std::uint32_t component, std::uint32_t position) {
        if (size == 0) return;
        std::uint16_t* const model = models_.extraBits.data() + extraBase(component, position, size);
        const std::uint32_t first = coder_.decode(model[0]);
        model[0] = adapt<7>(model[0], first);
        std::uint32_t value = first;
        for (std::uint32_t i = 1; i < size; ++i) {
            const std::uint32_t same = coder_.decode(model[i]);
            model[i] = adapt<6>(model[i], same);
            // Rebuilds the bits: first 1 with flags 0 and 1 gives 1, then 10, then 101, written as
            // size bits.
            value = (value << 1) | (same ? first : first ^ 1u);
        }
        writer_.putBits(value, size);
    }

    // Any check that differed from ScanEncoder::block would let the two sides read different
    // symbol sequences from the same payload.
    void block(const ScanLayout::Part& part) {
        const std::uint32_t c = part.component;
        const std::uint32_t dc = symbol(*part.dc, *part.dcTable, c * 64, part.dcSlot);
        if (dc > kMaxJpegDcSize) throw Unsupported("JPEG: DC-Kategorie");
        extra(dc, c, 0);
        std::uint32_t k = 1;
        while (k < 64) {
            const std::uint32_t s = symbol(*part.ac, *part.acTable, c * 64 + k, part.acSlot);
            const std::uint32_t run = s >> 4;
            const std::uint32_t size = s & 15;
            if (size != 0) {
                if (size > kMaxJpegAcSize || k + run > 63) throw Unsupported("JPEG: AC-Blockgrenze");
                k += run;
                extra(size, c, k);
                k += 1;
            } else if (s == 0x00) {
                break;
            } else if (s == 0xF0) {
                k += 16;
                if (k > 64) throw Unsupported("JPEG: AC-Nullfolge");
            } else {
                throw Unsupported("JPEG: AC-Nullfolge");
            }
        }
    }

    std::uint64_t symbols = 0;

  private:
    FastDecoder& coder_;
    JpegModels& models_;
    JpegBitWriter& writer_;
};

}  // namespace

// Every model starts at kJpegInitialProbability; encoder and decoder must start from equal models
// to stay in step.
JpegModels makeJpegModels() {
    JpegModels models;
    models.positionNodes.assign(kJpegPositionNodeEntries, kJpegInitialProbability);
    models.tableNodes.assign(kJpegTableNodeEntries, kJpegInitialProbability);
    models.extraBits.assign(kJpegExtraBitEntries, kJpegInitialProbability);
    return models;
}

// A 0xFF data byte must be followed by a stuffed 0x00, which is skipped; any other byte after 0xFF
// is refused as a marker inside the entropy data.
void JpegBitReader::takeByte() {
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

// The full limit is allocated up front; size_ counts bytes written, and finish cuts out_ to it.
JpegBitWriter::JpegBitWriter(std::uint64_t limit) : out_(static_cast<std::size_t>(limit)), limit_(limit) {}

void JpegBitWriter::throwOutputLimit() { throw Unsupported("JPEG: Ausgabe-Limit"); }
void JpegBitWriter::throwStuffingLimit() { throw Unsupported("JPEG: Stuffing-Limit"); }

// The size test is written as limit_ - size_ so the comparison itself cannot overflow.
void JpegBitWriter::putRaw(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > limit_ - size_) throw Unsupported(kFormatBufferLimitMessage);
    std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += bytes.size();
}

std::vector<std::uint8_t> JpegBitWriter::finish() {
    out_.resize(static_cast<std::size_t>(size_));
    return std::move(out_);
}

// Walks table.tree directly rather than a FlatTree, with the same mix and updates as
// ScanEncoder::symbol, so models passed to both end up equal for the same bits.
std::uint32_t recodeJpegSymbol(JpegBitReader& reader, const HuffmanDecoder& table, std::uint32_t context,
                               std::uint32_t slot, JpegModels& models, advanced::ArithmeticEncoder& encoder) {
    checkModels(models);
    if (table.tree.size() > kTreeNodes) throw Unsupported("JPEG: Huffman-Knotenlimit");
    // Context rows run from 0 to kJpegPositionNodeEntries / kTreeNodes - 1.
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

// Codes extra bits with the same first-bit and same-as-first scheme and rates as
// ScanEncoder::extra.
void recodeJpegBits(JpegBitReader& reader, std::uint32_t size, std::uint32_t component, std::uint32_t position,
                    JpegModels& models, advanced::ArithmeticEncoder& encoder) {
    if (size == 0) return;
    checkModels(models);
    // Bounds the index extraBase builds: component, position 0..63 and size up to kMaxJpegDcSize.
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

// Recodes one scan: each block's Huffman codes and extra bits become arithmetic-coded decisions in
// payload, while padding bits and restart markers at interval ends go to a side stream; both are
// packed with counts into the recipe that decodeJpegScan checks.
JpegScanResult encodeJpegScan(std::span<const std::uint8_t> scan, const JpegFrame& frame,
                              const std::vector<JpegScanComponent>& components, const Tick& tick,
                              JpegModels* models) {
    const std::uint64_t mcus = jpegMcuCount(frame, components);
    // With no models given a fresh set is used; given models keep their adaptation across calls.
    JpegModels fresh;
    if (models == nullptr) {
        fresh = makeJpegModels();
        models = &fresh;
    }
    checkModels(*models);
    ScanLayout layout;
    layoutScan(frame, components, layout);

    JpegBitReader reader(scan);
    FastEncoder coder;
    // Starts with up to 64 KiB plus one worst-case block; ensure grows it per MCU.
    coder.buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(scan.size(), 65536)) +
                        kMaxBlockOutputBytes);
    ScanEncoder encoder(reader, *models, coder);
    std::vector<std::uint8_t> side;
    std::uint64_t entries = 0;
    std::uint32_t restartIndex = 0;
    // Worst case for one MCU, reserved before each MCU so encode never runs past the buffer.
    const std::size_t mcuOutputBytes = static_cast<std::size_t>(layout.blocksPerMcu) * kMaxBlockOutputBytes;
    ScanCharge charge{reader};
    try {
        for (std::uint64_t mcu = 0; mcu < mcus; ++mcu) {
            // Every kJpegTickMcus MCUs: tick, check the payload limit and charge the bytes read so
            // far.
            if (mcu % kJpegTickMcus == 0) {
                advanced::callTick(tick);
                // Checked only every kJpegTickMcus MCUs, so the payload may pass the limit between
                // checks; the test after the loop catches the end.
                if (coder.size > kMaxJpegPayloadBytes) throw Unsupported("JPEG: Rekodierungslimit");
                charge.flush();
            }
            coder.ensure(mcuOutputBytes);
            for (const ScanLayout::Part& part : layout.parts)
                for (std::uint32_t b = 0; b < part.blocks; ++b) encoder.block(part);
            bool last = false;
            if (!intervalEnds(mcu, mcus, frame.restartInterval, last)) continue;
            // The bits left in the current byte are the padding up to the byte boundary.
            const std::uint32_t padding = reader.bitsLeft();
            // A side entry is padding count, padding bits, varint marker length, then the marker
            // bytes.
            side.push_back(static_cast<std::uint8_t>(padding));
            side.push_back(static_cast<std::uint8_t>(reader.readBits(padding)));
            if (last) {
                // The last interval has no marker, stored as length 0.
                appendVarint(side, 0);
            } else {
                // The marker bytes are stored as they are; decodeJpegScan accepts them only as
                // 0xFF fill bytes ending in the expected restart code.
                const std::span<const std::uint8_t> marker = handleJpegRestart(reader, restartIndex++);
                appendVarint(side, marker.size());
                side.insert(side.end(), marker.begin(), marker.end());
            }
            ++entries;
            // The side stream is bounded at each interval end, not per MCU.
            if (side.size() > kMaxJpegSideStreamBytes) throw Unsupported(kFormatBufferLimitMessage);
        }
        // Charges the bytes read since the last tick.
        charge.flush();
    } catch (const Unsupported& refusal) {
        // What a refused scan read still counts; the budget may run out here.
        if (refusal.what() != std::string_view(kJpegWorkBudgetMessage)) {
            // A failure of this flush is dropped so that the first refusal is rethrown.
            try {
                charge.flush();
            } catch (const Unsupported&) {
            }
        }
        throw;
    }
    // Includes the flush bytes that finish will append.
    if (coder.size + advanced::kArithmeticFlushBytes > kMaxJpegPayloadBytes)
        throw Unsupported("JPEG: Rekodierungslimit");
    const std::vector<std::uint8_t> payload = coder.finish();
    const std::vector<std::uint8_t> packedSide = packPart(side, tick, false);

    JpegScanResult result;
    // Scan bytes consumed, including markers and padding, and also the output length
    // decodeJpegScan must reach.
    result.consumed = reader.position();
    std::vector<std::uint8_t>& recipe = result.recipe;
    const std::uint64_t total = kJpegScanRecipeHeadBytes + payload.size() + packedSide.size();
    if (total > kMaxJpegScanRecipeTotalBytes) throw Unsupported(kFormatBufferLimitMessage);
    recipe.reserve(static_cast<std::size_t>(total));
    // Layout: version byte, then consumed, symbol count, entry count and payload size as 4-byte
    // little-endian at offsets 1, 5, 9 and 13, then the payload and the packed side stream.
    recipe.push_back(kJpegScanRecipeVersion);
    appendLE(recipe, result.consumed, 4);
    appendLE(recipe, encoder.symbols, 4);
    appendLE(recipe, entries, 4);
    appendLE(recipe, payload.size(), 4);
    recipe.insert(recipe.end(), payload.begin(), payload.end());
    recipe.insert(recipe.end(), packedSide.begin(), packedSide.end());
    return result;
}

std::vector<std::uint8_t> decodeJpegScan(const std::vector<std::uint8_t>& recipe, const JpegFrame& frame,
                                         const std::vector<JpegScanComponent>& components, const Tick& tick,
                                         JpegModels* models, std::uint64_t outputLimit) {
    // The version is checked before the size so an unknown version is refused even in a short
    // recipe.
    if (recipe.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    if (recipe[0] != kJpegScanRecipeVersion) throw Unsupported("JPEG: Scanrezeptversion");
    if (recipe.size() < kJpegScanRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint64_t length = loadLE(recipe.data() + 1, 4);
    const std::uint64_t symbolCount = loadLE(recipe.data() + 5, 4);
    const std::uint64_t entryCount = loadLE(recipe.data() + 9, 4);
    const std::uint64_t payloadBytes = loadLE(recipe.data() + 13, 4);
    // Zero length or zero entries are refused; each scan has at least one interval end, its last
    // MCU.
    if (length == 0 || length > kMaxJpegScanBytes || symbolCount > kMaxJpegScanSymbols || entryCount == 0 ||
        entryCount > kMaxJpegScanEntries || payloadBytes < kMinJpegPayloadBytes ||
        payloadBytes > kMaxJpegPayloadBytes)
        throw Unsupported("JPEG: Scanrezeptlimit");
    if (length > outputLimit) throw Unsupported(kFormatBufferLimitMessage);
    // Written as a subtraction because recipe.size() is at least the head size here.
    if (payloadBytes > recipe.size() - kJpegScanRecipeHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    // The side stream starts right after the payload and must fill the recipe to its end.
    advanced::Cursor cursor(recipe, kJpegScanRecipeHeadBytes + payloadBytes);
    // Caps the unpacked side stream at the per-entry maximum times the declared entry count.
    std::uint64_t sideBudget = entryCount * kMaxJpegSideEntryBytes;
    const std::vector<std::uint8_t> side = unpackPart(cursor, tick, &sideBudget);
    expectCursorEnd(cursor);

    const std::uint64_t mcus = jpegMcuCount(frame, components);
    JpegModels fresh;
    if (models == nullptr) {
        fresh = makeJpegModels();
        models = &fresh;
    }
    checkModels(*models);
    ScanLayout layout;
    layoutScan(frame, components, layout);

    // The payload span starts after the head; its size was checked against the recipe above.
    FastDecoder coder(std::span<const std::uint8_t>(recipe.data() + kJpegScanRecipeHeadBytes, payloadBytes));
    // The writer refuses output beyond the declared length.
    JpegBitWriter writer(length);
    ScanDecoder decoder(coder, *models, writer);
    advanced::Cursor sideCursor(side);
    std::uint64_t entries = 0;
    std::uint32_t restartIndex = 0;
    for (std::uint64_t mcu = 0; mcu < mcus; ++mcu) {
        if (mcu % kJpegTickMcus == 0) advanced::callTick(tick);
        for (const ScanLayout::Part& part : layout.parts)
            for (std::uint32_t b = 0; b < part.blocks; ++b) decoder.block(part);
        bool last = false;
        if (!intervalEnds(mcu, mcus, frame.restartInterval, last)) continue;
        // The two fixed bytes of a side entry must be present before the varint.
        if (sideCursor.remaining() < 2) throw std::runtime_error(kTruncatedStreamMessage);
        const std::uint32_t padding = readByte(sideCursor);
        const std::uint32_t paddingBits = readByte(sideCursor);
        const std::uint64_t markerBytes = readVarint(sideCursor);
        if (markerBytes > kMaxJpegRestartMarkerBytes) throw Unsupported("JPEG: Restartmarker zu lang");
        const std::uint8_t* marker = takeBytes(sideCursor, markerBytes);
        // The padding count must equal the bits still missing to the byte boundary and its value
        // must fit: with 3 bits left, values 0..7 are accepted.
        if (padding != writer.bitsToByte() || paddingBits >= (1u << padding))
            throw Unsupported("JPEG: Paddingrezept ungueltig");
        writer.putBits(paddingBits, padding);
        if (last) {
            if (markerBytes != 0) throw Unsupported("JPEG: unerwarteter Schlussmarker");
        } else {
            // A restart marker needs at least one 0xFF and the code for this restart index modulo
            // 8.
            if (markerBytes < 2 || marker[markerBytes - 1] != kRestartCode + (restartIndex % 8))
                throw Unsupported("JPEG: Restartrezept");
            for (std::uint64_t i = 0; i + 1 < markerBytes; ++i)
                if (marker[i] != 0xFF) throw Unsupported("JPEG: Markerfuellbyte");
            writer.putRaw(std::span<const std::uint8_t>(marker, markerBytes));
            ++restartIndex;
        }
        ++entries;
    }
    // After all MCUs the payload, the side stream and the three counts must all come out exact.
    coder.finish();
    expectCursorEnd(sideCursor);
    if (writer.size() != length || decoder.symbols != symbolCount || entries != entryCount)
        throw Unsupported("JPEG: Rekonstruktionszaehler");
    return writer.finish();
}

}  // namespace oxa::format

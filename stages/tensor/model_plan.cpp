// The layout and type tables, the bounded header reader, and the GGUF and
// safetensors header parsers behind planModelFile.
#include "stages/tensor/model_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <streambuf>
#include <system_error>

#include "base/archive_names.h"
#include "platform/files.h"

namespace oxa::llm {

namespace {

// Each row places one layout at its id in kLayouts; the four numbers are bytes, elementsPerBlock,
// mantissaBits and exponentBits, so f32 reads as 4 bytes per element with 23 mantissa and 8
// exponent bits.
struct LayoutRow {
    std::uint32_t id;
    TensorLayout layout;
};

// Ids 11 to 15 are unassigned; the table is indexed by id.
constexpr std::array<LayoutRow, 21> kLayoutRows{{
    {0, {1, 1, 0, 0}},       // raw
    {1, {4, 1, 23, 8}},      // f32
    {2, {2, 1, 10, 5}},      // f16
    {3, {2, 1, 7, 8}},       // bf16
    {4, {8, 1, 52, 11}},     // f64
    {5, {2, 1, 0, 0}},       // int16
    {6, {4, 1, 0, 0}},       // int32
    {7, {8, 1, 0, 0}},       // int64
    {8, {1, 1, 0, 0}},       // int8
    {9, {1, 1, 3, 4}},       // fp8E4M3
    {10, {1, 1, 2, 5}},      // fp8E5M2
    {16, {34, 32, 0, 0}},    // q8_0
    {17, {18, 32, 0, 0}},    // q4_0
    {18, {20, 32, 0, 0}},    // q4_1
    {19, {22, 32, 0, 0}},    // q5_0
    {20, {24, 32, 0, 0}},    // q5_1
    {21, {84, 256, 0, 0}},   // q2_K
    {22, {110, 256, 0, 0}},  // q3_K
    {23, {144, 256, 0, 0}},  // q4_K
    {24, {176, 256, 0, 0}},  // q5_K
    {25, {210, 256, 0, 0}},  // q6_K
}};

// Builds a 26-slot table (kLastTensorLayoutId + 1) indexed by id. Slots 11 to 15 keep the default
// TensorLayout, but tensorLayout refuses those ids, so these slots are never handed out.
constexpr std::array<TensorLayout, kLastTensorLayoutId + 1> makeLayoutTable() {
    std::array<TensorLayout, kLastTensorLayoutId + 1> table{};
    for (const LayoutRow& row : kLayoutRows) table[row.id] = row.layout;
    return table;
}
// Computed at compile time, so lookups are a plain array index.
constexpr std::array<TensorLayout, kLastTensorLayoutId + 1> kLayouts = makeLayoutTable();

// Every float layout is sign + exponent + mantissa in its element bytes.
constexpr bool floatWidthsAddUp() {
    // Worked check: f32 gives 1 + 8 + 23 = 32 = 8 × 4 and fp8E4M3 gives 1 + 4 + 3 = 8 = 8 × 1.
    // Integer and block rows have exponentBits 0 and are skipped.
    for (const LayoutRow& row : kLayoutRows) {
        const TensorLayout& l = row.layout;
        if (l.exponentBits != 0 && 1 + l.exponentBits + l.mantissaBits != 8 * l.bytes) return false;
    }
    return true;
}
// A float row whose widths do not add up stops compilation rather than reaching a coder.
static_assert(floatWidthsAddUp());

// Maps a GGML type number to a layout id; numbers absent from kGgmlRows come out as raw through
// ggmlTypeLayout.
struct GgmlRow {
    std::uint32_t ggmlType;
    TensorLayoutId layout;
};

constexpr std::array<GgmlRow, 18> kGgmlRows{{
    {0, TensorLayoutId::f32},
    {1, TensorLayoutId::f16},
    {2, TensorLayoutId::q4_0},
    {3, TensorLayoutId::q4_1},
    {6, TensorLayoutId::q5_0},
    {7, TensorLayoutId::q5_1},
    {8, TensorLayoutId::q8_0},
    {10, TensorLayoutId::q2_K},
    {11, TensorLayoutId::q3_K},
    {12, TensorLayoutId::q4_K},
    {13, TensorLayoutId::q5_K},
    {14, TensorLayoutId::q6_K},
    {24, TensorLayoutId::int8},
    {25, TensorLayoutId::int16},
    {26, TensorLayoutId::int32},
    {27, TensorLayoutId::int64},
    {28, TensorLayoutId::f64},
    {30, TensorLayoutId::bf16},
}};

// fp8Only rows yield their layout only when the caller allows FP8; otherwise safetensorsLayout
// gives raw. Unsigned and BOOL names share the signed layout of equal width, since a layout
// records only widths.
struct DtypeRow {
    std::string_view dtype;
    TensorLayoutId layout;
    bool fp8Only;
};

constexpr std::array<DtypeRow, 21> kDtypeRows{{
    {"F32", TensorLayoutId::f32, false},          {"F16", TensorLayoutId::f16, false},
    {"BF16", TensorLayoutId::bf16, false},        {"F64", TensorLayoutId::f64, false},
    {"I16", TensorLayoutId::int16, false},        {"U16", TensorLayoutId::int16, false},
    {"I32", TensorLayoutId::int32, false},        {"U32", TensorLayoutId::int32, false},
    {"I64", TensorLayoutId::int64, false},        {"U64", TensorLayoutId::int64, false},
    {"I8", TensorLayoutId::int8, false},          {"U8", TensorLayoutId::int8, false},
    {"BOOL", TensorLayoutId::int8, false},        {"F8_E4M3", TensorLayoutId::fp8E4M3, true},
    {"F8_E4M3FN", TensorLayoutId::fp8E4M3, true}, {"F8_E4M3FNUZ", TensorLayoutId::fp8E4M3, true},
    {"F8_E5M2", TensorLayoutId::fp8E5M2, true},   {"F8_E5M2FNUZ", TensorLayoutId::fp8E5M2, true},
    {"F8_E8M0", TensorLayoutId::int8, true},      {"E8M0", TensorLayoutId::int8, true},
    {"UE8", TensorLayoutId::int8, true},
}};

}  // namespace

// Known ids are 0..10 and 16..25: for example 12 fails the second clause and 26 fails the first.
bool isKnownTensorLayout(std::uint32_t id) noexcept {
    return id <= kLastTensorLayoutId && (id < 11 || id >= kFirstBlockLayoutId);
}

const TensorLayout& tensorLayout(std::uint32_t id) {
    if (!isKnownTensorLayout(id)) throw Unsupported(kUnknownLayoutMessage);
    return kLayouts[id];
}

// Linear search with exact, case-sensitive comparison, so "f32" matches nothing and gives raw.
// "F8_E4M3" gives fp8E4M3 with allowFp8 set and raw without it.
TensorLayoutId safetensorsLayout(std::string_view dtype, bool allowFp8) {
    for (const DtypeRow& row : kDtypeRows) {
        if (row.dtype == dtype) return row.fp8Only && !allowFp8 ? TensorLayoutId::raw : row.layout;
    }
    return TensorLayoutId::raw;
}

TensorLayoutId ggmlTypeLayout(std::uint32_t ggmlType) noexcept {
    for (const GgmlRow& row : kGgmlRows) {
        if (row.ggmlType == ggmlType) return row.layout;
    }
    return TensorLayoutId::raw;
}

// __builtin_mul_overflow stores the wrapped product and reports overflow; the wrapped value is
// discarded by throwing instead.
std::uint64_t checkedMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) throw Unsupported(kProductOverflowMessage);
    return product;
}

// Also throws for a value that is not an object, so callers may pass any member without checking
// its type first.
const JsonValue& requiredMember(const JsonValue& value, const std::string& name) {
    if (value.type == JsonValue::object) {
        const auto found = value.members.find(name);
        if (found != value.members.end()) return found->second;
    }
    throw Unsupported("Safetensors-Pflichtfeld fehlt");
}

// The text is the number as the JSON reader kept it. A leading '-' is refused up front; any other
// non-digit makes c - '0' either negative, which the unsigned cast turns huge, or above 9.
std::uint64_t toUnsigned(const JsonValue& value) {
    if (value.type != JsonValue::number || value.text.empty() || value.text[0] == '-') {
        throw Unsupported("Tensorwert ist keine vorzeichenlose Ganzzahl");
    }
    std::uint64_t result = 0;
    for (const char c : value.text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > 9) throw Unsupported("Tensorwert ist keine vorzeichenlose Ganzzahl");
        // Worked: "123" runs 0×10+1 = 1, 1×10+2 = 12, 12×10+3 = 123. "18446744073709551616"
        // overflows on its last step and throws.
        if (__builtin_mul_overflow(result, std::uint64_t{10}, &result) ||
            __builtin_add_overflow(result, digit, &result)) {
            throw Unsupported("Tensor-Ganzzahlueberlauf");
        }
    }
    return result;
}

// ---- header reader -------------------------------------------------------------

HeaderReader::HeaderReader(std::istream& in, const Tick& t, std::uint64_t fileSize)
    : stream(in), tick(t), limit(std::min(fileSize, kMaxModelHeaderBytes)) {}

// The limit check comes before any byte is read, so a request crossing limit reads nothing. The
// position > limit guard keeps limit - position from wrapping. A short read is a runtime_error,
// not an Unsupported, so planModelFile passes it on instead of declining.
void HeaderReader::read(void* data, std::uint64_t n) {
    advanced::callTick(tick);
    if (position > limit || limit - position < n) throw Unsupported(kHeaderLimitMessage);
    if (n != 0) {
        stream.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
        if (!stream || static_cast<std::uint64_t>(stream.gcount()) != n) {
            throw std::runtime_error(kHeaderUnreadableMessage);
        }
    }
    position += n;
}

// n must be at most 8, the size of the zeroed buffer. Byte i is shifted by 8×i, so the bytes 01 02
// give 0x0201.
std::uint64_t HeaderReader::readUnsigned(unsigned n) {
    std::uint8_t bytes[8] = {};
    read(bytes, n);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

// Same bound as read, checked before seeking, so a skip never moves the stream past limit. Unlike
// read, the tick comes after the move.
void HeaderReader::skip(std::uint64_t n) {
    if (position > limit || limit - position < n) throw Unsupported("Modellheader-Sprung ausserhalb Limit");
    // n <= limit <= 32 MiB, so it fits the stream offset.
    stream.seekg(static_cast<std::streamoff>(n), std::ios_base::cur);
    if (!stream) throw std::runtime_error(kHeaderSeekMessage);
    position += n;
    advanced::callTick(tick);
}

// ---- GGUF ------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kGgufMagic = 0x46554747;  // "GGUF" little-endian
// GGUF value type numbers: a string is an 8-byte length plus bytes, an array is a 4-byte element
// type, an 8-byte count and the elements, and uint32 is the only type accepted for the alignment
// key.
constexpr std::uint32_t kGgufStringType = 8;
constexpr std::uint32_t kGgufArrayType = 9;
constexpr std::uint32_t kGgufUint32Type = 4;
// The one metadata key that is read instead of skipped; its value replaces kDefaultGgufAlignment.
constexpr char kAlignmentKey[] = "general.alignment";

// Fixed sizes of the value types 0..12; the string and array types have none.
constexpr std::array<std::uint64_t, kMaxGgufValueType + 1> kGgufValueBytes = {1, 1, 2, 2, 4, 4, 4,
                                                                              1, 0, 0, 8, 8, 8};

// A GGUF string length, bounded by the largest allowed and by the header
// bytes left behind the length.
std::uint64_t readGgufStringLength(HeaderReader& reader, std::uint64_t maxBytes) {
    // Bounding the length by left() as well as maxBytes keeps the string allocated by
    // readGgufString within the bytes the header can still supply, never above 32 MiB.
    const std::uint64_t length = reader.readUnsigned(8);
    if (length > maxBytes || length > reader.left()) throw Unsupported("GGUF-Zeichenfolge zu gross");
    return length;
}

std::string readGgufString(HeaderReader& reader, std::uint64_t maxBytes) {
    std::string text(readGgufStringLength(reader, maxBytes), '\0');
    reader.read(text.data(), text.size());
    return text;
}

// relativeOffset counts from the aligned data start. typed is set when info.length came from the
// layout; untyped tensors get their length later from the gap to the next offset.
struct GgufDescriptor {
    TensorInfo info;
    std::uint64_t relativeOffset = 0;
    bool typed = false;
};

}  // namespace

// Top-level values come at depth 0 and string elements of an array at depth 1, so arrays of arrays
// are refused by the element-type check and never recurse.
void skipGgufValue(HeaderReader& reader, std::uint32_t type, std::uint32_t depth) {
    if (type > kMaxGgufValueType || depth > kMaxGgufValueDepth) {
        throw Unsupported("GGUF-Metadatentyp unbekannt/verschachtelt");
    }
    if (type == kGgufStringType) {
        reader.skip(reader.readUnsigned(8));
        return;
    }
    if (type == kGgufArrayType) {
        // Worked: 1000 elements of type 4 (4 bytes each) are skipped as one 4000-byte seek; a
        // count whose product overflows is refused by checkedMultiply.
        const auto elementType = static_cast<std::uint32_t>(reader.readUnsigned(4));
        const std::uint64_t count = reader.readUnsigned(8);
        if (elementType > kMaxGgufValueType || elementType == kGgufArrayType ||
            count > kMaxGgufArrayElements) {
            throw Unsupported("GGUF-Arraygrenze");
        }
        if (elementType == kGgufStringType) {
            // String elements have individual lengths, so each is skipped on its own, and each
            // skip ticks and checks the limit.
            for (std::uint64_t i = 0; i < count; ++i) skipGgufValue(reader, kGgufStringType, depth + 1);
            return;
        }
        reader.skip(checkedMultiply(count, kGgufValueBytes[elementType]));
        return;
    }
    // Types 0..7 and 10..12 have fixed sizes; skip enforces the header limit.
    reader.skip(kGgufValueBytes[type]);
}

Plan parseGguf(std::istream& in, std::uint64_t fileSize, const Tick& tick) {
    HeaderReader reader(in, tick, fileSize);
    // The magic is compared as a little-endian 4-byte value, matching readUnsigned.
    if (reader.readUnsigned(4) != kGgufMagic) throw Unsupported("GGUF-Kennung");
    const std::uint64_t version = reader.readUnsigned(4);
    if (version != 2 && version != 3) throw Unsupported("Nur Little-Endian-GGUF v2/v3 unterstuetzt");
    const std::uint64_t tensorCount = reader.readUnsigned(8);
    const std::uint64_t metadataCount = reader.readUnsigned(8);
    // Both counts are bounded before either loop runs, so a forged count cannot make the loops run
    // long or the descriptor vector grow large.
    if (tensorCount > kMaxGgufTensors || metadataCount > kMaxGgufMetadataEntries) {
        throw Unsupported("GGUF-Tensor-/Metadatenlimit");
    }

    std::uint64_t alignment = kDefaultGgufAlignment;
    std::set<std::string> keys;
    for (std::uint64_t i = 0; i < metadataCount; ++i) {
        std::string key = readGgufString(reader, kMaxGgufKeyBytes);
        // The set holds every key read so far; a repeated key refuses the file even when both
        // values would be skipped.
        if (!keys.insert(key).second) throw Unsupported("Doppelter GGUF-Metadatenschluessel");
        const auto type = static_cast<std::uint32_t>(reader.readUnsigned(4));
        if (key == kAlignmentKey) {
            if (type != kGgufUint32Type) throw Unsupported("GGUF-Alignmenttyp");
            const std::uint64_t value = reader.readUnsigned(4);
            // value & (value - 1) is zero only for powers of two: 32 & 31 = 0 passes, 48 & 47 = 32
            // fails.
            if (value == 0 || value > kMaxGgufAlignment || (value & (value - 1)) != 0) {
                throw Unsupported("GGUF-Alignmentgrenze");
            }
            alignment = value;
        } else {
            skipGgufValue(reader, type, 0);
        }
    }
    // Frees the key set before the tensor pass; keys are not needed after the metadata.
    keys.clear();

    Plan plan;
    plan.formatName = "GGUF";
    plan.fileSize = fileSize;
    std::vector<GgufDescriptor> descriptors;
    std::set<std::string> names;
    for (std::uint64_t i = 0; i < tensorCount; ++i) {
        advanced::callTick(tick);
        GgufDescriptor descriptor;
        TensorInfo& info = descriptor.info;
        info.name = readGgufString(reader, kMaxGgufTensorNameBytes);
        // Names must be non-empty and unique across all descriptors.
        if (info.name.empty() || !names.insert(info.name).second)
            throw Unsupported("GGUF-Tensorname leer/doppelt");
        const std::uint64_t dimensionCount = reader.readUnsigned(4);
        if (dimensionCount < 1 || dimensionCount > kMaxGgufDimensions)
            throw Unsupported("GGUF-Dimensionszahl");
        std::uint64_t firstDimension = 0;
        std::uint64_t elements = 1;
        for (std::uint64_t d = 0; d < dimensionCount; ++d) {
            const std::uint64_t dimension = reader.readUnsigned(8);
            // Every dimension must be at least 1, so GGUF tensors are never empty; elements is the
            // checked product of all dimensions.
            if (dimension < 1 || dimension > kMaxGgufDimension) throw Unsupported("GGUF-Dimension");
            if (d == 0) firstDimension = dimension;
            elements = checkedMultiply(elements, dimension);
        }
        const auto ggmlType = static_cast<std::uint32_t>(reader.readUnsigned(4));
        // An unmapped GGML type gives layout 0; its length stays 0 until the gap to the next
        // offset supplies it.
        info.layout = static_cast<std::uint32_t>(ggmlTypeLayout(ggmlType));
        info.typeName = "GGML_" + std::to_string(ggmlType);
        descriptor.relativeOffset = reader.readUnsigned(8);
        // Offsets must be multiples of the alignment, either the default or the one from the
        // metadata.
        if (descriptor.relativeOffset % alignment != 0)
            throw Unsupported("GGUF-Tensoroffset nicht ausgerichtet");
        if (info.layout != 0) {
            const TensorLayout& layout = tensorLayout(info.layout);
            // Worked for q4_0 (32 elements, 18 bytes per block): 4096 × 4096 = 16777216 elements,
            // / 32 = 524288 blocks, × 18 = 9437184 bytes.
            if (firstDimension % layout.elementsPerBlock != 0 || elements % layout.elementsPerBlock != 0) {
                throw Unsupported("GGUF-Quantblock unvollstaendig");
            }
            info.length = checkedMultiply(elements / layout.elementsPerBlock, layout.bytes);
            descriptor.typed = true;
            ++plan.typedTensorCount;
        }
        descriptors.push_back(std::move(descriptor));
    }
    names.clear();

    // The unpadded end of the descriptors; tensor offsets use alignedStart instead.
    plan.dataStart = reader.position;
    // position <= 32 MiB and alignment <= 1 MiB: no overflow.
    const std::uint64_t alignedStart = (reader.position + alignment - 1) / alignment * alignment;
    // Worked: position 1000 with alignment 32 rounds to (1031 / 32) × 32 = 1024, which must not
    // lie past the file end.
    if (alignedStart > fileSize) throw Unsupported("GGUF-Datenbeginn ausserhalb Datei");

    // Equal offsets keep descriptor order, so the same header always gives the
    // same plan or the same refusal.
    std::stable_sort(
        descriptors.begin(), descriptors.end(),
        [](const GgufDescriptor& a, const GgufDescriptor& b) { return a.relativeOffset < b.relativeOffset; });
    // Cannot wrap, because alignedStart <= fileSize was just checked.
    const std::uint64_t dataArea = fileSize - alignedStart;
    plan.tensors.reserve(descriptors.size());
    // Each tensor may extend up to the next offset in sorted order, the last up to the end of the
    // file. With offsets 0 and 64 in a 100-byte area, the bounds are [0,64) and [64,100).
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        GgufDescriptor& descriptor = descriptors[i];
        const std::uint64_t begin = descriptor.relativeOffset;
        const std::uint64_t end = i + 1 < descriptors.size() ? descriptors[i + 1].relativeOffset : dataArea;
        if (begin > dataArea) throw Unsupported("GGUF-Tensoroffset ausserhalb Datei");
        if (end < begin || end > dataArea) throw Unsupported("GGUF-Tensorgrenzen");
        // An untyped tensor takes its whole gap. A typed one must fit within it, so two equal
        // offsets with a typed first tensor of non-zero length are refused as overlapping.
        if (!descriptor.typed) {
            descriptor.info.length = end - begin;
        } else if (descriptor.info.length > end - begin) {
            throw Unsupported("GGUF-Tensoren ueberlappen");
        }
        // Converted to an absolute file position.
        descriptor.info.offset = alignedStart + begin;
        plan.tensors.push_back(std::move(descriptor.info));
    }
    return plan;
}

// ---- safetensors -----------------------------------------------------------------

Plan parseSafetensors(std::istream& in, std::uint64_t fileSize, const Tick& tick, bool allowFp8) {
    advanced::callTick(tick);
    HeaderReader reader(in, tick, fileSize);
    // limit is min(fileSize, 32 MiB), so this refuses files below 8 bytes and keeps fileSize - 8
    // below from wrapping.
    if (reader.limit < 8) throw Unsupported(kHeaderLimitMessage);
    const std::uint64_t headerBytes = reader.readUnsigned(8);
    // With headerBytes <= kMaxModelHeaderBytes - 8 and <= fileSize - 8, the 8 + headerBytes bytes
    // always fit in limit, so the read below never hits the limit check.
    if (headerBytes < kMinSafetensorsHeaderBytes || headerBytes > kMaxSafetensorsHeaderBytes ||
        headerBytes > fileSize - 8) {
        throw Unsupported("Safetensors-Headerlaenge");
    }
    std::string header(headerBytes, '\0');
    reader.read(header.data(), header.size());
    // headerBytes >= 2, so header[0] exists; a first byte other than '{' is refused before any
    // parsing.
    if (header[0] != '{') throw Unsupported("Safetensors-JSON-Kennung");

    JsonValue root;
    {
        // Scoped so the reader, which views header, ends before header is released.
        JsonReader json(header, tick);
        root = json.parseDocument();
    }
    // Releases the header text; root holds everything still needed.
    std::string().swap(header);
    // The member count includes __metadata__.
    if (root.type != JsonValue::object || root.members.size() > kMaxSafetensorsMembers) {
        throw Unsupported("Safetensors-Tensorlimit");
    }

    Plan plan;
    plan.formatName = "Safetensors";
    plan.fileSize = fileSize;
    // Cannot exceed fileSize given the length check, so dataBytes does not wrap.
    plan.dataStart = 8 + headerBytes;
    const std::uint64_t dataBytes = fileSize - plan.dataStart;
    // std::map iterates members in byte-wise key order, not in file order.
    for (const auto& [name, member] : root.members) {
        advanced::callTick(tick);
        if (name == "__metadata__") {
            // __metadata__ must be an object of string values; it yields no tensor.
            if (member.type != JsonValue::object) throw Unsupported("Safetensors-Metadatenobjekt");
            for (const auto& [key, value] : member.members) {
                if (value.type != JsonValue::string) {
                    throw Unsupported("Safetensors-Metadatenwert ist keine Zeichenfolge");
                }
            }
            continue;
        }
        const JsonValue& dtype = requiredMember(member, "dtype");
        const JsonValue& shape = requiredMember(member, "shape");
        const JsonValue& offsets = requiredMember(member, "data_offsets");
        // The three required members plus size() == 3 mean no extra keys; requiredMember has
        // already made sure member is an object.
        if (member.members.size() != 3 || dtype.type != JsonValue::string || shape.type != JsonValue::array ||
            shape.items.size() > kMaxSafetensorsShapeEntries || offsets.type != JsonValue::array ||
            offsets.items.size() != 2) {
            throw Unsupported("Safetensors-Tensordeskriptor");
        }
        const std::uint64_t begin = toUnsigned(offsets.items[0]);
        const std::uint64_t end = toUnsigned(offsets.items[1]);
        // Offsets are relative to dataStart and must lie within the data bytes.
        if (end < begin || end > dataBytes) throw Unsupported("Safetensors-Datenoffset");
        // Every entry is read; a 0 anywhere makes the tensor empty, whatever
        // the other entries multiply to.
        std::vector<std::uint64_t> dimensions;
        dimensions.reserve(shape.items.size());
        for (const JsonValue& entry : shape.items) dimensions.push_back(toUnsigned(entry));
        std::uint64_t elements = 1;
        // An empty shape [] leaves elements at 1, a single element.
        if (std::find(dimensions.begin(), dimensions.end(), 0) != dimensions.end()) {
            elements = 0;
        } else {
            for (const std::uint64_t dimension : dimensions) elements = checkedMultiply(elements, dimension);
        }

        // Unknown dtypes, and FP8 names without allowFp8, give raw, whose byte length is not
        // checked against the shape.
        const auto layout = static_cast<std::uint32_t>(safetensorsLayout(dtype.text, allowFp8));
        if (layout != 0) {
            // Worked: F16 with shape [3, 4] gives 12 × 2 = 24, which must equal end - begin
            // exactly.
            if (checkedMultiply(elements, tensorLayout(layout).bytes) != end - begin) {
                throw Unsupported("Safetensors-Tensorlaenge stimmt nicht");
            }
            ++plan.typedTensorCount;
        }
        // Zero-length tensors are counted but not listed, so they take no part in the contiguity
        // check below.
        if (begin < end)
            plan.tensors.push_back({plan.dataStart + begin, end - begin, layout, name, dtype.text});
    }

    // After the sort, each tensor must start where the previous one ended, the first at dataStart.
    // With dataStart 100, [100,124) followed by [124,…) passes, and a start at 130 is refused.
    std::stable_sort(plan.tensors.begin(), plan.tensors.end(),
                     [](const TensorInfo& a, const TensorInfo& b) { return a.offset < b.offset; });
    std::uint64_t position = plan.dataStart;
    for (const TensorInfo& tensor : plan.tensors) {
        if (tensor.offset != position) throw Unsupported("Safetensors-Ueberlappung oder Datenluecke");
        position += tensor.length;
    }
    // Also without any tensor of non-zero length: no data byte may follow the
    // header unindexed.
    if (position != fileSize) throw Unsupported("Safetensors-Puffer unvollstaendig indiziert");
    return plan;
}

// ---- recognition -------------------------------------------------------------------

namespace {

// An unbuffered input stream over an opened descriptor: reads take exactly
// the bytes asked for (nothing ahead, so no tensor byte is ever read) and
// seeks move the descriptor.
class DescriptorStreamBuffer : public std::streambuf {
  public:
    // fd_ is borrowed; this class never closes it.
    explicit DescriptorStreamBuffer(int fd) : fd_(fd) {}

  protected:
    // Supplies exactly one byte through one_ for peeking. setg leaves it unconsumed, and the next
    // read takes it from the get area first.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const std::streamsize got = readSome(&one_, 1);
        if (got != 1) return traits_type::eof();
        setg(&one_, &one_, &one_ + 1);
        return traits_type::to_int_type(one_);
    }

    // First drains a byte pending from underflow, then reads straight into the caller's buffer
    // until n bytes, end of file or error. A short count makes the istream set failbit, which
    // HeaderReader::read reports.
    std::streamsize xsgetn(char* data, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n && gptr() < egptr()) {
            data[done++] = *gptr();
            gbump(1);
        }
        while (done < n) {
            const std::streamsize got = readSome(data + done, n - done);
            if (got <= 0) break;
            done += got;
        }
        return done;
    }

    // For a relative seek the descriptor is already past any unconsumed buffered byte, so that
    // byte is subtracted: one peeked byte and +10 moves the descriptor by 9. The get area is
    // dropped either way.
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode) override {
        if (way == std::ios_base::cur) offset -= egptr() - gptr();
        setg(nullptr, nullptr, nullptr);
        const int whence = way == std::ios_base::beg   ? SEEK_SET
                           : way == std::ios_base::cur ? SEEK_CUR
                                                       : SEEK_END;
        const off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
        // A failed lseek returns position -1, which makes the stream's seekg fail.
        if (result < 0) return pos_type(off_type(-1));
        return pos_type(static_cast<off_type>(result));
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

  private:
    // Retries reads interrupted by a signal; returns 0 at end of file and -1 on any other error.
    std::streamsize readSome(char* data, std::streamsize n) {
        for (;;) {
            const ssize_t got = ::read(fd_, data, static_cast<std::size_t>(n));
            if (got >= 0) return got;
            if (errno != EINTR) return -1;
        }
    }

    int fd_;
    char one_ = 0;
};


}  // namespace

// Any failure to open the path as a regular file is a runtime_error, not a declined plan.
Plan planModelFile(const std::filesystem::path& file, std::uint64_t size, const Tick& tick, bool allowFp8) {
    platform::OpenedFileStatus status;
    std::error_code error;
    const platform::FileDescriptor fd =
        platform::openRegularFileForReading(file, platform::FinalLink::refuse, status, error);
    if (!fd) throw std::runtime_error(kSourceUnreadableMessage);
    return planModelFile(fd.get(), file, size, tick, allowFp8);
}

Plan planModelFile(int fd, const std::filesystem::path& file, std::uint64_t size, const Tick& tick,
                   bool allowFp8) {
    // The caller's descriptor may sit anywhere, and both parsers expect offset 0.
    if (::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error(kHeaderSeekMessage);
    DescriptorStreamBuffer buffer(fd);
    std::istream in(&buffer);

    // A file shorter than 4 bytes leaves the zeros in magic, and the stream's flags record the
    // short read.
    char magic[4] = {};
    in.read(magic, sizeof magic);
    if (size < kMinModelFileBytes) return {};
    // Clears the end-of-file and fail flags a short magic read may have set; seekg would fail on a
    // failed stream.
    in.clear();
    in.seekg(0, std::ios_base::beg);
    if (!in) throw std::runtime_error(kHeaderSeekMessage);

    try {
        // The magic wins over the name, so a file named ".gguf" without it is tried as
        // safetensors.
        if (std::string_view(magic, 4) == "GGUF") return parseGguf(in, size, tick);
        const std::string extension = lowerPathExtension(file);
        if (extension == ".gguf" || extension == ".safetensors")
            return parseSafetensors(in, size, tick, allowFp8);
    } catch (const Unsupported&) {
        return {};
    }
    // Files with any other extension and no GGUF magic are declined.
    return {};
}

}  // namespace oxa::llm

// The layout and type tables, the bounded header reader, and the GGUF and
// safetensors header parsers behind planModelFile.
#include "stages/tensor/model_plan.h"

#include <array>

namespace oxa::llm {

namespace {

struct LayoutRow {
    std::uint32_t id;
    TensorLayout layout;
};

// Ids 11 to 15 are unassigned; the table is indexed by id.
constexpr std::array<LayoutRow, 21> kLayoutRows{{
    {0, {1, 1, 0, 0}},      // raw
    {1, {4, 1, 23, 8}},     // f32
    {2, {2, 1, 10, 5}},     // f16
    {3, {2, 1, 7, 8}},      // bf16
    {4, {8, 1, 52, 11}},    // f64
    {5, {2, 1, 0, 0}},      // int16
    {6, {4, 1, 0, 0}},      // int32
    {7, {8, 1, 0, 0}},      // int64
    {8, {1, 1, 0, 0}},      // int8
    {9, {1, 1, 3, 4}},      // fp8E4M3
    {10, {1, 1, 2, 5}},     // fp8E5M2
    {16, {34, 32, 0, 0}},   // q8_0
    {17, {18, 32, 0, 0}},   // q4_0
    {18, {20, 32, 0, 0}},   // q4_1
    {19, {22, 32, 0, 0}},   // q5_0
    {20, {24, 32, 0, 0}},   // q5_1
    {21, {84, 256, 0, 0}},  // q2_K
    {22, {110, 256, 0, 0}}, // q3_K
    {23, {144, 256, 0, 0}}, // q4_K
    {24, {176, 256, 0, 0}}, // q5_K
    {25, {210, 256, 0, 0}}, // q6_K
}};

constexpr std::array<TensorLayout, kLastTensorLayoutId + 1> makeLayoutTable() {
    std::array<TensorLayout, kLastTensorLayoutId + 1> table{};
    for (const LayoutRow& row : kLayoutRows) table[row.id] = row.layout;
    return table;
}
constexpr std::array<TensorLayout, kLastTensorLayoutId + 1> kLayouts = makeLayoutTable();

// Every float layout is sign + exponent + mantissa in its element bytes.
constexpr bool floatWidthsAddUp() {
    for (const LayoutRow& row : kLayoutRows) {
        const TensorLayout& l = row.layout;
        if (l.exponentBits != 0 && 1 + l.exponentBits + l.mantissaBits != 8 * l.bytes) return false;
    }
    return true;
}
static_assert(floatWidthsAddUp());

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

struct DtypeRow {
    std::string_view dtype;
    TensorLayoutId layout;
    bool fp8Only;
};

constexpr std::array<DtypeRow, 21> kDtypeRows{{
    {"F32", TensorLayoutId::f32, false},
    {"F16", TensorLayoutId::f16, false},
    {"BF16", TensorLayoutId::bf16, false},
    {"F64", TensorLayoutId::f64, false},
    {"I16", TensorLayoutId::int16, false},
    {"U16", TensorLayoutId::int16, false},
    {"I32", TensorLayoutId::int32, false},
    {"U32", TensorLayoutId::int32, false},
    {"I64", TensorLayoutId::int64, false},
    {"U64", TensorLayoutId::int64, false},
    {"I8", TensorLayoutId::int8, false},
    {"U8", TensorLayoutId::int8, false},
    {"BOOL", TensorLayoutId::int8, false},
    {"F8_E4M3", TensorLayoutId::fp8E4M3, true},
    {"F8_E4M3FN", TensorLayoutId::fp8E4M3, true},
    {"F8_E4M3FNUZ", TensorLayoutId::fp8E4M3, true},
    {"F8_E5M2", TensorLayoutId::fp8E5M2, true},
    {"F8_E5M2FNUZ", TensorLayoutId::fp8E5M2, true},
    {"F8_E8M0", TensorLayoutId::int8, true},
    {"E8M0", TensorLayoutId::int8, true},
    {"UE8", TensorLayoutId::int8, true},
}};

}  // namespace

bool isKnownTensorLayout(std::uint32_t id) noexcept {
    return id <= kLastTensorLayoutId && (id < 11 || id >= kFirstBlockLayoutId);
}

const TensorLayout& tensorLayout(std::uint32_t id) {
    if (!isKnownTensorLayout(id)) throw Unsupported(kUnknownLayoutMessage);
    return kLayouts[id];
}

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

std::uint64_t checkedMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) throw Unsupported("Tensor-Dimensionsprodukt laeuft ueber");
    return product;
}

}  // namespace oxa::llm

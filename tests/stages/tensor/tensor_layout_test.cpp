// The layout table, the safetensors dtype table and the GGML type table, each
// checked row by row against the written tables, and the unknown ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stages/tensor/model_plan.h"
#include "support/error_message.h"

namespace oxa::llm {
namespace {

// One expected row of the layout table: the id and the four fields that tensorLayout must return
// for it.
struct LayoutCase {
    std::uint32_t id;
    // For ids 16 and up, bytes counts one block of elementsPerBlock elements. For example, id 16
    // is 34 bytes per 32 elements. Rows with no exponent bits also carry no mantissa bits here.
    std::uint32_t bytes, elementsPerBlock, mantissaBits, exponentBits;
};

TEST(TensorLayoutTable, EveryRowAsWritten) {
    const std::vector<LayoutCase> rows = {
        {0, 1, 1, 0, 0},      {1, 4, 1, 23, 8},     {2, 2, 1, 10, 5},     {3, 2, 1, 7, 8},
        {4, 8, 1, 52, 11},    {5, 2, 1, 0, 0},      {6, 4, 1, 0, 0},      {7, 8, 1, 0, 0},
        {8, 1, 1, 0, 0},      {9, 1, 1, 3, 4},      {10, 1, 1, 2, 5},     {16, 34, 32, 0, 0},
        {17, 18, 32, 0, 0},   {18, 20, 32, 0, 0},   {19, 22, 32, 0, 0},   {20, 24, 32, 0, 0},
        {21, 84, 256, 0, 0},  {22, 110, 256, 0, 0}, {23, 144, 256, 0, 0}, {24, 176, 256, 0, 0},
        {25, 210, 256, 0, 0},
    };
    for (const LayoutCase& row : rows) {
        // The trace puts the id into any failed expectation, so one bad row is named without
        // stopping the loop.
        SCOPED_TRACE(row.id);
        const TensorLayout& layout = tensorLayout(row.id);
        EXPECT_EQ(layout.bytes, row.bytes);
        EXPECT_EQ(layout.elementsPerBlock, row.elementsPerBlock);
        EXPECT_EQ(layout.mantissaBits, row.mantissaBits);
        EXPECT_EQ(layout.exponentBits, row.exponentBits);
        // isFloat is expected to follow exponentBits alone. Id 5, with zero exponent bits, must
        // not count as a float, while id 9, with 4 exponent bits, must.
        EXPECT_EQ(layout.isFloat(), row.exponentBits != 0);
        EXPECT_TRUE(isKnownTensorLayout(row.id));
    }
    // The named id must reach the same 144-byte row that the numeric table gives.
    EXPECT_EQ(tensorLayout(TensorLayoutId::q4_K).bytes, 144u);
}

TEST(TensorLayoutTable, UnassignedIdsAreRefused) {
    // These are the gap between ids 10 and 16, the first id past the table, and the largest 32-bit
    // value.
    for (std::uint32_t id : {11u, 12u, 13u, 14u, 15u, 26u, 255u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(isKnownTensorLayout(id));
        // An unknown id must throw Unsupported with exactly this message instead of returning a
        // row.
        EXPECT_EQ(test::messageOf<Unsupported>([&] { tensorLayout(id); }), "Unbekannte Tensor-Layoutkennung");
    }
}

TEST(TensorLayoutTable, SafetensorsDtypes) {
    struct Row {
        std::string dtype;
        // The layout expected with the FP8 switch off and on. The switch is the second argument of
        // safetensorsLayout.
        TensorLayoutId withoutFp8, withFp8;
    };
    using L = TensorLayoutId;
    // Names match exactly: lowercase, a trailing space, empty and unlisted names all fall to raw.
    // FP8 names leave raw only with the switch on, and the E8M0 names then become int8. Each
    // unsigned name shares the signed layout of its width.
    const std::vector<Row> rows = {
        {"F32", L::f32, L::f32},           {"F16", L::f16, L::f16},
        {"BF16", L::bf16, L::bf16},        {"F64", L::f64, L::f64},
        {"I16", L::int16, L::int16},       {"U16", L::int16, L::int16},
        {"I32", L::int32, L::int32},       {"U32", L::int32, L::int32},
        {"I64", L::int64, L::int64},       {"U64", L::int64, L::int64},
        {"I8", L::int8, L::int8},          {"U8", L::int8, L::int8},
        {"BOOL", L::int8, L::int8},        {"F8_E4M3", L::raw, L::fp8E4M3},
        {"F8_E4M3FN", L::raw, L::fp8E4M3}, {"F8_E4M3FNUZ", L::raw, L::fp8E4M3},
        {"F8_E5M2", L::raw, L::fp8E5M2},   {"F8_E5M2FNUZ", L::raw, L::fp8E5M2},
        {"F8_E8M0", L::raw, L::int8},      {"E8M0", L::raw, L::int8},
        {"UE8", L::raw, L::int8},          {"f32", L::raw, L::raw},
        {"F32 ", L::raw, L::raw},          {"", L::raw, L::raw},
        {"C64", L::raw, L::raw},           {"F8", L::raw, L::raw},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dtype);
        EXPECT_EQ(safetensorsLayout(row.dtype, false), row.withoutFp8);
        EXPECT_EQ(safetensorsLayout(row.dtype, true), row.withFp8);
    }
}

TEST(TensorLayoutTable, GgmlTypes) {
    using L = TensorLayoutId;
    const std::vector<std::pair<std::uint32_t, L>> typed = {
        {0, L::f32},   {1, L::f16},    {2, L::q4_0},   {3, L::q4_1},   {6, L::q5_0},  {7, L::q5_1},
        {8, L::q8_0},  {10, L::q2_K},  {11, L::q3_K},  {12, L::q4_K},  {13, L::q5_K}, {14, L::q6_K},
        {24, L::int8}, {25, L::int16}, {26, L::int32}, {27, L::int64}, {28, L::f64},  {30, L::bf16},
    };
    // Every type number below 64 is checked. Any number absent from the typed list must map to
    // raw, so gaps such as 4, 5 and 9 are covered as well.
    for (std::uint32_t type = 0; type < 64; ++type) {
        L expected = L::raw;
        // Each number appears once in the typed list, so at most one entry matches.
        for (const auto& [number, layout] : typed) {
            if (number == type) expected = layout;
        }
        SCOPED_TRACE(type);
        EXPECT_EQ(ggmlTypeLayout(type), expected);
    }
    EXPECT_EQ(ggmlTypeLayout(0xFFFFFFFFu), L::raw);
}

// checkedMultiply must return the exact product while it fits in 64 bits, and throw Unsupported
// once it does not.
TEST(TensorLayoutTable, CheckedMultiply) {
    EXPECT_EQ(checkedMultiply(0, UINT64_MAX), 0u);
    EXPECT_EQ(checkedMultiply(UINT64_MAX, 1), UINT64_MAX);
    // 2^32 times 2^32-1 is 2^64-2^32, which still fits.
    EXPECT_EQ(checkedMultiply(std::uint64_t{1} << 32, 0xFFFFFFFFu), 0xFFFFFFFF00000000u);
    // 2^32 squared is 2^64, one past UINT64_MAX, so it must throw.
    EXPECT_EQ(
        test::messageOf<Unsupported>([] { checkedMultiply(std::uint64_t{1} << 32, std::uint64_t{1} << 32); }),
        "Tensor-Dimensionsprodukt laeuft ueber");
}

}  // namespace
}  // namespace oxa::llm

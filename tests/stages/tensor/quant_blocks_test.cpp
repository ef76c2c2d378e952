// Quantised blocks: the field table, the channels of mode 4 and mode 6, the
// Q4_K prediction and scale packing, and the rebuilding checks of both modes
// in their order.
#include "stages/tensor/quant_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "stages/tensor/tensor_record.h"
#include "stages/tensor/tensor_stream_bytes.h"
#include "stages/tensor/tensor_weights.h"
#include "support/error_message.h"

namespace oxa::llm {
namespace {

using test::kindAndMessageOf;
using test::messageOf;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kQuantLayouts[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// For each layout the fields are walked in table order. Each field must start where the previous
// one ended, and every f16 field must take exactly two bytes. The sizes must add up to the
// layout's block size, so the table covers a block with no gap and no overlap. A three-block chunk
// coded in quantFields mode must then give the paired channel count.
TEST(QuantBlocks, FieldsTileEveryBlockAndGiveTheirChannelCounts) {
    // Each pair is a layout id and the number of channels that buildTransform gives for it in
    // quantFields mode.
    const std::pair<std::uint32_t, std::size_t> counts[] = {{16, 4}, {17, 4}, {18, 7}, {19, 5}, {20, 8},
                                                            {21, 8}, {22, 6}, {23, 8}, {24, 9}, {25, 6}};
    for (const auto& [layout, count] : counts) {
        SCOPED_TRACE(layout);
        std::uint32_t offset = 0;
        for (const QuantField& field : quantBlockFields(layout)) {
            EXPECT_EQ(field.offset, offset);
            if (field.kind == QuantFieldKind::f16) {
                EXPECT_EQ(field.size, 2u);
            }
            offset += field.size;
        }
        EXPECT_EQ(offset, tensorLayout(layout).bytes);
        // Three blocks rather than one, so the channel count is checked on a chunk of more than
        // one block.
        const Bytes chunk = test::blockWeights(layout, 3, layout);
        EXPECT_EQ(buildTransform(chunk, layout, TensorMode::quantFields, {}).size(), count);
    }
    // Ids outside the table must throw Unsupported with this message rather than give an empty
    // field list.
    for (const std::uint32_t layout : {0u, 1u, 2u, 8u, 10u})
        EXPECT_EQ(messageOf<Unsupported>([&] { quantBlockFields(layout); }),
                  "Quantlayout nicht unterstuetzt");
}

// A single layout-25 block is split into six channels of the sizes listed below. The first two
// channels hold one unpacked value per element.
TEST(QuantBlocks, QuantFieldsOfOneQ6KBlock) {
    const Bytes chunk = test::blockWeights(25, 1, 3);
    const TensorChannels channels = buildTransform(chunk, 25, TensorMode::quantFields, {});
    std::vector<std::size_t> sizes;
    for (const auto& channel : channels) sizes.push_back(channel.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 16, 1, 1, 2}));
    // Each value fits four bits in channel 0 and two bits in channel 1: the channels store single
    // values, not packed bytes.
    for (const auto v : channels[0]) EXPECT_LT(v, 16);
    for (const auto v : channels[1]) EXPECT_LT(v, 4);
    // Low nibble first, then high nibble; 2-bit values from the lowest.
    EXPECT_EQ(channels[0][0], chunk[0] & 15);
    EXPECT_EQ(channels[0][1], chunk[0] >> 4);
    // Index 2 reads bits 4 and 5 of block byte 128. So index 0 is bits 0 and 1 of that byte, and
    // the 2-bit values start at byte 128.
    EXPECT_EQ(channels[1][2], (chunk[128] >> 4) & 3);
    // Putting the six channels back must give the block byte for byte.
    EXPECT_EQ(reconstructTensorBlock(channels, chunk.size(), 25, TensorMode::quantFields), chunk);
}

// The expected values follow floor((mn*dmin + sc*d/2) / (sc*d)), with d and dmin counted so that
// 1.0 is 1,024. That is mn*dmin/(sc*d) rounded half up, then capped at 15. For example, d 1.0,
// dmin 1.0, sc 10 and mn 24 give (24,576 + 5,120) / 10,240, which is 2.
TEST(QuantBlocks, PredictQuantValue) {
    // 25 x 1,024 + 5,120 over 10,240 rounds down to 3.
    EXPECT_EQ(predictQuantValue(0x3C00, 0x3C00, 10, 25), 3);
    EXPECT_EQ(predictQuantValue(0x3C00, 0x3C00, 10, 24), 2);  // 29,696 / 10,240
    EXPECT_EQ(predictQuantValue(0x3C00, 0x3C00, 1, 63), 15);  // 63 capped
    EXPECT_EQ(predictQuantValue(0x3C00, 0x4000, 10, 25), 5);  // dmin 2.0: 51,200 + 5,120 over 10,240
    EXPECT_EQ(predictQuantValue(0x4000, 0x3C00, 10, 25), 1);  // d 2.0: 25,600 + 10,240 over 20,480
    EXPECT_EQ(predictQuantValue(0x3C00, 0x0000, 10, 25), 0);  // dmin 0
    EXPECT_EQ(predictQuantValue(0x0001, 0x0001, 1, 1), 1);    // subnormals: 1 / 1
    const struct {
        const char* what;
        std::uint16_t d, dmin;
        std::uint32_t sc, mn;
    } undefined[] = {
        {"d zero", 0x0000, 0x3C00, 10, 25},     {"d minus zero", 0x8000, 0x3C00, 10, 25},
        {"d negative", 0xBC00, 0x3C00, 10, 25}, {"dmin negative", 0x3C00, 0xBC00, 10, 25},
        {"d infinite", 0x7C00, 0x3C00, 10, 25}, {"dmin not a number", 0x3C00, 0x7E00, 10, 25},
        {"scale zero", 0x3C00, 0x3C00, 0, 25},
    };
    // Each of these inputs (zero, negative, infinite or not-a-number scales, or a sub-block scale
    // of 0) must yield 8, the middle of the 0 to 15 range.
    for (const auto& c : undefined) EXPECT_EQ(predictQuantValue(c.d, c.dmin, c.sc, c.mn), 8) << c.what;
}

// 200 random 12-byte scale areas are unpacked into eight scales and eight mins, each below 64.
// Packing them again must rebuild the same 12 bytes, so unpacking loses no bit for any input.
TEST(QuantBlocks, Q4KScalesPackAndUnpack) {
    test::WeightSource source(12);
    for (int round = 0; round < 200; ++round) {
        std::uint8_t q[12];
        for (auto& b : q) b = source.byte();
        std::array<std::uint8_t, 8> sc{}, mn{};
        unpackQ4KScales(q, sc, mn);
        for (int i = 0; i < 8; ++i) {
            EXPECT_LT(sc[i], 64);
            EXPECT_LT(mn[i], 64);
        }
        const auto packed = packQ4KScales(sc, mn);
        EXPECT_TRUE(std::equal(packed.begin(), packed.end(), q));
    }
    std::array<std::uint8_t, 8> sc{1, 2, 3, 4, 5, 6, 7, 8}, mn{};
    // With every min zero and every scale below 16, byte 7 of the packing comes out 0.
    EXPECT_EQ(packQ4KScales(sc, mn)[4 + 3], 0);
    // 64 needs a seventh bit, so packing refuses it instead of dropping the bit.
    sc[5] = 64;
    EXPECT_EQ(messageOf<Unsupported>([&] { packQ4KScales(sc, mn); }), "Q4_K-Skalenwert");
    sc[5] = 63;
    // A min that does not fit six bits is refused with the same message as a scale.
    mn[7] = 200;
    EXPECT_EQ(messageOf<Unsupported>([&] { packQ4KScales(sc, mn); }), "Q4_K-Skalenwert");
}

// One Q8_0 block with the given quants and scale.
Bytes q8Block(std::uint16_t d, std::int8_t quant) {
    // The block is a two-byte little-endian scale followed by 32 copies of the quant, 34 bytes in
    // all. A negative quant is stored as its two's-complement byte, so -40 becomes 0xD8.
    Bytes block;
    appendLE(block, d, 2);
    block.insert(block.end(), 32, static_cast<std::uint8_t>(quant));
    return block;
}

// Each block's group comes from the mean magnitude of its quants, with the cuts between 7 and 8,
// 19 and 20, and 39 and 40. Tags take two bits per block, with the first block in the lowest bits:
// groups 0,0,1,1 pack to 0b01010000.
TEST(QuantBlocks, Q8ContextGroupsAndTags) {
    // Mean magnitudes 0, 7, 8, 19, 20, 39, 40, 128 (all -128): groups 0,0,1,1,2,2,3,3.
    const std::int8_t quants[] = {0, 7, 8, -19, 20, 39, -40, -128};
    Bytes chunk;
    for (const auto q : quants) {
        const Bytes block = q8Block(0x2C00, q);
        chunk.insert(chunk.end(), block.begin(), block.end());
    }
    // 16 is the Q8_0 layout id, as in the other Q8_0 tests here.
    const TensorChannels channels = encodeQuantContexts(chunk, 16, {});
    ASSERT_EQ(channels.size(), kQ8ContextChannels);
    EXPECT_EQ(channels[4], (Bytes{0b01010000, 0b11111010}));
    // Each group channel holds two blocks of 32 quant bytes and nothing more, so the scales are
    // not stored in the group channels.
    for (int group = 0; group < 4; ++group) EXPECT_EQ(channels[5 + group].size(), 64u) << group;
    Bytes group3(32, 0xD8);  // -40, then -128
    group3.insert(group3.end(), 32, 0x80);
    EXPECT_EQ(channels[8], group3);
    EXPECT_EQ(decodeQuantContexts(channels, chunk.size(), 16), chunk);

    // A magnitude sum that rounds: 31 quants of 8 and one of 7 give (255 + 16) >> 5 = 8.
    Bytes rounding = q8Block(0x2C00, 8);
    // Byte 2 is the block's first quant, after the two scale bytes. Plain 255 >> 5 would give 7
    // and group 0. The added 16 rounds the mean to 8, which gives group 1.
    rounding[2] = 7;
    EXPECT_EQ(encodeQuantContexts(rounding, 16, {})[4], Bytes{0b01});
}

// Five blocks need ten tag bits, which take two bytes and leave the high six bits of the second
// byte unused. Those bits must be written as zero, and decoding refuses each of them when set.
TEST(QuantBlocks, Q8TagPaddingOfFiveBlocks) {
    const Bytes chunk = test::blockWeights(16, 5, 4);
    TensorChannels channels = encodeQuantContexts(chunk, 16, {});
    ASSERT_EQ(channels[4].size(), 2u);
    EXPECT_EQ(channels[4][1] >> 2, 0);  // the high 6 bits of the second byte
    EXPECT_EQ(decodeQuantContexts(channels, chunk.size(), 16), chunk);
    for (unsigned bit = 2; bit < 8; ++bit) {
        TensorChannels bad = channels;
        bad[4][1] |= static_cast<std::uint8_t>(1u << bit);
        EXPECT_EQ(messageOf<Unsupported>([&] { decodeQuantContexts(bad, chunk.size(), 16); }),
                  "Q8-Kontextpadding");
    }
}

// Q4_K blocks whose d is 0 or negative, or with a sub-block scale of 0,
// predict 8 there and still come back whole.
TEST(QuantBlocks, Q4KBlocksWithUndefinedPredictions) {
    // Four layout-23 blocks of 144 bytes each. In each block, d is at byte 0, dmin at byte 2, the
    // packed scales start at byte 4, and the quant nibbles start at byte 16.
    Bytes chunk = test::blockWeights(23, 4, 8);
    storeLE(chunk.data(), 0x0000, 2);                // block 0: d = 0
    storeLE(chunk.data() + 144, 0xB800, 2);          // block 1: d = -0.5
    // Clearing the low six bits of the first scale byte sets sub-block 0's scale to 0 and keeps
    // the two high bits.
    chunk[2 * 144 + 4] &= 0xC0;                      // block 2: sub-block 0 scale 0
    storeLE(chunk.data() + 3 * 144 + 2, 0x8400, 2);  // block 3: dmin negative
    const TensorChannels channels = encodeQuantContexts(chunk, 23, {});
    ASSERT_EQ(channels.size(), kQ4KContextChannels);
    // Channel 8 holds eight bytes per block, and channel 10 one residual symbol per element, 256
    // per block.
    EXPECT_EQ(channels[8].size(), 32u);
    EXPECT_EQ(channels[10].size(), 4u * 256);
    // Block 0 sub-block 0 value k: residual symbol of v against 8.
    for (int k = 0; k < 32; ++k) {
        const unsigned v = chunk[16 + k] & 15;
        // Residuals are taken mod 16 and then folded: 0 to 7 map to the even symbols 0 to 14, and
        // 8 to 15 map to the odd symbols 15 down to 1. For example, v 5 gives r 13 and symbol 5,
        // and v 9 gives r 1 and symbol 2.
        const unsigned r = (v - 8) & 15;
        EXPECT_EQ(channels[10][k], r < 8 ? 2 * r : 31 - 2 * r) << k;
    }
    EXPECT_EQ(decodeQuantContexts(channels, chunk.size(), 23), chunk);
    // The same chunk must also come back whole through a full tensor record, not only through the
    // context coder.
    const Bytes record = encodeTensorBlock(chunk, 23, false, {}, true);
    EXPECT_EQ(decodeTensorRecord(record, chunk.size(), {}, true, false), chunk);
}

// 1,048,464 / 144 is 7,281 whole blocks. Channel 10 alone takes 7,281 × 256 = 1,863,936 bytes,
// which puts the total between 1,900,000 and 2u << 20 (2,097,152): nearly twice the raw chunk.
TEST(QuantBlocks, ModeSixOfAFullQ4KChunkHoldsAbout1Point9MiB) {
    const Bytes chunk = test::blockWeights(23, 1048464 / 144, 9);
    const TensorChannels channels = encodeQuantContexts(chunk, 23, {});
    std::size_t total = 0;
    for (const auto& c : channels) total += c.size();
    EXPECT_GT(total, 1900000u);
    EXPECT_LT(total, 2u << 20);
    EXPECT_EQ(decodeQuantContexts(channels, chunk.size(), 23), chunk);
}

// ---- rebuilding checks -----------------------------------------------------------------

// One row per message, in the order of the checks; each row goes through
// the record decoder (mode 4 or 6 with coded channels) where that reaches
// it, and otherwise calls the coder directly.
TEST(QuantBlocks, MutationTable) {
    // Q8_0 uses 301 blocks, an odd count, so its tag channel has padding: 602 bits fill 75 bytes
    // plus two bits of a 76th.
    const Bytes q40 = test::blockWeights(17, 300, 1);
    const Bytes q8 = test::blockWeights(16, 301, 1);
    const Bytes q4k = test::blockWeights(23, 400, 1);
    const TensorChannels fields40 = buildTransform(q40, 17, TensorMode::quantFields, {});
    const TensorChannels fieldsQ4k = buildTransform(q4k, 23, TensorMode::quantFields, {});
    const TensorChannels q8Contexts = encodeQuantContexts(q8, 16, {});
    const TensorChannels q4kContexts = encodeQuantContexts(q4k, 23, {});
    // coded wraps the channels in a record with the given mode and layout, so most rows reach
    // their check through decodeTensorRecord.
    const auto coded = [](std::uint8_t mode, std::uint8_t layout, const TensorChannels& channels) {
        return test::recordOf(mode, layout, encodeChannels(channels, true, {}, true));
    };
    // The three helpers take the channels by value. Each row therefore breaks its own copy and
    // leaves the shared channels intact for the round trips at the end.
    const auto truncated = [](TensorChannels c, std::size_t size) {
        c.resize(size);
        return c;
    };
    const auto with = [](TensorChannels c, std::size_t index, std::size_t at, std::uint8_t value) {
        c[index][at] = value;
        return c;
    };
    const auto resized = [](TensorChannels c, std::size_t index, std::size_t size) {
        c[index].resize(size);
        return c;
    };
    struct Row {
        const char* what;
        std::function<void()> run;
        std::string message;
    };
    // 4,000 zero bytes sent as one channel for layout 1, which mode 4 refuses.
    const Bytes f32(4000, 0);
    const Row rows[] = {
        {"mode 4 of F32", [&] { decodeTensorRecord(coded(4, 1, {f32}), f32.size(), {}, true, false); },
         "Quantlayout nicht unterstuetzt"},
        {"Q4_0: no nibble channel",
         [&] { decodeTensorRecord(coded(4, 17, truncated(fields40, 3)), q40.size(), {}, true, false); },
         "Tensor-Feld fehlt"},
        {"Q4_K: second scale with two channels",
         [&] { decodeTensorRecord(coded(4, 23, truncated(fieldsQ4k, 5)), q4k.size(), {}, true, false); },
         "Tensor-Skalenfelder fehlen"},
        {"Q4_0: nibble channel one value short",
         [&] {
             // Each Q4_0 block has 32 nibble values, so one value short means 300 × 32 − 1.
             decodeTensorRecord(coded(4, 17, resized(fields40, 3, 300 * 32 - 1)), q40.size(), {}, true,
                                false);
         },
         "Tensor-Quantfeldlaenge"},
        {"Q4_0: nibble value 16",
         [&] { decodeTensorRecord(coded(4, 17, with(fields40, 3, 77, 16)), q40.size(), {}, true, false); },
         "Tensor-Quantwertbereich"},
        {"Q4_K: scale bytes one short",
         [&] {
             // Each Q4_K block has 12 packed scale bytes.
             decodeTensorRecord(coded(4, 23, resized(fieldsQ4k, 6, 400 * 12 - 1)), q4k.size(), {}, true,
                                false);
         },
         "Tensor-Recordfeldlaenge"},
        {"Q4_0: an extra channel",
         [&] {
             TensorChannels c = fields40;
             c.push_back(Bytes(10, 0));
             decodeTensorRecord(coded(4, 17, c), q40.size(), {}, true, false);
         },
         "Ueberzaehlige Tensorfelder"},
        {"contexts of Q4_0", [&] { encodeQuantContexts(q40, 17, {}); }, "Quantkontext-Layout"},
        {"mode 6 of Q4_0", [&] { decodeTensorRecord(coded(6, 17, fields40), q40.size(), {}, true, false); },
         "Quantkontext-Rekonstruktion"},
        {"Q8_0 with ten channels",
         [&] {
             TensorChannels c = q8Contexts;
             c.push_back(Bytes(5, 0));
             decodeTensorRecord(coded(6, 16, c), q8.size(), {}, true, false);
         },
         "Quantkontext-Kanalzahl"},
        {"Q8_0: tags one byte short",
         [&] { decodeTensorRecord(coded(6, 16, resized(q8Contexts, 4, 75)), q8.size(), {}, true, false); },
         "Q8-Kontexttags"},
        {"Q8_0: tag padding",
         [&] {
             TensorChannels c = q8Contexts;
             c[4].back() |= 0x40;  // 301 blocks: bits 2 to 7 of the last byte unused
             decodeTensorRecord(coded(6, 16, c), q8.size(), {}, true, false);
         },
         "Q8-Kontextpadding"},
        {"Q8_0: a block moved to another group",
         [&] {
             TensorChannels c = q8Contexts;
             // The first block's tag moves to the next group, and that group's channel is emptied,
             // so the group is too short for its tagged blocks.
             const unsigned group = c[4][0] & 3;
             c[4][0] = static_cast<std::uint8_t>((c[4][0] & ~3u) | ((group + 1) % 4));
             c[5 + (group + 1) % 4].clear();  // the target group holds nothing
             decodeTensorRecord(coded(6, 16, c), q8.size(), {}, true, false);
         },
         "Q8-Gruppenlaenge"},
        {"Q8_0: a group with a spare block",
         [&] {
             TensorChannels c = q8Contexts;
             // 32 bytes are one extra block's quants with no tag pointing at them.
             c[5].insert(c[5].end(), 32, 0);
             decodeTensorRecord(coded(6, 16, c), q8.size(), {}, true, false);
         },
         "Q8-Gruppenrest"},
        {"Q4_K: residuals one short",
         [&] {
             // One residual per element, 256 per Q4_K block.
             decodeTensorRecord(coded(6, 23, resized(q4kContexts, 10, 400 * 256 - 1)), q4k.size(), {}, true,
                                false);
         },
         "Q4_K-Kontextlaengen"},
        {"Q4_K: sub-block minimum 64",
         [&] { decodeTensorRecord(coded(6, 23, with(q4kContexts, 9, 13, 64)), q4k.size(), {}, true, false); },
         "Q4_K-Skalenwert"},
        {"Q4_K: residual 16",
         [&] {
             decodeTensorRecord(coded(6, 23, with(q4kContexts, 10, 3000, 16)), q4k.size(), {}, true, false);
         },
         "Q4_K-Restwert"},
    };
    // Each row must throw Unsupported with exactly its message. kindAndMessageOf puts the kind in
    // front of the message.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(kindAndMessageOf(row.run), "Unsupported: " + row.message);
    }
    // The unbroken channels read back through the same records.
    EXPECT_EQ(decodeTensorRecord(coded(4, 17, fields40), q40.size(), {}, true, false), q40);
    EXPECT_EQ(decodeTensorRecord(coded(4, 23, fieldsQ4k), q4k.size(), {}, true, false), q4k);
    EXPECT_EQ(decodeTensorRecord(coded(6, 16, q8Contexts), q8.size(), {}, true, false), q8);
    EXPECT_EQ(decodeTensorRecord(coded(6, 23, q4kContexts), q4k.size(), {}, true, false), q4k);
}

// Of two bad Q4_K blocks the first decides: its scales are checked before
// its residuals, and both before the next block's.
TEST(QuantBlocks, Q4KFirstBadBlockDecides) {
    // broken writes a scale of 64 into byte 2 of one block's eight bytes in channel 8, and a
    // residual of 16 at element 100 of another block. (1,1) puts both faults in one block, (1,2)
    // puts the scale fault first, and (2,1) puts the residual fault first.
    const Bytes q4k = test::blockWeights(23, 4, 2);
    const TensorChannels good = encodeQuantContexts(q4k, 23, {});
    const auto broken = [&](std::size_t scaleBlock, std::size_t residualBlock) {
        TensorChannels c = good;
        c[8][scaleBlock * 8 + 2] = 64;
        c[10][residualBlock * 256 + 100] = 16;
        return messageOf<Unsupported>([&] { decodeQuantContexts(c, q4k.size(), 23); });
    };
    EXPECT_EQ(broken(1, 1), "Q4_K-Skalenwert");
    EXPECT_EQ(broken(1, 2), "Q4_K-Skalenwert");
    EXPECT_EQ(broken(2, 1), "Q4_K-Restwert");
}

// Block counts 1, 3 and 77 are run for every quantised layout. joinQuantFields must invert
// buildTransform without a record around it.
TEST(QuantBlocks, EveryQuantLayoutThroughModeFourAtOddCounts) {
    for (const std::uint32_t layout : kQuantLayouts) {
        for (const std::size_t blocks : {1u, 3u, 77u}) {
            SCOPED_TRACE(std::to_string(layout) + " x " + std::to_string(blocks));
            const Bytes chunk = test::blockWeights(layout, blocks, layout + blocks);
            const TensorChannels channels = buildTransform(chunk, layout, TensorMode::quantFields, {});
            EXPECT_EQ(joinQuantFields(channels, chunk.size(), layout), chunk);
        }
    }
}

}  // namespace
}  // namespace oxa::llm

// Tensor records: every layout through every mode its conditions allow, at
// one element or block, an odd count and a full chunk, with the switches on
// and off; the encoder's choice; the worked examples of the modes; and the
// reader's checks in their order.
#include "stages/tensor/tensor_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/records.h"
#include "stages/tensor/quant_blocks.h"
#include "stages/tensor/tensor_stream_bytes.h"
#include "stages/tensor/tensor_weights.h"
#include "support/error_message.h"
#include "support/pool_context.h"

namespace oxa::llm {
namespace {

using test::kindAndMessageOf;
using test::messageOf;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kAllLayouts[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

std::uint8_t modeByte(TensorMode mode) { return static_cast<std::uint8_t>(mode); }

// The modes the encoder tries for a layout, in its order.
std::vector<TensorMode> allowedModes(std::uint32_t layout, bool intensive, bool extended) {
    const TensorLayout& info = tensorLayout(layout);
    std::vector<TensorMode> modes{TensorMode::identity};
    if (info.isFloat()) modes.push_back(TensorMode::floatFields);
    if (layout >= 16) modes.push_back(TensorMode::quantFields);
    if (info.bytes >= 2 && info.bytes <= 8 && (intensive || !info.isFloat()))
        modes.push_back(TensorMode::bytePlanes);
    if (extended && info.isFloat()) modes.push_back(TensorMode::symbolFloat);
    if (extended && (layout == 16 || layout == 23)) modes.push_back(TensorMode::quantContexts);
    return modes;
}

std::uint64_t fullChunkBytes(std::uint32_t layout) {
    const std::uint64_t bytes = tensorLayout(layout).bytes;
    return kMaxTensorChunkBytes - kMaxTensorChunkBytes % bytes;
}

struct SizeCase {
    const char* what;
    std::size_t units;       // elements; 0: a full chunk
    std::size_t blockUnits;  // blocks of the block layouts; 0: a full chunk
};
// The odd count of blocks is smaller: 0x1235 blocks of the K layouts (84 to
// 210 bytes each) filled 37 to 93 percent of a chunk and so ran the full
// case over again.
constexpr SizeCase kSizes[] = {{"one", 1, 1}, {"odd", 0x1235, 0x235}, {"full", 0, 0}};
constexpr SizeCase kSmallSizes[] = {{"one", 1, 1}, {"odd", 37, 37}};

Bytes chunkOf(std::uint32_t layout, const SizeCase& size, std::uint64_t seed) {
    const std::uint64_t unitBytes = tensorLayout(layout).bytes;
    const std::uint64_t units = layout >= kFirstBlockLayoutId ? size.blockUnits : size.units;
    std::uint64_t bytes = units == 0 ? fullChunkBytes(layout) : units * unitBytes;
    if (bytes > kMaxTensorChunkBytes) bytes = fullChunkBytes(layout) - unitBytes;  // odd, below a chunk
    Bytes chunk = test::layoutWeights(layout, bytes, seed);
    EXPECT_EQ(chunk.size(), bytes);
    return chunk;
}

struct Switches {
    bool intensive;
    bool extended;
    bool parallel32;
};
constexpr Switches kSwitches[] = {
    {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};

std::string traceOf(std::uint32_t layout, const char* size, const Switches& s) {
    return "layout " + std::to_string(layout) + ", " + size + (s.intensive ? ", intensive" : "") +
           (s.extended ? ", extended" : "") + (s.parallel32 ? ", ANS-Parallel32" : "");
}

// count elements drawn from four values of the layout (F32, F16, BF16 or
// I32), so that every channel of every mode codes well below its length and
// a hand-made record stays within raw length + 2.
Bytes fewValues(std::uint32_t layout, std::size_t count, std::uint64_t seed) {
    static constexpr std::uint64_t f32[] = {0x3F800000, 0x3F000000, 0xC0000000, 0x3E800000};
    static constexpr std::uint64_t f16[] = {0x3C00, 0x3800, 0xC000, 0x3400};
    static constexpr std::uint64_t i32[] = {1, 2, 3, 200};
    const std::uint64_t* values = layout == 1 ? f32 : layout == 6 ? i32 : f16;
    const unsigned bytes = tensorLayout(layout).bytes;
    test::WeightSource source(seed);
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t v = values[source.next() % 4];
        if (layout == 3) v = f32[source.next() % 4] >> 16;  // BF16: the top half of F32
        appendLE(out, v, bytes);
    }
    return out;
}

// A record of the channels coded with both switches off.
Bytes codedRecord(std::uint8_t mode, std::uint8_t layout, const TensorChannels& channels) {
    return test::recordOf(mode, layout, encodeChannels(channels, false, {}, false));
}

// Mode 1 keeps the chunk as its one channel whatever the layout, so a full
// chunk takes it once, in the raw layout; the other layouts take it at one
// element or block and at the odd count.
bool takesMode(std::uint32_t layout, const SizeCase& size, TensorMode mode) {
    return size.units != 0 || mode != TensorMode::identity || layout == 0;
}

// Every mode a layout allows rebuilds its chunk, through the channels alone
// and as a record read back at the versions that admit it.
TEST(TensorRecord, EveryLayoutThroughEveryAllowedMode) {
    for (const std::uint32_t layout : kAllLayouts) {
        for (const SizeCase& size : kSizes) {
            const std::vector<TensorMode> allowed = allowedModes(layout, true, true);
            std::vector<TensorMode> modes;
            for (const TensorMode mode : allowed)
                if (takesMode(layout, size, mode)) modes.push_back(mode);
            if (modes.empty()) continue;  // int8: a full chunk would only repeat the raw layout's
            const Bytes chunk = chunkOf(layout, size, layout * 31 + size.units);
            for (const TensorMode mode : modes) {
                SCOPED_TRACE("layout " + std::to_string(layout) + ", " + size.what + ", mode " +
                             std::to_string(modeByte(mode)));
                const TensorChannels channels = buildTransform(chunk, layout, mode, {});
                EXPECT_EQ(reconstructTensorBlock(channels, chunk.size(), layout, mode), chunk);
                const bool versionOneMode = modeByte(mode) <= 4 && layout != 9 && layout != 10;
                for (const bool extended : {false, true}) {
                    if (!extended && !versionOneMode) continue;
                    const Bytes record = test::recordOf(modeByte(mode), static_cast<std::uint8_t>(layout),
                                                        encodeChannels(channels, extended, {}, extended));
                    if (record.size() > chunk.size() + 2) continue;  // longer than the reader admits
                    EXPECT_EQ(decodeTensorRecord(record, chunk.size(), {}, extended, false), chunk);
                    if (versionOneMode && !extended) {
                        EXPECT_EQ(decodeTensorRecord(record, chunk.size(), {}, true, true), chunk);
                    }
                }
            }
        }
    }
}

// One layout per list of modes the encoder tries (raw; the floats; the
// integers; FP8; the block layouts with and without quantised contexts).
// EveryLayoutThroughEveryAllowedMode already codes every layout's full chunk
// in each of its modes; here a full chunk only has to show the choice among
// them at the size where the large-channel coders join the trials.
constexpr std::uint32_t kFullChunkLayouts[] = {0, 1, 6, 9, 16, 17};

bool takesFullChunk(std::uint32_t layout) {
    return std::find(std::begin(kFullChunkLayouts), std::end(kFullChunkLayouts), layout) !=
           std::end(kFullChunkLayouts);
}

// The encoder's record decodes at the version the switches give, uses only
// what that version admits, and is the shortest of mode 0 and the allowed
// candidates, the earlier one winning a tie.
TEST(TensorRecord, EncoderKeepsTheShortestAllowedCandidate) {
    for (const std::uint32_t layout : kAllLayouts) {
        for (const SizeCase& size : kSizes) {
            if (size.units == 0 && !takesFullChunk(layout)) continue;
            const Bytes chunk = chunkOf(layout, size, layout * 17 + size.units + 1);
            for (const Switches& s : kSwitches) {
                if (!s.extended && (layout == 9 || layout == 10)) continue;  // FP8 needs extended methods
                // Full chunks with all switches off and all on; the others at the small sizes.
                if (size.units == 0 && s.intensive != s.extended) continue;
                SCOPED_TRACE(traceOf(layout, size.what, s));
                test::PoolContext flag(nullptr, s.parallel32, false);
                const Bytes record = encodeTensorBlock(chunk, layout, s.intensive, {}, s.extended);
                ASSERT_GE(record.size(), 2u);
                EXPECT_LE(record.size(), chunk.size() + 2);
                EXPECT_EQ(decodeTensorRecord(record, chunk.size(), {}, s.extended, s.parallel32), chunk);
                if (record[0] == 0) {
                    EXPECT_EQ(record[1], 0);
                } else {
                    EXPECT_EQ(record[1], layout);
                    const auto modes = allowedModes(layout, s.intensive, s.extended);
                    EXPECT_NE(std::find(modes.begin(), modes.end(), static_cast<TensorMode>(record[0])),
                              modes.end());
                }
                if (size.units == 0) continue;  // the reference below codes every candidate again
                Bytes best = test::recordOf(0, 0, chunk);
                for (const TensorMode mode : allowedModes(layout, s.intensive, s.extended))
                    tryTransformMode(best, chunk, layout, mode, s.intensive, {}, s.extended);
                EXPECT_EQ(record, best);
            }
        }
    }
}

// A candidate replaces the record kept so far only when it is strictly
// shorter: at equal size the earlier one (an earlier mode, or mode 0) stays.
TEST(TensorRecord, ACandidateOfEqualSizeLeavesTheEarlierRecord) {
    const Bytes chunk = fewValues(1, 1000, 5);
    for (const TensorMode mode : {TensorMode::identity, TensorMode::floatFields, TensorMode::bytePlanes}) {
        SCOPED_TRACE(modeByte(mode));
        const Bytes record = codedRecord(modeByte(mode), 1, buildTransform(chunk, 1, mode, {}));
        ASSERT_LT(record.size(), chunk.size());
        // What the earlier candidate left: a record of the same size.
        const Bytes earlier(record.size(), 0xEE);
        Bytes best = earlier;
        EXPECT_FALSE(tryTransformMode(best, chunk, 1, mode, false, {}, false));
        EXPECT_EQ(best, earlier);
        best = Bytes(record.size() + 1, 0xEE);
        EXPECT_TRUE(tryTransformMode(best, chunk, 1, mode, false, {}, false));
        EXPECT_EQ(best, record);
    }
}

// Without extended methods a record never needs more than version 1.
TEST(TensorRecord, PlainRecordsReadAsVersionOne) {
    for (const std::uint32_t layout : kAllLayouts) {
        if (layout == 9 || layout == 10) continue;
        for (const SizeCase& size : kSmallSizes) {
            SCOPED_TRACE("layout " + std::to_string(layout) + ", " + size.what);
            const Bytes chunk = chunkOf(layout, size, layout + 3);
            for (const bool intensive : {false, true}) {
                test::PoolContext flag(nullptr, true, false);  // the flag alone adds nothing
                const Bytes record = encodeTensorBlock(chunk, layout, intensive, {}, false);
                EXPECT_LE(record[0], 4);
                EXPECT_EQ(decodeTensorRecord(record, chunk.size(), {}, false, false), chunk);
            }
        }
    }
}

TEST(TensorRecord, OneByteLayoutsAndIncompressibleChunks) {
    // Layouts 0 and 8 have only mode 1 beside mode 0.
    EXPECT_EQ(allowedModes(0, true, true), std::vector<TensorMode>{TensorMode::identity});
    const Bytes text = test::layoutWeights(0, 5000, 1);
    const Bytes record = encodeTensorBlock(text, 0, true, {}, true);
    EXPECT_EQ(record[0], modeByte(TensorMode::identity));
    EXPECT_EQ(record[1], 0);

    test::WeightSource source(99);
    Bytes noise(4096);
    for (auto& b : noise) b = source.byte();
    for (const std::uint32_t layout : {0u, 8u}) {
        const Bytes raw = encodeTensorBlock(noise, layout, true, {}, true);
        EXPECT_EQ(raw.size(), noise.size() + 2);
        EXPECT_EQ(raw[0], 0);
        EXPECT_EQ(raw[1], 0);
        EXPECT_EQ(Bytes(raw.begin() + 2, raw.end()), noise);
    }
}

TEST(TensorRecord, FloatFieldsOfOnePointZero) {
    Bytes chunk;
    for (int i = 0; i < 1000; ++i) appendLE(chunk, 0x3F800000, 4);
    const TensorChannels channels = buildTransform(chunk, 1, TensorMode::floatFields, {});
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[0], Bytes(1000, 127));  // exponent, 8 bits each
    EXPECT_EQ(channels[1], Bytes(125, 0));     // sign, 1 bit each
    EXPECT_EQ(channels[2], Bytes(2875, 0));    // mantissa, 23 bits each
}

TEST(TensorRecord, BitFieldPaddingOfThreeBfloat16Elements) {
    const Bytes chunk{0x80, 0xBF, 0x00, 0x3F, 0xC0, 0xC1};  // -1.0, 0.5, -24.0
    const TensorChannels channels = buildTransform(chunk, 3, TensorMode::floatFields, {});
    ASSERT_EQ(channels[1].size(), 1u);
    EXPECT_EQ(channels[1][0], 0b101);  // sign bits of elements 0 and 2, bits 3 to 7 zero
    EXPECT_EQ(reconstructTensorBlock(channels, 6, 3, TensorMode::floatFields), chunk);
    for (unsigned bit = 3; bit < 8; ++bit) {
        TensorChannels bad = channels;
        bad[1][0] |= static_cast<std::uint8_t>(1u << bit);
        EXPECT_EQ(messageOf<Unsupported>([&] { reconstructTensorBlock(bad, 6, 3, TensorMode::floatFields); }),
                  "Tensor-Bitfeldpadding");
    }
    // The same through a record of 3 elements more (a record of 6 raw bytes
    // has no room for a channel stream).
    const Bytes longer = fewValues(3, 1003, 5);
    TensorChannels fields = buildTransform(longer, 3, TensorMode::floatFields, {});
    EXPECT_EQ(decodeTensorRecord(codedRecord(3, 3, fields), longer.size(), {}, false, false), longer);
    fields[1].back() |= 0x08;
    EXPECT_EQ(messageOf<Unsupported>(
                  [&] { decodeTensorRecord(codedRecord(3, 3, fields), longer.size(), {}, false, false); }),
              "Tensor-Bitfeldpadding");
}

TEST(TensorRecord, SymbolFloatChannelCounts) {
    const std::pair<std::uint32_t, std::size_t> counts[] = {{1, 5}, {2, 4}, {3, 3}, {4, 10}, {9, 3}, {10, 3}};
    for (const auto& [layout, count] : counts) {
        SCOPED_TRACE(layout);
        const Bytes chunk = test::layoutWeights(layout, 800, layout);
        const TensorChannels channels = buildTransform(chunk, layout, TensorMode::symbolFloat, {});
        EXPECT_EQ(channels.size(), count);
        EXPECT_EQ(reconstructTensorBlock(channels, chunk.size(), layout, TensorMode::symbolFloat), chunk);
    }
}

TEST(TensorRecord, SymbolFloatPlaneValueRange) {
    // F16 channels: exponent plane, sign bits, mantissa bits 0-7, mantissa bits 8-9.
    const Bytes chunk = test::layoutWeights(2, 2000, 4);
    TensorChannels channels = buildTransform(chunk, 2, TensorMode::symbolFloat, {});
    ASSERT_EQ(channels.size(), 4u);
    for (const auto b : channels[3]) EXPECT_LT(b, 4);
    for (const auto b : channels[0]) EXPECT_LT(b, 32);
    EXPECT_EQ(decodeTensorRecord(codedRecord(5, 2, channels), 2000, {}, true, false), chunk);
    channels[3][5] = 4;
    EXPECT_EQ(messageOf<Unsupported>(
                  [&] { decodeTensorRecord(codedRecord(5, 2, channels), 2000, {}, true, false); }),
              "Symbolfloat-Wertebereich");
}

TEST(TensorRecord, VersionOneRefusesModesFiveAndSixAndFp8) {
    const Bytes f16 = fewValues(2, 1000, 4);
    const Bytes mode5 = codedRecord(5, 2, buildTransform(f16, 2, TensorMode::symbolFloat, {}));
    Bytes q8;  // 200 Q8_0 blocks of one scale and quants -2 to 2
    test::WeightSource source(4);
    for (int b = 0; b < 200; ++b) {
        appendLE(q8, 0x2C00, 2);
        for (int i = 0; i < 32; ++i) q8.push_back(static_cast<std::uint8_t>(source.next() % 5 - 2));
    }
    const Bytes mode6 = codedRecord(6, 16, buildTransform(q8, 16, TensorMode::quantContexts, {}));
    const Bytes fp8 = Bytes(1000, 0x38);
    const Bytes e4m3Identity = codedRecord(1, 9, {fp8});
    const Bytes e5m2Identity = codedRecord(1, 10, {fp8});
    EXPECT_EQ(decodeTensorRecord(mode5, f16.size(), {}, true, false), f16);
    EXPECT_EQ(decodeTensorRecord(mode6, q8.size(), {}, true, false), q8);
    EXPECT_EQ(decodeTensorRecord(e4m3Identity, fp8.size(), {}, true, false), fp8);
    EXPECT_EQ(decodeTensorRecord(e5m2Identity, fp8.size(), {}, true, false), fp8);
    const std::pair<const Bytes*, std::size_t> records[] = {
        {&mode5, f16.size()}, {&mode6, q8.size()}, {&e4m3Identity, fp8.size()}, {&e5m2Identity, fp8.size()}};
    // Pair members, not a structured binding: clang before 16 refuses
    // lambdas that capture one.
    for (const auto& entry : records)
        EXPECT_EQ(
            messageOf<Unsupported>([&] { decodeTensorRecord(*entry.first, entry.second, {}, false, false); }),
            "Tensorrecord-Modus/Layoutversion");
    // Version 3 alone, without version 2, is version 1.
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeTensorRecord(mode5, f16.size(), {}, false, true); }),
              "Tensorrecord-Modus/Layoutversion");
}

// An FP8 chunk that a mode would shorten cannot be coded for a version-1
// stream: the self-check reads it as version 1 and refuses the layout.
TEST(TensorRecord, Fp8WithoutExtendedMethodsFailsTheSelfCheck) {
    const Bytes fp8(4096, 0x38);
    EXPECT_EQ(messageOf<Unsupported>([&] { encodeTensorBlock(fp8, 9, false, {}, false); }),
              "Tensorrecord-Modus/Layoutversion");
    EXPECT_EQ(decodeTensorRecord(encodeTensorBlock(fp8, 9, false, {}, true), 4096, {}, true, false), fp8);
}

// The 32-lane coder is reached by the thread's ANS-Parallel32 flag alone (it
// codes on the processor without a CUDA module); such a record needs
// version 3.
TEST(TensorRecord, CoderFiveThroughTheThreadFlag) {
    // 100,000 one-byte elements whose 64 KiB halves use different symbols:
    // per-segment tables beat one table, and the chunk is too short for the
    // segmented coder.
    test::WeightSource source(21);
    Bytes chunk(100000);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const unsigned v = source.next() % 16;
        chunk[i] = static_cast<std::uint8_t>((v < 8 ? v : v + 8) + (i < 65536 ? 0 : 8));
    }
    Bytes record;
    {
        test::PoolContext flag(nullptr, true, false);
        record = encodeTensorBlock(chunk, 8, false, {}, true);
        const Bytes plain = encodeTensorBlock(chunk, 8, false, {}, false);
        EXPECT_NE(plain[3], 5);  // extended methods off: no coder 5
    }
    ASSERT_EQ(record[0], modeByte(TensorMode::identity));
    ASSERT_EQ(record[2], 1);  // one channel
    EXPECT_EQ(record[3], static_cast<std::uint8_t>(TensorCoderId::ansParallel32));
    EXPECT_EQ(decodeTensorRecord(record, chunk.size(), {}, true, true), chunk);
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeTensorRecord(record, chunk.size(), {}, true, false); }),
              "Tensor-Kanalgrenze");
    const Bytes withoutFlag = encodeTensorBlock(chunk, 8, false, {}, true);
    EXPECT_NE(withoutFlag[3], 5);
    EXPECT_EQ(decodeTensorRecord(withoutFlag, chunk.size(), {}, true, false), chunk);
}

TEST(TensorRecord, TickAndCancelPassThrough) {
    const Bytes chunk = test::layoutWeights(1, 400000, 8);
    int ticks = 0;
    const Bytes record = encodeTensorBlock(
        chunk, 1, true, [&] { ++ticks; }, true);
    // The bit fields tick every 32,768 elements, the channel stream per channel.
    EXPECT_GT(ticks, 10);
    const Tick cancel = [] { throw Cancelled(); };
    EXPECT_THROW(encodeTensorBlock(chunk, 1, true, cancel, true), Cancelled);
    EXPECT_THROW(decodeTensorRecord(record, chunk.size(), cancel, true, false), Cancelled);
}

// ---- failures -----------------------------------------------------------------------

struct FailureCase {
    const char* what;
    std::function<void()> run;
    std::string message;
};

// The encoder's and the channel builders' refusals, in their order.
TEST(TensorRecord, EncoderAndBuilderMessages) {
    const Bytes f32 = test::layoutWeights(1, 64, 1);
    const Bytes i16 = test::layoutWeights(5, 64, 1);
    const Bytes q8 = test::layoutWeights(16, 68, 1);
    const FailureCase cases[] = {
        {"empty chunk", [] { encodeTensorBlock({}, 0, false, {}, false); }, "Tensorblock-Groesse"},
        {"chunk above 1 MiB",
         [] { encodeTensorBlock(Bytes(kMaxTensorChunkBytes + 1, 0), 0, false, {}, false); },
         "Tensorblock-Groesse"},
        {"unknown layout", [&] { encodeTensorBlock(f32, 11, false, {}, false); },
         "Unbekannte Tensor-Layoutkennung"},
        {"F32 chunk of 6 bytes",
         [&] { encodeTensorBlock(Bytes(f32.begin(), f32.begin() + 6), 1, false, {}, false); },
         "Tensorblock-Ausrichtung"},
        {"build: 6 bytes of F32",
         [&] { buildTransform(Bytes(f32.begin(), f32.begin() + 6), 1, TensorMode::identity, {}); },
         "Tensorblock nicht ausgerichtet"},
        {"build: byte planes of Q8_0", [&] { buildTransform(q8, 16, TensorMode::bytePlanes, {}); },
         "Byteplanen-Layoutgrenze"},
        {"build: float fields of I16", [&] { buildTransform(i16, 5, TensorMode::floatFields, {}); },
         "Floatlayout fehlt"},
        {"build: symbol float of I16", [&] { buildTransform(i16, 5, TensorMode::symbolFloat, {}); },
         "Symbolfloat-Layout"},
        {"build: mode 0", [&] { buildTransform(f32, 1, TensorMode::raw, {}); },
         "Tensor-Transformationskennung"},
        {"build: mode 7", [&] { buildTransform(f32, 1, static_cast<TensorMode>(7), {}); },
         "Tensor-Transformationskennung"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(messageOf<Unsupported>(c.run), c.message);
    }
}

// The reader, one row per message in the order of its checks: framing, then
// the channels of each mode, then the bit fields and symbol-float planes.
TEST(TensorRecord, ReaderMutationTable) {
    constexpr std::size_t n = 1001;  // elements; the sign field leaves 7 bits unused
    const Bytes f32 = fewValues(1, n, 2);
    const Bytes f16 = fewValues(2, n, 2);
    const Bytes i32 = fewValues(6, n, 2);
    const TensorChannels fields = buildTransform(f32, 1, TensorMode::floatFields, {});
    const TensorChannels planes = buildTransform(i32, 6, TensorMode::bytePlanes, {});
    const TensorChannels symbols = buildTransform(f16, 2, TensorMode::symbolFloat, {});
    const auto without = [](TensorChannels c, std::size_t i) {
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        return c;
    };
    const auto with = [](TensorChannels c, std::size_t i, std::size_t size) {
        c[i].resize(size);
        return c;
    };
    const auto extra = [](TensorChannels c) {
        c.push_back({0});
        return c;
    };
    struct Row {
        const char* what;
        Bytes record;
        std::uint64_t rawLength;
        std::string message;
    };
    const std::uint64_t f32Bytes = f32.size();
    const std::uint64_t f16Bytes = f16.size();
    const Bytes f32Cut(f32.begin(), f32.end() - 2);
    const Row rows[] = {
        {"raw length 0", test::recordOf(0, 0, {}), 0, "Tensorrecord-Groessen"},
        {"raw length above 1 MiB", test::recordOf(0, 0, Bytes(10, 0)), kMaxTensorChunkBytes + 1,
         "Tensorrecord-Groessen"},
        {"one byte", {0}, 1, "Tensorrecord-Groessen"},
        {"longer than raw length + 2", test::recordOf(0, 0, Bytes(11, 0)), 10, "Tensorrecord-Groessen"},
        {"mode 7", codedRecord(7, 1, {f32}), f32Bytes, "Tensorrecord-Modus/Layoutversion"},
        {"mode 0 with a layout", test::recordOf(0, 1, f32), f32Bytes, "Tensorrecord-Rohlaenge"},
        {"mode 0 too short", test::recordOf(0, 0, Bytes(39, 0)), 40, "Tensorrecord-Rohlaenge"},
        {"layout 11", codedRecord(1, 11, {f32}), f32Bytes, "Unbekannte Tensor-Layoutkennung"},
        {"raw length not whole F32", codedRecord(1, 1, {f32Cut}), f32Cut.size(), "Tensorrecord-Ausrichtung"},
        {"identity: two channels", codedRecord(1, 1, {f32, {}}), f32Bytes, "Tensor-Originalfeld"},
        {"identity: short channel", codedRecord(1, 1, {Bytes(f32.begin(), f32.end() - 4)}), f32Bytes,
         "Tensor-Originalfeld"},
        {"byte planes: three of I32", codedRecord(2, 6, without(planes, 3)), i32.size(),
         "Tensor-Byteplanenzahl"},
        {"byte planes: Q8_0", codedRecord(2, 16, {Bytes(34 * 30, 0)}), 34 * 30, "Tensor-Byteplanenzahl"},
        {"byte planes: short plane", codedRecord(2, 6, with(planes, 2, n - 1)), i32.size(),
         "Tensor-Byteplanenlaenge"},
        {"float fields of I32", codedRecord(3, 6, fields), i32.size(), "Tensor-Floatkennung"},
        {"float fields: two", codedRecord(3, 1, without(fields, 2)), f32Bytes, "Tensor-Floatfeldanzahl"},
        {"float fields: exponent short", codedRecord(3, 1, with(fields, 0, n - 1)), f32Bytes,
         "Tensor-Bitfeldlaenge"},
        {"float fields: sign padding",
         codedRecord(3, 1,
                     [&] {
                         TensorChannels c = fields;
                         c[1].back() |= 0x02;  // beyond element 1,001
                         return c;
                     }()),
         f32Bytes, "Tensor-Bitfeldpadding"},
        {"symbol float of I32", codedRecord(5, 6, symbols), i32.size(), "Symbolfloat-Rekonstruktion"},
        {"symbol float: short exponent plane", codedRecord(5, 2, with(symbols, 0, n - 1)), f16Bytes,
         "Symbolfloat-Kanallaenge"},
        {"symbol float: no second mantissa plane", codedRecord(5, 2, without(symbols, 3)), f16Bytes,
         "Symbolfloat-Kanallaenge"},
        {"symbol float: exponent 32",
         codedRecord(5, 2,
                     [&] {
                         TensorChannels c = symbols;
                         c[0][0] = 32;
                         return c;
                     }()),
         f16Bytes, "Symbolfloat-Wertebereich"},
        {"symbol float: exponent plane only", codedRecord(5, 2, {symbols[0]}), f16Bytes,
         "Symbolfloat-Vorzeichen fehlt"},
        {"symbol float: extra channel", codedRecord(5, 2, extra(symbols)), f16Bytes,
         "Symbolfloat-Zusatzkanaele"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.message != "Tensorrecord-Groessen") {
            ASSERT_LE(row.record.size(), row.rawLength + 2) << "the row breaks the record's frame too";
        }
        EXPECT_EQ(kindAndMessageOf([&] { decodeTensorRecord(row.record, row.rawLength, {}, true, true); }),
                  "Unsupported: " + row.message);
    }
    // The good channels read back, so each row breaks only its own field.
    EXPECT_EQ(decodeTensorRecord(codedRecord(3, 1, fields), f32Bytes, {}, false, false), f32);
    EXPECT_EQ(decodeTensorRecord(codedRecord(2, 6, planes), i32.size(), {}, false, false), i32);
    EXPECT_EQ(decodeTensorRecord(codedRecord(5, 2, symbols), f16Bytes, {}, true, false), f16);
}

// What the reader never reaches because its framing refuses it first.
TEST(TensorRecord, RebuildMessagesOfDirectCalls) {
    EXPECT_EQ(
        messageOf<Unsupported>([] { reconstructTensorBlock({Bytes(6, 0)}, 6, 1, TensorMode::identity); }),
        "Tensor-Rekonstruktionsausrichtung");
    EXPECT_EQ(messageOf<Unsupported>([] { reconstructTensorBlock({}, 8, 1, TensorMode::raw); }),
              "Tensor-Modus");
    EXPECT_EQ(messageOf<Unsupported>([] { reconstructTensorBlock({}, 8, 1, static_cast<TensorMode>(9)); }),
              "Tensor-Modus");
}

TEST(TensorRecord, BitFieldsAndPlanes) {
    // Three 16-bit elements, field of 5 bits from bit 10.
    const Bytes elements{0x00, 0x3C, 0xFF, 0x7B, 0x01, 0x04};  // exponents 15, 30, 1
    const Bytes packed = packBitField(elements, 2, 10, 5, {});
    ASSERT_EQ(packed.size(), 2u);
    // Stream bits: 15 at 0..4, 30 at 5..9, 1 at 10..14.
    EXPECT_EQ(packed[0], static_cast<std::uint8_t>(15 | (30 << 5)));
    EXPECT_EQ(packed[1], static_cast<std::uint8_t>((30 >> 3) | (1 << 2)));
    Bytes target(6, 0);
    unpackBitField(target, packed, 2, 10, 5);
    EXPECT_EQ(target, (Bytes{0x00, 0x3C, 0x00, 0x78, 0x00, 0x04}));
    EXPECT_EQ(messageOf<Unsupported>([&] { unpackBitField(target, Bytes{1}, 2, 10, 5); }),
              "Tensor-Bitfeldlaenge");
    EXPECT_EQ(messageOf<Unsupported>([&] {
                  unpackBitField(target, Bytes{packed[0], 0x80}, 2, 10, 5);
              }),
              "Tensor-Bitfeldpadding");

    // Planes of a 10-bit range: bits 0-7, then bits 8-9.
    TensorChannels planes;
    extractBitPlanes(elements, 2, 0, 10, planes, {});
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0], (Bytes{0x00, 0xFF, 0x01}));
    EXPECT_EQ(planes[1], (Bytes{0x00, 0x03, 0x00}));
    Bytes rebuilt(6, 0);
    std::size_t index = 0;
    packSymbolPlanes(rebuilt, planes, index, 2, 0, 10);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(rebuilt, (Bytes{0x00, 0x00, 0xFF, 0x03, 0x01, 0x00}));
}

}  // namespace
}  // namespace oxa::llm

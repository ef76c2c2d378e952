// Raster records: the predictors, round trips over generated images of
// every sample width and channel count with odd widths and row padding, the
// coder's choices against a reference built from predictRaster, layouts
// whose products overflow 32 bits, and one row per reader check.
#include "stages/special/raster_record.h"

#include <gtest/gtest.h>

#include <string>

#include "base/records.h"
#include "stages/special/record_test_support.h"
#include "support/error_message.h"

namespace oxa::special::impl {
namespace {

using oxa::test::messageOf;
using test::Bytes;
using test::concat;
using test::rawBlock;

SpecialRegion rasterRegion(unsigned bytes, unsigned channels, std::uint32_t width, std::uint32_t stride,
                           bool bigEndian, bool colour) {
    SpecialRegion region;
    region.bytesPerSample = bytes;
    region.channels = channels;
    region.width = width;
    region.rowStride = stride;
    region.bigEndian = bigEndian ? 1 : 0;
    region.colour = colour ? 1 : 0;
    return region;
}

// The record head behind the mode byte.
Bytes head(unsigned bytes, unsigned channels, unsigned bigEndian, unsigned colour, std::uint64_t width,
           std::uint64_t stride) {
    Bytes out = {static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(channels),
                 static_cast<std::uint8_t>(bigEndian), static_cast<std::uint8_t>(colour)};
    appendLE(out, width, 4);
    appendLE(out, stride, 4);
    return out;
}

Bytes decodeRecord(const Bytes& encoded, std::uint64_t plainLength) {
    // Mode byte 0 marks RAW, so the rest is the record verbatim. Any other mode must be the raster
    // mode; decoding starts just past the mode byte and must consume the whole encoding, so
    // trailing bytes fail the check on cursor.pos.
    if (encoded.at(0) == 0) return Bytes(encoded.begin() + 1, encoded.end());
    EXPECT_EQ(encoded[0], kRasterRecordMode);
    advanced::Cursor cursor(encoded, 1);
    Bytes plain = decodeRasterRecord(cursor, plainLength, {});
    EXPECT_EQ(cursor.pos, encoded.size());
    return plain;
}

// gradientNoise is a smooth ramp with a little noise that the predictors shrink; flat holds one
// constant per channel; noise is uniform random over the whole sample range.
enum class Picture { gradientNoise, flat, noise };

// rows x stride bytes: pixels of the picture, padding bytes random (they
// must come back whatever they hold).
Bytes makeImage(Picture picture, const SpecialRegion& region, std::size_t rows, unsigned seed) {
    // The fixed seed makes each image the same on every run, which the byte-for-byte comparison
    // with the reference relies on.
    std::mt19937 random(seed);
    const unsigned bits = 8 * region.bytesPerSample;
    // mask is 0xFF for one-byte samples and 0xFFFF for two-byte samples.
    const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
    Bytes out;
    for (std::size_t y = 0; y < rows; ++y) {
        // rowStart lets the padding loop below fill each row out to rowStride, whatever the pixel
        // bytes came to.
        const std::size_t rowStart = out.size();
        for (std::size_t x = 0; x < region.width; ++x) {
            for (unsigned c = 0; c < region.channels; ++c) {
                std::uint32_t v = 0;
                switch (picture) {
                    case Picture::gradientNoise: {
                        // The numerator stays below the denominator for x < width, y < rows and c
                        // <= 3, so base lies in [0, 1). Scaling by 0.8 leaves room for the noise
                        // term: at 8 bits, 0.8 * 255 is 204, plus random() % 5 at most 4.
                        const double base =
                            (x * 3.0 + y * 2.0 + c * 40.0) / (region.width * 3.0 + rows * 2.0 + 160.0);
                        v = static_cast<std::uint32_t>(base * mask * 0.8) + random() % (mask / 64 + 2);
                        break;
                    }
                    case Picture::flat:
                        // At 8 bits the mask keeps the low byte, so channel 0 is 0x3C, channel 1
                        // is 0x4D and channel 2 is 0x5E.
                        v = (0x9A3C + 0x1111 * c) & mask;
                        break;
                    case Picture::noise:
                        v = random() & mask;
                        break;
                }
                v &= mask;
                // Two-byte samples are written high byte first only when the region is big-endian;
                // this is the order referenceChannels reads them back in.
                if (region.bytesPerSample == 1) {
                    out.push_back(static_cast<std::uint8_t>(v));
                } else if (region.bigEndian) {
                    out.push_back(static_cast<std::uint8_t>(v >> 8));
                    out.push_back(static_cast<std::uint8_t>(v));
                } else {
                    out.push_back(static_cast<std::uint8_t>(v));
                    out.push_back(static_cast<std::uint8_t>(v >> 8));
                }
            }
        }
        while (out.size() - rowStart < region.rowStride) out.push_back(static_cast<std::uint8_t>(random()));
    }
    return out;
}

// ---- predictors ---------------------------------------------------------------

TEST(RasterPredictor, Table) {
    struct Row {
        unsigned id;
        std::uint64_t left, up, upperLeft, expected;
    };
    // Ids 0 to 4 predict zero, left, up, the average of left and up rounded down (10 and 21 give
    // 15), and left + up - upperLeft clamped between left and up. The row with both neighbours at
    // 65535 shows that the average does not overflow at 16 bits.
    const Row rows[] = {
        {0, 10, 20, 5, 0},           {1, 10, 20, 5, 10}, {2, 10, 20, 5, 20}, {3, 10, 21, 5, 15},
        {3, 65535, 65535, 0, 65535}, {4, 10, 20, 5, 20},  // 25 clamped to max(left, up)
        {4, 10, 20, 30, 10},                              // 0 clamped to min(left, up)
        {4, 10, 20, 15, 15},                              // inside the range
        {4, 20, 10, 30, 10},                              // the clamp does not depend on which side is larger
        {4, 0, 0, 255, 0},                                // signed: -255 clamps to 0
        {4, 0, 65535, 0, 65535},
    };
    for (const Row& row : rows)
        EXPECT_EQ(predictRaster(row.id, row.left, row.up, row.upperLeft), row.expected)
            << row.id << " " << row.left << " " << row.up << " " << row.upperLeft;
    // Ids above 4 are refused; 5 is the first such id and 255 the largest that fits in a row-id
    // byte.
    for (unsigned bad : {5u, 255u})
        EXPECT_EQ(messageOf([&] { predictRaster(bad, 1, 2, 3); }), "Raster: unbekannter Praediktor") << bad;
}

// ---- a reference coder built from predictRaster ----------------------------------

struct ReferenceRecord {
    // ids holds one predictor id per row; padding holds every row's padding bytes back to back;
    // planes holds one byte stream per channel and sample byte.
    Bytes ids, padding;
    std::vector<Bytes> planes;
};

ReferenceRecord referenceChannels(const Bytes& record, const SpecialRegion& region, bool colour) {
    const unsigned bytes = region.bytesPerSample, channels = region.channels;
    // rows is a whole-row count because every caller passes a record that is a multiple of the
    // stride.
    const std::uint64_t width = region.width, stride = region.rowStride, rows = record.size() / stride;
    const unsigned bits = 8 * bytes;
    const std::uint64_t range = std::uint64_t{1} << bits, mask = range - 1;
    std::vector<std::vector<std::uint64_t>> planes(channels, std::vector<std::uint64_t>(rows * width));
    ReferenceRecord out;
    for (std::uint64_t y = 0; y < rows; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            for (unsigned c = 0; c < channels; ++c) {
                const std::uint8_t* p = record.data() + y * stride + (x * channels + c) * bytes;
                planes[c][y * width + x] = bytes == 1         ? p[0]
                                           : region.bigEndian ? p[0] << 8 | p[1]
                                                              : p[1] << 8 | p[0];
            }
        }
        // The padding of a row is the bytes between its pixels and the next stride boundary; an
        // unpadded layout contributes nothing.
        const std::uint64_t pixelBytes = width * channels * bytes;
        out.padding.insert(out.padding.end(), record.begin() + y * stride + pixelBytes,
                           record.begin() + (y + 1) * stride);
    }
    // The colour transform subtracts channel 1 from channels 0 and 2 modulo the sample range and
    // leaves channel 3 alone. For example, at 8 bits channel 0 = 5 and channel 1 = 10 give (5 -
    // 10) & 255 = 251.
    if (colour) {
        for (std::uint64_t i = 0; i < rows * width; ++i) {
            planes[0][i] = (planes[0][i] - planes[1][i]) & mask;
            planes[2][i] = (planes[2][i] - planes[1][i]) & mask;
        }
    }
    // Neighbours outside the record count as 0, so the first row predicts up as 0 and the first
    // column predicts left as 0. The residual is taken modulo the sample range.
    const auto residual = [&](unsigned id, unsigned c, std::uint64_t y, std::uint64_t x) {
        const auto at = [&](std::uint64_t yy, std::uint64_t xx) { return planes[c][yy * width + xx]; };
        const std::uint64_t left = x > 0 ? at(y, x - 1) : 0;
        const std::uint64_t up = y > 0 ? at(y - 1, x) : 0;
        const std::uint64_t upperLeft = x > 0 && y > 0 ? at(y - 1, x - 1) : 0;
        return (at(y, x) - predictRaster(id, left, up, upperLeft)) & mask;
    };
    out.planes.assign(channels * bytes, Bytes());
    for (std::uint64_t y = 0; y < rows; ++y) {
        // Each row takes the id whose residuals, summed over all channels of that row, lie nearest
        // zero with wraparound: at 8 bits r = 250 costs 6. The strict < keeps the lower id on a
        // tie.
        unsigned best = 0;
        std::uint64_t bestCost = ~std::uint64_t{0};
        for (unsigned id = 0; id <= kMaxRasterPredictor; ++id) {
            std::uint64_t cost = 0;
            for (unsigned c = 0; c < channels; ++c) {
                for (std::uint64_t x = 0; x < width; ++x) {
                    const std::uint64_t r = residual(id, c, y, x);
                    cost += std::min(r, range - r);
                }
            }
            if (cost < bestCost) {
                bestCost = cost;
                best = id;
            }
        }
        out.ids.push_back(static_cast<std::uint8_t>(best));
        for (unsigned c = 0; c < channels; ++c) {
            for (std::uint64_t x = 0; x < width; ++x) {
                const std::uint64_t r = residual(best, c, y, x);
                // The upper half of the range becomes negative, then a zigzag map follows: 0, -1,
                // 1, -2 become 0, 1, 2, 3. At 8 bits r = 255 gives s = -1 and w = 1, and r = 3
                // gives 6.
                const std::int64_t s = r >= range / 2
                                           ? static_cast<std::int64_t>(r) - static_cast<std::int64_t>(range)
                                           : static_cast<std::int64_t>(r);
                const std::uint64_t w = s >= 0 ? 2 * s : -2 * s - 1;
                // Plane c * bytes + b holds byte b of each mapped value, low byte first, whatever
                // the sample byte order is. Planes are ordered by channel, then by byte.
                for (unsigned b = 0; b < bytes; ++b)
                    out.planes[c * bytes + b].push_back(static_cast<std::uint8_t>(w >> (8 * b)));
            }
        }
    }
    return out;
}

// The reference record: the smallest of RAW and the candidates.
Bytes referenceRecord(const Bytes& record, const SpecialRegion& region) {
    // RAW is always a candidate, so the reference is never longer than the record plus one mode
    // byte.
    Bytes best = concat({{0}, record});
    // The colour transform is tried only with the colour flag set and at least three channels. The
    // plain coding comes first, so on equal size the strict < keeps it.
    const unsigned candidates = region.colour && region.channels > 2 ? 2 : 1;
    for (unsigned colour = 0; colour < candidates; ++colour) {
        const ReferenceRecord channels = referenceChannels(record, region, colour == 1);
        // A candidate is the mode byte, the head, the ids channel, the padding channel, then every
        // plane in order, each packed the same way.
        Bytes candidate = concat({{kRasterRecordMode},
                                  head(region.bytesPerSample, region.channels, region.bigEndian, colour,
                                       region.width, region.rowStride),
                                  packChannel(channels.ids, false, {}, true),
                                  packChannel(channels.padding, false, {}, true)});
        for (const Bytes& plane : channels.planes)
            candidate = concat({candidate, packChannel(plane, false, {}, true)});
        if (candidate.size() < best.size()) best = candidate;
    }
    return best;
}

// The channels of a coded record, read back.
ReferenceRecord parseRecord(const Bytes& encoded) {
    // The cursor starts past the mode byte and the head. encoded[1] is the bytes per sample and
    // encoded[2] the channel count, so their product is the plane count.
    EXPECT_EQ(encoded.at(0), kRasterRecordMode);
    advanced::Cursor cursor(encoded, kRasterHeadBytes);
    ReferenceRecord out;
    out.ids = test::nextChannel(cursor);
    out.padding = test::nextChannel(cursor);
    for (unsigned p = 0; p < encoded[1] * encoded[2]; ++p) out.planes.push_back(test::nextChannel(cursor));
    EXPECT_TRUE(cursor.atEnd());
    return out;
}

// ---- round trips and choices --------------------------------------------------------

struct Layout {
    const char* what;
    SpecialRegion region;
    std::size_t rows;
};

const std::vector<Layout>& layouts() {
    // The layouts cover sample widths 1 and 2, one to four channels, both byte orders at 16 bits,
    // padded and unpadded rows (for example 333 * 3 = 999 pixel bytes in a stride of 1000), a
    // one-pixel-wide image, and three channels without the colour flag.
    static const std::vector<Layout> kLayouts = {
        {"8-bit palette rows padded to 4", rasterRegion(1, 1, 37, 40, false, false), 23},
        {"24-bit odd width padded", rasterRegion(1, 3, 333, 1000, false, true), 9},
        {"24-bit one pixel wide", rasterRegion(1, 3, 1, 4, false, true), 50},
        {"32-bit", rasterRegion(1, 4, 257, 1028, false, true), 11},
        {"8-bit grey without padding", rasterRegion(1, 1, 7, 7, false, false), 31},
        {"grey and alpha", rasterRegion(1, 2, 33, 66, false, false), 12},
        {"16-bit grey little-endian", rasterRegion(2, 1, 99, 198, false, false), 14},
        {"16-bit grey big-endian", rasterRegion(2, 1, 3, 6, true, false), 40},
        {"16-bit RGB big-endian", rasterRegion(2, 3, 65, 390, true, true), 10},
        {"16-bit RGBA little-endian", rasterRegion(2, 4, 17, 136, false, true), 13},
        {"16-bit RGB without colour flag", rasterRegion(2, 3, 21, 130, true, false), 8},
    };
    return kLayouts;
}

// Each image gets its own seed. Both intensive settings must round-trip and may cost at most the
// RAW size plus the mode byte.
TEST(RasterRecord, RoundTripsEveryLayout) {
    unsigned seed = 1;
    for (const Layout& layout : layouts()) {
        for (Picture picture : {Picture::gradientNoise, Picture::flat, Picture::noise}) {
            const Bytes record = makeImage(picture, layout.region, layout.rows, seed++);
            for (bool intensive : {false, true}) {
                const Bytes encoded = encodeRasterRecord(record, layout.region, intensive, {});
                ASSERT_LE(encoded.size(), record.size() + 1);
                EXPECT_EQ(decodeRecord(encoded, record.size()), record)
                    << layout.what << " picture " << int(picture) << " intensive " << intensive;
            }
        }
    }
}

// With intensive off, the encoder must reproduce the reference exactly: the same RAW-or-raster
// choice, the same colour choice, the same per-row ids and the same packing.
TEST(RasterRecord, ChoicesMatchAReferenceBuiltFromThePredictors) {
    unsigned seed = 100;
    for (const Layout& layout : layouts()) {
        for (Picture picture : {Picture::gradientNoise, Picture::flat}) {
            const Bytes record = makeImage(picture, layout.region, layout.rows, seed++);
            EXPECT_EQ(encodeRasterRecord(record, layout.region, false, {}),
                      referenceRecord(record, layout.region))
                << layout.what << " picture " << int(picture);
        }
    }
}

TEST(RasterRecord, LargestRecordRoundTrips) {
    // 1 MiB of 24-bit rows, 1024 pixels wide with a stride of 3072.
    const SpecialRegion region = rasterRegion(1, 3, 1024, 3072, false, true);
    // 341 rows of 3072 bytes are 1047552 bytes, just under 1 MiB; the gradient must compress to
    // less than half.
    const Bytes record = makeImage(Picture::gradientNoise, region, 341, 5);
    const Bytes encoded = encodeRasterRecord(record, region, false, {});
    EXPECT_EQ(encoded[0], kRasterRecordMode);
    EXPECT_LT(encoded.size(), record.size() / 2);
    EXPECT_EQ(decodeRecord(encoded, record.size()), record);
}

// ---- the worked cases ------------------------------------------------------------------

TEST(RasterRecord, UnpaddedRowsGiveAnEmptyPaddingStream) {
    // 40 pixels times 3 bytes fill the stride of 120, so no row has padding.
    const SpecialRegion region = rasterRegion(1, 3, 40, 120, false, true);
    const Bytes encoded =
        encodeRasterRecord(makeImage(Picture::gradientNoise, region, 20, 3), region, false, {});
    advanced::Cursor cursor(encoded, kRasterHeadBytes);
    test::nextChannel(cursor);  // ids
    const std::uint64_t paddingAt = cursor.pos;
    EXPECT_TRUE(test::nextChannel(cursor).empty());
    // An empty padding channel is coded as nine zero bytes directly behind the ids channel.
    EXPECT_EQ(Bytes(encoded.begin() + paddingAt, encoded.begin() + paddingAt + 9), Bytes(9, 0));
}

TEST(RasterRecord, FlatColourTakesLeftThenUp) {
    // Taken from the middle of an image: the record's first row still has
    // no upper row.
    const SpecialRegion region = rasterRegion(1, 3, 50, 152, false, true);
    const Bytes record = makeImage(Picture::flat, region, 30, 4);
    const Bytes encoded = encodeRasterRecord(record, region, false, {});
    const ReferenceRecord parsed = parseRecord(encoded);
    // Every row after the first has an upper row equal to it, so predictor 2 leaves only zero
    // residuals. In the first row up is 0, so predictor 1 wins and only the first pixel of each
    // plane is nonzero.
    Bytes expectedIds(30, 2);
    expectedIds[0] = 1;  // predictor 4 costs the same there and loses the tie
    EXPECT_EQ(parsed.ids, expectedIds);
    for (const Bytes& plane : parsed.planes) {
        ASSERT_EQ(plane.size(), 30u * 50u);
        EXPECT_EQ(std::count(plane.begin() + 1, plane.end(), 0), 30 * 50 - 1);
    }
    EXPECT_EQ(decodeRecord(encoded, record.size()), record);
}

TEST(RasterRecord, ColourFlagSubtractsChannelOneFromZeroAndTwoOnly) {
    // Channels 0 and 2 follow channel 1 exactly; channel 3 is a ramp of its
    // own. The colour flag makes planes 0 and 2 constant and leaves plane 3
    // as it is, as the reference does.
    const SpecialRegion region = rasterRegion(1, 4, 64, 256, false, true);
    Bytes record;
    std::mt19937 random(9);
    // 64 pixels of 4 bytes fill the stride of 256 exactly. Channel 1 is random, and channels 0 and
    // 2 differ from it by 7 and -3 modulo 256, so after the transform their planes hold 7 and 253
    // everywhere.
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            const std::uint8_t g = static_cast<std::uint8_t>(random());
            record.insert(record.end(),
                          {static_cast<std::uint8_t>(g + 7), g, static_cast<std::uint8_t>(g - 3),
                           static_cast<std::uint8_t>(x * 2 + y)});
        }
    }
    const Bytes encoded = encodeRasterRecord(record, region, false, {});
    ASSERT_EQ(encoded[0], kRasterRecordMode);
    // Byte 4 is the head's colour flag: mode, bytes per sample, channels and byte order come
    // before it.
    EXPECT_EQ(encoded[4], 1);
    const ReferenceRecord coded = parseRecord(encoded);
    const ReferenceRecord expected = referenceChannels(record, region, true);
    EXPECT_EQ(coded.ids, expected.ids);
    EXPECT_EQ(coded.planes, expected.planes);
    EXPECT_EQ(decodeRecord(encoded, record.size()), record);
}

TEST(RasterRecord, NoiseStaysRaw) {
    // Uniform noise leaves no candidate smaller than RAW, so even the intensive encoder must emit
    // mode 0 followed by the record unchanged.
    for (const Layout& layout : layouts()) {
        const Bytes record = makeImage(Picture::noise, layout.region, layout.rows, 77);
        EXPECT_EQ(encodeRasterRecord(record, layout.region, true, {}), concat({{0}, record})) << layout.what;
    }
}

// ---- layouts ---------------------------------------------------------------------------------

TEST(RasterRecord, EncoderLayoutRefusals) {
    struct Row {
        const char* what;
        std::size_t bytes;
        SpecialRegion region;
    };
    // Every record is filled with the byte 1, so only its length and the layout decide the
    // refusal. For example, two 3-byte pixels need 6 bytes and do not fit a stride of 4, and 10
    // bytes are not whole rows of 4.
    const std::vector<Row> rows = {
        {"empty record", 0, rasterRegion(1, 1, 4, 4, false, false)},
        {"above 1 MiB", kMaxRasterRecordBytes + 4, rasterRegion(1, 1, 4, 4, false, false)},
        {"sample width 0", 8, rasterRegion(0, 1, 4, 4, false, false)},
        {"sample width 3", 12, rasterRegion(3, 1, 4, 12, false, false)},
        {"channels 0", 8, rasterRegion(1, 0, 4, 4, false, false)},
        {"channels 5", 40, rasterRegion(1, 5, 4, 20, false, false)},
        {"width 0", 8, rasterRegion(1, 1, 0, 4, false, false)},
        {"stride below the pixels", 8, rasterRegion(1, 3, 2, 4, false, true)},
        {"stride above 1 MiB", kMaxRasterStrideBytes + 1,
         rasterRegion(1, 1, 4, kMaxRasterStrideBytes + 1, false, false)},
        {"not whole rows", 10, rasterRegion(1, 1, 4, 4, false, false)},
        // width x 4 x 1 = 2^29 + 4 and width x 4 x 2 = 2^33 + 8 (8 in 32 bits).
        {"width 2^27 + 1 at 32 bits", 8, rasterRegion(1, 4, (1u << 27) + 1, 4, false, true)},
        {"width 2^30 + 1 at 64 bits", 16, rasterRegion(2, 4, (1u << 30) + 1, 8, false, true)},
    };
    // Every layout refusal gives the same message.
    for (const Row& row : rows)
        EXPECT_EQ(messageOf([&] { encodeRasterRecord(Bytes(row.bytes, 1), row.region, false, {}); }),
                  "Raster: Recordlayout")
            << row.what;
}

TEST(RasterRecord, TicksRunAndCancelPassesThrough) {
    const SpecialRegion region = rasterRegion(1, 3, 20, 60, false, true);
    const Bytes record = makeImage(Picture::gradientNoise, region, 40, 2);
    int ticks = 0;
    // The callback runs at least three times per row while encoding and at least once per row
    // while decoding. A Cancelled thrown from it reaches the caller unchanged in both directions.
    const Bytes encoded = encodeRasterRecord(record, region, false, [&] { ++ticks; });
    EXPECT_GE(ticks, 3 * 40);  // plane split and both candidates, per row
    ticks = 0;
    advanced::Cursor cursor(encoded, 1);
    EXPECT_EQ(decodeRasterRecord(cursor, record.size(), [&] { ++ticks; }), record);
    EXPECT_GE(ticks, 40);
    const auto cancel = [] { throw Cancelled(); };
    EXPECT_THROW(encodeRasterRecord(record, region, false, cancel), Cancelled);
    advanced::Cursor again(encoded, 1);
    EXPECT_THROW(decodeRasterRecord(again, record.size(), cancel), Cancelled);
}

// ---- reader refusals ---------------------------------------------------------------------------

TEST(RasterRecord, ReaderRefusalTable) {
    // One row of two 8-bit grey pixels 10 and 13 and two padding bytes:
    // predictor 1 leaves r = 10 and 3, mapped to 20 and 6.
    const Bytes goodHead = head(1, 1, 0, 0, 2, 4);
    // The ids stream holds predictor 1 for the single row, the padding stream holds the two
    // padding bytes, and the plane holds the mapped residuals.
    const Bytes goodBlocks = concat({rawBlock({1}), rawBlock({0xAA, 0xBB}), rawBlock({20, 6})});
    const Bytes good = concat({goodHead, goodBlocks});
    // 4 MiB rows of one pixel and one padding byte: ids and padding take the
    // whole budget, the plane finds nothing left.
    const std::uint64_t budgetRows = kMaxChannelBytes;
    const Bytes overBudget =
        concat({head(1, 1, 0, 0, 1, 2), rawBlock(Bytes(budgetRows, 2)), rawBlock(Bytes(budgetRows, 0)),
                test::blockWithHead(0, budgetRows, budgetRows)});

    struct Row {
        const char* what;
        Bytes body;  // behind the mode byte
        std::uint64_t plainLength;
        const char* message;
    };
    // The message for the width 2^30 + 1 row is (2^30 + 1) * 4 * 2 = 2^33 + 8, which wraps to 8 in
    // 32 bits and would match the stride. The reader must refuse it instead of accepting the
    // wrapped product.
    const std::vector<Row> rows = {
        {"good record", good, 4, ""},
        {"head of eleven bytes", Bytes(goodHead.begin(), goodHead.end() - 1), 4, kTruncatedStreamMessage},
        {"sample width 0", concat({head(0, 1, 0, 0, 2, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"sample width 3", concat({head(3, 1, 0, 0, 1, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"channels 0", concat({head(1, 0, 0, 0, 2, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"channels 5", concat({head(1, 5, 0, 0, 1, 8), goodBlocks}), 8, "Raster: Recordkopf"},
        {"big-endian flag 2", concat({head(1, 1, 2, 0, 2, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"colour flag 2", concat({head(1, 3, 0, 2, 1, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"colour with two channels", concat({head(1, 2, 0, 1, 2, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"width 0", concat({head(1, 1, 0, 0, 0, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"stride 0", concat({head(1, 1, 0, 0, 2, 0), goodBlocks}), 4, "Raster: Recordkopf"},
        {"stride above 1 MiB", concat({head(1, 1, 0, 0, 2, kMaxRasterStrideBytes + 1), goodBlocks}),
         kMaxRasterStrideBytes + 1, "Raster: Recordkopf"},
        {"stride below the pixels", concat({head(1, 1, 0, 0, 5, 4), goodBlocks}), 4, "Raster: Recordkopf"},
        {"width 2^30 + 1: 8 bytes in 32 bits", concat({head(2, 4, 0, 1, (1u << 30) + 1, 8), goodBlocks}), 8,
         "Raster: Recordkopf"},
        {"length not whole rows", good, 6, "Raster: Recordkopf"},
        {"over the decode budget", overBudget, 2 * budgetRows, kChannelHeadMessage},
        {"id stream a byte short",
         concat({goodHead, rawBlock({}), rawBlock({0xAA, 0xBB}), rawBlock({20, 6})}), 4,
         "Raster: Zeilen-/Paddinglaenge"},
        {"padding stream a byte long",
         concat({goodHead, rawBlock({1}), rawBlock({0xAA, 0xBB, 0xCC}), rawBlock({20, 6})}), 4,
         "Raster: Zeilen-/Paddinglaenge"},
        {"residual plane a byte short",
         concat({goodHead, rawBlock({1}), rawBlock({0xAA, 0xBB}), rawBlock({20})}), 4,
         "Raster: Restwertplanlaenge"},
        {"residual plane missing", concat({goodHead, rawBlock({1}), rawBlock({0xAA, 0xBB})}), 4,
         kTruncatedStreamMessage},
        {"row predictor 5", concat({goodHead, rawBlock({5}), rawBlock({0xAA, 0xBB}), rawBlock({20, 6})}), 4,
         "Raster: Zeilenpraediktor"},
    };
    for (const Row& row : rows) {
        // Only the good row expects an empty message, so only it reaches the checks on the decoded
        // bytes and the cursor end. Every other row must throw before them.
        const std::string message = messageOf([&] {
            advanced::Cursor cursor(row.body);
            const Bytes plain = decodeRasterRecord(cursor, row.plainLength, {});
            EXPECT_EQ(plain, Bytes({10, 13, 0xAA, 0xBB}));
            EXPECT_TRUE(cursor.atEnd());
        });
        EXPECT_EQ(message, row.message) << row.what;
    }
}

TEST(RasterRecord, ReaderTakesBigEndianSamplesAndTheColourSum) {
    // One 16-bit RGB pixel, big-endian, colour flag: stored 0x0001 (ch 0 -
    // ch 1), 0x1234, 0xFFFF (ch 2 - ch 1, that is -1); predictor 0 keeps
    // them, mapped to 2, 0x2468, 1.
    const Bytes body =
        concat({head(2, 3, 1, 1, 1, 6), rawBlock({0}), rawBlock({}), rawBlock({2}), rawBlock({0}),
                rawBlock({0x68}), rawBlock({0x24}), rawBlock({1}), rawBlock({0})});
    advanced::Cursor cursor(body);
    // The reader adds channel 1 back: 0x0001 + 0x1234 = 0x1235, and 0xFFFF + 0x1234 wraps to
    // 0x1233. The samples come out high byte first.
    EXPECT_EQ(decodeRasterRecord(cursor, 6, {}), Bytes({0x12, 0x35, 0x12, 0x34, 0x12, 0x33}));
    EXPECT_TRUE(cursor.atEnd());
}

}  // namespace
}  // namespace oxa::special::impl

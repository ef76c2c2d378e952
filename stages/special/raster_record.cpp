// Raster image records: plane split, colour decorrelation, per-row predictor
// choice and the residual byte planes, and the record layout around them.
#include "stages/special/raster_record.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "stages/special/channel_packer.h"

namespace oxa::special::impl {

namespace {

// What the writer produces stays within what the reader takes: the id,
// padding and residual streams of a record are each at most the record and
// together at most the record plus one id per row.
static_assert(kMaxRasterRecordBytes <= kMaxChannelBytes);
// Each row adds one id byte and stride is at least 1, so the ids are at most the record size. The
// residual planes hold rows × pixelBytes bytes and the padding holds rows × (stride − pixelBytes),
// which together make exactly the record. The decode budget therefore needs at least twice the
// record limit.
static_assert(2 * kMaxRasterRecordBytes <= kRasterDecodeBudgetBytes);

// Texts of the errors thrown by predictRaster and by the record writer and reader below.
constexpr char kUnknownPredictorMessage[] = "Raster: unbekannter Praediktor";
constexpr char kRecordLayoutMessage[] = "Raster: Recordlayout";
constexpr char kRecordHeadMessage[] = "Raster: Recordkopf";
constexpr char kRowPaddingLengthMessage[] = "Raster: Zeilen-/Paddinglaenge";
constexpr char kPlaneLengthMessage[] = "Raster: Restwertplanlaenge";
constexpr char kRowPredictorMessage[] = "Raster: Zeilenpraediktor";

// One cost slot per predictor id, for ids 0 through kMaxRasterPredictor.
constexpr unsigned kPredictors = kMaxRasterPredictor + 1;

// Samples are at most 16 bits wide.
using Sample = std::uint16_t;
using Plane = std::vector<Sample>;

// One predictor, fixed at compile time so the row loops carry no switch.
template <unsigned Id>
inline std::uint32_t predict(std::uint32_t left, std::uint32_t up, std::uint32_t upperLeft) {
    // Each id is its own instantiation, and an id above the limit fails to compile instead of
    // reaching the last branch.
    static_assert(Id <= kMaxRasterPredictor);
    if constexpr (Id == 0) {
        return 0;
    } else if constexpr (Id == 1) {
        return left;
    } else if constexpr (Id == 2) {
        return up;
    } else if constexpr (Id == 3) {
        // The average is rounded down: left 5 and up 8 predict 6.
        return (left + up) / 2;
    } else {
        // Signed arithmetic lets left + up − upperLeft go below zero before the clamp, and 16-bit
        // inputs cannot overflow int32. The result is clamped between left and up: left 10, up 20,
        // upperLeft 5 gives gradient 25 and predicts 20, while upperLeft 30 gives 0 and predicts
        // 10.
        const std::int32_t gradient = static_cast<std::int32_t>(left) + static_cast<std::int32_t>(up) -
                                      static_cast<std::int32_t>(upperLeft);
        const std::int32_t low = static_cast<std::int32_t>(std::min(left, up));
        const std::int32_t high = static_cast<std::int32_t>(std::max(left, up));
        return static_cast<std::uint32_t>(std::clamp(gradient, low, high));
    }
}

// Calls f.template operator()<Id>() for the runtime id 0..4.
template <class F>
inline auto withPredictor(unsigned id, F&& f) {
    // Any id above 3 runs predictor 4, so ids read from a stream must be range-checked first, as
    // the row reader does. Each case instantiates f's body once per predictor, so all cases must
    // return the same type.
    switch (id) {
        case 0:
            return f.template operator()<0>();
        case 1:
            return f.template operator()<1>();
        case 2:
            return f.template operator()<2>();
        case 3:
            return f.template operator()<3>();
        default:
            return f.template operator()<4>();
    }
}

// Residual r of each sample of one row (width samples at cur, the row above
// at up, all zero for a record's first row), handed to f(x, r).
template <unsigned Id, class F>
inline void forEachResidual(const Sample* cur, const Sample* up, std::uint64_t width, std::uint32_t mask,
                            F&& f) {
    // The first sample has no left or upper-left neighbour and uses 0 for both. Differences wrap
    // at the sample width: an 8-bit sample 3 with prediction 250 gives (3 − 250) & 255 = 9.
    f(std::uint64_t{0}, (std::uint32_t{cur[0]} - predict<Id>(0, up[0], 0)) & mask);
    for (std::uint64_t x = 1; x < width; ++x)
        f(x, (std::uint32_t{cur[x]} - predict<Id>(cur[x - 1], up[x], up[x - 1])) & mask);
}

// Reads bit bits−1 of the wrapped residual as a sign, so values near zero in either direction get
// small codes. With 8 bits, 1 becomes 2, 255 (that is −1) becomes 1, 127 becomes 254 and 128
// becomes 255.
inline std::uint32_t zigzag(std::uint32_t r, unsigned bits, std::uint32_t mask) {
    const std::uint32_t negative = 0 - ((r >> (bits - 1)) & 1);
    return ((r << 1) ^ negative) & mask;
}

// Inverse of zigzag: 1 gives 255, 2 gives 1 and 254 gives 127.
inline std::uint32_t unzigzag(std::uint32_t w, std::uint32_t mask) {
    return ((w >> 1) ^ (0 - (w & 1))) & mask;
}

// Only 1- and 2-byte samples are told apart; any width other than 1 reads two bytes.
inline std::uint32_t loadSample(const std::uint8_t* p, unsigned bytes, bool bigEndian) {
    if (bytes == 1) return p[0];
    return bigEndian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}

// Writes the same byte order that loadSample reads, so a value round-trips unchanged.
inline void storeSample(std::uint8_t* p, std::uint32_t value, unsigned bytes, bool bigEndian) {
    if (bytes == 1) {
        p[0] = static_cast<std::uint8_t>(value);
    } else if (bigEndian) {
        p[0] = static_cast<std::uint8_t>(value >> 8);
        p[1] = static_cast<std::uint8_t>(value);
    } else {
        p[0] = static_cast<std::uint8_t>(value);
        p[1] = static_cast<std::uint8_t>(value >> 8);
    }
}

// Rebuilds one row of a plane from its residual bytes (high: the second
// byte plane of 16-bit samples).
template <unsigned Id, bool Wide>
inline void rebuildRow(Sample* cur, const Sample* up, const std::uint8_t* low, const std::uint8_t* high,
                       std::uint64_t width, std::uint32_t mask) {
    // For 16-bit samples the zigzag code is split over two byte planes and joined here, with the
    // low plane as the low byte.
    const auto residual = [&](std::uint64_t x) {
        const std::uint32_t w = Wide ? low[x] | (std::uint32_t{high[x]} << 8) : low[x];
        return unzigzag(w, mask);
    };
    // Uses the same neighbours as forEachResidual on the writing side, taken from the row being
    // rebuilt and the rebuilt row above. The masked sum undoes the wrapped difference: prediction
    // 250 plus residual 9 gives 259 & 255 = 3.
    cur[0] = static_cast<Sample>((predict<Id>(0, up[0], 0) + residual(0)) & mask);
    for (std::uint64_t x = 1; x < width; ++x)
        cur[x] = static_cast<Sample>((predict<Id>(cur[x - 1], up[x], up[x - 1]) + residual(x)) & mask);
}

// Compares against the room left instead of adding the sizes, so the test cannot overflow while
// out stays within the limit, which each append here keeps.
void appendBounded(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& part) {
    if (part.size() > kMaxChannelBufferBytes - out.size()) throw std::runtime_error(kBufferLimitMessage);
    out.insert(out.end(), part.begin(), part.end());
}

// Sample layout shared by the writer and the reader. bits is 8 × bytes and mask is 2^bits − 1 (255
// or 65535), and stride − pixelBytes is the number of padding bytes that end each row.
struct Layout {
    unsigned bytes = 0;
    unsigned channels = 0;
    bool bigEndian = false;
    std::uint64_t width = 0;
    std::uint64_t stride = 0;
    std::uint64_t pixelBytes = 0;  // width x channels x bytes, in 64 bits
    std::uint64_t rows = 0;
    unsigned bits = 0;
    std::uint32_t mask = 0;
};

// A stream of one candidate and its channel block.
struct PackedStream {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> block;
};

// The ids, residual planes and their blocks for one colour flag. A stream
// equal to the one at its place in `earlier` (the other candidate's; plane 1
// and a fourth plane often are) reuses its block; `streams` receives this
// candidate's.
std::vector<std::uint8_t> codeCandidate(const std::vector<Plane>& source, const Layout& layout, bool colour,
                                        const std::vector<std::uint8_t>& paddingBlock,
                                        const std::vector<PackedStream>& earlier,
                                        std::vector<PackedStream>& streams, bool intensive,
                                        const advanced::Tick& tick) {
    const std::uint64_t width = layout.width;
    const std::uint64_t samples = layout.rows * width;
    std::vector<Plane> transformed;
    // Colour decorrelation subtracts channel 1 from channels 0 and 2 modulo the sample width. It
    // works on a copy because source is shared by both candidates: 8-bit values 10 and 20 give (10
    // − 20) & 255 = 246.
    if (colour) {
        transformed = source;
        for (std::uint64_t i = 0; i < samples; ++i) {
            transformed[0][i] = static_cast<Sample>((transformed[0][i] - transformed[1][i]) & layout.mask);
            transformed[2][i] = static_cast<Sample>((transformed[2][i] - transformed[1][i]) & layout.mask);
        }
    }
    const std::vector<Plane>& planes = colour ? transformed : source;
    // Serves as the row above while row 0 is coded.
    const Plane zeroRow(width, 0);
    std::vector<std::uint8_t> ids(layout.rows);
    // One byte plane per channel and sample byte: plane c × bytes holds the low byte and c × bytes
    // + 1 the high byte. Three 16-bit channels give six planes of rows × width bytes each.
    std::vector<std::vector<std::uint8_t>> residualPlanes(layout.channels * layout.bytes,
                                                          std::vector<std::uint8_t>(samples));
    // 256 or 65536, which still fits in 32 bits.
    const std::uint32_t range = layout.mask + 1;
    for (std::uint64_t row = 0; row < layout.rows; ++row) {
        advanced::callTick(tick);
        const std::uint64_t at = row * width;
        // All five costs in one pass over the row's samples.
        std::array<std::uint64_t, kPredictors> cost{};
        // Distance of the wrapped residual from zero in either direction, the same nearness that
        // zigzag turns into small codes: with 8 bits, r = 250 costs min(250, 6) = 6.
        const auto magnitude = [&](std::uint32_t sample, std::uint32_t prediction) {
            const std::uint32_t r = (sample - prediction) & layout.mask;
            return std::min(r, range - r);
        };
        for (unsigned c = 0; c < layout.channels; ++c) {
            const Sample* cur = planes[c].data() + at;
            const Sample* up = row == 0 ? zeroRow.data() : cur - width;
            // Each channel's sums are added into cost, so one predictor is chosen for the whole
            // row across all channels.
            std::uint64_t sums[kPredictors] = {};
            const auto add = [&](std::uint32_t sample, std::uint32_t left, std::uint32_t above,
                                 std::uint32_t aboveLeft) {
                sums[0] += magnitude(sample, predict<0>(left, above, aboveLeft));
                sums[1] += magnitude(sample, predict<1>(left, above, aboveLeft));
                sums[2] += magnitude(sample, predict<2>(left, above, aboveLeft));
                sums[3] += magnitude(sample, predict<3>(left, above, aboveLeft));
                sums[4] += magnitude(sample, predict<4>(left, above, aboveLeft));
            };
            // Same neighbour rule as forEachResidual, so the costs measure exactly the residuals
            // the chosen predictor will write.
            add(cur[0], 0, up[0], 0);
            for (std::uint64_t x = 1; x < width; ++x) add(cur[x], cur[x - 1], up[x], up[x - 1]);
            for (unsigned id = 0; id < kPredictors; ++id) cost[id] += sums[id];
        }
        // min_element returns the first smallest cost, so ties go to the lowest id; a row whose
        // costs are all zero gets id 0.
        const unsigned best =
            static_cast<unsigned>(std::min_element(cost.begin(), cost.end()) - cost.begin());
        ids[row] = static_cast<std::uint8_t>(best);
        // Second pass over the row with the chosen predictor fixed at compile time; it writes the
        // residual bytes.
        withPredictor(best, [&]<unsigned Id>() {
            for (unsigned c = 0; c < layout.channels; ++c) {
                const Sample* cur = planes[c].data() + at;
                const Sample* up = row == 0 ? zeroRow.data() : cur - width;
                std::uint8_t* low = residualPlanes[c * layout.bytes].data() + at;
                // Only 16-bit samples have a high byte plane; for 8-bit samples the zigzag code
                // fits in the low plane alone.
                std::uint8_t* high =
                    layout.bytes == 2 ? residualPlanes[c * layout.bytes + 1].data() + at : nullptr;
                forEachResidual<Id>(cur, up, width, layout.mask, [&](std::uint64_t x, std::uint32_t r) {
                    const std::uint32_t w = zigzag(r, layout.bits, layout.mask);
                    low[x] = static_cast<std::uint8_t>(w);
                    if (high) high[x] = static_cast<std::uint8_t>(w >> 8);
                });
            }
        });
    }

    // Head of a coded record: mode, bytes per sample, channels, byte order and colour flag, then
    // width and stride as 4-byte little-endian values, which the reader checks before any block.
    std::vector<std::uint8_t> out = {kRasterRecordMode, static_cast<std::uint8_t>(layout.bytes),
                                     static_cast<std::uint8_t>(layout.channels),
                                     static_cast<std::uint8_t>(layout.bigEndian),
                                     static_cast<std::uint8_t>(colour)};
    appendLE(out, width, 4);
    appendLE(out, layout.stride, 4);
    // Stream 0 is the id stream and streams 1 onward are the residual planes in plane order. The
    // padding is kept out of streams so the indexes line up between candidates.
    streams.clear();
    streams.push_back({std::move(ids), {}});
    for (std::vector<std::uint8_t>& plane : residualPlanes) streams.push_back({std::move(plane), {}});
    for (std::size_t i = 0; i < streams.size(); ++i) {
        PackedStream& packed = streams[i];
        // A stream equal to the other candidate's stream at the same index takes over that block.
        // The first candidate finds earlier empty and packs every stream.
        if (i < earlier.size() && earlier[i].stream == packed.stream) {
            packed.block = earlier[i].block;
        } else {
            packed.block = packChannel(packed.stream, intensive, tick, true);
        }
        appendBounded(out, packed.block);
        // The padding block follows the id block, which is the order in which the reader unpacks
        // them.
        if (i == 0) appendBounded(out, paddingBlock);
    }
    return out;
}

}  // namespace

// The same predictors in 64 bits for a runtime id; unlike withPredictor, an id outside 0..4 throws
// instead of running predictor 4.
std::uint64_t predictRaster(unsigned id, std::uint64_t left, std::uint64_t up, std::uint64_t upperLeft) {
    switch (id) {
        case 0:
            return 0;
        case 1:
            return left;
        case 2:
            return up;
        case 3:
            return (left + up) / 2;
        case 4: {
            const std::int64_t gradient = static_cast<std::int64_t>(left) + static_cast<std::int64_t>(up) -
                                          static_cast<std::int64_t>(upperLeft);
            const std::int64_t low = static_cast<std::int64_t>(std::min(left, up));
            const std::int64_t high = static_cast<std::int64_t>(std::max(left, up));
            return static_cast<std::uint64_t>(std::clamp(gradient, low, high));
        }
        default:
            throw std::runtime_error(kUnknownPredictorMessage);
    }
}

std::vector<std::uint8_t> encodeRasterRecord(const std::vector<std::uint8_t>& record,
                                             const SpecialRegion& region, bool intensive,
                                             const advanced::Tick& tick) {
    Layout layout;
    layout.bytes = region.bytesPerSample;
    layout.channels = region.channels;
    layout.bigEndian = region.bigEndian != 0;
    layout.width = region.width;
    layout.stride = region.rowStride;
    // Products in 64 bits: a 32-bit width x channels x bytes could wrap to a
    // small value that passes the stride test.
    layout.pixelBytes = layout.width * layout.channels * layout.bytes;
    // Rejects a record that is empty or over the limit, has an unsupported sample width or channel
    // count, has a stride shorter than a row's samples or over its limit, or is not made of whole
    // rows.
    if (record.empty() || record.size() > kMaxRasterRecordBytes || layout.bytes < 1 ||
        layout.bytes > kMaxRasterBytesPerSample || layout.channels < 1 ||
        layout.channels > kMaxRasterChannels || layout.width < 1 || layout.stride < layout.pixelBytes ||
        layout.stride > kMaxRasterStrideBytes || record.size() % layout.stride != 0)
        throw std::runtime_error(kRecordLayoutMessage);
    layout.rows = record.size() / layout.stride;
    layout.bits = 8 * layout.bytes;
    layout.mask = (std::uint32_t{1} << layout.bits) - 1;

    // best starts as the plain form, a 0 byte followed by the record, so a coded candidate wins
    // only when it is strictly shorter.
    if (record.size() + 1 > kMaxChannelBufferBytes) throw std::runtime_error(kBufferLimitMessage);
    std::vector<std::uint8_t> best;
    best.reserve(record.size() + 1);
    best.push_back(0);
    best.insert(best.end(), record.begin(), record.end());

    const std::uint64_t width = layout.width;
    // De-interleaves the record into one plane per channel of rows × width samples.
    std::vector<Plane> planes(layout.channels, Plane(layout.rows * width));
    std::vector<std::uint8_t> padding;
    padding.reserve(layout.rows * (layout.stride - layout.pixelBytes));
    for (std::uint64_t row = 0; row < layout.rows; ++row) {
        advanced::callTick(tick);
        const std::uint8_t* p = record.data() + row * layout.stride;
        // p walks the interleaved samples of the row. After width pixels it points at the row's
        // padding, which goes into padding unchanged.
        for (std::uint64_t x = 0; x < width; ++x) {
            for (unsigned c = 0; c < layout.channels; ++c, p += layout.bytes)
                planes[c][row * width + x] =
                    static_cast<Sample>(loadSample(p, layout.bytes, layout.bigEndian));
        }
        padding.insert(padding.end(), p, record.data() + (row + 1) * layout.stride);
    }
    // The padding stream is the same for both candidates.
    const std::vector<std::uint8_t> paddingBlock = packChannel(padding, intensive, tick, true);

    // The colour candidate is tried only when the region asks for it and has at least three
    // channels, the same rule the reader enforces on the colour flag.
    const unsigned candidates = region.colour != 0 && layout.channels > 2 ? 2 : 1;
    std::vector<PackedStream> earlier, streams;
    // After each candidate its streams become earlier, so candidate 1 is compared against
    // candidate 0.
    for (unsigned colour = 0; colour < candidates; ++colour) {
        std::vector<std::uint8_t> out =
            codeCandidate(planes, layout, colour == 1, paddingBlock, earlier, streams, intensive, tick);
        // Ties keep the earlier form: plain before colour 0, and colour 0 before colour 1.
        if (out.size() < best.size()) best = std::move(out);
        std::swap(earlier, streams);
    }
    return best;
}

std::vector<std::uint8_t> decodeRasterRecord(advanced::Cursor& cursor, std::uint64_t plainLength,
                                             const advanced::Tick& tick) {
    // The mode byte is already consumed, so one byte less than the head must remain.
    if (cursor.remaining() < kRasterHeadBytes - 1) throw std::runtime_error(kTruncatedStreamMessage);
    Layout layout;
    layout.bytes = readByte(cursor);
    layout.channels = readByte(cursor);
    const unsigned bigEndian = readByte(cursor);
    const unsigned colour = readByte(cursor);
    layout.width = readLE(cursor, 4);
    layout.stride = readLE(cursor, 4);
    // width is at most 2^32 − 1, and channels and bytes each come from a single byte, so the
    // 64-bit product cannot wrap.
    layout.pixelBytes = layout.width * layout.channels * layout.bytes;
    // Repeats the writer's checks and also requires byte-order and colour flags of 0 or 1, with
    // the colour flag set only when there are more than two channels.
    if (layout.bytes < 1 || layout.bytes > kMaxRasterBytesPerSample || layout.channels < 1 ||
        layout.channels > kMaxRasterChannels || bigEndian > 1 || colour > 1 ||
        (colour == 1 && layout.channels <= 2) || layout.width < 1 || layout.stride < 1 ||
        layout.stride > kMaxRasterStrideBytes || layout.stride < layout.pixelBytes ||
        plainLength % layout.stride != 0)
        throw std::runtime_error(kRecordHeadMessage);
    layout.bigEndian = bigEndian != 0;
    // A plainLength of 0 gives no rows, and the id and padding streams must then be empty.
    layout.rows = plainLength / layout.stride;
    layout.bits = 8 * layout.bytes;
    layout.mask = (std::uint32_t{1} << layout.bits) - 1;
    const std::uint64_t width = layout.width;
    const std::uint64_t rowPadding = layout.stride - layout.pixelBytes;

    // One budget is passed to every channel block of the record, bounding what they decode to
    // together.
    std::uint64_t budget = kRasterDecodeBudgetBytes;
    // Blocks are read in the writer's order: ids, then padding, then channels × bytes residual
    // planes.
    const std::vector<std::uint8_t> ids = unpackChannel(cursor, budget, tick);
    const std::vector<std::uint8_t> padding = unpackChannel(cursor, budget, tick);
    // rows x stride <= plainLength, so neither rows x rowPadding nor
    // rows x width can wrap.
    if (ids.size() != layout.rows || padding.size() != layout.rows * rowPadding)
        throw std::runtime_error(kRowPaddingLengthMessage);
    // Each plane must hold one byte per sample, that is rows × width bytes.
    const std::uint64_t samples = layout.rows * width;
    std::vector<std::vector<std::uint8_t>> residualPlanes(layout.channels * layout.bytes);
    for (std::vector<std::uint8_t>& plane : residualPlanes) {
        plane = unpackChannel(cursor, budget, tick);
        if (plane.size() != samples) throw std::runtime_error(kPlaneLengthMessage);
    }

    std::vector<Plane> planes(layout.channels, Plane(samples));
    const Plane zeroRow(width, 0);
    std::vector<std::uint8_t> plain(plainLength);
    std::uint8_t* out = plain.data();
    const std::uint8_t* pad = padding.data();
    for (std::uint64_t row = 0; row < layout.rows; ++row) {
        advanced::callTick(tick);
        // Checked here because withPredictor would run predictor 4 for any larger id.
        const unsigned id = ids[row];
        if (id > kMaxRasterPredictor) throw std::runtime_error(kRowPredictorMessage);
        const std::uint64_t at = row * width;
        // up points into the rebuilt planes, so rows must be rebuilt in order.
        withPredictor(id, [&]<unsigned Id>() {
            for (unsigned c = 0; c < layout.channels; ++c) {
                Sample* cur = planes[c].data() + at;
                const Sample* up = row == 0 ? zeroRow.data() : cur - width;
                const std::uint8_t* low = residualPlanes[c * layout.bytes].data() + at;
                if (layout.bytes == 2) {
                    rebuildRow<Id, true>(cur, up, low, residualPlanes[c * layout.bytes + 1].data() + at,
                                         width, layout.mask);
                } else {
                    rebuildRow<Id, false>(cur, up, low, nullptr, width, layout.mask);
                }
            }
        });
        // Channel by channel into the interleaved row; channels 0 and 2 of a
        // colour record add channel 1 back.
        const std::uint64_t step = std::uint64_t{layout.channels} * layout.bytes;
        for (unsigned c = 0; c < layout.channels; ++c) {
            const Sample* value = planes[c].data() + at;
            // Channel 1 is written as it is; in a colour record it is the base added back to
            // channels 0 and 2.
            const Sample* base = colour == 1 && (c == 0 || c == 2) ? planes[1].data() + at : nullptr;
            std::uint8_t* to = out + std::uint64_t{c} * layout.bytes;
            if (layout.bytes == 1) {
                // The uint8_t cast wraps the sum at 256, so 246 + 20 gives back 10 without a mask.
                if (base) {
                    for (std::uint64_t x = 0; x < width; ++x)
                        to[x * step] = static_cast<std::uint8_t>(value[x] + base[x]);
                } else {
                    for (std::uint64_t x = 0; x < width; ++x)
                        to[x * step] = static_cast<std::uint8_t>(value[x]);
                }
            } else {
                for (std::uint64_t x = 0; x < width; ++x) {
                    // 16-bit sums need the mask: 65530 + 10 gives 65540 & 65535 = 4.
                    const std::uint32_t v = base ? (value[x] + base[x]) & layout.mask : value[x];
                    storeSample(to + x * step, v, 2, layout.bigEndian);
                }
            }
        }
        // After the pixel bytes come the row's padding bytes, copied from the padding stream,
        // whose length was checked to be rows × rowPadding.
        out += layout.pixelBytes;
        std::copy(pad, pad + rowPadding, out);
        out += rowPadding;
        pad += rowPadding;
    }
    // Each row wrote stride bytes, so rows × stride fills plain to exactly plainLength.
    return plain;
}

}  // namespace oxa::special::impl

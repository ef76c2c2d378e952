// PCM records: the bit writer, the Rice parameter rule against a plain
// search, Rice streams built by hand, round trips over generated audio of
// every width and channel count, the coder's choices against a reference
// built from the polynomial formulas, and one row per reader check.
#include "stages/special/pcm_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/records.h"
#include "stages/special/record_test_support.h"
#include "support/error_message.h"

namespace oxa::special::impl {
namespace {

using oxa::test::messageOf;
using test::blockWithHead;
using test::Bytes;
using test::concat;
using test::rawBlock;
using Samples = std::vector<std::uint64_t>;

// The result has the low bits set, for example maskOf(8) = 0xFF. The tests use widths up to 32
// bits.
std::uint64_t maskOf(unsigned bits) { return (std::uint64_t{1} << bits) - 1; }

SpecialRegion pcmRegion(unsigned bytes, unsigned channels, bool bigEndian) {
    SpecialRegion region;
    region.bytesPerSample = bytes;
    region.channels = channels;
    // The other fields of the region keep their defaults.
    region.bigEndian = bigEndian ? 1 : 0;
    return region;
}

// Frames are written one after another, with the channels in order inside each frame. Every
// channel must be at least as long as channel 0.
Bytes interleave(const std::vector<Samples>& channels, unsigned bytes, bool bigEndian) {
    Bytes out;
    for (std::size_t f = 0; f < channels[0].size(); ++f) {
        for (const Samples& channel : channels) {
            for (unsigned i = 0; i < bytes; ++i) {
                // For big-endian output the most significant byte comes first: 0x0102 in 2 bytes
                // becomes 01 02, or 02 01 for little-endian.
                const unsigned shift = 8 * (bigEndian ? bytes - 1 - i : i);
                out.push_back(static_cast<std::uint8_t>(channel[f] >> shift));
            }
        }
    }
    return out;
}

// Decodes a whole coded record (mode byte included) and checks that every
// byte was used.
Bytes decodeRecord(const Bytes& encoded, std::uint64_t plainLength) {
    // Mode 0 stores the record as it is, so the plain bytes are everything after the mode byte.
    if (encoded.at(0) == 0) return Bytes(encoded.begin() + 1, encoded.end());
    EXPECT_EQ(encoded[0], kPcmRecordMode);
    advanced::Cursor cursor(encoded, 1);
    Bytes plain = decodePcmRecord(cursor, plainLength, {});
    // The decoder must end exactly at the end of the coded record, with no unread bytes.
    EXPECT_EQ(cursor.pos, encoded.size());
    return plain;
}

// Zigzag mapping with signed arithmetic.
std::uint64_t referenceZigzag(std::uint64_t r, unsigned bits) {
    // The top bit of the bits-wide value is the sign. At 8 bits, r = 3 becomes 6, r = 0xFF is −1
    // and becomes 1, and r = 0x80 is −128 and becomes 255.
    const std::int64_t s = r >> (bits - 1) ? static_cast<std::int64_t>(r) - (std::int64_t{1} << bits)
                                           : static_cast<std::int64_t>(r);
    return s >= 0 ? static_cast<std::uint64_t>(2 * s) : static_cast<std::uint64_t>(-2 * s - 1);
}

// Mapped residuals of one order from the prediction polynomials themselves.
Samples referenceResiduals(const Samples& x, unsigned order, unsigned bits) {
    // Row order holds the coefficients applied to x[i−1], x[i−2] and so on, and order 0 predicts
    // 0. Products and sums wrap in uint64_t and are masked afterwards, so negative coefficients
    // work through unsigned wraparound.
    static const std::vector<std::vector<std::int64_t>> kCoefficients = {
        {}, {1}, {2, -1}, {3, -3, 1}, {4, -6, 4, -1}};
    Samples out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::uint64_t prediction = 0;
        for (std::size_t j = 0; j < kCoefficients[order].size(); ++j) {
            // Samples before the start of the channel count as 0. For x = 10, 12, 14 at order 2,
            // the last prediction is 2 × 12 − 10 = 14, so the residual is 0.
            const std::uint64_t previous = i > j ? x[i - 1 - j] : 0;
            prediction += static_cast<std::uint64_t>(kCoefficients[order][j]) * previous;
        }
        out[i] = referenceZigzag((x[i] - prediction) & maskOf(bits), bits);
    }
    return out;
}

// The parameter search as a plain loop: verbatim first, then k = 0, 1, ...
// replacing the best only when strictly cheaper.
unsigned referenceParameter(const std::uint64_t* w, std::size_t n, unsigned bits, std::uint64_t& costBits) {
    // The search starts with verbatim coding: the parameter equals bits and each value costs bits
    // bits.
    unsigned best = bits;
    costBits = std::uint64_t{bits} * n;
    for (unsigned k = 0; k < bits; ++k) {
        std::uint64_t cost = 0;
        // Under parameter k a value costs its quotient w >> k in unary, one stop bit and k low
        // bits. The inner loop stops as soon as the sum can no longer beat the best so far.
        for (std::size_t i = 0; i < n && cost < costBits; ++i) cost += (w[i] >> k) + k + 1;
        // Only a strictly lower cost replaces the best, so a tie keeps verbatim or the smaller k.
        // costBits leaves the function holding the winner's cost.
        if (cost < costBits) {
            costBits = cost;
            best = k;
        }
    }
    return best;
}

struct Partition {
    unsigned parameter;
    std::uint64_t length;
};

// Each partition is a parameter byte, a 4-byte little-endian length, then that many bytes of bits;
// the walk skips 5 + length to reach the next one.
std::vector<Partition> partitionsOf(const Bytes& stream) {
    std::vector<Partition> out;
    for (std::size_t at = 0; at < stream.size();) {
        const std::uint64_t length = loadLE(stream.data() + at + 1, 4);
        out.push_back({stream[at], length});
        at += 5 + length;
    }
    return out;
}

// ---- sample mask and bit writer ---------------------------------------------

TEST(PcmSampleMask, WidthsOneToFour) {
    EXPECT_EQ(sampleMask(1), 0xFFu);
    EXPECT_EQ(sampleMask(2), 0xFFFFu);
    EXPECT_EQ(sampleMask(3), 0xFFFFFFu);
    EXPECT_EQ(sampleMask(4), 0xFFFFFFFFu);
    // Widths outside 1 to 4 bytes are refused with the width message.
    for (unsigned bad : {0u, 5u, 8u})
        EXPECT_EQ(messageOf([&] { sampleMask(bad); }), "Spezialstufe: Wortbreite") << bad;
}

TEST(PcmBitWriter, LowBitsFirstAndWholeBytesAtOnce) {
    Bytes out;
    BitWriter writer(out);
    // Bits go in low bits first. These 3 bits stay pending until a whole byte is filled, so
    // nothing is written yet.
    writer.put(0b101, 3);
    EXPECT_TRUE(out.empty());
    writer.put(0xFF, 5);  // completes the byte 11111 101
    EXPECT_EQ(out, Bytes({0xFD}));
    // 0x1234 in 16 bits is written as 34 then 12.
    writer.put(0x1234, 16);
    writer.put(0xFFFFFFFFABCDEF12ull, 32);  // only the low 32 bits count
    writer.put(0x7, 0);
    // A zero-bit put adds nothing. The single 1 bit stays pending until finish pads it to the byte
    // 0x01.
    writer.put(1, 1);
    EXPECT_EQ(out, Bytes({0xFD, 0x34, 0x12, 0x12, 0xEF, 0xCD, 0xAB}));
    writer.finish();
    EXPECT_EQ(out, Bytes({0xFD, 0x34, 0x12, 0x12, 0xEF, 0xCD, 0xAB, 0x01}));
    writer.finish();  // nothing pending: no byte
    EXPECT_EQ(out.size(), 8u);
    EXPECT_EQ(messageOf([&] { writer.put(0, 33); }), "PCM: Bitbreite");
    // A count above 32 is refused before anything is written, so the size stays 8.
    EXPECT_EQ(out.size(), 8u);
}

// ---- Rice streams -----------------------------------------------------------

TEST(PcmRice, WorkedStreams) {
    // 1025 zeros: parameter 0, one 1 bit per residual; the second partition
    // holds one residual in one byte.
    Bytes zeros = {0, 128, 0, 0, 0};
    // A partition holds at most 1024 residuals. Each zero under k = 0 is just its 1 stop bit, so
    // 1024 zeros give 128 bytes of 0xFF after the head {0, 128, 0, 0, 0}.
    zeros.insert(zeros.end(), 128, 0xFF);
    zeros.insert(zeros.end(), {0, 1, 0, 0, 0, 0x01});
    EXPECT_EQ(encodeRice(Samples(1025, 0), 16, {}), zeros);
    EXPECT_EQ(decodeRice(zeros, 1025, 16, {}), Samples(1025, 0));
    // w = 70 at 8 bits: k = 5, 6 and 7 cost 8 bits, as much as verbatim,
    // which keeps the partition.
    EXPECT_EQ(encodeRice({70}, 8, {}), Bytes({8, 1, 0, 0, 0, 70}));
    // w = 63: k = 5 costs 7 bits (one 0, the stop bit, 11111).
    EXPECT_EQ(encodeRice({63}, 8, {}), Bytes({5, 1, 0, 0, 0, 0x7E}));
    EXPECT_EQ(decodeRice({5, 1, 0, 0, 0, 0x7E}, 1, 8, {}), Samples({63}));
    // No residuals, no stream.
    EXPECT_TRUE(encodeRice({}, 24, {}).empty());
    EXPECT_TRUE(decodeRice({}, 0, 24, {}).empty());
}

TEST(PcmRice, ParameterFollowsTheSearchRuleAndStreamsRoundTrip) {
    std::mt19937_64 random(7);
    for (unsigned bits : {8u, 16u, 24u, 32u}) {
        const std::uint64_t mask = maskOf(bits);
        // Partitions of different character: geometric residuals of many
        // scales, uniform ones, full-scale outliers, all zero, all mask.
        Samples w;
        // Every third scale below bits gives 1024 geometric values, whose mean roughly doubles per
        // scale step and which are capped at the mask.
        for (unsigned scale = 0; scale < bits; scale += 3) {
            std::geometric_distribution<std::uint64_t> geometric(1.0 / (1.0 + std::ldexp(1.0, int(scale))));
            for (int i = 0; i < 1024; ++i) w.push_back(std::min(geometric(random), mask));
        }
        for (int i = 0; i < 1024; ++i) w.push_back(random() & mask);
        for (int i = 0; i < 1024; ++i) w.push_back(i % 97 == 0 ? mask : random() % 5);
        w.insert(w.end(), 1024, 0);
        w.insert(w.end(), 1024, mask);
        for (int i = 0; i < 300; ++i) w.push_back((random() % 1000) & mask);  // a short last partition

        const Bytes stream = encodeRice(w, bits, {});
        const std::vector<Partition> partitions = partitionsOf(stream);
        // The number of partitions is the residual count divided by 1024, rounded up.
        ASSERT_EQ(partitions.size(), (w.size() + 1023) / 1024) << bits;
        for (std::size_t p = 0; p < partitions.size(); ++p) {
            // The last partition holds the remainder, 300 residuals here.
            const std::size_t n = std::min<std::size_t>(1024, w.size() - 1024 * p);
            std::uint64_t cost = 0;
            const unsigned expected = referenceParameter(w.data() + 1024 * p, n, bits, cost);
            EXPECT_EQ(partitions[p].parameter, expected) << bits << " partition " << p;
            // The length is the bit cost rounded up to whole bytes; a cost of 13 bits, for
            // example, takes 2 bytes.
            EXPECT_EQ(partitions[p].length, (cost + 7) / 8) << bits << " partition " << p;
        }
        EXPECT_EQ(decodeRice(stream, w.size(), bits, {}), w) << bits;
    }
}

TEST(PcmRice, WriterRefusesValuesTheReaderRefuses) {
    // 256 does not fit in 8 bits, and a 12-bit width is not a whole number of bytes, so the writer
    // refuses both.
    EXPECT_EQ(messageOf([] { encodeRice({1, 256}, 8, {}); }), "PCM: Rice-Wertebereich");
    EXPECT_EQ(messageOf([] { encodeRice({1}, 12, {}); }), "Spezialstufe: Wortbreite");
}

TEST(PcmRice, ReaderRefusalTable) {
    struct Row {
        const char* what;
        Bytes stream;
        std::uint64_t count;
        unsigned bits;
        const char* message;
    };
    Bytes quotient = {0, 33, 0, 0, 0};
    quotient.insert(quotient.end(), 33, 0);  // 264 zero bits, k = 0 allows 255
    // The rows probe the reader's checks. For one 16-bit residual, verbatim needs 2 bytes, so a
    // length of 3 is too long and a verbatim parameter with length 1 is too short. Parameter 15
    // needs 16 bits and gets 8. In 0x03 the first 1 ends a zero residual and the second 1 lies in
    // the padding.
    const std::vector<Row> rows = {
        {"head of four bytes", {0, 1, 0, 0}, 1, 8, kTruncatedStreamMessage},
        {"parameter above bits", {9, 1, 0, 0, 0, 0}, 1, 8, "PCM: Rice-Partitionskopf"},
        {"length 0", {0, 0, 0, 0, 0}, 1, 8, "PCM: Rice-Partitionskopf"},
        {"length above verbatim", {0, 3, 0, 0, 0, 1, 0, 0}, 1, 16, "PCM: Rice-Partitionskopf"},
        {"verbatim shorter", {16, 1, 0, 0, 0, 0}, 1, 16, "PCM: Rice-Partitionskopf"},
        {"length beyond the stream", {0, 2, 0, 0, 0, 1}, 1, 16, kTruncatedStreamMessage},
        {"quotient above mask >> k", quotient, 1024, 8, "PCM: Rice-Quotient"},
        {"unary run cut off", {0, 1, 0, 0, 0, 0x01}, 2, 8, "PCM: Bitstrom abgeschnitten"},
        {"low bits cut off", {15, 1, 0, 0, 0, 0x01}, 1, 16, "PCM: Bitstrom abgeschnitten"},
        {"a whole unread byte", {0, 2, 0, 0, 0, 0x01, 0x00}, 1, 16, "PCM: Restbytes"},
        {"a 1 in the padding", {0, 1, 0, 0, 0, 0x03}, 1, 8, "PCM: Paddingbits"},
        {"bytes behind the last partition", {0, 1, 0, 0, 0, 0x01, 0}, 1, 8, kTrailingStreamDataMessage},
        {"stream for no residuals", {0}, 0, 8, kTrailingStreamDataMessage},
    };
    // Each row must fail with exactly its listed message.
    for (const Row& row : rows)
        EXPECT_EQ(messageOf([&] { decodeRice(row.stream, row.count, row.bits, {}); }), row.message)
            << row.what;
}

// ---- records: round trips ----------------------------------------------------

enum class Signal { sineNoise, silence, fullScale, noise };

std::vector<Samples> makeChannels(Signal signal, unsigned bytes, unsigned channels, std::size_t frames,
                                  unsigned seed) {
    // Each channel gets its own seed, or its own sine frequency, so the channels of one record
    // differ.
    const unsigned bits = 8 * bytes;
    std::vector<Samples> out;
    for (unsigned c = 0; c < channels; ++c) {
        switch (signal) {
            case Signal::sineNoise:
                out.push_back(test::sineWithNoise(frames, bits, 0.6, 40.0 + 7 * c, bits / 4, seed + c));
                break;
            case Signal::silence:
                out.push_back(Samples(frames, 0));
                break;
            case Signal::fullScale: {
                // A square wave between the two's complement extremes.
                Samples s(frames);
                for (std::size_t f = 0; f < frames; ++f)
                    s[f] = (f / (5 + c)) % 2 ? std::uint64_t{1} << (bits - 1) : maskOf(bits - 1);
                out.push_back(s);
                break;
            }
            case Signal::noise: {
                std::mt19937_64 random(seed + c);
                Samples s(frames);
                for (auto& v : s) v = random() & maskOf(bits);
                out.push_back(s);
                break;
            }
        }
    }
    return out;
}

TEST(PcmRecord, RoundTripsEveryWidthAndChannelCount) {
    for (unsigned bytes = 1; bytes <= 4; ++bytes) {
        for (unsigned channels = 1; channels <= 8; ++channels) {
            for (Signal signal : {Signal::sineNoise, Signal::silence, Signal::fullScale, Signal::noise}) {
                // The byte order alternates with the parity of bytes + channels, so every width is
                // tried in both orders.
                const bool bigEndian = (bytes + channels) % 2 == 0;
                // 1537 to 1796 frames per channel means two partitions per channel, the second of
                // them short.
                const std::size_t frames = 1500 + 37 * channels;
                const Bytes record = interleave(
                    makeChannels(signal, bytes, channels, frames, bytes * 16 + channels), bytes, bigEndian);
                const Bytes encoded =
                    encodePcmRecord(record, pcmRegion(bytes, channels, bigEndian), false, {});
                // Even the stored fallback costs at most one byte, the mode, more than the record.
                ASSERT_LE(encoded.size(), record.size() + 1);
                EXPECT_EQ(decodeRecord(encoded, record.size()), record)
                    << bytes << " bytes, " << channels << " channels, signal " << int(signal);
                // Only white noise should fall back to mode 0.
                const std::uint8_t expectedMode = signal == Signal::noise ? 0 : kPcmRecordMode;
                EXPECT_EQ(encoded[0], expectedMode) << bytes << "/" << channels << " signal " << int(signal);
                if (signal == Signal::sineNoise && bytes > 1) {
                    // Sine with noise wider than 8 bits must shrink below nine tenths of the
                    // record.
                    EXPECT_LT(encoded.size(), record.size() * 9 / 10) << bytes << "/" << channels;
                }
            }
        }
    }
}

TEST(PcmRecord, LargestRecordAndIntensiveModeRoundTrip) {
    // 1 MiB of 16-bit stereo: 262,144 frames, 256 partitions per channel.
    const auto channels = makeChannels(Signal::sineNoise, 2, 2, 262144, 3);
    const Bytes record = interleave(channels, 2, false);
    // 262144 frames × 2 channels × 2 bytes = 1048576 bytes.
    ASSERT_EQ(record.size(), kMaxPcmRecordBytes);
    for (bool intensive : {false, true}) {
        const Bytes encoded = encodePcmRecord(record, pcmRegion(2, 2, false), intensive, {});
        EXPECT_EQ(encoded[0], kPcmRecordMode);
        EXPECT_EQ(decodeRecord(encoded, record.size()), record) << intensive;
    }
}

// ---- records: the coder's choices against a reference --------------------------

struct ReferenceChannel {
    unsigned order = 0;
    Bytes rice;
};

// Every order's stream from the formulas; the shortest, the lower order on
// a tie.
ReferenceChannel referenceChannel(const Samples& x, unsigned bits) {
    ReferenceChannel best;
    for (unsigned order = 0; order <= kMaxPcmOrder; ++order) {
        Bytes rice = encodeRice(referenceResiduals(x, order, bits), bits, {});
        // Order 0 always fills the first slot. A higher order replaces it only when strictly
        // shorter, so ties keep the lower order.
        if (order == 0 || rice.size() < best.rice.size()) best = {order, std::move(rice)};
    }
    return best;
}

TEST(PcmRecord, ChoicesMatchAReferenceBuiltFromTheFormulas) {
    struct Row {
        const char* what;
        unsigned bytes;
        std::vector<Samples> channels;
    };
    std::vector<Samples> correlated = makeChannels(Signal::sineNoise, 2, 1, 5000, 11);
    correlated.push_back(correlated[0]);
    // Channel 1 is channel 0 plus 0, 1 or 2, wrapped to 16 bits, so their difference holds only
    // small values.
    for (std::size_t f = 0; f < 5000; ++f) correlated[1][f] = (correlated[1][f] + f % 3) & 0xFFFF;
    std::vector<Samples> ramp(1, Samples(3000));
    for (std::size_t f = 0; f < 3000; ++f) ramp[0][f] = (f * f * 7) & 0xFFFFFF;  // order 3 wins
    const std::vector<Row> rows = {
        {"sine and noise, 3 channels", 2, makeChannels(Signal::sineNoise, 2, 3, 4100, 5)},
        {"correlated stereo", 2, correlated},
        {"independent stereo 24-bit", 3, makeChannels(Signal::sineNoise, 3, 2, 3000, 9)},
        {"quadratic ramp", 3, ramp},
        {"8-bit sine", 1, makeChannels(Signal::sineNoise, 1, 2, 2049, 4)},
        {"32-bit sine", 4, makeChannels(Signal::sineNoise, 4, 1, 1025, 8)},
    };
    for (const Row& row : rows) {
        const unsigned bits = 8 * row.bytes;
        const unsigned channels = static_cast<unsigned>(row.channels.size());
        const Bytes record = interleave(row.channels, row.bytes, false);
        const Bytes encoded = encodePcmRecord(record, pcmRegion(row.bytes, channels, false), false, {});

        // The reference candidates: stereo flag 0, then (two channels) 1.
        Bytes best = concat({{0}, record});
        for (unsigned stereo = 0; stereo < (channels == 2 ? 2u : 1u); ++stereo) {
            // The head is the mode, the width in bytes, the channel count, the byte-order flag (0
            // here) and the stereo flag.
            Bytes candidate = {kPcmRecordMode, static_cast<std::uint8_t>(row.bytes),
                               static_cast<std::uint8_t>(channels), 0, static_cast<std::uint8_t>(stereo)};
            for (unsigned c = 0; c < channels; ++c) {
                Samples x = row.channels[c];
                if (stereo == 1 && c == 1)
                    for (std::size_t f = 0; f < x.size(); ++f)
                        x[f] = (x[f] - row.channels[0][f]) & maskOf(bits);
                const ReferenceChannel reference = referenceChannel(x, bits);
                candidate.push_back(static_cast<std::uint8_t>(reference.order));
                // Each channel's Rice stream goes into a channel block, with OXA-1 and LZ switched
                // off, so the encoder's output has to match this byte for byte.
                const Bytes block = packChannel(reference.rice, false, {}, false);
                candidate.insert(candidate.end(), block.begin(), block.end());
            }
            if (candidate.size() < best.size()) best = candidate;
        }
        EXPECT_EQ(encoded, best) << row.what;
        EXPECT_EQ(decodeRecord(encoded, record.size()), record) << row.what;
    }
}

// ---- records: the worked cases ----------------------------------------------------

// The head, order bytes and Rice streams of a coded record.
struct ParsedRecord {
    Bytes head;
    std::vector<unsigned> orders;
    std::vector<Bytes> rice;
};

ParsedRecord parseRecord(const Bytes& encoded) {
    ParsedRecord parsed;
    // The head is the first kPcmHeadBytes bytes, mode included, and byte 2 is the channel count.
    // Each channel then has an order byte and a channel block.
    parsed.head.assign(encoded.begin(), encoded.begin() + kPcmHeadBytes);
    advanced::Cursor cursor(encoded, kPcmHeadBytes);
    for (unsigned c = 0; c < encoded[2]; ++c) {
        parsed.orders.push_back(readByte(cursor));
        parsed.rice.push_back(test::nextChannel(cursor));
    }
    // A well-formed record ends exactly after its last channel block.
    EXPECT_TRUE(cursor.atEnd());
    return parsed;
}

TEST(PcmRecord, SilenceTakesOrderZeroAndOneBitPerSample) {
    const Bytes record(2 * 2 * 3000, 0);  // 16-bit stereo
    const Bytes encoded = encodePcmRecord(record, pcmRegion(2, 2, false), false, {});
    const ParsedRecord parsed = parseRecord(encoded);
    EXPECT_EQ(parsed.head, Bytes({2, 2, 2, 0, 0}));  // channel 1 - channel 0 saves nothing
    for (unsigned c = 0; c < 2; ++c) {
        EXPECT_EQ(parsed.orders[c], 0u);
        const std::vector<Partition> partitions = partitionsOf(parsed.rice[c]);
        ASSERT_EQ(partitions.size(), 3u);
        for (std::size_t p = 0; p < 3; ++p) {
            EXPECT_EQ(partitions[p].parameter, 0u);
            // 3000 zero frames split into 1024, 1024 and 952 samples. At one bit each that gives
            // 128, 128 and (952 + 7) / 8 = 119 bytes.
            EXPECT_EQ(partitions[p].length, p < 2 ? 128u : (3000u - 2048u + 7) / 8);
        }
    }
    EXPECT_EQ(decodeRecord(encoded, record.size()), record);
}

TEST(PcmRecord, EightBitUnsignedAndSixteenBitSignedWrapAlike) {
    // The same wave once as 8-bit unsigned (bias 128) and once as 16-bit
    // two's complement crossing 0: both wrap, both code to order 2 and to
    // the same residual stream shape.
    Samples unsignedWave(4000), signedWave(4000);
    for (std::size_t f = 0; f < 4000; ++f) {
        unsignedWave[f] = (f * 3 + 250) & 0xFF;   // wraps from 255 to 0 again and again
        signedWave[f] = (f * 3 - 6000) & 0xFFFF;  // crosses 0xFFFF -> 0x0000 once
    }
    const Bytes eight = interleave({unsignedWave}, 1, false);
    const Bytes sixteen = interleave({signedWave}, 2, true);
    const Bytes eightCoded = encodePcmRecord(eight, pcmRegion(1, 1, false), false, {});
    const Bytes sixteenCoded = encodePcmRecord(sixteen, pcmRegion(2, 1, true), false, {});
    // The sample steps by 3 each frame. With masked subtraction the wraps vanish, so every order-2
    // residual after the first two frames is 0.
    EXPECT_EQ(parseRecord(eightCoded).orders[0], 2u);
    EXPECT_EQ(parseRecord(sixteenCoded).orders[0], 2u);
    EXPECT_LT(eightCoded.size(), 200u);
    EXPECT_LT(sixteenCoded.size(), 200u);
    EXPECT_EQ(decodeRecord(eightCoded, eight.size()), eight);
    EXPECT_EQ(decodeRecord(sixteenCoded, sixteen.size()), sixteen);
}

TEST(PcmRecord, StereoFlagOnlyWhenStrictlyShorter) {
    const Samples noise = makeChannels(Signal::noise, 2, 1, 3000, 21)[0];
    const Samples sine = makeChannels(Signal::sineNoise, 2, 1, 3000, 22)[0];
    // Identical noisy channels: the difference is silence.
    const Bytes same = interleave({noise, noise}, 2, false);
    const Bytes sameCoded = encodePcmRecord(same, pcmRegion(2, 2, false), false, {});
    EXPECT_EQ(sameCoded[0], kPcmRecordMode);
    // Byte 4 is the stereo flag. It is set here because channel 1 minus channel 0 is all zeros.
    EXPECT_EQ(sameCoded[4], 1);
    EXPECT_EQ(decodeRecord(sameCoded, same.size()), same);
    // Channel 0 silent: channel 1 - channel 0 is channel 1, no shorter.
    const Bytes silentFirst = interleave({Samples(3000, 0), sine}, 2, false);
    const Bytes silentCoded = encodePcmRecord(silentFirst, pcmRegion(2, 2, false), false, {});
    // The difference codes no shorter than channel 1 itself, and a tie keeps the flag off.
    EXPECT_EQ(silentCoded[4], 0);
    EXPECT_EQ(decodeRecord(silentCoded, silentFirst.size()), silentFirst);
}

TEST(PcmRecord, WhiteNoiseStaysRaw) {
    for (unsigned bytes = 1; bytes <= 4; ++bytes) {
        const Bytes record = test::randomBytes(bytes * 2 * 2000, bytes);
        // Even with the third argument set to true, random bytes give the stored form, mode 0 plus
        // the record.
        const Bytes encoded = encodePcmRecord(record, pcmRegion(bytes, 2, false), true, {});
        EXPECT_EQ(encoded, concat({{0}, record})) << bytes;
    }
}

TEST(PcmRecord, ThousandTwentyFiveFramesGiveTwoPartitions) {
    // 1025 frames per channel means a full partition of 1024 and one of a single sample.
    const auto channels = makeChannels(Signal::sineNoise, 2, 2, 1025, 30);
    const Bytes record = interleave(channels, 2, false);
    const Bytes encoded = encodePcmRecord(record, pcmRegion(2, 2, false), false, {});
    const ParsedRecord parsed = parseRecord(encoded);
    for (const Bytes& rice : parsed.rice) {
        const std::vector<Partition> partitions = partitionsOf(rice);
        ASSERT_EQ(partitions.size(), 2u);
        EXPECT_LE(partitions[1].length, 2u);  // one residual of at most 16 bits
    }
    EXPECT_EQ(decodeRecord(encoded, record.size()), record);
}

TEST(PcmRecord, EncoderLayoutRefusals) {
    struct Row {
        std::size_t bytes;
        unsigned width, channels;
    };
    const Row rows[] = {
        {0, 2, 1},                       // empty record
        {kMaxPcmRecordBytes + 2, 2, 1},  // above 1 MiB
        {12, 0, 1},
        {12, 5, 1},  // width
        {12, 1, 0},
        {18, 1, 9},  // channels
        {10, 2, 2},
        {12, 3, 3},  // not whole frames (4 and 9 bytes)
    };
    // Every layout fault in the rows gets the same message.
    for (const Row& row : rows)
        EXPECT_EQ(messageOf([&] {
                      encodePcmRecord(Bytes(row.bytes, 1), pcmRegion(row.width, row.channels, false), false,
                                      {});
                  }),
                  "PCM: Recordlayout")
            << row.bytes << " " << row.width << " " << row.channels;
}

TEST(PcmRecord, TicksRunAndCancelPassesThrough) {
    const Bytes record = interleave(makeChannels(Signal::sineNoise, 2, 2, 70000, 1), 2, false);
    int ticks = 0;
    const Bytes encoded = encodePcmRecord(record, pcmRegion(2, 2, false), false, [&] { ++ticks; });
    // 70000 stereo frames must call the tick callback at least 4 times when encoding, and again
    // when decoding.
    EXPECT_GE(ticks, 4);
    ticks = 0;
    advanced::Cursor cursor(encoded, 1);
    EXPECT_EQ(decodePcmRecord(cursor, record.size(), [&] { ++ticks; }), record);
    EXPECT_GE(ticks, 4);
    const auto cancel = [] { throw Cancelled(); };
    // A Cancelled thrown from the tick callback leaves encodePcmRecord and decodePcmRecord as
    // Cancelled.
    EXPECT_THROW(encodePcmRecord(record, pcmRegion(2, 2, false), false, cancel), Cancelled);
    advanced::Cursor again(encoded, 1);
    EXPECT_THROW(decodePcmRecord(again, record.size(), cancel), Cancelled);
}

// ---- records: reader refusals ------------------------------------------------------

// A mono record of frames samples: head, then per channel the order byte and
// a plain block holding the given Rice stream.
Bytes recordBody(std::initializer_list<std::uint8_t> head,
                 const std::vector<std::pair<std::uint8_t, Bytes>>& channels) {
    Bytes out(head);
    for (const auto& [order, rice] : channels) {
        out.push_back(order);
        const Bytes block = rawBlock(rice);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

TEST(PcmRecord, ReaderRefusalTable) {
    // One 8-bit sample 5 under order 0, mapped to w = 10: Rice k = 3, one
    // 0 bit, the stop bit, low bits 010 -> 0b01010 = 0x0A.
    const Bytes good = {3, 1, 0, 0, 0, 0x0A};
    // Eight channels of 262,144 verbatim 32-bit samples claim 8 MiB plus
    // the partition heads: the eighth block exceeds the record's budget.
    const std::uint64_t budgetFrames = 262144;
    const Bytes verbatim = [&] {
        Samples w(budgetFrames);
        std::mt19937 random(3);
        for (auto& v : w) v = random();
        return encodeRice(w, 32, {});
    }();
    // The head says 4-byte samples and 8 channels. Each channel is order 0 with a raw block
    // holding the 262144-sample stream.
    Bytes overBudget = {4, 8, 0, 0};
    for (int c = 0; c < 8; ++c) overBudget = concat({overBudget, {0}, rawBlock(verbatim)});

    struct Row {
        const char* what;
        Bytes body;  // behind the mode byte
        std::uint64_t plainLength;
        const char* message;
    };
    // Every body follows the mode byte: width, channels, byte-order flag, stereo flag, then per
    // channel an order byte and a block. Only the first row decodes, giving the single byte 5 with
    // no message.
    const std::vector<Row> rows = {
        {"good record", recordBody({1, 1, 0, 0}, {{0, good}}), 1, ""},
        {"head of three bytes", {1, 1, 0}, 1, kTruncatedStreamMessage},
        {"width 0", recordBody({0, 1, 0, 0}, {{0, good}}), 1, "PCM: Recordkopf"},
        {"width 5", recordBody({5, 1, 0, 0}, {{0, good}}), 5, "PCM: Recordkopf"},
        {"channels 0", recordBody({1, 0, 0, 0}, {{0, good}}), 1, "PCM: Recordkopf"},
        {"channels 9", recordBody({1, 9, 0, 0}, {{0, good}}), 9, "PCM: Recordkopf"},
        {"big-endian flag 2", recordBody({1, 1, 2, 0}, {{0, good}}), 1, "PCM: Recordkopf"},
        {"stereo flag 2", recordBody({1, 2, 0, 2}, {{0, good}, {0, good}}), 2, "PCM: Recordkopf"},
        {"stereo with one channel", recordBody({1, 1, 0, 1}, {{0, good}}), 1, "PCM: Recordkopf"},
        {"length not whole frames", recordBody({2, 1, 0, 0}, {{0, good}}), 3, "PCM: Recordkopf"},
        {"over the decode budget", overBudget, 4 * 8 * budgetFrames, kChannelHeadMessage},
        {"order byte missing", {1, 1, 0, 0}, 1, kTruncatedStreamMessage},
        {"order 5", recordBody({1, 1, 0, 0}, {{5, good}}), 1, "PCM: Praediktor"},
        {"bad channel block", concat({{1, 1, 0, 0, 0}, blockWithHead(0, 6, 5, good)}), 1,
         kChannelHeadMessage},
        {"Rice stream above the limit", recordBody({1, 1, 0, 0}, {{0, concat({good, {0}})}}), 1,
         "PCM: Rice-Stromlimit"},
        {"Rice partition head", recordBody({1, 1, 0, 0}, {{0, {9, 1, 0, 0, 0, 0}}}), 1,
         "PCM: Rice-Partitionskopf"},
        {"Rice quotient", recordBody({1, 1, 0, 0}, {{0, {7, 1, 0, 0, 0, 0x00}}}), 1, "PCM: Rice-Quotient"},
        {"Rice bits cut off", recordBody({2, 1, 0, 0}, {{0, {15, 1, 0, 0, 0, 0x01}}}), 2,
         "PCM: Bitstrom abgeschnitten"},
        {"Rice rest bytes", recordBody({2, 1, 0, 0}, {{0, {0, 2, 0, 0, 0, 0x01, 0x00}}}), 2,
         "PCM: Restbytes"},
        {"Rice padding bit", recordBody({1, 1, 0, 0}, {{0, {3, 1, 0, 0, 0, 0x8A}}}), 1, "PCM: Paddingbits"},
        {"Rice stream with a byte too many", recordBody({2, 1, 0, 0}, {{0, {0, 1, 0, 0, 0, 0x01, 0}}}), 2,
         kTrailingStreamDataMessage},
    };
    for (const Row& row : rows) {
        // The expectations inside the lambda run only when decoding succeeds. A throw skips them
        // and yields the message.
        const std::string message = messageOf([&] {
            advanced::Cursor cursor(row.body);
            const Bytes plain = decodePcmRecord(cursor, row.plainLength, {});
            EXPECT_EQ(plain, Bytes({5}));
            EXPECT_TRUE(cursor.atEnd());
        });
        EXPECT_EQ(message, row.message) << row.what;
    }
}

TEST(PcmRecord, ReaderTakesBothByteOrdersAndTheStereoSum) {
    // Two 16-bit frames, stereo flag 1: channel 0 = 0x0102, 0x0304 (order 0,
    // verbatim, mapped to 0x0204 and 0x0608), channel 1 stored as the
    // difference 1 in both frames.
    Bytes verbatim = {16, 4, 0, 0, 0};
    // The channel 0 residuals are stored verbatim, low byte first: 0x0204 and 0x0608. These unmap
    // to 0x0102 and 0x0304.
    for (std::uint8_t b : {0x04, 0x02, 0x08, 0x06}) verbatim.push_back(b);
    // w = 2 twice under k = 1: one 0 bit, the stop bit, low bit 0 per
    // residual -> bits 010 010 = 0x12.
    const Bytes ones = {1, 1, 0, 0, 0, 0x12};
    const Bytes body = recordBody({2, 2, 1, 1}, {{0, verbatim}, {0, ones}});
    advanced::Cursor cursor(body);
    // The head sets big-endian and stereo. Channel 1 is channel 0 plus 1, so the frames read
    // 0x0102 0x0103 and 0x0304 0x0305.
    EXPECT_EQ(decodePcmRecord(cursor, 8, {}), Bytes({0x01, 0x02, 0x01, 0x03, 0x03, 0x04, 0x03, 0x05}));
}

}  // namespace
}  // namespace oxa::special::impl

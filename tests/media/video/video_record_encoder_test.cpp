// The record encoder: which candidates are tried and which wins, copies of
// repeated ranges, the NAL unit split, transport-stream packets and PIDs, the
// intensive candidate and ties.
#include "media/video/video_record_encoder.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/video/video_analysis.h"
#include "media/video/video_record_decoder.h"
#include "media/video/video_test_bytes.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa::video {
namespace {

using test::messageOf;
using namespace test::video;
using Candidates = std::vector<VideoCandidate>;

// One decoded entry of a recipe's command stream: the command byte, then n (a length) and a (a
// channel key or a copy distance); q is read only for commands 3 and 4 and stays 0 otherwise. The
// defaulted equality lets whole command vectors be compared.
struct Command {
    std::uint64_t command, n, a, q;
    bool operator==(const Command&) const = default;
};

// The command stream of a recipe, and its channels' bytes.
std::vector<Command> commandsOf(const Bytes& recipe, std::vector<Bytes>* channels = nullptr) {
    // A leading 1 marks a recipe; the stored copy starts with 0, as the copy test below shows.
    EXPECT_EQ(recipe.at(0), 1);
    // Bytes 1 and 2 hold the little-endian channel count, as recipeRecord writes it, so the
    // command block starts at offset 3.
    advanced::Cursor cursor(recipe, 3);
    // One budget is shared by the command block and every channel, so their unpacked bytes
    // together stay within kMaxVideoRecipeBytes.
    std::uint64_t budget = kMaxVideoRecipeBytes;
    const Bytes stream = unpackVideoChannel(cursor, budget, {});
    for (std::uint64_t i = 0; i < loadLE(recipe.data() + 1, 2); ++i) {
        // Each channel is unpacked even when the caller does not want it, so that the cursor
        // passes over it.
        Bytes channel = unpackVideoChannel(cursor, budget, {});
        if (channels != nullptr) channels->push_back(std::move(channel));
    }
    std::vector<Command> commands;
    advanced::Cursor c(stream);
    while (!c.atEnd()) {
        Command command{readByte(c), 0, 0, 0};
        command.n = readVarint(c);
        command.a = readVarint(c);
        // Command 2 carries three more bytes, which are skipped here without being checked.
        if (command.command == 2) takeBytes(c, 3);
        // Commands 3 and 4 carry a fourth varint; the Motion-JPEG tests below expect command 3 for
        // a frame's own recipe and 4 for shared models.
        if (command.command == 3 || command.command == 4) command.q = readVarint(c);
        commands.push_back(command);
    }
    return commands;
}

// Every encoding made through this helper must decode back to the record and may grow it by at
// most one byte: the copy form, a 0 byte followed by the record.
Bytes encode(const Bytes& record, const std::vector<VideoRegion>& regions, EncodeReport& report,
             std::uint32_t packetSize = 0, bool intensive = false) {
    Bytes encoded = encodeRecord(record, regions, packetSize, intensive, {}, &report);
    EXPECT_EQ(decodeRecord(encoded, record.size(), {}), record);
    EXPECT_LE(encoded.size(), record.size() + 1);
    return encoded;
}

// An opaque region of the given stream, with the last two fields fixed at 0 and 1.
VideoRegion opaque(std::uint64_t offset, std::uint64_t length, std::uint32_t stream = 1) {
    return {offset, length, VideoRegionKind::opaque, stream, 0, 1};
}

// With no regions and no packet size, nothing is tried: the result is the copy, 1 marker byte plus
// 5,000 record bytes, which gives 5,001. An empty record and one byte over kMaxVideoRecordBytes
// are both refused with the same message.
TEST(VideoEncoder, RecordWithoutRegionsStaysACopy) {
    const Bytes record(5000, 'x');  // would code well, but no candidate is tried
    EncodeReport report;
    const Bytes encoded = encode(record, {}, report);
    EXPECT_EQ(encoded.size(), 5001u);
    EXPECT_EQ(encoded[0], 0);
    EXPECT_TRUE(report.tried.empty());
    EXPECT_EQ(report.winner, VideoCandidate::copy);
    EXPECT_EQ(messageOf([] { encodeRecord({}, {}, 0, false, {}); }), "Video-Recordgroesse");
    EXPECT_EQ(messageOf([] { encodeRecord(Bytes(kMaxVideoRecordBytes + 1), {}, 0, false, {}); }),
              "Video-Recordgroesse");
}

// The regions start at 100 and at 100 + 1,000 + 50 = 1,150, so the repeat reaches back 1,150 − 100
// = 1,050 bytes.
TEST(VideoEncoder, RepeatedRegionBecomesOneCopy) {
    // 100 gap bytes, a 1,000-byte region, 50 gap bytes, the same 1,000 bytes again.
    const Bytes region = test::randomBytes(1000, 3);
    const Bytes record = concat({Bytes(100, 'g'), region, Bytes(50, 'h'), region});
    EncodeReport report;
    const Bytes encoded = encode(record, {opaque(100, 1000), opaque(1150, 1000)}, report);
    // Opaque regions give only the plain candidate; there is nothing to split.
    EXPECT_EQ(report.tried, (Candidates{VideoCandidate::plain}));
    EXPECT_EQ(report.winner, VideoCandidate::plain);
    const std::vector<Command> expected = {
        {0, 100, 0, 0},      // gap, channel of key 0
        {0, 1000, 1, 0},     // region, channel of key stream + 100
        {0, 50, 0, 0},       // gap
        {1, 1000, 1050, 0},  // the repeat: distance = offset difference
    };
    EXPECT_EQ(commandsOf(encoded), expected);
}

// An AVC sample of NAL units with 4-byte lengths.
Bytes sample(std::initializer_list<Bytes> units) {
    // Each unit gets a 4-byte big-endian length in front of it.
    Writer w;
    for (const Bytes& unit : units) w.be(unit.size(), 4).raw(unit);
    return w.bytes;
}

// A unit is its header byte followed by body random bytes, so it is body + 1 bytes long.
Bytes unit(std::uint8_t header, std::size_t body, std::uint32_t seed) {
    return concat({Bytes{header}, test::randomBytes(body, seed)});
}

TEST(VideoEncoder, SplitNalUnits) {
    // The units are 21 and 11 bytes long; with their 4-byte lengths they cover 0..25 and 25..40.
    // The expected NalUnit entries therefore include the length field.
    const Bytes avc = sample({unit(0x65, 20, 1), unit(0x41, 10, 2)});
    const VideoRegion region{0, avc.size(), VideoRegionKind::avcSample, 1, 4, 1};
    EXPECT_EQ(splitNalUnits(avc, region), (std::vector<NalUnit>{{0, 25}, {25, 15}}));
    // In each row, one unit that does not fit makes the whole sample yield no units at all, rather
    // than the units before it. For example, the 4-byte-length sample read with 3-byte lengths
    // finds a first length of 0. The 1-byte HEVC unit has no room for the second header byte, and
    // a second header byte of 0x00 is refused where 0x01 is accepted.
    const struct {
        const char* what;
        Bytes bytes;
        VideoRegionKind kind;
        std::uint32_t unitSize;
        std::size_t units;
    } rows[] = {
        {"length size 3", avc, VideoRegionKind::avcSample, 3, 0},
        {"length size 2", Writer{}.be(3, 2).be(0x41, 1).fill(2, 0).be(1, 2).be(0x06, 1).bytes,
         VideoRegionKind::avcSample, 2, 2},
        {"length size 1", Writer{}.be(2, 1).be(0x09, 1).be(0, 1).bytes, VideoRegionKind::avcSample, 1, 1},
        {"length beyond the sample", Writer{}.be(30, 4).be(0x65, 1).fill(20, 0).bytes,
         VideoRegionKind::avcSample, 4, 0},
        {"length 0", Writer{}.be(0, 4).bytes, VideoRegionKind::avcSample, 4, 0},
        {"a length field cut short", concat({avc, Bytes{0, 0}}), VideoRegionKind::avcSample, 4, 0},
        {"forbidden bit set", sample({unit(0xE5, 4, 1)}), VideoRegionKind::avcSample, 4, 0},
        {"HEVC length 1", Writer{}.be(1, 4).be(0x26, 1).bytes, VideoRegionKind::hevcSample, 4, 0},
        {"HEVC temporal id 0", Writer{}.be(3, 4).be(0x26, 1).be(0x00, 1).be(7, 1).bytes,
         VideoRegionKind::hevcSample, 4, 0},
        {"HEVC", Writer{}.be(3, 4).be(0x26, 1).be(0x01, 1).be(7, 1).bytes, VideoRegionKind::hevcSample, 4, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(splitNalUnits(row.bytes, {0, row.bytes.size(), row.kind, 1, row.unitSize, 1}).size(),
                  row.units);
    }
}

// The candidates of one record share their range digests: a recipe built
// with digests that an earlier candidate left is the recipe built alone, and
// each range looked up (the samples, then their NAL units) holds its SHA-256.
TEST(VideoEncoder, CandidatesShareTheirRangeDigests) {
    // The first sample is 25 + 15 = 40 bytes and the second 4 + 31 = 35.
    const Bytes first = sample({unit(0x65, 20, 1), unit(0x41, 10, 2)});
    const Bytes second = sample({unit(0x41, 30, 3)});
    // The two samples, the first once more (a copy), and a gap.
    const Bytes record = concat({first, second, first, Bytes(40, 'g')});
    const auto avc = [](std::uint64_t offset, std::uint64_t length) {
        return VideoRegion{offset, length, VideoRegionKind::avcSample, 1, 4, 1};
    };
    // The third region repeats the first, so the encoder copies it instead of splitting it.
    const std::vector<VideoRegion> regions = {avc(0, first.size()), avc(first.size(), second.size()),
                                              avc(first.size() + second.size(), first.size())};
    // This one map is handed to every build in the loop and fills up across them.
    RangeDigests digests;
    // The order false, true, false makes the last plain build run on a map that already holds both
    // the sample and the unit digests.
    for (const bool nalSplit : {false, true, false}) {
        SCOPED_TRACE(nalSplit);
        // The build without a digest map is the reference that the build sharing the map must
        // equal byte for byte.
        const Bytes alone = buildRecipe(record, regions, nalSplit, TableDeltaMode::delta, {}, {}, false);
        EXPECT_EQ(buildRecipe(record, regions, nalSplit, TableDeltaMode::delta, {}, {}, false, digests),
                  alone);
        EXPECT_EQ(decodeRecord(alone, record.size(), {}), record);
    }
    const std::uint64_t a = first.size();
    const std::uint64_t b = a + second.size();
    // The second sample's only unit spans the whole sample, so its range is the sample's range and
    // adds no key. That gives five ranges: the three samples and the two units of the first.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
        {0, a}, {0, 25}, {25, 15}, {a, second.size()}, {b, a}};
    // The size check shows that no range other than these five was stored.
    ASSERT_EQ(digests.size(), ranges.size());
    for (const auto& [offset, length] : ranges)
        EXPECT_EQ(digests.at({offset, length}), sha256(record.data() + offset, length)) << offset;
}

TEST(VideoEncoder, SampleWithABadNalLengthIsStoredWhole) {
    // The good sample is 4 + 301 + 4 + 201 = 510 bytes and the bad one 4 + 101 = 105.
    const Bytes good = sample({unit(0x65, 300, 1), unit(0x41, 200, 2)});
    Bytes bad = sample({unit(0x41, 100, 3)});
    // Byte 3 is the low byte of the big-endian length, so the length goes from 101 to 200, beyond
    // the 101 bytes that follow it.
    bad[3] = 200;  // the length claims more than the sample holds
    const Bytes record = concat({good, bad});
    const std::vector<VideoRegion> regions = {
        {0, good.size(), VideoRegionKind::avcSample, 1, 4, 1},
        {good.size(), bad.size(), VideoRegionKind::avcSample, 1, 4, 1},
    };
    std::vector<Bytes> channels;
    const std::vector<Command> commands =
        commandsOf(buildRecipe(record, regions, true, TableDeltaMode::delta, {}, {}, false), &channels);
    // Each head is the 4-byte length plus the 1-byte unit header, which gives 5.
    const std::vector<Command> expected = {
        {0, 5, 0, 0},           // head of the IDR unit: key stream + 1000
        {0, 300, 1, 0},         // its body, type 5: key stream x 4 + 10,000
        {0, 5, 0, 0},           // head of the slice
        {0, 200, 1, 0},         // body, type 1: same body channel
        {0, bad.size(), 2, 0},  // the bad sample whole: key stream + 100
    };
    EXPECT_EQ(commands, expected);
    // The whole bad sample lands unchanged in the recipe's third channel.
    EXPECT_EQ(channels.at(2), bad);
    // A unit type above 5 (SEI, 6) goes to the second body channel.
    const Bytes sei = sample({unit(0x06, 40, 4)});
    const std::vector<Command> seiCommands =
        commandsOf(buildRecipe(sei, {{0, sei.size(), VideoRegionKind::avcSample, 2, 4, 1}}, true,
                               TableDeltaMode::delta, {}, {}, false));
    // A recipe holding only the SEI unit uses channels 0 and 1 for its head and its body.
    EXPECT_EQ(seiCommands, (std::vector<Command>{{0, 5, 0, 0}, {0, 40, 1, 0}}));
    // The NAL split is tried as its own candidate after the plain one.
    EncodeReport report;
    // The plain and NAL-split candidates are both tried only because the regions are AVC samples.
    encode(record, regions, report);
    EXPECT_EQ(report.tried, (Candidates{VideoCandidate::plain, VideoCandidate::nalSplit}));
}

// The first pair overlaps, since 150 lies inside 100..300. The second region ends at 3,990 + 20 =
// 4,010, past the 4,000-byte record. buildRecipe throws in both cases.
TEST(VideoEncoder, RegionsOutsideTheirOrderDropTheCandidate) {
    const Bytes record(4000, 1);
    EXPECT_EQ(messageOf([&] {
                  buildRecipe(record, {opaque(100, 200), opaque(150, 10)}, false, TableDeltaMode::delta, {},
                              {}, false);
              }),
              "Video-Recordbereiche");
    EXPECT_EQ(messageOf([&] {
                  buildRecipe(record, {opaque(3990, 20)}, false, TableDeltaMode::delta, {}, {}, false);
              }),
              "Video-Recordbereiche");
    // Inside encodeRecord the same failure only drops the candidate: its message goes to
    // report.dropped and the copy wins.
    EncodeReport report;
    encode(record, {opaque(100, 200), opaque(150, 10)}, report);
    EXPECT_EQ(report.dropped, std::vector<std::string>{"Video-Recordbereiche"});
    EXPECT_EQ(report.winner, VideoCandidate::copy);
}

TEST(VideoEncoder, ChannelLimit) {
    // 193 streams need 193 channels of key stream + 100 (plus the gap channel).
    Bytes record;
    std::vector<VideoRegion> regions;
    // There are 193 regions of 20 bytes each, on streams 1 to 193, laid end to end.
    for (std::uint32_t s = 0; s < 193; ++s) {
        regions.push_back(opaque(record.size(), 20, s + 1));
        const Bytes bytes = test::randomBytes(20, s);
        record.insert(record.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(messageOf([&] { buildRecipe(record, regions, false, TableDeltaMode::delta, {}, {}, false); }),
              "Video-Spurkanallimit");
}

// ---- transport streams --------------------------------------------------------------

Bytes tsRecord(std::uint32_t packets, std::uint32_t pids) {
    // Packet i carries PID i mod pids and fill byte i. Byte 3 keeps the payload-only flag and
    // takes i mod 16 as its continuity counter, so the heads of one PID differ.
    Bytes record;
    for (std::uint32_t i = 0; i < packets; ++i) {
        Bytes packet = tsPacket(i % pids, static_cast<std::uint8_t>(i));
        packet[3] = static_cast<std::uint8_t>(0x10 | (i & 0x0F));  // continuity counter
        record.insert(record.end(), packet.begin(), packet.end());
    }
    return record;
}

TEST(VideoEncoder, TransportStreamPackets) {
    EncodeReport report;
    const Bytes record = tsRecord(40, 3);
    std::vector<Bytes> channels;
    // A packet size of 188 with no regions makes encodeRecord try the transport-stream candidate.
    const std::vector<Command> commands = commandsOf(encode(record, {}, report, 188), &channels);
    EXPECT_EQ(report.tried, (Candidates{VideoCandidate::transportStream}));
    EXPECT_EQ(report.winner, VideoCandidate::transportStream);
    // Head to channel 0, payload to the PID's channel.
    EXPECT_EQ(commands.at(0), (Command{0, 4, 0, 0}));
    EXPECT_EQ(commands.at(1), (Command{0, 184, 1, 0}));
    EXPECT_EQ(commands.at(5), (Command{0, 184, 3, 0}));
    // All 40 four-byte heads go to channel 0: 40 × 4 = 160 bytes.
    EXPECT_EQ(channels.at(0).size(), 40u * 4);

    // An adaptation field of 7 bytes: head of 4 + 1 + 7 bytes.
    Bytes adapted = tsRecord(2, 2);
    // 0x30 sets both the adaptation field flag and the payload flag, and byte 4 is the adaptation
    // field length. The head grows to 12 bytes and the payload shrinks to 188 − 12 = 176.
    adapted[3] = 0x30;  // adaptation field and payload
    adapted[4] = 7;
    const std::vector<Command> adaptedCommands = commandsOf(buildTsRecipe(adapted, 188, {}));
    EXPECT_EQ(adaptedCommands.at(0), (Command{0, 12, 0, 0}));
    EXPECT_EQ(adaptedCommands.at(1), (Command{0, 176, 1, 0}));

    // 192-byte packets: the 4-byte prefix belongs to the head.
    Bytes m2ts;
    for (std::uint32_t i = 0; i < 4; ++i)
        m2ts = concat({m2ts, Writer{}.be(i * 1000, 4).bytes, tsPacket(i, 'p')});
    // The 4-byte prefix plus the 4-byte packet header gives a head of 8.
    EXPECT_EQ(commandsOf(buildTsRecipe(m2ts, 192, {})).at(0), (Command{0, 8, 0, 0}));
    // 4 × 192 = 768 bytes are not whole 188-byte packets. A packet size of 200 is refused with the
    // same message, even though the 200-byte record holds exactly one such packet.
    EXPECT_EQ(messageOf([&] { encodeRecord(m2ts, {}, 188, false, {}); }), "TS-Recordausrichtung");
    EXPECT_EQ(messageOf([&] { encodeRecord(Bytes(200), {}, 200, false, {}); }), "TS-Recordausrichtung");
}

TEST(VideoEncoder, IdenticalPacketsAreCopiesAndASyncLossKeepsTheCopy) {
    // Null packets (PID 0x1FFF), all equal: one copy command each after the first.
    Bytes nulls;
    for (int i = 0; i < 10; ++i) nulls = concat({nulls, tsPacket(0x1FFF, 0xFF)});
    const std::vector<Command> commands = commandsOf(buildTsRecipe(nulls, 188, {}));
    // The first packet takes two commands (head and payload); each of the nine others is one copy.
    ASSERT_EQ(commands.size(), 2u + 9u);
    // Every repeat refers to the first packet.
    for (std::size_t i = 2; i < commands.size(); ++i)
        EXPECT_EQ(commands[i], (Command{1, 188, 188 * (i - 1), 0}));

    Bytes record = tsRecord(40, 3);
    // Offset 16 × 188 = 3,008 holds the sync byte of the 17th packet.
    record[16 * 188] = 0x00;  // the 17th packet has no sync byte
    EncodeReport report;
    const Bytes encoded = encode(record, {}, report, 188);
    // The lost sync drops the candidate, and the record falls back to the copy form.
    EXPECT_EQ(encoded[0], 0);
    EXPECT_EQ(report.dropped, std::vector<std::string>{"TS-Synchronisation"});
}

TEST(VideoEncoder, PidLimit) {
    EncodeReport report;
    // 128 distinct PIDs still encode; 129 are refused with the PID-limit message and the record
    // stays a copy.
    encode(tsRecord(256, 128), {}, report, 188);
    EXPECT_EQ(report.winner, VideoCandidate::transportStream);
    const Bytes encoded = encode(tsRecord(258, 129), {}, report, 188);
    EXPECT_EQ(encoded[0], 0);
    EXPECT_EQ(report.dropped, std::vector<std::string>{"TS: PID-Limit"});
}

// ---- tables, candidates, ties ---------------------------------------------------------

TEST(VideoEncoder, IntensiveCandidateOnlyWithTheFlagAndATable) {
    Writer table;
    // The 500 big-endian entries climb by about 1,731 with a small wobble: 5,000, 6,732, 8,464,
    // 10,193, so the deltas run 1,732, 1,732, 1,729.
    for (std::uint64_t i = 0; i < 500; ++i) table.be(5000 + i * 1731 + (i % 3), 4);  // chunk offsets
    const Bytes record = concat({Bytes(64, 'h'), table.bytes});
    // The table starts after the 64-byte head, holds 2,000 bytes in 4-byte rows, and is on stream
    // 0.
    const std::vector<VideoRegion> regions = {{64, table.bytes.size(), VideoRegionKind::table, 0, 4, 1}};
    EncodeReport report;
    encode(record, regions, report, 0, false);
    EXPECT_EQ(report.tried, (Candidates{VideoCandidate::plain}));
    // The delta-of-delta candidate is added, after plain, only when the intensive flag is set.
    encode(record, regions, report, 0, true);
    EXPECT_EQ(report.tried, (Candidates{VideoCandidate::plain, VideoCandidate::deltaOfDelta}));
    // Tables that are no whole rows drop the candidate.
    EXPECT_EQ(messageOf([&] {
                  // Six bytes are not a whole number of 4-byte rows.
                  buildRecipe(record, {{64, 6, VideoRegionKind::table, 0, 4, 1}}, false,
                              TableDeltaMode::delta, {}, {}, false);
              }),
              "Video-Tabellenlayout");
}

TEST(VideoEncoder, KeepCandidate) {
    const Bytes a(1000, 'a');
    const Bytes b(1000, 'b');
    const Bytes record = concat({a, b});
    // The copy form is the 0 marker plus the 2,000 record bytes: 2,001 bytes.
    const Bytes copy = concat({Bytes{0}, record});
    // Two recipes of equal size: the same channels in the other order.
    const Bytes x =
        recipeRecord(Writer{}.be(0, 1).varint(1000).varint(0).be(0, 1).varint(1000).varint(1).bytes,
                     {packVideoChannel(a, {}), packVideoChannel(b, {})});
    const Bytes y =
        recipeRecord(Writer{}.be(0, 1).varint(1000).varint(1).be(0, 1).varint(1000).varint(0).bytes,
                     {packVideoChannel(b, {}), packVideoChannel(a, {})});
    ASSERT_EQ(x.size(), y.size());
    ASSERT_NE(x, y);
    ASSERT_LT(x.size(), copy.size());
    Bytes best = copy;
    // Longer than the copy: dropped unchecked.
    keepCandidate(record, {}, best, Bytes(record.size() + 2, 0xEE));
    EXPECT_EQ(best, copy);
    // Within the copy's size every candidate is decoded and compared.
    Bytes other = copy;
    // Flipping a record byte keeps the copy's size but not its content, so the round trip fails.
    other[1] ^= 1;
    EXPECT_EQ(messageOf<Unsupported>([&] { keepCandidate(record, {}, best, Bytes(other)); }),
              "Video-Kandidaten-Rundlauf fehlgeschlagen");
    EXPECT_EQ(messageOf<Unsupported>([&] {
                  // Mode 1 with a channel count of 0 and nothing after it is refused while
                  // decoding.
                  keepCandidate(record, {}, best, Bytes{1, 0, 0});
              }),
              "Video-Kanalanzahl");
    // Neither failure changed best.
    EXPECT_EQ(best, copy);
    // Strictly shorter wins; a tie keeps the earlier one.
    keepCandidate(record, {}, best, Bytes(x));
    EXPECT_EQ(best, x);
    keepCandidate(record, {}, best, Bytes(y));
    EXPECT_EQ(best, x);
}

// ---- Motion-JPEG -------------------------------------------------------------------------

struct Frames {
    Bytes record;
    std::vector<VideoRegion> regions;
};

// Frames of the MOV fixture, back to back, as regions of stream 1.
Frames fixtureFrames(std::initializer_list<std::size_t> picks) {
    // The frames come from the committed MOV fixture through analyze. Only its Motion-JPEG frame
    // regions are kept, and the picks index among them.
    const std::filesystem::path path = fixturePath("mjpeg.mov");
    const Bytes file = test::readFile(path);
    const VideoPlan plan = analyze(path, file.size(), {});
    std::vector<VideoRegion> all;
    for (const VideoRegion& r : plan.regions)
        if (r.kind == VideoRegionKind::mjpegFrame) all.push_back(r);
    Frames frames;
    for (std::size_t pick : picks) {
        const VideoRegion& r = all.at(pick);
        // Each picked frame is rebased onto the new record at its current end and put on stream 1.
        frames.regions.push_back({frames.record.size(), r.length, VideoRegionKind::mjpegFrame, 1, 0, 1});
        frames.record.insert(frames.record.end(), file.begin() + r.offset,
                             file.begin() + r.offset + r.length);
    }
    return frames;
}

TEST(VideoEncoder, MotionJpegCandidates) {
    EncodeReport report;
    const Frames one = fixtureFrames({0});
    const Bytes single = encode(one.record, one.regions, report);
    EXPECT_EQ(report.tried, (Candidates{VideoCandidate::plain}));
    EXPECT_EQ(report.frameRecipes, 1u);
    // The single frame is coded by its own frame recipe, command 3, which ends up smaller than the
    // frame.
    EXPECT_EQ(commandsOf(single).at(0).command, 3u);
    EXPECT_LT(single.size(), one.record.size());

    const Frames four = fixtureFrames({0, 1, 2, 3});
    const Bytes shared = encode(four.record, four.regions, report);
    // With four frames the shared models are tried before plain.
    EXPECT_EQ(report.tried, (Candidates{VideoCandidate::sharedModels, VideoCandidate::plain}));
    // The shared models win here, and only because they are strictly smaller.
    EXPECT_EQ(report.winner, VideoCandidate::sharedModels);
    FrameRecipeMap recipes;
    // Each frame gets its own JPEG recipe, kept only when it beats the frame by more than
    // kMinJpegRecipeGain bytes. The recipe built from these is the standalone size that the shared
    // one must undercut.
    for (const VideoRegion& r : four.regions) {
        format::JpegRecipeResult result = format::encodeJpegRecipe(
            std::span<const std::uint8_t>(four.record).subspan(r.offset, r.length), {}, nullptr);
        if (result.recipe.size() + kMinJpegRecipeGain < r.length)
            recipes[r.offset] = std::move(result.recipe);
    }
    const Bytes standalone =
        buildRecipe(four.record, four.regions, false, TableDeltaMode::delta, recipes, {}, false);
    EXPECT_LT(shared.size(), standalone.size());
    // Every frame in the shared result is coded with command 4.
    for (const Command& c : commandsOf(shared)) EXPECT_EQ(c.command, 4u);
}

TEST(VideoEncoder, RepeatedFrameIsACopyWithoutARecipe) {
    const Frames frames = fixtureFrames({0, 1, 0});
    EncodeReport report;
    const Bytes encoded = encode(frames.record, frames.regions, report);
    // The repeated third frame needs no recipe, so only two are made.
    EXPECT_EQ(report.frameRecipes, 2u);
    const std::vector<Command> commands = commandsOf(encoded);
    ASSERT_EQ(commands.size(), 3u);
    // The first frame starts at offset 0, so the copy distance equals the third frame's offset.
    EXPECT_EQ(commands[2], (Command{1, frames.regions[2].length, frames.regions[2].offset, 0}));
}

TEST(VideoEncoder, FrameOutsideTheRecordFailsTheRecord) {
    const Frames frames = fixtureFrames({0});
    EXPECT_EQ(messageOf([&] {
                  // A frame region from offset 10 with the full record length runs 10 bytes past
                  // the end. This failure escapes encodeRecord instead of dropping a candidate.
                  encodeRecord(frames.record,
                               {{10, frames.record.size(), VideoRegionKind::mjpegFrame, 1, 0, 1}}, 0, false,
                               {});
              }),
              "MJPEG-Recordgrenze");
}

}  // namespace
}  // namespace oxa::video

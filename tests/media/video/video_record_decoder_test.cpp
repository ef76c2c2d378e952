// Video records: the table layout transform, the channel block, the record
// decoder's commands (Motion-JPEG frames with fresh and shared models among
// them) and one row per refusal of the decoder.
#include "media/video/video_record_decoder.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "codecs/rans_order0.h"
#include "media/format/format_substreams.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/video/video_analysis.h"
#include "media/video/video_record_encoder.h"
#include "media/video/video_test_bytes.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa::video {
namespace {

using test::messageOf;
using namespace test::video;

// Concatenates the values as big-endian words of the given byte width, the form table columns take
// in a file.
Bytes words(std::initializer_list<std::uint64_t> values, unsigned width) {
    Writer w;
    for (std::uint64_t v : values) w.be(v, width);
    return w.bytes;
}

// With one 4-byte column 1, 3, 6, 10, mode 1 gives differences from the previous word (the first
// from 0) and mode 2 gives differences of those. The bytes are then regrouped into planes, least
// significant first, so the three upper planes are all zero.
TEST(VideoTableLayout, DeltaAndDeltaOfDelta) {
    const Bytes column = words({1, 3, 6, 10}, 4);
    // Planes of the least significant byte first: residuals 1, 2, 3, 4 and 1, 1, 1, 1.
    const Bytes delta = transformTableLayout(column, 4, 1, 1, TableDirection::forward);
    EXPECT_EQ(delta, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes second = transformTableLayout(column, 4, 1, 2, TableDirection::forward);
    EXPECT_EQ(second, (Bytes{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Inverse undoes both modes exactly, giving back the original column.
    EXPECT_EQ(transformTableLayout(delta, 4, 1, 1, TableDirection::inverse), column);
    EXPECT_EQ(transformTableLayout(second, 4, 1, 2, TableDirection::inverse), column);
    // Words wrap modulo 2^(8w): 5 after 0xFFFFFFFF is a step of 6.
    const Bytes wrap = words({0xFFFFFFFF, 5}, 4);
    // 0xFFFFFFFF's difference from 0 is itself and 5 − 0xFFFFFFFF mod 2^32 is 6, so plane 0 holds
    // FF, 06 and each higher plane holds FF, 00.
    EXPECT_EQ(transformTableLayout(wrap, 4, 1, 1, TableDirection::forward),
              (Bytes{0xFF, 6, 0xFF, 0, 0xFF, 0, 0xFF, 0}));
}

// Columns are laid out one after another, each as its own planes. With one row of three 8-byte
// words, the low byte of column c therefore lands at offset 8c.
TEST(VideoTableLayout, RowsOfThreeWideWordsAndRefusals) {
    const Bytes row = words({1, 2, 3}, 8);  // 24 bytes: one row of three 8-byte words
    const Bytes forward = transformTableLayout(row, 8, 3, 1, TableDirection::forward);
    EXPECT_EQ(forward[0], 1);
    EXPECT_EQ(forward[8], 2);
    EXPECT_EQ(forward[16], 3);
    EXPECT_EQ(transformTableLayout(forward, 8, 3, 1, TableDirection::inverse), row);
    // Rows (7, 100), (9, 90) and (12, 70): the second column falls, so its differences wrap below
    // zero in both modes and must still invert.
    const Bytes twoColumns = words({7, 100, 9, 90, 12, 70}, 4);
    for (std::uint32_t mode : {1u, 2u})
        EXPECT_EQ(transformTableLayout(transformTableLayout(twoColumns, 4, 2, mode, TableDirection::forward),
                                       4, 2, mode, TableDirection::inverse),
                  twoColumns);
    const struct {
        std::size_t length;
        std::uint32_t word, columns, mode;
    } refused[] = {{20, 8, 1, 1}, {24, 5, 1, 1}, {24, 4, 4, 1}, {24, 4, 0, 1}, {24, 4, 1, 3}, {24, 4, 1, 0}};
    for (const auto& r : refused)
        EXPECT_EQ(messageOf([&] {
                      transformTableLayout(Bytes(r.length), r.word, r.columns, r.mode,
                                           TableDirection::forward);
                  }),
                  "Video-Tabellenlayout");
}

// Unpacks one channel block and checks two things: the cursor ends exactly at the block's end, and
// the budget went down by exactly the unpacked size.
Bytes unpackOne(const Bytes& block) {
    advanced::Cursor cursor(block);
    std::uint64_t budget = kMaxVideoRecipeBytes;
    Bytes bytes = unpackVideoChannel(cursor, budget, {});
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_EQ(budget, kMaxVideoRecipeBytes - bytes.size());
    return bytes;
}

// packVideoChannel keeps whichever of three modes gives the smallest block. Each block starts with
// the mode byte and the 4-byte little-endian raw size, and every row must unpack to its input.
TEST(VideoChannelBlock, SmallestOfThreeModes) {
    const struct {
        const char* what;
        Bytes bytes;
        VideoChannelMode mode;
    } rows[] = {
        {"empty", {}, VideoChannelMode::raw},
        {"31 bytes stay raw", Bytes(31, 'a'), VideoChannelMode::raw},
        {"random bytes stay raw", test::randomBytes(4000, 7), VideoChannelMode::raw},
        {"few symbols below 256 bytes", Bytes(200, 'a'), VideoChannelMode::ansO0},
        {"each byte follows from the previous one's upper bits",
         [] {
             Bytes b;
             // The bytes cycle 0x00, 0x10, …, 0xF0, so each byte fixes the next, which suits the
             // context-based mode.
             for (int i = 0; i < 4000; ++i) b.push_back(static_cast<std::uint8_t>((i % 16) << 4));
             return b;
         }(),
         VideoChannelMode::contextAns},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes block = packVideoChannel(row.bytes, {});
        EXPECT_EQ(block[0], static_cast<std::uint8_t>(row.mode));
        EXPECT_EQ(loadLE(block.data() + 1, 4), row.bytes.size());
        EXPECT_EQ(unpackOne(block), row.bytes);
    }
    // One byte over the channel limit is refused at packing time.
    EXPECT_EQ(messageOf([] { packVideoChannel(Bytes(kMaxVideoChannelRawBytes + 1), {}); }),
              "Video-Kanallimit");
}

// ---- commands ----------------------------------------------------------------

Bytes c0(std::uint64_t n, std::uint64_t channel) { return Writer{}.be(0, 1).varint(n).varint(channel).bytes; }
// Command 1 repeats n bytes that lie distance bytes back in the output.
Bytes copy(std::uint64_t n, std::uint64_t distance) {
    return Writer{}.be(1, 1).varint(n).varint(distance).bytes;
}
// Copies of n bytes at distance n, one per length.
Bytes copies(std::initializer_list<std::uint64_t> lengths) {
    Bytes all;
    // Appending each copy in turn yields copy(4, 4), copy(8, 8) and so on; each one doubles the
    // output when the output so far equals its length.
    for (std::uint64_t n : lengths) all = concat({all, copy(n, n)});
    return all;
}

TEST(VideoRecord, RawRecordAndCopyDistance) {
    // A leading 0 marks a raw record: the rest is the source itself.
    const Bytes record = {0, 'a', 'b', 'c'};
    EXPECT_EQ(decodeRecord(record, 3, {}), (Bytes{'a', 'b', 'c'}));
    // Four record bytes cannot stand for 2 source bytes, since a record may be at most one byte
    // longer than its source; that is the lengths check. For 4 source bytes the lengths fit, but 3
    // raw bytes are not 4.
    EXPECT_EQ(messageOf([&] { decodeRecord(record, 2, {}); }), "Video-Recordlaengen");
    EXPECT_EQ(messageOf([&] { decodeRecord(record, 4, {}); }), "Video-RAW-Laenge");

    // "abcd" from the channel, then copies that each double the output; the
    // last one's distance equals its length (the range right before the end).
    const Bytes doubling = concat({c0(4, 0), copies({4, 8, 16})});
    const Bytes expected = [] {
        Bytes b;
        for (int i = 0; i < 16; ++i) b.insert(b.end(), {'a', 'b', 'c', 'd'});
        return b;
    }();
    const Bytes abcd = {'a', 'b', 'c', 'd'};
    // The last copy of 32 at distance 32 reaches back to the very start, giving 64 bytes.
    EXPECT_EQ(decodeRecord(recipeRecord(concat({doubling, copy(32, 32)}), {rawBlock(abcd)}), 64, {}),
              expected);
    // Distance 31 is shorter than the 32-byte length; like copy(4, 3) among the refusals, this is
    // rejected.
    EXPECT_EQ(messageOf([&] {
                  decodeRecord(recipeRecord(concat({doubling, copy(32, 31)}), {rawBlock(abcd)}), 64, {});
              }),
              "Video-COPY-Abstand");
}

TEST(VideoRecord, TableCommandAndEmptyChannel) {
    Writer rows;
    // 64 words of 4 bytes give the command's 256 bytes.
    for (std::uint64_t i = 0; i < 64; ++i) rows.be(1000 + 7 * i, 4);
    const Bytes table = rows.bytes;
    const Bytes planes = transformTableLayout(table, 4, 1, 1, TableDirection::forward);
    const Bytes commands = Writer{}
                               .be(2, 1)
                               .varint(256)
                               .varint(1)  // table of 256 bytes from channel 1
                               .be(4, 1)
                               .be(1, 1)
                               .be(1, 1)  // word 4, one column, delta
                               .bytes;
    // Channel 0 is the valid empty channel (mode 0, r = p = 0).
    EXPECT_EQ(decodeRecord(recipeRecord(commands, {rawBlock({}), packVideoChannel(planes, {})}), 256, {}),
              table);
}

// The Motion-JPEG frames of the MOV fixture.
std::vector<Bytes> fixtureFrames() {
    // Slices every region the MOV analysis marks as a Motion-JPEG frame out of the file.
    const std::filesystem::path path = fixturePath("mjpeg.mov");
    const Bytes file = test::readFile(path);
    const VideoPlan plan = analyze(path, file.size(), {});
    std::vector<Bytes> frames;
    for (const VideoRegion& r : plan.regions)
        if (r.kind == VideoRegionKind::mjpegFrame)
            frames.emplace_back(file.begin() + r.offset, file.begin() + r.offset + r.length);
    return frames;
}

struct ParsedRecipe {
    // Each entry is the command byte, then n, a and q; q stays 0 for commands that carry none.
    std::vector<std::array<std::uint64_t, 4>> commands;  // command, n, a, q (0 if none)
    std::vector<Bytes> channels;
};

ParsedRecipe parseRecipe(const Bytes& recipe) {
    ParsedRecipe parsed;
    // The commands block starts at byte 3, after byte 0 and the 2-byte little-endian channel count
    // at byte 1.
    advanced::Cursor cursor(recipe, 3);
    std::uint64_t budget = kMaxVideoRecipeBytes;
    const Bytes commands = unpackVideoChannel(cursor, budget, {});
    // The channel count is read from the recipe header; the channels follow the commands block in
    // order, all drawn from one budget.
    for (std::uint64_t i = 0; i < loadLE(recipe.data() + 1, 2); ++i)
        parsed.channels.push_back(unpackVideoChannel(cursor, budget, {}));
    advanced::Cursor c(commands);
    while (!c.atEnd()) {
        std::array<std::uint64_t, 4> command{readByte(c), 0, 0, 0};
        command[1] = readVarint(c);
        command[2] = readVarint(c);
        // Command 2 carries three layout bytes (word, columns, mode), skipped here.
        if (command[0] == 2) takeBytes(c, 3);
        // Frame commands 3 and 4 carry a fourth varint q after n and a.
        if (command[0] == 3 || command[0] == 4) command[3] = readVarint(c);
        parsed.commands.push_back(command);
    }
    return parsed;
}

bool rebuildsAlone(std::uint8_t command, const Bytes& recipe, const Bytes& frame) {
    // A lone frame command takes its whole recipe from channel 0: n is the frame size and q is the
    // recipe size.
    const Bytes commands = Writer{}.be(command, 1).varint(frame.size()).varint(0).varint(recipe.size()).bytes;
    try {
        // A decoder refusal counts as "does not rebuild" rather than as a test failure.
        return decodeRecord(recipeRecord(commands, {rawBlock(recipe)}), frame.size(), {}) == frame;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(VideoRecord, SharedModelFramesDecodeOnlyInOrder) {
    const std::vector<Bytes> frames = fixtureFrames();
    ASSERT_GE(frames.size(), 2u);
    const Bytes record = concat({frames[0], frames[1]});
    const std::vector<VideoRegion> regions = {
        {0, frames[0].size(), VideoRegionKind::mjpegFrame, 1, 0, 1},
        {frames[0].size(), frames[1].size(), VideoRegionKind::mjpegFrame, 1, 0, 1},
    };
    // Both frames sit in one record, and the recipe comes back as two command-4 frames.
    const Bytes recipe = buildRecipe(record, regions, false, TableDeltaMode::delta, {}, {}, true);
    EXPECT_EQ(decodeRecord(recipe, record.size(), {}), record);
    const ParsedRecipe parsed = parseRecipe(recipe);
    ASSERT_EQ(parsed.commands.size(), 2u);
    EXPECT_EQ(parsed.commands[0][0], 4u);
    EXPECT_EQ(parsed.commands[1][0], 4u);
    // The channel that the second frame command names in its a field.
    const Bytes& recipes = parsed.channels.at(parsed.commands[1][2]);
    // Command 0's q is where the first frame's recipe ends in that channel, so the second frame's
    // recipe is everything after it.
    const Bytes second(recipes.begin() + parsed.commands[0][3], recipes.end());
    // The second frame's recipe needs the models the first frame left.
    EXPECT_FALSE(rebuildsAlone(4, second, frames[1]));
    EXPECT_FALSE(rebuildsAlone(3, second, frames[1]));
    // A standalone recipe decodes on its own, as command 3.
    const format::JpegRecipeResult standalone = format::encodeJpegRecipe(frames[1], {}, nullptr);
    // encodeJpegRecipe makes a recipe with no earlier frame behind it, and that one rebuilds frame
    // 1 alone.
    EXPECT_TRUE(rebuildsAlone(3, standalone.recipe, frames[1]));
}

// A command-3 frame whose scan recipe claims 64 MiB is refused by the JPEG
// decoder before the scan is decoded: a frame command never yields more than
// its n bytes.
TEST(VideoRecord, FrameCommandCannotDecodeMoreThanItAnnounces) {
    const Bytes frame = fixtureFrames().at(0);
    Bytes recipe = format::encodeJpegRecipe(frame, {}, nullptr).recipe;
    // Skips the recipe head.
    advanced::Cursor cursor(recipe, format::kJpegRecipeHeadBytes);
    format::unpackPart(cursor, {}, nullptr);    // the marker skeleton
    // The scan recipe's own header follows the skeleton, behind 8 bytes of offset and length.
    const std::uint64_t scan = cursor.pos + 8;  // behind skeleton offset and scan recipe length
    // 64 << 20 is 67,108,864 bytes, far above the frame size the command announces.
    storeLE(recipe.data() + scan + 1, std::uint64_t{64} << 20, 4);  // the scan's output length
    const Bytes commands = Writer{}.be(3, 1).varint(frame.size()).varint(0).varint(recipe.size()).bytes;
    EXPECT_EQ(messageOf([&] { decodeRecord(recipeRecord(commands, {rawBlock(recipe)}), frame.size(), {}); }),
              "Formatpuffer-Limit");
}

// ---- refusals ------------------------------------------------------------------

struct RecordRefusal {
    const char* message;
    std::uint64_t sourceLength;
    // Built lazily, so each row makes its record only when it is checked.
    std::function<Bytes()> record;
};

TEST(VideoRecord, RefusalOfEveryCheck) {
    const Bytes four = {'a', 'b', 'c', 'd'};
    const Bytes frame = fixtureFrames().at(0);
    const Bytes jpeg = format::encodeJpegRecipe(frame, {}, nullptr).recipe;
    // Wraps a frame recipe as command 3 with n bytes from channel 0, q of which are recipe.
    const auto frameRecord = [&](std::uint64_t n, std::uint64_t q, const Bytes& recipe) {
        return recipeRecord(Writer{}.be(3, 1).varint(n).varint(0).varint(q).bytes, {rawBlock(recipe)});
    };
    // A mode-1 block claiming 64 raw bytes from 10 bytes of 0xAB.
    const Bytes garbageAns =
        Writer{}.be(1, 1).le(64, 4).le(10, 4).fill(10, 0xAB).bytes;  // mode 1, r 64, p 10
    // The expected text is taken from decodeAnsO0 on the same payload, so the row follows that
    // decoder's own message.
    const std::string ansMessage = messageOf([&] { advanced::decodeAnsO0(Bytes(10, 0xAB), 64, {}); });
    // Checks before the first command see any source length the record fits
    // (1000 here); rows that must finish the output use 64 bytes made of
    // "abcd" and doubling copies.
    const std::uint64_t big = 1000;
    // Room 100 bytes beyond the frame, so the outer length checks pass and the frame command's own
    // checks are reached.
    const std::uint64_t frameBig = frame.size() + 100;
    const RecordRefusal rows[] = {
        {"Video-Recordlaengen", 0, [] { return Bytes{0}; }},
        {"Video-Recordlaengen", kMaxVideoRecordBytes + 1, [] { return Bytes{0}; }},
        {"Video-Recordlaengen", 4, [] { return Bytes{}; }},
        {"Video-Recordlaengen", 4, [] { return Bytes(6, 0); }},
        {"Video-RAW-Laenge", 4,
         [] {
             // A raw record of 3 bytes fits the lengths check for 4 source bytes but carries only
             // 2.
             return Bytes{0, 1, 2};
         }},
        {"Video-Recordversion", 4,
         [] {
             // Record byte 0 may be 0 (raw) or 1 (recipe); 2 is refused.
             return Bytes{2, 1, 0};
         }},
        {kTruncatedStreamMessage, 4,
         [] {
             // The recipe ends inside its 2-byte channel count.
             return Bytes{1, 1};
         }},
        {"Video-Kanalanzahl", big, [&] { return Writer{}.be(1, 1).le(0, 2).raw(rawBlock(c0(4, 0))).bytes; }},
        {"Video-Kanalanzahl", big,
         [&] { return Writer{}.be(1, 1).le(193, 2).raw(rawBlock(c0(4, 0))).bytes; }},
        // Channel blocks.
        {kTruncatedStreamMessage, big, [] { return Writer{}.be(1, 1).le(1, 2).be(0, 1).le(0, 4).bytes; }},
        {"Video-Kanalheader", big,
         [&] {  // mode 3
             // Mode byte 3 is no channel mode.
             return recipeRecord(c0(4, 0), {Writer{}.be(3, 1).le(4, 4).le(4, 4).raw(four).bytes});
         }},
        {"Video-Kanalheader", big,
         [&] {  // raw size above the limit
             // The raw size is one over the per-channel limit.
             return recipeRecord(c0(4, 0),
                                 {Writer{}.be(0, 1).le(kMaxVideoChannelRawBytes + 1, 4).le(0, 4).bytes});
         }},
        {"Video-Kanalheader", big,
         [&] {  // 3 command bytes and two full channels leave 2045 of the budget
             // The third block stays under the per-channel limit but claims one byte more than the
             // recipe budget has left, so the running budget refuses it.
             const Bytes full = packVideoChannel(Bytes(kMaxVideoChannelRawBytes, 0), {});
             return recipeRecord(c0(4, 0),
                                 {full, full, Writer{}.be(1, 1).le(2046, 4).le(1, 4).fill(1, 0).bytes});
         }},
        {"Video-Kanalheader", big,
         [&] {  // payload above the raw size
             // A compressed payload of 5 bytes for 4 raw bytes.
             return recipeRecord(c0(4, 0), {Writer{}.be(1, 1).le(4, 4).le(5, 4).fill(5, 0).bytes});
         }},
        {"Video-Kanalheader", big,
         [&] {  // mode 0 with payload other than raw size
             // In mode 0 the payload must equal the raw size.
             return recipeRecord(c0(4, 0), {Writer{}.be(0, 1).le(4, 4).le(3, 4).fill(3, 0).bytes});
         }},
        {"Video-Kanalheader", big,
         [&] {  // mode 1 whose payload is as long as its raw size
             // A compressed mode must be strictly shorter than raw; equal length is refused.
             return recipeRecord(c0(4, 0), {Writer{}.be(1, 1).le(4, 4).le(4, 4).raw(four).bytes});
         }},
        {"Video-Kanalheader", big,
         [&] {  // mode 2 with an empty payload
             // Mode 2 with no payload at all.
             return recipeRecord(c0(4, 0), {Writer{}.be(2, 1).le(4, 4).le(0, 4).bytes});
         }},
        {kTruncatedStreamMessage, big,
         [&] { return recipeRecord(c0(4, 0), {Writer{}.be(0, 1).le(4, 4).le(4, 4).fill(3, 0).bytes}); }},
        {ansMessage.c_str(), big, [&] { return recipeRecord(c0(64, 0), {garbageAns}); }},
        {kTrailingStreamDataMessage, big,
         [&] {
             // A complete, valid record followed by one extra byte.
             return concat({recipeRecord(c0(4, 0), {rawBlock(four)}), Bytes{0}});
         }},
        // Commands.
        {kTruncatedStreamMessage, big, [&] { return recipeRecord(c0(4, 0), {rawBlock(four)}); }},
        {"Video-Rezept-Ausgabegroesse", big, [&] { return recipeRecord(c0(0, 0), {rawBlock(four)}); }},
        {"Video-Rezept-Ausgabegroesse", big,
         [&] {
             // 4 + 997 bytes overshoots the 1,000-byte source by one.
             return recipeRecord(concat({c0(4, 0), copy(big - 3, 4)}), {rawBlock(four)});
         }},
        {"Video-Kanalreferenz", big, [&] { return recipeRecord(c0(4, 1), {rawBlock(four)}); }},
        {"Video-Kanalreferenz", big, [&] { return recipeRecord(c0(5, 0), {rawBlock(four)}); }},
        {"Video-COPY-Abstand", big,
         [&] {
             // Distance 5 reaches before the 4 bytes written so far.
             return recipeRecord(concat({c0(4, 0), copy(4, 5)}), {rawBlock(four)});
         }},
        {"Video-COPY-Abstand", big,
         [&] {
             // Distance 3 is shorter than the length 4.
             return recipeRecord(concat({c0(4, 0), copy(4, 3)}), {rawBlock(four)});
         }},
        {kTruncatedStreamMessage, big,
         [&] {
             // Only the word byte of the three layout bytes is present.
             return recipeRecord(Writer{}.be(2, 1).varint(4).varint(0).be(4, 1).bytes, {rawBlock(four)});
         }},
        {"Video-Kanalreferenz", big,
         [&] {
             // The table names channel 1, but only channel 0 exists.
             return recipeRecord(Writer{}.be(2, 1).varint(4).varint(1).be(4, 1).be(1, 1).be(1, 1).bytes,
                                 {rawBlock(four)});
         }},
        {"Video-Tabellenlayout", big,
         [&] {
             // A 5-byte word is refused by the table layout.
             return recipeRecord(Writer{}.be(2, 1).varint(4).varint(0).be(5, 1).be(1, 1).be(1, 1).bytes,
                                 {rawBlock(four)});
         }},
        {"MJPEG-Rezeptlaenge", frameBig, [&] { return frameRecord(frame.size(), 0, jpeg); }},
        {"MJPEG-Rezeptlaenge", big, [&] { return frameRecord(8, 9, Bytes(9, 1)); }},
        {"Video-Kanalreferenz", frameBig, [&] { return frameRecord(frame.size(), jpeg.size() + 1, jpeg); }},
        {"MJPEG-gebundene Ausgabegroesse", big, [&] { return frameRecord(100, 8, Bytes(8, 1)); }},
        {"MJPEG-gebundene Ausgabegroesse", frameBig,
         [&] {
             Bytes wrongVersion = jpeg;
             // Changing only the recipe's first byte makes the frame fail, and the failure is
             // reported under the bounded-output message.
             wrongVersion[0] = 2;
             return frameRecord(frame.size(), jpeg.size(), wrongVersion);
         }},
        {"MJPEG-gebundene Ausgabegroesse", frameBig,
         [&] { return frameRecord(frame.size() - 1, jpeg.size(), jpeg); }},
        {"Unbekannter Video-Rezeptbefehl", big,
         [&] { return recipeRecord(Writer{}.be(5, 1).varint(4).varint(0).bytes, {rawBlock(four)}); }},
        {kTrailingStreamDataMessage, 64,
         [&] {
             // After copies bring the output to exactly 64, another command follows.
             return recipeRecord(concat({c0(4, 0), copies({4, 8, 16, 32}), c0(4, 0)}), {rawBlock(four)});
         }},
        {"Video-Kanalrestbytes", 64,
         [&] {
             // Taking 3 of the channel's 4 bytes, the copies reach 6, 12, 24, 48 and then 64 with
             // copy(16, 16), leaving one channel byte unread.
             return recipeRecord(concat({c0(3, 0), copies({3, 6, 12, 24, 16})}), {rawBlock(four)});
         }},
        // The varint texts.
        {kVarintOverflowMessage, big,
         [&] {
             // The n of command 0 is nine 0xFF continuation bytes and then 0x02, a value beyond 64
             // bits.
             return recipeRecord(Writer{}.be(0, 1).fill(9, 0xFF).be(0x02, 1).varint(0).bytes,
                                 {rawBlock(four)});
         }},
        {kVarintNonCanonicalMessage, big,
         [&] {
             // 0x84 0x00 spells 4 in two bytes when one would do.
             return recipeRecord(Writer{}.be(0, 1).be(0x84, 1).be(0x00, 1).varint(0).bytes, {rawBlock(four)});
         }},
        {kTruncatedStreamMessage, big,
         [&] { return recipeRecord(Writer{}.be(0, 1).be(0x84, 1).bytes, {rawBlock(four)}); }},
    };
    for (const RecordRefusal& row : rows) {
        SCOPED_TRACE(row.message);
        // Each row's record is built and decoded against its source length, and the thrown text
        // must match exactly.
        EXPECT_EQ(messageOf([&] { decodeRecord(row.record(), row.sourceLength, {}); }), row.message);
    }
}

TEST(VideoRecord, CancelPassesThrough) {
    const Tick cancel = [] { throw Cancelled(); };
    // Even a one-byte raw record calls the hook, and Cancelled passes through decodeRecord.
    EXPECT_THROW(decodeRecord({0, 1}, 1, cancel), Cancelled);
}

}  // namespace
}  // namespace oxa::video

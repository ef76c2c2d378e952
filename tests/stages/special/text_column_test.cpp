// Column models of text records: the number lexeme reader, round trips of
// columns that favour each model, byte-built number payloads, and one row
// per refusal of the column reader in the order of its checks.
#include "stages/special/text_column.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "support/error_message.h"

namespace oxa::special::impl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using oxa::test::messageOf;

// Views the string's bytes without copying, so the string must outlive every use of the view.
ByteView viewOf(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A column block: the model byte, then a raw channel block of payload.
Bytes rawBlock(std::uint8_t model, const Bytes& payload) {
    // Layout: the model byte, a channel byte 0, and the payload length twice as 4-byte
    // little-endian values. The reader refuses a block whose two lengths differ (the "channel
    // head" row uses 1 and 2).
    Bytes out{model, 0};
    appendLE(out, payload.size(), 4);
    appendLE(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Keeps the budgets that remain after decoding, so that a test can see how much decodeColumn
// charged to each one.
struct Decoded {
    std::vector<std::string> fields;
    std::uint64_t channelBudget = 0;
    std::uint64_t fieldBudget = 0;
};

// Gives every decode a fresh channel budget and, by default, a field budget of 1 << 20. It also
// checks that the cursor ends exactly at the end of the block.
Decoded decode(const Bytes& block, std::uint64_t fieldCount, std::uint64_t fieldBudget = 1 << 20) {
    advanced::Cursor cursor(block);
    Decoded result;
    result.channelBudget = 8388608;
    result.fieldBudget = fieldBudget;
    const DecodedColumn column =
        decodeColumn(cursor, fieldCount, result.channelBudget, result.fieldBudget, {});
    EXPECT_TRUE(cursor.atEnd());
    for (std::size_t i = 0; i < column.size(); ++i) {
        const ByteView field = column.field(i);
        result.fields.emplace_back(field.begin(), field.end());
    }
    return result;
}

// Encodes the texts, optionally reports the model byte the encoder chose, and decodes with a field
// budget equal to the total text length. A decoder that charges exactly the field bytes therefore
// leaves 0; for {"abcd", "abxy"} the budget is 8.
std::vector<std::string> roundTrip(const std::vector<std::string>& texts, bool intensive = false,
                                   std::uint8_t* model = nullptr) {
    std::vector<ByteView> views;
    std::uint64_t total = 0;
    for (const std::string& text : texts) {
        views.push_back(viewOf(text));
        total += text.size();
    }
    const Bytes block = encodeColumn(views, 0, intensive, {});
    // The first byte of a column block is its model, as in rawBlock.
    if (model != nullptr) *model = block.at(0);
    const Decoded decoded = decode(block, texts.size(), total);
    EXPECT_EQ(decoded.fieldBudget, 0u) << "the fields use the whole budget";
    return decoded.fields;
}

// ---- number lexemes ---------------------------------------------------------

struct LexemeCase {
    // Expected lexeme parts as the worked cases show them. sign is 0 for none, 1 for '+' and 2 for
    // '-'. mark is 0 for none, 1 for '.' and 2 for ','. position counts the digits before the
    // mark; prefix and suffix are the bytes around the number.
    const char* field;
    bool number;
    std::uint64_t value;
    std::uint32_t digits, sign, mark, position;
    const char* prefix;
    const char* suffix;
};

// Traced case: "\"-12,5\"" gives value 125 over 3 digits with a minus, a comma and 2 digits before
// it, plus a quote as prefix and suffix. Leading zeros survive through digitCount, as in "0007"
// with value 7 over 4 digits. At most 20 digits are taken and the value must fit 64 bits.
TEST(TextColumn, NumberLexemes) {
    const LexemeCase cases[] = {
        {"0007", true, 7, 4, 0, 0, 0, "", ""},
        {"\"-12,5\"", true, 125, 3, 2, 2, 2, "\"", "\""},
        {" +3.25 \r", true, 325, 3, 1, 1, 1, " ", " \r"},
        {".5", true, 5, 1, 0, 1, 0, "", ""},
        {"5.", true, 5, 1, 0, 1, 1, "", ""},
        {"18446744073709551615", true, 18446744073709551615ull, 20, 0, 0, 0, "", ""},
        {"00000000000000000001", true, 1, 20, 0, 0, 0, "", ""},
        {"18446744073709551616", false, 0, 0, 0, 0, 0, "", ""},   // 2^64
        {"000000000000000000001", false, 0, 0, 0, 0, 0, "", ""},  // 21 digits
        {"1.2.3", false, 0, 0, 0, 0, 0, "", ""},
        {"1.2,3", false, 0, 0, 0, 0, 0, "", ""},
        {"-", false, 0, 0, 0, 0, 0, "", ""},
        {"\"+\"", false, 0, 0, 0, 0, 0, "", ""},
        {"  \t", false, 0, 0, 0, 0, 0, "", ""},
        {"", false, 0, 0, 0, 0, 0, "", ""},
        {"12a", false, 0, 0, 0, 0, 0, "", ""},
        {".", false, 0, 0, 0, 0, 0, "", ""},
        {"\" 1\"", false, 0, 0, 0, 0, 0, "", ""},
        {"\"", false, 0, 0, 0, 0, 0, "", ""},
    };
    for (const LexemeCase& c : cases) {
        SCOPED_TRACE(c.field);
        const std::string field = c.field;
        NumberLexeme lexeme;
        // The parse result must match before any part is checked. A refused field leaves nothing
        // else to compare.
        ASSERT_EQ(parseNumberLexeme(viewOf(field), lexeme), c.number);
        if (!c.number) continue;
        EXPECT_EQ(lexeme.value, c.value);
        EXPECT_EQ(lexeme.digitCount, c.digits);
        EXPECT_EQ(lexeme.sign, c.sign);
        EXPECT_EQ(lexeme.decimalMark, c.mark);
        EXPECT_EQ(lexeme.decimalPosition, c.position);
        EXPECT_EQ(std::string(lexeme.prefix.begin(), lexeme.prefix.end()), c.prefix);
        EXPECT_EQ(std::string(lexeme.suffix.begin(), lexeme.suffix.end()), c.suffix);
    }
}

// ---- round trips ------------------------------------------------------------

std::vector<std::string> numbered(const char* format, int count, int start, int step) {
    // Formats start + i * step with snprintf into a 64-byte buffer. For example, ("%d", 500, 1000,
    // 7) gives 1000, 1007, … 4493.
    std::vector<std::string> out;
    char text[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, format, start + i * step);
        out.emplace_back(text);
    }
    return out;
}

// The columns cover one field, empty fields, zero-padded, quoted comma and signed numbers, shared
// prefixes, the 64-bit maximum beside "-0" and "+00", repeated values, and numbers mixed with
// text. Each must decode back exactly.
TEST(TextColumn, RoundTripsOfEveryShape) {
    std::vector<std::vector<std::string>> columns = {
        {"single"},
        {""},
        {"", "", ""},
        {"abcd", "abxy"},
        {"0007", "0008", "0009", "0010"},
        numbered("%d", 500, 1000, 7),
        numbered("\"%d,5\"", 300, -400, 3),
        numbered(" %05d ", 300, 99950, 1),
        numbered("host-%d.example", 400, 1, 1),
        {"x", "18446744073709551615", "0", "18446744073709551615", "1", "-0", "+00"},
    };
    std::vector<std::string> repeated;
    // Three values in a fixed cycle, 600 fields, for a column with few distinct values.
    for (int i = 0; i < 600; ++i) repeated.push_back(i % 3 == 0 ? "GET" : i % 3 == 1 ? "POST" : "PUT");
    columns.push_back(repeated);
    // 200 numbers followed by 150 "n/a" fields, so number and verbatim fields share one column.
    std::vector<std::string> mixed = numbered("%d", 200, 5, 1);
    for (int i = 0; i < 150; ++i) mixed.push_back("n/a");
    columns.push_back(mixed);
    for (const auto& column : columns) {
        SCOPED_TRACE(column.front());
        EXPECT_EQ(roundTrip(column), column);
    }
    // Runs the intensive encoder once, on the small column 1 … 64.
    EXPECT_EQ(roundTrip(numbered("%d", 64, 1, 1), true), numbered("%d", 64, 1, 1));
}

TEST(TextColumn, ModelChoiceFollowsTheColumn) {
    // Starts at 99 so that a model byte left unwritten would show up as a failure.
    std::uint8_t model = 99;
    roundTrip({"only one field, whatever it holds"}, false, &model);
    EXPECT_EQ(model, 0) << "a column of one field has only the field model";
    std::vector<std::string> repeated;
    // A pseudo-random generator picks one of two long values 2000 times, so the column holds many
    // repeats of just two distinct texts.
    std::uint32_t state = 12345;
    for (int i = 0; i < 2000; ++i) {
        state = state * 1103515245u + 12345u;
        repeated.push_back((state >> 16) % 2 ? "a rather long repeated value" : "another one");
    }
    roundTrip(repeated, false, &model);
    EXPECT_EQ(model, 1) << "two values in random order";
    // Long shared prefixes that differ only at the end.
    std::vector<std::string> paths;
    // The fields share one long path and differ only in the trailing number i * 7919 % 1000; for
    // example, i = 1 gives changelog.919.
    for (int i = 0; i < 300; ++i)
        paths.push_back("/usr/share/doc/packages/some-long-package-name/changelog." +
                        std::to_string(i * 7919 % 1000));
    roundTrip(paths, false, &model);
    EXPECT_EQ(model, 2);
}

// Decoding the worked number cases from byte-built payloads: zero-padded
// numbers, second-order deltas, and a quoted comma number.
TEST(TextColumn, NumberPayloadsByteByByte) {
    // Model 3: 0007 0008 0009 0010, deltas 7, 1, 1, 1.
    Bytes recipe;
    // Recipe entry for each field: tag 1 (number), sign 0, 4 digits, mark 0, position 0, prefix
    // length 0, suffix length 0.
    for (int i = 0; i < 4; ++i) {
        const Bytes entry = {
            1, 0, 4, 0, 0, 0, 0};  // tag, no sign, 4 digits, no mark, position 0, empty prefix, empty suffix
        recipe.insert(recipe.end(), entry.begin(), entry.end());
    }
    Bytes payload;
    // A number payload is the recipe length as 4 bytes, the recipe itself, then one zigzag delta
    // for each number.
    appendLE(payload, recipe.size(), 4);
    payload.insert(payload.end(), recipe.begin(), recipe.end());
    // Zigzag 14 is 7 and zigzag 2 is 1. Model 3 adds first-order deltas, giving 7, 8, 9, 10, which
    // are printed with 4 digits.
    for (const std::uint8_t zig : {14, 2, 2, 2}) payload.push_back(zig);
    EXPECT_EQ(decode(rawBlock(3, payload), 4).fields,
              (std::vector<std::string>{"0007", "0008", "0009", "0010"}));

    // Model 4: 100 110 120 130: d1 = 100, 10, 10, 10; stored 100, -90, 0, 0.
    recipe.clear();
    // Same recipe with 3 digits. Model 4 stores second differences: 100, then 10 - 100 = -90, then
    // 0 and 0.
    for (int i = 0; i < 4; ++i) {
        const Bytes entry = {1, 0, 3, 0, 0, 0, 0};
        recipe.insert(recipe.end(), entry.begin(), entry.end());
    }
    payload.clear();
    appendLE(payload, recipe.size(), 4);
    payload.insert(payload.end(), recipe.begin(), recipe.end());
    appendVarint(payload, 200);  // zigzag(100)
    appendVarint(payload, 179);  // zigzag(-90)
    payload.push_back(0);
    payload.push_back(0);
    EXPECT_EQ(decode(rawBlock(4, payload), 4).fields, (std::vector<std::string>{"100", "110", "120", "130"}));

    // A quoted minus twelve comma five, then a verbatim field.
    recipe = {1, 2, 3, 2, 2, 1, '"', 1, '"', 0, 2, 'n', 'a'};
    payload.clear();
    appendLE(payload, recipe.size(), 4);
    payload.insert(payload.end(), recipe.begin(), recipe.end());
    appendVarint(payload, 250);  // zigzag(125)
    EXPECT_EQ(decode(rawBlock(3, payload), 2).fields, (std::vector<std::string>{"\"-12,5\"", "na"}));
}

// ---- reader refusals --------------------------------------------------------

Bytes numberPayload(const Bytes& recipe, const Bytes& deltas) {
    Bytes payload;
    appendLE(payload, recipe.size(), 4);
    payload.insert(payload.end(), recipe.begin(), recipe.end());
    payload.insert(payload.end(), deltas.begin(), deltas.end());
    return payload;
}

struct ColumnRefusal {
    const char* what;
    Bytes block;
    std::uint64_t fieldCount;
    std::uint64_t fieldBudget;
    const char* message;
};

// Each row passes every earlier check and breaks exactly one, so the expected message also pins
// down the order of the checks.
TEST(TextColumn, ReaderRefusesEachDamageInOrder) {
    const std::uint64_t kBudget = 1 << 20;
    // Two traced rows. In "number beyond the budget", delta 2 is value 1, which with 3 digits and
    // a point after 1 becomes "-0.01"; with x and y around it that is 7 bytes, above the budget of
    // 6. In "entries above 1 MiB", the varint 0x81 0x80 0x40 reads as 1 + (0x40 << 14) =
    // 1,048,577.
    const ColumnRefusal rows[] = {
        {"no model byte", {}, 1, kBudget, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"model 5", rawBlock(5, {1, 'a'}), 1, kBudget, "Text: Spaltenmodus/Anzahl"},
        {"262,145 fields", rawBlock(0, {1, 'a'}), 262145, kBudget, "Text: Spaltenmodus/Anzahl"},
        {"channel head",
         {0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a'},
         1,
         kBudget,
         "Spezialstufe: ungueltiger Kanalkopf"},
        // model 0
        {"field beyond the budget", rawBlock(0, {3, 'a', 'b', 'c'}), 1, 2, "Text: Zeichenfolgenlimit"},
        {"field bytes missing", rawBlock(0, {3, 'a', 'b'}), 1, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        // model 1
        {"empty dictionary", rawBlock(1, {0}), 1, kBudget, "Text: Woerterbuchanzahl"},
        {"dictionary above the fields", rawBlock(1, {2, 1, 'a', 1, 'b', 0}), 1, kBudget,
         "Text: Woerterbuchanzahl"},
        {"entries above 1 MiB", rawBlock(1, {1, 0x81, 0x80, 0x40}), 1, kBudget, "Text: Zeichenfolgenlimit"},
        {"entry bytes missing", rawBlock(1, {1, 2, 'a'}), 1, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"index overflow",
         rawBlock(1, {1, 1, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 1, kBudget,
         "OXA-3-Varint-Ueberlauf."},
        {"index not canonical", rawBlock(1, {1, 1, 'a', 0x80, 0x00}), 1, kBudget,
         "Nicht kanonischer OXA-3-Varint."},
        {"index missing", rawBlock(1, {1, 1, 'a', 0}), 2, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"index equal to the size", rawBlock(1, {1, 1, 'a', 1}), 1, kBudget, "Text: Woerterbuchreferenz"},
        {"entry beyond the budget", rawBlock(1, {1, 2, 'a', 'b', 0, 0}), 2, 3, "Text: Gesamtausgabelimit"},
        // model 2
        {"prefix of the first field", rawBlock(2, {1, 1, 'a'}), 1, kBudget, "Text: Praefixlaenge"},
        {"prefix beyond the budget", rawBlock(2, {0, 2, 'a', 'b', 2, 0}), 2, 3, "Text: Praefixlaenge"},
        {"rest beyond the budget", rawBlock(2, {0, 2, 'a', 'b', 1, 2, 'c', 'd'}), 2, 4,
         "Text: Zeichenfolgenlimit"},
        {"rest bytes missing", rawBlock(2, {0, 2, 'a'}), 1, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        // models 3 and 4
        {"recipe length cut", rawBlock(3, {1, 0}), 1, kBudget, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"recipe beyond the payload", rawBlock(3, {5, 0, 0, 0, 0, 0} /* R = 5, 2 bytes */), 2, kBudget,
         "Text: Zahlenrezeptlaenge"},
        {"tag missing", rawBlock(3, numberPayload({}, {})), 1, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"tag 2", rawBlock(3, numberPayload({2}, {})), 1, kBudget, "Text: Zahlenlexemtag"},
        {"verbatim field beyond the budget", rawBlock(4, numberPayload({0, 3, 'a', 'b', 'c'}, {})), 1, 2,
         "Text: Zeichenfolgenlimit"},
        {"sign missing", rawBlock(3, numberPayload({1}, {})), 1, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"sign 3", rawBlock(3, numberPayload({1, 3, 1, 0, 0, 0, 0}, {0})), 1, kBudget,
         "Text: Zahlenschreibweise"},
        {"no digits", rawBlock(3, numberPayload({1, 0, 0, 0, 0, 0, 0}, {0})), 1, kBudget,
         "Text: Zahlenschreibweise"},
        {"21 digits", rawBlock(3, numberPayload({1, 0, 21, 0, 0, 0, 0}, {0})), 1, kBudget,
         "Text: Zahlenschreibweise"},
        {"mark 3", rawBlock(3, numberPayload({1, 0, 1, 3, 0, 0, 0}, {0})), 1, kBudget,
         "Text: Zahlenschreibweise"},
        {"position above the digits", rawBlock(3, numberPayload({1, 0, 1, 1, 2, 0, 0}, {0})), 1, kBudget,
         "Text: Zahlenschreibweise"},
        {"position without a mark", rawBlock(3, numberPayload({1, 0, 2, 0, 1, 0, 0}, {0})), 1, kBudget,
         "Text: Zahlenschreibweise"},
        {"prefix beyond the budget", rawBlock(3, numberPayload({1, 0, 1, 0, 0, 3, 'a', 'b', 'c', 0}, {0})), 1,
         2, "Text: Zeichenfolgenlimit"},
        {"suffix missing", rawBlock(3, numberPayload({1, 0, 1, 0, 0, 0}, {0})), 1, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"delta missing", rawBlock(3, numberPayload({1, 0, 1, 0, 0, 0, 0}, {})), 1, kBudget,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"5 digits under 4",
         rawBlock(3, numberPayload({1, 0, 4, 0, 0, 0, 0}, {0xA0, 0x9C, 0x01} /* 10000 */)), 1, kBudget,
         "Text: Zahlenbreite zu klein"},
        {"number beyond the budget", rawBlock(3, numberPayload({1, 2, 3, 1, 1, 1, 'x', 1, 'y'}, {2})), 1, 6,
         "Text: Zahlenlexem-Ausgabelimit"},
        {"recipe left over", rawBlock(3, numberPayload({1, 0, 1, 0, 0, 0, 0, 9}, {2})), 1, kBudget,
         "Unerwartete Transformations-Zusatzdaten."},
        {"payload left over", rawBlock(0, {1, 'a', 7}), 1, kBudget,
         "Unerwartete Transformations-Zusatzdaten."},
    };
    for (const ColumnRefusal& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row gets fresh budgets and a new cursor, so a refusal in one row cannot change the
        // next.
        std::uint64_t channelBudget = 8388608;
        std::uint64_t fieldBudget = row.fieldBudget;
        advanced::Cursor cursor(row.block);
        EXPECT_EQ(messageOf([&] { decodeColumn(cursor, row.fieldCount, channelBudget, fieldBudget, {}); }),
                  row.message);
    }
}

// The payload {2,'a','b',1,'c'} is 5 bytes, so the channel budget drops from 100 to 95. The field
// budget drops from 10 to 7, the three field bytes.
TEST(TextColumn, BudgetsAreCharged) {
    const Bytes block = rawBlock(0, {2, 'a', 'b', 1, 'c'});
    advanced::Cursor cursor(block);
    std::uint64_t channelBudget = 100;
    std::uint64_t fieldBudget = 10;
    const DecodedColumn column = decodeColumn(cursor, 2, channelBudget, fieldBudget, {});
    EXPECT_EQ(column.size(), 2u);
    EXPECT_EQ(channelBudget, 95u);
    EXPECT_EQ(fieldBudget, 7u);
    // A channel budget of 4 is below the 5-byte payload, and the refusal already comes while the
    // channel head is read.
    std::uint64_t small = 4;
    advanced::Cursor again(block);
    EXPECT_EQ(messageOf([&] { decodeColumn(again, 2, small, fieldBudget, {}); }),
              "Spezialstufe: ungueltiger Kanalkopf");
}

TEST(TextColumn, BoundedAppends) {
    // The third argument of appendBounded is the largest allowed size after the append. 10 + 3 =
    // 13 is refused against 12, leaves the buffer at 10 bytes, and passes against 13.
    Bytes buffer(10, 0);
    const Bytes three = {1, 2, 3};
    EXPECT_EQ(messageOf([&] { appendBounded(buffer, three, 12); }), "Spezialstufe: Pufferlimit");
    EXPECT_EQ(buffer.size(), 10u);
    appendBounded(buffer, three, 13);
    EXPECT_EQ(buffer.size(), 13u);
    Bytes payload;
    // appendLengthPrefixed writes the length before the bytes, as 3 then 1, 2, 3. From
    // kMaxColumnBufferBytes - 3 those 4 bytes would pass the buffer maximum, so it refuses.
    appendLengthPrefixed(payload, three);
    EXPECT_EQ(payload, (Bytes{3, 1, 2, 3}));
    Bytes nearlyFull(kMaxColumnBufferBytes - 3, 0);
    EXPECT_EQ(messageOf([&] { appendLengthPrefixed(nearlyFull, three); }), "Spezialstufe: Pufferlimit");
}

}  // namespace
}  // namespace oxa::special::impl

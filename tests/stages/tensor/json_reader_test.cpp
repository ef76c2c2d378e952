// The strict header JSON reader: one row per message in the order the reader
// checks them, the accepted forms, the depth and value limits and the tick.
#include "stages/tensor/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_message.h"

namespace oxa::llm {
namespace {

// Runs one full parse with no tick callback and returns the message of the Unsupported it throws.
// The depth test below expects an empty string back when the parse succeeds, so an accepted text
// shows up as "".
std::string refusal(const std::string& text) {
    return test::messageOf<Unsupported>([&] { JsonReader(text, {}).parseDocument(); });
}

// Wraps a single 0 in depth containers, so only containers count toward the depth. With depth 2,
// '[' gives [[0]] and '{' gives {"k":{"k":0}}. Every object level uses the same key "k", which is
// legal because each key sits in its own object.
std::string nested(unsigned depth, char open, char close) {
    std::string text;
    for (unsigned i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += "0";
    for (unsigned i = 0; i < depth; ++i) text += close;
    return text;
}

// The rows show that running out of input after a separator, or on an empty text, is reported as
// the resource limit rather than as truncation: "[1," and "" both give the resource-limit message,
// while "[1" gives the truncated-array message.
TEST(TensorJsonReader, OneRowPerMessage) {
    struct Row {
        std::string text;
        std::string message;
    };
    // Leading zeros, fractions and exponents are all refused as a missing array separator. A
    // number therefore ends after its integer digits, and the next byte then fails the separator
    // check.
    const std::vector<Row> rows = {
        {"0 1", "JSON-Restbytes"},
        {"", "JSON-Ressourcenlimit"},
        {"[1,", "JSON-Ressourcenlimit"},
        {nested(32, '[', ']'), "JSON-Ressourcenlimit"},
        {nested(32, '{', '}'), "JSON-Ressourcenlimit"},
        {"{\"a\" 1}", "JSON-Doppelpunkt"},
        {"{\"a\":1,\"a\":2}", "JSON-Schluessel doppelt"},
        {"{\"a\":1", "JSON-Objekt abgeschnitten"},
        {"{\"a\":1;\"b\":2}", "JSON-Objekttrenner"},
        {"[1", "JSON-Array abgeschnitten"},
        {"[1;2]", "JSON-Arraytrenner"},
        {"[01]", "JSON-Arraytrenner"},
        {"[1.5]", "JSON-Arraytrenner"},
        {"[1e5]", "JSON-Arraytrenner"},
        {"-", "JSON-Zahl"},
        {"[-]", "Nicht unterstuetzter JSON-Metadatenwert"},
        {"[1,]", "Nicht unterstuetzter JSON-Metadatenwert"},
        {"true", "Nicht unterstuetzter JSON-Metadatenwert"},
        {"[null]", "Nicht unterstuetzter JSON-Metadatenwert"},
        {"[false]", "Nicht unterstuetzter JSON-Metadatenwert"},
        {"{\"a\":1,}", "JSON-Zeichenfolge erwartet"},
        {"{1:2}", "JSON-Zeichenfolge erwartet"},
        {"\"abc", "JSON-Zeichenfolge nicht abgeschlossen"},
        {"\"a\tb\"", "JSON-Steuerzeichen"},
        {std::string("\"a\0b\"", 5), "JSON-Steuerzeichen"},
        {"\"a\\", "JSON-Escape abgeschnitten"},
        {"\"\\x\"", "JSON-Escape ungueltig"},
        {"\"\\u12", "JSON-Unicode abgeschnitten"},
        {"\"\\u12g4\"", "JSON-Unicode ungueltig"},
        {"\"\\uD800\"", "JSON-Surrogat"},
        {"\"\\uD800\\u0041\"", "JSON-Surrogat"},
        {"\"\\uDC00\"", "JSON-Surrogat"},
        {"\"\\uD800\\uDC0", "JSON-Surrogat"},
        {"\"\x80\"", "JSON-UTF8 ungueltig"},
        {"\"\xC1\xBF\"", "JSON-UTF8 ungueltig"},
        {"\"\xF5\x80\x80\x80\"", "JSON-UTF8 ungueltig"},
        {"\"\xE2\x82", "JSON-UTF8 ungueltig"},
        {"\"\xE0\x9F\xBF\"", "JSON-UTF8 Bereich"},
        {"\"\xED\xA0\x80\"", "JSON-UTF8 Bereich"},
        {"\"\xF0\x8F\xBF\xBF\"", "JSON-UTF8 Bereich"},
        {"\"\xF4\x90\x80\x80\"", "JSON-UTF8 Bereich"},
        {"\"\xC3\x28\"", "JSON-UTF8 Folgebyte"},
        {"\"\xE2\x82\xC0\"", "JSON-UTF8 Folgebyte"},
    };
    for (const Row& row : rows) {
        // The trace prints the input, so a failing row can be told apart. EXPECT instead of ASSERT
        // lets every row run even after a failure.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(refusal(row.text), row.message);
    }
}

// Covers whitespace of space, tab, CR and LF around every token, empty containers, every simple
// escape, a surrogate pair, an escaped NUL and raw multi-byte UTF-8 bytes.
TEST(TensorJsonReader, AcceptedForms) {
    JsonValue value =
        JsonReader(
            " { \"b\" : [ ] , \"a\":{ \t}, \"n\":-0, \"m\":[0,12,-3], \"s\":\"x\\\"\\/\\\\\\b\\f\\n\\r\\t\" ,"
            "\"u\":\"\\u00e9\\uD83D\\uDE00\\u0000\xC3\xA9\xF0\x9F\x98\x80\"}\r\n\t ",
            {})
            .parseDocument();
    // ASSERT stops the test here, because the lookups below would index members that are not
    // there.
    ASSERT_EQ(value.type, JsonValue::object);
    ASSERT_EQ(value.members.size(), 6u);
    // Members in byte order of their keys.
    std::string keys;
    // The members come out in byte order of their keys, not in the order they were written.
    for (const auto& [key, member] : value.members) keys += key;
    EXPECT_EQ(keys, "abmnsu");
    EXPECT_EQ(value.members["b"].type, JsonValue::array);
    EXPECT_TRUE(value.members["b"].items.empty());
    EXPECT_EQ(value.members["a"].type, JsonValue::object);
    EXPECT_TRUE(value.members["a"].members.empty());
    EXPECT_EQ(value.members["n"].type, JsonValue::number);
    // Numbers are kept as their source text, so "-0" is not normalised to "0".
    EXPECT_EQ(value.members["n"].text, "-0");
    ASSERT_EQ(value.members["m"].items.size(), 3u);
    EXPECT_EQ(value.members["m"].items[1].text, "12");
    EXPECT_EQ(value.members["m"].items[2].text, "-3");
    EXPECT_EQ(value.members["s"].text, "x\"/\\\b\f\n\r\t");
    // The explicit length of 13 keeps the embedded NUL: 6 bytes, then the NUL, then 6 more bytes.
    // The escaped half and the raw half must decode to the same six bytes.
    EXPECT_EQ(value.members["u"].text, std::string("\xC3\xA9\xF0\x9F\x98\x80\0\xC3\xA9\xF0\x9F\x98\x80", 13));
}

// Together with the depth-32 rows above, this places the limit exactly between 31 and 32 levels,
// for arrays and for objects alike.
TEST(TensorJsonReader, DepthThirtyOneIsAccepted) {
    EXPECT_EQ(refusal(nested(31, '[', ']')), "");
    EXPECT_EQ(refusal(nested(31, '{', '}')), "");
}

// A limit of five tick intervals and a few values more: the array itself and
// the numbers in it reach it exactly, one value more is refused, and the tick
// comes at every multiple of the interval. The reader's own limit is the
// constant, 2,000,000 values.
TEST(TensorJsonReader, ValueLimitAndTick) {
    EXPECT_EQ(kMaxJsonValues, 2000000u);
    // The limit is a public field that starts at the constant, so the test below can lower it
    // instead of building 2,000,000 values.
    EXPECT_EQ(JsonReader("0", {}).valueLimit, kMaxJsonValues);

    // The array counts as one value, and so does each number in it.
    constexpr std::uint64_t kLimit = 5 * kJsonTickInterval + 7;
    std::string text = "[0";
    // The leading "[0" plus kLimit-2 more ",0" gives kLimit-1 numbers. With the array itself, that
    // is exactly kLimit values.
    for (std::uint64_t i = 1; i < kLimit - 1; ++i) text += ",0";
    text += "]";
    std::uint64_t ticks = 0;
    JsonReader reader(text, [&] { ++ticks; });
    reader.valueLimit = kLimit;
    const JsonValue value = reader.parseDocument();
    EXPECT_EQ(value.items.size(), kLimit - 1);
    EXPECT_EQ(reader.valueCount, kLimit);
    // The count passes exactly five multiples of the interval, ending 7 values past the fifth, so
    // five ticks are expected.
    EXPECT_EQ(ticks, 5u);

    // text.substr(1) drops only the "[", so one more 0 is inserted. That gives kLimit numbers,
    // plus the array: kLimit+1 values.
    const std::string oneMore = "[0," + text.substr(1);  // kLimit + 1 values
    JsonReader over(oneMore, {});
    over.valueLimit = kLimit;
    EXPECT_EQ(test::messageOf<Unsupported>([&] { over.parseDocument(); }), "JSON-Ressourcenlimit");
}

TEST(TensorJsonReader, TickExceptionPasses) {
    std::string text = "[0";
    for (int i = 1; i < 5000; ++i) text += ",0";
    text += "]";
    // The tick runs at least once within these 5000 numbers. Its std::logic_error must come out of
    // parseDocument unchanged, not converted into Unsupported.
    JsonReader reader(text, [] { throw std::logic_error("stop"); });
    EXPECT_EQ(test::messageOf<std::logic_error>([&] { reader.parseDocument(); }), "stop");
}

}  // namespace
}  // namespace oxa::llm

// Text records: the tokenizers on the worked cases and every refusal, round
// trips of CSV/TSV, JSONL and log records, the cut of windows that hold too
// many lines or fields, and one row per refusal of the record reader in the
// order of its checks.
#include "stages/special/text_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/records.h"
#include "stages/special/channel_packer.h"
#include "support/error_message.h"

namespace oxa::special::impl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using oxa::test::messageOf;

// Copies the text into bytes, so the tokenizers get their own buffer.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string textOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Cuts out each field span [start, end) of the record, giving one inner vector for each line.
std::vector<std::vector<std::string>> fieldTexts(const std::string& record,
                                                 const std::vector<TextLine>& lines) {
    std::vector<std::vector<std::string>> out;
    for (const TextLine& line : lines) {
        out.emplace_back();
        for (const FieldSpan& field : line.fields)
            out.back().push_back(record.substr(field.start, field.end - field.start));
    }
    return out;
}

// Delimiters are passed as byte codes: 44 is ',', 59 is ';' and 9 is TAB.
std::vector<std::vector<std::string>> csvFields(const std::string& record, std::uint32_t delimiter = 44) {
    const Bytes bytes = bytesOf(record);
    return fieldTexts(record, splitCsv(bytes, delimiter, {}));
}

std::vector<std::vector<std::string>> lineFields(const std::string& record, TextMode mode) {
    const Bytes bytes = bytesOf(record);
    return fieldTexts(record, tokenizeLines(bytes, mode, {}));
}

using Fields = std::vector<std::vector<std::string>>;

// A raw channel block of bytes.
Bytes rawChannel(const Bytes& bytes) {
    // Channel block: a byte 0, then the length twice as 4-byte little-endian values, then the
    // bytes. It matches rawBlock in text_column_test without the model byte.
    Bytes out{0};
    appendLE(out, bytes.size(), 4);
    appendLE(out, bytes.size(), 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Decodes a body that comes without its mode byte and checks that the body is used up to its end.
Bytes decodeBody(const Bytes& body, std::uint64_t rawLength) {
    advanced::Cursor cursor(body);
    Bytes out = decodeTextRecord(cursor, rawLength, {});
    EXPECT_TRUE(cursor.atEnd());
    return out;
}

// Encodes and decodes record; returns the record mode byte.
std::uint8_t roundTrip(const std::string& record, TextMode mode, std::uint32_t delimiter = 44,
                       bool intensive = false) {
    // Encoded byte 0 is the record mode. Mode 0 is followed by the record unchanged, so a raw
    // record may cost at most one byte more than its input.
    const Bytes bytes = bytesOf(record);
    const Bytes encoded = encodeTextRecord(bytes, mode, delimiter, intensive, {});
    EXPECT_LE(encoded.size(), bytes.size() + 1);
    if (encoded.at(0) == 0) {
        EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.end()), bytes);
        return 0;
    }
    const Bytes body(encoded.begin() + 1, encoded.end());
    EXPECT_EQ(decodeBody(body, bytes.size()), bytes);
    return encoded[0];
}

// ---- generated records ------------------------------------------------------

struct Lcg {
    std::uint32_t state;
    // Updates the state and takes (state >> 8) % bound, so bound must never be 0.
    std::uint32_t next(std::uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    }
};

const char* const kWords[] = {"alpha", "beta",  "gamma", "delta", "LATIN", "CAPITAL", "LETTER", "SMALL",
                              "WITH",  "ACUTE", "DIGIT", "SIGN",  "mark",  "value",   "error",  "request"};

// A header line, then CRLF lines with an id, a name, a price and a city. About one name in five is
// quoted and holds ", ", which is a delimiter inside a quote only for a comma file.
std::string generatedCsv(std::size_t lines, char delimiter) {
    Lcg random{7};
    std::string out = std::string("id") + delimiter + "name" + delimiter + "price" + delimiter + "city\r\n";
    for (std::size_t i = 0; i < lines; ++i) {
        char price[32];
        std::snprintf(price, sizeof price, "%u.%02u", random.next(500), random.next(100));
        out += std::to_string(100000 + i) + delimiter;
        out += random.next(5) == 0
                   ? std::string("\"") + kWords[random.next(16)] + ", " + kWords[random.next(16)] + "\""
                   : std::string(kWords[random.next(16)]);
        out += delimiter + std::string(price) + delimiter + kWords[random.next(4)] + "\r\n";
    }
    return out;
}

// JSON lines with integers, literals, null, escapes and exponent numbers. After every fiftieth
// line (i % 50 == 49) comes a line of blanks only.
std::string generatedJsonl(std::size_t lines) {
    Lcg random{11};
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        out += "{\"id\": " + std::to_string(5000 + i * 3) + ", \"user\": \"" + kWords[random.next(16)] +
               "\", \"ok\": " + (random.next(3) ? "true" : "false") + ", \"tags\": [\"" +
               kWords[random.next(16)] + "\", null, " + std::to_string(random.next(1000)) +
               ".5e-3], \"note\": \"a\\u00e9\\n\"}\n";
        if (i % 50 == 49) out += "   \n";
    }
    return out;
}

// Log lines with a time stamp, a level, a worker, and words split by blanks and one TAB.
std::string generatedLog(std::size_t lines) {
    Lcg random{13};
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2026-12-16 16:%02zu:%02zu.%03u", (i / 60) % 60, i % 60,
                      random.next(1000));
        out += std::string(stamp) + " " + (random.next(4) ? "INFO" : "WARN") + " worker-" +
               std::to_string(random.next(8)) + " " + kWords[random.next(16)] + "\t" +
               kWords[random.next(16)] + " took " + std::to_string(random.next(900)) + "ms\n";
    }
    return out;
}

// A line shaped like the character database: 15 fields separated by ';'
// (code; name; category; class; bidi; decomposition; three numeric fields;
// mirrored; old name; comment; upper; lower; title), about 56 bytes long.
std::string characterDatabase(std::size_t lines) {
    Lcg random{17};
    std::string out;
    const char* categories[] = {"Lu", "Ll", "Mn", "Nd", "So", "Po", "Lo"};
    char code[32];
    for (std::size_t i = 0; i < lines; ++i) {
        std::snprintf(code, sizeof code, "%04zX;", 0x20 + i);
        out += code;
        for (int word = 0; word < 4; ++word) {
            if (word != 0) out += ' ';
            out += kWords[random.next(16)];
        }
        out += ';';
        out += categories[random.next(7)];
        out += random.next(4) == 0 ? ";230;NSM;" : ";0;L;";
        if (random.next(3) == 0) {
            std::snprintf(code, sizeof code, "%04zX 0301", 0x41 + i % 26);
            out += code;
        }
        out += random.next(10) == 0 ? ";7;7;7;N;;;" : ";;;;N;;;";
        for (int mapping = 0; mapping < 3; ++mapping) {
            if (random.next(3) == 0) {
                std::snprintf(code, sizeof code, "%04zX", 0x60 + i);
                out += code;
            }
            out += mapping == 2 ? "\n" : ";";
        }
    }
    return out;
}

// ---- tokenizers -------------------------------------------------------------

TEST(TextRecord, CsvWorkedExample) {
    const std::string record = "a,b\r\n1,2\r\n";
    const Bytes bytes = bytesOf(record);
    // lineEnd is the offset just past the line end: 5 after "a,b\r\n" and 10 after "1,2\r\n".
    const std::vector<TextLine> lines = splitCsv(bytes, 44, {});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].lineEnd, 5u);
    EXPECT_EQ(lines[1].lineEnd, 10u);
    const TextStreams streams = decomposeLines(bytes, lines);
    // For each line: the field count, then count + 1 gap lengths (before, between and after the
    // fields). For "a,b\r\n" that is 2, then 0, 1 (",") and 2 ("\r\n").
    EXPECT_EQ(streams.syntax, (Bytes{0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x01, 0x02}));
    // The separator stream joins every gap's bytes in order, and its length equals the sum of the
    // gap lengths.
    EXPECT_EQ(textOf(streams.separators), ",\r\n,\r\n");
    // columns[j][i] is field j of line i, so each column collects one field position over all
    // lines.
    ASSERT_EQ(streams.columns.size(), 2u);
    EXPECT_EQ(textOf(streams.columns[0][0]), "a");
    EXPECT_EQ(textOf(streams.columns[0][1]), "1");
    EXPECT_EQ(textOf(streams.columns[1][0]), "b");
    EXPECT_EQ(textOf(streams.columns[1][1]), "2");

    // The same record built byte by byte decodes to the 10 bytes.
    Bytes body = {1,           // text mode CSV
                  2, 0, 0, 0,  // two lines
                  2, 0};       // two columns
    // The head is mode 1 (CSV), 2 lines as 4 bytes and 2 columns as 2 bytes, both little-endian.
    // After it come the syntax and separator channels, and one model-0 block per column holding
    // length-prefixed fields.
    const Bytes syntax = rawChannel(streams.syntax);
    const Bytes separators = rawChannel(bytesOf(",\r\n,\r\n"));
    body.insert(body.end(), syntax.begin(), syntax.end());
    body.insert(body.end(), separators.begin(), separators.end());
    for (const Bytes& column : {Bytes{1, 'a', 1, '1'}, Bytes{1, 'b', 1, '2'}}) {
        body.push_back(0);  // model: original fields
        const Bytes channel = rawChannel(column);
        body.insert(body.end(), channel.begin(), channel.end());
    }
    // The decoder needs the raw length, which here is 10, the size of the original record.
    EXPECT_EQ(decodeBody(body, 10), bytes);
}

TEST(TextRecord, CsvFieldCases) {
    EXPECT_EQ(csvFields("\"q\"  ,x\n"), (Fields{{"\"q\"  ", "x"}}))
        << "blanks behind the quote stay in the field";
    EXPECT_EQ(csvFields("\"a\"\"b\",\"c\r\nd\"\n"), (Fields{{"\"a\"\"b\"", "\"c\r\nd\""}}));
    EXPECT_EQ(csvFields("a,b,\r\nc"), (Fields{{"a", "b", ""}, {"c"}}))
        << "a final delimiter gives an empty field";
    EXPECT_EQ(csvFields("a,"), (Fields{{"a", ""}}));
    // LF, CRLF and CR each end a line, and each of the three empty lines holds one empty field.
    EXPECT_EQ(csvFields("\n\r\n\r"), (Fields{{""}, {""}, {""}})) << "empty lines have one empty field";
    // The byte order mark is kept out of the first field. The delimiter here is ';'.
    EXPECT_EQ(csvFields("\xEF\xBB\xBF"
                        "a;b\n",
                        59),
              (Fields{{"a", "b"}}));
    EXPECT_EQ(csvFields("\"a\"\t\tb\n", 9), (Fields{{"\"a\"", "", "b"}}))
        << "TSV: TABs behind a quote delimit";
    EXPECT_EQ(csvFields("\"a\"\t ,b\n", 44), (Fields{{"\"a\"\t ", "b"}}))
        << "CSV: TABs behind a quote are blanks";
}

TEST(TextRecord, JsonlAndLogCases) {
    // Only scalar values become fields, strings with their quotes and escapes. Keys, brackets and
    // punctuation go to the syntax.
    EXPECT_EQ(lineFields("{\"n\": 12.5e+3, \"a\": [true, null, \"s\\\"t\"]}\r\n", TextMode::jsonl),
              (Fields{{"12.5e+3", "true", "null", "\"s\\\"t\""}}));
    // A line of blanks and an empty array both give no field, and a last line without a line end
    // still counts.
    EXPECT_EQ(lineFields(" \t\n[ ]\n-0\n\"x\"", TextMode::jsonl), (Fields{{}, {}, {"-0"}, {"\"x\""}}));
    // Log fields are runs split at blanks and TABs, and an empty line has no field.
    EXPECT_EQ(lineFields("2026-12-16 16:00:01 INFO started\n\n  x\ty  \n", TextMode::log),
              (Fields{{"2026-12-16", "16:00:01", "INFO", "started"}, {}, {"x", "y"}}));
    std::string nested;
    for (int i = 0; i < 32; ++i) nested += "[";
    nested += "1";
    for (int i = 0; i < 32; ++i) nested += "]";
    // 32 nested arrays is the deepest value that is taken. The depth 33 row below is refused.
    EXPECT_EQ(lineFields(nested + "\n", TextMode::jsonl), (Fields{{"1"}})) << "depth 32 is the deepest value";
}

// countOnly marks the rows whose refusal must be a TextCountRefusal and not any other refusal.
struct TokenizerRefusal {
    const char* what;
    std::string record;
    TextMode mode;
    std::uint32_t delimiter;
    const char* message;
    bool countOnly;
};

std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) out += part;
    return out;
}

TEST(TextRecord, TokenizersRefuseWithTheirMessages) {
    // Per-line limits (257 fields, words or scalars in one line) give an ordinary refusal. Only
    // totals over the record, 65,537 lines or 262,145 fields or words, give a count refusal.
    const TokenizerRefusal rows[] = {
        {"delimiter '|'", "a|b\n", TextMode::csv, '|', "CSV: Trennzeichen", false},
        {"open quote", "a,\"b\nc\n", TextMode::csv, 44, "CSV: nicht geschlossene Anfuehrungszeichen", false},
        {"byte behind a quote", "\"a\"b,c\n", TextMode::csv, 44, "CSV: Zeichen hinter zitiertem Feld", false},
        {"blank before a quote", "a, \"b\"\n", TextMode::csv, 44, "CSV: Zitat im unzitierten Feld", false},
        {"quote inside a field", "ab\"c\n", TextMode::csv, 44, "CSV: Zitat im unzitierten Feld", false},
        {"257 fields in a line", repeated("x,", 256) + "x\n", TextMode::csv, 44, "CSV: Feldlimit", false},
        {"262,145 fields", repeated(repeated("x,", 255) + "x\n", 1024) + "x\n", TextMode::csv, 44,
         "CSV: Feldlimit", true},
        {"65,537 lines", repeated("x\n", 65537), TextMode::csv, 44, "CSV: Zeilenlimit", true},
        {"only a byte order mark", "\xEF\xBB\xBF", TextMode::csv, 44, "CSV: keine Datensaetze", false},
        {"bytes behind the value", "{}x\n", TextMode::jsonl, 0, "JSONL: Restzeichen", false},
        {"leading zero", "012\n", TextMode::jsonl, 0, "JSONL: Restzeichen", false},
        {"257 words", repeated("w ", 257) + "\n", TextMode::log, 0, "Log: Wortspaltenlimit", false},
        {"65,537 log lines", repeated("w\n", 65537), TextMode::log, 0, "Text: Zeilen-/Feldlimit", true},
        {"262,145 words", repeated(repeated("w ", 256) + "\n", 1024) + "w\n", TextMode::log, 0,
         "Text: Zeilen-/Feldlimit", true},
        {"only a byte order mark (log)", "\xEF\xBB\xBF", TextMode::log, 0, "Text: keine Zeilen", false},
        {"depth 33", repeated("[", 33) + "1" + repeated("]", 33), TextMode::jsonl, 0,
         "JSONL: Tiefen-/Tokenlimit", false},
        {"262,145 values", cat({"[", repeated("[],", 262144), "[]]"}), TextMode::jsonl, 0,
         "JSONL: Tiefen-/Tokenlimit", false},
        {"no value", "{\"a\": \n", TextMode::jsonl, 0, "JSONL: Wert fehlt", false},
        {"literal", "[tru]\n", TextMode::jsonl, 0, "JSONL: Literal", false},
        {"array cut", "[1\n", TextMode::jsonl, 0, "JSONL: Array abgeschnitten", false},
        {"array separator", "[1;2]\n", TextMode::jsonl, 0, "JSONL: Arrayseparator", false},
        {"colon", "{\"a\" 1}\n", TextMode::jsonl, 0, "JSONL: Doppelpunkt fehlt", false},
        {"object cut", "{\"a\":1\n", TextMode::jsonl, 0, "JSONL: Objekt abgeschnitten", false},
        {"object separator", "{\"a\":1;}\n", TextMode::jsonl, 0, "JSONL: Objektseparator", false},
        {"number", "[-]\n", TextMode::jsonl, 0, "JSONL: Zahl erwartet", false},
        {"fraction", "1.\n", TextMode::jsonl, 0, "JSONL: Dezimalstellen fehlen", false},
        {"exponent", "1e+\n", TextMode::jsonl, 0, "JSONL: Exponent fehlt", false},
        {"257 scalars", cat({"[", repeated("1,", 256), "1]\n"}), TextMode::jsonl, 0,
         "JSONL: Skalarspaltenlimit", false},
        {"key not a string", "{a:1}\n", TextMode::jsonl, 0, "JSONL: String erwartet", false},
        {"string open", "\"abc\n", TextMode::jsonl, 0, "JSONL: String nicht geschlossen", false},
        {"control byte", "\"a\tb\"\n", TextMode::jsonl, 0, "JSONL: Steuerzeichen im String", false},
        {"escape cut", "\"a\\", TextMode::jsonl, 0, "JSONL: Escape abgeschnitten", false},
        {"bad escape", "\"\\x\"\n", TextMode::jsonl, 0, "JSONL: ungueltiger Escape", false},
        {"unicode cut", "\"\\u12\n", TextMode::jsonl, 0, "JSONL: Unicode-Escape abgeschnitten", false},
        {"unicode digit", "\"\\u12g4\"\n", TextMode::jsonl, 0, "JSONL: Unicode-Escape", false},
    };
    for (const TokenizerRefusal& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes bytes = bytesOf(row.record);
        auto run = [&] {
            if (row.mode == TextMode::csv)
                splitCsv(bytes, row.delimiter, {});
            else
                tokenizeLines(bytes, row.mode, {});
        };
        // The Unsupported message must match for both kinds of refusal.
        EXPECT_EQ(messageOf<Unsupported>(run), row.message);
        bool countRefusal = false;
        try {
            run();
        } catch (const TextCountRefusal&) {
            countRefusal = true;
        } catch (const Unsupported&) {
        }
        // The retry tells the kinds apart by catching TextCountRefusal first.
        EXPECT_EQ(countRefusal, row.countOnly);
        // Every refusal leaves the record RAW, except the count refusal,
        // which reaches the record writer.
        if (row.countOnly) {
            // A count refusal passes out of encodeTextRecord unchanged, so the writer can cut the
            // window. Every other refusal makes the writer emit mode 0. An empty record is skipped
            // because the writer refuses it outright.
            EXPECT_EQ(messageOf<TextCountRefusal>(
                          [&] { encodeTextRecord(bytes, row.mode, row.delimiter, false, {}); }),
                      row.message);
        } else if (!bytes.empty()) {
            EXPECT_EQ(encodeTextRecord(bytes, row.mode, row.delimiter, false, {}).at(0), 0);
        }
    }
}

// The length of the longest prefix of record that ends at a line end and
// keeps within kMaxTextLines lines and kMaxTextFields fields as the tokenizer
// of mode splits it; record.size() when the whole record keeps within them
// or the tokenizer refuses it for any other reason. The record writer cuts a
// window to the same length from the refusal it catches.
std::uint64_t fitTextCounts(ByteView record, TextMode mode, std::uint32_t delimiter) {
    try {
        if (mode == TextMode::csv)
            splitCsv(record, delimiter, {});
        else
            tokenizeLines(record, mode, {});
    } catch (const TextCountRefusal& refusal) {
        // fitBytes is the length of the longest prefix that ends at a line end and fits the
        // limits.
        return refusal.fitBytes();
    } catch (const Unsupported&) {
    }
    return record.size();
}

TEST(TextRecord, CountRefusalNamesTheLongestFittingPrefix) {
    // 65,537 lines of "x\n": 65,536 of them fit, so fitBytes is 2 × 65,536 = 131,072.
    const std::string lines = repeated("x\n", 65537);
    try {
        splitCsv(bytesOf(lines), 44, {});
        FAIL() << "no refusal";
    } catch (const TextCountRefusal& refusal) {
        EXPECT_EQ(refusal.fitBytes(), 2u * 65536);
    }
    EXPECT_EQ(fitTextCounts(bytesOf(lines), TextMode::csv, 44), 2u * 65536);
    // With "w\r\n" lines in log mode each line is 3 bytes, so the fit is 3 × 65,536 = 196,608.
    EXPECT_EQ(fitTextCounts(bytesOf(repeated("w\r\n", 65537)), TextMode::log, 0), 3u * 65536);
    // 1,024 lines of 256 fields fit exactly; the next line does not.
    const std::string wide = repeated(repeated("x,", 255) + "x\n", 1024);
    EXPECT_EQ(fitTextCounts(bytesOf(wide + "y,z\n"), TextMode::csv, 44), wide.size());
    EXPECT_EQ(fitTextCounts(bytesOf(wide), TextMode::csv, 44), wide.size());
    // Other refusals do not cut.
    EXPECT_EQ(fitTextCounts(bytesOf("a\"b\n"), TextMode::csv, 44), 4u);
}

// ---- record coder -----------------------------------------------------------

TEST(TextRecord, RoundTripsOfEveryMode) {
    // Mode byte 1 means coded. Each generated file must code and decode back exactly.
    EXPECT_EQ(roundTrip(generatedCsv(2000, ','), TextMode::csv, 44), 1);
    EXPECT_EQ(roundTrip(generatedCsv(2000, ';'), TextMode::csv, 59), 1);
    EXPECT_EQ(roundTrip(generatedCsv(2000, '\t'), TextMode::csv, 9), 1);
    EXPECT_EQ(roundTrip("\xEF\xBB\xBF" + generatedCsv(300, ','), TextMode::csv, 44), 1);
    EXPECT_EQ(roundTrip(generatedJsonl(1500), TextMode::jsonl), 1);
    EXPECT_EQ(roundTrip(generatedLog(2000), TextMode::log), 1);
    EXPECT_EQ(roundTrip(generatedCsv(200, ','), TextMode::csv, 44, true), 1) << "intensive";
    // A last line without its line end, and a CR-only file.
    EXPECT_EQ(roundTrip(generatedCsv(500, ',') + "1,2,3", TextMode::csv, 44), 1);
    std::string crOnly = generatedLog(500);
    for (char& c : crOnly)
        if (c == '\n') c = '\r';
    EXPECT_EQ(roundTrip(crOnly, TextMode::log), 1);
}

TEST(TextRecord, RecordsThatStayRaw) {
    // The 10-byte worked record stays raw although it tokenizes. The writer keeps mode 0 when
    // coding would not be smaller.
    EXPECT_EQ(roundTrip("a,b\r\n1,2\r\n", TextMode::csv), 0) << "too short to gain";
    EXPECT_EQ(roundTrip("single\n", TextMode::csv), 0) << "one field";
    EXPECT_EQ(roundTrip("\n\n\n   \n", TextMode::jsonl), 0) << "no field at all";
    std::string withNul = generatedCsv(500, ',');
    // A NUL byte in the middle makes the whole record stay raw.
    withNul[withNul.size() / 2] = '\0';
    EXPECT_EQ(roundTrip(withNul, TextMode::csv), 0);
    // A single bad value ("012") keeps the whole record raw, not just that line.
    std::string badJson = generatedJsonl(500) + "{\"a\": 012}\n";
    EXPECT_EQ(roundTrip(badJson, TextMode::jsonl), 0);
    EXPECT_EQ(roundTrip(generatedLog(100) + repeated("w ", 300) + "\n", TextMode::log), 0);

    // The record size must lie between 1 and kMaxTextRecordBytes. Both the empty record and one
    // byte over the limit are refused with the same message.
    EXPECT_EQ(messageOf([] { encodeTextRecord(ByteView(), TextMode::csv, 44, false, {}); }),
              "Text: Recordgrenze");
    const Bytes tooLong(kMaxTextRecordBytes + 1, 'a');
    EXPECT_EQ(messageOf([&] { encodeTextRecord(tooLong, TextMode::csv, 44, false, {}); }),
              "Text: Recordgrenze");
}

// The writer's loop over a file, with the cut at the last line end of each
// 1 MiB window and the further cut of a window that holds too many lines or
// fields.
struct WindowResult {
    // encodedBytes adds 8 bytes to each record as a per-record cost, which the size check below
    // then includes.
    std::size_t records = 0;
    std::size_t coded = 0;
    std::size_t countCuts = 0;
    std::uint64_t encodedBytes = 0;
};

// Windows follow the writer: up to kMaxTextRecordBytes, shortened to the last LF unless the window
// reaches the file's end. A count refusal cuts the window once to fitBytes, which must lie
// strictly between 0 and n; a second refusal would pass out of this loop.
WindowResult encodeInWindows(const std::string& file, TextMode mode, std::uint32_t delimiter) {
    WindowResult result;
    std::size_t p = 0;
    std::string rebuilt;
    while (p < file.size()) {
        std::size_t n = std::min<std::size_t>(kMaxTextRecordBytes, file.size() - p);
        if (p + n < file.size()) {
            // rfind searches back from the window's last byte. The lastLf >= p check keeps a
            // window without any LF at its full length.
            const std::size_t lastLf = file.rfind('\n', p + n - 1);
            if (lastLf != std::string::npos && lastLf >= p) n = lastLf + 1 - p;
        }
        Bytes window(file.begin() + static_cast<std::ptrdiff_t>(p),
                     file.begin() + static_cast<std::ptrdiff_t>(p + n));
        Bytes encoded;
        try {
            encoded = encodeTextRecord(window, mode, delimiter, false, {});
        } catch (const TextCountRefusal& refusal) {
            EXPECT_GT(refusal.fitBytes(), 0u);
            EXPECT_LT(refusal.fitBytes(), n);
            n = refusal.fitBytes();
            window.resize(n);
            ++result.countCuts;
            encoded = encodeTextRecord(window, mode, delimiter, false, {});
        }
        ++result.records;
        result.encodedBytes += encoded.size() + 8;
        // Mode 1 bodies are decoded with the window length as raw length. Mode 0 records are
        // copied after the mode byte.
        if (encoded.at(0) == 1) {
            ++result.coded;
            rebuilt += textOf(decodeBody(Bytes(encoded.begin() + 1, encoded.end()), n));
        } else {
            rebuilt += textOf(ByteView(encoded).subspan(1));
        }
        p += n;
    }
    // Concatenating every window's output must rebuild the file exactly, which shows that the cuts
    // lose and repeat no bytes.
    EXPECT_TRUE(rebuilt == file);
    return result;
}

TEST(TextRecord, WindowsWithManyShortLinesAreCutAndCoded) {
    // 18,618 lines of 15 fields in the first window, as in the character
    // database: more than 262,144 fields.
    std::string file = characterDatabase(34924);
    // Counts the LFs in the first kMaxTextRecordBytes bytes. The ASSERTs then confirm that this
    // window holds more than kMaxTextFields fields, so the count cut must happen.
    std::size_t firstWindowLines = 0;
    for (std::size_t i = 0; i < kMaxTextRecordBytes; ++i) firstWindowLines += file[i] == '\n';
    ASSERT_GT(firstWindowLines, 18000u);
    ASSERT_LT(firstWindowLines, 19500u);
    ASSERT_EQ(splitCsv(bytesOf(file.substr(0, file.find('\n') + 1)), 59, {}).at(0).fields.size(), 15u);
    ASSERT_GT(firstWindowLines * 15, kMaxTextFields);
    const WindowResult result = encodeInWindows(file, TextMode::csv, 59);
    EXPECT_GE(result.countCuts, 1u);
    EXPECT_EQ(result.coded, result.records) << "every record is coded";
    // Even with 8 bytes added per record, the coded windows must stay below a quarter of the file
    // size.
    EXPECT_LT(result.encodedBytes, file.size() / 4);

    // Lines under 16 bytes: the line limit cuts.
    std::string shortLines;
    // Lines like "976 ok\n" are at most 7 bytes, so a full window holds far more than 65,536 lines
    // and the line limit cuts first.
    for (int i = 0; i < 90000; ++i) shortLines += std::to_string(i % 977) + " ok\n";
    const WindowResult logs = encodeInWindows(shortLines, TextMode::log, 44);
    EXPECT_GE(logs.countCuts, 1u);
    EXPECT_EQ(logs.coded, logs.records);
}

// ---- record reader ----------------------------------------------------------

// A text record body: head, raw syntax and separator channels, then the
// column blocks (model 0) of the given fields.
Bytes body(std::uint8_t mode, std::uint32_t lines, std::uint16_t columns, const Bytes& syntax,
           const Bytes& separators, const std::vector<Bytes>& columnPayloads) {
    // Head: the mode byte, lines as 4 bytes and columns as 2 bytes little-endian. Then come both
    // raw channels and a model byte 0 with a raw channel for each column payload.
    Bytes out{mode};
    appendLE(out, lines, 4);
    appendLE(out, columns, 2);
    const Bytes s = rawChannel(syntax);
    const Bytes g = rawChannel(separators);
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), g.begin(), g.end());
    for (const Bytes& payload : columnPayloads) {
        out.push_back(0);
        const Bytes c = rawChannel(payload);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

struct RecordRefusal {
    const char* what;
    Bytes body;
    std::uint64_t rawLength;
    const char* message;
};

TEST(TextRecord, ReaderRefusesEachDamageInOrder) {
    // The worked example: 2 lines, 2 columns, 10 bytes.
    const Bytes syntax = {2, 0, 1, 2, 2, 0, 1, 2};
    const Bytes separators = bytesOf(",\r\n,\r\n");
    const std::vector<Bytes> columns = {{1, 'a', 1, '1'}, {1, 'b', 1, '2'}};
    ASSERT_EQ(decodeBody(body(1, 2, 2, syntax, separators, columns), 10), bytesOf("a,b\r\n1,2\r\n"));

    // 1,025 lines of 256 empty fields: the last line passes the field limit.
    Bytes wideSyntax;
    // Each line is field count 256 followed by 257 zero gaps. 1,025 lines make 262,400 fields, and
    // the total limit is passed during the last line.
    for (int line = 0; line < 1025; ++line) {
        appendVarint(wideSyntax, 256);
        wideSyntax.insert(wideSyntax.end(), 257, 0);
    }

    // Rows in check order. The head must hold a mode other than 0 or 4, 1 to 65,536 lines and 1 to
    // 256 columns. Then no line may be wider than the columns, the gap sum may not pass the raw
    // length, the widest line must equal the columns, and the separator bytes must equal the gap
    // sum. Finally, separators plus fields must fill the raw length (11 against 10 here).
    const RecordRefusal rows[] = {
        {"head cut", {1, 2, 0, 0, 0, 2}, 10, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"mode 0", body(0, 2, 2, syntax, separators, columns), 10, "Text: Recordkopf"},
        {"mode 4", body(4, 2, 2, syntax, separators, columns), 10, "Text: Recordkopf"},
        {"no lines", body(1, 0, 2, syntax, separators, columns), 10, "Text: Recordkopf"},
        {"65,537 lines", body(1, 65537, 2, syntax, separators, columns), 10, "Text: Recordkopf"},
        {"no columns", body(1, 2, 0, syntax, separators, columns), 10, "Text: Recordkopf"},
        {"257 columns", body(1, 2, 257, syntax, separators, columns), 10, "Text: Recordkopf"},
        {"syntax channel head", Bytes{1, 2, 0, 0, 0, 2, 0, 5, 1, 0, 0, 0, 1, 0, 0, 0, 0}, 10,
         "Spezialstufe: ungueltiger Kanalkopf"},
        {"varint overflow",
         body(1, 1, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, {}, {}), 10,
         "OXA-3-Varint-Ueberlauf."},
        {"varint not canonical", body(1, 1, 2, {0x82, 0x00}, {}, {}), 10, "Nicht kanonischer OXA-3-Varint."},
        {"varint cut", body(1, 1, 2, {0x82}, {}, {}), 10, "Abgeschnittener OXA-3-Transformationsstrom."},
        {"line wider than the columns", body(1, 2, 2, {3, 0, 0, 0, 0}, separators, columns), 10,
         "Text: Zeilenbreite"},
        {"262,145 fields", body(1, 1025, 256, wideSyntax, {}, {}), 10, "Text: Zeilenbreite"},
        {"gap beyond the raw length", body(1, 2, 2, {2, 0, 1, 11, 2, 0, 1, 2}, separators, columns), 10,
         "Text: Syntaxlaengen"},
        {"gaps beyond the raw length", body(1, 2, 2, {2, 0, 5, 5, 2, 0, 1, 2}, separators, columns), 10,
         "Text: Syntaxlaengen"},
        {"syntax bytes left", body(1, 2, 2, {2, 0, 1, 2, 2, 0, 1, 2, 0}, separators, columns), 10,
         "Unerwartete Transformations-Zusatzdaten."},
        {"widest line below the columns", body(1, 2, 3, syntax, separators, columns), 10,
         "Text: Spalten/Syntaxsumme"},
        {"separators one byte short", body(1, 2, 2, syntax, bytesOf(",\r\n,\r"), columns), 10,
         "Text: Spalten/Syntaxsumme"},
        {"column refused", body(1, 2, 2, syntax, separators, {{1, 'a', 1, '1'}, {3, 'b', 'c', 'd', 1, '2'}}),
         10, "Text: Zeichenfolgenlimit"},
        {"column blocks missing", body(1, 2, 2, syntax, separators, {{1, 'a', 1, '1'}}), 10,
         "Abgeschnittener OXA-3-Transformationsstrom."},
        {"fields short of the raw length", body(1, 2, 2, syntax, separators, columns), 11,
         "Text: fehlende Nutzdaten"},
    };
    for (const RecordRefusal& row : rows) {
        SCOPED_TRACE(row.what);
        advanced::Cursor cursor(row.body);
        // Every row gets a new cursor on its own body, so rows do not affect each other.
        EXPECT_EQ(messageOf([&] { decodeTextRecord(cursor, row.rawLength, {}); }), row.message);
    }
}

// The body is valid, but a raw length one above kMaxTextRecordBytes is refused, just as the writer
// refuses such a record.
TEST(TextRecord, ReaderKeepsTheRecordLimit) {
    const Bytes syntax = {2, 0, 1, 2, 2, 0, 1, 2};
    const Bytes record = body(1, 2, 2, syntax, bytesOf(",\r\n,\r\n"), {{1, 'a', 1, '1'}, {1, 'b', 1, '2'}});
    advanced::Cursor cursor(record);
    EXPECT_EQ(messageOf([&] { decodeTextRecord(cursor, kMaxTextRecordBytes + 1, {}); }),
              "Text: Recordgrenze");
}

TEST(TextRecord, CancelPassesThroughTheCoder) {
    const Bytes record = bytesOf(generatedCsv(100, ','));
    int calls = 0;
    // The tick throws on its fiftieth call, and Cancelled must pass out of both the encoder and
    // the decoder without being turned into a refusal.
    const advanced::Tick tick = [&] {
        if (++calls == 50) throw Cancelled();
    };
    EXPECT_THROW(encodeTextRecord(record, TextMode::csv, 44, false, tick), Cancelled);
    const Bytes encoded = encodeTextRecord(record, TextMode::csv, 44, false, {});
    ASSERT_EQ(encoded.at(0), 1);
    calls = 0;
    // Offset 1 skips the mode byte. calls is reset first, so the decoder alone must reach 50 ticks
    // on this 100-line file.
    advanced::Cursor cursor(encoded, 1);
    EXPECT_THROW(decodeTextRecord(cursor, record.size(), tick), Cancelled);
}

TEST(TextRecord, ReadIntegerIsLittleEndianAndChecked) {
    const Bytes bytes = {0x01, 0x02, 0x03};
    advanced::Cursor cursor(bytes);
    // Little-endian: 0x01, 0x02 reads as 0x0201. A 2-byte read with one byte left is refused, and
    // the 1-byte read after it still gets 3, so the refused read consumed nothing.
    EXPECT_EQ(readInteger(cursor, 2), 0x0201u);
    EXPECT_EQ(messageOf([&] { readInteger(cursor, 2); }), "Abgeschnittener OXA-3-Transformationsstrom.");
    EXPECT_EQ(readInteger(cursor, 1), 3u);
}

}  // namespace
}  // namespace oxa::special::impl

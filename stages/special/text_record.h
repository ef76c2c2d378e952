// Text records of the special stage: one cut of a CSV/TSV, JSONL or log file
// (at most 1 MiB, ending at a line end) stored as a syntax channel (per line
// the field count and the lengths of the bytes between fields), a separator
// channel (those bytes) and one column block per field position. The record
// rebuilds the cut byte for byte. The tokenizers decline what they cannot
// split, and the record then stays RAW.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "codecs/tick.h"
#include "stages/special/special_analysis.h"
#include "stages/special/text_column.h"

namespace oxa::special::impl {

// Largest record a text record codes or rebuilds.
inline constexpr std::uint64_t kMaxTextRecordBytes = 1048576;
// Lines and fields of one record, fields of one line (and so columns).
inline constexpr std::uint64_t kMaxTextLines = 65536;
inline constexpr std::uint64_t kMaxTextFields = 262144;
inline constexpr std::uint64_t kMaxLineFields = 256;
// Nesting depth and values per line the JSONL scanner follows.
inline constexpr std::uint32_t kMaxJsonDepth = 32;
inline constexpr std::uint64_t kMaxJsonTokens = 262144;
// Decoded bytes all channels of one record may claim together, and the
// bound of every buffer the record coder assembles.
inline constexpr std::uint64_t kTextChannelBudget = 8388608;
inline constexpr std::uint64_t kMaxTextBufferBytes = 8388608;
// Text mode byte, u32 line count, u16 column count.
inline constexpr std::uint64_t kTextRecordHeadBytes = 7;
inline constexpr std::uint8_t kTextRecordMode = 1;

static_assert(kMaxTextFields <= kMaxColumnFields);
static_assert(kMaxLineFields <= 65535, "the column count is stored as u16");

inline constexpr char kTextRecordLimitMessage[] = "Text: Recordgrenze";
inline constexpr char kTextNulMessage[] = "Text: Nullbytes";
inline constexpr char kTooFewFieldsMessage[] = "Text: zu wenige Felder";
inline constexpr char kTextRangeGapMessage[] = "Text: interne Bereichsluecke";
inline constexpr char kCsvDelimiterMessage[] = "CSV: Trennzeichen";
inline constexpr char kCsvOpenQuoteMessage[] = "CSV: nicht geschlossene Anfuehrungszeichen";
inline constexpr char kCsvAfterQuoteMessage[] = "CSV: Zeichen hinter zitiertem Feld";
inline constexpr char kCsvQuoteInFieldMessage[] = "CSV: Zitat im unzitierten Feld";
inline constexpr char kCsvFieldLimitMessage[] = "CSV: Feldlimit";
inline constexpr char kCsvLineLimitMessage[] = "CSV: Zeilenlimit";
inline constexpr char kCsvNoRecordsMessage[] = "CSV: keine Datensaetze";
inline constexpr char kJsonTrailingMessage[] = "JSONL: Restzeichen";
inline constexpr char kLogWordLimitMessage[] = "Log: Wortspaltenlimit";
inline constexpr char kTextCountLimitMessage[] = "Text: Zeilen-/Feldlimit";
inline constexpr char kTextNoLinesMessage[] = "Text: keine Zeilen";
inline constexpr char kJsonDepthMessage[] = "JSONL: Tiefen-/Tokenlimit";
inline constexpr char kJsonValueMissingMessage[] = "JSONL: Wert fehlt";
inline constexpr char kJsonLiteralMessage[] = "JSONL: Literal";
inline constexpr char kJsonArrayCutMessage[] = "JSONL: Array abgeschnitten";
inline constexpr char kJsonArraySeparatorMessage[] = "JSONL: Arrayseparator";
inline constexpr char kJsonColonMessage[] = "JSONL: Doppelpunkt fehlt";
inline constexpr char kJsonObjectCutMessage[] = "JSONL: Objekt abgeschnitten";
inline constexpr char kJsonObjectSeparatorMessage[] = "JSONL: Objektseparator";
inline constexpr char kJsonNumberMessage[] = "JSONL: Zahl erwartet";
inline constexpr char kJsonFractionMessage[] = "JSONL: Dezimalstellen fehlen";
inline constexpr char kJsonExponentMessage[] = "JSONL: Exponent fehlt";
inline constexpr char kJsonScalarLimitMessage[] = "JSONL: Skalarspaltenlimit";
inline constexpr char kJsonStringExpectedMessage[] = "JSONL: String erwartet";
inline constexpr char kJsonStringOpenMessage[] = "JSONL: String nicht geschlossen";
inline constexpr char kJsonControlMessage[] = "JSONL: Steuerzeichen im String";
inline constexpr char kJsonEscapeCutMessage[] = "JSONL: Escape abgeschnitten";
inline constexpr char kJsonBadEscapeMessage[] = "JSONL: ungueltiger Escape";
inline constexpr char kJsonUnicodeCutMessage[] = "JSONL: Unicode-Escape abgeschnitten";
inline constexpr char kJsonUnicodeMessage[] = "JSONL: Unicode-Escape";
inline constexpr char kTextRecordHeadMessage[] = "Text: Recordkopf";
inline constexpr char kLineWidthMessage[] = "Text: Zeilenbreite";
inline constexpr char kSyntaxLengthsMessage[] = "Text: Syntaxlaengen";
inline constexpr char kColumnSyntaxSumMessage[] = "Text: Spalten/Syntaxsumme";
inline constexpr char kMissingPayloadMessage[] = "Text: fehlende Nutzdaten";
inline constexpr char kOriginalSumMessage[] = "Text: Originalsumme";

// One field of a line: [start, end) in the record.
struct FieldSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// A line's bytes run from the previous line's lineEnd (0 for the first) to
// its own lineEnd, which stands behind its line end (or at the record end).
struct TextLine {
    std::vector<FieldSpan> fields;
    std::uint64_t lineEnd = 0;
};

// Lexical scanner of one JSONL line: every scalar value (string with its
// quotes, number, true, false, null) becomes a field; keys and punctuation
// stay between the fields. Escapes are checked, not decoded.
struct JsonlScanner {
    ByteView bytes;  // the whole record
    std::uint64_t position = 0;
    std::uint64_t contentEnd = 0;  // the line's end before its line end
    std::vector<FieldSpan>& fields;
    std::uint64_t tokenCount = 0;

    // One value at position, nested depth levels deep.
    void parseValue(std::uint32_t depth);
    // One string at position, quotes included.
    void scanString();
    // literal must follow at position exactly ("JSONL: Literal" otherwise).
    void expectLiteral(std::string_view literal);

  private:
    void skipBlanks();
    void recordScalar(std::uint64_t start);
};

// The streams of a tokenized record: per line the varint field count and
// the varint lengths of its gaps (syntax), the gap bytes (separators), and
// per column its fields as views into record. Lines that do not cover the
// record in order: "Text: interne Bereichsluecke".
struct TextStreams {
    std::vector<std::uint8_t> syntax;
    std::vector<std::uint8_t> separators;
    std::vector<std::vector<ByteView>> columns;
};
TextStreams decomposeLines(ByteView record, const std::vector<TextLine>& lines);

// The record coded as a text record (mode byte 1 and body) when that is
// shorter than its RAW record, else the RAW record. A window refused only
// because it holds more lines or fields than a record takes raises
// TextCountRefusal (with the length that fits); every other refusal gives
// the RAW record.
std::vector<std::uint8_t> encodeTextRecord(ByteView record, TextMode mode, std::uint32_t delimiter,
                                           bool intensive, const advanced::Tick& tick);

// Rebuilds rawLength record bytes from the body at the cursor (behind the
// mode byte). The caller checks that the cursor reached the record's end.
std::vector<std::uint8_t> decodeTextRecord(advanced::Cursor& cursor, std::uint64_t rawLength,
                                           const advanced::Tick& tick);

// CSV/TSV lines with their fields, split at delimiter (9, 44 or 59) with
// double-quote quoting.
std::vector<TextLine> splitCsv(ByteView record, std::uint32_t delimiter, const advanced::Tick& tick);

// JSONL (mode jsonl) or log (mode log) lines with their fields.
std::vector<TextLine> tokenizeLines(ByteView record, TextMode mode, const advanced::Tick& tick);

// The little-endian unsigned integer of width 1..8 bytes at the cursor.
std::uint64_t readInteger(advanced::Cursor& cursor, unsigned width);

}  // namespace oxa::special::impl

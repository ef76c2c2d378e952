// Text records: the three tokenizers (CSV/TSV fields, JSONL scalars, log
// words), the record coder that turns their spans into syntax, separator and
// column channels, and the checked decoder. Fields stay offset spans into the
// record until the columns are built.
#include "stages/special/text_record.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "stages/special/channel_packer.h"
#include "stages/special/special_container.h"

namespace oxa::special::impl {

namespace {

constexpr std::uint8_t kQuote = '"';
constexpr std::uint8_t kCr = '\r';
constexpr std::uint8_t kLf = '\n';
constexpr std::uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

bool isSpaceOrTab(std::uint8_t byte) { return byte == ' ' || byte == '\t'; }
bool isDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }
bool isHexDigit(std::uint8_t byte) {
    return isDigit(byte) || (byte >= 'A' && byte <= 'F') || (byte >= 'a' && byte <= 'f');
}

// Where tokenizing starts: behind a leading byte order mark, which then
// belongs to the first gap.
std::uint64_t contentStart(ByteView record) {
    // The size test guards the three-byte compare. A record that is only the mark yields 3, equal
    // to its size, so both tokenizers find no content and refuse it with their no-lines message.
    return record.size() > 2 && std::memcmp(record.data(), kByteOrderMark, 3) == 0 ? 3 : 0;
}

// The first CR or LF at or behind from, or the record's end.
std::uint64_t findLineBreak(ByteView record, std::uint64_t from) {
    // Precondition: from is at most record.size(), or the length below wraps. The callers only
    // pass positions inside the record.
    const std::uint8_t* begin = record.data() + from;
    const std::size_t length = record.size() - static_cast<std::size_t>(from);
    const void* lf = std::memchr(begin, kLf, length);
    const std::size_t lfAt =
        lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - begin) : length;
    // CR is searched only in the bytes before the first LF, so neither scan runs past the nearer
    // break. For "ab\r\ncd" from 0, LF is at 3, CR is found at 2, and the result is 2.
    const void* cr = std::memchr(begin, kCr, lfAt);
    const std::size_t at = cr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(cr) - begin) : lfAt;
    return from + at;
}

// Behind the line end that starts at breakAt (CR LF, CR or LF), or the
// record's end.
std::uint64_t skipLineEnd(ByteView record, std::uint64_t breakAt) {
    // breakAt equal to the size means the last line had no line end, so nothing is skipped. CR LF
    // is taken as one pair; a lone CR or LF is one byte.
    if (breakAt == record.size()) return breakAt;
    if (record[breakAt] == kCr && breakAt + 1 < record.size() && record[breakAt + 1] == kLf)
        return breakAt + 2;
    return breakAt + 1;
}

// The offset where the lines accepted so far end, or 0 when there are none. TextCountRefusal
// carries it so the caller knows how much of the record tokenized before a count limit was hit.
std::uint64_t lastLineEnd(const std::vector<TextLine>& lines) {
    return lines.empty() ? 0 : lines.back().lineEnd;
}

std::vector<TextLine> tokenize(ByteView record, TextMode mode, std::uint32_t delimiter,
                               const advanced::Tick& tick) {
    // The delimiter matters only for CSV. tokenizeLines refuses any mode other than JSONL and log.
    if (mode == TextMode::csv) return splitCsv(record, delimiter, tick);
    return tokenizeLines(record, mode, tick);
}

// Encodes into a stack buffer first, so each syntax varint is checked against kMaxTextBufferBytes
// like every other appended byte.
void appendBoundedVarint(std::vector<std::uint8_t>& buffer, std::uint64_t value) {
    std::uint8_t bytes[kMaxVarintBytes];
    const unsigned length = encodeVarint(value, bytes);
    appendBounded(buffer, ByteView(bytes, length), kMaxTextBufferBytes);
}

}  // namespace

// ---- JSONL scanner ----------------------------------------------------------

void JsonlScanner::skipBlanks() {
    // Only JSON whitespace is skipped, and never past contentEnd. The scanner therefore cannot
    // read into the next line.
    while (position < contentEnd) {
        const std::uint8_t byte = bytes[position];
        if (byte != ' ' && byte != '\t' && byte != kCr && byte != kLf) return;
        ++position;
    }
}

void JsonlScanner::recordScalar(std::uint64_t start) {
    // Only scalars become fields, as the span from start to the position just past them. Brackets,
    // braces, keys, colons and commas stay in the gaps between fields.
    if (fields.size() == kMaxLineFields) throw Unsupported(kJsonScalarLimitMessage);
    fields.push_back({start, position});
}

void JsonlScanner::expectLiteral(std::string_view literal) {
    // The length test comes first, so memcmp never reads past the line. For example, "tru" at the
    // line end throws. "trueX" matches, and the 'X' is refused later by the caller's separator or
    // trailing check.
    if (contentEnd - position < literal.size() ||
        std::memcmp(bytes.data() + position, literal.data(), literal.size()) != 0)
        throw Unsupported(kJsonLiteralMessage);
    position += literal.size();
}

void JsonlScanner::scanString() {
    if (position >= contentEnd || bytes[position] != kQuote) throw Unsupported(kJsonStringExpectedMessage);
    ++position;
    for (;;) {
        if (position >= contentEnd) throw Unsupported(kJsonStringOpenMessage);
        const std::uint8_t byte = bytes[position++];
        if (byte == kQuote) return;
        if (byte < 0x20) throw Unsupported(kJsonControlMessage);
        if (byte != '\\') continue;
        if (position >= contentEnd) throw Unsupported(kJsonEscapeCutMessage);
        switch (bytes[position++]) {
            case '"':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                if (contentEnd - position < 4) throw Unsupported(kJsonUnicodeCutMessage);
                for (unsigned i = 0; i < 4; ++i)
                    if (!isHexDigit(bytes[position + i])) throw Unsupported(kJsonUnicodeMessage);
                position += 4;
                break;
            default:
                throw Unsupported(kJsonBadEscapeMessage);
        }
    }
}

void JsonlScanner::parseValue(std::uint32_t depth) {
    // tokenCount counts every value of the line, nested ones included. A line with too many values
    // or too deep a nesting throws the same depth message.
    ++tokenCount;
    if (depth > kMaxJsonDepth || tokenCount > kMaxJsonTokens) throw Unsupported(kJsonDepthMessage);
    skipBlanks();
    if (position >= contentEnd) throw Unsupported(kJsonValueMissingMessage);
    const std::uint64_t start = position;
    switch (bytes[position]) {
        case '"':
            scanString();
            recordScalar(start);
            return;
        case 't':
            expectLiteral("true");
            recordScalar(start);
            return;
        case 'f':
            expectLiteral("false");
            recordScalar(start);
            return;
        case 'n':
            expectLiteral("null");
            recordScalar(start);
            return;
        case '[':
            ++position;
            skipBlanks();
            // An empty array or object records no field, so a line "[]" has zero fields and is all
            // gap.
            if (position < contentEnd && bytes[position] == ']') {
                ++position;
                return;
            }
            for (;;) {
                parseValue(depth + 1);
                skipBlanks();
                if (position >= contentEnd) throw Unsupported(kJsonArrayCutMessage);
                const std::uint8_t next = bytes[position++];
                if (next == ']') return;
                if (next != ',') throw Unsupported(kJsonArraySeparatorMessage);
            }
        case '{':
            ++position;
            skipBlanks();
            if (position < contentEnd && bytes[position] == '}') {
                ++position;
                return;
            }
            for (;;) {
                skipBlanks();
                // Object keys are scanned but not recorded, so keys travel in the separator
                // channel and only values reach the columns.
                scanString();
                skipBlanks();
                if (position >= contentEnd || bytes[position] != ':') throw Unsupported(kJsonColonMessage);
                ++position;
                parseValue(depth + 1);
                skipBlanks();
                if (position >= contentEnd) throw Unsupported(kJsonObjectCutMessage);
                const std::uint8_t next = bytes[position++];
                if (next == '}') return;
                if (next != ',') throw Unsupported(kJsonObjectSeparatorMessage);
            }
        default:
            break;
    }
    if (bytes[position] == '-') ++position;
    if (position >= contentEnd || !isDigit(bytes[position])) throw Unsupported(kJsonNumberMessage);
    if (bytes[position] == '0') {
        ++position;
    } else {
        while (position < contentEnd && isDigit(bytes[position])) ++position;
    }
    if (position < contentEnd && bytes[position] == '.') {
        ++position;
        if (position >= contentEnd || !isDigit(bytes[position])) throw Unsupported(kJsonFractionMessage);
        while (position < contentEnd && isDigit(bytes[position])) ++position;
    }
    if (position < contentEnd && (bytes[position] == 'e' || bytes[position] == 'E')) {
        ++position;
        if (position < contentEnd && (bytes[position] == '+' || bytes[position] == '-')) ++position;
        if (position >= contentEnd || !isDigit(bytes[position])) throw Unsupported(kJsonExponentMessage);
        while (position < contentEnd && isDigit(bytes[position])) ++position;
    }
    recordScalar(start);
}

// ---- tokenizers -------------------------------------------------------------

std::vector<TextLine> splitCsv(ByteView record, std::uint32_t delimiter, const advanced::Tick& tick) {
    // Only tab, comma and semicolon are accepted. Any other delimiter throws Unsupported, which
    // encodeTextRecord answers with the raw form.
    if (delimiter != kTabDelimiter && delimiter != kCommaDelimiter && delimiter != kSemicolonDelimiter)
        throw Unsupported(kCsvDelimiterMessage);
    const std::uint8_t separator = static_cast<std::uint8_t>(delimiter);
    // Bytes that end an unquoted field (1) or refuse it (2).
    std::uint8_t stops[256] = {};
    stops[separator] = stops[kCr] = stops[kLf] = 1;
    stops[kQuote] = 2;

    const std::uint64_t size = record.size();
    std::vector<TextLine> lines;
    std::uint64_t position = contentStart(record);
    std::uint64_t total = 0;
    while (position < size) {
        // The line limit throws TextCountRefusal rather than Unsupported, so it escapes
        // encodeTextRecord instead of producing the raw form.
        if (lines.size() == kMaxTextLines) throw TextCountRefusal(kCsvLineLimitMessage, lastLineEnd(lines));
        advanced::callTick(tick);
        TextLine line;
        for (;;) {
            // A field starts exactly at position. Leading blanks of an unquoted field belong to
            // the field, and a quote after them is refused as a quote inside a field.
            FieldSpan field{position, position};
            if (position < size && record[position] == kQuote) {
                ++position;
                for (;;) {
                    // A doubled quote is an escaped quote, and the scan goes on. Quoted text may
                    // hold separators, CR and LF, so a field can span line breaks. For `"a""b",`
                    // the scan stops at offset 6, giving the field [0, 6).
                    const void* quote = std::memchr(record.data() + position, kQuote, size - position);
                    if (quote == nullptr) throw Unsupported(kCsvOpenQuoteMessage);
                    position =
                        static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(quote) - record.data()) +
                        1;
                    if (position < size && record[position] == kQuote) {
                        ++position;
                        continue;
                    }
                    break;
                }
                // Blanks after the closing quote stay inside the field span. A tab is skipped only
                // when tab is not the separator; otherwise it ends the field.
                while (position < size &&
                       (record[position] == ' ' || (record[position] == '\t' && separator != '\t')))
                    ++position;
                // After a closing quote and its blanks, only a separator, CR, LF or the record end
                // may follow.
                if (position < size && stops[record[position]] != 1) throw Unsupported(kCsvAfterQuoteMessage);
            } else {
                while (position < size && stops[record[position]] == 0) ++position;
                if (position < size && stops[record[position]] == 2)
                    throw Unsupported(kCsvQuoteInFieldMessage);
            }
            field.end = position;
            // Too many fields on one line is Unsupported and leads to raw storage. Too many fields
            // in the whole record is a TextCountRefusal.
            if (line.fields.size() == kMaxLineFields) throw Unsupported(kCsvFieldLimitMessage);
            if (total == kMaxTextFields) throw TextCountRefusal(kCsvFieldLimitMessage, lastLineEnd(lines));
            line.fields.push_back(field);
            ++total;
            // The record end closes the line without a line end. A trailing separator yields one
            // more empty field: "a," gives "a" and an empty field at the end.
            if (position == size) break;
            if (record[position] == separator) {
                ++position;
                continue;
            }
            // The stop byte here is CR or LF, and a CR LF pair is consumed whole. An empty line
            // therefore becomes one empty field.
            position = skipLineEnd(record, position);
            break;
        }
        line.lineEnd = position;
        lines.push_back(std::move(line));
    }
    // Only an empty record or one holding just the byte order mark gets here with no lines.
    if (lines.empty()) throw Unsupported(kCsvNoRecordsMessage);
    return lines;
}

std::vector<TextLine> tokenizeLines(ByteView record, TextMode mode, const advanced::Tick& tick) {
    if (mode != TextMode::jsonl && mode != TextMode::log) throw Unsupported(kTextRecordHeadMessage);
    const std::uint64_t size = record.size();
    std::vector<TextLine> lines;
    std::uint64_t position = contentStart(record);
    std::uint64_t total = 0;
    while (position < size) {
        if (lines.size() == kMaxTextLines) throw TextCountRefusal(kTextCountLimitMessage, lastLineEnd(lines));
        advanced::callTick(tick);
        // Line content ends at the first CR or LF. The line end itself is skipped afterwards and
        // becomes part of the last gap.
        const std::uint64_t contentEnd = findLineBreak(record, position);
        TextLine line;
        std::uint64_t at = position;
        if (mode == TextMode::jsonl) {
            while (at < contentEnd && isSpaceOrTab(record[at])) ++at;
            // A line that is empty or all blanks is accepted with zero fields. Otherwise it must
            // hold exactly one JSON value, with only blanks after it.
            if (at < contentEnd) {
                JsonlScanner scanner{record, at, contentEnd, line.fields, 0};
                scanner.parseValue(0);
                at = scanner.position;
                while (at < contentEnd && isSpaceOrTab(record[at])) ++at;
                if (at != contentEnd) throw Unsupported(kJsonTrailingMessage);
            }
        } else {
            // Words are maximal runs of bytes other than space and tab. Every run of blanks goes
            // to the gaps.
            for (;;) {
                while (at < contentEnd && isSpaceOrTab(record[at])) ++at;
                if (at == contentEnd) break;
                const std::uint64_t start = at;
                while (at < contentEnd && !isSpaceOrTab(record[at])) ++at;
                if (line.fields.size() == kMaxLineFields) throw Unsupported(kLogWordLimitMessage);
                line.fields.push_back({start, at});
            }
        }
        // The whole line is checked after tokenizing, written as a subtraction so it cannot
        // overflow. lastLineEnd then marks the end of the lines before it.
        if (line.fields.size() > kMaxTextFields - total)
            throw TextCountRefusal(kTextCountLimitMessage, lastLineEnd(lines));
        total += line.fields.size();
        line.lineEnd = skipLineEnd(record, contentEnd);
        position = line.lineEnd;
        lines.push_back(std::move(line));
    }
    if (lines.empty()) throw Unsupported(kTextNoLinesMessage);
    return lines;
}

// Reads a little-endian integer of width bytes.
std::uint64_t readInteger(advanced::Cursor& cursor, unsigned width) { return readLE(cursor, width); }

// ---- record coder -----------------------------------------------------------

TextStreams decomposeLines(ByteView record, const std::vector<TextLine>& lines) {
    std::size_t columnCount = 0;
    // There are as many columns as the widest line has fields. Column j takes the j-th field of
    // every line that has one, so columns after the first can be shorter.
    for (const TextLine& line : lines) columnCount = std::max(columnCount, line.fields.size());
    TextStreams streams;
    streams.columns.resize(columnCount);
    std::vector<std::size_t> columnFields(columnCount, 0);
    for (const TextLine& line : lines)
        for (std::size_t j = 0; j < line.fields.size(); ++j) ++columnFields[j];
    for (std::size_t j = 0; j < columnCount; ++j) streams.columns[j].reserve(columnFields[j]);
    streams.separators.reserve(record.size());

    // Each gap adds its length to the syntax channel and its bytes to the separator channel. Per
    // line the syntax holds the field count, then count + 1 gap lengths. For "a,b\n" the syntax is
    // 2, 0, 1, 1, and the separators are ",\n".
    auto gap = [&](std::uint64_t from, std::uint64_t to) {
        appendBoundedVarint(streams.syntax, to - from);
        streams.separators.insert(streams.separators.end(),
                                  record.begin() + static_cast<std::ptrdiff_t>(from),
                                  record.begin() + static_cast<std::ptrdiff_t>(to));
    };
    std::uint64_t lineStart = 0;
    for (const TextLine& line : lines) {
        // Lines and fields must be ordered, non-overlapping and inside the record. A violation
        // throws std::runtime_error, which encodeTextRecord does not catch, so encoding stops
        // instead of falling back to raw.
        if (line.lineEnd < lineStart || line.lineEnd > record.size())
            throw std::runtime_error(kTextRangeGapMessage);
        appendBoundedVarint(streams.syntax, line.fields.size());
        std::uint64_t previous = lineStart;
        for (std::size_t j = 0; j < line.fields.size(); ++j) {
            const FieldSpan& field = line.fields[j];
            if (field.start < previous || field.end < field.start || field.end > line.lineEnd)
                throw std::runtime_error(kTextRangeGapMessage);
            gap(previous, field.start);
            streams.columns[j].push_back(record.subspan(static_cast<std::size_t>(field.start),
                                                        static_cast<std::size_t>(field.end - field.start)));
            previous = field.end;
        }
        gap(previous, line.lineEnd);
        lineStart = line.lineEnd;
    }
    // The last line must end at the record's end, so every byte lies in exactly one gap or field.
    // A leading byte order mark falls into the first gap.
    if (lineStart != record.size()) throw std::runtime_error(kTextRangeGapMessage);
    return streams;
}

namespace {

// The text record (mode byte and body) of the tokenized record.
std::vector<std::uint8_t> buildTextRecord(ByteView record, TextMode mode, const std::vector<TextLine>& lines,
                                          bool intensive, const advanced::Tick& tick) {
    std::uint64_t total = 0;
    for (const TextLine& line : lines) total += line.fields.size();
    TextStreams streams = decomposeLines(record, lines);
    // Records with fewer than two fields are refused with Unsupported and stored raw.
    if (streams.columns.empty() || total < 2) throw Unsupported(kTooFewFieldsMessage);

    std::vector<std::uint8_t> out;
    // Layout: the record mode byte, the text mode, a 4-byte little-endian line count at offset 2,
    // and a 2-byte column count at offset 6. The decoder reads the last three fields in this
    // order.
    std::uint8_t head[1 + kTextRecordHeadBytes];
    head[0] = kTextRecordMode;
    head[1] = static_cast<std::uint8_t>(mode);
    storeLE(head + 2, lines.size(), 4);
    storeLE(head + 6, streams.columns.size(), 2);
    appendBounded(out, ByteView(head, sizeof head), kMaxTextBufferBytes);
    // The channel order is syntax, then separators, then the columns by index. decodeTextRecord
    // reads them in exactly this order.
    appendBounded(out, packChannel(streams.syntax, intensive, tick, true), kMaxTextBufferBytes);
    appendBounded(out, packChannel(streams.separators, intensive, tick, true), kMaxTextBufferBytes);
    for (std::size_t j = 0; j < streams.columns.size(); ++j)
        appendBounded(out, encodeColumn(streams.columns[j], static_cast<std::uint32_t>(j), intensive, tick),
                      kMaxTextBufferBytes);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encodeTextRecord(ByteView record, TextMode mode, std::uint32_t delimiter,
                                           bool intensive, const advanced::Tick& tick) {
    if (record.empty() || record.size() > kMaxTextRecordBytes)
        throw std::runtime_error(kTextRecordLimitMessage);
    // The raw form is always built, both as the fallback for refused records and as the size
    // yardstick.
    std::vector<std::uint8_t> raw = encodeRawRecord(std::vector<std::uint8_t>(record.begin(), record.end()));
    std::vector<std::uint8_t> coded;
    try {
        // A NUL byte anywhere makes the record Unsupported, so it is stored raw.
        if (std::memchr(record.data(), 0, record.size()) != nullptr) throw Unsupported(kTextNulMessage);
        const std::vector<TextLine> lines = tokenize(record, mode, delimiter, tick);
        coded = buildTextRecord(record, mode, lines, intensive, tick);
    } catch (const TextCountRefusal&) {
        throw;
    } catch (const Unsupported&) {
        return raw;
    }
    // The coded form is used only when strictly shorter; on a tie the raw form wins.
    return coded.size() < raw.size() ? coded : raw;
}

// ---- record decoder ---------------------------------------------------------

std::vector<std::uint8_t> decodeTextRecord(advanced::Cursor& cursor, std::uint64_t rawLength,
                                           const advanced::Tick& tick) {
    // The writer's record limit also bounds what the field budget lets the
    // columns allocate.
    if (rawLength > kMaxTextRecordBytes) throw std::runtime_error(kTextRecordLimitMessage);
    const std::uint64_t mode = readInteger(cursor, 1);
    const std::uint64_t lineCount = readInteger(cursor, 4);
    const std::uint64_t columnCount = readInteger(cursor, 2);
    // The mode must be 1 to 3. The counts must be nonzero and within the line and field limits the
    // encoder enforces.
    if (mode < 1 || mode > 3 || lineCount < 1 || lineCount > kMaxTextLines || columnCount < 1 ||
        columnCount > kMaxLineFields)
        throw std::runtime_error(kTextRecordHeadMessage);

    // One budget covers the syntax and separator channels and, through decodeColumn, every column
    // channel of the record.
    std::uint64_t channelBudget = kTextChannelBudget;
    const std::vector<std::uint8_t> syntaxBytes = unpackChannel(cursor, channelBudget, tick);
    const std::vector<std::uint8_t> separators = unpackChannel(cursor, channelBudget, tick);

    // Per line its field count; per gap its length. Both are bounded by the
    // line and field limits checked on the way.
    advanced::Cursor syntax(syntaxBytes);
    // A line's count never exceeds columnCount, which comes from two bytes, so it fits in 16 bits.
    std::vector<std::uint16_t> lineFields;
    std::vector<std::uint32_t> gaps;
    // Every gap costs at least one syntax byte; a record has at most one gap
    // per line and per field.
    gaps.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(syntaxBytes.size(), kMaxTextLines + kMaxTextFields)));
    std::vector<std::uint64_t> columnFields(static_cast<std::size_t>(columnCount), 0);
    // Each line costs at least one syntax byte, so a huge claimed line count cannot force a large
    // reservation.
    lineFields.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(lineCount, syntaxBytes.size())));
    std::uint64_t fields = 0;
    std::uint64_t gapBytes = 0;
    std::uint64_t widest = 0;
    for (std::uint64_t i = 0; i < lineCount; ++i) {
        const std::uint64_t count = readVarint(syntax);
        if (count > columnCount || count > kMaxTextFields - fields)
            throw std::runtime_error(kLineWidthMessage);
        fields += count;
        widest = std::max(widest, count);
        // Column j receives one field from every line with more than j fields, which mirrors how
        // decomposeLines filled the columns.
        for (std::uint64_t j = 0; j < count; ++j) ++columnFields[static_cast<std::size_t>(j)];
        lineFields.push_back(static_cast<std::uint16_t>(count));
        // Each line has count + 1 gaps: one before each field and one after the last.
        for (std::uint64_t g = 0; g <= count; ++g) {
            const std::uint64_t gap = readVarint(syntax);
            // Written as a subtraction so the running gap sum cannot overflow and never exceeds
            // rawLength.
            if (gap > rawLength - gapBytes) throw std::runtime_error(kSyntaxLengthsMessage);
            gapBytes += gap;
            gaps.push_back(static_cast<std::uint32_t>(gap));
        }
    }
    expectCursorEnd(syntax);
    // The widest line must reach every column, and the separator channel must hold exactly the sum
    // of all gaps.
    if (widest != columnCount || separators.size() != gapBytes)
        throw std::runtime_error(kColumnSyntaxSumMessage);

    // What rawLength does not spend on gaps belongs to the fields. decodeColumn subtracts each
    // field it decodes. For "a,b\n", rawLength 4 minus 2 gap bytes leaves 2, one byte per column.
    std::uint64_t fieldBudget = rawLength - gapBytes;
    std::vector<DecodedColumn> columns;
    columns.reserve(static_cast<std::size_t>(columnCount));
    for (std::uint64_t j = 0; j < columnCount; ++j)
        columns.push_back(decodeColumn(cursor, columnFields[static_cast<std::size_t>(j)], channelBudget,
                                       fieldBudget, tick));
    // A budget left over means the columns hold fewer bytes than rawLength promised.
    if (fieldBudget != 0) throw std::runtime_error(kMissingPayloadMessage);

    // Every gap and field is in memory now and together they hold exactly
    // rawLength bytes, so the output is sized once and filled by copies.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rawLength));
    std::uint64_t filled = 0;
    // Rejects any copy that would pass rawLength, so the memcpy stays inside out.
    auto append = [&](const std::uint8_t* bytes, std::uint64_t length) {
        if (length > rawLength - filled) throw std::runtime_error(kBufferLimitMessage);
        if (length != 0) std::memcpy(out.data() + filled, bytes, static_cast<std::size_t>(length));
        filled += length;
    };
    // Per column the next field's bytes and the end offset of each field.
    std::vector<const std::uint8_t*> fieldBytes(static_cast<std::size_t>(columnCount));
    std::vector<const std::uint64_t*> fieldEnds(static_cast<std::size_t>(columnCount));
    // fieldStart[j] is where column j's next field begins within that column's bytes; it follows
    // the ends array as fields are consumed.
    std::vector<std::uint64_t> fieldStart(static_cast<std::size_t>(columnCount), 0);
    for (std::size_t j = 0; j < columns.size(); ++j) {
        fieldBytes[j] = columns[j].bytes.data();
        fieldEnds[j] = columns[j].ends.data();
    }
    std::size_t gapIndex = 0;
    const std::uint8_t* separator = separators.data();
    // Each line is rebuilt as gap, field of column 0, gap, field of column 1, and so on, ending
    // with its final gap. The syntax check above makes the gap and field counts match exactly.
    for (const std::uint16_t count : lineFields) {
        advanced::callTick(tick);
        for (std::size_t i = 0;; ++i) {
            const std::uint32_t gap = gaps[gapIndex++];
            append(separator, gap);
            separator += gap;
            if (i == count) break;
            const std::uint64_t end = *fieldEnds[i]++;
            append(fieldBytes[i] + fieldStart[i], end - fieldStart[i]);
            fieldStart[i] = end;
        }
    }
    out.resize(static_cast<std::size_t>(filled));
    // Every byte must have been written, or the gaps and fields did not add up to rawLength.
    if (out.size() != rawLength) throw std::runtime_error(kOriginalSumMessage);
    return out;
}

}  // namespace oxa::special::impl

// The column coding of text records: one column's field texts coded by the
// smallest of five models (the fields with their lengths, a dictionary of the
// distinct values, prefix differences to the previous field, number lexemes
// with first- or second-order deltas), each packed as one channel block.
// Every model rebuilds the field bytes exactly; nothing is normalised.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "codecs/tick.h"
#include "stages/special/channel_packer.h"

namespace oxa::special::impl {

using ByteView = std::span<const std::uint8_t>;

// First byte of a column block.
enum class ColumnModel : std::uint8_t {
    originalFields = 0,    // per field: varint length, bytes
    fieldDictionary = 1,   // distinct values in order of first occurrence, then one index per field
    prefixDifference = 2,  // per field: shared prefix length, rest length, rest bytes
    numberDelta = 3,       // number recipe, first-order deltas
    numberDelta2 = 4,      // number recipe, second-order deltas
};
inline constexpr std::uint8_t kLastColumnModel = 4;

// Every payload and block a column coder builds stays within this.
inline constexpr std::uint64_t kMaxColumnBufferBytes = 8388608;
// Fields of one column, and of one record.
inline constexpr std::uint64_t kMaxColumnFields = 262144;
// Bytes all dictionary entries of one column may hold together.
inline constexpr std::uint64_t kMaxDictionaryBytes = 1048576;
// Digits of one number lexeme; 20 digits hold every u64.
inline constexpr std::uint32_t kMaxNumberDigits = 20;
// The number models need more than this many number fields, and at least
// half of the column.
inline constexpr std::uint64_t kMinNumberFields = 3;

inline constexpr char kStringLimitMessage[] = "Text: Zeichenfolgenlimit";
inline constexpr char kOutputLimitMessage[] = "Text: Gesamtausgabelimit";
inline constexpr char kColumnHeadMessage[] = "Text: Spaltenmodus/Anzahl";
inline constexpr char kDictionaryCountMessage[] = "Text: Woerterbuchanzahl";
inline constexpr char kDictionaryReferenceMessage[] = "Text: Woerterbuchreferenz";
inline constexpr char kPrefixLengthMessage[] = "Text: Praefixlaenge";
inline constexpr char kRecipeLengthMessage[] = "Text: Zahlenrezeptlaenge";
inline constexpr char kLexemeTagMessage[] = "Text: Zahlenlexemtag";
inline constexpr char kNumberNotationMessage[] = "Text: Zahlenschreibweise";
inline constexpr char kNumberWidthMessage[] = "Text: Zahlenbreite zu klein";
inline constexpr char kLexemeOutputMessage[] = "Text: Zahlenlexem-Ausgabelimit";

// A field read as a number: optional sign, up to 20 digits with at most one
// decimal mark, framed by blanks and an optional pair of double quotes that
// travel as prefix and suffix.
struct NumberLexeme {
    std::uint64_t value = 0;            // the digits as one decimal integer
    std::uint32_t digitCount = 0;       // leading zeros included
    std::uint32_t sign = 0;             // 0 none, 1 '+', 2 '-'
    std::uint32_t decimalMark = 0;      // 0 none, 1 '.', 2 ','
    std::uint32_t decimalPosition = 0;  // digits before the mark
    ByteView prefix;                    // field bytes before the number
    ByteView suffix;                    // field bytes after the number
};

// Decoded field texts of one column, back to back; field i is
// bytes[begin(i), ends[i]).
struct DecodedColumn {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> ends;

    std::size_t size() const { return ends.size(); }
    std::uint64_t begin(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    ByteView field(std::size_t i) const {
        return ByteView(bytes.data() + begin(i), static_cast<std::size_t>(ends[i] - begin(i)));
    }
};

// The best column block found so far by the trials of one column.
struct ColumnTrial {
    const advanced::Tick& tick;
    bool intensive = false;
    std::vector<std::uint8_t> best;  // empty until the first trial
};

// The column block of fields (views into the record, in line order). The
// column index plays no part in the coding.
std::vector<std::uint8_t> encodeColumn(const std::vector<ByteView>& fields, std::uint32_t columnIndex,
                                       bool intensive, const advanced::Tick& tick);

// Reads one column block of fieldCount fields. channelBudget is the record's
// decoded-channel budget, fieldBudget the field bytes still allowed; both are
// reduced.
DecodedColumn decodeColumn(advanced::Cursor& cursor, std::uint64_t fieldCount, std::uint64_t& channelBudget,
                           std::uint64_t& fieldBudget, const advanced::Tick& tick);

// Packs payload as the block of model and keeps it when it is the first or
// strictly shorter than the best; on equal length the earlier trial wins.
void tryColumnModel(ColumnTrial& trial, ColumnModel model, std::vector<std::uint8_t>&& payload,
                    const char* modelName);

// True when field is a number; lexeme (zeroed by the caller) then holds it.
bool parseNumberLexeme(ByteView field, NumberLexeme& lexeme);

// Appends the varint length of bytes and the bytes; beyond
// kMaxColumnBufferBytes: kBufferLimitMessage.
void appendLengthPrefixed(std::vector<std::uint8_t>& payload, ByteView bytes);

// Appends bytes when buffer stays within limit, else kBufferLimitMessage.
void appendBounded(std::vector<std::uint8_t>& buffer, ByteView bytes, std::uint64_t limit);

// A varint length and that many bytes, as a view into the cursor's bytes. A
// length above limit: kStringLimitMessage; fewer bytes left: the truncation
// message.
ByteView readLimitedString(advanced::Cursor& cursor, std::uint64_t limit);

// Charges field to fieldBudget and appends it to column; a field longer than
// the budget: kOutputLimitMessage.
void pushDecodedString(DecodedColumn& column, ByteView field, std::uint64_t& fieldBudget);

}  // namespace oxa::special::impl

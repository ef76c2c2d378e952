// Column models of text records: the trials of encodeColumn and the checked
// reader decodeColumn. Payloads are built in one pass over the column each;
// the reader charges every field to the record's field budget before it
// copies it.
#include "stages/special/text_column.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "stages/special/text_record.h"

namespace oxa::special::impl {

namespace {

// The bytes trimmed around a number lexeme. They become part of its prefix or suffix, so they are
// restored exactly.
bool isBlank(std::uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n'; }

// A view without a copy, used as the dictionary key. Its lifetime is that of the field bytes.
std::string_view asText(ByteView bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void appendBoundedVarint(std::vector<std::uint8_t>& buffer, std::uint64_t value) {
    std::uint8_t bytes[kMaxVarintBytes];
    const unsigned length = encodeVarint(value, bytes);
    appendBounded(buffer, ByteView(bytes, length), kMaxColumnBufferBytes);
}

void appendBoundedByte(std::vector<std::uint8_t>& buffer, std::uint8_t byte) {
    appendBounded(buffer, ByteView(&byte, 1), kMaxColumnBufferBytes);
}

// Maps a wrapping difference to a small unsigned value: 0 to 0, -1 to 1, 1 to 2, -2 to 3. unzigzag
// is its exact inverse.
std::uint64_t zigzag(std::uint64_t x) { return (x << 1) ^ (std::uint64_t{0} - (x >> 63)); }
std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (std::uint64_t{0} - (z & 1)); }

// The number payload of models 3 (second = false) and 4: u32 recipe length,
// the recipe, then one zigzag varint per number field.
std::vector<std::uint8_t> numberPayload(const std::vector<ByteView>& fields,
                                        const std::vector<NumberLexeme>& lexemes,
                                        const std::vector<bool>& isNumber, bool second) {
    // Non-number fields go into the recipe as tag 0 plus their length-prefixed bytes. Numbers go
    // in as tag 1, five notation bytes, prefix and suffix, with their values as deltas in a
    // separate stream. Deltas wrap modulo 2^64, and non-number fields leave previousValue
    // unchanged, just as in decodeNumbers. For example, values 10, 12, 14 give zigzag deltas 20,
    // 4, 4, or 20, 15, 0 in second order.
    std::vector<std::uint8_t> recipe;
    std::vector<std::uint8_t> deltas;
    std::uint64_t previousValue = 0;
    std::uint64_t previousDelta = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!isNumber[i]) {
            appendBoundedByte(recipe, 0);
            appendLengthPrefixed(recipe, fields[i]);
            continue;
        }
        const NumberLexeme& lexeme = lexemes[i];
        const std::uint8_t head[] = {
            1, static_cast<std::uint8_t>(lexeme.sign), static_cast<std::uint8_t>(lexeme.digitCount),
            static_cast<std::uint8_t>(lexeme.decimalMark), static_cast<std::uint8_t>(lexeme.decimalPosition)};
        appendBounded(recipe, ByteView(head, sizeof head), kMaxColumnBufferBytes);
        appendLengthPrefixed(recipe, lexeme.prefix);
        appendLengthPrefixed(recipe, lexeme.suffix);
        const std::uint64_t delta = lexeme.value - previousValue;
        appendBoundedVarint(deltas, zigzag(second ? delta - previousDelta : delta));
        previousValue = lexeme.value;
        previousDelta = delta;
    }
    std::vector<std::uint8_t> payload;
    std::uint8_t length[4];
    storeLE(length, recipe.size(), 4);
    appendBounded(payload, ByteView(length, 4), kMaxColumnBufferBytes);
    appendBounded(payload, recipe, kMaxColumnBufferBytes);
    appendBounded(payload, deltas, kMaxColumnBufferBytes);
    return payload;
}

// Writes the number of a tag-1 recipe entry: sign, value padded with zeros to
// digitCount digits, the mark behind position digits. Returns its length.
std::size_t formatNumber(std::uint64_t value, std::uint32_t sign, std::uint32_t digitCount,
                         std::uint32_t mark, std::uint32_t position, char (&out)[kMaxNumberDigits + 2]) {
    // Digits are collected least significant first, then written from the top, padded with leading
    // zeros to digitCount. The mark goes before digit index position. For example, value 1234,
    // sign 2, digitCount 6, mark 1 and position 4 give "-0012.34", which parseNumberLexeme maps
    // back to the same fields.
    char digits[kMaxNumberDigits];
    std::uint32_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // A decoded value with more digits than its recorded notation cannot come from the encoder and
    // is refused.
    if (count > digitCount) throw std::runtime_error(kNumberWidthMessage);
    std::size_t length = 0;
    if (sign != 0) out[length++] = sign == 1 ? '+' : '-';
    for (std::uint32_t i = 0; i < digitCount; ++i) {
        if (mark != 0 && i == position) out[length++] = mark == 1 ? '.' : ',';
        const std::uint32_t fromTop = digitCount - 1 - i;
        out[length++] = fromTop < count ? digits[fromTop] : '0';
    }
    if (mark != 0 && position == digitCount) out[length++] = mark == 1 ? '.' : ',';
    return length;
}

void decodeOriginalFields(advanced::Cursor& payload, std::uint64_t fieldCount, DecodedColumn& column,
                          std::uint64_t& fieldBudget, const advanced::Tick& tick) {
    for (std::uint64_t i = 0; i < fieldCount; ++i) {
        advanced::callTick(tick);
        // Each field's length is capped by the remaining budget and then charged to it.
        pushDecodedString(column, readLimitedString(payload, fieldBudget), fieldBudget);
    }
}

void decodeDictionary(advanced::Cursor& payload, std::uint64_t fieldCount, DecodedColumn& column,
                      std::uint64_t& fieldBudget, const advanced::Tick& tick) {
    const std::uint64_t count = readVarint(payload);
    // The count ranges from 1 to fieldCount. All entries together may take at most
    // kMaxDictionaryBytes. Entries are views into the decoded payload.
    if (count == 0 || count > fieldCount) throw std::runtime_error(kDictionaryCountMessage);
    std::vector<ByteView> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::uint64_t entryBytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        entries.push_back(readLimitedString(payload, kMaxDictionaryBytes - entryBytes));
        entryBytes += entries.back().size();
    }
    for (std::uint64_t i = 0; i < fieldCount; ++i) {
        advanced::callTick(tick);
        const std::uint64_t index = readVarint(payload);
        if (index >= count) throw std::runtime_error(kDictionaryReferenceMessage);
        pushDecodedString(column, entries[static_cast<std::size_t>(index)], fieldBudget);
    }
}

void decodePrefixDifferences(advanced::Cursor& payload, std::uint64_t fieldCount, DecodedColumn& column,
                             std::uint64_t& fieldBudget, const advanced::Tick& tick) {
    // The field is built in its own buffer because previous is a view into column.bytes, which
    // pushDecodedString may reallocate.
    std::vector<std::uint8_t> field;
    for (std::uint64_t i = 0; i < fieldCount; ++i) {
        advanced::callTick(tick);
        const std::uint64_t shared = readVarint(payload);
        const std::uint64_t previousBytes = column.size() == 0 ? 0 : column.field(column.size() - 1).size();
        // The shared length may not exceed the previous decoded field (0 for the first field) or
        // the budget. For example, previous "abcdef", shared 3 and rest "xy" give "abcxy".
        if (shared > previousBytes || shared > fieldBudget) throw std::runtime_error(kPrefixLengthMessage);
        const ByteView rest = readLimitedString(payload, fieldBudget - shared);
        field.clear();
        if (shared != 0) {
            const ByteView previous = column.field(column.size() - 1);
            field.insert(field.end(), previous.begin(),
                         previous.begin() + static_cast<std::ptrdiff_t>(shared));
        }
        field.insert(field.end(), rest.begin(), rest.end());
        pushDecodedString(column, field, fieldBudget);
    }
}

void decodeNumbers(advanced::Cursor& payload, std::uint64_t fieldCount, bool second, DecodedColumn& column,
                   std::uint64_t& fieldBudget, const advanced::Tick& tick) {
    const std::uint64_t recipeBytes = readInteger(payload, 4);
    if (recipeBytes > payload.remaining()) throw std::runtime_error(kRecipeLengthMessage);
    // The recipe is copied out so that the payload cursor continues directly with the delta
    // stream. The recipe must be consumed exactly at the end.
    const std::vector<std::uint8_t> recipeCopy = readBlock(payload, recipeBytes);
    advanced::Cursor recipe(recipeCopy);
    std::uint64_t previousValue = 0;
    std::uint64_t previousDelta = 0;
    std::vector<std::uint8_t> field;
    for (std::uint64_t i = 0; i < fieldCount; ++i) {
        advanced::callTick(tick);
        const std::uint8_t tag = readByte(recipe);
        if (tag > 1) throw std::runtime_error(kLexemeTagMessage);
        if (tag == 0) {
            pushDecodedString(column, readLimitedString(recipe, fieldBudget), fieldBudget);
            continue;
        }
        const std::uint32_t sign = readByte(recipe);
        const std::uint32_t digitCount = readByte(recipe);
        const std::uint32_t mark = readByte(recipe);
        const std::uint32_t position = readByte(recipe);
        // The bounds mirror what parseNumberLexeme can produce: a sign of 0 to 2, 1 to
        // kMaxNumberDigits digits, a mark within the digits, and position 0 when there is no mark.
        if (sign > 2 || digitCount < 1 || digitCount > kMaxNumberDigits || mark > 2 ||
            position > digitCount || (mark == 0 && position != 0))
            throw std::runtime_error(kNumberNotationMessage);
        const ByteView prefix = readLimitedString(recipe, fieldBudget);
        const ByteView suffix = readLimitedString(recipe, fieldBudget);
        std::uint64_t delta = unzigzag(readVarint(payload));
        // Second-order mode adds the previous delta back, undoing the encoder's delta -
        // previousDelta with the same wrapping.
        if (second) delta += previousDelta;
        previousDelta = delta;
        previousValue += delta;
        char number[kMaxNumberDigits + 2];
        const std::size_t numberBytes = formatNumber(previousValue, sign, digitCount, mark, position, number);
        // prefix and suffix are each within the budget; their sum with the
        // number cannot overflow.
        if (prefix.size() + numberBytes + suffix.size() > fieldBudget)
            throw std::runtime_error(kLexemeOutputMessage);
        field.assign(prefix.begin(), prefix.end());
        field.insert(field.end(), number, number + numberBytes);
        field.insert(field.end(), suffix.begin(), suffix.end());
        pushDecodedString(column, field, fieldBudget);
    }
    expectCursorEnd(recipe);
}

}  // namespace

void appendBounded(std::vector<std::uint8_t>& buffer, ByteView bytes, std::uint64_t limit) {
    // The first test keeps limit - buffer.size() from wrapping around.
    if (buffer.size() > limit || bytes.size() > limit - buffer.size())
        throw std::runtime_error(kBufferLimitMessage);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

void appendLengthPrefixed(std::vector<std::uint8_t>& payload, ByteView bytes) {
    // A varint length followed by the bytes. readLimitedString reads the same form.
    appendBoundedVarint(payload, bytes.size());
    appendBounded(payload, bytes, kMaxColumnBufferBytes);
}

ByteView readLimitedString(advanced::Cursor& cursor, std::uint64_t limit) {
    const std::uint64_t length = readVarint(cursor);
    // The length is checked against limit before any bytes are taken. The returned view points
    // into the cursor's buffer.
    if (length > limit) throw std::runtime_error(kStringLimitMessage);
    const std::uint8_t* bytes = takeBytes(cursor, length);
    return ByteView(bytes, static_cast<std::size_t>(length));
}

void pushDecodedString(DecodedColumn& column, ByteView field, std::uint64_t& fieldBudget) {
    // ends holds cumulative end offsets, so field k spans ends[k-1] to ends[k] in bytes.
    if (field.size() > fieldBudget) throw std::runtime_error(kOutputLimitMessage);
    fieldBudget -= field.size();
    column.bytes.insert(column.bytes.end(), field.begin(), field.end());
    column.ends.push_back(column.bytes.size());
}

// Expects a lexeme with zero defaults, as encodeColumn's vector provides. It trims blanks and
// strips one enclosing pair of double quotes into prefix and suffix, then takes an optional sign,
// digits and at most one '.' or ','. For example, the field with spaces and quotes around 3,50
// gives mark 2, position 1, value 350 and digitCount 3.
bool parseNumberLexeme(ByteView field, NumberLexeme& lexeme) {
    std::size_t i = 0;
    std::size_t j = field.size();
    while (i < j && isBlank(field[i])) ++i;
    while (j > i && isBlank(field[j - 1])) --j;
    if (i == j) return false;
    if (j - i >= 2 && field[i] == '"' && field[j - 1] == '"') {
        ++i;
        --j;
    }
    lexeme.prefix = field.subspan(0, i);
    lexeme.suffix = field.subspan(j);
    if (i < j && (field[i] == '+' || field[i] == '-')) {
        lexeme.sign = field[i] == '+' ? 1 : 2;
        ++i;
        // A lone sign, like a lone mark, is not a number.
        if (i == j) return false;
    }
    for (; i < j; ++i) {
        const std::uint8_t byte = field[i];
        if (byte >= '0' && byte <= '9') {
            const std::uint64_t digit = byte - '0';
            if (lexeme.digitCount == kMaxNumberDigits) return false;
            // Refuses digits whose value * 10 + digit would overflow 64 bits.
            if (lexeme.value > (~std::uint64_t{0} - digit) / 10) return false;
            lexeme.value = lexeme.value * 10 + digit;
            ++lexeme.digitCount;
        } else if ((byte == '.' || byte == ',') && lexeme.decimalMark == 0) {
            lexeme.decimalMark = byte == '.' ? 1 : 2;
            lexeme.decimalPosition = lexeme.digitCount;
        } else {
            return false;
        }
    }
    return lexeme.digitCount > 0;
}

void tryColumnModel(ColumnTrial& trial, ColumnModel model, std::vector<std::uint8_t>&& payload,
                    const char* /*modelName*/) {
    advanced::callTick(trial.tick);
    // The payload is freed once packed, so only one packed trial is held beside the best. A later
    // model wins only when strictly smaller, so ties keep the earlier model.
    const std::vector<std::uint8_t> channel = packChannel(payload, trial.intensive, trial.tick, true);
    payload.clear();
    payload.shrink_to_fit();
    std::vector<std::uint8_t> block;
    appendBoundedByte(block, static_cast<std::uint8_t>(model));
    appendBounded(block, channel, kMaxColumnBufferBytes);
    if (trial.best.empty() || block.size() < trial.best.size()) trial.best = std::move(block);
}

std::vector<std::uint8_t> encodeColumn(const std::vector<ByteView>& fields, std::uint32_t /*columnIndex*/,
                                       bool intensive, const advanced::Tick& tick) {
    ColumnTrial trial{tick, intensive, {}};
    {
        std::vector<std::uint8_t> payload;
        for (const ByteView& field : fields) appendLengthPrefixed(payload, field);
        tryColumnModel(trial, ColumnModel::originalFields, std::move(payload), "Originalfelder");
    }
    // Fewer than two fields give no context to model, so only original fields are tried.
    if (fields.size() < 2) return std::move(trial.best);

    {
        std::vector<std::uint8_t> payload;
        // An empty start, so the first field shares 0 bytes.
        ByteView previous;
        for (const ByteView& field : fields) {
            const std::size_t limit = std::min(previous.size(), field.size());
            std::size_t shared = 0;
            while (shared < limit && previous[shared] == field[shared]) ++shared;
            appendBoundedVarint(payload, shared);
            appendLengthPrefixed(payload, field.subspan(shared));
            previous = field;
        }
        tryColumnModel(trial, ColumnModel::prefixDifference, std::move(payload), "Praefixdifferenz");
    }

    {
        std::unordered_map<std::string_view, std::uint64_t> indexOf;
        indexOf.reserve(fields.size());
        std::vector<ByteView> distinct;
        std::vector<std::uint64_t> indices;
        indices.reserve(fields.size());
        for (const ByteView& field : fields) {
            const auto [where, added] = indexOf.try_emplace(asText(field), distinct.size());
            if (added) distinct.push_back(field);
            indices.push_back(where->second);
        }
        // The dictionary is tried only when at least one field repeats. For example, a, b, a give
        // entries a, b and indices 0, 1, 0.
        if (distinct.size() < fields.size()) {
            std::vector<std::uint8_t> payload;
            appendBoundedVarint(payload, distinct.size());
            for (const ByteView& entry : distinct) appendLengthPrefixed(payload, entry);
            std::vector<std::uint8_t> indexStream;
            for (const std::uint64_t index : indices) appendVarint(indexStream, index);
            appendBounded(payload, indexStream, kMaxColumnBufferBytes);
            tryColumnModel(trial, ColumnModel::fieldDictionary, std::move(payload), "Feldwoerterbuch");
        }
    }

    std::vector<NumberLexeme> lexemes(fields.size());
    std::vector<bool> isNumber(fields.size());
    std::uint64_t numbers = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        isNumber[i] = parseNumberLexeme(fields[i], lexemes[i]);
        numbers += isNumber[i] ? 1 : 0;
    }
    // For example, 10 fields with 5 numbers pass the half test, provided 5 is above
    // kMinNumberFields.
    if (numbers > kMinNumberFields && 2 * numbers >= fields.size()) {
        tryColumnModel(trial, ColumnModel::numberDelta, numberPayload(fields, lexemes, isNumber, false),
                       "Zahllexeme+Delta");
        tryColumnModel(trial, ColumnModel::numberDelta2, numberPayload(fields, lexemes, isNumber, true),
                       "Zahllexeme+Delta2");
    }
    return std::move(trial.best);
}

DecodedColumn decodeColumn(advanced::Cursor& cursor, std::uint64_t fieldCount, std::uint64_t& channelBudget,
                           std::uint64_t& fieldBudget, const advanced::Tick& tick) {
    const std::uint8_t model = readByte(cursor);
    // The head is checked before the channel is unpacked, and the unpacked payload must be
    // consumed exactly.
    if (model > kLastColumnModel || fieldCount > kMaxColumnFields)
        throw std::runtime_error(kColumnHeadMessage);
    const std::vector<std::uint8_t> payloadBytes = unpackChannel(cursor, channelBudget, tick);
    advanced::Cursor payload(payloadBytes);
    DecodedColumn column;
    // Every field costs at least one payload byte, so the count is bounded by
    // the decoded payload before anything is reserved.
    column.ends.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(fieldCount, payloadBytes.size())));
    column.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(fieldBudget, payloadBytes.size())));
    switch (static_cast<ColumnModel>(model)) {
        case ColumnModel::originalFields:
            decodeOriginalFields(payload, fieldCount, column, fieldBudget, tick);
            break;
        case ColumnModel::fieldDictionary:
            decodeDictionary(payload, fieldCount, column, fieldBudget, tick);
            break;
        case ColumnModel::prefixDifference:
            decodePrefixDifferences(payload, fieldCount, column, fieldBudget, tick);
            break;
        case ColumnModel::numberDelta:
        case ColumnModel::numberDelta2:
            // Model 4 is the second-order variant.
            decodeNumbers(payload, fieldCount, model == 4, column, fieldBudget, tick);
            break;
    }
    expectCursorEnd(payload);
    return column;
}

}  // namespace oxa::special::impl

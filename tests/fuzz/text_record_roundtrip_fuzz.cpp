// Fuzz target: text records of arbitrary bytes. Byte 0 picks the text mode
// (CSV, JSONL, log), byte 1 the CSV delimiter (TAB, ',' or ';'); the rest is
// the record. The coder must give the RAW record or a coded record that
// decodes to the record, never a longer one.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "stages/special/text_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace oxa::special;
    if (size < 3 || size - 2 > impl::kMaxTextRecordBytes) return 0;
    const auto mode = static_cast<TextMode>(data[0] % 3 + 1);
    const std::uint32_t delimiters[] = {kTabDelimiter, kCommaDelimiter, kSemicolonDelimiter};
    const std::uint32_t delimiter = delimiters[data[1] % 3];
    const std::vector<std::uint8_t> record(data + 2, data + size);
    std::vector<std::uint8_t> encoded;
    try {
        encoded = impl::encodeTextRecord(record, mode, delimiter, false, {});
    } catch (const impl::TextCountRefusal& refusal) {
        oxa::fuzz::require(refusal.fitBytes() > 0 && refusal.fitBytes() < record.size(), "count cut outside");
        return 0;
    }
    oxa::fuzz::require(encoded.size() <= record.size() + 1, "coded record longer than RAW");
    if (encoded[0] == 0) {
        oxa::fuzz::require(std::vector<std::uint8_t>(encoded.begin() + 1, encoded.end()) == record,
                           "RAW record differs");
        return 0;
    }
    oxa::fuzz::require(encoded[0] == 1, "unknown record mode");
    const std::vector<std::uint8_t> body(encoded.begin() + 1, encoded.end());
    oxa::advanced::Cursor cursor(body);
    oxa::fuzz::require(impl::decodeTextRecord(cursor, record.size(), {}) == record,
                       "record does not rebuild");
    oxa::fuzz::require(cursor.atEnd(), "bytes left behind the record");
    return 0;
}

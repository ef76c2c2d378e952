// Fuzz target: the text record decoder on hostile record bodies. Bytes 0-2
// give the raw length (little-endian, 1 to 16,777,214), the rest is the body
// behind the mode byte. A refusal is a runtime error; a success must give
// exactly the raw length, and the rebuilt bytes, coded again, must decode to
// themselves. Length 0xFFFFFF: the 8 bytes after byte 2 are a wide claim
// (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "fuzz/declared_size.h"
#include "fuzz/fuzz_support.h"
#include "stages/special/text_record.h"

namespace {

// Codes small rebuilt records once more and checks the round trip.
void recode(const std::vector<std::uint8_t>& record, std::uint8_t mode) {
    using namespace oxa::special;
    if (record.empty() || record.size() > 16384) return;
    const auto encoded =
        impl::encodeTextRecord(record, static_cast<TextMode>(mode), kCommaDelimiter, false, {});
    oxa::fuzz::require(encoded.size() <= record.size() + 1, "coded record longer than RAW");
    if (encoded[0] == 0) {
        oxa::fuzz::require(std::vector<std::uint8_t>(encoded.begin() + 1, encoded.end()) == record,
                           "RAW record differs");
        return;
    }
    const std::vector<std::uint8_t> body(encoded.begin() + 1, encoded.end());
    oxa::advanced::Cursor cursor(body);
    oxa::fuzz::require(impl::decodeTextRecord(cursor, record.size(), {}) == record && cursor.atEnd(),
                       "coded record does not rebuild");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t rawLength = oxa::loadLE(data, 3);
    std::span<const std::uint8_t> rest(data + 3, size - 3);
    std::uint64_t claim = 0;
    const bool wide = rawLength == 0xFFFFFF;
    if (wide && !oxa::fuzz::takeWideClaim(rest, claim)) return 0;
    const std::vector<std::uint8_t> body(rest.begin(), rest.end());
    if (wide) {
        oxa::fuzz::requireRefusal([&] {
            oxa::advanced::Cursor cursor(body);
            oxa::special::impl::decodeTextRecord(cursor, claim, {});
        });
        return 0;
    }
    if (rawLength == 0) return 0;
    try {
        oxa::advanced::Cursor cursor(body);
        const auto record = oxa::special::impl::decodeTextRecord(cursor, rawLength, {});
        oxa::fuzz::require(record.size() == rawLength, "rebuilt record has another length");
        recode(record, body[0]);
    } catch (const oxa::special::impl::TextCountRefusal&) {
        oxa::fuzz::require(false, "a small record was refused for its counts");
    } catch (const std::runtime_error&) {
    }
    return 0;
}

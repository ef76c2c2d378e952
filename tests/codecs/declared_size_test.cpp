// Declared output sizes far beyond what a block can be: every decoder refuses
// them with its own German text before it sizes anything from the claim (no
// std::length_error or std::bad_alloc), whatever few bytes follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codecs/filters/block_sort.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/filters/number_filters.h"
#include "codecs/filters/pattern_filters.h"
#include "codecs/filters/run_period_filters.h"
#include "codecs/kontext2.h"
#include "codecs/lz_dictionary.h"
#include "codecs/lz_substreams.h"
#include "codecs/oxa1.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_parallel32.h"
#include "codecs/rans_segmented.h"
#include "support/error_message.h"

namespace oxa::advanced {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::messageOf;

// Claims just above every block limit (16 MiB), in the middle of the range and
// at its very end, where adding a decoder's slack would wrap.
constexpr std::uint64_t kClaims[] = {
    (std::uint64_t{1} << 24) + 1,
    std::uint64_t{1} << 63,
    ~std::uint64_t{0} - 15,
    ~std::uint64_t{0},
};

// A short stream that would be a valid start for most decoders: a literal
// token of two bytes for the LZ layers, a small period, a few table bytes.
// The number and block-sort filters size their output by what the stream
// can rebuild before they read it, so they get as far as its first field.
const Bytes kStream = {4, 'a', 'b', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

struct Row {
    const char* decoder;
    std::function<Bytes(std::uint64_t)> decode;
    const char* message;
};

TEST(DeclaredSize, EveryDecoderRefusesAClaimBeyondItsLimit) {
    const Bytes window(64, 'w');
    const std::vector<Row> rows = {
        {"LZ tokens", [&](std::uint64_t n) { return decodeDictionaryDelta(kStream, n, window, {}); },
         kLzBadLengthMessage},
        {"period (7)", [](std::uint64_t n) { return decodePeriod(kStream, n); }, kFilterOutputSizeMessage},
        {"text numbers (13)", [](std::uint64_t n) { return decodeTextNumbers(kStream, n); },
         kFilterOutputSizeMessage},
        {"runs (16)", [](std::uint64_t n) { return decodeRunLengths(kStream, n); }, kFilterOutputSizeMessage},
        {"number formula (6)", [](std::uint64_t n) { return decodeNumberFormula(kStream, n, 4); },
         kFormulaModeMessage},
        {"factors (15)", [](std::uint64_t n) { return decodeFactors(kStream, n, 4); },
         kUnknownFactorModelMessage},
        {"block sort (8)", [](std::uint64_t n) { return decodeBwtMtf(kStream, n); }, kBwtPrimaryIndexMessage},
        {"patterns (14)", [](std::uint64_t n) { return decodeInternalPatterns(kStream, n); },
         kPatternVersionMessage},
        {"patterns and LZ (18)", [](std::uint64_t n) { return decodeInternalPatternsDelta(kStream, n); },
         kPatternIntermediateMessage},
        {"ANS order 0", [](std::uint64_t n) { return decodeAnsO0(kStream, n); },
         "Ungueltige ANS-Ausgabegroesse."},
        {"ANS context 4", [](std::uint64_t n) { return decodeContextAns(kStream, n, 4); },
         "Ungueltige Kontext-ANS-Ausgabegroesse."},
        {"ANS context 8", [](std::uint64_t n) { return decodeContextAns(kStream, n, 8); },
         "Ungueltige Kontext-ANS-Ausgabegroesse."},
        {"ANS segments", [](std::uint64_t n) { return decodeSegmentAns(kStream, n); },
         "Segment-ANS: Ungueltige Ausgabegroesse."},
        {"ANS 32 lanes", [](std::uint64_t n) { return decodeParallelAns(kStream, n); },
         "PAR1: Ausgabegroesse."},
        {"LZ sub-streams", [](std::uint64_t n) { return decodeLzSubstreams(kStream, n); },
         kLzSubstreamsBadSizeMessage},
        {"OXA-1", [](std::uint64_t n) { return decodeOxa1(kStream, n); }, "OXA-Block ist zu gross."},
        {"Kontext-2", [](std::uint64_t n) { return decodeContext2(kStream, n); },
         "Erweiterter OXA-Block zu gross."},
    };
    for (const Row& row : rows) {
        for (const std::uint64_t claim : kClaims) {
            SCOPED_TRACE(std::string(row.decoder) + " claiming " + std::to_string(claim));
            EXPECT_EQ(messageOf([&] { row.decode(claim); }), row.message);
        }
    }
}

// The same claims through the filter dispatcher, for every identifier: each
// filter's length rule or decoder refuses with German text.
TEST(DeclaredSize, EveryFilterThroughTheDispatcher) {
    const Bytes window(64, 'w');
    for (unsigned filter = 0; filter <= kMaxFilterId + 1; ++filter) {
        for (const std::uint64_t claim : kClaims) {
            SCOPED_TRACE("filter " + std::to_string(filter) + " claiming " + std::to_string(claim));
            const std::string message = messageOf([&] {
                decodeFilter(static_cast<std::uint8_t>(filter), 4, kStream, claim, window);
            });
            EXPECT_FALSE(message.empty());
        }
    }
}

}  // namespace
}  // namespace oxa::advanced

// Each part picks its own coder; a coded part is kept only when it is
// smaller than the best so far (by the required gain under minimumGain), so
// a coded stored length is always below the part's length.
#include "media/format/format_substreams.h"

#include <algorithm>
#include <span>

#include "base/execution_context.h"
#include "base/records.h"
#include "codecs/oxa1.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"

namespace oxa::format {

namespace {

// Per-thread count of sub-streams whose declared total passed unpackPart's size and budget checks;
// detail::unpackedSubStreamCount reads it back.
thread_local std::uint64_t unpackedSubStreams = 0;
// Per-thread observer that packPart calls with each finished sub-stream; while it is empty nothing
// is called.
thread_local detail::PackObserver packObserver;

// Lowest saving in bytes a coder must reach while minimumGain() is on. For a full 1 MiB part,
// partBytes / 1000 = 1048 wins over this floor, so the floor only governs parts under 32000 bytes.
constexpr std::uint64_t kMinimumGainFloor = 32;
// While the gain rule is on, order-0 coding is only tried from this part length upward.
constexpr std::size_t kMinOrder0Bytes = 64;
// Context coders are tried from this part length upward when the gain rule is off.
constexpr std::size_t kMinContextBytes = 256;
// With the gain rule on, context coders need this larger part length before they are tried.
constexpr std::size_t kMinContextBytesWithMinimumGain = 1024;

// The smallest encoding of one part found so far. It starts as the stored copy, so any accepted
// candidate must be shorter than the raw part.
struct Best {
    FormatCoder coder = FormatCoder::stored;
    std::vector<std::uint8_t> bytes;
};

// Takes the candidate only if it is non-empty and strictly shorter than the current best; an equal
// length keeps the earlier coder. Under the gain rule it must also save at least requiredGain
// bytes: with a best of 1000 bytes, a 980-byte candidate and requiredGain 32, the saving of 20 is
// refused.
void consider(Best& best, FormatCoder coder, std::vector<std::uint8_t>&& candidate, bool gainRule,
              std::uint64_t requiredGain) {
    if (candidate.empty() || candidate.size() >= best.bytes.size()) return;
    // The subtraction cannot wrap, because the earlier check has already made the candidate
    // shorter than the best.
    if (gainRule && best.bytes.size() - candidate.size() < requiredGain) return;
    best.coder = coder;
    best.bytes = std::move(candidate);
}

}  // namespace

// Output layout: a 4-byte LE total length, then for each part a coder byte, a 4-byte LE stored
// length and the stored bytes.
std::vector<std::uint8_t> packPart(const std::vector<std::uint8_t>& data, const Tick& tick, bool strong) {
    if (data.size() > kMaxSubStreamBytes) throw Unsupported("Format-Teilstrom zu gross");
    std::vector<std::uint8_t> out;
    appendLE(out, data.size(), 4);
    // Empty input yields only the 4-byte zero total; the observer still sees it.
    if (data.empty()) {
        if (packObserver) packObserver(out);
        return out;
    }

    // Read once, so every part of this sub-stream follows the same rule.
    const bool gainRule = minimumGain();
    for (std::size_t start = 0; start < data.size(); start += kSubStreamPartBytes) {
        advanced::callTick(tick);
        // Only the last part can be short. For 2.5 MiB of data the parts are 1 MiB, 1 MiB and 0.5
        // MiB.
        const std::size_t partBytes = std::min<std::size_t>(kSubStreamPartBytes, data.size() - start);
        const std::span<const std::uint8_t> part(data.data() + start, partBytes);
        Best best;
        best.bytes.assign(part.begin(), part.end());
        // For a 0.5 MiB part (524288 bytes), 524288 / 1000 = 524, which beats the floor of 32.
        const std::uint64_t requiredGain = std::max<std::uint64_t>(kMinimumGainFloor, partBytes / 1000);

        // With the gain rule off, order-0 is tried on parts of any length.
        if (!gainRule || partBytes >= kMinOrder0Bytes)
            consider(best, FormatCoder::ansO0, advanced::encodeAnsO0(part, tick), gainRule, requiredGain);
        if (partBytes >= (gainRule ? kMinContextBytesWithMinimumGain : kMinContextBytes)) {
            for (const int bits : {4, 8}) {
                // The budget passed to the context coder is the size it would have to undercut:
                // the current best, less requiredGain under the gain rule, and never below zero.
                // The 8-bit try is measured against whatever the 4-bit try left as best.
                std::uint64_t budget = best.bytes.size();
                if (gainRule) budget = budget > requiredGain ? budget - requiredGain : 0;
                consider(best, bits == 4 ? FormatCoder::ansContext16 : FormatCoder::ansContext256,
                         advanced::encodeContextAns(part, bits, tick, budget), gainRule, requiredGain);
            }
        }
        // Only strong packing tries OXA-1; its progress callback keeps the tick running during the
        // long encode.
        if (strong) {
            const advanced::Oxa1Progress progress = [&tick](std::uint64_t, std::uint64_t) {
                advanced::callTick(tick);
            };
            consider(best, FormatCoder::oxa1, advanced::encodeOxa1(part, progress), gainRule, requiredGain);
        }

        // 5 covers this part's coder byte and 4-byte length. The header's static_assert shows that
        // storing every part plainly always fits, so this can only trip if a coded part were
        // larger.
        if (out.size() + 5 + best.bytes.size() > kMaxPackedSubStreamBytes)
            throw Unsupported(kFormatBufferLimitMessage);
        out.push_back(static_cast<std::uint8_t>(best.coder));
        appendLE(out, best.bytes.size(), 4);
        out.insert(out.end(), best.bytes.begin(), best.bytes.end());
    }
    if (packObserver) packObserver(out);
    return out;
}

// Reads the 4-byte total, charges it against the budget before decoding anything, then decodes
// part heads and bodies until the total is reached.
std::vector<std::uint8_t> unpackPart(advanced::Cursor& cursor, const Tick& tick, std::uint64_t* budget) {
    const std::uint64_t total = readLE(cursor, 4);
    if (total > kMaxSubStreamBytes) throw Unsupported("Format-Teilstromlimit");
    if (budget != nullptr) {
        // The declared total is taken from the shared budget up front, even if a later part fails
        // to decode.
        if (total > *budget) throw Unsupported("Kumulatives Format-Teilstromlimit");
        *budget -= total;
    }
    ++unpackedSubStreams;
    std::vector<std::uint8_t> out;
    if (total == 0) return out;
    out.reserve(static_cast<std::size_t>(total));

    while (out.size() < total) {
        advanced::callTick(tick);
        const std::uint8_t coderByte = readByte(cursor);
        const std::uint64_t storedBytes = readLE(cursor, 4);
        // Each part's length follows from the total alone: min(1 MiB, bytes still missing). For a
        // 2.5 MiB total, the third part expects 0.5 MiB.
        const std::uint64_t expected = std::min<std::uint64_t>(kSubStreamPartBytes, total - out.size());
        // A stored part must be exactly the expected length; a coded one must be strictly shorter,
        // matching packPart, which keeps coded results only when they beat the raw part.
        const bool valid = coderByte <= kMaxFormatCoder && storedBytes != 0 && storedBytes <= expected &&
                           (coderByte == 0 ? storedBytes == expected : storedBytes < expected);
        if (!valid) throw Unsupported("Format-Teilstromkopf ungueltig");
        const std::uint8_t* stored = takeBytes(cursor, storedBytes);
        const std::span<const std::uint8_t> storedSpan(stored, static_cast<std::size_t>(storedBytes));
        std::vector<std::uint8_t> decoded;
        // coderByte was checked against kMaxFormatCoder, so every value reaching here has a case.
        switch (static_cast<FormatCoder>(coderByte)) {
            case FormatCoder::stored:
                decoded.assign(storedSpan.begin(), storedSpan.end());
                break;
            case FormatCoder::ansO0:
                decoded = advanced::decodeAnsO0(storedSpan, expected, tick);
                break;
            case FormatCoder::ansContext16:
                decoded = advanced::decodeContextAns(storedSpan, expected, 4, tick);
                break;
            case FormatCoder::ansContext256:
                decoded = advanced::decodeContextAns(storedSpan, expected, 8, tick);
                break;
            case FormatCoder::oxa1: {
                const advanced::Oxa1Progress progress = [&tick](std::uint64_t, std::uint64_t) {
                    advanced::callTick(tick);
                };
                decoded = advanced::decodeOxa1(storedSpan, expected, progress);
                break;
            }
        }
        // Every decoder must return exactly the expected part length, whatever it was asked to
        // produce.
        if (decoded.size() != expected || out.size() + decoded.size() > kMaxSubStreamBytes)
            throw Unsupported(kFormatBufferLimitMessage);
        out.insert(out.end(), decoded.begin(), decoded.end());
    }
    return out;
}

namespace detail {
std::uint64_t unpackedSubStreamCount() { return unpackedSubStreams; }
void setPackObserverForMeasurement(PackObserver observer) { packObserver = std::move(observer); }
}  // namespace detail

}  // namespace oxa::format

// Filters 14 and 18. The encoder walks the input greedily through a two-byte
// candidate table derived from the first-byte index (same order, entries that
// can never save space left out, so the first match is the one the index
// gives); the decoder checks every token before it writes.
#include "codecs/filters/pattern_filters.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "base/encoding.h"
#include "codecs/filters/text_patterns.h"
#include "codecs/lz_dictionary.h"

namespace oxa::advanced {

namespace {

using Bytes = std::vector<std::uint8_t>;

// No usable entry is shorter: a 2-byte entry never saves a byte.
inline constexpr std::size_t kShortestUsablePattern = 3;
inline constexpr std::size_t kPrefixBytes = 8;

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One entry as the encoder compares it: its first up to 8 bytes as a masked
// little-endian word, the rest byte-wise, and its token already encoded.
struct Candidate {
    std::uint64_t prefix = 0;
    std::uint64_t mask = 0;
    const std::uint8_t* bytes = nullptr;
    std::uint8_t length = 0;
    std::uint8_t tokenBytes = 0;
    std::array<std::uint8_t, 2> token{};
};

// Candidates by the input's next two bytes (first byte in the low half), each
// list in first-byte-index order restricted to entries with that second byte.
struct EncoderTables {
    Digest digest{};
    std::vector<Candidate> candidates;
    std::vector<std::uint16_t> start;           // 65537 offsets into candidates
    std::array<std::uint64_t, 1024> present{};  // bit per key: any candidate
};

const EncoderTables& encoderTables() {
    static const EncoderTables tables = [] {
        EncoderTables t;
        t.digest = patternTableDigest();
        PatternFirstByteIndex index;
        buildPatternFirstByteIndex(index);
        const std::vector<std::string>& table = builtinTextPatterns();
        std::array<std::vector<Candidate>, 65536> byKey;
        for (const auto& list : index) {
            for (std::uint32_t number : list) {
                const std::string& entry = table[number];
                Candidate c;
                c.length = static_cast<std::uint8_t>(entry.size());
                std::uint8_t token[kMaxVarintBytes];
                c.tokenBytes = static_cast<std::uint8_t>(encodeVarint(2 * std::uint64_t{number} + 1, token));
                if (std::size_t{c.tokenBytes} + 1 >= c.length) continue;  // never saves space
                assert(c.tokenBytes <= 2 && c.length >= kShortestUsablePattern);
                c.token = {token[0], token[1]};
                c.bytes = reinterpret_cast<const std::uint8_t*>(entry.data());
                const std::size_t head = std::min<std::size_t>(c.length, kPrefixBytes);
                for (std::size_t i = 0; i < head; ++i) {
                    c.prefix |= std::uint64_t{c.bytes[i]} << (8 * i);
                    c.mask |= std::uint64_t{0xFF} << (8 * i);
                }
                byKey[c.bytes[0] | (c.bytes[1] << 8)].push_back(c);
            }
        }
        t.start.resize(65537);
        for (std::size_t key = 0; key < 65536; ++key) {
            t.start[key] = static_cast<std::uint16_t>(t.candidates.size());
            if (!byKey[key].empty()) t.present[key >> 6] |= std::uint64_t{1} << (key & 63);
            t.candidates.insert(t.candidates.end(), byKey[key].begin(), byKey[key].end());
        }
        t.start[65536] = static_cast<std::uint16_t>(t.candidates.size());
        return t;
    }();
    return tables;
}

// The first candidate (in list order) that matches at in[d..n), or nullptr.
const Candidate* findMatch(const EncoderTables& t, const std::uint8_t* in, std::size_t d, std::size_t n) {
    const std::size_t left = n - d;
    const std::uint32_t key = load16(in + d);
    if ((t.present[key >> 6] >> (key & 63) & 1) == 0) return nullptr;
    const Candidate* c = t.candidates.data() + t.start[key];
    const Candidate* const end = t.candidates.data() + t.start[key + 1];
    if (left >= kPrefixBytes) {
        const std::uint64_t word = load64(in + d);
        for (; c != end; ++c) {
            if (c->length > left || (word & c->mask) != c->prefix) continue;
            if (c->length <= kPrefixBytes ||
                std::memcmp(in + d + kPrefixBytes, c->bytes + kPrefixBytes, c->length - kPrefixBytes) == 0)
                return c;
        }
        return nullptr;
    }
    for (; c != end; ++c)
        if (c->length <= left && std::memcmp(in + d, c->bytes, c->length) == 0) return c;
    return nullptr;
}

}  // namespace

Bytes encodeInternalPatterns(std::span<const std::uint8_t> input, const FilterTick& tick) {
    const EncoderTables& t = encoderTables();
    const std::uint8_t* const in = input.data();
    const std::size_t n = input.size();
    Bytes out;
    out.reserve(kPatternHeadBytes + n + n / 64 + kMaxVarintBytes);
    out.push_back(kPatternStreamVersion);
    out.insert(out.end(), t.digest.begin(), t.digest.end());

    const bool ticking = static_cast<bool>(tick);
    std::size_t lit = 0;
    std::size_t d = 0;
    while (d < n) {
        if (ticking && d % kPatternTickInterval == 0) tick();
        const Candidate* match = n - d >= kShortestUsablePattern ? findMatch(t, in, d, n) : nullptr;
        if (match == nullptr) {
            ++d;
            continue;
        }
        if (lit < d) appendLiteralToken(out, in + lit, d - lit);
        out.insert(out.end(), match->token.begin(), match->token.begin() + match->tokenBytes);
        d += match->length;
        lit = d;
    }
    if (lit < n) appendLiteralToken(out, in + lit, n - lit);
    return out;
}

Bytes decodeInternalPatterns(std::span<const std::uint8_t> stream, std::uint64_t n, const FilterTick& tick) {
    if (stream.empty()) throw std::runtime_error(kTruncatedStreamMessage);
    if (stream[0] != kPatternStreamVersion) throw std::runtime_error(kPatternVersionMessage);
    if (stream.size() < kPatternHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const Digest digest = patternTableDigest();
    if (!std::equal(digest.begin(), digest.end(), stream.begin() + 1))
        throw std::runtime_error(kPatternTableMessage);

    const std::vector<std::string>& table = builtinTextPatterns();
    const std::uint8_t* ip = stream.data() + kPatternHeadBytes;
    const std::uint8_t* const inEnd = stream.data() + stream.size();
    // Every token takes at least one stream byte and writes at most one
    // entry's bytes, so the output never outgrows this, whatever n claims.
    const std::uint64_t reachable = static_cast<std::uint64_t>(inEnd - ip) * kLongestPatternBytes;
    Bytes out(std::min(n, reachable));
    std::uint8_t* const base = out.data();
    std::uint64_t written = 0;
    const bool ticking = static_cast<bool>(tick);
    // Tokens write 1-2 bytes of stream each: tick at the start and then each
    // time the output passes another kPatternTickInterval bytes, as the encoder.
    std::uint64_t nextTick = 0;
    while (written < n) {
        if (ticking && written >= nextTick) {
            tick();
            nextTick = written + kPatternTickInterval;
        }
        std::uint64_t token;
        if (ip != inEnd && *ip < 0x80) {
            token = *ip++;
        } else {
            token = decodeVarint(
                [&] {
                    if (ip == inEnd) throw std::runtime_error(kTruncatedStreamMessage);
                    return *ip++;
                },
                kVarintOverflowMessage, kVarintNonCanonicalMessage);
        }
        const std::uint64_t room = n - written;
        if (token & 1) {
            const std::uint64_t number = token >> 1;
            if (number >= kPatternCount || table[number].size() > room)
                throw std::runtime_error(kPatternReferenceMessage);
            const std::string& entry = table[number];
            assert(written + entry.size() <= out.size());
            std::memcpy(base + written, entry.data(), entry.size());
            written += entry.size();
        } else {
            const std::uint64_t length = token >> 1;
            if (length == 0 || length > room) throw std::runtime_error(kPatternLiteralMessage);
            if (static_cast<std::uint64_t>(inEnd - ip) < length)
                throw std::runtime_error(kTruncatedStreamMessage);
            assert(written + length <= out.size());
            std::memcpy(base + written, ip, length);
            ip += length;
            written += length;
        }
    }
    if (ip != inEnd) throw std::runtime_error(kTrailingStreamDataMessage);
    return out;
}

Bytes encodeInternalPatternsDelta(std::span<const std::uint8_t> input, const FilterTick& tick) {
    Bytes patterns = encodeInternalPatterns(input, tick);
    if (!patternIntermediateAccepted(patterns.size(), input.size())) return {};
    FilteredBlock lz = encodeReferenceLz(patterns, Bytes{}, tick);
    // The length goes in front of the tokens in place: their buffer has room
    // for it (kLzOutputSlackBytes), so no second copy of the stream is made.
    std::uint8_t head[kPatternLengthBytes];
    storeLE(head, patterns.size(), kPatternLengthBytes);
    lz.bytes.insert(lz.bytes.begin(), head, head + kPatternLengthBytes);
    return std::move(lz.bytes);
}

// The pattern stream an accepted intermediate length names fits the LZ decoder.
static_assert(kMaxFilterIntermediateBytes <= kLzMaxDecodedBytes);

Bytes decodeInternalPatternsDelta(std::span<const std::uint8_t> stream, std::uint64_t n,
                                  const FilterTick& tick) {
    if (stream.size() < kPatternLengthBytes) throw std::runtime_error(kTruncatedStreamMessage);
    const std::uint64_t m = loadLE(stream.data(), kPatternLengthBytes);
    if (!patternIntermediateAccepted(m, n)) throw std::runtime_error(kPatternIntermediateMessage);
    const Bytes patterns = decodeDictionaryDelta(stream.subspan(kPatternLengthBytes), m, {}, tick);
    return decodeInternalPatterns(patterns, n, tick);
}

}  // namespace oxa::advanced

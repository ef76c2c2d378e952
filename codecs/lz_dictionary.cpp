// Filter 1: the LZ token encoders (one-shot against a reference buffer, and
// streaming through a Dictionary) and the token decoder. The bucket layout,
// the hash, the tie-breaks and the acceptance rule decide the token stream,
// so both encoders follow them exactly; the decoder accepts any valid stream.
#include "codecs/lz_dictionary.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/encoding.h"

namespace oxa::advanced {
namespace {

constexpr std::uint64_t kRingMask = kLzWindowBytes - 1;
// Ring bytes 0..7 repeated behind the ring, so an 8-byte read never wraps.
constexpr std::uint64_t kRingMirrorBytes = 8;
// The one-shot encoder ticks every this many scanned positions; the
// streaming encoder once per section of this many block bytes.
constexpr std::uint64_t kScanTickInterval = 4096;
// Insertion runs and match extensions tick every this many positions.
constexpr std::uint64_t kLongTickInterval = 65536;
// An insertion run hashes and fetches this many buckets ahead of inserting.
constexpr std::uint64_t kInsertBatch = 16;
// The decoder writes up to this many bytes behind a token (a literal run of
// up to 32 bytes is copied as 32, a match in 16-byte steps); the output
// buffer carries them as slack and is cut back at the end.
constexpr std::uint64_t kDecodeSlackBytes = 32;

static_assert(kLzWindowBytes == kRingMask + 1 && (kLzWindowBytes & kRingMask) == 0);
static_assert(kLzMaxDictionaryBlockBytes <= kLzWindowBytes, "a block fits the ring whole");

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

// Length of the common prefix of a and b, at most limit bytes. a may lie
// before b inside the same buffer (only reads happen).
inline std::uint64_t commonLength(const std::uint8_t* a, const std::uint8_t* b,
                                  std::uint64_t limit) noexcept {
    std::uint64_t n = 0;
    while (limit - n >= 8) {
        const std::uint64_t diff = load64(a + n) ^ load64(b + n);
        if (diff != 0) return n + static_cast<unsigned>(std::countr_zero(diff)) / 8;
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

void appendMatchToken(std::vector<std::uint8_t>& out, std::uint64_t length, std::uint64_t distance) {
    appendVarint(out, 2 * length + 1);
    appendVarint(out, distance);
}

// ---- one-shot encoder ------------------------------------------------------

// The ways of a bucket whose entry, masked, equals tag: bit k for way k.
template <class Position>
inline unsigned waysWithTag(const Position* entries, Position tagMask, Position tag) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(Position) == 4 && kLzBucketWays == 4) {
        const __m128i ways = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries));
        const __m128i masked = _mm_and_si128(ways, _mm_set1_epi32(static_cast<int>(tagMask)));
        const __m128i same = _mm_cmpeq_epi32(masked, _mm_set1_epi32(static_cast<int>(tag)));
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(same)));
    }
#endif
    unsigned ways = 0;
    for (unsigned k = 0; k < kLzBucketWays; ++k)
        ways |= unsigned{static_cast<Position>(entries[k] & tagMask) == tag} << k;
    return ways;
}

// Puts entry in front of a bucket and drops its oldest entry.
template <class Position>
inline void pushFront(Position* entries, Position entry) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(Position) == 4 && kLzBucketWays == 4) {
        __m128i ways = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries));
        ways = _mm_or_si128(_mm_slli_si128(ways, 4), _mm_cvtsi32_si128(static_cast<int>(entry)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(entries), ways);
        return;
    }
#endif
    for (unsigned k = kLzBucketWays - 1; k > 0; --k) entries[k] = entries[k - 1];
    entries[0] = entry;
}

// The calling thread's one-shot match table. It is kept from call to call: a
// fresh 4 MiB table costs a page fault per 4 KiB page touched, which took
// more time than the clearing of a kept one (measured: a fifth of the
// encoder's time on 4 MiB blocks). Between calls it is all zero. Entries left
// by an earlier call could not change the tokens (one that passes the checks
// has a newer entry of the same position ahead of it in its bucket), but they
// cost buffer reads. A call that inserted few positions zeroes the buckets it
// wrote by hashing its positions once more, a larger one the whole table:
// clearing 4 MiB took longer than encoding an input of 16 KiB (measured: about
// 200 us a call). A call that ends early (a tick threw) leaves the table
// unclean, and the next one clears it whole. A tick therefore must not run
// the one-shot encoder on its own thread while a call is under way.
template <class Position>
struct MatchTable {
    std::vector<Position> entries;
    bool clean = false;
};

template <class Position>
MatchTable<Position>& threadMatchTable() {
    thread_local MatchTable<Position> table;
    return table;
}

// Up to this many inserted positions a call zeroes its own buckets; beyond,
// it clears the whole table. A bucket zeroed costs about a hash and a cache
// miss; the whole table a 4 MiB memset.
constexpr std::uint64_t kSparseClearPositions = kLzBucketCount / 4;

// Position is the table entry type: u32 for every buffer below 4 GiB, u64
// beyond, so that the encoder never fails on its own. An entry keeps the
// position + 1 in its low bits (as many as the buffer size needs) and, in the
// bits above, a tag made of the hash bits above the bucket. A differing tag
// means differing 8 bytes, so such an entry is passed over without reading
// the buffer (on noisy input four cache misses per position otherwise); the
// candidates left, their order and so the tokens are the same as untagged.
template <class Position>
void encodeReferenceLzWith(const std::uint8_t* buffer, std::uint64_t size, std::uint64_t start,
                           const Tick& tick, FilteredBlock& result) {
    constexpr unsigned kEntryBits = std::numeric_limits<Position>::digits;
    const unsigned positionBits = static_cast<unsigned>(std::bit_width(size));  // holds i + 1 <= size
    const bool tagged = positionBits < kEntryBits;
    const Position positionMask =
        tagged ? static_cast<Position>((Position{1} << positionBits) - 1) : ~Position{0};
    auto tagOf = [&](std::uint64_t mixed) {
        return tagged ? static_cast<Position>((mixed >> kLzBucketBits) << positionBits) : Position{0};
    };

    MatchTable<Position>& state = threadMatchTable<Position>();
    if (!state.clean) state.entries.assign(kLzBucketCount * kLzBucketWays, Position{0});
    state.clean = false;
    Position* const table = state.entries.data();
    auto bucketOf = [&](std::uint64_t mixed) {
        return table + (mixed & (kLzBucketCount - 1)) * kLzBucketWays;
    };
    auto mixAt = [&](std::uint64_t i) { return lzMix(load64(buffer + i)); };
    auto insert = [&](std::uint64_t i, std::uint64_t mixed) {
        pushFront(bucketOf(mixed), static_cast<Position>(tagOf(mixed) | (i + 1)));
    };
    // Positions that have 8 bytes left before the end of the buffer.
    const std::uint64_t insertable = size >= kLzMinMatch ? size - kLzMinMatch + 1 : 0;

    for (std::uint64_t i = 0; i < start && i < insertable; ++i) {
        if (i % kLongTickInterval == 0) callTick(tick);
        insert(i, mixAt(i));
    }

    std::vector<std::uint8_t>& out = result.bytes;
    std::uint64_t i = start;
    std::uint64_t literalStart = start;
    std::uint64_t mixed = i < insertable ? mixAt(i) : 0;  // of position i while i < insertable
    while (i < size) {
        if (i % kScanTickInterval == 0) callTick(tick);
        std::uint64_t bestLength = 0;
        std::uint64_t bestSource = 0;
        std::uint64_t nextMixed = 0;
        if (i < insertable) {
            // Without a match the next position's bucket comes next: fetch it
            // while this one is searched.
            if (i + 1 < insertable) {
                nextMixed = mixAt(i + 1);
                __builtin_prefetch(bucketOf(nextMixed));
            }
            const std::uint64_t here = load64(buffer + i);
            const Position tag = tagOf(mixed);
            const Position* entries = bucketOf(mixed);
            // Newest first. An empty entry decodes to j = 2^64 - 1 and fails
            // j < i below.
            for (unsigned ways = waysWithTag<Position>(entries, ~positionMask, tag); ways != 0;
                 ways &= ways - 1) {
                const unsigned k = static_cast<unsigned>(std::countr_zero(ways));
                const std::uint64_t j = static_cast<std::uint64_t>(entries[k] & positionMask) - 1;
                if (j >= i || i - j > kLzMaxDistance || load64(buffer + j) != here) continue;
                // Extend from 8, ticking every 64 KiB of extension.
                std::uint64_t length = kLzMinMatch;
                for (;;) {
                    const std::uint64_t chunk = std::min(size - i - length, kLongTickInterval);
                    const std::uint64_t same = commonLength(buffer + j + length, buffer + i + length, chunk);
                    length += same;
                    if (same < chunk || chunk == 0) break;
                    callTick(tick);
                }
                if (length > bestLength) {
                    bestLength = length;
                    bestSource = j;
                }
            }
        }
        const std::uint64_t distance = i - bestSource;
        if (bestLength >= kLzMinMatch &&
            varintLength(2 * bestLength + 1) + varintLength(distance) + 2 < bestLength) {
            if (literalStart < i) appendLiteralToken(out, buffer + literalStart, i - literalStart);
            appendMatchToken(out, bestLength, distance);
            result.matchedBytes += bestLength;
            const std::uint64_t insertEnd = std::min(i + bestLength, insertable);
            // Each insert touches a random bucket: hash and fetch a batch of
            // them first, then insert the batch in order.
            static_assert(kLongTickInterval % kInsertBatch == 0, "ticks fall on batch starts");
            for (std::uint64_t p = i; p < insertEnd; p += kInsertBatch) {
                if (p != i && (p - i) % kLongTickInterval == 0) callTick(tick);
                const unsigned count = static_cast<unsigned>(std::min(insertEnd - p, kInsertBatch));
                std::uint64_t batch[kInsertBatch];
                for (unsigned k = 0; k < count; ++k) {
                    batch[k] = mixAt(p + k);
                    __builtin_prefetch(bucketOf(batch[k]));
                }
                for (unsigned k = 0; k < count; ++k) insert(p + k, batch[k]);
            }
            i += bestLength;
            literalStart = i;
            mixed = i < insertable ? mixAt(i) : 0;
        } else {
            if (i < insertable) insert(i, mixed);
            ++i;
            mixed = nextMixed;
        }
    }
    if (literalStart < size) appendLiteralToken(out, buffer + literalStart, size - literalStart);

    // Every position below insertable went into the table, none above.
    if (insertable <= kSparseClearPositions) {
        for (std::uint64_t p = 0; p < insertable; ++p) std::fill_n(bucketOf(mixAt(p)), kLzBucketWays, Position{0});
    } else {
        std::fill(state.entries.begin(), state.entries.end(), Position{0});
    }
    state.clean = true;
}

}  // namespace

// ---- Dictionary ------------------------------------------------------------

Dictionary::Dictionary() : ring_(kLzWindowBytes + kRingMirrorBytes), buckets_(kLzBucketCount) {}

std::uint8_t Dictionary::historyByte(std::uint64_t p, std::span<const std::uint8_t> block) const noexcept {
    return p < position_ ? ring_[p & kRingMask] : block[p - position_];
}

std::uint64_t Dictionary::readU64(std::uint64_t p, std::span<const std::uint8_t> block) const noexcept {
    if (p >= position_) {
        assert(block.size() >= 8 && p - position_ <= block.size() - 8);
        return load64(block.data() + (p - position_));
    }
    if (position_ - p >= 8) return load64(ring_.data() + (p & kRingMask));
    std::uint64_t value = 0;
    for (unsigned k = 0; k < 8; ++k) value |= std::uint64_t{historyByte(p + k, block)} << (8 * k);
    return value;
}

void Dictionary::insert(std::uint64_t p, std::span<const std::uint8_t> block) noexcept {
    const std::uint64_t content = readU64(p, block);
    Entry* entries = buckets_[lzBucketOf(content)].entries;
    if (entries[0].positionPlusOne == p + 1) return;
    for (unsigned k = kLzBucketWays - 1; k > 0; --k) entries[k] = entries[k - 1];
    entries[0] = Entry{content, p + 1};
}

// ---- encoders --------------------------------------------------------------

FilteredBlock encodeReferenceLz(const std::vector<std::uint8_t>& data,
                                const std::vector<std::uint8_t>& reference, const Tick& tick) {
    const std::uint64_t start = std::min<std::uint64_t>(reference.size(), kLzWindowBytes);
    // The reference's tail and the data as one buffer; without a reference
    // the data is that buffer as it stands.
    std::vector<std::uint8_t> joined;
    if (start != 0) {
        joined.reserve(start + data.size());
        joined.insert(joined.end(), reference.end() - static_cast<std::ptrdiff_t>(start), reference.end());
        joined.insert(joined.end(), data.begin(), data.end());
    }
    const std::uint8_t* const buffer = start != 0 ? joined.data() : data.data();
    const std::uint64_t size = start + data.size();

    FilteredBlock result;
    result.filter = kLzFilterId;
    result.parameter = 0;
    result.bytes.reserve(data.size() + kLzOutputSlackBytes);
    if (size < std::numeric_limits<std::uint32_t>::max())
        encodeReferenceLzWith<std::uint32_t>(buffer, size, start, tick, result);
    else
        encodeReferenceLzWith<std::uint64_t>(buffer, size, start, tick, result);
    return result;
}

FilteredBlock encodeDictionaryBlock(Dictionary& dictionary, const std::vector<std::uint8_t>& data,
                                    const Tick& tick, bool lazy, unsigned step) {
    if (step != 1 && step != 4) throw std::runtime_error(kLzBadStepMessage);
    const std::uint64_t n = data.size();
    const std::uint64_t P = dictionary.position_;
    if (n > kLzMaxDictionaryBlockBytes || n > std::numeric_limits<std::uint64_t>::max() - 9 - P)
        throw std::runtime_error(kLzInputLimitMessage);
    const std::span<const std::uint8_t> block(data);
    const std::uint8_t* bytes = data.data();
    const std::uint64_t fill = dictionary.fill_;
    const std::uint64_t oldest = P - fill;  // first valid history position
    // Block offsets that have 8 bytes left in the block.
    const std::uint64_t insertable = n >= kLzMinMatch ? n - kLzMinMatch + 1 : 0;

    // The history's last positions could not be inserted while their 8 bytes
    // reached into this block.
    for (std::uint64_t k = std::min<std::uint64_t>(fill, 7); k >= 1; --k)
        if (k + n >= 8) dictionary.insert(P - k, block);

    FilteredBlock result;
    result.filter = kLzFilterId;
    result.parameter = 0;
    std::vector<std::uint8_t>& out = result.bytes;
    out.reserve(n + 32);

    // Best match at block offset i (needs i + 8 <= n): length 0 when none,
    // else the length and the absolute source position.
    struct Match {
        std::uint64_t length = 0;
        std::uint64_t source = 0;
    };
    auto search = [&](std::uint64_t i) {
        Match best;
        const std::uint64_t here = load64(bytes + i);
        const std::uint64_t absolute = P + i;
        const Dictionary::Entry* entries = dictionary.bucket(lzBucketOf(here));
        for (unsigned k = 0; k < kLzBucketWays; ++k) {
            const Dictionary::Entry entry = entries[k];
            if (entry.positionPlusOne == 0 || entry.content != here) continue;
            const std::uint64_t j = entry.positionPlusOne - 1;
            if (j >= absolute || absolute - j > kLzMaxDistance || j < oldest) continue;
            std::uint64_t length = kLzMinMatch;
            // Source bytes in the history: 8 at a time from the ring (or
            // byte by byte across the history's end).
            for (;;) {
                const std::uint64_t source = j + length;
                if (source >= P || n - i - length < 8) break;
                const std::uint64_t diff = dictionary.readU64(source, block) ^ load64(bytes + i + length);
                if (diff != 0) {
                    length += static_cast<unsigned>(std::countr_zero(diff)) / 8;
                    goto extended;
                }
                length += 8;
            }
            if (j + length >= P) {
                length += commonLength(bytes + (j + length - P), bytes + i + length, n - i - length);
            } else {
                while (i + length < n && dictionary.historyByte(j + length, block) == bytes[i + length])
                    ++length;
            }
        extended:
            if (length > best.length) {
                best.length = length;
                best.source = j;
                if (i + length == n) break;  // nothing can be longer
            }
        }
        return best;
    };

    std::uint64_t literalStart = 0;
    std::uint64_t i = 0;
    while (i < n) {
        callTick(tick);
        const std::uint64_t sectionEnd = std::min(i + kScanTickInterval, n);
        while (i < sectionEnd) {
            const Match match = n - i >= 8 ? search(i) : Match{};
            if (match.length < kLzMinMatch) {
                if (n - i >= 8) dictionary.insert(P + i, block);
                i += std::min<std::uint64_t>(step, n - i);
                continue;
            }
            if (lazy && n - i >= 9) {
                dictionary.insert(P + i, block);
                if (search(i + 1).length > match.length + 1) {
                    ++i;
                    continue;
                }
            }
            if (literalStart < i) appendLiteralToken(out, bytes + literalStart, i - literalStart);
            appendMatchToken(out, match.length, P + i - match.source);
            result.matchedBytes += match.length;
            const std::uint64_t insertEnd = std::min(i + match.length, insertable);
            std::uint64_t inserted = 0;
            for (std::uint64_t p = i; p < insertEnd; p += step) {
                if (inserted != 0 && inserted % kLongTickInterval == 0) callTick(tick);
                dictionary.insert(P + p, block);
                ++inserted;
            }
            i += match.length;
            literalStart = i;
        }
    }
    if (literalStart < n) appendLiteralToken(out, bytes + literalStart, n - literalStart);

    // Keep the block as history.
    if (n > 0) {
        std::uint8_t* ring = dictionary.ring_.data();
        const std::uint64_t at = P & kRingMask;
        const std::uint64_t first = std::min(n, kLzWindowBytes - at);
        std::memcpy(ring + at, bytes, first);
        std::memcpy(ring, bytes + first, n - first);
        std::memcpy(ring + kLzWindowBytes, ring, kRingMirrorBytes);
    }
    dictionary.position_ = P + n;
    dictionary.fill_ = std::min(fill + n, kLzWindowBytes);
    return result;
}

std::vector<std::uint8_t> buildDictionaryWindow(const std::vector<std::uint8_t>& previous,
                                                const std::vector<std::uint8_t>& current,
                                                std::uint64_t prefix) {
    if (prefix > current.size()) throw std::out_of_range("buildDictionaryWindow: prefix > current");
    const std::uint64_t fromCurrent = std::min(prefix, kLzWindowBytes);
    const std::uint64_t fromPrevious = std::min<std::uint64_t>(previous.size(), kLzWindowBytes - fromCurrent);
    std::vector<std::uint8_t> window;
    window.reserve(fromPrevious + fromCurrent);
    window.insert(window.end(), previous.end() - static_cast<std::ptrdiff_t>(fromPrevious), previous.end());
    window.insert(window.end(), current.begin() + static_cast<std::ptrdiff_t>(prefix - fromCurrent),
                  current.begin() + static_cast<std::ptrdiff_t>(prefix));
    return window;
}

// ---- decoder ---------------------------------------------------------------

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

[[gnu::noinline]] std::uint64_t readVarintSlow(const std::uint8_t*& p, const std::uint8_t* end) {
    return decodeVarint(
        [&]() -> std::uint8_t {
            if (p == end) fail(kTruncatedStreamMessage);
            return *p++;
        },
        kVarintOverflowMessage, kVarintNonCanonicalMessage);
}

// readVarint's rules and messages on a raw pointer. Values of up to three
// bytes (every length and distance the encoders write) are read inline when
// the stream has room; anything else, including every error, takes the
// general reader from the same position.
inline std::uint64_t readVarintAt(const std::uint8_t*& p, const std::uint8_t* end) {
    if (end - p >= 3) {
        const std::uint64_t b0 = p[0];
        if (b0 < 0x80) {
            p += 1;
            return b0;
        }
        const std::uint64_t b1 = p[1];
        if (b1 < 0x80) {
            if (b1 != 0) {
                p += 2;
                return (b0 & 0x7F) | (b1 << 7);
            }
        } else {
            const std::uint64_t b2 = p[2];
            if (b2 < 0x80 && b2 != 0) {
                p += 3;
                return (b0 & 0x7F) | ((b1 & 0x7F) << 7) | (b2 << 14);
            }
        }
    }
    return readVarintSlow(p, end);
}

// Copies length bytes from distance bytes back, inside the output, one byte
// at a time in effect (the source may overlap the bytes being written).
// Writes up to 15 bytes past the end: the output carries that slack.
inline void copyWithinOutput(std::uint8_t* op, std::uint64_t distance, std::uint64_t length) noexcept {
    const std::uint8_t* src = op - distance;
    std::uint8_t* const end = op + length;
    if (distance >= 16) {
        do {
            std::memcpy(op, src, 16);
            op += 16;
            src += 16;
        } while (op < end);
    } else if (distance == 1) {
        std::memset(op, *src, length);
    } else {
        // Lay down 16 bytes of the period, then copy from a multiple of the
        // period at least 16 back, which repeats the same bytes. From 8 on,
        // two 8-byte steps each read only bytes already written.
        if (distance >= 8) {
            std::memcpy(op, src, 8);
            std::memcpy(op + 8, src + 8, 8);
        } else {
            for (unsigned k = 0; k < 16; ++k) op[k] = src[k];
        }
        const std::uint64_t stride = distance * ((16 + distance - 1) / distance);
        src = op + 16 - stride;
        op += 16;
        while (op < end) {
            std::memcpy(op, src, 16);
            op += 16;
            src += 16;
        }
    }
}

}  // namespace

std::vector<std::uint8_t> decodeDictionaryDelta(std::span<const std::uint8_t> stream,
                                                std::uint64_t decodedSize,
                                                std::span<const std::uint8_t> window, const Tick& tick) {
    const std::uint64_t usableWindow = std::min<std::uint64_t>(window.size(), kLzWindowBytes);
    const std::uint8_t* const windowEnd = window.data() + window.size();
    std::vector<std::uint8_t> output;
    if (decodedSize > kLzMaxDecodedBytes) fail(kLzBadLengthMessage);
    output.resize(decodedSize + kDecodeSlackBytes);

    std::uint8_t* const base = output.data();
    std::uint8_t* op = base;
    std::uint8_t* const outEnd = base + decodedSize;
    const std::uint8_t* ip = stream.data();
    const std::uint8_t* const inEnd = ip + stream.size();
    const bool ticking = static_cast<bool>(tick);

    while (op != outEnd) {
        if (ticking) tick();
        const std::uint64_t token = readVarintAt(ip, inEnd);
        const std::uint64_t length = token >> 1;
        if (token < 2 || length > static_cast<std::uint64_t>(outEnd - op)) fail(kLzBadLengthMessage);
        if (token & 1) {
            const std::uint64_t distance = readVarintAt(ip, inEnd);
            const std::uint64_t produced = static_cast<std::uint64_t>(op - base);
            if (distance < 1 || distance > kLzMaxDistance || distance > produced + usableWindow)
                fail(kLzBadDistanceMessage);
            std::uint64_t left = length;
            while (left != 0) {
                // One tick before every 64 KiB of the copy, the first included.
                const std::uint64_t piece = ticking ? std::min(left, kLongTickInterval) : left;
                if (ticking) tick();
                std::uint64_t rest = piece;
                const std::uint64_t done = static_cast<std::uint64_t>(op - base);
                if (distance > done) {
                    // The source starts in the window; what lies there does
                    // not overlap the output and is copied whole.
                    const std::uint64_t back = distance - done;
                    const std::uint64_t fromWindow = std::min(rest, back);
                    const std::uint8_t* from = windowEnd - back;
                    if (back - fromWindow >= 16) {
                        // 16-byte steps: they read at most 15 bytes past the
                        // run, still inside the window, and write into bytes
                        // that the rest of the copy or the slack takes.
                        for (std::uint64_t k = 0; k < fromWindow; k += 16) std::memcpy(op + k, from + k, 16);
                    } else {
                        std::memcpy(op, from, fromWindow);
                    }
                    op += fromWindow;
                    rest -= fromWindow;
                }
                if (rest != 0) {
                    copyWithinOutput(op, distance, rest);
                    op += rest;
                }
                left -= piece;
            }
        } else {
            if (static_cast<std::uint64_t>(inEnd - ip) < length) fail(kTruncatedStreamMessage);
            // Short runs (most of them) as two fixed 16-byte copies into the
            // slack; the stream must have the 32 bytes to read.
            if (length <= 32 && inEnd - ip >= 32) {
                std::memcpy(op, ip, 16);
                std::memcpy(op + 16, ip + 16, 16);
            } else {
                std::memcpy(op, ip, length);
            }
            op += length;
            ip += length;
        }
    }
    if (ip != inEnd) fail(kTrailingStreamDataMessage);
    output.resize(decodedSize);
    return output;
}

}  // namespace oxa::advanced

// The literal model of the LZ token encoders (see lz_reference_model.h).
#include "lz_reference_model.h"

#include <algorithm>

namespace oxa::test {
namespace {

// Farthest a match may reach back, and the most reference bytes kept: 2^24.
constexpr std::uint64_t kWindow = 16777216;

// Xor-shift and multiply, then keep the low 18 bits, so every index falls inside the 2^18 buckets
// of both tables.
std::uint64_t modelBucket(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h & 0x3FFFF;
}

// Counts the bytes modelVarint writes: 127 gives 1, 300 gives 2, 16384 gives 3.
unsigned modelVarintLength(std::uint64_t v) {
    unsigned n = 1;
    while (v >= 128) {
        v /= 128;
        ++n;
    }
    return n;
}

// Seven bits per byte, lowest group first, with 128 added to every byte but the last: 300 gives
// 172 (44 + 128), then 2.
void modelVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 128) {
        out.push_back(static_cast<std::uint8_t>(v % 128 + 128));
        v /= 128;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads bytes p to p + 7 as a little-endian value, byte p lowest; p + 8 must not pass the end.
template <class ByteAt>
std::uint64_t modelLoad(ByteAt&& byteAt, std::uint64_t p) {
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v * 256 + byteAt(p + k);
    return v;
}

}  // namespace

// Greedy parse of data against the reference tail. Positions index that tail followed by data, so
// distances may reach into the reference, which is never itself tokenized.
ModelTokens modelReferenceLz(const std::vector<std::uint8_t>& data,
                             const std::vector<std::uint8_t>& reference) {
    const std::uint64_t c = std::min<std::uint64_t>(reference.size(), kWindow);
    std::vector<std::uint8_t> b(reference.end() - static_cast<long>(c), reference.end());
    b.insert(b.end(), data.begin(), data.end());
    const std::uint64_t size = b.size();
    auto byteAt = [&](std::uint64_t p) { return b[p]; };
    // Four positions per bucket, newest first, stored as position + 1 so that 0 marks an empty
    // slot.
    std::vector<std::array<std::uint64_t, 4>> table(std::size_t{1} << 18);
    auto insert = [&](std::uint64_t i) {
        auto& bucket = table[modelBucket(modelLoad(byteAt, i))];
        bucket = {i + 1, bucket[0], bucket[1], bucket[2]};
    };
    // The last reference positions may load bytes of data; those without 8 bytes left are skipped.
    for (std::uint64_t i = 0; i < c; ++i)
        if (i + 8 <= size) insert(i);

    ModelTokens out;
    std::uint64_t i = c;
    // a is the first byte not yet written, either as a literal or inside a match.
    std::uint64_t a = c;
    while (i < size) {
        std::uint64_t bestLength = 0;
        std::uint64_t bestJ = 0;
        if (i + 8 <= size) {
            for (std::uint64_t e : table[modelBucket(modelLoad(byteAt, i))]) {
                if (e == 0) continue;
                const std::uint64_t j = e - 1;
                // One bucket can hold other contents, so the 8 bytes are compared before
                // extending; the extension may run past i into bytes it is copying.
                if (!(j < i && i - j <= kWindow)) continue;
                if (!std::equal(b.begin() + static_cast<long>(j), b.begin() + static_cast<long>(j + 8),
                                b.begin() + static_cast<long>(i)))
                    continue;
                std::uint64_t length = 8;
                while (i + length < size && b[j + length] == b[i + length]) ++length;
                // The strict comparison keeps the newest of equally long candidates.
                if (length > bestLength) {
                    bestLength = length;
                    bestJ = j;
                }
            }
        }
        // A match is taken only if both varints plus 2 cost less than its length: length 8 at
        // distance 100 costs 1 + 1 + 2 = 4.
        if (bestLength >= 8 &&
            modelVarintLength(2 * bestLength + 1) + modelVarintLength(i - bestJ) + 2 < bestLength) {
            if (a < i) {
                modelVarint(out.tokens, 2 * (i - a));
                out.tokens.insert(out.tokens.end(), b.begin() + static_cast<long>(a),
                                  b.begin() + static_cast<long>(i));
            }
            modelVarint(out.tokens, 2 * bestLength + 1);
            modelVarint(out.tokens, i - bestJ);
            out.matchedBytes += bestLength;
            for (std::uint64_t p = i; p < i + bestLength; ++p)
                if (p + 8 <= size) insert(p);
            i += bestLength;
            a = i;
        } else {
            // Inserted after its own search, so a position never matches itself.
            if (i + 8 <= size) insert(i);
            i += 1;
        }
    }
    if (a < size) {
        modelVarint(out.tokens, 2 * (size - a));
        out.tokens.insert(out.tokens.end(), b.begin() + static_cast<long>(a), b.end());
    }
    return out;
}

ModelDictionary::ModelDictionary() : buckets_(std::size_t{1} << 18) {}

// Positions are global: history_ holds every earlier call's data and P is its size, while fill_
// (at most kWindow) bounds how far back a source may lie.
ModelTokens ModelDictionary::encode(const std::vector<std::uint8_t>& data, bool lazy, unsigned step) {
    const std::uint64_t P = history_.size();
    const std::uint64_t n = data.size();
    auto byteAt = [&](std::uint64_t p) { return p < P ? history_[p] : data[p - P]; };
    auto insert = [&](std::uint64_t p) {
        const std::uint64_t content = modelLoad(byteAt, p);
        auto& bucket = buckets_[modelBucket(content)];
        // Skips a repeat of the bucket's newest position, as when the lazy step and the match loop
        // both insert i.
        if (bucket[0].q == p + 1) return;
        bucket = {Entry{content, p + 1}, bucket[0], bucket[1], bucket[2]};
    };
    struct Found {
        std::uint64_t length = 0;
        std::uint64_t j = 0;
    };
    // The stored 8-byte content replaces a byte compare, so a match starts at length 8; j + fill_
    // >= P keeps the source inside the reachable history.
    auto search = [&](std::uint64_t i) {
        Found best;
        const std::uint64_t here = modelLoad(byteAt, P + i);
        for (const Entry& e : buckets_[modelBucket(here)]) {
            if (e.q == 0 || e.content != here) continue;
            const std::uint64_t j = e.q - 1;
            if (!(j < P + i && P + i - j <= kWindow && j + fill_ >= P)) continue;
            std::uint64_t length = 8;
            while (i + length < n && byteAt(j + length) == data[i + length]) ++length;
            if (length > best.length) best = Found{length, j};
        }
        return best;
    };

    // Up to the last 7 history positions could not be loaded before; they are added once the new
    // data completes their 8 bytes (k + n >= 8).
    for (std::uint64_t k = std::min<std::uint64_t>(fill_, 7); k >= 1; --k)
        if (k + n >= 8) insert(P - k);

    ModelTokens out;
    std::uint64_t i = 0;
    std::uint64_t r = 0;
    while (i < n) {
        const Found found = i + 8 <= n ? search(i) : Found{};
        const std::uint64_t u = found.length;
        if (u < 8) {
            if (i + 8 <= n) insert(P + i);
            // With step above 1 the skipped positions go unhashed; the min keeps i at or below n.
            i += std::min<std::uint64_t>(step, n - i);
            continue;
        }
        // If position i + 1 matches more than one byte longer, byte i stays a literal; i + 9 <= n
        // gives that search its 8 bytes.
        if (lazy && i + 9 <= n) {
            insert(P + i);
            if (search(i + 1).length > u + 1) {
                i += 1;
                continue;
            }
        }
        if (r < i) {
            modelVarint(out.tokens, 2 * (i - r));
            out.tokens.insert(out.tokens.end(), data.begin() + static_cast<long>(r),
                              data.begin() + static_cast<long>(i));
        }
        modelVarint(out.tokens, 2 * u + 1);
        modelVarint(out.tokens, P + i - found.j);
        out.matchedBytes += u;
        for (std::uint64_t p = i; p < i + u; p += step)
            if (p + 8 <= n) insert(P + p);
        i += u;
        r = i;
    }
    if (r < n) {
        modelVarint(out.tokens, 2 * (n - r));
        out.tokens.insert(out.tokens.end(), data.begin() + static_cast<long>(r), data.end());
    }
    history_.insert(history_.end(), data.begin(), data.end());
    // Appended data extends the reachable history, capped at kWindow.
    fill_ = std::min(fill_ + n, kWindow);
    return out;
}

}  // namespace oxa::test

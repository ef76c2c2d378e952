// Filters 7, 13 and 16, encoder and decoder side by side. The decoders check
// every token length against the bytes still to be written before they copy,
// so no output grows beyond n and no stream field sizes an allocation.
#include "codecs/filters/run_period_filters.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/encoding.h"
#include "codecs/lz_dictionary.h"

namespace oxa::advanced {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Ticks of the long loops: every kTickStride bytes, and every
// kTextNumberTickStride positions of the digit search of filter 13.
constexpr std::uint64_t kTickStride = 65536;
constexpr std::uint64_t kTextNumberTickStride = 4096;
// A number token of filter 13 must be this many bytes shorter than its
// digits (beyond its two varints) to replace them.
constexpr std::size_t kTextNumberTokenSlack = 2;
// Decimal digits of the largest u64.
constexpr std::size_t kMaxDecimalDigits = 20;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

inline bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Appends the literal token for in[from..to) when it is not empty.
void appendLiteral(Bytes& out, std::span<const std::uint8_t> input, std::size_t from, std::size_t to) {
    if (from < to) appendLiteralToken(out, input.data() + from, to - from);
}

// Reads the next token head of filters 13 and 16 and returns its len: T <= 1,
// or a len above the bytes still to be written, raises lengthMessage.
std::uint64_t readTokenHead(Cursor& cursor, std::uint64_t bytesLeft, const char* lengthMessage,
                            bool& isToken) {
    const std::uint64_t head = readVarint(cursor);
    const std::uint64_t len = head >> 1;
    if (head <= 1 || len > bytesLeft) fail(lengthMessage);
    isToken = (head & 1) != 0;
    return len;
}

// Appends the len literal bytes that follow a literal token head.
void copyLiteral(Cursor& cursor, std::uint64_t len, Bytes& out) {
    const std::uint8_t* bytes = takeBytes(cursor, len);
    out.insert(out.end(), bytes, bytes + len);
}

}  // namespace

// ---- filter 7: period plus corrections --------------------------------------

std::vector<std::uint8_t> encodePeriod(std::span<const std::uint8_t> input, const FilterTick& tick) {
    const std::size_t n = input.size();
    Bytes out;
    if (n == 0) return out;

    const std::size_t probe = std::min(n, kPeriodProbeBytes);
    std::size_t period = 1;
    std::uint64_t bestCost = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t p = 1; p <= std::min(probe, kMaxPeriod); ++p) {
        std::uint64_t mismatches = 0;
        for (std::size_t j = p, phase = 0; j < probe; ++j) {
            mismatches += input[j] != input[phase];
            if (++phase == p) phase = 0;
        }
        const std::uint64_t cost = kPeriodCorrectionCost * mismatches + p;
        if (cost < bestCost) {
            bestCost = cost;
            period = p;
        }
    }

    std::uint64_t corrections = 0;
    for (std::size_t j = period, phase = 0; j < n; ++j) {
        if (j % kTickStride == 0) callTick(tick);
        corrections += input[j] != input[phase];
        if (++phase == period) phase = 0;
    }

    out.reserve(1 + period + kMaxVarintBytes + 2 * corrections);
    out.push_back(static_cast<std::uint8_t>(period));
    out.insert(out.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(period));
    appendVarint(out, corrections);
    std::size_t next = period;  // the position a gap of 0 names
    for (std::size_t j = period, phase = 0; j < n; ++j) {
        if (input[j] != input[phase]) {
            appendVarint(out, j - next);
            out.push_back(input[j]);
            next = j + 1;
        }
        if (++phase == period) phase = 0;
    }
    return out;
}

std::vector<std::uint8_t> decodePeriod(const std::vector<std::uint8_t>& stream, std::uint64_t n) {
    checkFilterOutputSize(n);
    Cursor cursor(stream);
    const std::size_t period = readByte(cursor);
    if (period == 0 || period > kMaxPeriod || period > n) fail(kPeriodMessage);
    const std::uint8_t* base = takeBytes(cursor, period);
    const std::uint64_t corrections = readVarint(cursor);
    if (corrections > n - period) fail(kPeriodCorrectionCountMessage);

    Bytes out(static_cast<std::size_t>(n));
    std::memcpy(out.data(), base, period);
    // Doubling copies: each round repeats the whole periods written so far.
    for (std::size_t filled = period; filled < out.size();) {
        const std::size_t chunk = std::min(filled, out.size() - filled);
        std::memcpy(out.data() + filled, out.data(), chunk);
        filled += chunk;
    }

    std::uint64_t next = period;  // the position a gap of 0 names
    for (std::uint64_t k = 0; k < corrections; ++k) {
        const std::uint64_t gap = readVarint(cursor);
        if (next >= n || gap >= n - next) fail(kPeriodCorrectionMessage);
        const std::uint64_t position = next + gap;
        out[static_cast<std::size_t>(position)] = readByte(cursor);
        next = position + 1;
    }
    expectCursorEnd(cursor);
    return out;
}

// ---- filter 13: numbers in text ------------------------------------------------

std::vector<std::uint8_t> encodeTextNumbers(std::span<const std::uint8_t> input, const FilterTick& tick) {
    const std::size_t n = input.size();
    Bytes out;
    out.reserve(n + 32);
    std::size_t lit = 0;  // start of the pending literal
    std::uint64_t prev = 0;
    std::size_t i = 0;
    while (i < n) {
        if (i % kTextNumberTickStride == 0) callTick(tick);
        if (!isDigit(input[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        std::uint64_t value = 0;
        bool fits = true;
        for (; j < n && isDigit(input[j]);) {
            const unsigned digit = input[j] - '0';
            if (fits && value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
            if (fits) value = value * 10 + digit;
            ++j;
            if ((j + 1) % kTickStride == 0) callTick(tick);
        }
        const std::size_t len = j - i;
        if (fits && len >= kMinTextNumberDigits) {
            const std::uint64_t head = 2 * static_cast<std::uint64_t>(len) + 1;
            const std::uint64_t code = zigzag(value - prev);
            if (varintLength(head) + varintLength(code) + kTextNumberTokenSlack < len) {
                appendLiteral(out, input, lit, i);
                appendVarint(out, head);
                appendVarint(out, code);
                prev = value;
                lit = j;
            }
        }
        i = j;
    }
    appendLiteral(out, input, lit, n);
    return out;
}

std::vector<std::uint8_t> decodeTextNumbers(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                            const FilterTick& tick) {
    checkFilterOutputSize(n);
    Cursor cursor(stream);
    Bytes out;
    out.reserve(static_cast<std::size_t>(n));
    std::uint64_t prev = 0;
    std::uint64_t nextTick = 0;  // tick at the start, then every kTickStride output bytes
    while (out.size() < n) {
        if (out.size() >= nextTick) {
            callTick(tick);
            nextTick = out.size() + kTickStride;
        }
        bool isNumber = false;
        const std::uint64_t len = readTokenHead(cursor, n - out.size(), kTextNumberLengthMessage, isNumber);
        if (!isNumber) {
            copyLiteral(cursor, len, out);
            continue;
        }
        prev += unzigzag(readVarint(cursor));
        char digits[kMaxDecimalDigits];
        std::size_t count = 0;
        std::uint64_t rest = prev;
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (count > len) fail(kTextNumberWidthMessage);
        out.insert(out.end(), static_cast<std::size_t>(len) - count, static_cast<std::uint8_t>('0'));
        while (count > 0) out.push_back(static_cast<std::uint8_t>(digits[--count]));
    }
    expectCursorEnd(cursor);
    return out;
}

// ---- filter 16: runs of equal bytes ---------------------------------------------

std::vector<std::uint8_t> encodeRunLengths(std::span<const std::uint8_t> input, const FilterTick& tick) {
    const std::size_t n = input.size();
    Bytes out;
    out.reserve(n + n / 64 + 16);
    std::size_t lit = 0;
    std::size_t pos = 0;
    while (pos < n) {
        if (pos % kTickStride == 0) callTick(tick);
        const std::uint8_t b = input[pos];
        std::size_t run = 1;
        if (n - pos >= 2) {
            while (pos + run < n && input[pos + run] == b) {
                ++run;
                if (run % kTickStride == 0) callTick(tick);
            }
        }
        if (run >= kMinRunBytes) {
            appendLiteral(out, input, lit, pos);
            appendVarint(out, 2 * static_cast<std::uint64_t>(run) + 1);
            out.push_back(b);
            lit = pos + run;
        }
        pos += run;
    }
    appendLiteral(out, input, lit, n);
    return out;
}

std::vector<std::uint8_t> decodeRunLengths(const std::vector<std::uint8_t>& stream, std::uint64_t n,
                                           const FilterTick& tick) {
    checkFilterOutputSize(n);
    Cursor cursor(stream);
    Bytes out;
    out.reserve(static_cast<std::size_t>(n));
    std::uint64_t nextTick = 0;  // tick at the start, then every kTickStride output bytes
    while (out.size() < n) {
        if (out.size() >= nextTick) {
            callTick(tick);
            nextTick = out.size() + kTickStride;
        }
        bool isRun = false;
        const std::uint64_t len = readTokenHead(cursor, n - out.size(), kRunLengthMessage, isRun);
        if (isRun) {
            out.insert(out.end(), static_cast<std::size_t>(len), readByte(cursor));
        } else {
            copyLiteral(cursor, len, out);
        }
    }
    expectCursorEnd(cursor);
    return out;
}

}  // namespace oxa::advanced

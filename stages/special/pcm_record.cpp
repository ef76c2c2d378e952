// PCM audio records: polynomial prediction, zigzag mapping, Rice partitions
// and the record layout around them.
#include "stages/special/pcm_record.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>

#include "stages/special/channel_packer.h"

namespace oxa::special::impl {

namespace {

// What the writer produces stays within what the reader takes: a channel's
// Rice stream (every partition at most verbatim) fits a channel block, and
// all channels of a record fit the decode budget.
constexpr std::uint64_t kMaxRiceStreamBytes =
    kMaxPcmRecordBytes +
    kRicePartitionHeadBytes * ((kMaxPcmRecordBytes + kRicePartitionResiduals - 1) / kRicePartitionResiduals);
static_assert(kMaxRiceStreamBytes <= kMaxChannelBytes);
static_assert(kMaxPcmRecordBytes + kMaxPcmChannels * (kMaxRiceStreamBytes - kMaxPcmRecordBytes) <=
              kPcmDecodeBudgetBytes);
static_assert(kPcmDecodeBudgetBytes <= kMaxChannelBufferBytes);

constexpr char kWordWidthMessage[] = "Spezialstufe: Wortbreite";
constexpr char kRiceCostMessage[] = "PCM: Rice-Kostenrechnung";
constexpr char kRecordLayoutMessage[] = "PCM: Recordlayout";
constexpr char kRecordHeadMessage[] = "PCM: Recordkopf";
constexpr char kPredictorMessage[] = "PCM: Praediktor";
constexpr char kRiceStreamLimitMessage[] = "PCM: Rice-Stromlimit";
constexpr char kPartitionHeadMessage[] = "PCM: Rice-Partitionskopf";
constexpr char kQuotientMessage[] = "PCM: Rice-Quotient";
constexpr char kBitsTruncatedMessage[] = "PCM: Bitstrom abgeschnitten";
constexpr char kValueRangeMessage[] = "PCM: Rice-Wertebereich";
constexpr char kRestBytesMessage[] = "PCM: Restbytes";
constexpr char kPaddingBitsMessage[] = "PCM: Paddingbits";

// bits (8, 16, 24, 32) -> mask; other widths: kWordWidthMessage.
std::uint64_t maskOfBits(unsigned bits) {
    if (bits % 8 != 0) throw std::runtime_error(kWordWidthMessage);
    return sampleMask(bits / 8);
}

// Residual r (bits wide) -> 2s for s >= 0, -2s - 1 for s < 0, s = r as a
// bits-wide two's complement number.
inline std::uint64_t zigzag(std::uint64_t r, unsigned bits, std::uint64_t mask) {
    const std::uint64_t negative = 0 - ((r >> (bits - 1)) & 1);
    return ((r << 1) ^ negative) & mask;
}

// The inverse: w even -> w / 2, odd -> -(w + 1) / 2, modulo 2^bits.
inline std::uint64_t unzigzag(std::uint64_t w, std::uint64_t mask) {
    return ((w >> 1) ^ (0 - (w & 1))) & mask;
}

inline std::uint64_t ceilBytes(std::uint64_t bitCount) { return bitCount / 8 + (bitCount % 8 != 0); }

// Cost in bits of n residuals with Rice parameter k < bits.
template <class Value>
inline std::uint64_t riceCost(const Value* w, std::uint64_t n, unsigned k) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < n; ++i) sum += w[i] >> k;
    return sum + n * (k + 1);
}

struct RiceChoice {
    unsigned parameter;  // bits: verbatim
    std::uint64_t costBits;
};

// The cheapest parameter of one partition: verbatim first, then k = 0, 1, ...
// where only a strictly lower cost wins. The cost in k is convex (each
// residual's (w >> k) - (w >> (k + 1)) falls with k), so the leftmost minimum
// is found by walking from a guess instead of summing every k. The caller
// has summed w >> first, w >> (first + 1) and w >> (first + 2) already; the
// walk starts in the middle of them.
template <class Value>
RiceChoice chooseRiceParameterNear(const Value* w, std::uint64_t n, unsigned bits, unsigned first,
                                   const std::array<std::uint64_t, 3>& shiftedSums) {
    constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    std::array<std::uint64_t, kMaxBitWriterBits> costs;
    costs.fill(kUnknown);
    for (unsigned i = 0; i < 3 && first + i < bits; ++i)
        costs[first + i] = shiftedSums[i] + n * (first + i + 1);
    const auto cost = [&](unsigned k) {
        if (costs[k] == kUnknown) costs[k] = riceCost(w, n, k);
        return costs[k];
    };

    unsigned k = std::min(first + 1, bits - 1);
    std::uint64_t best = cost(k);
    bool movedLeft = false;
    while (k > 0 && cost(k - 1) <= best) {
        --k;
        best = costs[k];
        movedLeft = true;
    }
    if (!movedLeft) {
        while (k + 1 < bits && cost(k + 1) < best) {
            ++k;
            best = costs[k];
        }
    }
    const std::uint64_t verbatim = std::uint64_t{bits} * n;
    if (best < verbatim) return {k, best};
    return {bits, verbatim};
}

// The first of the three parameters summed in one pass: one below the
// estimate floor(log2(mean)), or 0.
inline unsigned firstGuess(std::uint64_t sum, std::uint64_t n, unsigned bits) {
    const std::uint64_t mean = sum / n;
    if (mean == 0) return 0;
    const unsigned estimate = std::min<unsigned>(bits - 1, static_cast<unsigned>(std::bit_width(mean)) - 1);
    return estimate == 0 ? 0 : estimate - 1;
}

template <class Value>
RiceChoice chooseRiceParameter(const Value* w, std::uint64_t n, unsigned bits, std::uint64_t sum) {
    const unsigned first = firstGuess(sum, n, bits);
    std::array<std::uint64_t, 3> sums{};
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t v = w[i];
        sums[0] += v >> first;
        sums[1] += v >> (first + 1);
        sums[2] += v >> (first + 2);
    }
    return chooseRiceParameterNear(w, n, bits, first, sums);
}

void appendU32(std::vector<std::uint8_t>& out, std::uint64_t value) { appendLE(out, value, 4); }

inline std::uint64_t loadSample(const std::uint8_t* p, unsigned bytes, bool bigEndian) {
    std::uint64_t value = 0;
    if (bigEndian) {
        for (unsigned i = 0; i < bytes; ++i) value = (value << 8) | p[i];
        return value;
    }
    return loadLE(p, bytes);
}

// The order (0..4) whose Rice stream is shortest, the lower one on a tie.
// The residual of order o is the o-th difference of the samples (zeros before
// the record), which is x minus the order's polynomial prediction. Lengths
// come from the partition costs, so nothing is written here.
unsigned chooseOrder(const std::vector<std::uint64_t>& samples, unsigned bits, std::uint64_t mask,
                     const advanced::Tick& tick) {
    constexpr unsigned kOrders = kMaxPcmOrder + 1;
    std::array<std::uint64_t, kOrders> streamBytes{};
    // Samples are at most 32 bits wide; 32-bit buffers halve the traffic.
    // The last difference of each order in the partition before (one more
    // slot for the unused differences of order 5).
    std::array<std::uint32_t, kOrders + 1> previous{};
    // Per order the first of the three parameters summed together: one below
    // the parameter of the partition before.
    std::array<unsigned, kOrders> guesses;
    guesses.fill(bits / 4);
    // Slot 0 holds that last difference, slots 1..n the partition's.
    const std::uint32_t mask32 = static_cast<std::uint32_t>(mask);
    std::vector<std::uint32_t> level(kRicePartitionResiduals + 1), next(kRicePartitionResiduals + 1);
    std::vector<std::uint32_t> mapped(kRicePartitionResiduals);
    const std::uint64_t total = samples.size();
    for (std::uint64_t start = 0; start < total; start += kRicePartitionResiduals) {
        if (start % kPcmTickSamples == 0) advanced::callTick(tick);
        const std::uint64_t n = std::min(kRicePartitionResiduals, total - start);
        level[0] = previous[0];
        for (std::uint64_t j = 0; j < n; ++j) level[j + 1] = static_cast<std::uint32_t>(samples[start + j]);
        for (unsigned order = 0; order < kOrders; ++order) {
            // One pass: the mapped residuals, their sums shifted around the
            // guess (this order's parameter in the partition before) and the
            // next order's differences.
            const unsigned first = guesses[order];
            std::array<std::uint64_t, 3> sums{};
            next[0] = previous[order + 1];
            for (std::uint64_t j = 0; j < n; ++j) {
                const std::uint32_t r = level[j + 1];
                const std::uint32_t w = ((r << 1) ^ (0 - ((r >> (bits - 1)) & 1))) & mask32;
                mapped[j] = w;
                sums[0] += w >> first;
                sums[1] += w >> (first + 1);
                sums[2] += w >> (first + 2);
                next[j + 1] = (r - level[j]) & mask32;
            }
            const RiceChoice choice = chooseRiceParameterNear(mapped.data(), n, bits, first, sums);
            streamBytes[order] += kRicePartitionHeadBytes + ceilBytes(choice.costBits);
            // At most bits - 3, so the 32-bit shifts above stay below 32.
            const unsigned middle = std::min(choice.parameter, bits - 2);
            guesses[order] = middle > 0 ? middle - 1 : 0;
            previous[order] = level[n];
            std::swap(level, next);
        }
    }
    unsigned best = 0;
    for (unsigned order = 1; order < kOrders; ++order)
        if (streamBytes[order] < streamBytes[best]) best = order;
    return best;
}

// The mapped residuals of one order over the whole channel.
std::vector<std::uint64_t> mappedResiduals(const std::vector<std::uint64_t>& samples, unsigned order,
                                           unsigned bits, std::uint64_t mask) {
    std::vector<std::uint64_t> residuals(samples);
    for (unsigned pass = 0; pass < order; ++pass) {
        std::uint64_t previous = 0;
        for (std::uint64_t& value : residuals) {
            const std::uint64_t current = value;
            value = (current - previous) & mask;
            previous = current;
        }
    }
    for (std::uint64_t& value : residuals) value = zigzag(value, bits, mask);
    return residuals;
}

// Order byte and channel block of one channel's samples.
std::vector<std::uint8_t> codeChannel(const std::vector<std::uint64_t>& samples, unsigned bits,
                                      std::uint64_t mask, bool intensive, const advanced::Tick& tick) {
    const unsigned order = chooseOrder(samples, bits, mask, tick);
    const std::vector<std::uint8_t> rice =
        encodeRice(mappedResiduals(samples, order, bits, mask), bits, tick);
    std::vector<std::uint8_t> block = packChannel(rice, intensive, tick, false);
    block.insert(block.begin(), static_cast<std::uint8_t>(order));
    return block;
}

// Undoes the order's differences and the zigzag mapping in place: one running
// sum per order level.
template <unsigned Order>
void undoDifferences(std::vector<std::uint64_t>& values, std::uint64_t mask, const advanced::Tick& tick) {
    std::array<std::uint64_t, Order + 1> sums{};
    const std::uint64_t n = values.size();
    for (std::uint64_t start = 0; start < n; start += kPcmTickSamples) {
        advanced::callTick(tick);
        const std::uint64_t end = std::min(n, start + kPcmTickSamples);
        for (std::uint64_t f = start; f < end; ++f) {
            std::uint64_t value = unzigzag(values[f], mask);
            for (unsigned level = 0; level < Order; ++level) {
                sums[level] = (sums[level] + value) & mask;
                value = sums[level];
            }
            values[f] = value;
        }
    }
}

// Writes the frames channel by channel, Width bytes per sample.
template <unsigned Width, bool BigEndian>
void interleaveFrames(std::uint8_t* out, const std::vector<std::vector<std::uint64_t>>& samples,
                      std::uint64_t frames, const advanced::Tick& tick) {
    const std::size_t channels = samples.size();
    for (std::uint64_t start = 0; start < frames; start += kPcmTickSamples) {
        advanced::callTick(tick);
        const std::uint64_t end = std::min(frames, start + kPcmTickSamples);
        for (std::uint64_t f = start; f < end; ++f) {
            for (std::size_t c = 0; c < channels; ++c, out += Width) {
                const std::uint64_t value = samples[c][f];
                for (unsigned i = 0; i < Width; ++i)
                    out[i] = static_cast<std::uint8_t>(value >> (8 * (BigEndian ? Width - 1 - i : i)));
            }
        }
    }
}

void appendBounded(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& part) {
    if (part.size() > kMaxChannelBufferBytes - out.size()) throw std::runtime_error(kBufferLimitMessage);
    out.insert(out.end(), part.begin(), part.end());
}

// Reads bits least significant first from [p, end).
class BitReader {
  public:
    BitReader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

    // Keeps at least 56 bits waiting while bytes are left.
    void refill() {
        if (end_ - p_ >= 8) {
            acc_ |= loadLE(p_, 8) << available_;
            p_ += (63 - available_) >> 3;
            available_ |= 56;
            acc_ &= (std::uint64_t{1} << available_) - 1;
            return;
        }
        while (available_ < 56 && p_ < end_) {
            acc_ |= std::uint64_t{*p_++} << available_;
            available_ += 8;
        }
    }

    // Zero bits up to the next 1 bit, which is consumed too.
    std::uint64_t readUnary(std::uint64_t limit) {
        std::uint64_t zeros = 0;
        for (;;) {
            refill();
            if (acc_ != 0) {
                const unsigned run = static_cast<unsigned>(std::countr_zero(acc_));
                zeros += run;
                if (zeros > limit) throw std::runtime_error(kQuotientMessage);
                acc_ >>= run;
                acc_ >>= 1;
                available_ -= run + 1;
                return zeros;
            }
            zeros += available_;
            available_ = 0;
            if (zeros > limit) throw std::runtime_error(kQuotientMessage);
            if (p_ == end_) throw std::runtime_error(kBitsTruncatedMessage);
        }
    }

    // One Rice value with parameter k < 32 (limit = mask >> k); the whole
    // code is taken at once when it lies in the waiting bits.
    std::uint64_t readRice(unsigned k, std::uint64_t limit) {
        if (available_ < 33) refill();
        if (acc_ != 0) {
            const unsigned run = static_cast<unsigned>(std::countr_zero(acc_));
            const unsigned used = run + 1 + k;
            if (used <= available_ && run <= limit) {
                const std::uint64_t low = (acc_ >> (run + 1)) & ((std::uint64_t{1} << k) - 1);
                acc_ >>= used - 1;
                acc_ >>= 1;
                available_ -= used;
                return (std::uint64_t{run} << k) | low;
            }
        }
        const std::uint64_t q = readUnary(limit);
        return (q << k) | read(k);
    }

    // count <= 32 bits as a value.
    std::uint64_t read(unsigned count) {
        if (available_ < count) {
            refill();
            if (available_ < count) throw std::runtime_error(kBitsTruncatedMessage);
        }
        const std::uint64_t value = acc_ & ((std::uint64_t{1} << count) - 1);
        acc_ >>= count;
        available_ -= count;
        return value;
    }

    std::uint64_t unreadBits() const { return available_ + 8 * static_cast<std::uint64_t>(end_ - p_); }
    // Only valid once every unread bit is waiting (unreadBits() <= 56).
    bool unreadBitsAreZero() {
        refill();
        return acc_ == 0;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t acc_ = 0;  // bits above available_ are 0
    unsigned available_ = 0;
};

}  // namespace

std::uint64_t sampleMask(unsigned bytesPerSample) {
    if (bytesPerSample < 1 || bytesPerSample > kMaxPcmBytesPerSample)
        throw std::runtime_error(kWordWidthMessage);
    return (std::uint64_t{1} << (8 * bytesPerSample)) - 1;
}

std::vector<std::uint8_t> encodeRice(const std::vector<std::uint64_t>& residuals, unsigned bits,
                                     const advanced::Tick& tick) {
    const std::uint64_t mask = maskOfBits(bits);
    std::vector<std::uint8_t> out;
    const std::uint64_t total = residuals.size();
    const std::uint64_t partitions = (total + kRicePartitionResiduals - 1) / kRicePartitionResiduals;
    out.reserve(partitions * kRicePartitionHeadBytes + ceilBytes(std::uint64_t{bits} * total));
    for (std::uint64_t start = 0; start < total; start += kRicePartitionResiduals) {
        if (start % kPcmTickSamples == 0) advanced::callTick(tick);
        const std::uint64_t n = std::min(kRicePartitionResiduals, total - start);
        const std::uint64_t* w = residuals.data() + start;
        std::uint64_t sum = 0, all = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            sum += w[i];
            all |= w[i];
        }
        // The reader refuses any value above the mask.
        if (all > mask) throw std::runtime_error(kValueRangeMessage);
        const RiceChoice choice = chooseRiceParameter(w, n, bits, sum);
        out.push_back(static_cast<std::uint8_t>(choice.parameter));
        const std::size_t lengthAt = out.size();
        appendU32(out, 0);
        const std::size_t bitsAt = out.size();
        BitWriter writer(out);
        // Codes are gathered into 32-bit words before they go to the writer;
        // the bit order is the same.
        std::uint64_t gathered = 0;
        unsigned gatheredBits = 0;
        const auto emit = [&](std::uint64_t value, unsigned count) {
            gathered |= value << gatheredBits;
            gatheredBits += count;
            if (gatheredBits >= kMaxBitWriterBits) {
                writer.put(gathered, kMaxBitWriterBits);
                gathered >>= kMaxBitWriterBits;
                gatheredBits -= kMaxBitWriterBits;
            }
        };
        const unsigned k = choice.parameter;
        if (k == bits) {
            for (std::uint64_t i = 0; i < n; ++i) emit(w[i], bits);
        } else {
            const std::uint64_t lowMask = (std::uint64_t{1} << k) - 1;
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint64_t zeros = w[i] >> k;
                // The stop bit and the k low bits follow the zeros.
                const std::uint64_t tail = 1 | ((w[i] & lowMask) << 1);
                if (zeros + k + 1 <= kMaxBitWriterBits) {
                    emit(tail << zeros, static_cast<unsigned>(zeros) + k + 1);
                    continue;
                }
                for (; zeros >= kMaxBitWriterBits; zeros -= kMaxBitWriterBits) emit(0, kMaxBitWriterBits);
                emit(0, static_cast<unsigned>(zeros));
                emit(tail, k + 1);
            }
        }
        writer.put(gathered, gatheredBits);
        writer.finish();
        const std::uint64_t length = out.size() - bitsAt;
        if (length != ceilBytes(choice.costBits)) throw std::runtime_error(kRiceCostMessage);
        storeLE(out.data() + lengthAt, length, 4);
    }
    return out;
}

std::vector<std::uint64_t> decodeRice(const std::vector<std::uint8_t>& stream, std::uint64_t count,
                                      unsigned bits, const advanced::Tick& tick) {
    const std::uint64_t mask = maskOfBits(bits);
    std::vector<std::uint64_t> residuals;
    // Every partition takes at least kRicePartitionHeadBytes + 1 bytes; a
    // count the stream cannot hold fails on its own before this fills up.
    residuals.reserve(
        std::min(count, (stream.size() / (kRicePartitionHeadBytes + 1) + 1) * kRicePartitionResiduals));
    advanced::Cursor cursor(stream);
    std::uint64_t left = count;
    while (left > 0) {
        advanced::callTick(tick);
        const std::uint64_t n = std::min(kRicePartitionResiduals, left);
        if (cursor.remaining() < kRicePartitionHeadBytes) throw std::runtime_error(kTruncatedStreamMessage);
        const unsigned k = readByte(cursor);
        const std::uint64_t length = readLE(cursor, 4);
        const std::uint64_t verbatimLength = ceilBytes(std::uint64_t{bits} * n);
        if (k > bits || length == 0 || length > verbatimLength || (k == bits && length != verbatimLength))
            throw std::runtime_error(kPartitionHeadMessage);
        const std::uint8_t* bytes = takeBytes(cursor, length);
        BitReader reader(bytes, bytes + length);
        if (k == bits) {
            for (std::uint64_t i = 0; i < n; ++i) residuals.push_back(reader.read(bits));
        } else {
            const std::uint64_t quotientLimit = mask >> k;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t w = reader.readRice(k, quotientLimit);
                // q <= mask >> k keeps w within the mask; kept as the
                // reader's own bound on what it hands on.
                if (w > mask) throw std::runtime_error(kValueRangeMessage);
                residuals.push_back(w);
            }
        }
        if (reader.unreadBits() > 7) throw std::runtime_error(kRestBytesMessage);
        if (!reader.unreadBitsAreZero()) throw std::runtime_error(kPaddingBitsMessage);
        left -= n;
    }
    expectCursorEnd(cursor);
    return residuals;
}

std::vector<std::uint8_t> encodePcmRecord(const std::vector<std::uint8_t>& record,
                                          const SpecialRegion& region, bool intensive,
                                          const advanced::Tick& tick) {
    const std::uint64_t bytes = region.bytesPerSample;
    const std::uint64_t channels = region.channels;
    if (record.empty() || record.size() > kMaxPcmRecordBytes || bytes < 1 || bytes > kMaxPcmBytesPerSample ||
        channels < 1 || channels > kMaxPcmChannels || record.size() % (bytes * channels) != 0)
        throw std::runtime_error(kRecordLayoutMessage);
    const unsigned width = static_cast<unsigned>(bytes);
    const unsigned bits = 8 * width;
    const std::uint64_t mask = sampleMask(width);
    const bool bigEndian = region.bigEndian != 0;
    const std::uint64_t frameBytes = bytes * channels;
    const std::uint64_t frames = record.size() / frameBytes;

    if (record.size() + 1 > kMaxChannelBufferBytes) throw std::runtime_error(kBufferLimitMessage);
    std::vector<std::uint8_t> best;
    best.reserve(record.size() + 1);
    best.push_back(0);
    best.insert(best.end(), record.begin(), record.end());

    std::vector<std::vector<std::uint64_t>> samples(channels);
    for (std::uint64_t c = 0; c < channels; ++c) {
        samples[c].resize(frames);
        const std::uint8_t* p = record.data() + c * bytes;
        for (std::uint64_t f = 0; f < frames; ++f, p += frameBytes)
            samples[c][f] = loadSample(p, width, bigEndian);
    }

    // Channel 0 codes the same in both candidates; its block is made once.
    std::vector<std::uint8_t> firstBlock;
    const unsigned candidates = channels == 2 ? 2 : 1;
    for (unsigned stereo = 0; stereo < candidates; ++stereo) {
        std::vector<std::uint8_t> out = {
            kPcmRecordMode, static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(channels),
            static_cast<std::uint8_t>(bigEndian), static_cast<std::uint8_t>(stereo)};
        for (std::uint64_t c = 0; c < channels; ++c) {
            advanced::callTick(tick);
            if (c == 0 && stereo == 1) {
                appendBounded(out, firstBlock);
                continue;
            }
            std::vector<std::uint8_t> block;
            if (stereo == 1) {
                std::vector<std::uint64_t> side(frames);
                for (std::uint64_t f = 0; f < frames; ++f) side[f] = (samples[1][f] - samples[0][f]) & mask;
                block = codeChannel(side, bits, mask, intensive, tick);
            } else {
                block = codeChannel(samples[c], bits, mask, intensive, tick);
            }
            appendBounded(out, block);
            if (c == 0) firstBlock = std::move(block);
        }
        if (out.size() < best.size()) best = std::move(out);
    }
    return best;
}

std::vector<std::uint8_t> decodePcmRecord(advanced::Cursor& cursor, std::uint64_t plainLength,
                                          const advanced::Tick& tick) {
    const unsigned bytes = readByte(cursor);
    const unsigned channels = readByte(cursor);
    const unsigned bigEndian = readByte(cursor);
    const unsigned stereo = readByte(cursor);
    if (bytes < 1 || bytes > kMaxPcmBytesPerSample || channels < 1 || channels > kMaxPcmChannels ||
        bigEndian > 1 || stereo > 1 || (stereo == 1 && channels != 2) ||
        plainLength % (std::uint64_t{bytes} * channels) != 0)
        throw std::runtime_error(kRecordHeadMessage);
    const unsigned bits = 8 * bytes;
    const std::uint64_t mask = sampleMask(bytes);
    const std::uint64_t frameBytes = std::uint64_t{bytes} * channels;
    const std::uint64_t frames = plainLength / frameBytes;
    const std::uint64_t partitions = (frames + kRicePartitionResiduals - 1) / kRicePartitionResiduals;
    const std::uint64_t riceLimit = std::uint64_t{bytes} * frames + kRicePartitionHeadBytes * partitions;

    std::uint64_t budget = kPcmDecodeBudgetBytes;
    std::vector<std::vector<std::uint64_t>> samples(channels);
    for (unsigned c = 0; c < channels; ++c) {
        const unsigned order = readByte(cursor);
        if (order > kMaxPcmOrder) throw std::runtime_error(kPredictorMessage);
        const std::vector<std::uint8_t> rice = unpackChannel(cursor, budget, tick);
        if (rice.size() > riceLimit) throw std::runtime_error(kRiceStreamLimitMessage);
        std::vector<std::uint64_t> values = decodeRice(rice, frames, bits, tick);
        switch (order) {
            case 0:
                undoDifferences<0>(values, mask, tick);
                break;
            case 1:
                undoDifferences<1>(values, mask, tick);
                break;
            case 2:
                undoDifferences<2>(values, mask, tick);
                break;
            case 3:
                undoDifferences<3>(values, mask, tick);
                break;
            default:
                undoDifferences<4>(values, mask, tick);
                break;
        }
        samples[c] = std::move(values);
    }

    if (stereo == 1)
        for (std::uint64_t f = 0; f < frames; ++f) samples[1][f] = (samples[1][f] + samples[0][f]) & mask;
    std::vector<std::uint8_t> plain(plainLength);
    const auto run = [&]<unsigned Width, bool BigEndian>() {
        interleaveFrames<Width, BigEndian>(plain.data(), samples, frames, tick);
    };
    switch (bytes * 2 + bigEndian) {
        case 2:
        case 3:
            run.template operator()<1, false>();
            break;
        case 4:
            run.template operator()<2, false>();
            break;
        case 5:
            run.template operator()<2, true>();
            break;
        case 6:
            run.template operator()<3, false>();
            break;
        case 7:
            run.template operator()<3, true>();
            break;
        case 8:
            run.template operator()<4, false>();
            break;
        default:
            run.template operator()<4, true>();
            break;
    }
    return plain;
}

}  // namespace oxa::special::impl

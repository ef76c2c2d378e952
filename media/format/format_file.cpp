// The scan examines every byte position once, except inside tried ranges,
// which are skipped whole. Four bounds keep hostile files cheap: 8192
// attempts per file, the per-file DEFLATE and JPEG work budgets, and the
// sampling of non-JPEG candidates after eight misses in a row under
// minimumGain.
#include "media/format/format_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <stdexcept>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/message_text.h"
#include "base/records.h"
#include "base/self_check_seam.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_recipe.h"
#include "media/format/format_phase_times.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/format/png_recipe.h"
#include "media/format/wrapper_recipe.h"

namespace oxa::format {

namespace {

// Each thread has its own observer. It stays empty unless setRefusalObserverForTesting sets one.
thread_local detail::RefusalObserver refusalObserver;

constexpr std::uint64_t kTickPositionInterval = 65536;
// The fixed part of a ZIP local header is 30 bytes. The name length sits at offset 26 and the
// extra-field length at offset 28.
constexpr std::size_t kZipLocalHeaderBytes = 30;
constexpr std::uint16_t kZipFlagEncrypted = 0x0001;
constexpr std::uint16_t kZipFlagDescriptor = 0x0008;
constexpr std::uint16_t kZipFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kZipMethodDeflate = 8;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFFu;
constexpr std::uint8_t kZipDescriptorSignature[4] = {0x50, 0x4B, 0x07, 0x08};

std::uint64_t load16(const std::uint8_t* p) { return loadLE(p, 2); }
std::uint64_t load32(const std::uint8_t* p) { return loadLE(p, 4); }

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Only ASCII A..Z are lowercased before the suffix test, so "DATA.DFL" also matches.
bool isRawDeflateName(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return endsWith(lower, ".deflate") || endsWith(lower, ".dfl");
}

// When the span is shorter than the pattern, the result is false and nothing past its end is read.
bool matches(std::span<const std::uint8_t> at, std::initializer_list<std::uint8_t> bytes) {
    if (at.size() < bytes.size()) return false;
    return std::equal(bytes.begin(), bytes.end(), at.begin());
}

// The low nibble must be method 8 and the high nibble a window value of at most 7. The two bytes
// read big-endian must be a multiple of 31. Example: 0x78 0x9C gives 30876 = 31 · 996.
bool isZlibHeader(std::span<const std::uint8_t> at) {
    return at.size() >= 2 && (at[0] & 0x0F) == 8 && (at[0] >> 4) <= 7 &&
           (std::uint32_t{at[0]} * 256 + at[1]) % 31 == 0;
}

// "stream" followed by exactly one line end (LF, CR LF or CR) right before position.
bool followsStreamKeyword(const std::vector<std::uint8_t>& data, std::size_t position) {
    static constexpr char kKeyword[] = "stream";
    constexpr std::size_t kKeywordBytes = 6;
    const auto keywordEndsAt = [&](std::size_t end) {
        return end >= kKeywordBytes &&
               std::memcmp(data.data() + end - kKeywordBytes, kKeyword, kKeywordBytes) == 0;
    };
    // A LF before the position allows either "stream\n" or "stream\r\n". Otherwise the byte before
    // it must be a lone CR.
    if (position >= 1 && data[position - 1] == '\n') {
        if (keywordEndsAt(position - 1)) return true;
        return position >= 2 && data[position - 2] == '\r' && keywordEndsAt(position - 2);
    }
    return position >= 1 && data[position - 1] == '\r' && keywordEndsAt(position - 1);
}

enum class Signature { none, jpeg, png, gzip, zlib, rawDeflate, zip };

struct ScanState {
    // These counters drive the miss sampling in scanFormatRanges. consecutiveMisses counts
    // non-JPEG candidates only.
    std::uint64_t nonJpegCandidates = 0;
    std::uint32_t consecutiveMisses = 0;
    std::uint32_t attempts = 0;
};

struct Attempt {
    // rangeOffset is where the candidate's bytes begin in the data. zipSkipLength is the step
    // taken when a ZIP entry is refused.
    std::uint64_t rangeOffset = 0;
    std::uint64_t zipSkipLength = 0;  // 0: none set
    FormatCandidate candidate;
};

// Tries a ZIP local entry at position; rangeOffset becomes the first DEFLATE byte.
void tryZipEntry(const std::vector<std::uint8_t>& data, std::size_t position, bool intensive,
                 const Tick& tick, FormatScan& result, Attempt& attempt) {
    const std::span<const std::uint8_t> entry(data.data() + position, data.size() - position);
    if (entry.size() < kZipLocalHeaderBytes) throw Unsupported("ZIP: Lokalkopf abgeschnitten");
    // Example: a name of 8 bytes and an extra field of 4 bytes give a 42-byte header.
    const std::uint64_t headerBytes = kZipLocalHeaderBytes + load16(&entry[26]) + load16(&entry[28]);
    if (entry.size() < headerBytes) throw Unsupported("ZIP: Lokalkopflaenge");
    const std::uint64_t flags = load16(&entry[6]);
    const std::uint64_t compressedSize = load32(&entry[18]);
    const std::uint64_t uncompressedSize = load32(&entry[22]);
    // The skip length is recorded before the refusals below, so a refused entry whose header gives
    // a size that fits is passed over whole. With the descriptor flag set, the header sizes are
    // not used.
    if ((flags & kZipFlagDescriptor) == 0 && compressedSize <= entry.size() - headerBytes)
        attempt.zipSkipLength = headerBytes + compressedSize;
    // Encrypted entries and entries with any method other than DEFLATE are refused, along with
    // ZIP64 entries, and they are left as raw bytes.
    if ((flags & (kZipFlagEncrypted | kZipFlagStrongEncryption)) != 0 ||
        load16(&entry[8]) != kZipMethodDeflate)
        throw Unsupported("ZIP: verschluesselt oder nicht DEFLATE; unveraendert");
    if (compressedSize == kZip64Marker || uncompressedSize == kZip64Marker)
        throw Unsupported("ZIP64: unveraendert");

    // The entry counts as a candidate only once its header has passed these checks.
    ++result.candidates;
    const std::span<const std::uint8_t> body = entry.subspan(headerBytes);
    const DeflateAnalysis analysis = analyzeDeflateStream(body, tick);
    // The descriptor holds the CRC, the compressed size and the uncompressed size at 4 bytes each.
    // It is 12 bytes, or 16 when it starts with its optional signature.
    if ((flags & kZipFlagDescriptor) != 0) {
        const std::span<const std::uint8_t> behind = body.subspan(analysis.compressedLength);
        if (behind.size() < 12) throw Unsupported("ZIP: Datendeskriptor fehlt");
        std::size_t at = 0;
        if (std::memcmp(behind.data(), kZipDescriptorSignature, 4) == 0) {
            if (behind.size() < 16) throw Unsupported("ZIP: Deskriptor abgeschnitten");
            at = 4;
        }
        if (load32(&behind[at]) != analysis.crc32 || load32(&behind[at + 4]) != analysis.compressedLength ||
            load32(&behind[at + 8]) != analysis.rawLength)
            throw Unsupported("ZIP: Deskriptor-CRC/Laengen");
    } else if (compressedSize != analysis.compressedLength || uncompressedSize != analysis.rawLength ||
               load32(&entry[14]) != analysis.crc32) {
        throw Unsupported("ZIP: CRC/Laengen stimmen nicht");
    }
    // The range starts at the first DEFLATE byte, so the local header stays in the raw part before
    // it.
    attempt.rangeOffset = position + headerBytes;
    attempt.candidate.kind = FormatPartKind::deflate;
    attempt.candidate.recipe = encodeDeflateRecipe(analysis, tick, intensive);
    attempt.candidate.length = analysis.compressedLength;
}

void appendPart(std::vector<std::uint8_t>& out, FormatPartKind kind, std::uint64_t sourceLength,
                std::span<const std::uint8_t> stored) {
    // The test uses subtraction to check against the buffer limit without overflow. The part is a
    // kind byte, a 4-byte source length, a 4-byte stored length and the stored bytes.
    if (kFormatPartHeadBytes + stored.size() > kMaxFormatBufferBytes - out.size())
        throw Unsupported(kFormatBufferLimitMessage);
    out.push_back(static_cast<std::uint8_t>(kind));
    appendLE(out, sourceLength, 4);
    appendLE(out, stored.size(), 4);
    out.insert(out.end(), stored.begin(), stored.end());
}

// The writer of the format file: parts are appended in order, raw parts
// fill every stretch between recoded ranges.
class FormatFileWriter {
  public:
    explicit FormatFileWriter(const std::vector<std::uint8_t>& data) : data_(data) {
        // The file head is 4 tag bytes, the 8-byte input size and a 4-byte part count. The count
        // is 0 here and finish patches it at offset 12.
        out_ = {'F', 'X', 'A', '1'};
        appendLE(out_, data.size(), 8);
        appendLE(out_, 0, 4);
    }

    // Appends a raw part from the write position up to end; nothing when the
    // write position is already there or beyond.
    void appendRawPart(std::uint64_t end) {
        if (position_ >= end) return;
        appendPart(out_, FormatPartKind::raw, end - position_,
                   std::span<const std::uint8_t>(data_.data() + position_, end - position_));
        position_ = end;
        ++parts_;
    }

    void appendRange(const FormatRange& range) {
        // The ranges must come in ascending, non-overlapping order, and any gap before a range
        // becomes a raw part.
        if (range.offset < position_) throw Unsupported("Interner Formatbereichsueberlapp");
        appendRawPart(range.offset);
        appendPart(out_, range.kind, range.length, range.recipe);
        position_ = range.offset + range.length;
        ++parts_;
    }

    std::vector<std::uint8_t> finish() {
        appendRawPart(data_.size());
        // The part count is patched only after the trailing raw part has been appended, so it
        // includes that part.
        storeLE(out_.data() + 12, parts_, 4);
        return std::move(out_);
    }

  private:
    // This is a reference to the caller's data, so the writer must not outlive it.
    const std::vector<std::uint8_t>& data_;
    std::vector<std::uint8_t> out_;
    std::uint64_t position_ = 0;
    std::uint32_t parts_ = 0;
};

}  // namespace

namespace detail {

bool candidateAccepted(std::uint64_t recipeBytes, std::uint64_t length, bool minimumGain) {
    std::uint64_t margin = kFormatAcceptanceMargin;
    if (minimumGain) margin = std::max(margin, length / 1000);
    // Example: with minimumGain and a length of 1,000,000, the margin is at least 1000, so the
    // recipe plus part head must be more than that margin smaller than the source.
    return recipeBytes + kFormatPartHeadBytes + margin < length;
}

void setRefusalObserverForTesting(RefusalObserver observer) { refusalObserver = std::move(observer); }

}  // namespace detail

FormatScan scanFormatRanges(const std::vector<std::uint8_t>& data, const std::string& name, const Tick& tick,
                            bool intensive) {
    FormatScan result;
    // Inputs outside the size limits return an empty scan with no candidates.
    if (data.size() < kMinFormatInputBytes || data.size() > kMaxFormatInputBytes) return result;
    const bool pdf = data.size() >= 5 && std::memcmp(data.data(), "%PDF-", 5) == 0;
    const DeflateBudgetGuard budget(deflateWorkBudgetFor(data.size()));
    const JpegBudgetGuard jpegBudget(jpegWorkBudgetFor(data.size()));
    const bool rawDeflateName = isRawDeflateName(name);
    const bool gainRule = minimumGain();

    // Only these first bytes can start a candidate past offset 0: JPEG, PNG,
    // gzip and ZIP signatures, and in a PDF a zlib header (method 8).
    std::array<bool, 256> startsCandidate{};
    // In a PDF, every byte whose low nibble is 8 is added as a possible start, because that covers
    // every zlib first byte with method 8.
    for (const std::uint8_t first : {0xFF, 0x89, 0x1F, 0x50}) startsCandidate[first] = true;
    if (pdf)
        for (unsigned high = 0; high < 16; ++high) startsCandidate[high << 4 | 8] = true;

    std::vector<FormatRange>& ranges = result.ranges;
    ScanState state;
    std::size_t position = 0;
    // The scan ends when fewer than 4 bytes remain.
    while (data.size() - position >= 4) {
        if (position % kTickPositionInterval == 0) advanced::callTick(tick);
        // Positions whose byte cannot start a candidate are passed in a tight
        // run that stops at the next tick position.
        if (position != 0 && !startsCandidate[data[position]]) {
            // The run stops at data.size() - 3 or at the next multiple of 65536, so the tick check
            // at the top still sees each interval start. Example: at position 70000 the run ends
            // at 131072.
            const std::size_t runEnd = std::min<std::size_t>(
                data.size() - 3, (position / kTickPositionInterval + 1) * kTickPositionInterval);
            ++position;
            while (position < runEnd && !startsCandidate[data[position]]) ++position;
            continue;
        }
        const std::span<const std::uint8_t> rest(data.data() + position, data.size() - position);
        Signature signature = Signature::none;
        // The first match wins. zlib is accepted only at offset 0 or, in a PDF, right after a
        // stream keyword. Raw DEFLATE is accepted only at offset 0 for a matching name.
        if (matches(rest, {0xFF, 0xD8, 0xFF}))
            signature = Signature::jpeg;
        else if (matches(rest, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
            signature = Signature::png;
        else if (matches(rest, {0x1F, 0x8B, 0x08}))
            signature = Signature::gzip;
        else if (isZlibHeader(rest) && (position == 0 || (pdf && followsStreamKeyword(data, position))))
            signature = Signature::zlib;
        else if (position == 0 && rawDeflateName)
            signature = Signature::rawDeflate;
        else if (matches(rest, {0x50, 0x4B, 0x03, 0x04}))
            signature = Signature::zip;
        if (signature == Signature::none) {
            ++position;
            continue;
        }

        const bool jpeg = signature == Signature::jpeg;
        if (!jpeg) {
            ++state.nonJpegCandidates;
            // With the gain rule on and intensive off, after kMaxConsecutiveMisses misses in a row
            // only every kMissSampling-th non-JPEG candidate is tried. JPEG candidates are not
            // sampled.
            if (gainRule && !intensive && state.consecutiveMisses >= kMaxConsecutiveMisses &&
                state.nonJpegCandidates % kMissSampling != 0) {
                ++position;
                continue;
            }
        }
        // Sampled-out candidates do not count toward the limit. Going over it ends the scan and
        // keeps the ranges found so far.
        if (++state.attempts > kMaxFormatAttempts) break;

        Attempt attempt;
        // The range starts at the position by default, and tryZipEntry moves it past the local
        // header.
        attempt.rangeOffset = position;
        try {
            switch (signature) {
                case Signature::jpeg: {
                    // Always without shared models: each image stands alone.
                    ++result.candidates;
                    const detail::PhaseClock clock(&FormatPhaseTimes::jpegSeconds);
                    JpegRecipeResult jpegRecipe = encodeJpegRecipe(rest, tick, nullptr);
                    attempt.candidate.kind = FormatPartKind::jpeg;
                    attempt.candidate.recipe = std::move(jpegRecipe.recipe);
                    attempt.candidate.length = jpegRecipe.jpegLength;
                    break;
                }
                case Signature::png:
                    ++result.candidates;
                    attempt.candidate = encodePngRecipe(rest, tick, intensive);
                    break;
                case Signature::gzip:
                case Signature::zlib:
                    ++result.candidates;
                    attempt.candidate = encodeWrapperRecipe(
                        rest, signature == Signature::gzip ? WrapperForm::gzip : WrapperForm::zlib, tick,
                        intensive);
                    break;
                case Signature::rawDeflate: {
                    ++result.candidates;
                    const DeflateAnalysis analysis = analyzeDeflateStream(rest, tick);
                    attempt.candidate.kind = FormatPartKind::deflate;
                    attempt.candidate.recipe = encodeDeflateRecipe(analysis, tick, intensive);
                    attempt.candidate.length = analysis.compressedLength;
                    break;
                }
                case Signature::zip:
                    tryZipEntry(data, position, intensive, tick, result, attempt);
                    break;
                case Signature::none:
                    break;
            }
            const FormatCandidate& candidate = attempt.candidate;
            // The length must be nonzero and must lie within the data from rangeOffset on, so the
            // comparison below stays in bounds and the position always moves forward.
            if (candidate.length == 0 || candidate.length > kMaxFormatCandidateBytes ||
                candidate.length > data.size() - attempt.rangeOffset)
                throw Unsupported("Formatstrom: Quellgrenze");
            // An accepted candidate is rebuilt and compared byte for byte. A mismatch throws
            // std::runtime_error, which the Unsupported handler does not catch, so it leaves the
            // scan.
            if (detail::candidateAccepted(candidate.recipe.size(), candidate.length, gainRule)) {
                const detail::PhaseClock clock(jpeg ? &FormatPhaseTimes::jpegSeconds
                                                    : &FormatPhaseTimes::verifySeconds);
                if (FormatPhaseTimes* times = detail::phaseTimes(); times != nullptr && !jpeg)
                    times->verifyBytes += candidate.length;
                oxa::detail::beforeSelfCheck(oxa::detail::SelfCheckSite::formatRecipe,
                                             attempt.candidate.recipe);
                const std::vector<std::uint8_t> rebuilt =
                    decodeFormatRecipe(candidate.kind, candidate.recipe, tick, candidate.length);
                if (rebuilt.size() != candidate.length ||
                    !std::equal(rebuilt.begin(), rebuilt.end(),
                                data.begin() + static_cast<std::ptrdiff_t>(attempt.rangeOffset)))
                    throw std::runtime_error(
                        "Interner Fehler: Format-Rekonstruktion ist NICHT byteidentisch: " + escapeForMessage(name));
                ranges.push_back(
                    FormatRange{attempt.rangeOffset, candidate.length, candidate.kind, candidate.recipe});
                if (!jpeg) state.consecutiveMisses = 0;
            } else {
                ++result.skipped;
                if (!jpeg) ++state.consecutiveMisses;
            }
            // Whether the candidate was accepted or below the gain, the scan continues after its
            // bytes. For ZIP this is past the header as well as the stream.
            position = static_cast<std::size_t>(attempt.rangeOffset + candidate.length);
        } catch (const Unsupported& refusal) {
            if (refusalObserver) refusalObserver(refusal.what());
            ++result.skipped;
            if (!jpeg) ++state.consecutiveMisses;
            // On refusal, the step is the ZIP skip length, for JPEG whatever findJpegEnd returns,
            // and otherwise 1. A step of 0 also becomes 1.
            std::uint64_t step = attempt.zipSkipLength;
            if (jpeg) step = findJpegEnd(rest, tick);
            position += step != 0 ? static_cast<std::size_t>(step) : 1;
        }
    }

    return result;
}

FormatResult writeFormatFile(const std::vector<std::uint8_t>& data, const std::vector<FormatRange>& ranges,
                             const FormatScan& counts) {
    FormatResult result;
    result.candidates = counts.candidates;
    result.skipped = counts.skipped;
    // Without ranges, the result carries only the counts and no data.
    if (ranges.empty()) return result;
    FormatFileWriter writer(data);
    for (const FormatRange& range : ranges) writer.appendRange(range);
    std::vector<std::uint8_t> file = writer.finish();
    // A format file that would not be smaller than the input is dropped, and only the counts are
    // reported.
    if (file.size() >= data.size()) return result;
    result.recoded = ranges.size();
    result.saved = data.size() - file.size();
    result.data = std::move(file);
    return result;
}

FormatResult buildFormatFile(const std::vector<std::uint8_t>& data, const std::string& name, const Tick& tick,
                             bool intensive) {
    const FormatScan scan = scanFormatRanges(data, name, tick, intensive);
    return writeFormatFile(data, scan.ranges, scan);
}

}  // namespace oxa::format

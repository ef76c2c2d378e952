// The learning method selector: block features, the corrected estimate, the
// learning step, forks and their replay, and the profile reader and writer.
// The profile is text in the classic locale; numbers are written with
// std::to_chars and read by a classic-locale stream, never through the
// process locale.
#include "codecs/search/online_selector.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"

namespace oxa::advanced {
namespace {

namespace fs = std::filesystem;

constexpr double kFeatureLengthScale = 24.0;
constexpr std::uint32_t kFeatureParameterMask = 31;
constexpr double kMaxCorrectionPerObservation = 0.01;
constexpr double kMaxCorrection = 0.2;
constexpr double kLearningRate = 0.12;
constexpr double kMaxLearningError = 1.0;
constexpr double kErrorDecay = 0.95;
constexpr double kErrorGain = 0.05;
// %.17g gives every double back exactly.
constexpr int kProfileDigits = 17;
// Names of work files tried beside the profile before giving up.
constexpr int kWorkFileAttempts = 16;

const char* const kColdStart = "Kaltstart: keine gespeicherten Lernwerte";
const char* const kTooLarge = "Lerndatei ueberschreitet Limit.";
const char* const kUnknownVersion = "Unbekannte Lerndatei-Version.";
const char* const kBadStatistics = "Ungueltige Lernstatistik.";
const char* const kBadWeight = "Ungueltiges Lerngewicht.";
const char* const kTrailingData = "Zusatzdaten in Lerndatei.";
const char* const kSaveFailed = "Lerndatei konnte nicht gespeichert werden.";

bool isPrintable(std::uint8_t b) { return (b >= 32 && b <= 126) || b == 9 || b == 10 || b == 13; }

double dot(const SelectorFeatures& weights, const SelectorFeatures& features) {
    double sum = 0;
    for (unsigned i = 0; i < kSelectorFeatureCount; ++i) sum += weights[i] * features[i];
    return sum;
}

void appendDouble(std::string& out, double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, kProfileDigits);
    out.append(buffer, result.ptr);
}

void appendUnsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Reads the whole regular file at path, at most kMaxSelectorProfileBytes + 1
// bytes (one more than allowed, so that a file grown since its size was
// asked is still refused). false when it cannot be opened or read.
bool readProfileBytes(const fs::path& path, std::string& text) {
    std::error_code ec;
    platform::OpenedFileStatus status;
    platform::FileDescriptor fd =
        platform::openRegularFileForReading(path, platform::FinalLink::follow, status, ec);
    if (ec || !fd) return false;
    text.assign(kMaxSelectorProfileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return true;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

// A new work file beside target, created exclusively with a name of its own.
platform::FileDescriptor createWorkFile(const fs::path& target, fs::path& work) {
    for (int attempt = 0; attempt < kWorkFileAttempts; ++attempt) {
        std::string name = target.filename().string() + ".work-";
        appendUnsigned(name, static_cast<std::uint64_t>(::getpid()));
        name += '-';
        appendUnsigned(name, static_cast<std::uint64_t>(::random()));
        work = target.parent_path() / name;
        std::error_code ec;
        platform::FileDescriptor fd = platform::createExclusiveFile(work, ec);
        if (!ec && fd) return fd;
        if (ec != std::errc::file_exists) break;
    }
    work.clear();
    return {};
}

}  // namespace

SelectorFeatures blockFeatures(std::span<const std::uint8_t> block, std::uint64_t length, double r1,
                               double r2, std::uint32_t t) {
    SelectorFeatures f{};
    f[0] = 1;
    f[1] = std::min(std::max(r1, 0.0), 2.0);
    f[2] = std::min(std::max(r2, 0.0), 2.0);
    f[3] = std::log2(static_cast<double>(std::max<std::uint64_t>(length, 1))) / kFeatureLengthScale;
    if (!block.empty()) {
        std::array<std::uint64_t, 256> counts{};
        std::uint64_t printable = 0;
        std::uint64_t repeats = 0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const std::uint8_t b = block[i];
            ++counts[b];
            printable += isPrintable(b) ? 1 : 0;
            if (i >= 1 && b == block[i - 1]) ++repeats;
        }
        const double n = static_cast<double>(block.size());
        double entropy = 0;
        for (const std::uint64_t count : counts) {
            if (count == 0) continue;
            const double c = static_cast<double>(count);
            entropy += (c / n) * std::log2(n / c) * 0.125;
        }
        f[4] = entropy;
        f[5] = static_cast<double>(printable) / n;
        f[6] = static_cast<double>(repeats) / n;
        f[7] = static_cast<double>(counts[0]) / n;
    }
    f[8] = static_cast<double>(t & kFeatureParameterMask) / static_cast<double>(kFeatureParameterMask);
    return f;
}

double OnlineSelector::predict(unsigned slot, const SelectorFeatures& features, double base) const {
    if (slot >= kSelectorSlotCount) return base;
    const SelectorSlot& s = slots_[slot];
    if (s.count <= kSelectorWarmUpObservations) return base;
    const double p = dot(s.weights, features);
    // Only features the search never makes (non-finite) get here without a
    // finite p; the estimate then stands as measured.
    if (!std::isfinite(p)) return base;
    const double limit =
        std::min(kMaxCorrectionPerObservation * static_cast<double>(s.count), kMaxCorrection);
    return std::max(0.0, base + std::clamp(p, -limit, limit));
}

void OnlineSelector::observe(unsigned slot, const SelectorFeatures& features, double base, double actual) {
    if (slot >= kSelectorSlotCount || !std::isfinite(base) || !std::isfinite(actual)) return;
    for (const double f : features)
        if (!std::isfinite(f)) return;
    if (recording_) observations_.push_back({static_cast<std::uint32_t>(slot), features, base, actual});
    SelectorSlot& s = slots_[slot];
    const double predicted = base + dot(s.weights, features);
    // Keeps every weight finite so that the saved profile stays readable;
    // finite features of the size the search makes never get here.
    if (!std::isfinite(predicted)) return;
    const double err = std::clamp(actual - predicted, -kMaxLearningError, kMaxLearningError);
    double scale = 1;
    for (const double f : features) scale += f * f;
    for (unsigned i = 0; i < kSelectorFeatureCount; ++i)
        s.weights[i] = std::clamp(s.weights[i] + kLearningRate * err * features[i] / scale,
                                  -kMaxSelectorWeight, kMaxSelectorWeight);
    s.count += 1;
    s.meanSquaredError = kErrorDecay * s.meanSquaredError + kErrorGain * (err * err);
}

OnlineSelector OnlineSelector::fork() const {
    OnlineSelector copy;
    copy.slots_ = slots_;
    copy.explorations_ = explorations_;
    copy.recording_ = true;
    copy.explorationsAtFork_ = explorations_;
    return copy;
}

void OnlineSelector::replay(const OnlineSelector& fork) {
    for (const SelectorObservation& o : fork.observations_) observe(o.slot, o.features, o.base, o.actual);
    explorations_ += fork.explorations_ - fork.explorationsAtFork_;
}

std::string OnlineSelector::load(const std::filesystem::path& path) {
    if (path.empty() || !fs::exists(path)) return kColdStart;
    if (fs::file_size(path) > kMaxSelectorProfileBytes) throw std::runtime_error(kTooLarge);
    std::string text;
    // A file that exists but cannot be read fails as an unreadable header.
    if (!readProfileBytes(path, text)) throw std::runtime_error(kUnknownVersion);
    return loadText(text);
}

std::string OnlineSelector::loadText(std::string_view text) {
    if (text.size() > kMaxSelectorProfileBytes) throw std::runtime_error(kTooLarge);
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());

    std::string word;
    long long version = 0;
    long long slotCount = 0;
    long long featureCount = 0;
    if (!(in >> word >> version >> slotCount >> featureCount) || word != kSelectorProfileMagic ||
        version != kSelectorProfileVersion || slotCount != kSelectorSlotCount ||
        featureCount != kSelectorFeatureCount)
        throw std::runtime_error(kUnknownVersion);

    std::array<SelectorSlot, kSelectorSlotCount> read{};
    std::uint64_t total = 0;
    for (SelectorSlot& s : read) {
        if (!(in >> s.count >> s.meanSquaredError) || s.count > kMaxSelectorSlotObservations ||
            !std::isfinite(s.meanSquaredError) || s.meanSquaredError < 0 ||
            s.meanSquaredError > kMaxSelectorMeanSquaredError)
            throw std::runtime_error(kBadStatistics);
        for (double& w : s.weights)
            if (!(in >> w) || !std::isfinite(w) || std::fabs(w) > kMaxSelectorWeight)
                throw std::runtime_error(kBadWeight);
        total += s.count;
    }
    if (in >> word) throw std::runtime_error(kTrailingData);

    slots_ = read;
    explorations_ = 0;
    std::string status = "Lernwerte geladen: ";
    appendUnsigned(status, total);
    status += " vollstaendige Beobachtungen";
    return status;
}

std::string OnlineSelector::profileText() const {
    std::string out = kSelectorProfileMagic;
    out += ' ';
    appendUnsigned(out, kSelectorProfileVersion);
    out += ' ';
    appendUnsigned(out, kSelectorSlotCount);
    out += ' ';
    appendUnsigned(out, kSelectorFeatureCount);
    out += '\n';
    for (const SelectorSlot& s : slots_) {
        // The reader refuses larger counts; a slot past the limit has long
        // reached its largest correction, so the limit loses nothing.
        appendUnsigned(out, std::min(s.count, kMaxSelectorSlotObservations));
        out += ' ';
        appendDouble(out, s.meanSquaredError);
        for (const double w : s.weights) {
            out += ' ';
            appendDouble(out, w);
        }
        out += '\n';
    }
    return out;
}

void OnlineSelector::save(const std::filesystem::path& path) const {
    if (path.empty()) return;
    if (path.has_parent_path()) fs::create_directories(path.parent_path());

    // A profile reached through a link is replaced where the link points, as
    // writing through the link would.
    fs::path target = path;
    std::error_code linkError;
    if (fs::is_symlink(path, linkError)) {
        fs::path resolved = fs::weakly_canonical(path, linkError);
        if (!linkError) target = resolved;
    }

    const std::string text = profileText();
    fs::path work;
    platform::FileDescriptor fd = createWorkFile(target, work);
    if (!fd) throw std::runtime_error(kSaveFailed);
    std::error_code ec;
    bool ok = writeAll(fd.get(), text);
    if (ok) platform::syncDescriptor(fd.get(), ec);
    ok = ok && !ec;
    ok = fd.close() == 0 && ok;
    ok = ok && ::rename(work.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(work.c_str());
        throw std::runtime_error(kSaveFailed);
    }
    // The new profile is in place; a failed sync of its folder cannot undo that.
    std::error_code ignored;
    platform::syncDirectory(target.has_parent_path() ? target.parent_path() : fs::path("."), ignored);
}

}  // namespace oxa::advanced

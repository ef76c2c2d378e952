// Maximum mode: the variant table, the variant runs with their labelled
// relays, the content check over the source digests, the ranking by predicted
// final size, the winner's verification read and its publication.
#include "engine/maximum_driver.h"

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/archive_names.h"
#include "base/file_system_error.h"
#include "engine/archive_reader.h"
#include "engine/dedup_driver.h"
#include "engine/direct_driver.h"
#include "wrappers/encryption_container.h"
#include "wrappers/protection_container.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

constexpr char kChangedBetweenVariantsMessage[] =
    "Quelldaten haben sich zwischen den Vergleichslaeufen geaendert. Kein Archiv freigegeben.";
constexpr char kCompareItem[] = "Vollstaendige Archivgroessen werden verglichen";
constexpr char kVerifyWinnerLabel[] = "Maximum: Gewinner pruefen";

// The variants in the order they are built. Each of the first six is built
// only when the given options have its stages on, and takes its stages away
// from the variant options once its turn has passed, whether it was built or
// not: so every later variant is the earlier one with fewer stages.
struct Variant {
    const char* archiveName;
    const char* profileName;  // nullptr: runs without a learning profile
    const char* label;
    bool (*built)(const Options& given);
    void (*afterwards)(Options& variant);
    std::uint64_t Result::*sizeField;
};

constexpr std::size_t kVariantCount = 8;
constexpr std::size_t kEnhancedVariant = 5;  // index of variant 6
constexpr std::size_t kDedupVariant = 6;     // index of variant 7
constexpr std::size_t kDirectVariant = 7;    // index of variant 8
constexpr std::size_t kFormattedVariant = 4;

const std::array<Variant, kVariantCount> kVariants = {{
    {"optimized.oxa", "optimized-selector.model", "Maximum: OXA-10 Tensoroptimierung",
     [](const Options& o) {
         return o.enhanced && o.tensorStage && (o.extendedTensorMethods || o.targetedTensorSearch);
     },
     [](Options& o) { o.extendedTensorMethods = o.targetedTensorSearch = false; }, &Result::maxOptimizedSize},
    {"special.oxa", "special-selector.model", "Maximum: OXA-9 Text/PCM/Raster",
     [](const Options& o) { return o.enhanced && (o.textStage || o.pcmStage || o.rasterStage); },
     [](Options& o) { o.textStage = o.pcmStage = o.rasterStage = false; }, &Result::maxSpecialSize},
    {"video.oxa", "video-selector.model", "Maximum: OXA-8 Videostufe",
     [](const Options& o) { return o.enhanced && o.videoStage; }, [](Options& o) { o.videoStage = false; },
     &Result::maxVideoSize},
    {"tensor.oxa", "tensor-selector.model", "Maximum: OXA-7 Tensorstufe",
     [](const Options& o) { return o.enhanced && o.tensorStage; }, [](Options& o) { o.tensorStage = false; },
     &Result::maxTensorSize},
    {"formatted.oxa", "format-selector.model", "Maximum: OXA-6 mit Formatstufe",
     [](const Options& o) { return o.enhanced && o.formatStage; }, [](Options& o) { o.formatStage = false; },
     &Result::maxFormattedSize},
    {"enhanced.oxa", "base-selector.model", "Maximum: OXA-5 optimiert",
     [](const Options& o) { return o.enhanced; },
     [](Options& o) {
         o.enhanced = false;
         o.selectorPath.clear();
     },
     &Result::maxEnhancedSize},
    {"dedup.oxa", nullptr, "Maximum: Deduplizierung", [](const Options&) { return true; }, [](Options&) {},
     &Result::maxDedupSize},
    {"direct.oxa", nullptr, "Maximum: direkte Kompression", [](const Options&) { return true; },
     [](Options&) {}, &Result::maxDirectSize},
}};

// Labels 6 and 7 say what the variant lacks next to its neighbours.
const char* labelOf(std::size_t index, const Options& given) {
    if (index == kEnhancedVariant && kVariants[kFormattedVariant].built(given))
        return "Maximum: OXA-5 ohne Formatstufe";
    if (index == kDedupVariant && given.enhanced) return "Maximum: OXA-2 Basis";
    return kVariants[index].label;
}

// A relay for an inner run: every report carries the run's label and the
// Maximum run's elapsed time, and the inner run's own end (stage 13) is shown
// as the Maximum phase it belongs to, so that only Maximum's last report ends
// the operation.
ProgressCallback labelledRelay(const char* label, ProgressStage endAs, SteadyTime start,
                               const ProgressCallback& progress) {
    return [label, endAs, start, &progress](const Progress& p) {
        Progress copy = p;
        if (copy.stage == static_cast<std::int32_t>(ProgressStage::done))
            copy.stage = static_cast<std::int32_t>(endAs);
        reportStage(copy, label, start, progress);
    };
}

MaximumDrivers& installedDrivers() {
    static MaximumDrivers drivers;
    return drivers;
}

fs::path canonicalSource(const fs::path& source) {
    std::error_code error;
    const bool directory = fs::is_directory(source, error);
    if (error || !directory) throw std::runtime_error("Quellverzeichnis fehlt.");
    fs::path canonical = fs::canonical(source, error);
    if (error) throw fileSystemError(pathToUtf8(source), error);
    return canonical;
}

}  // namespace

namespace detail {
void setMaximumDriversForTesting(MaximumDrivers drivers) { installedDrivers() = std::move(drivers); }
}  // namespace detail

std::uint64_t estimateFinalSize(const Options& options, const Result& variant) {
    if (!options.encrypt)
        return options.protect ? protection::protectedSizeNative(variant.outputPath, options)
                               : variant.archiveBytes;
    const std::uint64_t encrypted = encryption::encryptedSize(variant.archiveBytes);
    if (!options.protect) return encrypted;
    return protection::protectedSizeEncrypted(
        encrypted, encryption::encryptedMetadataRanges(variant.outputPath, options));
}

void reportStage(const Progress& p, const char* label, SteadyTime start, const ProgressCallback& callback) {
    if (!callback) return;
    Progress copy = p;
    copy.detail = label;
    copy.elapsedSeconds = secondsSince(start);
    callback(copy);
}

void copyIntoFolder(Options& variantOptions, const fs::path& profilePath, const WorkDirectory& work,
                    const char* fileName) {
    variantOptions.selectorPath.clear();
    if (profilePath.empty()) return;
    std::error_code error;
    const bool present = fs::exists(profilePath, error);
    if (error) throw fileSystemError(pathToUtf8(profilePath), error);
    if (!present) return;
    const fs::path copy = work.path() / fileName;
    fs::copy_file(profilePath, copy, fs::copy_options::none, error);
    if (error) throw fileSystemError(pathToUtf8(profilePath), error);
    variantOptions.selectorPath = copy;
}

Result compressMaximum(const fs::path& source, const fs::path& target, const Options& options,
                       const ProgressCallback& progress, CancelFlag cancel) {
    return compressMaximum(source, target, options, progress, cancel, installedDrivers());
}

Result compressMaximum(const fs::path& sourceIn, const fs::path& target, const Options& options,
                       const ProgressCallback& progress, CancelFlag cancel, const MaximumDrivers& drivers) {
    const MaximumDrivers::Compress deduplicated =
        drivers.deduplicated ? drivers.deduplicated : MaximumDrivers::Compress(compressDeduplicated);
    const MaximumDrivers::Compress direct =
        drivers.direct ? drivers.direct : MaximumDrivers::Compress(compressDirect);
    const MaximumDrivers::Read read = drivers.read ? drivers.read : MaximumDrivers::Read(readAnyArchive);

    const SteadyTime start = std::chrono::steady_clock::now();
    const fs::path destination = checkDestination(target);
    const fs::path source = canonicalSource(sourceIn);
    if (isInside(destination, source))
        throw std::runtime_error("Das Archiv muss ausserhalb des Quellverzeichnisses liegen.");
    // Beside the target, so the winner's move stays on one volume; the
    // configured work folder only takes the variants' scratch files.
    const WorkDirectory work = createWorkDirectory(destination.parent_path());

    Options variantOptions = options;
    variantOptions.verify = false;  // only the winner is read back
    const fs::path profilePath = options.selectorPath;

    std::array<std::optional<Result>, kVariantCount> variants;
    for (std::size_t i = 0; i < kEnhancedVariant + 1; ++i) {
        const Variant& v = kVariants[i];
        if (v.built(options)) {
            copyIntoFolder(variantOptions, profilePath, work, v.profileName);
            variants[i] = deduplicated(
                source, work.path() / v.archiveName, variantOptions,
                labelledRelay(labelOf(i, options), ProgressStage::compareVariants, start, progress), cancel);
            throwIfCancelled(cancel);
        }
        v.afterwards(variantOptions);
    }
    variants[kDedupVariant] = deduplicated(
        source, work.path() / kVariants[kDedupVariant].archiveName, variantOptions,
        labelledRelay(labelOf(kDedupVariant, options), ProgressStage::compareVariants, start, progress),
        cancel);
    throwIfCancelled(cancel);
    variants[kDirectVariant] = direct(
        source, work.path() / kVariants[kDirectVariant].archiveName, variantOptions,
        labelledRelay(labelOf(kDirectVariant, options), ProgressStage::compareVariants, start, progress),
        cancel);

    // The direct archive's digest is the reference: every variant must have
    // read the same tree, or the ranking would compare different contents.
    const std::string& reference = variants[kDirectVariant]->sourceDigest;
    constexpr std::array<std::size_t, 7> kCheckOrder = {0, kDedupVariant, 5, 4, 3, 2, 1};
    for (const std::size_t i : kCheckOrder)
        if (variants[i] && variants[i]->sourceDigest != reference)
            throw std::runtime_error(kChangedBetweenVariantsMessage);

    // From the simplest variant up; a richer one wins only when strictly
    // smaller, so equal sizes keep the archive that is cheaper to read.
    std::size_t winnerIndex = kDirectVariant;
    std::uint64_t winnerSize = estimateFinalSize(options, *variants[kDirectVariant]);
    for (std::size_t i = kDedupVariant + 1; i-- > 0;) {
        if (!variants[i]) continue;
        const std::uint64_t size = estimateFinalSize(options, *variants[i]);
        if (size < winnerSize) {
            winnerIndex = i;
            winnerSize = size;
        }
    }
    Result winner = *variants[winnerIndex];

    Progress report;
    report.stage = static_cast<std::int32_t>(ProgressStage::compareVariants);
    report.item = kCompareItem;
    report.total = report.done = report.originalBytes = winner.originalBytes;
    report.archiveBytes = winner.archiveBytes;
    if (progress) progress(report);
    throwIfCancelled(cancel);

    if (options.verify) {
        Options readOptions = options;
        readOptions.workFolder = work.path();
        read(winner.outputPath, nullptr, readOptions,
             labelledRelay(kVerifyWinnerLabel, ProgressStage::verify, start, progress), cancel);
        winner.verified = true;
    }
    throwIfCancelled(cancel);

    publishOutput(winner.outputPath, destination, cancel);
    winner.outputPath = destination;
    winner.maximumWinner = true;
    for (std::size_t i = 0; i < kVariantCount; ++i)
        winner.*kVariants[i].sizeField = variants[i] ? variants[i]->archiveBytes : 0;
    winner.seconds = secondsSince(start);

    report.stage = static_cast<std::int32_t>(ProgressStage::done);
    report.elapsedSeconds = winner.seconds;
    report.uniqueBytes = winner.uniqueBytes;
    report.reusedBytes = winner.reusedBytes;
    report.uniqueChunks = winner.uniqueChunks;
    report.references = winner.references;
    report.dedupValid = winner.deduplicated;
    if (progress) progress(report);
    return winner;
}

}  // namespace oxa

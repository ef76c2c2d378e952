// Maximum mode: up to eight complete archives of one tree, written one after
// another with stage sets that shrink step by step, proven to hold the same
// content, ranked by the size they would have once encrypted and protected;
// only the smallest is (optionally) read back and published. Nothing is
// published before the last step; the work directory goes on every exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/records.h"
#include "base/work_directory.h"
#include "engine/publication.h"

namespace oxa {

// The drivers behind the variants and the read of the winner. An empty member
// stands for the engine's own (compressDeduplicated, compressDirect,
// readAnyArchive); tests and the bench put their own in place where a real
// run would be slow or where they watch the variants.
struct MaximumDrivers {
    using Compress =
        std::function<Result(const std::filesystem::path& source, const std::filesystem::path& target,
                             const Options& options, const ProgressCallback& progress, CancelFlag cancel)>;
    using Read =
        std::function<Result(const std::filesystem::path& archive, const std::filesystem::path* destination,
                             const Options& options, const ProgressCallback& progress, CancelFlag cancel)>;
    Compress deduplicated;  // variants 1 to 7
    Compress direct;        // variant 8
    Read read;              // the winner's verification read
};

// Compression mode 2 below the option limits and the pending-cancel test:
// builds the variants into a work directory beside the target, checks their
// source digests against the direct variant's, keeps the smallest predicted
// final size (equal sizes keep the simpler variant), verifies it when the
// options ask for it and moves it onto the target without replacing anything.
// progress may be empty, cancel null.
Result compressMaximum(const std::filesystem::path& source, const std::filesystem::path& target,
                       const Options& options, const ProgressCallback& progress, CancelFlag cancel,
                       const MaximumDrivers& drivers);

// The same with the drivers installed by detail::setMaximumDriversForTesting
// (by default the engine's own).
Result compressMaximum(const std::filesystem::path& source, const std::filesystem::path& target,
                       const Options& options, const ProgressCallback& progress, CancelFlag cancel);

// The size the published file would have after the encryption and protection
// the options ask for; without either it is the variant's archive bytes.
std::uint64_t estimateFinalSize(const Options& options, const Result& variant);

// Reports a copy of p with Progress::detail set to label and
// Progress::elapsedSeconds to the seconds since start, when callback is set.
void reportStage(const Progress& p, const char* label, SteadyTime start, const ProgressCallback& callback);

// Gives the variant options a private copy of the learning profile: the
// variant's profile path is emptied, then, when profilePath names an existing
// file, set to work / fileName and the profile copied there (an existing copy
// is not replaced). A failed query or copy raises the German file-system
// error naming profilePath.
void copyIntoFolder(Options& variantOptions, const std::filesystem::path& profilePath,
                    const WorkDirectory& work, const char* fileName);

namespace detail {
// Installs the drivers compressMaximum without drivers uses (an empty member
// keeps the engine's own); set it before an operation starts, never while one
// runs. MaximumDrivers{} restores the engine's own.
void setMaximumDriversForTesting(MaximumDrivers drivers);
}  // namespace detail

}  // namespace oxa

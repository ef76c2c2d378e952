// Maximum's variant lines: the engine's own drivers behind the seam, each
// call timed, its predicted final size taken while its archive still exists,
// and the work directory's size sampled on its reports.
#include "bench/maximum_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench.h"
#include "engine/archive_reader.h"
#include "engine/dedup_driver.h"
#include "engine/direct_driver.h"
#include "engine/maximum_driver.h"
#include "engine/operations.h"

namespace oxa::bench {
namespace {

namespace fs = std::filesystem;

// Bytes of every regular file below folder; files that vanish meanwhile count 0.
std::uint64_t folderBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const std::uint64_t size = it->file_size(sizeError);
            if (!sizeError) bytes += size;
        }
    }
    return bytes;
}

struct VariantLine {
    std::string label;
    double seconds = 0;
    std::uint64_t archiveBytes = 0;
    std::uint64_t predictedBytes = 0;
};

// Reports arrive in order on one callback; the walk of the work directory is
// made at most every kSampleSeconds and once after each inner run.
constexpr double kSampleSeconds = 0.2;

class VariantWatch {
  public:
    VariantWatch() {
        MaximumDrivers drivers;
        drivers.deduplicated = wrapCompress(compressDeduplicated);
        drivers.direct = wrapCompress(compressDirect);
        drivers.read = [this](const fs::path& archive, const fs::path* destination, const Options& options,
                              const ProgressCallback& relay, CancelFlag cancel) {
            const Result r =
                readAnyArchive(archive, destination, options, sampling(archive.parent_path(), relay), cancel);
            sample(archive.parent_path(), true);
            return r;
        };
        detail::setMaximumDriversForTesting(std::move(drivers));
    }
    ~VariantWatch() { detail::setMaximumDriversForTesting({}); }
    VariantWatch(const VariantWatch&) = delete;
    VariantWatch& operator=(const VariantWatch&) = delete;

    // For the operation: remembers the label of the latest report.
    ProgressCallback callback() {
        return [this](const Progress& p) {
            if (!p.detail.empty()) label_ = p.detail;
        };
    }

    void print() const {
        std::printf("variant  %-36s %9s %15s %15s\n", "label", "seconds", "archive bytes", "predicted bytes");
        std::uint64_t sum = 0;
        for (const VariantLine& v : lines_) {
            std::printf("variant  %-36s %9.3f %15llu %15llu\n", v.label.c_str(), v.seconds,
                        static_cast<unsigned long long>(v.archiveBytes),
                        static_cast<unsigned long long>(v.predictedBytes));
            sum += v.archiveBytes;
        }
        // The ranking's rule: from the simplest (last built) up, strictly smaller wins.
        const VariantLine* winner = nullptr;
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (winner == nullptr || it->predictedBytes < winner->predictedBytes) winner = &*it;
        if (winner != nullptr) std::printf("winner           %s\n", winner->label.c_str());
        std::printf("variants sum     %llu bytes\n", static_cast<unsigned long long>(sum));
        std::printf("work disk peak   %llu bytes\n", static_cast<unsigned long long>(peakBytes_));
    }

  private:
    MaximumDrivers::Compress wrapCompress(MaximumDrivers::Compress real) {
        return [this, real](const fs::path& source, const fs::path& target, const Options& options,
                            const ProgressCallback& relay, CancelFlag cancel) {
            VariantLine line;
            const double start = nowSeconds();
            const Result r = real(source, target, options, sampling(target.parent_path(), relay), cancel);
            line.seconds = nowSeconds() - start;
            // Confidential runs report no labels; the variant's file name stands in.
            line.label = label_.empty() ? target.filename().string() : label_;
            label_.clear();
            line.archiveBytes = r.archiveBytes;
            sample(target.parent_path(), true);
            line.predictedBytes = estimateFinalSize(options, r);
            lines_.push_back(line);
            return r;
        };
    }

    ProgressCallback sampling(const fs::path& work, const ProgressCallback& relay) {
        return [this, work, &relay](const Progress& p) {
            if (relay) relay(p);
            sample(work, false);
        };
    }

    void sample(const fs::path& work, bool always) {
        const double now = nowSeconds();
        if (!always && now - lastSample_ < kSampleSeconds) return;
        lastSample_ = now;
        peakBytes_ = std::max(peakBytes_, folderBytes(work));
    }

    std::string label_;
    std::vector<VariantLine> lines_;
    std::uint64_t peakBytes_ = 0;
    double lastSample_ = -1e300;
};

}  // namespace

// Counts the progress reports an operation delivers, in all and in the
// busiest 100 ms of wall time (the window shows one snapshot per 100 ms).
class ReportCount {
  public:
    ProgressCallback wrap(ProgressCallback inner) {
        return [this, inner = std::move(inner)](const Progress& p) {
            const auto slot = static_cast<long long>(nowSeconds() / 0.1);
            if (slot != slot_) {
                slot_ = slot;
                inSlot_ = 0;
            }
            busiest_ = std::max(busiest_, ++inSlot_);
            ++reports_;
            if (inner) inner(p);
        };
    }
    void print() const {
        std::printf("progress reports %llu (most in 100 ms: %llu)\n",
                    static_cast<unsigned long long>(reports_), static_cast<unsigned long long>(busiest_));
    }

  private:
    std::uint64_t reports_ = 0;
    std::uint64_t inSlot_ = 0;
    std::uint64_t busiest_ = 0;
    long long slot_ = -1;
};

Result compressWithVariantRows(const fs::path& source, const fs::path& target, const Options& options,
                               CancelFlag cancel) {
    ReportCount reports;
    if (options.mode != 2) {
        const Result result = compressDirectory(source, target, options, reports.wrap({}), cancel);
        reports.print();
        return result;
    }
    VariantWatch watch;
    const Result result = compressDirectory(source, target, options, reports.wrap(watch.callback()), cancel);
    watch.print();
    reports.print();
    return result;
}

}  // namespace oxa::bench

// oxa-bench special FILE|FOLDER: per file the special-stage plan, the SXA1
// records (all and coded), the container as a share of the file and the
// keep rule's verdict, prepare and restore speed on one core (thread CPU
// time), the text records left RAW by reason, and beside them the sizes of
// xz -9e, bzip2 -9 and (for audio) flac -8 where those programs exist.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/scratch_file.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "stages/special/special_analysis.h"
#include "stages/special/special_container.h"
#include "stages/special/text_record.h"

namespace oxa::bench {
namespace {

namespace fs = std::filesystem;

const char* familyName(special::SpecialFamily family) {
    switch (family) {
        case special::SpecialFamily::text:
            return "text";
        case special::SpecialFamily::pcm:
            return "pcm";
        case special::SpecialFamily::raster:
            return "raster";
        default:
            return "none";
    }
}

// Why a RAW record of a text container stayed RAW: the tokenizer's refusal,
// or "coded form not smaller".
std::string rawReason(const std::vector<std::uint8_t>& record, const special::SpecialPlan& plan) {
    using namespace special::impl;
    try {
        if (std::memchr(record.data(), 0, record.size()) != nullptr) return "Text: Nullbytes";
        if (plan.textMode == special::TextMode::csv)
            splitCsv(record, plan.delimiter, {});
        else
            tokenizeLines(record, plan.textMode, {});
    } catch (const std::exception& refusal) {
        return refusal.what();
    }
    return "coded form not smaller";
}

struct Totals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t containerBytes = 0;
    std::uint64_t keptBytes = 0;  // what the keep rule stores: container or file
};

void benchFile(const fs::path& path, const fs::path& workFolder, bool intensive, Totals& totals) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return;
    special::SpecialPlan plan;
    const double analyseSeconds = threadSecondsOf([&] { plan = special::analyze(path, size, true, true, true, {}); });
    std::printf("%s: %llu B, %s \"%s\", %zu regions, analysis %.3f ms\n", path.c_str(),
                static_cast<unsigned long long>(size), familyName(plan.family), plan.description.c_str(),
                plan.regions.size(), analyseSeconds * 1e3);
    if (plan.family == special::SpecialFamily::none) return;

    const fs::path workPath = workFolder / "special-current.raw";
    auto work = detail::remakeScratchFile(workPath);
    special::Prepared prepared;
    const double prepareSeconds = threadSecondsOf([&] { prepared = special::prepare(path, plan, *work, intensive, {}); });
    std::uint64_t rebuilt = 0;
    const double restoreSeconds = threadSecondsOf([&] {
        special::restore(*work, size, static_cast<unsigned>(plan.family),
                         [&](std::span<const std::uint8_t> part) { rebuilt += part.size(); }, {});
    });
    const std::uint64_t containerBytes = work->size();
    const bool kept = prepared.saving > special::kMinContainerSaving;
    std::printf("  records %llu, coded %llu; container %llu B = %.2f%% of file; saving %llu -> %s\n",
                static_cast<unsigned long long>(prepared.recordCount),
                static_cast<unsigned long long>(prepared.codedRecordCount),
                static_cast<unsigned long long>(containerBytes), 100.0 * double(containerBytes) / double(size),
                static_cast<unsigned long long>(prepared.saving), kept ? "kept" : "stored plainly");
    std::printf("  prepare %.2f MB/s, restore %.2f MB/s (one core)%s\n", megabytesPerSecond(size, prepareSeconds),
                megabytesPerSecond(size, restoreSeconds), rebuilt == size ? "" : "  REBUILT SIZE DIFFERS");

    if (plan.family == special::SpecialFamily::text) {
        std::map<std::string, std::uint64_t> reasons;
        std::vector<std::uint8_t> head(special::kRecordHeadBytes);
        std::uint64_t at = special::kContainerHeadBytes;
        std::vector<std::uint8_t> encoded;
        while (at + special::kRecordHeadBytes <= containerBytes) {
            work->readAt(at, head.data(), head.size());
            const std::uint64_t length = loadLE(head.data() + 4, 4);
            encoded.resize(length);
            work->readAt(at + special::kRecordHeadBytes, encoded.data(), length);
            if (encoded[0] == 0) {
                const std::vector<std::uint8_t> record(encoded.begin() + 1, encoded.end());
                ++reasons[rawReason(record, plan)];
            }
            at += special::kRecordHeadBytes + length;
        }
        for (const auto& [reason, count] : reasons)
            std::printf("  RAW text records: %llu x %s\n", static_cast<unsigned long long>(count), reason.c_str());
    }

    const std::string file = path.string();
    struct Tool {
        const char* program;
        std::vector<const char*> arguments;
        bool audioOnly;
    };
    const Tool tools[] = {
        {"xz", {"-9e", "-c", "-T1"}, false},
        {"bzip2", {"-9", "-c"}, false},
        {"flac", {"-8", "-c", "-s", "-"}, true},
    };
    for (const Tool& tool : tools) {
        if (tool.audioOnly && plan.family != special::SpecialFamily::pcm) continue;
        const ExternalRun run = runExternalTool(tool.program, tool.arguments, file.c_str());
        if (run.ran)
            std::printf("  %s: %llu B = %.2f%%\n", tool.program, static_cast<unsigned long long>(run.bytes),
                        100.0 * double(run.bytes) / double(size));
    }
    ++totals.files;
    totals.bytes += size;
    totals.containerBytes += containerBytes;
    totals.keptBytes += kept ? containerBytes : size;
    work.reset();
    fs::remove(workPath, ec);
}

}  // namespace

OXA_BENCH_ROW(special) {
    if (argc < 2) throw std::runtime_error("usage: oxa-bench special FILE|FOLDER [intensive]");
    const bool intensive = argc > 2 && std::strcmp(argv[2], "intensive") == 0;
    const fs::path target = argv[1];
    const fs::path workFolder = fs::temp_directory_path() / ("oxa-bench-special-" + std::to_string(::getpid()));
    fs::create_directories(workFolder);
    Totals totals;
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) benchFile(file, workFolder, intensive, totals);
    } else {
        benchFile(target, workFolder, intensive, totals);
    }
    fs::remove_all(workFolder, ec);
    if (totals.bytes > 0)
        std::printf("taken files %llu, %llu B: containers %.2f%%, kept by the rule %.2f%%\n",
                    static_cast<unsigned long long>(totals.files), static_cast<unsigned long long>(totals.bytes),
                    100.0 * double(totals.containerBytes) / double(totals.bytes),
                    100.0 * double(totals.keptBytes) / double(totals.bytes));
    return 0;
}

}  // namespace oxa::bench

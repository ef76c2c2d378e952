// oxa-bench special FILE|FOLDER: per file the special-stage plan, the SXA1
// records (all and coded), the container as a share of the file and the
// keep rule's verdict, prepare and restore speed on one core (thread CPU
// time) and the memory they held at their peak, the engine's trial sizes of
// file and container (files within the trial limit), the text records left RAW by
// reason ("fallback" behind a window without a line end), and beside them the
// sizes of xz -9e, bzip2 -9, bzip3, zpaq -m5
// and (for audio) flac -8 and wavpack -hh where those programs are installed;
// the closing lines sum each of them over the files it ran on.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/scratch_file.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "codecs/search/trial_size.h"
#include "engine/stage_selection.h"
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

// Why a RAW record of a text container stayed RAW: "fallback" for the
// records behind a window without a line end (the writer no longer cuts or
// codes them, so a tokenizer's refusal of such a window says nothing), else
// the tokenizer's refusal, or "coded form not smaller".
std::string rawReason(const std::vector<std::uint8_t>& record, const special::SpecialPlan& plan, bool fallback) {
    using namespace special::impl;
    if (fallback) return "fallback";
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

// A program beside the stage. Arguments "IN" and "OUT" stand for the file
// and an output file in the work folder; without "OUT" the program writes to
// standard output (and reads the file on standard input unless "IN" names it).
struct Tool {
    const char* label;
    const char* program;
    std::vector<const char*> arguments;
    bool audioOnly;
    const char* outputName = "";  // "OUT" (the tools add their own suffix to others)
};

const std::vector<Tool>& tools() {
    static const std::vector<Tool> list = {
        {"xz -9e", "xz", {"-9e", "-c", "-T1"}, false},
        {"bzip2 -9", "bzip2", {"-9", "-c"}, false},
        {"bzip3", "bzip3", {"-e", "-c", "-j", "1"}, false},
        {"zpaq -m5", "zpaq", {"a", "OUT", "IN", "-m5", "-threads", "1"}, false, "beside.zpaq"},
        // flac and wavpack take WAV and AIFF by name (AIFF not on standard
        // input) and write their output to a file.
        {"flac -8", "flac", {"-8", "-s", "-f", "-o", "OUT", "IN"}, true, "beside.flac"},
        {"wavpack -hh", "wavpack", {"-hh", "-q", "-y", "IN", "-o", "OUT"}, true, "beside.wv"},
    };
    return list;
}

bool installed(const char* program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string candidate = folders.substr(at, end - at) + "/" + program;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

struct ToolTotal {
    bool installed = false;
    std::uint64_t files = 0;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

// The tool's output bytes for file, or nothing when it failed.
std::optional<std::uint64_t> runTool(const Tool& tool, const std::string& file, const fs::path& workFolder) {
    const fs::path output = workFolder / tool.outputName;
    std::error_code ec;
    fs::remove(output, ec);  // zpaq adds to an archive that exists
    bool toFile = false;
    std::vector<const char*> arguments;
    for (const char* argument : tool.arguments) {
        if (std::strcmp(argument, "IN") == 0) {
            arguments.push_back(file.c_str());
        } else if (std::strcmp(argument, "OUT") == 0) {
            arguments.push_back(output.c_str());
            toFile = true;
        } else {
            arguments.push_back(argument);
        }
    }
    const ExternalRun run = runExternalTool(tool.program, arguments, file.c_str());
    std::optional<std::uint64_t> bytes;
    if (run.ran && !toFile) bytes = run.bytes;
    if (run.ran && toFile) {
        const std::uint64_t size = fs::file_size(output, ec);
        if (!ec && size > 0) bytes = size;
    }
    fs::remove(output, ec);
    return bytes;
}

// Resident memory of this process now, in bytes (0 when unreadable).
std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Sets the peak resident memory back to what is resident now, so that the
// next peak belongs to the work that follows.
void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Runs body; its peak resident memory above what was resident before, in
// bytes.
template <class Body>
std::uint64_t peakGrowthOf(Body&& body) {
    resetPeakMemory();
    const std::uint64_t before = residentBytes();
    body();
    const std::uint64_t peak = peakMemoryBytes();
    return peak > before ? peak - before : 0;
}

struct Totals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t containerBytes = 0;
    std::uint64_t keptBytes = 0;  // what the keep rule stores: container or file
    double prepareSeconds = 0;
    double restoreSeconds = 0;
    std::uint64_t peakMemory = 0;  // the largest of prepare and restore over the files
    std::vector<ToolTotal> tools = std::vector<ToolTotal>(oxa::bench::tools().size());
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
    double prepareSeconds = 0;
    const std::uint64_t preparePeak = peakGrowthOf([&] {
        prepareSeconds = threadSecondsOf([&] { prepared = special::prepare(path, plan, *work, intensive, {}); });
    });
    std::uint64_t rebuilt = 0;
    double restoreSeconds = 0;
    const std::uint64_t restorePeak = peakGrowthOf([&] {
        restoreSeconds = threadSecondsOf([&] {
            special::restore(*work, size, static_cast<unsigned>(plan.family),
                             [&](std::span<const std::uint8_t> part) { rebuilt += part.size(); }, {});
        });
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
    std::printf("  peak memory growth: prepare %.1f MiB, restore %.1f MiB\n", double(preparePeak) / 1048576.0,
                double(restorePeak) / 1048576.0);
    // The engine's trial comparison with the default options (Options{},
    // "Intensiv" when asked): the stage is kept only when the container's
    // trial size stays kTrialMarginBytes below the file's.
    Options trialOptions;
    trialOptions.intensive = intensive;
    if (kept && size <= trialLimit(trialOptions)) {
        const std::vector<std::uint8_t> source = readWholeFile(path.c_str());
        std::vector<std::uint8_t> container(static_cast<std::size_t>(work->size()));
        work->readCached(0, container.data(), container.size());
        const advanced::Tick noCancel = [] {};
        const std::uint64_t sourceTrial = formatTrialSize(source, trialOptions, noCancel);
        const std::uint64_t containerTrial = formatTrialSize(container, trialOptions, noCancel);
        std::printf("  trial sizes: file %llu B, container %llu B -> %s\n",
                    static_cast<unsigned long long>(sourceTrial), static_cast<unsigned long long>(containerTrial),
                    containerTrial + kTrialMarginBytes < sourceTrial ? "stage kept" : "file kept");
    } else if (kept) {
        std::printf("  no trial comparison: above %llu B\n",
                    static_cast<unsigned long long>(trialLimit(trialOptions)));
    }

    if (plan.family == special::SpecialFamily::text) {
        std::map<std::string, std::uint64_t> reasons;
        std::vector<std::uint8_t> head(special::kRecordHeadBytes);
        std::uint64_t at = special::kContainerHeadBytes;
        std::vector<std::uint8_t> encoded;
        const std::uint64_t firstFallback = prepared.recordCount - prepared.fallbackRecordCount;
        for (std::uint64_t index = 0; at + special::kRecordHeadBytes <= containerBytes; ++index) {
            work->readAt(at, head.data(), head.size());
            const std::uint64_t length = loadLE(head.data() + 4, 4);
            encoded.resize(length);
            work->readAt(at + special::kRecordHeadBytes, encoded.data(), length);
            if (encoded[0] == 0) {
                const std::vector<std::uint8_t> record(encoded.begin() + 1, encoded.end());
                ++reasons[rawReason(record, plan, index >= firstFallback)];
            }
            at += special::kRecordHeadBytes + length;
        }
        for (const auto& [reason, count] : reasons)
            std::printf("  RAW text records: %llu x %s\n", static_cast<unsigned long long>(count), reason.c_str());
    }

    const std::string file = path.string();
    for (std::size_t t = 0; t < tools().size(); ++t) {
        const Tool& tool = tools()[t];
        ToolTotal& total = totals.tools[t];
        if (!total.installed || (tool.audioOnly && plan.family != special::SpecialFamily::pcm)) continue;
        const std::optional<std::uint64_t> bytes = runTool(tool, file, workFolder);
        if (!bytes) {
            std::printf("  %s: failed\n", tool.label);
            continue;
        }
        std::printf("  %s: %llu B = %.2f%%\n", tool.label, static_cast<unsigned long long>(*bytes),
                    100.0 * double(*bytes) / double(size));
        ++total.files;
        total.input += size;
        total.output += *bytes;
    }
    ++totals.files;
    totals.bytes += size;
    totals.containerBytes += containerBytes;
    totals.keptBytes += kept ? containerBytes : size;
    totals.prepareSeconds += prepareSeconds;
    totals.restoreSeconds += restoreSeconds;
    totals.peakMemory = std::max({totals.peakMemory, preparePeak, restorePeak});
    work.reset();
    fs::remove(workPath, ec);
}

}  // namespace

OXA_BENCH_ROW(special) {
    if (argc < 2) throw std::runtime_error("Aufruf: oxa-bench special DATEI|ORDNER [intensive] [no-tools]");
    bool intensive = false;
    bool withTools = true;  // no-tools: the stage alone, e.g. under a profiler
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "intensive") == 0)
            intensive = true;
        else if (std::strcmp(argv[i], "no-tools") == 0)
            withTools = false;
        else
            throw std::runtime_error(std::string("Unbekannte Option: ") + argv[i]);
    }
    const fs::path target = argv[1];
    const fs::path workFolder = fs::temp_directory_path() / ("oxa-bench-special-" + std::to_string(::getpid()));
    fs::create_directories(workFolder);
    Totals totals;
    std::string absent;
    for (std::size_t t = 0; t < tools().size(); ++t) {
        totals.tools[t].installed = withTools && installed(tools()[t].program);
        if (!totals.tools[t].installed) absent += std::string(absent.empty() ? "" : ", ") + tools()[t].label;
    }
    if (!absent.empty() && withTools) std::printf("not installed, left out: %s\n", absent.c_str());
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
    if (totals.bytes > 0) {
        std::printf("taken files: prepare %.2f MB/s, restore %.2f MB/s (one core), peak memory growth %.1f MiB\n",
                    megabytesPerSecond(totals.bytes, totals.prepareSeconds),
                    megabytesPerSecond(totals.bytes, totals.restoreSeconds), double(totals.peakMemory) / 1048576.0);
    }
    for (std::size_t t = 0; t < tools().size(); ++t) {
        const ToolTotal& total = totals.tools[t];
        if (total.files == 0) continue;
        std::printf("beside, %s: %llu files, %llu B -> %llu B = %.2f%%\n", tools()[t].label,
                    static_cast<unsigned long long>(total.files), static_cast<unsigned long long>(total.input),
                    static_cast<unsigned long long>(total.output), 100.0 * double(total.output) / double(total.input));
    }
    return 0;
}

}  // namespace oxa::bench

// oxa-bench format [--intensive] [--no-speed] PATH...: the format stage on
// every file below the paths (64 bytes to 512 MiB). Per file class (the
// lower-cased extension): files, candidates, ranges kept and skipped, the
// bytes the kept ranges cover and their recipes (% of the input), the format
// files' size, and MB/s per core of the whole build (scan, analysis, encode
// and the build's own verification decode), of the verification decode alone
// (every kept recipe decoded again) and of readFormatFile. Per part kind: the
// ranges kept with their covered and recipe bytes. Then every candidate
// refusal by message, xz -9e and brotli -q 11 --large_window=24 on the same
// files when installed, and the peak memory.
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
#include "base/execution_context.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "media/format_file.h"

namespace oxa::bench {
namespace {

namespace fs = std::filesystem;

struct ClassLine {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t formatBytes = 0;  // format file, or the input where none was kept
    std::uint64_t candidates = 0;
    std::uint64_t recoded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t covered = 0;
    std::uint64_t recipes = 0;
    double buildSeconds = 0;
    double verifySeconds = 0;
    std::uint64_t verifyBytes = 0;
    double readSeconds = 0;
    std::uint64_t readBytes = 0;
    std::uint64_t xz = 0;
    std::uint64_t brotli = 0;
    bool xzRan = true;
    bool brotliRan = true;
};

struct KindLine {
    std::uint64_t parts = 0;
    std::uint64_t covered = 0;
    std::uint64_t recipes = 0;
};

const char* kindName(std::uint8_t kind) {
    switch (static_cast<format::FormatPartKind>(kind)) {
        case format::FormatPartKind::raw:
            return "raw";
        case format::FormatPartKind::jpeg:
            return "jpeg";
        case format::FormatPartKind::zlib:
            return "zlib";
        case format::FormatPartKind::deflate:
            return "deflate";
        case format::FormatPartKind::png:
            return "png";
        case format::FormatPartKind::gzip:
            return "gzip";
    }
    return "?";
}

std::string classOf(const fs::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension.empty() ? "(none)" : extension;
}

void collect(const fs::path& path, std::vector<fs::path>& files) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        files.push_back(path);
        return;
    }
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError) && !it->is_symlink(typeError)) files.push_back(it->path());
    }
}

double percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace
}  // namespace oxa::bench

OXA_BENCH_ROW(format) {
    using namespace oxa;
    using namespace oxa::bench;
    bool intensive = false;
    bool speed = true;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--intensive") == 0)
            intensive = true;
        else if (std::strcmp(argv[i], "--no-speed") == 0)
            speed = false;
        else
            collect(argv[i], files);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: oxa-bench format [--intensive] [--no-speed] PATH...\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    const bool previousGain = swapMinimumGainFlag(speed);
    struct RestoreGain {
        bool previous;
        ~RestoreGain() { restoreMinimumGainFlag(previous); }
    } restoreGain{previousGain};

    std::map<std::string, ClassLine> classes;
    std::map<std::string, KindLine> kinds;
    std::map<std::string, std::uint64_t> refusals;
    format::detail::setRefusalObserverForTesting([&](const std::string& m) { refusals[m] += 1; });
    for (const fs::path& path : files) {
        std::error_code error;
        const std::uint64_t size = fs::file_size(path, error);
        if (error || size < format::kMinFormatInputBytes || size > format::kMaxFormatInputBytes) continue;
        const std::vector<std::uint8_t> data = readWholeFile(path.c_str());
        ClassLine& line = classes[classOf(path)];
        line.files += 1;
        line.bytes += data.size();

        format::FormatResult result;
        line.buildSeconds += threadSecondsOf(
            [&] { result = format::buildFormatFile(data, path.filename().string(), {}, intensive); });
        line.candidates += result.candidates;
        line.recoded += result.recoded;
        line.skipped += result.skipped;
        line.formatBytes += result.data.empty() ? data.size() : result.data.size();
        if (!result.data.empty()) {
            // Walk the parts: kind, source length, stored length.
            const std::vector<std::uint8_t>& f = result.data;
            std::size_t at = format::kFormatFileHeadBytes;
            const std::uint64_t parts = loadLE(f.data() + 12, 4);
            for (std::uint64_t p = 0; p < parts; ++p) {
                const std::uint8_t kind = f[at];
                const std::uint64_t source = loadLE(f.data() + at + 1, 4);
                const std::uint64_t stored = loadLE(f.data() + at + 5, 4);
                at += format::kFormatPartHeadBytes;
                if (kind != 0) {
                    KindLine& k = kinds[kindName(kind)];
                    k.parts += 1;
                    k.covered += source;
                    k.recipes += stored;
                    line.covered += source;
                    line.recipes += stored;
                    const std::vector<std::uint8_t> recipe(
                        f.begin() + static_cast<std::ptrdiff_t>(at),
                        f.begin() + static_cast<std::ptrdiff_t>(at + stored));
                    line.verifySeconds += threadSecondsOf([&] {
                        format::decodeFormatRecipe(static_cast<format::FormatPartKind>(kind), recipe, {},
                                                   source);
                    });
                    line.verifyBytes += source;
                }
                at += static_cast<std::size_t>(stored);
            }
            std::uint64_t recoded = 0;
            line.readSeconds += threadSecondsOf([&] {
                if (format::readFormatFile(result.data, data.size(), {}, &recoded) != data)
                    throw std::runtime_error("format file does not rebuild " + path.string());
            });
            line.readBytes += data.size();
        }
        const ExternalRun xz = runExternalTool("xz", {"-9e", "-c"}, path.c_str());
        const ExternalRun brotli =
            runExternalTool("brotli", {"-q", "11", "--large_window=24", "-c"}, path.c_str());
        line.xzRan = line.xzRan && xz.ran;
        line.brotliRan = line.brotliRan && brotli.ran;
        line.xz += xz.bytes;
        line.brotli += brotli.bytes;
    }
    format::detail::setRefusalObserverForTesting({});

    std::printf("%-10s %6s %12s %6s %6s %6s %8s %8s %8s %8s %8s %9s %9s %9s\n", "class", "files", "bytes",
                "cand", "kept", "skip", "cover%", "recipe%", "format%", "xz%", "brotli%", "buildMB/s",
                "verifyMB/s", "readMB/s");
    for (const auto& [name, l] : classes) {
        char xz[16] = "n/a";
        char br[16] = "n/a";
        if (l.xzRan) std::snprintf(xz, sizeof xz, "%.2f", percent(l.xz, l.bytes));
        if (l.brotliRan) std::snprintf(br, sizeof br, "%.2f", percent(l.brotli, l.bytes));
        std::printf("%-10s %6llu %12llu %6llu %6llu %6llu %8.2f %8.2f %8.2f %8s %8s %9.1f %9.1f %9.1f\n",
                    name.c_str(), static_cast<unsigned long long>(l.files),
                    static_cast<unsigned long long>(l.bytes), static_cast<unsigned long long>(l.candidates),
                    static_cast<unsigned long long>(l.recoded), static_cast<unsigned long long>(l.skipped),
                    percent(l.covered, l.bytes), percent(l.recipes, l.bytes), percent(l.formatBytes, l.bytes),
                    xz, br, megabytesPerSecond(l.bytes, l.buildSeconds),
                    megabytesPerSecond(l.verifyBytes, l.verifySeconds),
                    megabytesPerSecond(l.readBytes, l.readSeconds));
    }
    std::printf("\n%-10s %8s %12s %12s %8s\n", "part kind", "kept", "covered", "recipes", "recipe%");
    for (const auto& [name, k] : kinds)
        std::printf("%-10s %8llu %12llu %12llu %8.2f\n", name.c_str(),
                    static_cast<unsigned long long>(k.parts), static_cast<unsigned long long>(k.covered),
                    static_cast<unsigned long long>(k.recipes), percent(k.recipes, k.covered));
    std::printf("\nrefusals\n");
    for (const auto& [message, count] : refusals)
        std::printf("%8llu  %s\n", static_cast<unsigned long long>(count), message.c_str());
    std::printf("\npeak memory %llu bytes\n", static_cast<unsigned long long>(peakMemoryBytes()));
    return 0;
}

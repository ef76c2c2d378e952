#include "bench/jpeg_rows.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "bench/bench.h"
#include "bench/external_tool.h"
#include "media/jpeg_recipe.h"

namespace oxa::bench {

JpegRowFigures measureJpeg(const std::vector<std::uint8_t>& jpeg, int rounds) {
    JpegRowFigures figures;
    format::JpegRecipeResult result;
    const double encodeSeconds =
        bestThreadSeconds(rounds, [&] { result = format::encodeJpegRecipe(jpeg, {}, nullptr); });
    std::vector<std::uint8_t> rebuilt;
    const double restoreSeconds =
        bestThreadSeconds(rounds, [&] { rebuilt = format::decodeJpegRecipe(result.recipe, {}, nullptr); });
    if (rebuilt.size() != result.jpegLength || !std::equal(rebuilt.begin(), rebuilt.end(), jpeg.begin()))
        throw std::runtime_error("rebuilt JPEG differs");
    std::uint64_t end = 0;
    const int findRounds = rounds * 10;
    const double findSeconds = bestThreadSeconds(findRounds, [&] { end = format::findJpegEnd(jpeg, {}); });
    if (end != result.jpegLength) throw std::runtime_error("findJpegEnd disagrees with the recipe");
    figures.jpegBytes = result.jpegLength;
    figures.recipeBytes = result.recipe.size();
    figures.encodeMBps = megabytesPerSecond(result.jpegLength, encodeSeconds);
    figures.restoreMBps = megabytesPerSecond(result.jpegLength, restoreSeconds);
    figures.findEndMBps = megabytesPerSecond(result.jpegLength, findSeconds);
    return figures;
}

}  // namespace oxa::bench

namespace {

std::string externalBytes(const char* program, const std::vector<const char*>& arguments, const char* path) {
    const oxa::bench::ExternalRun run = oxa::bench::runExternalTool(program, arguments, path);
    if (!run.ran) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%llu (%.1f s)", static_cast<unsigned long long>(run.bytes), run.cpuSeconds);
    return text;
}

}  // namespace

OXA_BENCH_ROW(jpeg) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: oxa-bench jpeg FILE...\n");
        return 2;
    }
    std::uint64_t totalJpeg = 0;
    std::uint64_t totalRecipe = 0;
    std::printf("%-40s %10s %10s %7s %10s %10s %10s  %s  %s\n", "file", "bytes", "recipe", "share", "enc MB/s",
                "res MB/s", "end MB/s", "xz -9e", "brotli -q 11");
    for (int i = 1; i < argc; ++i) {
        const std::vector<std::uint8_t> jpeg = oxa::bench::readWholeFile(argv[i]);
        try {
            const oxa::bench::JpegRowFigures f = oxa::bench::measureJpeg(jpeg, 3);
            totalJpeg += f.jpegBytes;
            totalRecipe += f.recipeBytes;
            std::printf("%-40s %10llu %10llu %6.2f%% %10.1f %10.1f %10.0f  %s  %s\n", argv[i],
                        static_cast<unsigned long long>(f.jpegBytes), static_cast<unsigned long long>(f.recipeBytes),
                        100.0 * static_cast<double>(f.recipeBytes) / static_cast<double>(f.jpegBytes), f.encodeMBps,
                        f.restoreMBps, f.findEndMBps, externalBytes("xz", {"-9e", "-c"}, argv[i]).c_str(),
                        externalBytes("brotli", {"-q", "11", "-c"}, argv[i]).c_str());
        } catch (const std::exception& error) {
            std::printf("%-40s %10llu  refused: %s\n", argv[i], static_cast<unsigned long long>(jpeg.size()),
                        error.what());
        }
    }
    if (totalJpeg != 0)
        std::printf("total: %llu bytes -> %llu recipe bytes, %.2f%%\n", static_cast<unsigned long long>(totalJpeg),
                    static_cast<unsigned long long>(totalRecipe),
                    100.0 * static_cast<double>(totalRecipe) / static_cast<double>(totalJpeg));
    return 0;
}

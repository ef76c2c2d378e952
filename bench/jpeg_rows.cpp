/*
 * Measures how JPEG files code into recipes. measureJpeg times the recipe encode, the recipe
 * decode and findJpegEnd on one image, and it throws unless the decode rebuilds the input's
 * leading bytes exactly and findJpegEnd agrees with the recipe's length. The jpeg row applies it
 * to each named file, prints its figures beside the output sizes of cjxl, xz and brotli, and adds
 * up the totals. The jpeg_crafted row builds a 64 MiB hostile file in memory and times
 * buildFormatFile on it. A refusal observer counts the refusals; it is installed just before that
 * build and cleared just after it.
 */
#include "bench/jpeg_rows.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/bench.h"
#include "bench/external_tool.h"
#include "media/format/format_file.h"
#include "media/jpeg/jpeg_recipe.h"

namespace oxa::bench {

// Each step keeps the best of rounds thread-CPU times, and the result of the last round is the one
// checked. Only the first jpegLength input bytes are compared, so bytes after the image's end
// never affect the check.
JpegRowFigures measureJpeg(const std::vector<std::uint8_t>& jpeg, int rounds) {
    JpegRowFigures figures;
    format::JpegRecipeResult result;
    const double encodeSeconds =
        bestThreadSeconds(rounds, [&] { result = format::encodeJpegRecipe(jpeg, {}, nullptr); });
    std::vector<std::uint8_t> rebuilt;
    const double restoreSeconds =
        bestThreadSeconds(rounds, [&] { rebuilt = format::decodeJpegRecipe(result.recipe, {}, nullptr); });
    if (rebuilt.size() != result.jpegLength || !std::equal(rebuilt.begin(), rebuilt.end(), jpeg.begin()))
        throw std::runtime_error("Rekonstruiertes JPEG weicht ab.");
    std::uint64_t end = 0;
    // With rounds 3, findJpegEnd is timed over 30 rounds.
    const int findRounds = rounds * 10;
    const double findSeconds = bestThreadSeconds(findRounds, [&] { end = format::findJpegEnd(jpeg, {}); });
    if (end != result.jpegLength) throw std::runtime_error("findJpegEnd widerspricht dem Rezept.");
    figures.jpegBytes = result.jpegLength;
    figures.recipeBytes = result.recipe.size();
    // All three rates divide jpegLength, not the file size, so trailing bytes do not raise them.
    figures.encodeMBps = megabytesPerSecond(result.jpegLength, encodeSeconds);
    figures.restoreMBps = megabytesPerSecond(result.jpegLength, restoreSeconds);
    figures.findEndMBps = megabytesPerSecond(result.jpegLength, findSeconds);
    return figures;
}

}  // namespace oxa::bench

namespace {

std::string externalBytes(const char* program, const std::vector<const char*>& arguments, const char* path) {
    const oxa::bench::ExternalRun run = oxa::bench::runExternalTool(program, arguments, path);
    // Prints "-" when the tool did not run; otherwise it prints the output size and the tool's CPU
    // seconds.
    if (!run.ran) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%llu (%.1f s)", static_cast<unsigned long long>(run.bytes), run.cpuSeconds);
    return text;
}

// cjxl's lossless JPEG transcoding takes the file by name and writes its
// output to a file, whose size is then the figure.
std::string losslessJxlBytes(const char* path) {
    const std::filesystem::path output = std::filesystem::temp_directory_path() / "oxa-bench-jpeg.jxl";
    const oxa::bench::ExternalRun run = oxa::bench::runExternalTool(
        "cjxl", {path, output.c_str(), "--lossless_jpeg=1", "--quiet"}, path);
    std::error_code error;
    // The error_code overloads keep a missing output file from throwing. An empty output also
    // prints "-".
    const std::uint64_t bytes = run.ran ? std::filesystem::file_size(output, error) : 0;
    std::filesystem::remove(output, error);
    if (!run.ran || bytes == 0) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%llu (%.1f s)", static_cast<unsigned long long>(bytes), run.cpuSeconds);
    return text;
}

}  // namespace

OXA_BENCH_ROW(jpeg) {
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: oxa-bench jpeg DATEI...\n");
        return 2;
    }
    std::uint64_t totalJpeg = 0;
    std::uint64_t totalRecipe = 0;
    std::printf("%-40s %10s %10s %7s %10s %10s %10s  %s  %s  %s\n", "file", "bytes", "recipe", "share",
                "enc MB/s", "res MB/s", "end MB/s", "cjxl --lossless_jpeg=1", "xz -9e", "brotli -q 11");
    for (int i = 1; i < argc; ++i) {
        const std::vector<std::uint8_t> jpeg = oxa::bench::readWholeFile(argv[i]);
        try {
            // Each file is measured over a fixed three rounds.
            const oxa::bench::JpegRowFigures f = oxa::bench::measureJpeg(jpeg, 3);
            totalJpeg += f.jpegBytes;
            totalRecipe += f.recipeBytes;
            std::printf("%-40s %10llu %10llu %6.2f%% %10.1f %10.1f %10.0f  %s  %s  %s\n", argv[i],
                        static_cast<unsigned long long>(f.jpegBytes), static_cast<unsigned long long>(f.recipeBytes),
                        100.0 * static_cast<double>(f.recipeBytes) / static_cast<double>(f.jpegBytes), f.encodeMBps,
                        f.restoreMBps, f.findEndMBps, losslessJxlBytes(argv[i]).c_str(),
                        externalBytes("xz", {"-9e", "-c"}, argv[i]).c_str(),
                        externalBytes("brotli", {"-q", "11", "-c"}, argv[i]).c_str());
        } catch (const std::exception& error) {
            // Refused files print their size and the message. They are not added to the totals,
            // because the totals only grow after measureJpeg returns.
            std::printf("%-40s %10llu  refused: %s\n", argv[i], static_cast<unsigned long long>(jpeg.size()),
                        error.what());
        }
    }
    // Skipped when every file was refused, which avoids a division by zero.
    if (totalJpeg != 0)
        std::printf("total: %llu bytes -> %llu recipe bytes, %.2f%%\n", static_cast<unsigned long long>(totalJpeg),
                    static_cast<unsigned long long>(totalRecipe),
                    100.0 * static_cast<double>(totalRecipe) / static_cast<double>(totalJpeg));
    return 0;
}

// oxa-bench jpeg_crafted: the hostile file the JPEG work budget exists for:
// 8192 image starts whose comment segments all lead to one image whose scan
// runs through 64 MiB of valid entropy-coded data (zero bytes under one-code
// tables: 127 bits per block, 4,000,000 blocks) and has no end. Prints the
// seconds buildFormatFile needs and what it counted.
OXA_BENCH_ROW(jpeg_crafted) {
    (void)argc;
    (void)argv;
    const std::vector<std::uint8_t> block = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04};
    std::vector<std::uint8_t> file;
    // These 8191 starts plus the one added just below make 8192.
    for (int i = 0; i < 8191; ++i) file.insert(file.end(), block.begin(), block.end());
    // The last start's comment ends where the image's own segments begin.
    file.insert(file.end(), {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x02});
    // SOF0: 8000 x 8000 pixels, four components of 4 x 4 blocks: 4,000,000 blocks.
    const std::vector<std::uint8_t> sof = {0xFF, 0xC0, 0x00, 20,   8,    0x1F, 0x40, 0x1F, 0x40, 4, 1, 0x44,
                                           0,    2,    0x44, 0,    3,    0x44, 0,    4,    0x44, 0};
    file.insert(file.end(), sof.begin(), sof.end());
    // DC table 0: symbol 0 as "0"; AC table 0: symbol 0x01 as "0".
    std::vector<std::uint8_t> dht = {0xFF, 0xC4, 0x00, 2 + 2 * 18, 0x00, 1};
    dht.insert(dht.end(), 15, 0);
    dht.push_back(0x00);
    dht.insert(dht.end(), {0x10, 1});
    dht.insert(dht.end(), 15, 0);
    dht.push_back(0x01);
    file.insert(file.end(), dht.begin(), dht.end());
    const std::vector<std::uint8_t> sos = {0xFF, 0xDA, 0x00, 14, 4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 63, 0};
    file.insert(file.end(), sos.begin(), sos.end());
    // Pads the file with zero bytes up to exactly 64 MiB after the scan header.
    file.resize(std::size_t{64} << 20, 0);
    std::size_t refusals = 0;
    std::size_t budgetRefusals = 0;
    // The lambda captures locals by reference, so it is cleared right after the build to avoid
    // leaving a dangling observer.
    oxa::format::detail::setRefusalObserverForTesting([&](const std::string& message) {
        ++refusals;
        if (message == oxa::format::kJpegWorkBudgetMessage) ++budgetRefusals;
    });
    oxa::format::FormatResult result;
    const double seconds =
        oxa::bench::elapsedSeconds([&] { result = oxa::format::buildFormatFile(file, "crafted.bin", {}, false); });
    oxa::format::detail::setRefusalObserverForTesting({});
    std::printf("crafted %zu bytes: %.1f s, %llu candidates, %zu refused (%zu by the JPEG work budget)\n",
                file.size(), seconds, static_cast<unsigned long long>(result.candidates), refusals, budgetRefusals);
    return 0;
}

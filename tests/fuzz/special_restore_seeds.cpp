// Writes the seeds of special_restore that hold coded records: the stage's
// own containers (analyze, then prepare) for a small CSV, a small 24-bit BMP
// and a small 8-bit BMP, each behind the target's parameter bytes (family
// with bit 2 set, so that the expected size comes from the container). The
// other seeds hold RAW records only and never reach the record decoders.
// From the source root, after a build:
//   ./build/tests/fuzz/oxa_special_restore_seeds tests/fuzz/seeds/special_restore
// Exits 1 when a container holds no coded record or does not rebuild its
// file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/scratch_file.h"
#include "stages/special/special_analysis.h"
#include "stages/special/special_container.h"
#include "stages/special/special_files.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// 40 lines of four columns: integers, words, decimals and a quoted field.
Bytes smallCsv() {
    static const char* const names[] = {"Berlin", "Hamburg", "Koeln", "Bonn", "Kiel"};
    std::string text = "id,ort,wert,notiz\n";
    for (int i = 0; i < 40; ++i)
        text += std::to_string(1000 + i) + "," + names[i % 5] + "," + std::to_string(i * 37 % 100) + "." +
                std::to_string(i % 10) + ",\"a;" + std::to_string(i % 3) + "\"\n";
    return Bytes(text.begin(), text.end());
}

// A smooth picture of 16 x 12 pixels, as photos are; with 8 bits a
// 16-colour palette keeps the header record short.
Bytes smallBmp(std::uint16_t bits) {
    oxa::special::test::BmpFields fields;
    fields.bits = bits;
    fields.width = 16;
    fields.height = 12;
    if (bits == 8) fields.coloursUsed = 16;
    Bytes file = oxa::special::test::bmpFile(fields);
    const std::uint64_t stride = oxa::special::test::bmpStride(fields);
    const std::uint64_t pixels = file.size() - stride * static_cast<std::uint64_t>(fields.height);
    for (std::int32_t y = 0; y < fields.height; ++y)
        for (std::uint64_t x = 0; x < stride; ++x)
            file[pixels + static_cast<std::uint64_t>(y) * stride + x] =
                static_cast<std::uint8_t>(bits == 8 ? (x + static_cast<std::uint64_t>(y)) / 2 % 16
                                                    : 40 + 3 * x + 5 * static_cast<std::uint64_t>(y));
    return file;
}

// The seed of one file: parameter bytes, then the container prepare wrote.
bool writeSeed(const fs::path& work, const fs::path& seedFolder, const char* seedName, const char* fileName,
               const Bytes& file) {
    const fs::path source = work / fileName;
    oxa::test::writeFile(source, file);
    const oxa::special::SpecialPlan plan = oxa::special::analyze(source, file.size(), true, true, true, {});
    auto out = oxa::detail::makeScratchFile(work / (std::string(seedName) + ".raw"));
    const oxa::special::Prepared prepared = oxa::special::prepare(source, plan, *out, false, {});
    Bytes seed = {static_cast<std::uint8_t>(static_cast<unsigned>(plan.family) | 4), 0, 0};
    const std::size_t head = seed.size();
    seed.resize(head + out->size());
    out->readAt(0, seed.data() + head, out->size());
    std::printf("%s: %zu B file, %llu records, %llu coded, seed %zu B\n", seedName, file.size(),
                static_cast<unsigned long long>(prepared.recordCount),
                static_cast<unsigned long long>(prepared.codedRecordCount), seed.size());
    if (prepared.codedRecordCount == 0) {
        std::fprintf(stderr, "%s: no coded record\n", seedName);
        return false;
    }
    // The seed must get through the reader, or the fuzzer starts from a refusal.
    Bytes rebuilt;
    oxa::special::restore(
        *out, file.size(), static_cast<unsigned>(plan.family),
        [&](std::span<const std::uint8_t> part) { rebuilt.insert(rebuilt.end(), part.begin(), part.end()); },
        {});
    if (rebuilt != file) {
        std::fprintf(stderr, "%s: the container does not rebuild the file\n", seedName);
        return false;
    }
    oxa::test::writeFile(seedFolder / seedName, seed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
        return 2;
    }
    const oxa::test::TempFolder work{"special-seeds"};
    bool ok = writeSeed(work.path(), argv[1], "csv_coded", "klein.csv", smallCsv());
    ok = writeSeed(work.path(), argv[1], "bmp24_coded", "klein24.bmp", smallBmp(24)) && ok;
    ok = writeSeed(work.path(), argv[1], "bmp8_coded", "klein8.bmp", smallBmp(8)) && ok;
    return ok ? 0 : 1;
}

// Fuzz target: the special-stage analysis on a hostile file image, and the
// container writer and reader on whatever plan it returns. Byte 0 picks the
// file name's extension (low 4 bits) and switches the three stages off
// (bits 4..6); the rest is the file. A plan must keep its invariants, and a
// taken file must come back byte for byte with its SHA-256.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/scratch_file.h"
#include "base/sha256.h"
#include "fuzz/fuzz_support.h"
#include "stages/special/special_analysis.h"
#include "stages/special/special_container.h"

namespace {

// Sixteen names chosen by the low 4 bits of byte 0, with case variants, a bare extension, a double
// extension and no extension, so that inputs reach each spelling.
const char* const kNames[16] = {"f.wav", "f.aiff", "f.bmp", "f.tif",  "f.csv", "f.tsv", "f.jsonl", "f.ndjson",
                                "f.log", "f.LOG", "f.CSV", ".csv", "f.bin", "f.txt", "f.csv.gz", "f"};

// Checks by family: a none plan is fully empty, a text plan names the file size and has no
// regions, and a media plan has regions that hold whole units.
void checkPlan(const oxa::special::SpecialPlan& plan, std::uint64_t size) {
    using oxa::fuzz::require;
    using oxa::special::SpecialFamily;
    if (plan.family == SpecialFamily::none) {
        require(plan.regions.empty() && plan.description.empty() && plan.fileSize == 0, "none plan is empty");
        return;
    }
    require(plan.fileSize == size, "plan size is the file size");
    if (plan.family == SpecialFamily::text) {
        require(plan.regions.empty(), "text plan has no regions");
        return;
    }
    require(!plan.regions.empty(), "media plan has regions");
    std::uint64_t end = 0;
    for (const auto& region : plan.regions) {
        // The length is compared against size minus offset only after offset <= size holds, so the
        // test cannot overflow. For example, with size 100, offset 90 and length 20, the length
        // exceeds the 10 bytes left and the plan is refused.
        require(region.length > 0 && region.offset >= end && region.offset <= size &&
                    region.length <= size - region.offset,
                "regions sorted, disjoint, inside");
        // Remembering the previous region's end makes the next offset >= end test enforce both
        // order and disjointness; touching regions pass.
        end = region.offset + region.length;
        // A pcm unit is one frame (bytes per sample times channels); any other media family uses
        // the row stride.
        const std::uint64_t unit = plan.family == SpecialFamily::pcm
                                       ? std::uint64_t{region.bytesPerSample} * region.channels
                                       : region.rowStride;
        // The unit > 0 test comes first so that the modulo never divides by zero.
        require(unit > 0 && region.length % unit == 0, "regions hold whole units");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static oxa::fuzz::ScratchFolder folder("special-analyze");
    if (size < 1) return 0;
    // Clearing before writing drops the previous input's file and work file.
    folder.clear();
    const auto path = folder.path() / kNames[data[0] & 15];
    const std::vector<std::uint8_t> file(data + 1, data + size);
    oxa::fuzz::writeInput(path, file.data(), file.size());
    // A set bit switches its stage off, so a zero byte enables all three.
    const bool text = (data[0] & 0x10) == 0;
    const bool audio = (data[0] & 0x20) == 0;
    const bool raster = (data[0] & 0x40) == 0;
    const oxa::special::SpecialPlan plan = oxa::special::analyze(path, file.size(), text, audio, raster, {});
    checkPlan(plan, file.size());
    // A none plan has nothing to prepare or restore.
    if (plan.family == oxa::special::SpecialFamily::none) return 0;

    auto work = oxa::detail::makeScratchFile(folder.path() / "work.raw");
    const oxa::special::Prepared prepared = oxa::special::prepare(path, plan, *work, (data[0] & 0x80) != 0, {});
    oxa::fuzz::require(prepared.sourceDigest == oxa::sha256(file.data(), file.size()), "digest of the source");
    std::vector<std::uint8_t> rebuilt;
    // The sink appends each part in the order restore hands them over, rebuilding the whole file
    // for the comparison.
    oxa::special::restore(*work, file.size(), static_cast<unsigned>(plan.family),
                          [&](std::span<const std::uint8_t> part) { rebuilt.insert(rebuilt.end(), part.begin(), part.end()); },
                          {});
    oxa::fuzz::require(rebuilt == file, "round trip");
    return 0;
}

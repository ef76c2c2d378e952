// Fuzz target: analyze of a hostile file, then prepare and restore for a plan
// that is not empty. Byte 0 picks the file name's extension, the rest is the
// file. analyze must not fail (refusals give the empty plan); a plan must be
// sorted, non-overlapping and inside the file; the VXA1 stream of prepare must
// restore the file's bytes exactly, with its SHA-256 as the source digest.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/scratch_file.h"
#include "base/sha256.h"
#include "fuzz/fuzz_support.h"
#include "media/video/video_analysis.h"
#include "media/video/video_record_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("video-analysis");
    static const char* const names[] = {"clip.mp4", "clip.avi", "clip.ts",  "clip.m2ts",
                                        "clip.mov", "clip.3gp", "clip.bin", "clip.MTS"};
    if (size < 1) return 0;
    folder.clear();
    const std::filesystem::path path = folder / names[data[0] % 8];
    const std::uint8_t* file = data + 1;
    const std::size_t fileSize = size - 1;
    oxa::fuzz::writeInput(path, file, fileSize);
    const oxa::video::VideoPlan plan = oxa::video::analyze(path, fileSize, {});
    if (plan.container.empty()) {
        oxa::fuzz::require(plan == oxa::video::VideoPlan{}, "refusal without the empty plan");
        return 0;
    }
    std::uint64_t end = 0;
    for (const oxa::video::VideoRegion& region : plan.regions) {
        oxa::fuzz::require(
            region.offset >= end && region.length >= 1 && region.offset + region.length <= fileSize,
            "plan regions unsorted, overlapping or outside the file");
        end = region.offset + region.length;
    }
    oxa::detail::ScratchFile out(folder / "video-current.raw");
    const oxa::video::PrepareResult result = oxa::video::prepare(path, plan, out, data[0] >= 128, {});
    oxa::fuzz::require(result.sourceDigest == oxa::sha256(file, fileSize), "source digest is not the file's");
    std::vector<std::uint8_t> rebuilt;
    oxa::video::restore(out, fileSize,
                        [&](std::span<const std::uint8_t> bytes) {
                            rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.end());
                        },
                        {});
    oxa::fuzz::require(rebuilt.size() == fileSize && std::equal(rebuilt.begin(), rebuilt.end(), file),
                       "restore does not give the file back");
    return 0;
}

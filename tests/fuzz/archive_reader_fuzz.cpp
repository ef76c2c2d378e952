// Fuzz target: the archive reader on hostile files, restoring into a scratch
// folder. The first byte holds flags: bit 0 seals the version-1 header digest
// again and bit 1 the trailer digest over the mutated bytes (so that changes
// reach the record and block checks behind them), bit 2 verifies without
// restoring. The rest is the archive file. Small limits keep one input cheap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/records.h"
#include "base/sha256.h"
#include "engine/archive_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kHeaderSealedBytes = 40;  // magic .. total size
constexpr std::size_t kHeaderBytes = 72;        // with the header digest
constexpr std::size_t kTrailerBytes = 40;       // digest and end marker
constexpr std::uint64_t kFuzzMaxEntries = 64;
constexpr std::uint64_t kFuzzMaxTotalBytes = 16 * 1024;  // decoding dominates an input's cost

oxa::Options fuzzOptions(const std::filesystem::path& workFolder) {
    oxa::Options options;
    options.maxEntries = kFuzzMaxEntries;
    options.maxTotalBytes = kFuzzMaxTotalBytes;
    options.workFolder = workFolder;
    options.useGpu = false;
    options.parallel = false;
    options.workers = 1;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("archive-reader");
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::uint8_t> archive(data + 1, data + size);
    if ((flags & 1) != 0 && archive.size() >= kHeaderBytes) {
        const oxa::Digest digest = oxa::sha256(archive.data(), kHeaderSealedBytes);
        std::memcpy(archive.data() + kHeaderSealedBytes, digest.data(), digest.size());
    }
    if ((flags & 2) != 0 && archive.size() >= kHeaderBytes + kTrailerBytes) {
        const std::size_t trailer = archive.size() - kTrailerBytes;
        const oxa::Digest digest = oxa::sha256(archive.data(), trailer);
        std::memcpy(archive.data() + trailer, digest.data(), digest.size());
    }

    const std::filesystem::path file = folder / "input.oxa";
    const std::filesystem::path restored = folder / "restored";
    const std::filesystem::path work = folder / "work";
    oxa::fuzz::writeInput(file, archive.data(), archive.size());
    std::filesystem::create_directory(restored);
    std::filesystem::create_directory(work);
    const bool restore = (flags & 4) == 0;
    try {
        (void)oxa::readAnyArchive(file, restore ? &restored : nullptr, fuzzOptions(work), {}, nullptr);
    } catch (const std::runtime_error&) {
    }
    // The peeled layers live in work directories that go with the call.
    oxa::fuzz::require(std::filesystem::is_empty(work), "a layer work file outlived the read");
    folder.clear();
    return 0;
}

// Fuzz target: pack heads and the pack read pipeline on hostile streams.
// Byte 0: bit 0 admits frame packs, bit 1 decodes on a pool of two threads,
// bits 2-3 pick the pack size; byte 1 is the container version; bytes 2-3
// give the raw total (its low 14 bits: decoding dominates the cost of an
// input, so at most 16 KiB is ever decoded); the rest is the
// stream. A read that returns must have produced exactly the total and
// consumed no more than the stream holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/execution_context.h"
#include "base/pool.h"
#include "base/records.h"
#include "base/scratch_file.h"
#include "engine/archive_io.h"
#include "engine/pack_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kParameterBytes = 4;
constexpr std::uint64_t kTotalMask = 0x3FFF;
constexpr unsigned kPoolThreads = 2;
// The real pack size beside small ones that put many packs into a short stream.
constexpr unsigned kPackSizes[4] = {oxa::kPackSize1MiB, 65536, 4096, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("pack-reader");
    static const std::shared_ptr<oxa::parallel::Pool> pool = oxa::parallel::makePool(kPoolThreads);
    if (size < kParameterBytes) return 0;
    const bool allowFrames = (data[0] & 1) != 0;
    const bool onPool = (data[0] & 2) != 0;
    const unsigned packSize = kPackSizes[(data[0] >> 2) & 3];
    const int containerVersion = data[1];
    const std::uint64_t total = (static_cast<std::uint64_t>(data[2]) | (std::uint64_t{data[3]} << 8)) & kTotalMask;
    const std::size_t streamBytes = size - kParameterBytes;

    const std::filesystem::path file = folder / "stream.bin";
    const std::filesystem::path work = folder / "out.bin";
    oxa::fuzz::writeInput(file, data + kParameterBytes, streamBytes);
    const oxa::parallel::SavedPool saved =
        oxa::parallel::swapCurrentPool(onPool ? pool : nullptr, false, onPool);
    try {
        oxa::Reader reader(file);
        auto out = oxa::detail::makeScratchFile(work);
        oxa::Progress progress;
        oxa::Result result;
        result.containerVersion = containerVersion;
        const std::uint64_t consumed = oxa::readPacks(reader, *out, total, packSize, progress, {}, nullptr,
                                                      allowFrames, result);
        oxa::fuzz::require(out->size() == total, "decoded size differs from the total");
        oxa::fuzz::require(consumed <= streamBytes && consumed == reader.position(),
                           "consumed count differs from the bytes read");
    } catch (const std::runtime_error&) {
    }
    oxa::parallel::restoreCurrentPool(saved);
    folder.clear();
    return 0;
}

// Fuzz target: the deduplicated container's header and metadata checks and
// the restore behind them, from bytes. Input: one flag byte, the 128 header
// bytes before the header digest, a u16 pool length, the pool, and the rest
// as the decoded metadata stream. The target seals what the fuzzer cannot
// forge (the header digest, each pack's digest, the trailer) and stores both
// streams as packs, so that every header field and metadata byte reaches its
// check. Flag bit 0 makes the header agree with the streams (magic, version,
// pack size, chunking rule, stream sizes and pack counts; the version
// field picks the version); bit 1 restores
// into a scratch folder instead of verifying. Small limits keep inputs cheap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "base/records.h"
#include "base/sha256.h"
#include "engine/archive_io.h"
#include "engine/archive_reader.h"
#include "engine/dedup_container.h"
#include "engine/pack_head.h"
#include "fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

oxa::Options fuzzOptions(const std::filesystem::path& workFolder) {
    oxa::Options options;
    options.maxEntries = 64;
    options.maxTotalBytes = 1 << 20;
    options.maxUniqueChunks = 4096;
    options.maxReferences = 65536;
    options.maxMetadataBytes = 1 << 16;
    options.workFolder = workFolder;
    options.useGpu = false;
    options.parallel = false;
    options.workers = 1;
    return options;
}

void appendStoredPacks(Bytes& out, const Bytes& stream, std::uint32_t packSize) {
    for (std::size_t done = 0; done < stream.size();) {
        const std::size_t n = std::min<std::size_t>(packSize, stream.size() - done);
        oxa::PackHeader head;
        head.rawLength = static_cast<std::uint32_t>(n);
        head.storedLength = head.rawLength;
        head.method = static_cast<std::uint8_t>(oxa::PackMethod::stored);
        head.digest = oxa::sha256(stream.data() + done, n);
        const auto bytes = oxa::encodePackHead(head);
        out.insert(out.end(), bytes.begin(), bytes.end());
        out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(done),
                   stream.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("dedup-container");
    constexpr std::size_t kFields = oxa::kDedupHeaderSealedBytes;
    if (size < 1 + kFields + 2) return 0;
    const std::uint8_t flags = data[0];
    Bytes header(data + 1, data + 1 + kFields);
    const std::size_t poolLength =
        std::min<std::size_t>(oxa::loadLE(data + 1 + kFields, 2), size - 3 - kFields);
    const std::uint8_t* poolStart = data + 3 + kFields;
    const Bytes pool(poolStart, poolStart + poolLength);
    const Bytes metadata(poolStart + poolLength, data + size);

    if ((flags & 1) != 0) {
        const unsigned claimed = header[8];
        const unsigned version = claimed >= oxa::kFirstDedupVersion && claimed <= oxa::kLastDedupVersion
                                     ? claimed
                                     : oxa::kFirstDedupVersion + claimed % 10;
        const auto& magic = oxa::containerMagic(version);
        std::copy(magic.begin(), magic.end(), header.begin());
        oxa::storeLE(&header[8], version, 4);
        oxa::storeLE(&header[20], oxa::kPackSize1MiB, 4);
        oxa::storeLE(&header[24], oxa::kChunkingRule, 4);
        oxa::storeLE(&header[28], oxa::kMinChunkBytes, 4);
        oxa::storeLE(&header[32], oxa::kChunkMaskSwitchBytes, 4);
        oxa::storeLE(&header[36], oxa::kMaxChunkBytes, 4);
        oxa::storeLE(&header[56], pool.size(), 8);
        oxa::storeLE(&header[80], oxa::packCount(pool.size(), oxa::kPackSize1MiB), 8);
        oxa::storeLE(&header[88], metadata.size(), 8);
        oxa::storeLE(&header[96], oxa::packCount(metadata.size(), oxa::kPackSize1MiB), 8);
    }
    std::uint32_t packSize = static_cast<std::uint32_t>(oxa::loadLE(&header[20], 4));
    if (packSize != oxa::kPackSize1MiB && packSize != oxa::kPackSize4MiB && packSize != oxa::kPackSize16MiB)
        packSize = oxa::kPackSize1MiB;

    Bytes archive = header;
    const oxa::Digest headerDigest = oxa::sha256(archive.data(), archive.size());
    archive.insert(archive.end(), headerDigest.begin(), headerDigest.end());
    appendStoredPacks(archive, pool, packSize);
    appendStoredPacks(archive, metadata, packSize);
    const oxa::Digest whole = oxa::sha256(archive.data(), archive.size());
    archive.insert(archive.end(), whole.begin(), whole.end());
    const unsigned markerVersion = oxa::containerVersionOfMagic(header.data());
    const auto& marker = oxa::containerEndMarker(markerVersion >= 2 ? markerVersion : 2);
    archive.insert(archive.end(), marker.begin(), marker.end());

    const std::filesystem::path file = folder / "input.oxa";
    const std::filesystem::path restored = folder / "restored";
    const std::filesystem::path work = folder / "work";
    oxa::fuzz::writeInput(file, archive.data(), archive.size());
    std::filesystem::create_directory(restored);
    std::filesystem::create_directory(work);
    const bool restore = (flags & 2) != 0;
    try {
        (void)oxa::readAnyArchive(file, restore ? &restored : nullptr, fuzzOptions(work), {}, nullptr);
    } catch (const std::runtime_error&) {
    }
    oxa::fuzz::require(std::filesystem::is_empty(work), "a work file outlived the read");
    folder.clear();
    return 0;
}

// Fuzz target: the protection check and repair on hostile files. Byte 0: bit 0
// repairs instead of verifying, bit 1 seals the digest of each header copy
// again over the mutated bytes (so that changes reach the length, mirror and
// block checks behind it). The rest is the protected file. A check that
// passes must give the archive length the header names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/records.h"
#include "base/sha256.h"
#include "fuzz/fuzz_support.h"
#include "wrappers/protection_check.h"
#include "wrappers/protection_container.h"

namespace {

namespace prot = oxa::protection;

void resealHeaderCopy(std::vector<std::uint8_t>& file, std::size_t at) {
    std::uint8_t* header = file.data() + at;
    if (std::memcmp(header, prot::kProtectionMagic, sizeof prot::kProtectionMagic) != 0) return;
    const oxa::Digest digest = oxa::sha256(header, prot::pheader::headerDigest);
    std::memcpy(header + prot::pheader::headerDigest, digest.data(), digest.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("protection-check");
    if (size < 1) return 0;
    const bool repair = (data[0] & 1) != 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 2) != 0 && bytes.size() >= 2 * prot::kProtectionHeaderBytes) {
        resealHeaderCopy(bytes, 0);
        resealHeaderCopy(bytes, bytes.size() - prot::kProtectionHeaderBytes);
    }

    const std::filesystem::path file = folder / "input.oxa";
    const std::filesystem::path output = folder / "unwrapped.oxa";
    oxa::fuzz::writeInput(file, bytes.data(), bytes.size());
    try {
        (void)prot::isProtectedArchive(file);
        const prot::Statistics stats = prot::checkProtection(file, output, repair, oxa::Options{}, {}, nullptr);
        std::error_code ec;
        oxa::fuzz::require(std::filesystem::file_size(output, ec) == stats.archiveLength && !ec,
                           "the unwrapped archive has another length");
        oxa::fuzz::require(repair || (stats.blocksCorrected == 0 && stats.metadataBytesRestored == 0),
                           "a verify pass changed bytes");
    } catch (const std::runtime_error&) {
    }
    folder.clear();
    return 0;
}

// Fuzz target: the encryption container's header and the detection calls on
// hostile files. The whole input is the file. The key derivation runs at
// least 600,000 rounds for any header the reader accepts, so decryption is
// only entered for headers the reader refuses: it must then refuse as well,
// before any key is derived, and leave no output behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/records.h"
#include "fuzz/fuzz_support.h"
#include "wrappers/encryption_container.h"
#include "wrappers/layer_files.h"
#include "wrappers/password.h"

namespace {

constexpr std::uint8_t kPasswordBytes[] = {'f', 'u', 'z', 'z'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace enc = oxa::encryption;
    static const oxa::fuzz::ScratchFolder folder("encryption-header");
    static const enc::Password password(kPasswordBytes, sizeof kPasswordBytes);
    const std::filesystem::path file = folder / "input.oxa";
    const std::filesystem::path output = folder / "inner.oxa";
    oxa::fuzz::writeInput(file, data, size);

    bool encrypted = false;
    bool needsPassword = false;
    try {
        encrypted = enc::isEncryptedArchive(file);
        needsPassword = enc::needsPassword(file);
    } catch (const std::runtime_error&) {
    }
    oxa::fuzz::require(!encrypted || needsPassword, "an encrypted container needs no password");

    bool accepted = false;
    try {
        const enc::HeaderBytes header = enc::readHeader(file, size);
        accepted = true;
        oxa::fuzz::require(encrypted, "an accepted header without the container magic");
        const std::uint64_t innerSize = oxa::layers::loadU64(header.data() + enc::header::innerSize);
        oxa::fuzz::require(enc::encryptedSize(innerSize) == size, "an accepted header of another length");
    } catch (const std::runtime_error&) {
    }

    if (size >= enc::kHeaderBytes && !accepted) {
        // The same header with the length it claims: the other field checks alone.
        enc::HeaderBytes header{};
        std::copy(data, data + enc::kHeaderBytes, header.begin());
        try {
            const std::uint64_t innerSize = oxa::layers::loadU64(header.data() + enc::header::innerSize);
            enc::validateHeader(header, enc::encryptedSize(innerSize));
        } catch (const std::runtime_error&) {
        }
    }

    if (!accepted) {
        oxa::Options options;
        options.maxTotalBytes = 0;
        bool decrypted = true;
        try {
            (void)enc::decryptArchive(file, output, password, options, {}, nullptr);
        } catch (const std::runtime_error&) {
            decrypted = false;
        }
        oxa::fuzz::require(!decrypted, "a refused header decrypted");
        std::error_code ec;
        oxa::fuzz::require(!std::filesystem::exists(output, ec), "a refused decryption left output");
    }
    folder.clear();
    return 0;
}

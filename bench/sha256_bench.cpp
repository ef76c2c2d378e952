// oxa-bench sha256 [MiB] [rounds]: hashes one buffer with our SHA-256 (the
// SHA-extension path and the portable path) and with OpenSSL's EVP SHA-256,
// printing MB/s side by side and our speed as a share of OpenSSL's.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench.h"
#include "base/sha256.h"

OXA_BENCH_ROW(sha256) {
    using oxa::bench::bestSpeed;
    const auto [mib, rounds] = oxa::bench::sizeAndRounds(argc, argv, "sha256");
    const std::vector<uint8_t> data = oxa::bench::randomBuffer(mib << 20, 1);

    oxa::Digest ours{}, portable{};
    unsigned char theirs[EVP_MAX_MD_SIZE];
    unsigned int theirsLength = 0;

    const bool hardware = oxa::detail::sha256HardwareAvailable();
    oxa::detail::setSha256ForcePortable(false);
    const double oursSpeed =
        bestSpeed(data.size(), rounds, [&] { ours = oxa::sha256(data.data(), data.size()); });
    oxa::detail::setSha256ForcePortable(true);
    const double portableSpeed =
        bestSpeed(data.size(), rounds, [&] { portable = oxa::sha256(data.data(), data.size()); });
    oxa::detail::setSha256ForcePortable(false);
    const double opensslSpeed = bestSpeed(data.size(), rounds, [&] {
        EVP_Digest(data.data(), data.size(), theirs, &theirsLength, EVP_sha256(), nullptr);
    });

    const bool agree = ours == portable && theirsLength == 32 && std::equal(ours.begin(), ours.end(), theirs);
    std::printf("sha256: %llu MiB, best of %d rounds\n", (unsigned long long)mib, rounds);
    std::printf("  %-28s %10.1f MB/s\n", hardware ? "oxa (SHA extensions)" : "oxa (chosen: portable)",
                oursSpeed);
    std::printf("  %-28s %10.1f MB/s\n", "oxa (portable)", portableSpeed);
    std::printf("  %-28s %10.1f MB/s\n", "OpenSSL EVP", opensslSpeed);
    std::printf("  ratio oxa/OpenSSL            %10.3f\n", oursSpeed / opensslSpeed);
    std::printf("  ratio portable/OpenSSL       %10.3f\n", portableSpeed / opensslSpeed);
    std::printf("  digests agree: %s (%s)\n", agree ? "yes" : "NO", oxa::toHex(ours).c_str());
    std::printf("  peak memory: %.1f MiB\n", oxa::bench::peakMemoryBytes() / 1048576.0);
    return agree ? 0 : 1;
}

// oxa-bench sha256 [MiB] [rounds]: hashes one buffer with our SHA-256 (the
// SHA-extension path and the portable path) and with OpenSSL's EVP SHA-256,
// printing MB/s side by side and our speed as a share of OpenSSL's.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "bench/bench.h"
#include "engine/base/sha256.h"

namespace {

// Best of rounds, in MB/s.
template <class Hash>
double bestSpeed(const std::vector<uint8_t>& data, int rounds, Hash&& hash) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const double seconds = oxa::bench::elapsedSeconds(hash);
        best = std::max(best, oxa::bench::megabytesPerSecond(data.size(), seconds));
    }
    return best;
}

}  // namespace

OXA_BENCH_ROW(sha256) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib == 0 || rounds <= 0) throw std::runtime_error("usage: oxa-bench sha256 [MiB] [rounds]");

    std::vector<uint8_t> data(mib << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t v = rng();
        for (int j = 0; j < 8; ++j) data[i + j] = uint8_t(v >> (8 * j));
    }

    oxa::Digest ours{}, portable{};
    unsigned char theirs[EVP_MAX_MD_SIZE];
    unsigned int theirsLength = 0;

    const bool hardware = oxa::detail::sha256HardwareAvailable();
    oxa::detail::setSha256ForcePortable(false);
    const double oursSpeed = bestSpeed(data, rounds, [&] { ours = oxa::sha256(data.data(), data.size()); });
    oxa::detail::setSha256ForcePortable(true);
    const double portableSpeed =
        bestSpeed(data, rounds, [&] { portable = oxa::sha256(data.data(), data.size()); });
    oxa::detail::setSha256ForcePortable(false);
    const double opensslSpeed = bestSpeed(data, rounds, [&] {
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

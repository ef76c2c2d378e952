// oxa-bench sha256 [MiB] [rounds]: our SHA-256 class beside raw OpenSSL EVP
// calls on the same buffer, in three shapes: one call over the whole buffer,
// a stream fed in 1 MiB pieces, and one-shot digests of 64 KiB pieces (where
// a per-call cost would show). Rounds alternate between the two sides; the
// best round of each is printed with our speed as a share of EVP's.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/sha256.h"
#include "bench/bench.h"

namespace {

struct Pair {
    double ours = 0, evp = 0;
};

// Best MB/s of each side over `rounds` alternating rounds.
Pair bestOfAlternating(uint64_t bytes, int rounds, const std::function<void()>& ours,
                       const std::function<void()>& evp) {
    using oxa::bench::elapsedSeconds;
    using oxa::bench::megabytesPerSecond;
    Pair best;
    for (int round = 0; round < rounds; ++round) {
        best.ours = std::max(best.ours, megabytesPerSecond(bytes, elapsedSeconds(ours)));
        best.evp = std::max(best.evp, megabytesPerSecond(bytes, elapsedSeconds(evp)));
    }
    return best;
}

}  // namespace

OXA_BENCH_ROW(sha256) {
    const auto [mib, rounds] = oxa::bench::sizeAndRounds(argc, argv, "sha256");
    const std::vector<uint8_t> data = oxa::bench::randomBuffer(mib << 20, 1);
    constexpr size_t kStreamPiece = 1 << 20;
    constexpr size_t kShotPiece = 64 << 10;

    EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (method == nullptr || context == nullptr) throw std::runtime_error("EVP-SHA-256 nicht verfuegbar.");
    unsigned char evpDigest[EVP_MAX_MD_SIZE];
    unsigned int evpLength = 0;
    auto evpOver = [&](const uint8_t* at, size_t n, size_t piece) {
        EVP_DigestInit_ex2(context, method, nullptr);
        for (size_t done = 0; done < n; done += piece)
            EVP_DigestUpdate(context, at + done, std::min(piece, n - done));
        EVP_DigestFinal_ex(context, evpDigest, &evpLength);
    };

    oxa::Digest ours{};
    bool agree = true;
    auto check = [&] {
        agree = agree && evpLength == 32 && std::equal(ours.begin(), ours.end(), evpDigest);
    };

    const Pair whole = bestOfAlternating(
        data.size(), rounds, [&] { ours = oxa::sha256(data.data(), data.size()); },
        [&] { evpOver(data.data(), data.size(), data.size()); });
    check();
    const Pair stream = bestOfAlternating(
        data.size(), rounds,
        [&] {
            oxa::Sha256 state;
            for (size_t done = 0; done < data.size(); done += kStreamPiece)
                state.update(data.data() + done, std::min(kStreamPiece, data.size() - done));
            ours = oxa::sha256Final(state);
        },
        [&] { evpOver(data.data(), data.size(), kStreamPiece); });
    check();
    const Pair shots = bestOfAlternating(
        data.size(), rounds,
        [&] {
            for (size_t done = 0; done < data.size(); done += kShotPiece)
                ours = oxa::sha256(data.data() + done, std::min(kShotPiece, data.size() - done));
        },
        [&] {
            for (size_t done = 0; done < data.size(); done += kShotPiece)
                evpOver(data.data() + done, std::min(kShotPiece, data.size() - done), kShotPiece);
        });
    check();
    EVP_MD_CTX_free(context);
    EVP_MD_free(method);

    std::printf("sha256: %llu MiB, best of %d alternating rounds, MB/s\n", (unsigned long long)mib, rounds);
    std::printf("  %-30s %10s %10s %8s\n", "", "oxa", "EVP", "oxa/EVP");
    const auto line = [](const char* name, const Pair& p) {
        std::printf("  %-30s %10.1f %10.1f %8.3f\n", name, p.ours, p.evp, p.ours / p.evp);
    };
    line("whole buffer, one call", whole);
    line("stream of 1 MiB updates", stream);
    line("one-shot per 64 KiB piece", shots);
    std::printf("  digests agree: %s (%s)\n", agree ? "yes" : "NO", oxa::toHex(ours).c_str());
    std::printf("  peak memory: %.1f MiB\n", oxa::bench::peakMemoryBytes() / 1048576.0);
    return agree ? 0 : 1;
}

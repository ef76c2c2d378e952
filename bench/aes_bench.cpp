// oxa-bench aes [MiB] [rounds]: AES-256-GCM of the encryption container on
// one core, in 1 MiB chunks with their 125-byte authenticated data, sealed
// and then opened (tag checked). Prints MB/s; goal: 1 GB/s.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "wrappers/encryption_container.h"
#include "wrappers/key_derivation.h"

OXA_BENCH_ROW(aes) {
    using namespace oxa::encryption;
    using oxa::bench::bestSpeed;
    // Plain variables, not a structured binding: the lambdas below capture
    // them, which clang accepts only from version 16.
    const oxa::bench::SizeAndRounds sizes = oxa::bench::sizeAndRounds(argc, argv, "aes");
    const std::uint64_t mib = sizes.mib;
    const int rounds = sizes.rounds;
    const std::size_t chunk = kChunkBytes;
    // The plaintext is mib chunks of reproducible noise with seed 5, so every run encrypts the
    // same bytes.
    const std::vector<std::uint8_t> plain = oxa::bench::randomBuffer(mib * chunk, 5);
    std::vector<std::uint8_t> cipher(plain.size()), back(plain.size());
    // Each chunk's 16-byte tag is kept here during sealing, so the open pass can check the tags
    // that seal produced.
    std::vector<std::uint8_t> tags(16 * mib);
    std::uint8_t random[kRandomBytes] = {};
    const HeaderBytes header = buildHeader(plain.size(), random);
    std::uint8_t keyBytes[kKeyBytes] = {7};
    const AesGcmKey key = openAesGcmKey(keyBytes);

    // The nonce comes from the header and the chunk index, so seal and open use the same nonce for
    // chunk i.
    auto nonceOf = [&](std::uint64_t i, std::uint8_t(&out)[kNonceBytes]) {
        const Nonce n = chunkNonce(header.data(), i);
        std::memcpy(out, n.data(), kNonceBytes);
    };
    // bestSpeed keeps the fastest of the rounds: total plaintext bytes divided by the wall time of
    // one full pass.
    const double seal = bestSpeed(plain.size(), rounds, [&] {
        for (std::uint64_t i = 0; i < mib; ++i) {
            std::uint8_t nonce[kNonceBytes], tag[kTagBytes];
            nonceOf(i, nonce);
            key.seal(nonce, chunkAad(header.data(), i, chunk), plain.data() + i * chunk, chunk,
                     cipher.data() + i * chunk, tag);
            std::memcpy(tags.data() + 16 * i, tag, 16);
        }
    });
    bool verified = true;
    const double open = bestSpeed(plain.size(), rounds, [&] {
        for (std::uint64_t i = 0; i < mib; ++i) {
            std::uint8_t nonce[kNonceBytes], tag[kTagBytes];
            nonceOf(i, nonce);
            std::memcpy(tag, tags.data() + 16 * i, 16);
            // open is called before the && so that every chunk is still decrypted after a failure.
            // Once any tag fails in any round, verified stays false.
            verified = key.open(nonce, chunkAad(header.data(), i, chunk), cipher.data() + i * chunk, chunk,
                                back.data() + i * chunk, tag) &&
                       verified;
        }
    });
    // back holds the last open round's output. The result passes only if every tag checked out and
    // the bytes match the plaintext exactly.
    const bool agree = verified && back == plain;
    std::printf("aes: AES-256-GCM, %llu MiB in 1 MiB chunks, best of %d rounds, one core\n",
                (unsigned long long)mib, rounds);
    std::printf("  %-24s %10.1f MB/s\n", "encrypt (seal)", seal);
    std::printf("  %-24s %10.1f MB/s\n", "decrypt (open, tag)", open);
    std::printf("  round trip exact: %s\n", agree ? "yes" : "NO");
    std::printf("  peak memory: %.1f MiB\n", oxa::bench::peakMemoryBytes() / 1048576.0);
    return agree ? 0 : 1;
}

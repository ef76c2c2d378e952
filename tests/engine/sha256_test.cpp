// SHA-256: published test messages, streaming in pieces, prefix digests,
// forks by copy, moves, agreement with OpenSSL's one-shot call on every length,
// one-shot digests from several threads at once, and the text form.
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bounded_call.h"
#include "support/test_files.h"

namespace {

using oxa::test::randomBytes;

// Pairs a message with its expected digest written as lowercase hex, the same text form toHex
// produces, so results are compared as strings.
struct Vector {
    std::string message;
    const char* hex;
};

// Five messages, from empty to a million 'a' bytes. The million-byte one must stay last, because
// the piecewise test drops it with pop_back.
std::vector<Vector> publishedVectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
         "nopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

// Hashes with OpenSSL's one-shot EVP_Digest and writes each byte as two lowercase hex digits, high
// nibble first, so the text lines up with toHex. EVP_Digest sets length to the digest size, 32 for
// SHA-256, so the loop yields 64 characters.
std::string opensslHex(const std::vector<uint8_t>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // The high nibble comes first: byte 0xa5 becomes 'a' then '5'.
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}

TEST(Sha256, PublishedVectorsOneShot) {
    for (const auto& v : publishedVectors())
        EXPECT_EQ(oxa::toHex(oxa::sha256(v.message.data(), v.message.size())), v.hex)
            << "length " << v.message.size();
}

TEST(Sha256, PiecesOfEverySizeFrom1To200) {
    auto vectors = publishedVectors();
    vectors.pop_back();  // the million-byte message is covered below with fewer sizes
    for (const auto& v : vectors) {
        // Piece sizes 1 to 200 fall below, at and above the 64-byte SHA-256 block, so partial
        // blocks are carried between updates in every possible split.
        for (size_t piece = 1; piece <= 200; ++piece) {
            oxa::Sha256 state;
            for (size_t at = 0; at < v.message.size(); at += piece)
                state.update(v.message.data() + at, std::min(piece, v.message.size() - at));
            ASSERT_EQ(oxa::toHex(oxa::sha256Final(state)), v.hex)
                << "length " << v.message.size() << " piece " << piece;
            // byteCount still equals the message length after sha256Final, so finishing does not
            // reset the count.
            ASSERT_EQ(state.byteCount(), v.message.size());
        }
    }
    // A longer message crosses many block borders at every piece size.
    const auto data = randomBytes(1500, 7);
    // Random data has no published digest, so OpenSSL supplies the expected text.
    const std::string expected = opensslHex(data);
    for (size_t piece = 1; piece <= 200; ++piece) {
        oxa::Sha256 state;
        for (size_t at = 0; at < data.size(); at += piece)
            state.update(data.data() + at, std::min(piece, data.size() - at));
        ASSERT_EQ(oxa::toHex(oxa::sha256Final(state)), expected) << "piece " << piece;
    }
    const std::string million(1000000, 'a');
    // Sizes 63, 64 and 65 sit around the block size. Piece 1 means a million separate updates.
    for (size_t piece : {1, 63, 64, 65, 200, 4096}) {
        oxa::Sha256 state;
        for (size_t at = 0; at < million.size(); at += piece)
            state.update(million.data() + at, std::min(piece, million.size() - at));
        EXPECT_EQ(oxa::toHex(oxa::sha256Final(state)),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
            << "piece " << piece;
    }
}

TEST(Sha256, ZeroLengthUpdateChangesNothing) {
    oxa::Sha256 state;
    state.update("ab", 2);
    // A null pointer with length zero must be accepted as a no-op.
    state.update(nullptr, 0);
    EXPECT_EQ(state.byteCount(), 2u);
    EXPECT_EQ(oxa::sha256Final(state), oxa::sha256("ab", 2));
    // A one-shot digest of null and zero gives the empty-message digest, the first published
    // vector.
    EXPECT_EQ(oxa::toHex(oxa::sha256(nullptr, 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, FinalOfPrefixLeavesStateAndStreamContinues) {
    const auto data = randomBytes(777, 11);
    // 55 bytes still fit the 0x80 byte and the 8-byte length into one block, and 56 do not, so
    // these cuts test padding that spills into a second block.
    for (size_t cut : {0, 1, 55, 56, 63, 64, 65, 128, 500, 777}) {
        oxa::Sha256 state;
        state.update(data.data(), cut);
        const oxa::Digest prefix = oxa::sha256Final(state);
        EXPECT_EQ(prefix, oxa::sha256(data.data(), cut)) << "cut " << cut;
        EXPECT_EQ(oxa::sha256Final(state), prefix) << "cut " << cut;  // finishing twice: same digest
        EXPECT_EQ(state.byteCount(), cut);
        // After two finishes, continuing the stream must still give the whole-data digest. This
        // shows that finishing left the running state untouched.
        state.update(data.data() + cut, data.size() - cut);
        EXPECT_EQ(oxa::sha256Final(state), oxa::sha256(data.data(), data.size())) << "cut " << cut;
    }
}

TEST(Sha256, CopyForksARunningDigest) {
    oxa::Sha256 a;
    a.update("hello ", 6);
    // The copy is independent: a's later "world" does not reach b, and each side finishes on its
    // own input.
    oxa::Sha256 b = a;
    a.update("world", 5);
    b.update("there", 5);
    EXPECT_EQ(oxa::sha256Final(a), oxa::sha256("hello world", 11));
    EXPECT_EQ(oxa::sha256Final(b), oxa::sha256("hello there", 11));
    EXPECT_EQ(b.byteCount(), 11u);

    oxa::Sha256 c;
    c.update("xyz", 3);
    c = a;  // copy assignment replaces the running digest
    c.update("!", 1);
    EXPECT_EQ(oxa::sha256Final(c), oxa::sha256("hello world!", 12));
    EXPECT_EQ(c.byteCount(), 12u);
    // Finishing a again after c copied it shows that copy assignment leaves its source unchanged.
    EXPECT_EQ(oxa::sha256Final(a), oxa::sha256("hello world", 11));
}

TEST(Sha256, MovesCarryTheRunningDigest) {
    oxa::Sha256 a;
    a.update("hello ", 6);
    oxa::Sha256 b = std::move(a);
    b.update("world", 5);
    EXPECT_EQ(oxa::sha256Final(b), oxa::sha256("hello world", 11));
    a = oxa::Sha256();  // a moved-from digest takes a new one
    a.update("abc", 3);
    EXPECT_EQ(oxa::toHex(oxa::sha256Final(a)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Three states are default-constructed, and only the middle one gets input.
    std::vector<oxa::Sha256> many(3);
    many[1].update("abc", 3);
    many.emplace_back();  // reallocation moves the running digests
    // many[1] hashed "abc", exactly as a did, so the two digests must match after the move during
    // reallocation.
    EXPECT_EQ(oxa::sha256Final(many[1]), oxa::sha256Final(a));
    // The appended element at index 3 has had no input, so it finishes to the empty digest.
    EXPECT_EQ(oxa::sha256Final(many[3]), oxa::sha256(nullptr, 0));
}

TEST(Sha256, AgreesWithOpensslOnEveryLengthUpTo1100) {
    const auto data = randomBytes(1100, 3);
    // Lengths 0 to 1100 pass through every remainder modulo 64 at least seventeen times.
    for (size_t n = 0; n <= data.size(); ++n) {
        // Each prefix is copied into its own vector, so both hashes see exactly n bytes.
        const std::vector<uint8_t> part(data.begin(), data.begin() + n);
        ASSERT_EQ(oxa::toHex(oxa::sha256(part.data(), part.size())), opensslHex(part)) << "length " << n;
    }
}

// Each thread finishes and one-shots on its own context.
TEST(Sha256, ThreadsHashAtTheSameTime) {
    const auto data = randomBytes(100000, 9);
    const std::string expected = opensslHex(data);
    // Each thread writes only its own slot of got and mismatches, so no lock is needed. The main
    // thread reads the slots only after every join.
    std::vector<std::string> got(4);
    std::vector<int> mismatches(4, 0);
    std::vector<oxa::test::BoundedThread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                oxa::Sha256 state;
                state.update(data.data(), 1000);
                // A prefix finish in mid-stream, followed by continuing the same state, runs
                // concurrently with the other threads' work.
                if (oxa::sha256Final(state) != oxa::sha256(data.data(), 1000)) ++mismatches[t];
                state.update(data.data() + 1000, data.size() - 1000);
                got[t] = oxa::toHex(oxa::sha256Final(state));
                if (got[t] != oxa::toHex(oxa::sha256(data.data(), data.size()))) ++mismatches[t];
            }
        });
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < got.size(); ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        EXPECT_EQ(got[t], expected) << "thread " << t;
    }
}

TEST(Sha256Text, LowerCaseHexHighNibbleFirst) {
    oxa::Digest d{};
    // Byte i is (17*i + 10) mod 256. Bytes 0 to 3 are 0x0a, 0x1b, 0x2c and 0x3d. Byte 30 is 520
    // mod 256 = 0x08, and byte 31 is 537 mod 256 = 0x19, giving "0819" at characters 60 to 63.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 17 + 0x0a);
    const std::string hex = oxa::toHex(d);
    ASSERT_EQ(hex.size(), 64u);
    // A leading zero is kept, so every byte takes exactly two characters.
    EXPECT_EQ(hex.substr(0, 8), "0a1b2c3d");
    EXPECT_EQ(hex.substr(60), "0819");
    // All-zero and all-0xff digests check both ends of the nibble table.
    EXPECT_EQ(oxa::toHex(oxa::Digest{}), std::string(64, '0'));
    oxa::Digest all{};
    all.fill(0xff);
    EXPECT_EQ(oxa::toHex(all), std::string(64, 'f'));
}

}  // namespace

// SHA-256: published test messages, streaming in pieces, prefix digests,
// the raw compression function, and agreement of both implementations.
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using oxa::test::randomBytes;

struct Vector {
    std::string message;
    const char* hex;
};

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

std::string opensslHex(const std::vector<uint8_t>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}

// Runs every test once with the implementation chosen at start-up (the SHA
// extensions where present) and once forced onto the portable one.
class Sha256Path : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!GetParam() && !oxa::detail::sha256HardwareAvailable())
            GTEST_SKIP() << "processor has no SHA extensions";
        oxa::detail::setSha256ForcePortable(GetParam());
        ASSERT_EQ(oxa::detail::sha256UsesHardware(), !GetParam());
    }
    void TearDown() override { oxa::detail::setSha256ForcePortable(false); }
};

TEST_P(Sha256Path, PublishedVectorsOneShot) {
    for (const auto& v : publishedVectors())
        EXPECT_EQ(oxa::toHex(oxa::sha256(v.message.data(), v.message.size())), v.hex)
            << "length " << v.message.size();
}

TEST_P(Sha256Path, PiecesOfEverySizeFrom1To200) {
    auto vectors = publishedVectors();
    vectors.pop_back();  // the million-byte message is covered below with fewer sizes
    for (const auto& v : vectors) {
        for (size_t piece = 1; piece <= 200; ++piece) {
            oxa::Sha256 state;
            for (size_t at = 0; at < v.message.size(); at += piece)
                state.update(v.message.data() + at, std::min(piece, v.message.size() - at));
            ASSERT_EQ(oxa::toHex(oxa::sha256Final(state)), v.hex)
                << "length " << v.message.size() << " piece " << piece;
            ASSERT_EQ(state.byteCount, v.message.size());
            ASSERT_EQ(state.buffered, v.message.size() % 64);
        }
    }
    // A longer message crosses many block borders at every piece size.
    const auto data = randomBytes(1500, 7);
    const std::string expected = opensslHex(data);
    for (size_t piece = 1; piece <= 200; ++piece) {
        oxa::Sha256 state;
        for (size_t at = 0; at < data.size(); at += piece)
            state.update(data.data() + at, std::min(piece, data.size() - at));
        ASSERT_EQ(oxa::toHex(oxa::sha256Final(state)), expected) << "piece " << piece;
    }
    const std::string million(1000000, 'a');
    for (size_t piece : {1, 63, 64, 65, 200, 4096}) {
        oxa::Sha256 state;
        for (size_t at = 0; at < million.size(); at += piece)
            state.update(million.data() + at, std::min(piece, million.size() - at));
        EXPECT_EQ(oxa::toHex(oxa::sha256Final(state)),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
            << "piece " << piece;
    }
}

TEST_P(Sha256Path, ZeroLengthUpdateChangesNothing) {
    oxa::Sha256 state;
    state.update("ab", 2);
    const oxa::Sha256 before = state;
    state.update(nullptr, 0);
    EXPECT_EQ(state.state, before.state);
    EXPECT_EQ(state.buffer, before.buffer);
    EXPECT_EQ(state.byteCount, 2u);
    EXPECT_EQ(state.buffered, 2u);
}

TEST_P(Sha256Path, FinalOfPrefixLeavesStateAndStreamContinues) {
    const auto data = randomBytes(777, 11);
    for (size_t cut : {0, 1, 55, 56, 63, 64, 65, 128, 500, 777}) {
        oxa::Sha256 state;
        state.update(data.data(), cut);
        const oxa::Sha256 before = state;
        const oxa::Digest prefix = oxa::sha256Final(state);
        EXPECT_EQ(prefix, oxa::sha256(data.data(), cut)) << "cut " << cut;
        EXPECT_EQ(state.state, before.state);
        EXPECT_EQ(state.byteCount, before.byteCount);
        EXPECT_EQ(state.buffered, before.buffered);
        state.update(data.data() + cut, data.size() - cut);
        EXPECT_EQ(oxa::sha256Final(state), oxa::sha256(data.data(), data.size())) << "cut " << cut;
    }
}

TEST_P(Sha256Path, CopyForksARunningDigest) {
    oxa::Sha256 a;
    a.update("hello ", 6);
    oxa::Sha256 b = a;
    a.update("world", 5);
    b.update("there", 5);
    EXPECT_EQ(oxa::sha256Final(a), oxa::sha256("hello world", 11));
    EXPECT_EQ(oxa::sha256Final(b), oxa::sha256("hello there", 11));
}

TEST_P(Sha256Path, AgreesWithOpensslOnEveryLengthUpTo1100) {
    const auto data = randomBytes(1100, 3);
    for (size_t n = 0; n <= data.size(); ++n) {
        const std::vector<uint8_t> part(data.begin(), data.begin() + n);
        ASSERT_EQ(oxa::toHex(oxa::sha256(part.data(), part.size())), opensslHex(part)) << "length " << n;
    }
}

TEST_P(Sha256Path, BlockFunctionTouchesOnlyTheStateWords) {
    // "abc" padded by hand into one block.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // bit length
    oxa::Sha256 state;
    state.update("xy", 2);  // buffer, byteCount and buffered must survive
    const oxa::Sha256 before = state;
    oxa::Sha256 fresh;
    oxa::sha256Block(fresh, block);
    oxa::sha256Block(state, block);
    EXPECT_EQ(state.buffer, before.buffer);
    EXPECT_EQ(state.byteCount, 2u);
    EXPECT_EQ(state.buffered, 2u);
    EXPECT_EQ(state.state, fresh.state);
    EXPECT_EQ(fresh.byteCount, 0u);
    EXPECT_EQ(fresh.state[0], 0xba7816bfu);
    EXPECT_EQ(fresh.state[7], 0xf20015adu);
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, Sha256Path, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Chosen"; });

TEST(Sha256Implementations, HardwareAndPortableAgreeOnManyBlocks) {
    if (!oxa::detail::sha256HardwareAvailable()) GTEST_SKIP() << "processor has no SHA extensions";
    const auto data = randomBytes(64 * 300, 5);
    for (size_t blocks : {1, 2, 3, 17, 300}) {
        oxa::Sha256 a, b;
        oxa::detail::sha256BlocksHardware(a.state.data(), data.data(), blocks);
        oxa::detail::sha256BlocksPortable(b.state.data(), data.data(), blocks);
        EXPECT_EQ(a.state, b.state) << blocks << " blocks";
    }
}

TEST(Sha256Text, LowerCaseHexHighNibbleFirst) {
    oxa::Digest d{};
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 17 + 0x0a);
    const std::string hex = oxa::toHex(d);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 8), "0a1b2c3d");
    EXPECT_EQ(hex.substr(60), "0819");
    EXPECT_EQ(oxa::toHex(oxa::Digest{}), std::string(64, '0'));
    oxa::Digest all{};
    all.fill(0xff);
    EXPECT_EQ(oxa::toHex(all), std::string(64, 'f'));
}

}  // namespace

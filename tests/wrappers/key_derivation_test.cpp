// Password limits, the OpenSSL primitives against published vectors, and the
// frozen layout of the subkey message (its two labels are format constants).
#include "wrappers/key_derivation.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/error_message.h"
#include "wrappers/password.h"
#include "wrappers_test_support.h"

namespace oxa::encryption {
namespace {

using wrappers_test::Bytes;
using wrappers_test::fromHex;
using wrappers_test::toHexText;

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds a password of n bytes of 'x' and returns the message of whatever its constructor throws;
// the empty result expected at 1 and 1024 bytes means construction succeeded without throwing.
std::string passwordError(std::size_t n) {
    const Bytes b(n, 'x');
    return test::messageOf([&] { Password p(b.data(), b.size()); });
}

TEST(Password, AcceptsOneTo1024Bytes) {
    EXPECT_EQ(passwordError(1), "");
    EXPECT_EQ(passwordError(1024), "");
    // Both boundaries just outside the range, 0 and 1025 bytes, must fail with the same fixed
    // message text.
    EXPECT_EQ(passwordError(0), "Passwort muss 1 bis 1024 UTF-8-Bytes enthalten.");
    EXPECT_EQ(passwordError(1025), "Passwort muss 1 bis 1024 UTF-8-Bytes enthalten.");
}

TEST(Password, KeepsTheExactBytes) {
    // Two byte sequences for text that renders the same; Password must store each unchanged,
    // without normalizing one into the other.
    const Bytes nfc = textBytes("\xC3\xA4");   // U+00E4
    const Bytes nfd = textBytes("a\xCC\x88");  // U+0061 U+0308, looks the same
    auto a = std::make_shared<Password>(nfc.data(), nfc.size());
    auto b = std::make_shared<Password>(nfd.data(), nfd.size());
    EXPECT_EQ(Bytes(a->bytes().begin(), a->bytes().end()), nfc);
    EXPECT_EQ(Bytes(b->bytes().begin(), b->bytes().end()), nfd);
    // Salt and iteration count are the same for both derivations, so any difference in the keys
    // can only come from the differing password bytes.
    const std::uint8_t salt[kSaltBytes] = {};
    SecretKey ka, kb;
    deriveMasterKey(*a, salt, 1000, ka.bytes);
    deriveMasterKey(*b, salt, 1000, kb.bytes);
    EXPECT_NE(0, std::memcmp(ka.bytes, kb.bytes, kKeyBytes));
}

TEST(Wipe, ZeroesEveryByte) {
    std::uint8_t buffer[100];
    std::memset(buffer, 0xAB, sizeof buffer);
    wipe(buffer, sizeof buffer);
    for (auto b : buffer) EXPECT_EQ(b, 0);
    // wipeKey takes a 32-byte array and must clear all of it, checked after filling it with a
    // nonzero pattern.
    std::uint8_t key[32];
    std::memset(key, 0x11, sizeof key);
    wipeKey(key);
    for (auto b : key) EXPECT_EQ(b, 0);
    wipe(nullptr, 0);  // allowed
}

// RFC 7914, section 11: PBKDF2-HMAC-SHA256 test vectors.
TEST(KnownAnswers, Pbkdf2HmacSha256) {
    struct Case {
        const char* password;
        const char* salt;
        std::uint32_t iterations;
        const char* hex;
    };
    // Each expected output is 64 bytes, twice the 32-byte SHA-256 output, so PBKDF2 must compute
    // and join two blocks; the 80000-iteration case makes this test slow.
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        // Tags any failure with the password so the failing vector can be identified.
        SCOPED_TRACE(c.password);
        Bytes out(64);
        const Bytes pw = textBytes(c.password), salt = textBytes(c.salt);
        pbkdf2HmacSha256(pw, salt, c.iterations, out);
        EXPECT_EQ(toHexText(out.data(), out.size()), c.hex);
    }
}

// RFC 4231, test cases 1, 2 and 6 (HMAC-SHA-256).
TEST(KnownAnswers, HmacSha256) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* hex;
    };
    // The third key is 131 bytes, longer than the 64-byte SHA-256 block, so HMAC must hash the key
    // before use.
    const Case cases[] = {
        {Bytes(20, 0x0B), textBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {textBytes("Jefe"), textBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(131, 0xAA), textBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        std::uint8_t out[32];
        hmacSha256(c.key, c.data, out);
        EXPECT_EQ(toHexText(out, 32), c.hex);
    }
}

TEST(Subkeys, MessageLayoutAndLabelsAreFrozen) {
    // Only bytes 76 to 91 of the 128-byte header feed the message; they become its middle 16
    // bytes, between the 16-byte padded label and the 8-byte group number, 40 bytes in all.
    std::uint8_t header[128] = {};
    for (int i = 0; i < 16; ++i) header[76 + i] = static_cast<std::uint8_t>(0xF0 + i);  // file id
    const auto h = subkeyMessage(SubkeyPurpose::header, header, 0);
    // A group value with eight distinct bytes shows their order in the message: 0x0102030405060708
    // must appear reversed, least significant byte first.
    const auto d = subkeyMessage(SubkeyPurpose::data, header, 0x0102030405060708ull);
    // label "OXAE1 Kopf" zero-padded | file id | group 0 LE
    EXPECT_EQ(toHexText(h.data(), h.size()),
              "4f58414531204b6f7066000000000000"
              "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
              "0000000000000000");
    // label "OXAE1 Daten" zero-padded | file id | group LE
    EXPECT_EQ(toHexText(d.data(), d.size()),
              "4f5841453120446174656e0000000000"
              "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
              "0807060504030201");
}

TEST(Subkeys, AreHmacOfTheMessageAndDifferByPurposeAndGroup) {
    std::uint8_t master[32];
    for (int i = 0; i < 32; ++i) master[i] = static_cast<std::uint8_t>(i);
    std::uint8_t header[128] = {};
    // Sets a byte inside the file-id range 76 to 91 so that the header is not all zero.
    header[80] = 7;
    SecretKey headerKey, group0, group1;
    deriveSubkey(master, header, SubkeyPurpose::header, 0, headerKey.bytes);
    deriveSubkey(master, header, SubkeyPurpose::data, 0, group0.bytes);
    deriveSubkey(master, header, SubkeyPurpose::data, 1, group1.bytes);
    std::uint8_t expected[32];
    // Recomputes group 1's key directly from the message, pinning deriveSubkey to exactly
    // HMAC-SHA256 of subkeyMessage under the master key.
    const auto message = subkeyMessage(SubkeyPurpose::data, header, 1);
    hmacSha256(master, message, expected);
    EXPECT_EQ(0, std::memcmp(group1.bytes, expected, 32));
    EXPECT_NE(0, std::memcmp(headerKey.bytes, group0.bytes, 32));
    EXPECT_NE(0, std::memcmp(group0.bytes, group1.bytes, 32));
}

TEST(AesGcm, SealAndOpenWithTheFullTag) {
    std::uint8_t key[32] = {1, 2, 3};
    AesGcmKey k = openAesGcmKey(key);
    // A 12-byte nonce: 9 in the first byte, zeros after.
    const std::uint8_t nonce[12] = {9};
    const Bytes aad = textBytes("header");
    const Bytes plain = wrappers_test::randomBytes(1000, 4);
    // GCM ciphertext has the plaintext's length; the 16-byte tag is returned separately.
    Bytes cipher(plain.size()), back(plain.size());
    std::uint8_t tag[16];
    k.seal(nonce, aad, plain.data(), plain.size(), cipher.data(), tag);
    // Guards against a seal that leaves the plaintext unchanged in the output.
    EXPECT_NE(cipher, plain);
    EXPECT_TRUE(k.open(nonce, aad, cipher.data(), cipher.size(), back.data(), tag));
    EXPECT_EQ(back, plain);
    tag[15] ^= 1;  // the last tag byte counts: tags are always checked with 16 bytes
    EXPECT_FALSE(k.open(nonce, aad, cipher.data(), cipher.size(), back.data(), tag));
    // Restores the tag so that the next failed open can only be caused by the changed
    // authenticated data.
    tag[15] ^= 1;
    Bytes otherAad = aad;
    otherAad[0] ^= 1;
    EXPECT_FALSE(k.open(nonce, otherAad, cipher.data(), cipher.size(), back.data(), tag));
    // An empty record (a tag over authenticated data only).
    std::uint8_t emptyTag[16];
    // With zero length, input and output may both be null; the tag then authenticates only the
    // associated data.
    k.seal(nonce, aad, nullptr, 0, nullptr, emptyTag);
    EXPECT_TRUE(k.open(nonce, aad, nullptr, 0, nullptr, emptyTag));
}

}  // namespace
}  // namespace oxa::encryption

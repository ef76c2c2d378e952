// The encryption container: sizes, record builders, a golden container
// rebuilt independently with raw OpenSSL calls, round trips around the chunk
// size, the tamper table, existing outputs, cancellation, detection and the
// container's management ranges.
#include "wrappers/encryption_container.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/bounded_call.h"
#include "wrappers_test_support.h"

namespace oxa::encryption {
namespace {

using namespace oxa::wrappers_test;
namespace fs = std::filesystem;

// One mebibyte, the chunk size the header stores as 0x100000.
constexpr std::uint64_t MiB = 1024 * 1024;

// Builds a Password from the string's bytes, without a terminating zero.
std::shared_ptr<Password> makePassword(const std::string& text) {
    return std::make_shared<Password>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An empty inner archive still costs 144 bytes: the 128-byte header plus the 16-byte final tag.
// Each started 1 MiB chunk adds its own 16-byte tag, so 1 MiB is one chunk (MiB + 160) and MiB + 1
// is two (MiB + 1 + 32 + 144). 2^45 bytes is 2^25 full chunks and the largest accepted size; one
// byte more throws.
TEST(EncryptedSize, Formula) {
    EXPECT_EQ(encryptedSize(0), 144u);
    EXPECT_EQ(encryptedSize(1), 1u + 16 + 144);
    EXPECT_EQ(encryptedSize(MiB), MiB + 160);
    EXPECT_EQ(encryptedSize(MiB + 1), MiB + 1 + 32 + 144);
    EXPECT_EQ(encryptedSize(std::uint64_t{1} << 45),
              (std::uint64_t{1} << 45) + 16 * (std::uint64_t{1} << 25) + 144);
    EXPECT_EQ(errorOf([] { encryptedSize((std::uint64_t{1} << 45) + 1); }),
              "Verschluesselung: maximal 32 TiB inneres Archiv.");
}

// A header for a 5 MiB inner archive with the random bytes 0xA0, 0xA1 and so on, so each field's
// offset can be read off its first value.
HeaderBytes sampleHeader() {
    std::uint8_t random[kRandomBytes];
    for (std::size_t i = 0; i < kRandomBytes; ++i) random[i] = static_cast<std::uint8_t>(0xA0 + i);
    return buildHeader(5 * MiB, random);
}

TEST(RecordBuilders, HeaderLayout) {
    const HeaderBytes h = sampleHeader();
    EXPECT_EQ(toHexText(h.data(), 40),
              "4f58414531"
              "0d0a1a"              // magic "OXAE1" 0D 0A 1A
              "01000000"            // version 1
              "80000000"            // header size 128
              "01000000"            // KDF 1
              "01000000"            // cipher 1
              "40420f00"            // iterations 1,000,000
              "00001000"            // chunk size 0x100000
              "0000500000000000");  // inner size 5 MiB
    // Salt 40–71, nonce prefix 72–75 and file id 76–91 take the random bytes in order, so byte 91
    // carries random byte 51.
    EXPECT_EQ(h[40], 0xA0);         // salt starts the random bytes
    EXPECT_EQ(h[72], 0xA0 + 32);    // nonce prefix
    EXPECT_EQ(h[76], 0xA0 + 36);    // file id
    EXPECT_EQ(h[91], 0xA0 + 51);
    for (std::size_t i = 92; i < 128; ++i) EXPECT_EQ(h[i], 0) << i;  // reserved and the unset tag
}

// A nonce is the 4-byte prefix (random bytes 32–35, here C0–C3) followed by an 8-byte big-endian
// counter. The header record takes counter 0 and chunk i takes i + 1, so chunk 255 shows 0x100 and
// index 0x0102030405060708 becomes …0709.
TEST(RecordBuilders, NoncesCountBigEndian) {
    const HeaderBytes h = sampleHeader();
    auto hex = [](const Nonce& n) { return toHexText(n.data(), n.size()); };
    EXPECT_EQ(hex(headerNonce(h.data())),
              "c0c1c2c3"
              "0000000000000000");
    EXPECT_EQ(hex(chunkNonce(h.data(), 0)),
              "c0c1c2c3"
              "0000000000000001");
    EXPECT_EQ(hex(chunkNonce(h.data(), 255)),
              "c0c1c2c3"
              "0000000000000100");
    EXPECT_EQ(hex(chunkNonce(h.data(), 256)),
              "c0c1c2c3"
              "0000000000000101");
    EXPECT_EQ(hex(chunkNonce(h.data(), 0x0102030405060708ull)),
              "c0c1c2c3"
              "0102030405060709");
    // finalNonce repeats chunk 0's nonce. The golden container below seals the final record with
    // the header key and chunk 0 with the data key, so the two uses fall under different keys.
    EXPECT_EQ(hex(finalNonce(h.data())),
              "c0c1c2c3"
              "0000000000000001");
}

// Each record's authenticated data is the 112 header bytes before the header tag, then the 8-byte
// little-endian record index, the 4-byte little-endian plaintext length and a type byte. The type
// is 1 for a chunk and 2 for the final record, 125 bytes in all.
TEST(RecordBuilders, AuthenticatedData) {
    const HeaderBytes h = sampleHeader();
    const RecordAad chunk = chunkAad(h.data(), 256, 0x100000);
    EXPECT_EQ(0, std::memcmp(chunk.data(), h.data(), 112));
    EXPECT_EQ(toHexText(chunk.data() + 112, 13),
              "0001000000000000"
              "00001000"
              "01");
    // The final record carries the chunk count as its index (3 here) and length 0, so a different
    // number of chunks changes what it authenticates.
    const RecordAad last = finalAad(h.data(), 3);
    EXPECT_EQ(0, std::memcmp(last.data(), h.data(), 112));
    EXPECT_EQ(toHexText(last.data() + 112, 13),
              "0300000000000000"
              "00000000"
              "02");
}

// keyGroupOf is the chunk index divided by 256, so a new data key starts every 256 chunks, which
// is 256 MiB of inner archive.
TEST(RecordBuilders, KeyGroupsChangeEvery256Chunks) {
    EXPECT_EQ(keyGroupOf(0), 0u);
    EXPECT_EQ(keyGroupOf(255), 0u);
    EXPECT_EQ(keyGroupOf(256), 1u);
    EXPECT_EQ(keyGroupOf(511), 1u);
    EXPECT_EQ(keyGroupOf(512), 2u);
}

// ---- golden container --------------------------------------------------------

// GCM record with raw EVP calls, independent of AesGcmKey.
Bytes gcmRecord(const std::uint8_t* key, const Bytes& nonce, const Bytes& aad, const Bytes& plain,
                Bytes& tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int len = 0, total = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce.data()));
    // A null output buffer makes this update take aad as authenticated data only.
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())));
    // Header and final records have no plaintext and are only a tag over their authenticated data,
    // so the data update is skipped for them.
    if (!plain.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())));
        total = len;
    }
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + total, &len));
    total += len;
    tag.resize(16);
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(total));
    return out;
}

// HMAC-SHA256 under a 32-byte key; the tests derive each record key this way from the master key.
Bytes hmacOf(const std::uint8_t* key, const Bytes& message) {
    Bytes out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, 32, message.data(), message.size(), out.data(), &len);
    return out;
}

// The golden container: inner bytes i * 7 + 3 (100 bytes), password
// "Golden-Passwort", random bytes 0x00..0x33.
const char kGoldenHex[] =
    // header 0..111
    "4f584145310d0a1a0100000080000000010000000100000040420f0000001000"
    "6400000000000000000102030405060708090a0b0c0d0e0f1011121314151617"
    "18191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323300000000"
    "00000000000000000000000000000000"
    // header tag
    "e87743074cc989bd477ac407bae97289"
    // chunk 0 ciphertext
    "5c6004ec71ff03bf31844e43829e2e85db1cce3fc2bb43140c63916f2bbc4ed5"
    "cfa3918ba711d11b1822c8fcae27a41c7a9148781dd83001c8728debfe5c32eb"
    "6d8d8709ea40111c575660fa811ad06b66ba1c37e8d38f78193a36bd92d8bb44"
    "1d473076"
    // chunk 0 tag
    "a84ac8eda4f3e181ebbc8c0eeb24b6ac"
    // final tag
    "0f6f92f914daed9ce5c747adce2d217f";

// The writer runs with a counting random source, so the whole container is fixed. It is then
// compared with a copy built here from raw OpenSSL calls and with the stored hex.
TEST(GoldenContainer, ByteForByte) {
    TempFolder dir;
    Bytes inner(100);
    for (std::size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<std::uint8_t>(i * 7 + 3);
    writeFile(dir / "inner.oxa", inner);
    const auto password = makePassword("Golden-Passwort");
    const RandomSource counting = [](std::uint8_t* data, std::size_t n) {
        ASSERT_EQ(n, kRandomBytes);  // one call for salt, nonce prefix and file id
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
    };
    const auto sizes = detail::cryptStreamWithRandom(true, dir / "inner.oxa", dir / "golden.oxae", *password,
                                                     Options{}, {}, nullptr, counting);
    EXPECT_EQ(sizes.first, 100u);
    // 260 bytes: the 128-byte header, 100 bytes of ciphertext, the 16-byte chunk tag and the
    // 16-byte final tag.
    EXPECT_EQ(sizes.second, 260u);
    const Bytes container = readFile(dir / "golden.oxae");

    // Rebuild it from the format description alone.
    Bytes h(112, 0);
    const std::uint8_t magic[8] = {'O', 'X', 'A', 'E', '1', 0x0D, 0x0A, 0x1A};
    std::memcpy(h.data(), magic, 8);
    setLE(h, 8, 1, 4);                                                      // version
    setLE(h, 12, 128, 4);                                                   // header size
    setLE(h, 16, 1, 4);                                                     // KDF
    setLE(h, 20, 1, 4);                                                     // cipher
    setLE(h, 24, 1000000, 4);                                               // iterations
    setLE(h, 28, 0x100000, 4);                                              // chunk size
    setLE(h, 32, 100, 8);                                                   // inner size
    for (int i = 0; i < 52; ++i) h[40 + i] = static_cast<std::uint8_t>(i);  // salt, nonce prefix, file id
    // The master key is PBKDF2-HMAC-SHA256 of the password over the 32-byte salt, with 1,000,000
    // iterations and 32 bytes of output.
    std::uint8_t master[32];
    const std::string pw = "Golden-Passwort";
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), h.data() + 40, 32, 1000000,
                                   EVP_sha256(), 32, master));
    // The key-derivation message is 40 bytes: the label zero-padded to 16 bytes, the 16-byte file
    // id, and the key group as 8 little-endian bytes.
    auto message = [&](const char* label, std::uint64_t group) {
        Bytes m(40, 0);
        std::memcpy(m.data(), label, std::strlen(label));
        std::memcpy(m.data() + 16, h.data() + 76, 16);
        setLE(m, 32, group, 8);
        return m;
    };
    // The header key (group 0) seals the header and final records; the group-0 data key seals
    // chunk 0.
    const Bytes headerKey = hmacOf(master, message("OXAE1 Kopf", 0));
    const Bytes chunkKey = hmacOf(master, message("OXAE1 Daten", 0));
    const Bytes prefix(h.begin() + 72, h.begin() + 76);
    // nonce0 is the prefix with counter 0, for the header record; nonce1 has counter 1, for chunk
    // 0.
    Bytes nonce0 = prefix, nonce1 = prefix;
    nonce0.resize(12, 0);
    nonce1.resize(12, 0);
    nonce1[11] = 1;
    Bytes tag;
    // The header tag is GCM over no plaintext with the 112 header bytes as authenticated data; the
    // header and its tag fill the first 128 bytes.
    gcmRecord(headerKey.data(), nonce0, h, {}, tag);
    Bytes expected = h;
    expected.insert(expected.end(), tag.begin(), tag.end());
    // Chunk 0's authenticated data is the header, then index 0, length 100 and type 1.
    Bytes aad(h.begin(), h.end());
    putLE(aad, 0, 8);
    putLE(aad, 100, 4);
    aad.push_back(1);
    const Bytes cipher = gcmRecord(chunkKey.data(), nonce1, aad, inner, tag);
    expected.insert(expected.end(), cipher.begin(), cipher.end());
    expected.insert(expected.end(), tag.begin(), tag.end());
    // The final record has index 1 (one chunk), length 0 and type 2, and is sealed with the header
    // key under nonce1.
    Bytes finalAuth(h.begin(), h.end());
    putLE(finalAuth, 1, 8);
    putLE(finalAuth, 0, 4);
    finalAuth.push_back(2);
    gcmRecord(headerKey.data(), nonce1, finalAuth, {}, tag);
    expected.insert(expected.end(), tag.begin(), tag.end());

    // Comparing as hex shows where a mismatch begins. The second check pins the bytes, so the
    // writer and this rebuild cannot drift together unnoticed.
    EXPECT_EQ(toHexText(container.data(), container.size()), toHexText(expected.data(), expected.size()));
    EXPECT_EQ(toHexText(container.data(), container.size()), kGoldenHex);

    // The golden container must also decrypt back to the 100 inner bytes.
    ASSERT_NO_THROW(decryptArchive(dir / "golden.oxae", dir / "back.oxa", *password, Options{}, {}, nullptr));
    EXPECT_EQ(readFile(dir / "back.oxa"), inner);
}

// ---- re-keying ------------------------------------------------------------------

// Reads n bytes at offset of a file without loading the rest.
Bytes readRange(const fs::path& file, std::uint64_t offset, std::size_t n) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes out(n);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    EXPECT_TRUE(in) << "read of " << n << " bytes at " << offset;
    return out;
}

// 256 MiB + 1 byte of inner archive: chunk 256, the one-byte tail, is the
// first chunk of key group 1. Chunks 255 and 256 are rebuilt with keys derived
// here from the format description, so a writer that kept the group-0 key (or
// took a wrong group) fails. The inner file is sparse: zeros, then one byte.
TEST(Rekeying, Chunk256IsSealedWithTheKeyOfGroup1) {
    TempFolder dir;
    // 256 full chunks plus a 1-byte chunk 256, 257 chunks in all.
    const std::uint64_t n = 256 * MiB + 1;
    {
        // Seeking past the end and writing the last byte leaves a sparse file of zeros ending in
        // 0x5A. The block scope closes the file before the writer reads it.
        std::ofstream inner(dir / "inner.oxa", std::ios::binary);
        inner.seekp(static_cast<std::streamoff>(n - 1));
        inner.put('\x5A');
        ASSERT_TRUE(inner);
    }
    const std::string pw = "Schluesselwechsel";
    const auto password = makePassword(pw);
    const RandomSource counting = [](std::uint8_t* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(0xC0 + i);
    };
    const auto sizes = detail::cryptStreamWithRandom(true, dir / "inner.oxa", dir / "c.oxae", *password,
                                                     Options{}, {}, nullptr, counting);
    // n bytes, plus 257 chunk tags, plus 144 bytes for the header and the final tag.
    ASSERT_EQ(sizes.second, n + 16 * 257 + 144);
    const fs::path container = dir / "c.oxae";

    // The header as written must be the one the description gives.
    Bytes h(112, 0);
    const std::uint8_t magic[8] = {'O', 'X', 'A', 'E', '1', 0x0D, 0x0A, 0x1A};
    std::memcpy(h.data(), magic, 8);
    setLE(h, 8, 1, 4);                                                             // version
    setLE(h, 12, 128, 4);                                                          // header size
    setLE(h, 16, 1, 4);                                                            // KDF
    setLE(h, 20, 1, 4);                                                            // cipher
    setLE(h, 24, 1000000, 4);                                                      // iterations
    setLE(h, 28, 0x100000, 4);                                                     // chunk size
    setLE(h, 32, n, 8);                                                            // inner size
    for (int i = 0; i < 52; ++i) h[40 + i] = static_cast<std::uint8_t>(0xC0 + i);  // salt, prefix, file id
    // Only the header is read here, not the 256 MiB that follow.
    ASSERT_EQ(readRange(container, 0, 112), h);

    std::uint8_t master[32];
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), h.data() + 40, 32, 1000000,
                                   EVP_sha256(), 32, master));
    // The data key of a group, derived as in the golden test.
    auto chunkKey = [&](std::uint64_t group) {
        Bytes m(40, 0);
        std::memcpy(m.data(), "OXAE1 Daten", 11);      // data label, zero-padded to 16
        std::memcpy(m.data() + 16, h.data() + 76, 16);  // file id
        setLE(m, 32, group, 8);                         // group, little-endian
        return hmacOf(master, m);
    };
    // A chunk record as the description gives it. The nonce is the prefix, then chunk + 1
    // big-endian; the authenticated data is the header, index, length and type 1. The record is
    // the ciphertext followed by its tag.
    auto sealed = [&](const Bytes& key, std::uint64_t chunk, const Bytes& plain) {
        Bytes nonce(h.begin() + 72, h.begin() + 76);  // nonce prefix, then chunk + 1 big-endian
        for (int shift = 56; shift >= 0; shift -= 8)
            nonce.push_back(static_cast<std::uint8_t>((chunk + 1) >> shift));
        Bytes aad = h;
        putLE(aad, chunk, 8);
        putLE(aad, plain.size(), 4);
        aad.push_back(1);
        Bytes tag;
        Bytes record = gcmRecord(key.data(), nonce, aad, plain, tag);
        record.insert(record.end(), tag.begin(), tag.end());
        return record;
    };
    const Bytes group0 = chunkKey(0), group1 = chunkKey(1);
    ASSERT_NE(group0, group1);
    // Each full chunk takes 1 MiB of ciphertext and a 16-byte tag after the 128-byte header, so
    // chunk i starts at 128 + i × (MiB + 16).
    const std::uint64_t chunk255At = 128 + 255 * (MiB + 16);
    const std::uint64_t chunk256At = 128 + 256 * (MiB + 16);
    // Chunk 255, the last of group 0, must match the group-0 key. Chunk 256, holding the lone
    // 0x5A, must match the group-1 key.
    EXPECT_EQ(readRange(container, chunk255At, MiB + 16), sealed(group0, 255, Bytes(MiB, 0)));
    EXPECT_EQ(readRange(container, chunk256At, 1 + 16), sealed(group1, 256, Bytes{0x5A}));
}

// ---- round trips ---------------------------------------------------------------

TEST(EncryptionRoundTrip, SizesAroundTheChunk) {
    TempFolder dir;
    const auto password = makePassword("rund");
    // Each size derives two keys; the sizes run side by side (gtest assertions are
    // thread-safe here).
    std::vector<std::future<void>> runs;
    // Sizes on both sides of one chunk: empty, one byte, one short of a chunk, exactly one chunk,
    // and one past.
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, MiB - 1, MiB, MiB + 1})
        runs.push_back(std::async(std::launch::async, [&, n] {
            SCOPED_TRACE(n);
            const std::string tag = std::to_string(n);
            // Seed n + 1 gives each size its own bytes and gives size 0 the seed 1.
            const Bytes inner = randomBytes(static_cast<std::size_t>(n), static_cast<std::uint32_t>(n + 1));
            writeFile(dir / ("in" + tag), inner);
            std::vector<Progress> reports;
            const auto enc = encryptArchive(
                dir / ("in" + tag), dir / ("c" + tag), *password, Options{},
                [&](const Progress& p) { reports.push_back(p); }, nullptr);
            EXPECT_EQ(enc.first, n);
            EXPECT_EQ(enc.second, encryptedSize(n));
            EXPECT_EQ(fs::file_size(dir / ("c" + tag)), encryptedSize(n));
            // The first report names the encrypt stage. The last shows all n inner bytes done and
            // the full container size written.
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.front().stage, static_cast<int>(ProgressStage::encrypt));
            EXPECT_EQ(reports.front().item, "Archiv verschluesseln und authentifizieren");
            EXPECT_EQ(reports.back().done, n);
            EXPECT_EQ(reports.back().total, n);
            EXPECT_EQ(reports.back().archiveBytes, encryptedSize(n));
            EXPECT_TRUE(isEncryptedArchive(dir / ("c" + tag)));
            EXPECT_TRUE(needsPassword(dir / ("c" + tag)));

            reports.clear();
            const auto dec = decryptArchive(
                dir / ("c" + tag), dir / ("out" + tag), *password, Options{},
                [&](const Progress& p) { reports.push_back(p); }, nullptr);
            // Decryption returns the same pair of inner and container sizes as encryption did.
            EXPECT_EQ(dec, enc);
            EXPECT_EQ(readFile(dir / ("out" + tag)), inner);
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().stage, static_cast<int>(ProgressStage::decrypt));
            EXPECT_EQ(reports.back().item, "Passwort und verschluesselte Bloecke pruefen");
        }));
    for (auto& run : runs) test::getWithinLimit(run);
}

// Both containers have the same size, but the 52 random bytes at 40–91 and everything after the
// header must differ.
TEST(EncryptionRoundTrip, SameInputAndPasswordNeverGiveTheSameContainer) {
    TempFolder dir;
    const auto password = makePassword("zweimal");
    writeFile(dir / "in", randomBytes(1000, 5));
    encryptArchive(dir / "in", dir / "a", *password, Options{}, {}, nullptr);
    encryptArchive(dir / "in", dir / "b", *password, Options{}, {}, nullptr);
    const Bytes a = readFile(dir / "a"), b = readFile(dir / "b");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(Bytes(a.begin() + 40, a.begin() + 92), Bytes(b.begin() + 40, b.begin() + 92));
    EXPECT_NE(Bytes(a.begin() + 128, a.end()), Bytes(b.begin() + 128, b.end()));
}

// ---- tamper table -----------------------------------------------------------------

class TamperTable : public ::testing::Test {
  protected:
    // Built once for the suite and kept as heap statics for every test in it: a 2 MiB + 1000 byte
    // inner archive (chunks of 1 MiB, 1 MiB and 1000 bytes) and its container under the password
    // richtig.
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        inner_ = new Bytes(randomBytes(static_cast<std::size_t>(2 * MiB + 1000), 77));  // three chunks
        writeFile(*folder_ / "inner", *inner_);
        encryptArchive(*folder_ / "inner", *folder_ / "good", *makePassword("richtig"), Options{}, {},
                       nullptr);
        good_ = new Bytes(readFile(*folder_ / "good"));
    }
    // The folder is deleted last, so its removal takes the files written into it.
    static void TearDownTestSuite() {
        delete good_;
        delete inner_;
        delete folder_;
    }
    static TempFolder* folder_;
    static Bytes* inner_;
    static Bytes* good_;
};
TempFolder* TamperTable::folder_ = nullptr;
Bytes* TamperTable::inner_ = nullptr;
Bytes* TamperTable::good_ = nullptr;

TEST_F(TamperTable, EveryRowIsAWrongPasswordAndLeavesNoOutput) {
    // Chunk 0 spans 1 MiB of ciphertext plus its 16-byte tag after the header.
    constexpr std::size_t chunk1 = 128 + (MiB + 16);  // start of chunk 1
    struct Row {
        const char* name;
        std::function<void(Bytes&)> mutate;
        const char* password = "richtig";
    };
    // Every row, a plain wrong password included, must give kWrongPasswordMessage and leave no
    // output. The iteration rows put 599999 below and 5000001 above the accepted range, and 600000
    // inside it, which passes the range check but breaks the header tag. The last-chunk row counts
    // from the end: 16 final-tag bytes, 16 tag bytes, then the last ciphertext byte.
    const std::vector<Row> rows = {
        {"magic", [](Bytes& c) { c[4] = '2'; }},
        {"version", [](Bytes& c) { setLE(c, 8, 2, 4); }},
        {"header size", [](Bytes& c) { setLE(c, 12, 129, 4); }},
        {"kdf", [](Bytes& c) { setLE(c, 16, 2, 4); }},
        {"cipher", [](Bytes& c) { setLE(c, 20, 2, 4); }},
        {"iterations below the range", [](Bytes& c) { setLE(c, 24, 599999, 4); }},
        {"iterations above the range", [](Bytes& c) { setLE(c, 24, 5000001, 4); }},
        {"iterations changed inside the range", [](Bytes& c) { setLE(c, 24, 600000, 4); }},
        {"chunk size", [](Bytes& c) { setLE(c, 28, 0x200000, 4); }},
        {"inner size", [](Bytes& c) { setLE(c, 32, getLE(c, 32, 8) + 1, 8); }},
        {"inner size above 32 TiB", [](Bytes& c) { setLE(c, 32, (std::uint64_t{1} << 45) + 1, 8); }},
        {"salt", [](Bytes& c) { c[40] ^= 1; }},
        {"nonce prefix", [](Bytes& c) { c[72] ^= 1; }},
        {"file id", [](Bytes& c) { c[91] ^= 1; }},
        {"reserved", [](Bytes& c) { c[100] = 1; }},
        {"header tag", [](Bytes& c) { c[127] ^= 0x80; }},
        {"chunk ciphertext", [](Bytes& c) { c[chunk1 + 5] ^= 1; }},
        {"chunk tag", [](Bytes& c) { c[chunk1 + MiB + 15] ^= 1; }},
        {"last chunk ciphertext", [](Bytes& c) { c[c.size() - 16 - 16 - 1] ^= 1; }},
        {"final tag", [](Bytes& c) { c[c.size() - 1] ^= 1; }},
        {"swapped chunks with their tags",
         [](Bytes& c) { std::swap_ranges(c.begin() + 128, c.begin() + 128 + MiB + 16, c.begin() + chunk1); }},
        {"truncated by one byte", [](Bytes& c) { c.pop_back(); }},
        {"cut after a chunk and inner size lowered",
         [](Bytes& c) {
             // Keeps the header and chunks 0 and 1 with their tags, then the old final tag, and
             // lowers the inner size to match. The sizes agree, but the header tag and the final
             // record no longer do.
             Bytes cut(c.begin(), c.begin() + 128 + 2 * (MiB + 16));
             cut.insert(cut.end(), c.end() - 16, c.end());  // a final tag in place
             setLE(cut, 32, 2 * MiB, 8);
             c = cut;
         }},
        {"one byte appended", [](Bytes& c) { c.push_back(0); }},
        {"wrong password", [](Bytes&) {}, "falsch"},
    };
    // The rows are independent; each derives a key, so they run side by side.
    std::vector<std::future<std::pair<std::string, bool>>> results;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each row decrypts its own copy under its own file names, so the parallel rows never
        // share a path.
        results.push_back(std::async(std::launch::async, [&, i] {
            Bytes c = *good_;
            rows[i].mutate(c);
            const fs::path in = *folder_ / ("tampered" + std::to_string(i));
            const fs::path out = *folder_ / ("tampered" + std::to_string(i) + ".out");
            writeFile(in, c);
            const std::string message = errorOf(
                [&] { decryptArchive(in, out, *makePassword(rows[i].password), Options{}, {}, nullptr); });
            // symlink_status also counts a link left at the output, not only a file.
            const bool outputLeft = fs::exists(fs::symlink_status(out));
            fs::remove(in);
            return std::make_pair(message, outputLeft);
        }));
    }
    // The results are read in row order and traced by each row's name.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto [message, outputLeft] = test::getWithinLimit(results[i]);
        EXPECT_EQ(message, kWrongPasswordMessage);
        EXPECT_FALSE(outputLeft);
    }
    // The untouched container still decrypts.
    decryptArchive(*folder_ / "good", *folder_ / "good.out", *makePassword("richtig"), Options{}, {},
                   nullptr);
    EXPECT_EQ(readFile(*folder_ / "good.out"), *inner_);
}

// Each direction is cancelled twice: once with the flag set before the call, and once by a
// progress callback that sets it when a report shows bytes done. Both passes must end with the
// cancellation message and no file at the output, which lets one output name serve every pass.
TEST_F(TamperTable, CancelBeforeAndDuringLeavesNoOutput) {
    std::atomic<bool> cancel{true};
    const auto password = makePassword("richtig");
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt);
        const fs::path in = *folder_ / (encrypt ? "inner" : "good");
        const fs::path out = *folder_ / "cancelled";
        cancel = true;
        EXPECT_EQ(errorOf([&] { cryptStream(encrypt, in, out, *password, Options{}, {}, &cancel); }),
                  "<cancelled>");
        EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
        cancel = false;
        const ProgressCallback stopAfterFirstChunk = [&](const Progress& p) {
            if (p.done > 0) cancel = true;
        };
        EXPECT_EQ(errorOf([&] {
                      cryptStream(encrypt, in, out, *password, Options{}, stopAfterFirstChunk, &cancel);
                  }),
                  "<cancelled>");
        EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    }
}

// A file, a folder and a dangling link at the output are refused in both directions.
TEST_F(TamperTable, ExistingOutputIsRefusedAndLeftAlone) {
    const auto password = makePassword("richtig");
    TempFolder dir;
    writeFile(dir / "file", {1, 2, 3});
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (bool encrypt : {true, false}) {
        for (const char* name : {"file", "folder", "dangling"}) {
            SCOPED_TRACE(name);
            const fs::path in = *folder_ / (encrypt ? "inner" : "good");
            EXPECT_EQ(
                errorOf([&] { cryptStream(encrypt, in, dir / name, *password, Options{}, {}, nullptr); }),
                "Verschluesselung: Ausgabe existiert bereits.");
        }
    }
    EXPECT_EQ(readFile(dir / "file"), (Bytes{1, 2, 3}));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    // The dangling link's target was not created, so the link was not followed.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(EncryptionFailures, InputAndLimits) {
    TempFolder dir;
    const auto password = makePassword("x");
    // A missing input has its own message.
    EXPECT_EQ(
        errorOf([&] { encryptArchive(dir / "missing", dir / "out", *password, Options{}, {}, nullptr); }),
        "Verschluesselung: Eingabe nicht lesbar.");
    // With maxTotalBytes 0 the inner archive may have at most 16 MiB.
    {
        std::ofstream(dir / "sparse").close();
        // One byte over the 16 MiB allowed; resize_file makes the file without writing data.
        fs::resize_file(dir / "sparse", 16 * MiB + 1);
        Options strict;
        strict.maxTotalBytes = 0;
        EXPECT_EQ(
            errorOf([&] { encryptArchive(dir / "sparse", dir / "out", *password, strict, {}, nullptr); }),
            "Verschluesselung: Groesse ueberschreitet das Sicherheitslimit.");
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // A file that is no container is refused like a wrong password.
    writeFile(dir / "plain", randomBytes(500, 1));
    // 500 random bytes fail as a wrong password. Five bytes that start like the magic are too
    // short and give the read message instead.
    EXPECT_EQ(errorOf([&] { decryptArchive(dir / "plain", dir / "out", *password, Options{}, {}, nullptr); }),
              kWrongPasswordMessage);
    writeFile(dir / "short", {'O', 'X', 'A', 'E', '1'});
    EXPECT_EQ(errorOf([&] { decryptArchive(dir / "short", dir / "out", *password, Options{}, {}, nullptr); }),
              "Verschluesselungsstrom: Lesefehler oder abgeschnittene Datei.");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// isEncryptedArchive needs all eight magic bytes at offset 0; seven are not enough. needsPassword
// also answers true for the magic at offset 256 with nothing recognised in front. Both throw for a
// missing file.
TEST(Detection, ContainerMagic) {
    TempFolder dir;
    writeFile(dir / "empty", {});
    writeFile(dir / "seven", {'O', 'X', 'A', 'E', '1', 0x0D, 0x0A});
    writeFile(dir / "magic", {'O', 'X', 'A', 'E', '1', 0x0D, 0x0A, 0x1A});
    writeFile(dir / "other", randomBytes(1000, 2));
    Bytes at256 = randomBytes(600, 3);  // container magic where a protected file's archive starts
    std::memcpy(at256.data() + 256, kContainerMagic, 8);
    writeFile(dir / "at256", at256);
    EXPECT_FALSE(isEncryptedArchive(dir / "empty"));
    EXPECT_FALSE(isEncryptedArchive(dir / "seven"));
    EXPECT_TRUE(isEncryptedArchive(dir / "magic"));
    EXPECT_FALSE(isEncryptedArchive(dir / "other"));
    EXPECT_FALSE(isEncryptedArchive(dir / "at256"));
    EXPECT_FALSE(needsPassword(dir / "empty"));
    EXPECT_FALSE(needsPassword(dir / "seven"));
    EXPECT_TRUE(needsPassword(dir / "magic"));
    EXPECT_FALSE(needsPassword(dir / "other"));
    EXPECT_TRUE(needsPassword(dir / "at256"));
    EXPECT_EQ(errorOf([&] { isEncryptedArchive(dir / "missing"); }), "Archiv nicht lesbar.");
    EXPECT_EQ(errorOf([&] { needsPassword(dir / "missing"); }), "Archiv nicht lesbar.");
}

// A plain archive may store an encrypted archive as a file's raw bytes, and
// they can start at offset 256, where a protected file's archive region starts.
// That alone must not make the plain archive ask for a password; a protected
// file whose two header copies are both destroyed still does.
TEST(Detection, ContainerMagicAtOffset256CountsOnlyWithoutANativeMagicInFront) {
    // Each row writes 1200 bytes with the container magic at 256. Only the row with zeros in front
    // needs a password, and no row counts as an encrypted archive.
    TempFolder dir;
    const std::uint8_t nativeMagic[8] = {'O', 'X', 'A', '1', 0x0D, 0x0A, 0x1A, 0x0A};  // version 1
    const std::uint8_t dedupMagic[8] = {'O', 'X', 'A', 'B', 0x0D, 0x0A, 0x1A, 0x0A};   // version 11
    struct Row {
        const char* name;
        const std::uint8_t* front;  // first 8 bytes, or null for zeros (destroyed header)
        bool needsPassword;
    };
    for (const Row& row : {Row{"plain-v1", nativeMagic, false}, Row{"plain-v11", dedupMagic, false},
                           Row{"both-headers-gone", nullptr, true}}) {
        SCOPED_TRACE(row.name);
        Bytes file(1200, 0);
        if (row.front) std::memcpy(file.data(), row.front, 8);
        std::memcpy(file.data() + 256, kContainerMagic, 8);  // an encrypted archive's first bytes
        writeFile(dir / row.name, file);
        EXPECT_EQ(needsPassword(dir / row.name), row.needsPassword);
        EXPECT_FALSE(isEncryptedArchive(dir / row.name));
    }
}

// Detection opens without waiting: a FIFO would otherwise block until some
// writer appears, and cancelling could not end that.
TEST(Detection, AFifoIsNotReadableAndNeverBlocks) {
    // Each probe runs under runBounded with a second callable that calls releaseFifoReader. The
    // probe must finish in time and report the same message a missing file gives.
    TempFolder dir;
    const fs::path fifo = dir / "pipe.oxa";
    test::makeFifo(fifo);
    for (const auto& [what, probe] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"needsPassword", [&] { needsPassword(fifo); }},
             {"isEncryptedArchive", [&] { isEncryptedArchive(fifo); }}}) {
        SCOPED_TRACE(what);
        const test::BoundedOutcome outcome = test::runBounded(probe, [&] { test::releaseFifoReader(fifo); });
        EXPECT_TRUE(outcome.finishedInTime) << "the probe blocked on a FIFO";
        EXPECT_EQ(outcome.message, "Archiv nicht lesbar.");
    }
}

// Chunk k's inner byte x sits in the container at 128 + k × (MiB + 16) + (x − k × MiB). Each chunk
// holding mapped bytes also has its tag listed; a range reaching the inner end takes the final
// tag, a range at 0 takes the header, and touching ranges merge. {MiB − 8, 16} maps to MiB + 120
// and crosses chunk 0's tag. {2 MiB + 60, 40} ends the inner archive, giving 40 + 16 + 16 = 72
// bytes.
TEST(MetadataRanges, MappedSplitTaggedAndMerged) {
    const std::uint64_t n = 2 * MiB + 100;  // three chunks
    const ByteRanges inner = {{0, 1000}, {MiB - 8, 16}, {2 * MiB + 60, 40}};
    const ByteRanges expected = {
        {0, 128 + 1000},      // header touches the first mapped range
        {MiB + 120, 32},      // 8 bytes, chunk 0's tag, 8 bytes of chunk 1
        {2 * MiB + 144, 16},  // chunk 1's tag alone
        {2 * MiB + 220, 72},  // the inner trailer, chunk 2's tag, the final tag
    };
    EXPECT_EQ(encryptedMetadataRangesFor(n, inner), expected);
}

// In a 3 MiB inner archive, chunk 0's tag starts at 128 + MiB, right after a range of exactly 1
// MiB. With 500 bytes the range covers the whole container: 128 + 500 + 16 + 16 = 660.
TEST(MetadataRanges, FirstRangeMergesWithTheHeader) {
    // (0, r) with r below 1 MiB gives (0, 128 + r).
    const ByteRanges small = encryptedMetadataRangesFor(3 * MiB, {{0, 5000}});
    EXPECT_EQ(small.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 128 + 5000}));
    // With r = 1 MiB chunk 0's tag touches the range and merges too.
    const ByteRanges whole = encryptedMetadataRangesFor(3 * MiB, {{0, MiB}});
    EXPECT_EQ(whole.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 128 + MiB + 16}));
    // With r = n the last chunk's tag and the final tag join as well.
    EXPECT_EQ(encryptedMetadataRangesFor(500, {{0, 500}}), (ByteRanges{{0, 660}}));
    // An empty inner archive: header and final tag touch.
    EXPECT_EQ(encryptedMetadataRangesFor(0, {}), (ByteRanges{{0, 144}}));
}

}  // namespace
}  // namespace oxa::encryption

namespace oxa::encryption {
namespace {

// A file that appears at the output after the existence check (here: planted
// by the first progress report, which comes before the output is created) is
// neither truncated nor removed.
TEST(ExclusiveOutput, AFileThatAppearsMeanwhileIsLeftAlone) {
    TempFolder dir;
    writeFile(dir / "in", randomBytes(5000, 8));
    const auto password = makePassword("exklusiv");
    // The container c is made first, so the decrypt pass has an input.
    encryptArchive(dir / "in", dir / "c", *password, Options{}, {}, nullptr);
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt);
        const fs::path out = dir / "late";
        // The encrypt pass leaves the planted file, so it is removed before the decrypt pass
        // plants again; remove does nothing when the file is absent.
        fs::remove(out);
        // Plants once per pass; later reports find the file and leave it.
        const ProgressCallback plant = [&](const Progress&) {
            if (!fs::exists(out)) writeFile(out, {4, 5, 6});
        };
        EXPECT_EQ(errorOf([&] {
                      cryptStream(encrypt, dir / (encrypt ? "in" : "c"), out, *password, Options{}, plant,
                                  nullptr);
                  }),
                  "Verschluesselung: Arbeitsausgabe nicht erstellbar.");
        // The planted bytes survive, so the output was not opened over the file that was already
        // there.
        EXPECT_EQ(readFile(out), (Bytes{4, 5, 6}));
    }
}

}  // namespace
}  // namespace oxa::encryption

// The format stage's stored bytes, pinned by digests taken before the
// context coders' table setup was cut down to what occurs: every fixture's
// format file with and without the minimum-gain rule, and packPart over
// generated sub-streams around its size thresholds. The coder choice per
// part rests on exact sizes, so a stream one byte longer shows up here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_file.h"
#include "media/format/format_substreams.h"
#include "support/format_scopes.h"

namespace oxa::format {
namespace {

using test::Bytes;

// Running SHA-256 over a sequence of byte strings, each fed as its length and then its contents,
// so one digest pins both every output and where each one ends: "ab" then "c" hashes differently
// from "a" then "bc".
struct DigestFeed {
    Sha256 state;
    // Feeds the size as 8 little-endian bytes before the data itself, so an empty string still
    // adds eight zero bytes and still counts as an entry.
    void bytes(const Bytes& b) {
        std::uint8_t le[8];
        // Byte i takes bits 8i to 8i+7 of the size, lowest byte first; a size of 300 (0x12C) gives
        // 2C 01 00 00 00 00 00 00.
        for (unsigned i = 0; i < 8; ++i)
            le[i] = static_cast<std::uint8_t>(std::uint64_t{b.size()} >> (8 * i));
        state.update(le, sizeof le);
        state.update(b.data(), b.size());
    }
    // Hex form of the final digest, compared as a string against the expected value in the tests
    // below.
    std::string hex() const { return toHex(sha256Final(state)); }
};

// Pins one digest per fixture, covering that fixture's two format files; the fixture directory and
// the table must list exactly the same names in the same order.
TEST(FormatIdentity, EveryFixturesFormatFile) {
    struct Row {
        const char* name;
        const char* digest;
    };
    // Names are relative to the fixture root with forward slashes and must stay in byte-wise
    // sorted order, since the table is compared against the sorted directory listing.
    const Row rows[] = {
        {"animated.png", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"calc.xlsx", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"crushed_split_idat.png", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"descriptors.zip", "6d06ca9d3f5ea3e5726ba7085a5aa2f9b58029ea0450853d972c5bca2d113254"},
        {"grey.png", "c79476f77ab7b5ede1d0c02f1909995055d2d0b2420a1d77d08bca4964a7ed08"},
        {"grey_apng_like.png", "b9025d7670c41851a807342edcc62ed59e07cf90e8da6c107b02f7340eaafc3e"},
        {"grey_empty_idats.png", "75c587797b891630c54ec763c60b412afbf8e27f0acc5b11e4165f1c308586cb"},
        {"grey_flipped_crc.png", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"grey_huffman_only.png", "933932c15a79ed91088adee9c0ec89efc6eec3c96947d5da03844a720b9aeba6"},
        {"grey_tail.png", "07f0d9257e7b7fcc8aef9b7d844a795464bc5c4db4a1650aa7823246ed3dde7e"},
        {"grey_text_between_idats.png", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"gzip_all_flags.gz", "cd69d8a8370989e2ec3c46aff3e5df0a20f53033bcbb82c9996e46fea26d5181"},
        {"jpeg/arithmetic.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/cmyk.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/copyall.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/exif_thumb.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/glued.bin", "e902f4ca8995c286850c43f93efe3b2882300702b49005a39fd2de4e5b4fe6e8"},
        {"jpeg/gray.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/icc.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/odd2x1.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/odd2x2.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/oddgray.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/one.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/optimize.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/photo.jpg", "3b23550b738d5cdaebc107dddb2c6f6c1a9f2071db2affa1b0ddd486dfa95ecd"},
        {"jpeg/progressive.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/progressive_thumb.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/q100.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/q5.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/q50.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/q85.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/restart1b.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/restart2.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/sample1x1.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/sample2x1.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/sample2x2.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/scans.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/smooth.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/tran_baseline.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"jpeg/tran_restart.jpg", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"pigz_independent.gz", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"pigz_zopfli_independent.gz", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"plain.zip", "5ec3b58538a3ae62ccfbd4a773a2108edb6132d150e028201644752759b8d371"},
        {"png_in_data.bin", "fa715459a0b2048b44f1e7ccda1ebc787843d19baaa0d2500301131957f1f4e0"},
        {"qpdf_object_streams.pdf", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"qpdf_recompressed.pdf", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"raw_stream.DFL", "ea305f1e7b8f58874ccab4bbfa7f2eb6d1bde4a23065973e031d6a9419dde5eb"},
        {"streams_cr.pdf", "79541817a8ce2d65d7d3c86c4dce4cdff2f3ef5ff2c5e2d7df24b34d92a0b7da"},
        {"streams_crlf.pdf", "eaaa40b69b193a2da23439dbf0a0245144a60087033831d3c55997196eb99424"},
        {"streams_lf.pdf", "c5a2a934ee2aa75697a2044fdefbe2313cca4bcf91cc20229987a7226f973de6"},
        {"streams_not_pdf.bin", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"text_gzip1.gz", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"text_gzip9.gz", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"text_stored.gz", "bc79f8ce53c3228539ae7701210160d72217db1bc462e9e70aa2b432cfae5330"},
        {"two_members.gz", "0e473fe7d0e8e0ee9826351419299150164c1cc004ea81f2591dcaf4e333a715"},
        {"video/clip.3gp", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/clip.3gp.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/clip.m2ts", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/clip.ts", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/faststart.m4v", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/faststart.m4v.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/fragmented.mp4", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/fragmented.mp4.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/h264_aac.mp4", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/h264_aac.mp4.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/h264_mp2.avi", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/h264_mp2.avi.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/hevc.mp4", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/hevc.mp4.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/mjpeg.mov", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/mjpeg.mov.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/mjpeg_bars.avi", "e1f98d8883fce3f9de5e489ed87be5e24b16f33d0e1a0f7721bafdf979c8ffc7"},
        {"video/mjpeg_bars.avi.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/mjpeg_pcm.avi", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/mjpeg_pcm.avi.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/pcm.mov", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"video/pcm.mov.packets", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"writer.docx", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"writer.odt", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"zip64.zip", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"zip_encrypted.zip", "016de7ce9ddb28813b12562cb8f8e0d191959c3e1aa9615c88624fbc0607b5ce"},
        {"zlib_fixed.zz", "284b57df84c3e4057d06b0c23c2102a561f038bc7babb9233c8c092fe17a8b28"},
        {"zopfli.deflate", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"zopfli.gz", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
        {"zopfli.zz", "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"},
    };
    // Every regular file under the fixture root, recursively, except those ending in ".sh",
    // becomes a relative name such as "jpeg/one.jpg".
    std::vector<std::string> names;
    const std::filesystem::path root = test::fixturePath("");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() != ".sh")
            names.push_back(entry.path().lexically_relative(root).generic_string());
    // Byte-wise sort: '.' sorts before '_', so "grey.png" precedes "grey_apng_like.png", and a
    // name precedes any longer name it starts, as "video/clip.3gp" before
    // "video/clip.3gp.packets".
    std::sort(names.begin(), names.end());
    std::vector<std::string> listed;
    for (const Row& row : rows) listed.push_back(row.name);
    // A fixture added without a row, or a row without its file, stops the test here before any
    // digest is compared.
    ASSERT_EQ(names, listed);
    for (const Row& row : rows) {
        const Bytes data = test::readFixture(row.name);
        // A fresh feed per fixture, so each row's digest covers only that fixture's outputs.
        DigestFeed feed;
        // Both builds go into the same feed, first with the minimum-gain rule on and then with it
        // off; swapping this order changes every digest.
        for (const bool gain : {true, false}) {
            // The scope object sets the minimum-gain rule and lives only through this iteration's
            // build.
            const oxa::test::MinimumGain scope(gain);
            // Only the stored bytes are hashed; the other fields of the result are not pinned by
            // this test.
            feed.bytes(buildFormatFile(data, row.name, {}, false).data);
        }
        // Streaming the name makes a mismatch report which fixture changed.
        EXPECT_EQ(feed.hex(), row.digest) << row.name;
    }
}

// Ninety packPart outputs in fixed order go into one digest: 15 sizes, each with the rule on and
// off, each over three generated streams.
TEST(FormatIdentity, PackedSubStreamsAroundTheThresholds) {
    // Sub-streams as a DEFLATE analysis leaves them: text-like literals,
    // token kinds of two values, small extra-bit values.
    const auto literals = [](std::size_t n) { return test::sampleText(n, 7); };
    // Token kinds: each byte is 0 or 1, drawn from a seeded 32-bit linear congruential generator,
    // so every run yields the same stream.
    const auto kinds = [](std::size_t n) {
        Bytes b(n);
        // Fixed seed; a different seed or multiplier changes every kinds stream and so the pinned
        // digest.
        std::uint32_t s = 5;
        // The top three bits of the state give 0 to 7, and values below 5 map to 0, so about five
        // bytes in eight are 0; unsigned arithmetic wraps modulo 2^32. From seed 5 the first state
        // is 1022226848, whose top bits give 1, so the first byte is 0.
        for (auto& v : b) v = ((s = s * 1664525u + 1013904223u) >> 29) < 5 ? 0 : 1;
        return b;
    };
    // Extra-bit values: small numbers from 0 to 12 drawn from the same generator with its own
    // seed.
    const auto extras = [](std::size_t n) {
        Bytes b(n);
        std::uint32_t s = 9;
        // The top eight bits give 0 to 255, reduced modulo 13. From seed 9 the first state is
        // 1028884948, its top byte is 61, and 61 % 13 = 9 is the first value.
        for (auto& v : b) v = static_cast<std::uint8_t>(((s = s * 1664525u + 1013904223u) >> 24) % 13);
        return b;
    };
    // One feed across all sizes and both rule settings, so a change in any single output moves the
    // final digest without saying which one.
    DigestFeed feed;
    // Sizes sit one below, at, and one above 64, 256 and 1024, plus single points from 1 byte up
    // to 300000, so a one-byte shift in where a coder choice flips shows up.
    for (const std::size_t n :
         {1, 63, 64, 65, 255, 256, 257, 700, 1023, 1024, 1025, 1564, 4000, 21000, 300000})
        for (const bool gain : {true, false}) {
            // The rule is set anew for each size and each setting, the rule on before the rule
            // off.
            const oxa::test::MinimumGain scope(gain);
            // All three streams are regenerated at length n in each pass and fed in the order
            // literals, kinds, extras.
            for (const Bytes& data : {literals(n), kinds(n), extras(n)})
                feed.bytes(packPart(data, {}, false));
        }
    // The single expected digest; any change in size or content of any of the ninety packed parts
    // fails this check.
    EXPECT_EQ(feed.hex(), "c1e974f57dce96ad47dfb288ea9bf349592fc61fd85822a7461416761a27079f");
}

}  // namespace
}  // namespace oxa::format

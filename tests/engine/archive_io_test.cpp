// Archive reader, writer and trailer: the signature table, round trips,
// truncation at every offset, appended bytes, the order of the digest and
// marker checks, read and write failures, and the container-version rule.
#include "engine/archive_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

using test::Bytes;
using test::FileSizeLimit;
using test::messageOf;
using test::randomBytes;
using test::readFile;
using test::writeFile;

// Each test gets its own temporary folder; file() builds a path inside it.
class ArchiveIoTest : public ::testing::Test {
  protected:
    fs::path file(const std::string& name) const { return folder_ / name; }

    test::TempFolder folder_{"archive-io-test"};
};

// Copies the tag into Bytes so that EXPECT_EQ can compare tags and print them.
Bytes tagBytes(const ContainerTag& tag) { return Bytes(tag.begin(), tag.end()); }

// A complete container by hand: body, SHA-256 of the body, end marker.
Bytes handBuilt(const Bytes& body, const ContainerTag& marker) {
    Bytes file = body;
    const Digest digest = sha256(body.data(), body.size());
    file.insert(file.end(), digest.begin(), digest.end());  // trailer: digest of all bytes before it
    file.insert(file.end(), marker.begin(), marker.end());  // trailer: end marker
    return file;
}

// Reads body.size() bytes hashed, then the trailer.
void readContainer(const fs::path& p, uint64_t bodyBytes, const ContainerTag& marker) {
    Reader reader(p);
    Bytes body(bodyBytes);
    // The true flag feeds these bytes into the reader's running digest, which verifyArchiveEnd
    // compares with the 32 stored digest bytes before it checks the 8-byte marker.
    reader.read(body.data(), body.size(), true);
    verifyArchiveEnd(reader, marker);
}

// Version v uses characters[v-1], so versions 1 to 9 map to '1' to '9', 10 maps to 'A' and 11 maps
// to 'B'. The magic and the marker differ in the bytes around that character.
TEST(ContainerSignatureTable, HoldsTheMagicAndEndMarkerOfEveryVersion) {
    const char characters[] = "123456789AB";
    for (unsigned version = 1; version <= 11; ++version) {
        const char c = characters[version - 1];
        const Bytes magic = {'O', 'X', 'A', uint8_t(c), 0x0D, 0x0A, 0x1A, 0x0A};
        const Bytes marker = {'O', 'X', 'A', 'E', 'N', 'D', uint8_t(c), 0x0A};
        EXPECT_EQ(tagBytes(containerMagic(version)), magic) << version;
        EXPECT_EQ(tagBytes(containerEndMarker(version)), marker) << version;
        EXPECT_EQ(tagBytes(containerSignature(version).magic), magic);
        EXPECT_EQ(containerVersionOfMagic(containerMagic(version)), version);
        // The version is looked up both from the returned tag and from a raw byte pointer.
        EXPECT_EQ(containerVersionOfMagic(magic.data()), version);
        // A marker is no magic.
        EXPECT_EQ(containerVersionOfMagic(containerEndMarker(version)), 0u);
    }
    EXPECT_EQ(tagBytes(containerMagic(ContainerVersion::parallel32)), tagBytes(containerMagic(11)));
    EXPECT_EQ(tagBytes(containerEndMarker(ContainerVersion::direct)),
              (Bytes{'O', 'X', 'A', 'E', 'N', 'D', '1', '\n'}));
    // Neighbours of the table are not magics.
    const Bytes notMagics[] = {
        {'O', 'X', 'A', '0', 0x0D, 0x0A, 0x1A, 0x0A}, {'O', 'X', 'A', 'C', 0x0D, 0x0A, 0x1A, 0x0A},
        {'O', 'X', 'A', 'a', 0x0D, 0x0A, 0x1A, 0x0A}, {'O', 'X', 'A', '1', 0x0D, 0x0A, 0x1A, 0x0B},
        {'P', 'K', 0x03, 0x04, 0, 0, 0, 0},
    };
    // The rejected headers are '0' and 'C', which sit just outside the character range, lowercase
    // 'a', a changed final byte, and an unrelated format's header.
    for (const Bytes& m : notMagics) EXPECT_EQ(containerVersionOfMagic(m.data()), 0u);
    // Only versions 1 to 11 are valid; 0 and 12 throw.
    EXPECT_THROW(containerSignature(0), std::out_of_range);
    EXPECT_THROW(containerSignature(12), std::out_of_range);
}

TEST_F(ArchiveIoTest, WriterAndReaderAgreeOnTheTrailer) {
    const fs::path path = file("a.oxa");
    const Bytes body = randomBytes(5000, 1);
    {
        Writer writer(path);
        writer.write(containerMagic(6).data(), 8, true);
        // Per the expected bytes below, writeLE emits the least significant byte first: 8 bytes
        // become 08 07 ... 01, and 0xABCD in 2 bytes becomes CD AB.
        writer.writeLE(0x0102030405060708ull, 8);
        writer.writeLE(0xABCD, 2);
        writer.write(body.data(), body.size(), true);
        // A zero-length write with a null pointer is accepted and adds nothing.
        writer.write(nullptr, 0, true);
        // 8 + 8 + 2 + 5000 = 5018 bytes.
        EXPECT_EQ(writer.bytesWritten(), 8u + 8 + 2 + body.size());
        finishArchive(writer, containerEndMarker(6));
        // finishArchive appends 40 bytes, 32 of digest and 8 of marker, for 5058 in total.
        EXPECT_EQ(writer.bytesWritten(), 8u + 8 + 2 + body.size() + 40);
    }
    Bytes expectedBody = tagBytes(containerMagic(6));
    for (uint8_t b : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xCD, 0xAB}) expectedBody.push_back(b);
    expectedBody.insert(expectedBody.end(), body.begin(), body.end());
    // Because the whole file matches handBuilt, the trailer digest covers the magic and the
    // writeLE fields as well as the body.
    EXPECT_EQ(readFile(path), handBuilt(expectedBody, containerEndMarker(6)));

    Reader reader(path);
    EXPECT_EQ(reader.fileSize(), expectedBody.size() + 40);
    Bytes magic(8);
    reader.read(magic.data(), 8, true);
    EXPECT_EQ(containerVersionOfMagic(magic.data()), 6u);
    EXPECT_EQ(reader.readLE(8), 0x0102030405060708ull);
    EXPECT_EQ(reader.readLE(2), 0xABCDu);
    Bytes back(body.size());
    reader.read(back.data(), back.size(), true);
    EXPECT_EQ(back, body);
    // After the body, the position is 5018, the start of the trailer.
    EXPECT_EQ(reader.position(), expectedBody.size());
    verifyArchiveEnd(reader, containerEndMarker(6));
    // Checking the end consumes the trailer, so nothing is left to read.
    EXPECT_EQ(reader.position(), reader.fileSize());
}

// Bytes passed with false are stored in the file but kept out of the digest, so both writer and
// reader digest only the 100 hashed bytes, even though the body on disk is 130 bytes.
TEST_F(ArchiveIoTest, UnhashedBytesStayOutOfTheDigest) {
    const fs::path path = file("unhashed.oxa");
    const Bytes hashed = randomBytes(100, 2);
    const Bytes skipped = randomBytes(30, 3);
    {
        Writer writer(path);
        writer.write(hashed.data(), 60, true);
        writer.write(skipped.data(), skipped.size(), false);
        writer.write(hashed.data() + 60, 40, true);
        EXPECT_EQ(sha256Final(writer.digest()), sha256(hashed.data(), hashed.size()));
        finishArchive(writer, containerEndMarker(2));
    }
    Reader reader(path);
    Bytes part(60);
    reader.read(part.data(), 60, true);
    // These 30 unhashed bytes are read into the same buffer and then discarded.
    reader.read(part.data(), 30, false);
    reader.read(part.data(), 40, true);
    EXPECT_EQ(sha256Final(reader.digest()), sha256(hashed.data(), hashed.size()));
    verifyArchiveEnd(reader, containerEndMarker(2));
}

TEST_F(ArchiveIoTest, EveryCutIsTruncation) {
    const Bytes body = randomBytes(64, 4);
    const Bytes whole = handBuilt(body, containerEndMarker(1));
    // Every length from the empty file to one byte short of the full trailer.
    for (size_t length = 0; length < whole.size(); ++length) {
        const fs::path path = file("cut" + std::to_string(length));
        writeFile(path, Bytes(whole.begin(), whole.begin() + length));
        EXPECT_EQ(messageOf([&] { readContainer(path, body.size(), containerEndMarker(1)); }),
                  "Archiv ist abgeschnitten.")
            << "length " << length;
    }
    const fs::path path = file("whole");
    writeFile(path, whole);
    // An empty message means the read raised no error.
    EXPECT_EQ(messageOf([&] { readContainer(path, body.size(), containerEndMarker(1)); }), "");
}

TEST_F(ArchiveIoTest, ATruncatedReadReadsNothing) {
    const fs::path path = file("short.bin");
    writeFile(path, randomBytes(10, 5));
    Reader reader(path);
    // The buffer is filled with 0xEE so that a partial copy before the failure would be seen.
    Bytes buffer(11, 0xEE);
    EXPECT_EQ(messageOf([&] { reader.read(buffer.data(), 11, true); }), "Archiv ist abgeschnitten.");
    EXPECT_EQ(buffer, Bytes(11, 0xEE));
    EXPECT_EQ(reader.position(), 0u);
    EXPECT_EQ(sha256Final(reader.digest()), sha256(nullptr, 0));
    // A length that would push the position past any file size must still be reported as
    // truncation.
    EXPECT_EQ(messageOf([&] { reader.read(buffer.data(), UINT64_MAX, true); }), "Archiv ist abgeschnitten.");
    // After this read 3 bytes remain. readLE(4) then fails and, as checked next, leaves the
    // position at 7.
    reader.read(buffer.data(), 7, true);
    EXPECT_EQ(messageOf([&] { reader.readLE(4); }), "Archiv ist abgeschnitten.");
    EXPECT_EQ(reader.position(), 7u);
    const Bytes onDisk = readFile(path);
    // The three remaining bytes, 7, 8 and 9, are assembled with the least significant byte first.
    EXPECT_EQ(reader.readLE(3), uint64_t(onDisk[7]) | uint64_t(onDisk[8]) << 8 | uint64_t(onDisk[9]) << 16);
    // A read of 0 bytes at the very end succeeds and changes nothing.
    const Digest before = sha256Final(reader.digest());
    reader.read(nullptr, 0, true);
    EXPECT_EQ(reader.position(), 10u);
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(sha256Final(reader.digest()), before);
}

// Bytes read before can be read again; the position, the digest and the next
// read are not disturbed, and nothing beyond the position is given.
TEST_F(ArchiveIoTest, ReadAgainGivesOnlyBytesReadBefore) {
    const fs::path path = file("again.bin");
    const Bytes content = randomBytes(5000, 6);
    writeFile(path, content);
    Reader reader(path);
    Bytes first(3000);
    reader.read(first.data(), first.size(), true);
    const Digest digest = sha256Final(reader.digest());

    Bytes again(2000, 0xEE);
    // The range from offset 1000 of length 2000 ends exactly at position 3000, which is the
    // furthest point allowed.
    reader.readAgain(1000, again.data(), again.size());
    EXPECT_EQ(again, Bytes(content.begin() + 1000, content.begin() + 3000));
    EXPECT_EQ(reader.position(), 3000u);
    EXPECT_EQ(sha256Final(reader.digest()), digest);
    // 2999 + 2 reaches past position 3000. An offset beyond the position fails even with length 0,
    // and a huge length fails too.
    EXPECT_EQ(messageOf([&] { reader.readAgain(2999, again.data(), 2); }), "Archiv ist abgeschnitten.");
    EXPECT_EQ(messageOf([&] { reader.readAgain(3001, again.data(), 0); }), "Archiv ist abgeschnitten.");
    EXPECT_EQ(messageOf([&] { reader.readAgain(1, again.data(), UINT64_MAX); }), "Archiv ist abgeschnitten.");

    Bytes rest(2000);
    // Reading resumes at 3000 as if readAgain had never been called.
    reader.read(rest.data(), rest.size(), true);
    EXPECT_EQ(rest, Bytes(content.begin() + 3000, content.end()));
}

TEST_F(ArchiveIoTest, BytesAfterTheTrailerAreRefusedEvenWithACorrectDigest) {
    const Bytes body = randomBytes(200, 6);
    Bytes bytes = handBuilt(body, containerEndMarker(5));
    bytes.push_back(0x00);  // one appended byte
    const fs::path path = file("appended.oxa");
    writeFile(path, bytes);
    // The digest is right, yet the trailer check still fails, with the marker message rather than
    // the truncation or digest message.
    EXPECT_EQ(messageOf([&] { readContainer(path, body.size(), containerEndMarker(5)); }),
              "Ungueltiges Archivende oder angehaengte Fremddaten.");
}

struct EndCase {
    const char* name;
    bool breakDigest;
    unsigned markerVersion;  // version whose marker the file carries (0: garbage)
    const char* message;     // "" = accepted
};

// Reuses the fixture's temporary folder and draws each row from the table below.
class ArchiveEndTest : public ArchiveIoTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ArchiveEndTest, TheDigestIsCheckedBeforeTheMarker) {
    const EndCase& c = GetParam();
    const Bytes body = randomBytes(300, 7);
    const ContainerTag marker = c.markerVersion ? containerEndMarker(c.markerVersion)
                                                : ContainerTag{'N', 'O', 'T', 'O', 'X', 'A', '!', '\n'};
    Bytes bytes = handBuilt(body, marker);
    // The stored digest starts right after the body, so body.size() + 5 is its sixth byte.
    if (c.breakDigest) bytes[body.size() + 5] ^= 0x01;  // one bit of the stored digest
    const fs::path path = file(c.name);
    writeFile(path, bytes);
    // The file is read as a version-6 container.
    EXPECT_EQ(messageOf([&] { readContainer(path, body.size(), containerEndMarker(6)); }), c.message);
}

// Both wrong-digest rows report the digest error, including the row whose marker is also garbage,
// so the digest is checked first. A correct version-5 marker is still refused when version 6 is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveEndTest,
    ::testing::Values(
        EndCase{"complete", false, 6, ""},
        EndCase{"otherVersionsMarker", false, 5, "Ungueltiges Archivende oder angehaengte Fremddaten."},
        EndCase{"garbageMarker", false, 0, "Ungueltiges Archivende oder angehaengte Fremddaten."},
        EndCase{"wrongDigest", true, 6, "SHA-256 des gesamten Archivs stimmt nicht. Archiv beschaedigt."},
        EndCase{"wrongDigestAndMarker", true, 0,
                "SHA-256 des gesamten Archivs stimmt nicht. Archiv beschaedigt."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArchiveIoTest, AChangedBodyByteBreaksTheDigest) {
    const Bytes body = randomBytes(100, 8);
    Bytes bytes = handBuilt(body, containerEndMarker(3));
    // Byte 42 lies inside the 100-byte body, so only the digest can catch this change.
    bytes[42] ^= 0x80;
    const fs::path path = file("changed.oxa");
    writeFile(path, bytes);
    EXPECT_EQ(messageOf([&] { readContainer(path, body.size(), containerEndMarker(3)); }),
              "SHA-256 des gesamten Archivs stimmt nicht. Archiv beschaedigt.");
}

TEST_F(ArchiveIoTest, OpeningFailuresNameThePath) {
    const fs::path missing = file("missing.oxa");
    EXPECT_EQ(messageOf([&] { Reader reader(missing); }),
              "Archiv kann nicht geoeffnet werden: " + missing.string());
    // A folder is no archive file: the same German message, no library text.
    fs::create_directory(file("folder"));
    EXPECT_EQ(messageOf([&] { Reader reader(file("folder")); }),
              "Archiv kann nicht geoeffnet werden: " + file("folder").string());

    // Missing parent folders are not created; the Writer fails with the path in its message.
    const fs::path noFolder = file("no/such/folder.oxa");
    EXPECT_EQ(messageOf([&] { Writer writer(noFolder); }),
              "Archiv kann nicht erstellt werden: " + noFolder.string());
}

TEST_F(ArchiveIoTest, AFifoIsRefusedAtOnceInsteadOfWaitingForAWriter) {
    const fs::path fifo = file("pipe.oxa");
    test::makeFifo(fifo);
    const test::BoundedOutcome outcome =
        test::runBounded([&] { Reader reader(fifo); }, [&] { test::releaseFifoReader(fifo); });
    // finishedInTime is false if the open blocked. A refused open gives the ordinary open message.
    EXPECT_TRUE(outcome.finishedInTime) << "opening a FIFO as an archive blocked";
    EXPECT_EQ(outcome.message, "Archiv kann nicht geoeffnet werden: " + fifo.string());
}

TEST_F(ArchiveIoTest, TheWriterCreatesAPrivateFileAndNeverTruncatesAnExistingOne) {
    const fs::path path = file("archive.part");
    {
        Writer writer(path);
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        // The new file is readable and writable by its owner only.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // A second Writer on an existing path is refused, so the first file is not truncated; it
        // ends as a 40-byte trailer around an empty body.
        EXPECT_EQ(messageOf([&] { Writer again(path); }),
                  "Archiv kann nicht erstellt werden: " + path.string());
        finishArchive(writer, containerEndMarker(1));
    }
    EXPECT_EQ(fs::file_size(path), 40u);
    // A link at the name is not followed.
    const fs::path link = file("link.oxa");
    // The link points at a file that does not exist. The Writer refuses the link and does not
    // create the target.
    fs::create_symlink(file("target.oxa"), link);
    EXPECT_EQ(messageOf([&] { Writer writer(link); }), "Archiv kann nicht erstellt werden: " + link.string());
    EXPECT_FALSE(fs::exists(file("target.oxa")));
}

TEST_F(ArchiveIoTest, AFileThatShrankAfterOpeningIsAReadError) {
    const fs::path path = file("shrinking.oxa");
    writeFile(path, randomBytes(100000, 9));
    Reader reader(path);
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    Bytes buffer(50000);
    // The expected message is the read-error text, not the truncation message that a file already
    // short when opened would produce.
    EXPECT_EQ(messageOf([&] { reader.read(buffer.data(), buffer.size(), true); }),
              "Lesefehler oder abgeschnittenes Archiv.");
}

TEST_F(ArchiveIoTest, AFullDiskIsAWriteErrorOrAFailedFinish) {
    const Bytes big = randomBytes(1 << 20, 10);
    {
        Writer writer(file("full.oxa"));
        // The size limit is set below the 1 MiB write, so the write itself fails.
        FileSizeLimit limit(65536);
        EXPECT_EQ(messageOf([&] { writer.write(big.data(), big.size(), true); }),
                  "Schreibfehler; Datentraeger voll oder nicht erreichbar.");
    }
    {
        // Bytes that still sit in the stream's buffer fail when the trailer
        // is flushed.
        Writer writer(file("late.oxa"));
        FileSizeLimit limit(100);
        // A 200-byte write against a 100-byte limit is not expected to throw here.
        writer.write(big.data(), 200, true);
        EXPECT_EQ(messageOf([&] { finishArchive(writer, containerEndMarker(1)); }),
                  "Archiv konnte nicht abgeschlossen werden.");
    }
}

// Each row applies set to an all-off Options and names the container version that must result.
struct VersionCase {
    const char* name;
    void (*set)(Options&);
    unsigned version;
};

// Every stage off, so each row switches on only what it names.
Options allOff() {
    Options o;
    o.ansParallel32 = o.formatStage = o.textStage = o.pcmStage = o.rasterStage = o.videoStage =
        o.tensorStage = o.extendedTensorMethods = false;
    // enhanced stays on, because with it off every configuration in the table gives version 2.
    o.enhanced = true;
    return o;
}

class ContainerVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ContainerVersionTest, TheFirstRowThatHoldsDecides) {
    Options options = allOff();
    GetParam().set(options);
    EXPECT_EQ(containerVersion(options), GetParam().version);
}

// The rows form a ladder: enhanced off gives 2, parallel32 gives 11, tensor with extended methods
// gives 10, text, PCM or raster gives 9, video gives 8, tensor gives 7, format gives 6, and none
// gives 5. Extended methods without the tensor stage change nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ContainerVersionTest,
    ::testing::Values(
        VersionCase{"everythingOff", [](Options&) {}, 5},
        VersionCase{"enhancedOffEverythingOn",
                    [](Options& o) {
                        // Starts from the default Options, which give 11 with enhanced on, to show
                        // that enhanced off overrides every other setting.
                        o = Options();
                        o.enhanced = false;
                    },
                    2},
        VersionCase{"enhancedOffOnlyParallel",
                    [](Options& o) {
                        o.enhanced = false;
                        o.ansParallel32 = true;
                    },
                    2},
        VersionCase{"defaults", [](Options& o) { o = Options(); }, 11},
        VersionCase{"parallel32", [](Options& o) { o.ansParallel32 = true; }, 11},
        VersionCase{"extendedTensor", [](Options& o) { o.tensorStage = o.extendedTensorMethods = true; }, 10},
        VersionCase{"extendedWithoutTensor", [](Options& o) { o.extendedTensorMethods = true; }, 5},
        VersionCase{"text", [](Options& o) { o.textStage = true; }, 9},
        VersionCase{"pcm", [](Options& o) { o.pcmStage = true; }, 9},
        VersionCase{"raster", [](Options& o) { o.rasterStage = true; }, 9},
        VersionCase{"rasterAndTensor", [](Options& o) { o.rasterStage = o.tensorStage = true; }, 9},
        VersionCase{"video", [](Options& o) { o.videoStage = true; }, 8},
        VersionCase{"videoAndTensor", [](Options& o) { o.videoStage = o.tensorStage = true; }, 8},
        VersionCase{"tensor", [](Options& o) { o.tensorStage = true; }, 7},
        VersionCase{"tensorAndFormat", [](Options& o) { o.tensorStage = o.formatStage = true; }, 7},
        VersionCase{"format", [](Options& o) { o.formatStage = true; }, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oxa

// The direct compression driver end to end: a real tree is compressed,
// verified, extracted and compared byte for byte and time for time; changes
// of the source during the run, a target that appears meanwhile and
// cancellation leave no target and no work folder.
#include "engine/direct_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/oxa1.h"
#include "engine/archive_reader.h"
#include "engine/source_file.h"
#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/work_directory.h"
#include "support/bounded_call.h"
#include "support/error_message.h"
#include "tests/engine/direct_archive_builder.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using direct_test::Bytes;
using direct_test::TempFolder;
using direct_test::sampleBytes;

constexpr std::uint32_t kPack = 0x100000;

Options directOptions() {
    Options options;
    options.mode = 1;
    options.packSize = kPack;
    return options;
}

std::string messageOf(const std::function<void()>& run) { return test::messageOf<std::exception>(run); }

bool hasWorkFolder(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(kWorkDirectoryPrefix, 0) == 0) return true;
    return false;
}

// name -> (is directory, content, mtime) of every entry below root.
struct Node {
    bool directory = false;
    Bytes content;
    std::int64_t mtime = 0;
    bool operator==(const Node&) const = default;
};
std::map<std::string, Node> snapshot(const fs::path& root) {
    std::map<std::string, Node> nodes;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        Node node;
        node.directory = it->is_directory();
        if (!node.directory) node.content = direct_test::readFile(it->path());
        node.mtime = fileTimeSeconds(it->path());
        nodes[it->path().lexically_relative(root).string()] = node;
    }
    return nodes;
}

// Nested folders, empty files and folders, a file of exactly the pack size and
// one of one byte more, compressible and incompressible content, UTF-8 names.
void buildTree(const fs::path& src) {
    fs::create_directories(src / "docs/deep/er");
    fs::create_directories(src / "leer");
    fs::create_directories(src / "\xC3\x9C" "bersicht");
    direct_test::writeFile(src / "docs/readme.txt", sampleBytes(20000, 1, true));
    direct_test::writeFile(src / "docs/deep/er/zero.bin", {});
    direct_test::writeFile(src / "docs/deep/noise.bin", sampleBytes(5000, 2, false));
    direct_test::writeFile(src / "pack-exact.bin", sampleBytes(kPack, 3, false));
    direct_test::writeFile(src / "pack-plus-one.bin", sampleBytes(kPack + 1, 4, false));
    direct_test::writeFile(src / "\xC3\x9C" "bersicht/gr\xC3\xBC\xC3\x9F" "e.txt", sampleBytes(300, 5, true));
    direct_test::writeFile(src / "empty.txt", {});
    std::int64_t t = 1500000000;
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) setFileTimeSeconds(it->path(), t += 1000);
    // Folder times last: adding entries changed them.
    for (const char* d : {"docs/deep/er", "docs/deep", "docs", "leer", "\xC3\x9C" "bersicht"})
        setFileTimeSeconds(src / d, t += 1000);
}

TEST(DirectDriver, RoundTripOfARealTree) {
    TempFolder folder("driver-tree");
    const fs::path src = folder.path() / "src";
    buildTree(src);
    const fs::path target = folder.path() / "tree.oxa";
    std::vector<std::int32_t> stages;
    const Result written = compressDirect(src, target, directOptions(),
                                          [&](const Progress& p) {
                                              if (stages.empty() || stages.back() != p.stage)
                                                  stages.push_back(p.stage);
                                          },
                                          nullptr);
    EXPECT_EQ(stages, (std::vector<std::int32_t>{0, 4, 7, 13}));
    EXPECT_TRUE(written.verified);
    EXPECT_EQ(written.outputPath, fs::canonical(target));
    EXPECT_EQ(written.fileCount, 7u);
    EXPECT_EQ(written.directoryCount, 5u);
    EXPECT_EQ(written.originalBytes, 20000u + 5000 + kPack + kPack + 1 + 300);
    EXPECT_EQ(written.archiveBytes, fs::file_size(target));
    // readme, noise, exact, plus-one (2 blocks), gr..e: six blocks, the text ones coded.
    EXPECT_EQ(written.storedPacks + written.codedPacks, 6u);
    EXPECT_GE(written.codedPacks, 2u);
    EXPECT_EQ(written.codecUses[0], written.storedPacks);
    EXPECT_EQ(written.codecUses[1], written.codedPacks);
    EXPECT_EQ(written.sourceDigest.size(), 64u);
    EXPECT_FALSE(hasWorkFolder(folder.path()));

    const Result verified = readAnyArchive(target, nullptr, directOptions(), {}, nullptr);
    EXPECT_TRUE(verified.verified);
    EXPECT_EQ(verified.sourceDigest, written.sourceDigest);
    EXPECT_EQ(verified.storedPacks, written.storedPacks);

    const fs::path out = folder.path() / "out";
    fs::create_directory(out);
    const Result extracted = readAnyArchive(target, &out, directOptions(), {}, nullptr);
    EXPECT_EQ(extracted.sourceDigest, written.sourceDigest);
    const auto expected = snapshot(src);
    EXPECT_EQ(snapshot(out), expected);
    EXPECT_EQ(expected.size(), 12u);
}

// The block heads of a version-1 archive, per file name, read byte by byte:
// 72-byte header (entry count at 24); per entry kind (1), name length (4),
// name, size (8), time (8); per file its blocks (41-byte head: raw length 4,
// stored length 4, method 1, digest 32; then the payload) and its 32-byte digest.
struct BlockHead {
    std::uint64_t rawLength, storedLength;
    unsigned method;
    bool operator==(const BlockHead&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const BlockHead& h) {
        return out << "{raw " << h.rawLength << ", stored " << h.storedLength << ", method " << h.method
                   << "}";
    }
};
std::map<std::string, std::vector<BlockHead>> blockHeads(const Bytes& archive) {
    std::map<std::string, std::vector<BlockHead>> heads;
    std::size_t at = 72;
    const std::uint64_t entries = loadLE(archive.data() + 24, 8);
    for (std::uint64_t e = 0; e < entries; ++e) {
        const bool file = archive.at(at) == 1;
        const std::size_t nameBytes = static_cast<std::size_t>(loadLE(archive.data() + at + 1, 4));
        const std::string name(archive.begin() + at + 5, archive.begin() + at + 5 + nameBytes);
        const std::uint64_t size = loadLE(archive.data() + at + 5 + nameBytes, 8);
        at += 21 + nameBytes;
        if (!file) continue;
        auto& list = heads[name];
        for (std::uint64_t done = 0; done < size;) {
            EXPECT_LE(at + 41, archive.size());
            const BlockHead head{loadLE(archive.data() + at, 4), loadLE(archive.data() + at + 4, 4),
                                 archive.at(at + 8)};
            list.push_back(head);
            at += 41 + head.storedLength;
            done += head.rawLength;
        }
        at += 32;
    }
    EXPECT_EQ(at + 40, archive.size());  // the trailer follows
    return heads;
}

// A block is coded only where OXA-1 makes it strictly shorter: a block that
// codes to exactly its own length, and the one-byte tail of a file one byte
// over the pack size, are stored with method 0.
TEST(DirectDriver, BlocksThatOxa1DoesNotShortenAreStored) {
    TempFolder folder("driver-method0");
    const fs::path src = folder.path() / "src";
    fs::create_directory(src);
    Bytes exact(11, 0);  // 11 zero bytes before 989 noise bytes: OXA-1 gives exactly 1000 bytes
    const Bytes noise = sampleBytes(989, 7, false);
    exact.insert(exact.end(), noise.begin(), noise.end());
    ASSERT_EQ(advanced::encodeOxa1(exact, {}).size(), exact.size());
    const Bytes plusOne = sampleBytes(kPack + 1, 4, false);
    ASSERT_GE(advanced::encodeOxa1(Bytes(plusOne.end() - 1, plusOne.end()), {}).size(), 1u);
    const Bytes text = sampleBytes(20000, 1, true);
    const std::size_t textCoded = advanced::encodeOxa1(text, {}).size();
    ASSERT_LT(textCoded, text.size());
    direct_test::writeFile(src / "exact.bin", exact);
    direct_test::writeFile(src / "plus-one.bin", plusOne);
    direct_test::writeFile(src / "text.txt", text);

    const fs::path target = folder.path() / "m.oxa";
    Options options = directOptions();
    options.verify = false;  // the heads are read here, not by the reader's own checks
    const Result written = compressDirect(src, target, options, {}, nullptr);
    const auto heads = blockHeads(direct_test::readFile(target));
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads.at("exact.bin"), (std::vector<BlockHead>{{1000, 1000, 0}}));
    ASSERT_EQ(heads.at("plus-one.bin").size(), 2u);
    EXPECT_EQ(heads.at("plus-one.bin")[1], (BlockHead{1, 1, 0}));
    EXPECT_EQ(heads.at("text.txt"), (std::vector<BlockHead>{{20000, textCoded, 1}}));
    EXPECT_EQ(written.codedPacks, 1u);
    EXPECT_EQ(written.storedPacks, 3u);
}

TEST(DirectDriver, EmptySourceAndUnverifiedRun) {
    TempFolder folder("driver-empty");
    fs::create_directory(folder.path() / "src");
    Options options = directOptions();
    options.verify = false;
    const Result result = compressDirect(folder.path() / "src", folder.path() / "e.oxa", options, {}, nullptr);
    EXPECT_EQ(result.fileCount, 0u);
    EXPECT_FALSE(result.verified);
    EXPECT_EQ(fs::file_size(folder.path() / "e.oxa"), 112u);
    EXPECT_EQ(result.sourceDigest, toHex(sha256(nullptr, 0)));
}

TEST(DirectDriver, SourceAndTargetChecks) {
    TempFolder folder("driver-checks");
    fs::create_directory(folder.path() / "src");
    direct_test::writeFile(folder.path() / "file", {1});
    fs::create_directory_symlink(folder.path() / "src", folder.path() / "srclink");
    const struct {
        fs::path source;
        fs::path target;
        std::string message;
    } rows[] = {
        {folder.path() / "missing", folder.path() / "a.oxa", "Bitte ein vorhandenes Quellverzeichnis auswaehlen."},
        {folder.path() / "file", folder.path() / "a.oxa", "Bitte ein vorhandenes Quellverzeichnis auswaehlen."},
        // A file on the way (ENOTDIR) is as missing as a missing name.
        {folder.path() / "file/sub", folder.path() / "a.oxa", "Bitte ein vorhandenes Quellverzeichnis auswaehlen."},
        {folder.path() / "srclink", folder.path() / "a.oxa",
         "Quellverzeichnis darf keine Verknuepfung (symbolischer Link) sein."},
        {folder.path() / "src", folder.path() / "src/a.oxa",
         "Das Archiv muss ausserhalb des Quellverzeichnisses gespeichert werden."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(messageOf([&] { compressDirect(row.source, row.target, directOptions(), {}, nullptr); }),
                  row.message);
    }
}

// A callback that acts once, on the nth report of `stage` with `item` (any
// item when empty).
ProgressCallback onceAt(std::int32_t stage, const std::string& item, std::function<void()> action,
                        int nth = 1) {
    auto seen = std::make_shared<int>(0);
    return [=](const Progress& p) {
        if (p.stage == stage && (item.empty() || p.item == item) && ++*seen == nth) action();
    };
}

TEST(DirectDriver, SourceChangesDuringTheRun) {
    struct Row {
        const char* label;
        std::int32_t stage;
        std::string item;
        std::function<void(const fs::path&)> change;
        std::string message;
        int nth;
    };
    // The first stage-4 report follows the header, before any entry; the
    // second is the coder's first progress, when the file's block was read.
    const std::vector<Row> rows = {
        {"grows while read", 4, "big.bin",
         [](const fs::path& src) {
             std::ofstream(src / "big.bin", std::ios::app | std::ios::binary) << "more";
         },
         "Quelldatei wurde waehrend der Verarbeitung vergroessert: big.bin", 2},
        {"time changes while read", 4, "big.bin",
         [](const fs::path& src) { setFileTimeSeconds(src / "big.bin", 1000); },
         "Quelldatei wurde waehrend der Verarbeitung veraendert: big.bin", 2},
        {"changed after the scan", 4, "",
         [](const fs::path& src) { setFileTimeSeconds(src / "big.bin", 1000); },
         "Quelldatei wurde nach der Analyse veraendert: big.bin", 1},
        {"deleted after the scan", 4, "", [](const fs::path& src) { fs::remove(src / "big.bin"); },
         "Quelldatei wurde nach der Analyse veraendert: big.bin", 1},
        {"replaced by a link after the scan", 4, "",
         [](const fs::path& src) {
             fs::remove(src / "big.bin");
             fs::create_symlink("/etc/hostname", src / "big.bin");
         },
         "Quelle wurde durch eine Verknuepfung ersetzt: big.bin", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TempFolder folder("driver-change");
        const fs::path src = folder.path() / "src";
        fs::create_directory(src);
        direct_test::writeFile(src / "big.bin", sampleBytes(50000, 9, true));
        const fs::path target = folder.path() / "c.oxa";
        EXPECT_EQ(messageOf([&] {
                      compressDirect(src, target, directOptions(), onceAt(row.stage, row.item, [&] { row.change(src); }, row.nth),
                                     nullptr);
                  }),
                  row.message);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(hasWorkFolder(folder.path()));
    }
}

// The last moment a source file can change is between the checks and the
// open; the seam acts exactly there. What was opened is what is checked, so a
// FIFO put there is refused instead of blocking the run for good.
TEST(DirectDriver, AFileReplacedRightBeforeItsOpenIsRefusedWithoutBlocking) {
    struct Row {
        const char* label;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Row> rows = {
        {"replaced by a FIFO",
         [](const fs::path& file) {
             fs::remove(file);
             test::makeFifo(file);
         }},
        {"deleted", [](const fs::path& file) { fs::remove(file); }},
        {"grown", [](const fs::path& file) { std::ofstream(file, std::ios::app | std::ios::binary) << "x"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TempFolder folder("driver-open");
        const fs::path src = folder.path() / "src";
        fs::create_directory(src);
        direct_test::writeFile(src / "a.bin", sampleBytes(5000, 3, true));
        const fs::path target = folder.path() / "c.oxa";
        detail::setBeforeSourceOpenForTesting([&](const fs::path& file) { row.change(file); });
        const test::BoundedOutcome outcome = test::runBounded(
            [&] { compressDirect(src, target, directOptions(), {}, nullptr); },
            [&] { test::releaseFifoReader(src / "a.bin"); });
        detail::setBeforeSourceOpenForTesting({});
        EXPECT_TRUE(outcome.finishedInTime) << "the run blocked on the source file";
        EXPECT_EQ(outcome.message, "Quelldatei wurde nach der Analyse veraendert: a.bin");
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(hasWorkFolder(folder.path()));
    }
}

// An unreadable folder in the tree is named in German, as the user knows it,
// and never with the library's English text. File permissions are enforced on
// the compressing thread even when the tests run as root.
TEST(DirectDriver, AnUnreadableSourceFolderIsNamedInGerman) {
    TempFolder folder("driver-unreadable");
    const fs::path src = folder.path() / "src";
    fs::create_directories(src / "locked");
    direct_test::writeFile(src / "locked/secret.txt", {1, 2, 3});
    direct_test::writeFile(src / "open.txt", {4});
    fs::permissions(src / "locked", fs::perms::none);
    const fs::path target = folder.path() / "c.oxa";
    const std::string message = test::runWithFilePermissionsEnforced(
        [&] { compressDirect(src, target, directOptions(), {}, nullptr); });
    fs::permissions(src / "locked", fs::perms::owner_all);
    EXPECT_EQ(message, "Dateisystemfehler (Windows-Fehler 5): " + (src / "locked").string());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(hasWorkFolder(folder.path()));
}

TEST(DirectDriver, TargetThatAppearsIsNotReplaced) {
    TempFolder folder("driver-appears");
    const fs::path src = folder.path() / "src";
    fs::create_directory(src);
    direct_test::writeFile(src / "a.txt", sampleBytes(1000, 1, true));
    const fs::path target = folder.path() / "t.oxa";
    EXPECT_EQ(messageOf([&] {
                  compressDirect(src, target, directOptions(),
                                 onceAt(7, "a.txt", [&] { direct_test::writeFile(target, {'m', 'i', 'n', 'e'}); }),
                                 nullptr);
              }),
              "Ziel kann nicht freigegeben werden. Es existiert bereits oder ist gesperrt. Windows-Fehler 183");
    EXPECT_EQ(direct_test::readFile(target), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_FALSE(hasWorkFolder(folder.path()));
}

TEST(DirectDriver, CancelLeavesNothing) {
    TempFolder folder("driver-cancel");
    const fs::path src = folder.path() / "src";
    fs::create_directory(src);
    direct_test::writeFile(src / "a.txt", sampleBytes(200000, 1, true));
    const fs::path target = folder.path() / "t.oxa";
    for (std::int32_t stage : {0, 4, 7}) {
        SCOPED_TRACE(stage);
        std::atomic<bool> cancel{false};
        EXPECT_THROW(compressDirect(src, target, directOptions(),
                                    [&](const Progress& p) {
                                        if (p.stage == stage) cancel = true;
                                    },
                                    &cancel),
                     Cancelled);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(hasWorkFolder(folder.path()));
    }
}

}  // namespace
}  // namespace oxa

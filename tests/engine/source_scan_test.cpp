// The source scan: byte-wise order, skips, refusals (links, FIFOs, the entry
// limit, names equal up to ASCII case, times the readers refuse) and progress.
#include "engine/source_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "engine/change_step_wait.h"
#include "support/bounded_call.h"
#include "tests/engine/direct_archive_builder.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using direct_test::TempFolder;

// Collects names in the order the scan returned them, so a whole ordering compares as one vector.
std::vector<std::string> namesOf(const std::vector<ScanEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// Canonicalises the source before scanning, because tests compare entry paths and messages against
// fs::canonical. It counts progress callbacks and optionally hands back the final Progress and the
// count. No cancel flag is passed.
std::vector<ScanEntry> scan(const fs::path& source, const Options& options = Options{},
                            Progress* progressOut = nullptr, int* reports = nullptr) {
    Progress progress;
    int count = 0;
    auto entries = scanSourceDirectory(fs::canonical(source), options, progress,
                                       [&](const Progress&) { ++count; }, nullptr);
    if (progressOut) *progressOut = progress;
    if (reports) *reports = count;
    return entries;
}

// Returns what() of any std::exception the scan throws, or a fixed German text when none is
// thrown. A missing refusal therefore shows up as a string mismatch rather than a crash.
std::string scanMessage(const fs::path& source, const Options& options = Options{}) {
    try {
        scan(source, options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(kein Fehler)";
}

// Writes a file of `bytes` 'x' characters, empty by default.
void touch(const fs::path& p, std::size_t bytes = 0) {
    direct_test::writeFile(p, direct_test::Bytes(bytes, 'x'));
}

TEST(SourceScan, ByteWiseOrderTable) {
    const struct {
        const char* a;
        const char* b;
    } less[] = {
        {"a", "a b"},          // shorter first
        {"a b", "a.txt"},      // 0x20 < 0x2E
        {"a.txt", "a/b"},      // 0x2E < 0x2F
        {"a/b", "aB"},         // 0x2F < 0x42
        {"aB", "ab"},          // upper case before lower case
        {"z", "\xC3\xA9"},     // UTF-8 bytes are unsigned
        {"a/z", "a\xC3\xA9"},
    };
    // Each row must order a before b and must not order b before a, so the comparison is checked
    // as strict in both directions.
    for (const auto& row : less) {
        EXPECT_TRUE(archiveNameLess(row.a, row.b)) << row.a << " < " << row.b;
        EXPECT_FALSE(archiveNameLess(row.b, row.a)) << row.b << " < " << row.a;
    }
    // Equal names are not less than each other, so the order is irreflexive.
    EXPECT_FALSE(archiveNameLess("a", "a"));
}

TEST(SourceScan, TreeComesOutSortedWithSizesTimesAndProgress) {
    TempFolder folder("scan-order");
    const fs::path src = folder.path();
    fs::create_directory(src / "a");
    touch(src / "a/b", 5);
    touch(src / "a b", 7);
    touch(src / "a.txt", 11);
    fs::create_directory(src / "empty");
    setFileTimeSeconds(src / "a.txt", 1234567890);
    // A clock long past every change, so the scan has no wait to report.
    struct PastEveryChange {
        PastEveryChange() {
            // The clock returns 4000000000 seconds expressed in nanoseconds. The destructor passes
            // an empty value, so the following tests get the default clock back.
            detail::setFileTimeClockForTesting({[] { return std::int64_t{4000000000} * 1000000000; }, 1, {}});
        }
        ~PastEveryChange() { detail::setFileTimeClockForTesting({}); }
    } clock;
    Progress progress;
    int reports = 0;
    const auto entries = scan(src, Options{}, &progress, &reports);
    // Entries come out in byte order: "a" before "a b" (shorter first), and "a.txt" before "a/b".
    // Folders are listed as entries too, the empty one included.
    EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"a", "a b", "a.txt", "a/b", "empty"}));
    EXPECT_TRUE(entries[0].isDirectory);
    // A folder's size is reported as zero.
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[2].size, 11u);
    EXPECT_EQ(entries[2].mtime, 1234567890);
    EXPECT_EQ(entries[3].path, fs::canonical(src) / "a/b");
    // The total is 5 + 7 + 11 = 23, the file sizes only. fileCount 3 leaves out the two folders.
    EXPECT_EQ(progress.total, 23u);
    EXPECT_EQ(progress.fileCount, 3u);
    // Five reports, one for each of the five entries.
    EXPECT_EQ(reports, 5);
}

TEST(SourceScan, EmptySourceMakesNoReport) {
    TempFolder folder("scan-empty");
    Progress progress;
    int reports = 0;
    // With an empty source the callback is never called.
    EXPECT_TRUE(scan(folder.path(), Options{}, &progress, &reports).empty());
    EXPECT_EQ(progress.total, 0u);
    EXPECT_EQ(reports, 0);
}

TEST(SourceScan, SkipsArchivesAndDiagnoseFoldersOnlyWhenAsked) {
    TempFolder folder("scan-skip");
    const fs::path src = folder.path();
    touch(src / "Backup.OXA");
    fs::create_directory(src / "run1.Oxa.Diagnose-2");
    touch(src / "run1.Oxa.Diagnose-2/inner.txt");
    fs::create_directory(src / "y.oxa");
    touch(src / "y.oxa/x.oxa");
    touch(src / "keep.txt");
    Options skip;
    skip.skipArchives = true;
    // With skipping on, the file Backup.OXA and the folder run1.Oxa.Diagnose-2 are dropped
    // regardless of letter case, the latter with its contents. The folder y.oxa is kept, but the
    // file y.oxa/x.oxa inside it is dropped.
    EXPECT_EQ(namesOf(scan(src, skip)), (std::vector<std::string>{"keep.txt", "y.oxa"}));
    EXPECT_EQ(namesOf(scan(src)),
              (std::vector<std::string>{"Backup.OXA", "keep.txt", "run1.Oxa.Diagnose-2",
                                        "run1.Oxa.Diagnose-2/inner.txt", "y.oxa", "y.oxa/x.oxa"}));
}

TEST(SourceScan, Refusals) {
    struct Row {
        const char* label;
        std::function<void(const fs::path&)> prepare;
        std::function<std::string(const fs::path&)> message;  // from the canonical source
        Options options;
    };
    Options skip;
    skip.skipArchives = true;
    Options three;
    three.maxEntries = 3;
    // Each row prepares the tree and computes its expected message from the canonical source. Link
    // and file-type refusals carry the full path, while the other refusals carry only the archive
    // name.
    const std::vector<Row> rows = {
        {"symbolic link",
         [](const fs::path& s) { fs::create_symlink("/tmp", s / "link"); },
         [](const fs::path& s) {
             return "Verknuepfungen (symbolische Links) werden nicht archiviert: " + pathToUtf8(s / "link");
         },
         Options{}},
        {"link named like an archive while skipping",
         [](const fs::path& s) { fs::create_symlink("nowhere", s / "old.oxa"); },
         [](const fs::path& s) {
             // Skipping archives does not hide a link named like one: the link refusal still
             // applies to old.oxa.
             return "Verknuepfungen (symbolische Links) werden nicht archiviert: " +
                    pathToUtf8(s / "old.oxa");
         },
         skip},
        {"fifo",
         [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0); },
         [](const fs::path& s) { return "Nicht unterstuetzter Dateityp: " + pathToUtf8(s / "pipe"); },
         Options{}},
        {"socket",
         [](const fs::path& s) {
             // A bound Unix socket leaves a socket node in the folder. Closing the descriptor does
             // not remove it, so the scan meets an unsupported type.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (s / "sock").string();
             // sun_path has a fixed size. Because address is zero-initialised, a copy shorter than
             // sun_path stays zero-terminated.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::copy(path.begin(), path.end(), address.sun_path);
             EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         [](const fs::path& s) { return "Nicht unterstuetzter Dateityp: " + pathToUtf8(s / "sock"); },
         Options{}},
        {"fourth entry",
         [](const fs::path& s) {
             // Four files against a limit of three.
             for (const char* n : {"1", "2", "3", "4"}) touch(s / n);
         },
         [](const fs::path&) { return std::string("Zu viele Archiveintraege."); }, three},
        {"names equal up to ASCII case",
         [](const fs::path& s) {
             touch(s / "Readme");
             // In byte order "README" comes before "Readme" ('E' is 0x45, 'e' is 0x65). The
             // message names "Readme", the later one.
             touch(s / "README");
         },
         [](const fs::path&) { return std::string("Doppelter Archivpfad: Readme"); }, Options{}},
        {"folder and file equal up to ASCII case",
         [](const fs::path& s) {
             fs::create_directory(s / "Docs");
             touch(s / "Docs/x");
             // "Docs" and "Docs/x" sort before "docs", which is the name the message reports.
             touch(s / "docs");
         },
         [](const fs::path&) { return std::string("Doppelter Archivpfad: docs"); }, Options{}},
        {"time after 2200",
         [](const fs::path& s) {
             touch(s / "future");
             // UTIME_OMIT leaves the access time as it is. The modification time is one second
             // past the value the limit test below accepts.
             const timespec times[2] = {{0, UTIME_OMIT}, {7258118401LL, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (s / "future").c_str(), times, 0), 0);
         },
         [](const fs::path&) { return std::string("Ungueltiger Zeitstempel: future"); }, Options{}},
        {"backslash in a name",
         [](const fs::path& s) { touch(s / "a\\b"); },
         [](const fs::path&) { return std::string("Unsicheres Zeichen im Archivpfad: a\\b"); }, Options{}},
        {"terminal controls in a name",
         [](const fs::path& s) { touch(s / "a\x1B[2J\x1B]0;t\x07" "b"); },
         [](const fs::path&) {
             // Control bytes appear escaped as \x sequences, so the message cannot act on a
             // terminal.
             return std::string("Unsicheres Zeichen im Archivpfad: a\\x1B[2J\\x1B]0;t\\x07" "b");
         },
         Options{}},
        {"link named with a right-to-left override",
         [](const fs::path& s) { fs::create_symlink("/tmp", s / "x\xE2\x80\xAEtxt.exe"); },
         [](const fs::path& s) {
             return "Verknuepfungen (symbolische Links) werden nicht archiviert: " + pathToUtf8(s) +
                    "/x\\u{202E}txt.exe";
         },
         Options{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TempFolder folder("scan-refuse");
        row.prepare(folder.path());
        // Every row gets a fresh temp folder, so rows cannot see each other's files.
        EXPECT_EQ(scanMessage(folder.path(), row.options), row.message(fs::canonical(folder.path())));
    }
}

// A folder the walk cannot open is named in German with its path, also below
// the first level; file permissions are enforced on the scanning thread even
// when the tests run as root.
TEST(SourceScan, AnUnreadableFolderIsNamedInGerman) {
    for (const char* locked : {"locked", "deep/er/locked"}) {
        SCOPED_TRACE(locked);
        TempFolder folder("scan-unreadable");
        const fs::path source = fs::canonical(folder.path());
        fs::create_directories(source / locked);
        touch(source / locked / "inside.txt", 3);
        touch(source / "beside.txt", 1);
        // With no permissions the walk cannot open the folder, at the top level or three levels
        // down.
        fs::permissions(source / locked, fs::perms::none);
        const std::string message = test::runWithFilePermissionsEnforced([&] { scan(source); });
        // Permissions are restored before the check, so the temp folder can still be removed if
        // the expectation fails.
        fs::permissions(source / locked, fs::perms::owner_all);
        EXPECT_EQ(message, "Dateisystemfehler (Windows-Fehler 5): " + pathToUtf8(source / locked));
    }
}

TEST(SourceScan, EntryLimitIsInclusiveAndTimeBoundsPass) {
    TempFolder folder("scan-limits");
    for (const char* n : {"1", "2", "3"}) touch(folder.path() / n);
    // The latest time every reader accepts.
    const timespec times[2] = {{0, UTIME_OMIT}, {7258118400LL, 0}};
    // The top time bound itself passes and is stored unchanged in mtime.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder.path() / "3").c_str(), times, 0), 0);
    Options three;
    three.maxEntries = 3;
    // The limit is inclusive: three entries under maxEntries 3 pass, while the refusal table fails
    // on a fourth.
    const auto entries = scan(folder.path(), three);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].mtime, 7258118400LL);
}

TEST(SourceScan, CancelFlag) {
    TempFolder folder("scan-cancel");
    touch(folder.path() / "x");
    Progress progress;
    std::atomic<bool> cancel{true};
    // The flag is already set when the scan starts, so it throws Cancelled even for a single file,
    // and no callback is needed.
    EXPECT_THROW(scanSourceDirectory(fs::canonical(folder.path()), Options{}, progress, {}, &cancel), Cancelled);
}

}  // namespace
}  // namespace oxa

// Linux file services: the errno table, exclusive private creation, no-replace
// publication (also through the link fallback), lstat kinds, times and space.
#include "platform/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_call.h"
#include "support/rewrite_in_place.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
namespace platform = oxa::platform;

namespace {

using oxa::test::readText;
using oxa::test::TempFolder;
using oxa::test::writeFile;

// lstat reports the entry itself, not a link's target. The 07777 mask keeps the permission, set-id
// and sticky bits.
mode_t permissionsOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Sets a known umask for the test and restores the old one.
class UmaskScope {
  public:
    // umask returns the previous mask, which the destructor puts back.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

  private:
    mode_t old_;
};

// Runs the publication tests once with renameat2(RENAME_NOREPLACE) and once
// as on a file system that lacks it.
class Publication : public ::testing::TestWithParam<bool> {
  protected:
    // The parameter true forces the path used when renameat2 with RENAME_NOREPLACE is missing.
    // TearDown clears it so that other tests use rename.
    void SetUp() override { platform::detail::setRenameNoReplaceUnavailableForTesting(GetParam()); }
    void TearDown() override { platform::detail::setRenameNoReplaceUnavailableForTesting(false); }
    bool fallback() const { return GetParam(); }
};

TEST(WindowsErrorCode, Table) {
    struct Case {
        int errnoValue;
        uint32_t code;
    };
    // Each errno maps to a Windows error code; any value not listed, including 0 and -1, gives
    // 1117.
    const Case cases[] = {
        {EEXIST, 183}, {ENOTEMPTY, 183}, {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},         {EPERM, 5},
        {EBUSY, 32},   {ETXTBSY, 32},    {EXDEV, 17},   {ENOSPC, 112}, {ENAMETOOLONG, 206}, {EINVAL, 87},
        {EIO, 1117},   {EBADF, 1117},    {ELOOP, 1117}, {0, 1117},     {-1, 1117},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::windowsErrorCode(c.errnoValue), c.code) << c.errnoValue;
    // An empty error_code gives 0, not 1117. The generic and system categories map by their errno
    // value, and a code of another category gives 1117.
    EXPECT_EQ(platform::windowsErrorCode(std::error_code()), 0u);
    EXPECT_EQ(platform::windowsErrorCode(std::error_code(ENOSPC, std::generic_category())), 112u);
    EXPECT_EQ(platform::windowsErrorCode(std::error_code(EXDEV, std::system_category())), 17u);
    EXPECT_EQ(platform::windowsErrorCode(std::make_error_code(std::future_errc::no_state)), 1117u);
}

TEST(FileDescriptor, OwnsAndMoves) {
    TempFolder dir("files");
    std::error_code ec;
    platform::FileDescriptor a = platform::createExclusiveFile(dir / "f", ec);
    ASSERT_FALSE(ec);
    const int raw = a.get();
    platform::FileDescriptor b(std::move(a));
    // The moved-from descriptor is left empty, so only b, and then c, would close raw.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    platform::FileDescriptor c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_EQ(c.close(), 0);
    EXPECT_FALSE(c);
    // fcntl failing on raw shows that close released the descriptor itself, not only the wrapper.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
}

TEST(CreateExclusiveFile, Mode0600AndNeverTouchesWhatExists) {
    // Umask 022 clears no owner bits, so a mode wider than 0600 would show up as group or other
    // bits; 0600 shows the file is created owner-only.
    UmaskScope umask(022);
    TempFolder dir("files");
    std::error_code ec;
    {
        platform::FileDescriptor fd = platform::createExclusiveFile(dir / "new", ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(permissionsOf(dir / "new"), 0600u);
    EXPECT_EQ(readText(dir / "new"), "abc");

    // An existing file keeps its content.
    platform::FileDescriptor again = platform::createExclusiveFile(dir / "new", ec);
    // The failed call returns an empty descriptor with file_exists and does not truncate: "abc" is
    // still there.
    EXPECT_FALSE(again);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readText(dir / "new"), "abc");

    // A dangling link is not followed: its target is not created.
    fs::create_symlink(dir / "target", dir / "dangling");
    // A dangling link counts as an existing name, so creation fails instead of creating the link's
    // target.
    platform::FileDescriptor viaLink = platform::createExclusiveFile(dir / "dangling", ec);
    EXPECT_FALSE(viaLink);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target")));

    fs::create_directory(dir / "folder");
    EXPECT_FALSE(platform::createExclusiveFile(dir / "folder", ec));
    EXPECT_EQ(ec, std::errc::file_exists);

    // A missing parent folder reports no_such_file_or_directory, not file_exists.
    EXPECT_FALSE(platform::createExclusiveFile(dir / "missing/x", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(CreatePrivateDirectory, Mode0700AndExclusive) {
    UmaskScope umask(022);
    TempFolder dir("files");
    std::error_code ec;
    platform::createPrivateDirectory(dir / "work", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(permissionsOf(dir / "work"), 0700u);
    EXPECT_TRUE(fs::is_directory(dir / "work"));
    writeFile(dir / "work/keep", "k");
    // Creating the folder a second time fails and leaves its content alone.
    platform::createPrivateDirectory(dir / "work", ec);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readText(dir / "work/keep"), "k");
}

TEST_P(Publication, FileMovesToAFreeName) {
    TempFolder dir("files");
    writeFile(dir / "work.tmp", "payload");
    std::error_code ec;
    platform::publishNoReplace(dir / "work.tmp", dir / "out.oxa", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(readText(dir / "out.oxa"), "payload");
    // After publication the source name is gone, checked without following links.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "work.tmp")));
}

TEST_P(Publication, RefusesEveryExistingTargetAndLeavesItAlone) {
    TempFolder dir("files");
    writeFile(dir / "work.tmp", "new");
    writeFile(dir / "file", "old");
    fs::create_directory(dir / "folder");
    writeFile(dir / "folder/inside", "in");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "file", dir / "link");
    // work.tmp survives each refusal, so the same source is reused for all four targets. The
    // dangling link is refused like the others, and every refusal maps to Windows code 183.
    for (const char* name : {"file", "folder", "dangling", "link"}) {
        std::error_code ec;
        platform::publishNoReplace(dir / "work.tmp", dir / name, ec);
        EXPECT_EQ(ec, std::errc::file_exists) << name << ": " << ec.message();
        EXPECT_EQ(platform::windowsErrorCode(ec), 183u);
        EXPECT_EQ(readText(dir / "work.tmp"), "new") << name;
    }
    EXPECT_EQ(readText(dir / "file"), "old");
    EXPECT_EQ(readText(dir / "folder/inside"), "in");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(fs::read_symlink(dir / "dangling"), dir / "nowhere");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST_P(Publication, FolderMovesOrIsRefusedWithoutNoReplace) {
    TempFolder dir("files");
    fs::create_directories(dir / "work/sub");
    writeFile(dir / "work/a", "a");
    writeFile(dir / "work/sub/b", "b");
    fs::create_symlink("a", dir / "work/link");  // not followed while syncing
    std::error_code ec;
    platform::publishNoReplace(dir / "work", dir / "restored", ec);
    // With the fallback, a folder is refused with invalid_argument, and the work folder stays
    // whole.
    if (fallback()) {
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_FALSE(fs::exists(dir / "restored"));
        EXPECT_EQ(readText(dir / "work/sub/b"), "b");
        return;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(readText(dir / "restored/a"), "a");
    EXPECT_EQ(readText(dir / "restored/sub/b"), "b");
    EXPECT_FALSE(fs::exists(dir / "work"));

    // A folder is refused over an existing folder, which stays as it was.
    fs::create_directory(dir / "work2");
    // The second folder is refused because the name is taken, and the folder already there is left
    // untouched.
    platform::publishNoReplace(dir / "work2", dir / "restored", ec);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_TRUE(fs::is_directory(dir / "work2"));
    EXPECT_EQ(readText(dir / "restored/a"), "a");
}

// Enough files for the fsyncs to run on several threads, in nested folders,
// with a fifo and a dangling link that are not synced.
TEST_P(Publication, LargeFolderIsPublishedWhole) {
    TempFolder dir("files");
    std::vector<fs::path> files;
    // 4 folders × 60 files = 240 files, each holding its own relative path as content, so
    // misplaced files would show.
    for (int folder = 0; folder < 4; ++folder) {
        const fs::path sub = fs::path(std::to_string(folder)) / "deep";
        fs::create_directories(dir / "work" / sub);
        for (int i = 0; i < 60; ++i) {
            files.push_back(sub / std::to_string(i));
            writeFile(dir / "work" / files.back(), files.back().string());
        }
    }
    // The fifo and the dangling link are carried along by the move; the publication must neither
    // open nor sync them.
    ASSERT_EQ(::mkfifo((dir / "work/fifo").c_str(), 0600), 0);
    fs::create_symlink("nowhere", dir / "work/0/dangling");
    std::error_code ec;
    platform::publishNoReplace(dir / "work", dir / "restored", ec);
    if (fallback()) {
        EXPECT_EQ(ec, std::errc::invalid_argument);
        return;
    }
    ASSERT_FALSE(ec) << ec.message();
    for (const fs::path& file : files) EXPECT_EQ(readText(dir / "restored" / file), file.string());
    EXPECT_TRUE(fs::is_fifo(dir / "restored/fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "restored/0/dangling"));
}

TEST_P(Publication, OnlyFilesAndFoldersArePublished) {
    TempFolder dir("files");
    writeFile(dir / "real", "r");
    fs::create_symlink(dir / "real", dir / "link");
    std::error_code ec;
    // A link as the source is refused with invalid_argument, and nothing appears at the target.
    platform::publishNoReplace(dir / "link", dir / "out", ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out")));
    platform::publishNoReplace(dir / "missing", dir / "out", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // A target whose parent folder is missing fails with no_such_file_or_directory, and the source
    // stays.
    platform::publishNoReplace(dir / "real", dir / "nofolder/out", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(readText(dir / "real"), "r");
}

// Once the name is in place the move has happened: a failing fsync of the
// destination's folder afterwards must not report the publication as failed
// (a retry would then only find the name taken). Opening that folder fails
// here because its last path element is a symbolic link, which the folder
// sync does not follow, while the move itself resolves it.
TEST_P(Publication, AFailingSyncOfTheFolderAfterTheMoveIsNoFailure) {
    TempFolder dir("files");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    writeFile(dir / "work.tmp", "payload");
    std::error_code ec;
    // The target's parent path goes through the directory link, so the file has to land in the
    // real folder.
    platform::publishNoReplace(dir / "work.tmp", dir / "linked/out.oxa", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(readText(dir / "real/out.oxa"), "payload");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "work.tmp")));
}

// The stop request of the publication tests and what the sync hook saw: it
// sets the request once the given number of paths has been synced.
std::atomic<bool> publicationStop{false};
// The count at which the hook sets publicationStop; 0 is used by the cases that never stop.
std::atomic<std::size_t> stopAfterSyncedPaths{0};
// The largest synced-path count the hook has seen across all sync threads.
std::atomic<std::size_t> mostSyncedPaths{0};

void stopAfterTheGivenPath(std::size_t synced) noexcept {
    // The hooks may report counts out of order from several threads. The compare-exchange loop
    // raises the maximum only when the new count is larger, and a failed exchange reloads seen
    // before the next try.
    std::size_t seen = mostSyncedPaths.load();
    while (seen < synced && !mostSyncedPaths.compare_exchange_weak(seen, synced)) {
    }
    // The stop is set only when the count equals the target exactly.
    if (synced == stopAfterSyncedPaths.load()) publicationStop = true;
}

// Installs the hook for one test and removes it again.
class SyncedPathHookScope {
  public:
    explicit SyncedPathHookScope(std::size_t stopAfter) {
        // All shared state is reset before the hook is installed, so nothing carries over from an
        // earlier case. The destructor removes the hook again.
        publicationStop = false;
        stopAfterSyncedPaths = stopAfter;
        mostSyncedPaths = 0;
        platform::detail::setSyncedPathHookForTesting(&stopAfterTheGivenPath);
    }
    ~SyncedPathHookScope() { platform::detail::setSyncedPathHookForTesting(nullptr); }
};

// A stop request is honoured between the synced paths and once more before
// the move: the publication ends with ECANCELED, the work entry is as it
// was and nothing is at the target. The folder has enough files for several
// sync threads; each of them (8 at most) may finish the path it is on.
TEST_P(Publication, AStopBeforeTheMoveLeavesNothingPublished) {
    constexpr std::size_t kFiles = 240;
    // 240 files, plus 4 folders with a deep folder each (8 subfolders), plus the work folder
    // itself: 249 paths.
    constexpr std::size_t kFolderPaths = kFiles + 8 + 1;  // the files, 8 subfolders, the folder itself
    // Up to 8 sync threads may each finish the path they are on after the stop.
    constexpr std::size_t kInFlight = 8;
    struct Case {
        const char* name;
        bool folder;
        std::size_t stopAfter;  // 0: never
    };
    const Case cases[] = {
        {"folder, after the first file", true, 1},
        {"folder, between two files", true, 100},
        {"folder, after the last file", true, kFiles},
        {"folder, after the folder itself, right before the move", true, kFolderPaths},
        {"folder, never", true, 0},
        {"file, after its sync, right before the move", false, 1},
        {"file, never", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir("files");
        const fs::path work = dir / "work";
        std::vector<fs::path> files;
        if (c.folder) {
            for (int folder = 0; folder < 4; ++folder) {
                const fs::path sub = fs::path(std::to_string(folder)) / "deep";
                fs::create_directories(work / sub);
                for (std::size_t i = 0; i < kFiles / 4; ++i) {
                    files.push_back(sub / std::to_string(i));
                    writeFile(work / files.back(), files.back().string());
                }
            }
        } else {
            writeFile(work, "archive");
        }
        // A single file is one synced path.
        const std::size_t paths = c.folder ? kFolderPaths : 1;

        const SyncedPathHookScope hook(c.stopAfter);
        std::error_code ec;
        platform::publishNoReplace(work, dir / "out", ec, &publicationStop);
        if (c.stopAfter != 0) {
            EXPECT_EQ(ec, std::errc::operation_canceled) << ec.message();
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out")));
            // For example, a stop after 100 allows at most 108 synced paths, and a stop after 249
            // allows min(249, 257) = 249.
            EXPECT_LE(mostSyncedPaths.load(), std::min(paths, c.stopAfter + kInFlight));
            if (c.folder)
                for (const fs::path& file : files) EXPECT_EQ(readText(work / file), file.string());
            else
                EXPECT_EQ(readText(work), "archive");
            continue;
        }
        // Without a stop, the largest count reached is the total number of paths. This holds for
        // the fallback too, whose folder refusal is checked only afterwards.
        EXPECT_EQ(mostSyncedPaths.load(), paths);
        if (c.folder && fallback()) {
            EXPECT_EQ(ec, std::errc::invalid_argument);
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        if (c.folder)
            for (const fs::path& file : files) EXPECT_EQ(readText(dir / "out" / file), file.string());
        else
            EXPECT_EQ(readText(dir / "out"), "archive");
    }
}

// The instances are named Rename and LinkFallback after the parameter.
INSTANTIATE_TEST_SUITE_P(RenameAndLinkFallback, Publication, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LinkFallback" : "Rename"; });

TEST(MissingPathError, ENOENTAndENOTDIROnly) {
    EXPECT_TRUE(platform::isMissingPathError(std::error_code(ENOENT, std::generic_category())));
    // ENOTDIR counts as missing even in the system category.
    EXPECT_TRUE(platform::isMissingPathError(std::error_code(ENOTDIR, std::system_category())));
    for (const int other : {0, EACCES, EPERM, ENAMETOOLONG, ELOOP, EIO, EEXIST})
        EXPECT_FALSE(platform::isMissingPathError(std::error_code(other, std::generic_category()))) << other;
}

TEST(OpenRegularFileForReading, RegularFilesOnlyAndNeverBlocking) {
    TempFolder dir("files");
    writeFile(dir / "file", "12345");
    // The access time is kept with UTIME_OMIT, and the modification time is set to 1,700,000,123 s
    // and 5 ns.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000123, 5}};  // access time kept, modification set
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    platform::OpenedFileStatus status;
    std::error_code ec;
    for (const auto links : {platform::FinalLink::follow, platform::FinalLink::refuse}) {
        platform::FileDescriptor fd = platform::openRegularFileForReading(dir / "file", links, status, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(status.sizeBytes, 5u);
        EXPECT_EQ(status.modificationSeconds, 1700000123);
        // The descriptor is left without O_NONBLOCK, so later reads block as usual.
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);  // reads wait as usual
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(platform::openRegularFileForReading(dir / "link", platform::FinalLink::follow, status, ec));
    // Refusing a final link fails with ELOOP (too_many_symbolic_link_levels).
    EXPECT_FALSE(platform::openRegularFileForReading(dir / "link", platform::FinalLink::refuse, status, ec));
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(platform::openRegularFileForReading(dir / "folder", platform::FinalLink::follow, status, ec));
    EXPECT_EQ(ec, std::errc::is_a_directory);
    EXPECT_FALSE(platform::openRegularFileForReading(dir / "missing", platform::FinalLink::follow, status, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    // A FIFO would block a plain open until a writer appears.
    auto opened = std::async(std::launch::async, [&] {
        std::error_code fifoError;
        platform::OpenedFileStatus ignored;
        const bool open = static_cast<bool>(
            platform::openRegularFileForReading(dir / "fifo", platform::FinalLink::follow, ignored, fifoError));
        return !open && fifoError == std::errc::invalid_argument;
    });
    if (opened.wait_for(oxa::test::kWaitLimit) != std::future_status::ready) {
        ADD_FAILURE() << "opening a FIFO blocked";
        // If the open did block, opening the write end releases it, so that opened.get() can
        // return.
        const int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(opened.get());
}

// An empty handler: SIGUSR1 then interrupts the blocking read instead of ending the process.
void ignoreSignal(int) {}

TEST(ReadFully, ShortFilesErrorsOffsetsAndInterruptedReads) {
    TempFolder dir("files");
    writeFile(dir / "file", "12345");
    const int file = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    char buffer[16] = {};

    // A positioned read leaves the descriptor's position alone; the end of
    // the file is a short count, not a failure.
    platform::ReadOutcome read = platform::readFullyAt(file, 2, buffer, 3);
    EXPECT_EQ(std::string(buffer, read.bytes), "345");
    EXPECT_FALSE(read.failed);
    // A read from the start still returns "12345" after the positioned read, which shows the
    // position was left alone. A 16-byte request on the 5-byte file gives a short count of 5.
    read = platform::readFully(file, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, read.bytes), "12345");
    EXPECT_FALSE(read.failed);
    // Offset 5 is the end of the file: 0 bytes and no failure.
    read = platform::readFullyAt(file, 5, buffer, 1);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_FALSE(read.failed);

    // An end past the largest offset is refused before any read.
    const uint64_t largest = static_cast<uint64_t>(INT64_MAX);
    EXPECT_TRUE(platform::readFullyAt(file, largest + 1, buffer, 1).failed);
    // Starting at INT64_MAX with 2 bytes puts the end past the largest offset, so the read is
    // refused even though the start is valid.
    EXPECT_TRUE(platform::readFullyAt(file, largest, buffer, 2).failed);
    ::close(file);

    // A read error (a folder) is told apart from the end of a file.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Reading a folder fails, and the outcome reports 0 bytes with failed set.
    read = platform::readFully(folder, buffer, 4);
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_TRUE(platform::readFullyAt(folder, 0, buffer, 4).failed);
    ::close(folder);

    // Bytes arriving in pieces, with a signal (no automatic restart)
    // landing while the read waits for the rest: all of them arrive.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = ignoreSignal;
    // sa_flags stays zero, so SA_RESTART is not set and the waiting read returns EINTR, which
    // readFully has to retry.
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The signal targets this thread, the one that blocks in readFully.
    const pthread_t reader = ::pthread_self();
    // "ab" arrives first, then the signal, then "cd", then the write end closes. The read of 6
    // bytes thus ends at end of file with 4.
    std::thread writer([&] {
        EXPECT_EQ(::write(pipeEnds[1], "ab", 2), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(::write(pipeEnds[1], "cd", 2), 2);
        ::close(pipeEnds[1]);
    });
    read = platform::readFully(pipeEnds[0], buffer, 6);
    writer.join();
    ::close(pipeEnds[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(std::string(buffer, read.bytes), "abcd");
    EXPECT_FALSE(read.failed);
}

TEST(EntryKindNoFollow, EveryKind) {
    TempFolder dir("files");
    writeFile(dir / "file", "f");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        platform::EntryKind kind;
    };
    const Case cases[] = {
        {"file", platform::EntryKind::regularFile},   {"folder", platform::EntryKind::directory},
        {"link", platform::EntryKind::symbolicLink},  {"dangling", platform::EntryKind::symbolicLink},
        {"fifo", platform::EntryKind::other},         {"missing", platform::EntryKind::missing},
        {"file/below", platform::EntryKind::missing},
    };
    for (const auto& c : cases) {
        // The preset io_error shows that a successful call clears ec.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(platform::entryKindNoFollow(dir / c.name, ec), c.kind) << c.name;
        EXPECT_FALSE(ec) << c.name;
        EXPECT_EQ(platform::isSymbolicLink(dir / c.name, ec), c.kind == platform::EntryKind::symbolicLink)
            << c.name;
    }
}

// The stamp tells apart states of a file that its size and whole-second
// time do not: each change below keeps both, and each moves the stamp, both
// through the descriptor opened before it and through the path.
TEST(FileStamp, TellsApartWhatSizeAndSecondsDoNot) {
    TempFolder dir("files");
    const fs::path file = dir / "file";
    // The scanned instant, 1,700,000,123 s and 5 ns, that each round sets before its change.
    const oxa::test::FileInstant scanned{1700000123, 5};
    struct Change {
        const char* name;
        std::function<void()> make;
        // Whether the change keeps the file's inode; only the rename replaces it.
        bool sameInode;
    };
    const Change changes[] = {
        {"rewritten in place, time put back", [&] { oxa::test::rewriteInPlace(file, scanned); }, true},
        {"time moved within its second", [&] { oxa::test::setModificationInstant(file, {1700000123, 6}); }, true},
        {"permissions changed", [&] { fs::permissions(file, fs::perms::owner_read); }, true},
        {"replaced by a copy of the same time",
         [&] {
             writeFile(dir / "copy", "12345");
             oxa::test::setModificationInstant(dir / "copy", scanned);
             // The rename puts a new inode at the path with the same size and time.
             fs::rename(dir / "copy", file);
         },
         false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Each change starts from a new file with the same content and time.
        fs::remove(file);
        writeFile(file, "12345");
        oxa::test::setModificationInstant(file, scanned);
        oxa::test::waitForTheNextFileTimeStep(file, dir / "probe");

        platform::OpenedFileStatus opened;
        std::error_code ec;
        const platform::FileDescriptor fd =
            platform::openRegularFileForReading(file, platform::FinalLink::refuse, opened, ec);
        ASSERT_TRUE(fd) << ec.message();
        platform::OpenedFileStatus atPath;
        ASSERT_EQ(platform::entryKindNoFollow(file, atPath, ec), platform::EntryKind::regularFile);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The stamp read through the descriptor and the one read at the path agree, and each field
        // matches stat.
        EXPECT_EQ(opened.stamp, atPath.stamp);
        EXPECT_EQ(opened.stamp.inode, static_cast<uint64_t>(st.st_ino));
        EXPECT_EQ(opened.stamp.device, static_cast<uint64_t>(st.st_dev));
        EXPECT_EQ(opened.stamp.modificationNanoseconds, 5u);
        EXPECT_EQ(opened.stamp.changeSeconds, st.st_ctim.tv_sec);
        EXPECT_EQ(opened.stamp.changeNanoseconds, static_cast<uint32_t>(st.st_ctim.tv_nsec));

        change.make();
        const platform::OpenedFileStatus later = platform::descriptorStatus(fd.get(), ec);
        ASSERT_FALSE(ec);
        platform::OpenedFileStatus laterAtPath;
        ASSERT_EQ(platform::entryKindNoFollow(file, laterAtPath, ec), platform::EntryKind::regularFile);
        // Size and whole seconds stay the same in both views, so only the stamp can tell the
        // states apart.
        for (const platform::OpenedFileStatus& now : {later, laterAtPath}) {
            EXPECT_EQ(now.sizeBytes, opened.sizeBytes);
            EXPECT_EQ(now.modificationSeconds, opened.modificationSeconds);
        }
        EXPECT_EQ(laterAtPath.stamp.inode == opened.stamp.inode, change.sameInode);
        EXPECT_FALSE(laterAtPath.stamp == opened.stamp);
        // After a rename the descriptor still refers to the replaced file, so only the path view
        // is checked for that change.
        if (change.sameInode) {
            EXPECT_FALSE(later.stamp == opened.stamp);
        }
    }
}

TEST(ModificationTime, SetLeavesAccessTimeAndReads) {
    TempFolder dir("files");
    writeFile(dir / "f", "x");
    // Access time 123,456 s and modification time 1 s, so a change to either shows.
    struct timespec times[2] = {{123456, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    std::error_code ec;
    EXPECT_EQ(platform::setModificationTimeSeconds(dir / "f", 1600000000, ec),
              platform::SetTimeOutcome::done);
    EXPECT_FALSE(ec);
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 123456);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(platform::modificationTimeSeconds(dir / "f", ec), 1600000000);
    EXPECT_FALSE(ec);

    // Negative times round down (tv_sec with a non-negative tv_nsec).
    struct timespec negative[2] = {{0, UTIME_OMIT}, {-5, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), negative, 0), 0);
    EXPECT_EQ(platform::modificationTimeSeconds(dir / "f", ec), -5);

    fs::create_directory(dir / "d");
    EXPECT_EQ(platform::setModificationTimeSeconds(dir / "d", 42, ec), platform::SetTimeOutcome::done);
    EXPECT_EQ(platform::modificationTimeSeconds(dir / "d", ec), 42);

    // A missing path ends as openFailed and sets no_such_file_or_directory.
    EXPECT_EQ(platform::setModificationTimeSeconds(dir / "missing", 1, ec),
              platform::SetTimeOutcome::openFailed);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    platform::modificationTimeSeconds(dir / "missing", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(AvailableBytes, MatchesStatvfsAndReportsErrors) {
    TempFolder dir("files");
    std::error_code ec;
    struct statvfs vfs;
    // dir / "" ends in a slash and names the folder itself.
    ASSERT_EQ(::statvfs((dir / "").c_str(), &vfs), 0);
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize.
    const uint64_t expected = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t got = platform::availableBytes(dir / "", ec);
    EXPECT_FALSE(ec);
    // Other processes write meanwhile; the two figures are close, not equal.
    const uint64_t slack = uint64_t(1) << 30;
    EXPECT_LT(got > expected ? got - expected : expected - got, slack);
    EXPECT_GT(got, 0u);
    platform::availableBytes(dir / "missing", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(Sync, FilesAndFolders) {
    TempFolder dir("files");
    writeFile(dir / "f", "x");
    std::error_code ec;
    platform::syncFile(dir / "f", ec);
    EXPECT_FALSE(ec);
    platform::syncDirectory(dir / "", ec);
    EXPECT_FALSE(ec);
    platform::syncFile(dir / "missing", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // Syncing a regular file as a folder fails with not_a_directory.
    platform::syncDirectory(dir / "f", ec);
    EXPECT_EQ(ec, std::errc::not_a_directory);
}

}  // namespace

// Work directories: naming, collisions, the give-up message, file-system
// errors, private modes and removal at the end of scope, also on failure.
#include "base/work_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/scratch_file.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

class WorkDirectoryTest : public ::testing::Test {
  protected:
    size_t entriesInParent() const {
        // Counts the parent's entries through a directory iterator, which skips "." and "..", so
        // an empty parent gives 0.
        return static_cast<size_t>(std::distance(fs::directory_iterator(parent_), fs::directory_iterator()));
    }

    // Declared before parent_ because members start in declaration order and parent_ is read from
    // this folder.
    test::TempFolder folder_{"workdir-test"};
    const fs::path parent_ = folder_.path();
};

unsigned modeOf(const fs::path& p) {
    struct stat status {};
    // lstat reads the entry itself rather than a link's target; on failure ~0u matches no expected
    // mode, so the comparison fails.
    if (::lstat(p.c_str(), &status) != 0) return ~0u;
    // The 07777 mask drops the file-type bits and keeps permission, setuid, setgid and sticky
    // bits, so a private folder reads exactly 0700.
    return status.st_mode & 07777;
}

TEST(WorkDirectoryName, IsPrefixAndTwoLowerCaseHexNumbersWithoutLeadingZeros) {
    EXPECT_EQ(workDirectoryName(0, 0), ".oxa-work-0-0");
    EXPECT_EQ(workDirectoryName(0x1A2B, 0xFF), ".oxa-work-1a2b-ff");
    EXPECT_EQ(workDirectoryName(UINT64_MAX, UINT32_MAX), ".oxa-work-ffffffffffffffff-ffffffff");
    // Leading zeros are dropped: 0x00F0 and 0x0001 become "f0" and "1".
    EXPECT_EQ(workDirectoryName(0x00F0, 0x0001), ".oxa-work-f0-1");
}

TEST_F(WorkDirectoryTest, CreatesAPrivateUniquelyNamedFolderInsideTheParent) {
    // Each number is either "0" or starts with a nonzero hex digit, so a padded name such as
    // "-00f0-" fails the match.
    const std::regex name(R"(\.oxa-work-(0|[1-9a-f][0-9a-f]*)-(0|[1-9a-f][0-9a-f]*))");
    fs::path first;
    {
        WorkDirectory a = createWorkDirectory(parent_);
        WorkDirectory b = createWorkDirectory(parent_);
        first = a.path();
        EXPECT_TRUE(a.owned());
        EXPECT_TRUE(a.path().is_absolute());
        // The parent is made absolute for the comparison because the work directory's path is
        // always absolute, even when the parent is relative.
        EXPECT_EQ(a.path().parent_path(), fs::absolute(parent_));
        EXPECT_TRUE(std::regex_match(a.path().filename().string(), name)) << a.path();
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(fs::is_empty(a.path()));
        EXPECT_EQ(modeOf(a.path()), 0700u);

        // Work files inside it are private too.
        detail::ScratchFile work(a.path() / "unique.raw");
        EXPECT_EQ(modeOf(a.path() / "unique.raw"), 0600u);
    }
    // Both a and b end with the scope, so the parent must be empty again afterwards.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(entriesInParent(), 0u);
}

TEST_F(WorkDirectoryTest, ATakenNameIsSkipped) {
    fs::create_directory(parent_ / ".oxa-work-a-1");
    std::ofstream(parent_ / ".oxa-work-a-2") << "a file also takes the name";
    // A dangling link must count as taken, so the name check may not follow links.
    fs::create_symlink(parent_ / "nowhere", parent_ / ".oxa-work-a-3");  // so does a dangling link
    std::vector<std::string> names = {".oxa-work-a-1", ".oxa-work-a-2", ".oxa-work-a-3", ".oxa-work-a-4"};
    size_t asked = 0;
    {
        // The generator is asked once per try; names.at throws once a fifth name is asked, so the
        // test never runs past its list.
        WorkDirectory dir = createWorkDirectoryNamed(parent_, [&] { return names.at(asked++); });
        EXPECT_EQ(asked, 4u);
        EXPECT_EQ(dir.path().filename(), ".oxa-work-a-4");
        EXPECT_TRUE(fs::is_directory(dir.path()));
    }
    // Only the folder it created is removed; what was there stays.
    EXPECT_TRUE(fs::is_directory(parent_ / ".oxa-work-a-1"));
    EXPECT_TRUE(fs::is_regular_file(parent_ / ".oxa-work-a-2"));
    EXPECT_TRUE(fs::is_symlink(parent_ / ".oxa-work-a-3"));
    EXPECT_FALSE(fs::exists(parent_ / ".oxa-work-a-4"));
}

TEST_F(WorkDirectoryTest, GivesUpAfterOneHundredTakenNames) {
    fs::create_directory(parent_ / ".oxa-work-1-1");
    unsigned asked = 0;
    try {
        createWorkDirectoryNamed(parent_, [&] {
            ++asked;
            // Every try collides with the folder created above, so only the attempt limit ends the
            // loop.
            return std::string(".oxa-work-1-1");
        });
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Arbeitsverzeichnis konnte nicht angelegt werden.");
    }
    EXPECT_EQ(asked, 100u);
    // The single entry is the pre-made folder: the failed attempts leave nothing behind.
    EXPECT_EQ(entriesInParent(), 1u);
}

TEST_F(WorkDirectoryTest, OtherFailuresNameTheParentInGerman) {
    const fs::path missing = parent_ / "missing";
    try {
        // The parent does not exist, so creation fails for another reason than a taken name, and
        // the message names that parent.
        createWorkDirectoryNamed(missing, [] { return std::string(".oxa-work-2-2"); });
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), ("Dateisystemfehler (Windows-Fehler 2): " + missing.string()).c_str());
    }
}

TEST_F(WorkDirectoryTest, EverythingInsideIsRemovedAlsoWhenTheOperationFails) {
    fs::path created;
    const fs::path outside = parent_ / "outside.txt";
    std::ofstream(outside) << "keep";
    try {
        WorkDirectory dir = createWorkDirectory(parent_);
        created = dir.path();
        auto work = detail::makeScratchFile(dir.path() / "archive.part");
        work->appendZeros(1000);
        fs::create_directories(dir.path() / "staging" / "a" / "b");
        std::ofstream(dir.path() / "staging" / "a" / "b" / "file.txt") << "content";
        // A link inside is removed, never followed.
        fs::create_symlink(outside, dir.path() / "staging" / "link");
        // This link points back at the parent; following it during removal would delete
        // outside.txt and the parent's contents.
        fs::create_directory_symlink(parent_, dir.path() / "staging" / "dirlink");
        throw std::runtime_error("operation failed");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "operation failed");
    }
    ASSERT_FALSE(created.empty());
    // symlink_status checks the entry itself, so even a leftover dangling link would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(created)));
    EXPECT_TRUE(fs::is_regular_file(outside));
    EXPECT_EQ(entriesInParent(), 1u);  // only outside.txt
}

TEST_F(WorkDirectoryTest, MovingHandsOverOwnership) {
    fs::path path;
    {
        WorkDirectory moved;
        EXPECT_FALSE(moved.owned());
        {
            WorkDirectory original = createWorkDirectory(parent_);
            path = original.path();
            // Move assignment takes over the directory; the moved-from object then owns nothing,
            // so its end removes nothing.
            moved = std::move(original);
            EXPECT_FALSE(original.owned());
        }
        // The moved-from object's end removed nothing.
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_TRUE(moved.owned());
        EXPECT_EQ(moved.path(), path);
        // Ownership moves again; the folder lasts until the constructed object ends with the outer
        // scope.
        WorkDirectory constructed(std::move(moved));
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(WorkDirectoryTest, AFolderRemovedMeanwhileIsNoError) {
    WorkDirectory dir = createWorkDirectory(parent_);
    // The folder is already gone when dir is destroyed; the test passes as long as destruction
    // does not throw.
    fs::remove(dir.path());
    // Destruction ignores the failure and never throws.
}

}  // namespace
}  // namespace oxa

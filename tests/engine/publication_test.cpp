// Publication of a finished output: the move never replaces anything, and
// once it has happened the output counts as published, whatever follows.
#include "engine/publication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "support/error_message.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::messageOf;
using test::readText;
using test::writeFile;

TEST(PublishOutput, ASyncFailureAfterTheMoveIsNoFailure) {
    test::TempFolder dir("publication");
    fs::create_directory(dir / "real");
    // The folder sync after the move opens the destination's folder without
    // following a link at its last element, so it fails through this link.
    fs::create_directory_symlink(dir / "real", dir / "linked");
    writeFile(dir / "work.part", "archive");
    EXPECT_EQ(messageOf([&] { publishOutput(dir / "work.part", dir / "linked/out.oxa", nullptr); }), "");
    EXPECT_EQ(readText(dir / "real/out.oxa"), "archive");
    EXPECT_FALSE(fs::exists(dir / "work.part"));
}

TEST(PublishOutput, AnExistingDestinationIsRefusedAndKept) {
    test::TempFolder dir("publication");
    writeFile(dir / "work.part", "new");
    writeFile(dir / "out.oxa", "old");
    EXPECT_EQ(
        messageOf([&] { publishOutput(dir / "work.part", dir / "out.oxa", nullptr); }),
        "Ziel kann nicht freigegeben werden. Es existiert bereits oder ist gesperrt. Windows-Fehler 183");
    EXPECT_EQ(readText(dir / "out.oxa"), "old");
    EXPECT_EQ(readText(dir / "work.part"), "new");
    std::atomic<bool> cancel{true};
    EXPECT_THROW(publishOutput(dir / "work.part", dir / "other.oxa", &cancel), Cancelled);
    EXPECT_FALSE(fs::exists(dir / "other.oxa"));
}

}  // namespace
}  // namespace oxa

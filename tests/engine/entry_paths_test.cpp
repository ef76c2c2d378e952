// The name rules between entries over fixed-size keys: the table's bytes do
// not follow the names' lengths, names are read again only when keys match,
// and names whose keys collide are still told apart by their full text.
#include "engine/entry_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/archive_names.h"
#include "support/error_message.h"
#include "tests/engine/name_key_hook.h"

namespace oxa {
namespace {

// Names stored by record offset, as a container holds them; counts re-reads.
struct StoredNames {
    std::map<std::uint64_t, std::string> byOffset;
    int reads = 0;
    std::uint64_t next = 0;

    EntryPathSet::NameSource source() {
        return [this](std::uint64_t offset) {
            reads += 1;
            return byOffset.at(offset);
        };
    }
    // Admits name at the next offset and returns the parent's offset.
    std::uint64_t admit(EntryPathSet& set, const std::string& name, bool isDirectory) {
        const std::uint64_t offset = next;
        next += 22 + name.size();
        byOffset[offset] = name;
        return set.admit(name, offset, isDirectory, "Doppelt: ");
    }
};

std::string messageOf(const std::function<void()>& run) { return test::messageOf<std::exception>(run); }

// A distinct top-level name of exactly `length` bytes.
std::string paddedName(std::size_t index, std::size_t length) {
    std::string name = std::to_string(index) + "-";
    name.resize(length, 'x');
    return name;
}

TEST(EntryPathSet, KeyTableBytesDoNotFollowTheNamesLength) {
    constexpr std::size_t kEntries = 600;
    StoredNames longNames;
    StoredNames shortNames;
    EntryPathSet withLong(longNames.source(), kEntries);
    EntryPathSet withShort(shortNames.source(), kEntries);
    std::uint64_t longBytes = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
        const std::string name = paddedName(i, kMaxArchivePathBytes);
        longBytes += name.size();
        EXPECT_EQ(longNames.admit(withLong, name, true), kTopLevelParent);
        shortNames.admit(withShort, paddedName(i, 8), true);
    }
    EXPECT_EQ(withLong.indexBytes(), withShort.indexBytes());
    EXPECT_LE(withLong.indexBytes(), 64u * kEntries);
    EXPECT_GT(longBytes, 500u * withLong.indexBytes());
    // Distinct keys: no name had to be read again.
    EXPECT_EQ(longNames.reads, 0);
}

TEST(EntryPathSet, ParentsAndDuplicatesThroughGrowth) {
    // Expecting no entries, the table grows many times on the way.
    StoredNames names;
    EntryPathSet set(names.source(), 0);
    std::map<std::string, std::uint64_t> folderOffsets;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "Dir" + std::to_string(i);
        folderOffsets[name] = names.next;
        names.admit(set, name, true);
    }
    for (int i = 0; i < 3000; i += 7) {
        const std::string parent = "Dir" + std::to_string(i);
        EXPECT_EQ(names.admit(set, "dir" + std::to_string(i) + "/f", false), folderOffsets.at(parent));
        EXPECT_EQ(messageOf([&] { names.admit(set, "DIR" + std::to_string(i), false); }),
                  "Doppelt: DIR" + std::to_string(i));
    }
    EXPECT_EQ(messageOf([&] { names.admit(set, "Dir3000/f", false); }),
              "Elternverzeichnis fehlt im Archiv: Dir3000/f");
}

// A key match is confirmed on the name read again; the children of one folder
// read their parent's name once, not once each.
TEST(EntryPathSet, ChildrenOfOneFolderReadTheParentsNameOnce) {
    StoredNames names;
    EntryPathSet set(names.source(), 200);
    const std::uint64_t folder = names.next;
    names.admit(set, "Folder", true);
    names.admit(set, "other", true);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(names.admit(set, "folder/" + std::to_string(i), false), folder);
    EXPECT_EQ(names.reads, 1);
}

TEST(EntryPathSet, EqualKeysAreToldApartByTheNames) {
    const test::ScopedNameKey sameKey(test::sameKeyForEveryName);
    StoredNames names;
    EntryPathSet set(names.source(), 8);
    const std::uint64_t a = names.next;
    names.admit(set, "a", true);
    names.admit(set, "f", false);
    const std::uint64_t b = names.next;
    names.admit(set, "B", true);
    // Every key is the same: only the names themselves place the children.
    EXPECT_EQ(names.admit(set, "b/x", false), b);
    const std::uint64_t ay = names.next;
    EXPECT_EQ(names.admit(set, "A/y", true), a);
    EXPECT_EQ(names.admit(set, "a/Y/z", false), ay);
    EXPECT_GT(names.reads, 0);
    // A name equal to an earlier one (ASCII case aside) is still refused.
    EXPECT_EQ(messageOf([&] { names.admit(set, "b", false); }), "Doppelt: b");
    EXPECT_EQ(messageOf([&] { names.admit(set, "a/y/Z", false); }), "Doppelt: a/y/Z");
    // The parent must be a directory, and must exist.
    EXPECT_EQ(messageOf([&] { names.admit(set, "f/g", false); }), "Elternverzeichnis fehlt im Archiv: f/g");
    EXPECT_EQ(messageOf([&] { names.admit(set, "c/g", false); }), "Elternverzeichnis fehlt im Archiv: c/g");
}

}  // namespace
}  // namespace oxa

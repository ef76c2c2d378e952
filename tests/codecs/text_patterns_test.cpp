// The built-in pattern table: its digest over lengths and bytes, its shape
// (258 distinct non-empty entries, 2019 bytes) and the first-byte index order.
#include "codecs/filters/text_patterns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.h"
#include "base/sha256.h"

namespace {

using namespace oxa::advanced;

constexpr char kTableDigestHex[] = "d334c52560b8bcd87b40e49f8cff9acedb10e1204804fce117ff87cd882f6436";

// Hashes each entry as a 4-byte length prefix followed by its bytes, so entry boundaries count:
// without the prefix, the entries "ab","c" and "a","bc" would give the same digest. The hash
// computed here and patternTableDigest() must both equal the stored constant.
TEST(TextPatterns, TableDigestOverLengthsAndBytes) {
    const std::vector<std::string>& table = builtinTextPatterns();
    oxa::Sha256 state;
    for (const std::string& entry : table) {
        std::uint8_t length[4];
        oxa::storeLE(length, entry.size(), 4);
        state.update(length, 4);
        state.update(entry.data(), entry.size());
    }
    EXPECT_EQ(oxa::toHex(oxa::sha256Final(state)), kTableDigestHex);
    EXPECT_EQ(oxa::toHex(patternTableDigest()), kTableDigestHex);
}

// Compares the count, total bytes and longest entry against constants from the header, and also
// checks that no entry is empty and no two entries are equal.
TEST(TextPatterns, TableShape) {
    const std::vector<std::string>& table = builtinTextPatterns();
    ASSERT_EQ(table.size(), kPatternCount);
    std::size_t total = 0;
    std::size_t longest = 0;
    for (const std::string& entry : table) {
        EXPECT_FALSE(entry.empty());
        total += entry.size();
        longest = std::max(longest, entry.size());
    }
    EXPECT_EQ(total, kPatternTableBytes);
    EXPECT_EQ(longest, kLongestPatternBytes);
    // A std::set drops duplicates, so if the set has as many elements as the table, every entry is
    // distinct.
    EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), table.size());
    // A few entries with escapes and non-ASCII bytes, spot-checked.
    EXPECT_EQ(table[0], "#include ");
    EXPECT_EQ(table[74], "class=\"");
    EXPECT_EQ(table[202], " f\xC3\xBCr ");
    // The literal is split because a hex escape runs on through every hex digit that follows it;
    // written as one piece, the 'f' of "fung" would be read as part of the \xBC escape.
    EXPECT_EQ(table[228],
              "Pr\xC3\xBC"
              "fung");
    EXPECT_EQ(table[249], "\r\n    ");
    EXPECT_EQ(table[257], std::string(32, '='));
    // The same reference on every call.
    EXPECT_EQ(&builtinTextPatterns(), &table);
}

TEST(TextPatterns, FirstByteIndexLongestFirstThenTableOrder) {
    const std::vector<std::string>& table = builtinTextPatterns();
    PatternFirstByteIndex index;
    // A stale index is planted in bucket 7. If the build only appended, the bucket would keep it
    // and the total checked below would be one too many.
    index[7].push_back(99);  // the index is filled, not appended to
    buildPatternFirstByteIndex(index);
    std::size_t total = 0;
    // For each bucket, every index must be in range and must name an entry that starts with that
    // byte. Neighbours must be longer first, and entries of equal length must be in ascending
    // table order.
    for (std::size_t byte = 0; byte < 256; ++byte) {
        const auto& list = index[byte];
        total += list.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            ASSERT_LT(list[i], kPatternCount);
            // The cast to uint8_t is needed because char may be signed; a first byte of 0x80 or
            // more would otherwise compare as negative against byte.
            EXPECT_EQ(static_cast<std::uint8_t>(table[list[i]][0]), byte);
            if (i == 0) continue;
            const std::size_t before = table[list[i - 1]].size(), here = table[list[i]].size();
            EXPECT_TRUE(before > here || (before == here && list[i - 1] < list[i])) << byte << " " << i;
        }
    }
    // Each entry belongs to exactly one bucket, the one for its first byte, so the buckets
    // together hold every index exactly once.
    EXPECT_EQ(total, kPatternCount);
    EXPECT_EQ(index[' '].size(), 51u);
    // '<': "<ClInclude Include=\"" (138) and "<ClCompile Include=\"" (139) lead.
    ASSERT_GE(index['<'].size(), 2u);
    EXPECT_EQ(index['<'][0], 138u);
    EXPECT_EQ(index['<'][1], 139u);
}

}  // namespace

// Pack heads: the 41-byte layout and the frame-version limit per container
// version. The head rule itself is tested through the read pipeline.
#include "engine/pack_head.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace oxa {
namespace {

// Each length gets four distinct byte values, so a swapped byte order would show up in the
// expected sequence 04 03 02 01.
TEST(PackHead, LayoutIsLittleEndianLengthsMethodDigest) {
    PackHeader head;
    head.rawLength = 0x01020304;
    head.storedLength = 0x0A0B0C0D;
    head.method = 1;
    // The digest cycles through 0xE0 to 0xEF, which keeps it distinct from the length and method
    // bytes.
    for (unsigned i = 0; i < 32; ++i) head.digest[i] = static_cast<std::uint8_t>(0xE0 + i % 16);
    const auto bytes = encodePackHead(head);
    // 41 bytes are two 4-byte lengths, one method byte and the 32-byte digest.
    ASSERT_EQ(bytes.size(), 41u);
    // raw length
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[1], 0x03);
    EXPECT_EQ(bytes[2], 0x02);
    EXPECT_EQ(bytes[3], 0x01);
    // stored length
    EXPECT_EQ(bytes[4], 0x0D);
    // Only the first and last bytes of the stored length are checked.
    EXPECT_EQ(bytes[7], 0x0A);
    // method
    EXPECT_EQ(bytes[8], 1);
    // digest
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(bytes[9 + i], head.digest[i]);
}

TEST(PackHead, FrameVersionLimitFollowsTheContainerVersion) {
    const struct {
        int container;
        unsigned frame;
    } table[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {9, 3}, {10, 3}, {11, 4}, {12, 4}};
    // Streaming the container version names the failing row.
    for (const auto& row : table) EXPECT_EQ(maxFrameVersion(row.container), row.frame) << row.container;
}

TEST(PackHead, StreamRuleAcceptsTheLastShortPack) {
    PackHeader head;
    head.rawLength = 10;
    head.storedLength = 10;
    head.method = 0;
    // Raw length 10 equals min(10 remaining, 0x100000 pack size), so a short last pack passes.
    EXPECT_NO_THROW(checkStreamPackHead(head, 10, 0x100000, false));
    head.method = 1;
    head.storedLength = 4;
    EXPECT_NO_THROW(checkStreamPackHead(head, 10, 0x100000, false));
    head.method = 2;
    // Method 2 passes only when frames are allowed, so the same head must fail below.
    EXPECT_NO_THROW(checkStreamPackHead(head, 10, 0x100000, true));
    try {
        checkStreamPackHead(head, 10, 0x100000, false);
        ADD_FAILURE() << "method 2 without frames";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Ungueltiger OXA-Paketkopf.");
    }
}

}  // namespace
}  // namespace oxa

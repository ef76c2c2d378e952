// Checks that both context-mixing coders ("OXA-1", "Kontext-2") share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "oxa1_test_data.h"

namespace oxa::test {

// The progress contract: the callback runs before byte i whenever i is a
// multiple of 4096. Encoding passes (bytes coded, output so far + 4),
// starting at 4, growing (strictly for a coder that always emits within 4096
// bytes of text) and never past the result; decoding passes (bytes decoded,
// coded length).
template <class Encode, class Decode>
void expectProgressEvery4096Bytes(Encode encode, Decode decode, bool strictlyGrowing) {
    for (std::size_t n : {0, 1, 4095, 4096, 4097, 12288, 12289}) {
        const std::vector<std::uint8_t> input = textBytes(n, 51);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        const std::vector<std::uint8_t> stream =
            encode(input, [&](std::uint64_t position, std::uint64_t total) { calls.emplace_back(position, total); });
        ASSERT_EQ(calls.size(), (n + 4095) / 4096) << n;
        for (std::size_t k = 0; k < calls.size(); ++k) {
            EXPECT_EQ(calls[k].first, 4096 * k) << n;
            if (k == 0) {
                EXPECT_EQ(calls[k].second, 4u);
            } else if (strictlyGrowing) {
                EXPECT_GT(calls[k].second, calls[k - 1].second);
            } else {
                EXPECT_GE(calls[k].second, calls[k - 1].second);
            }
            EXPECT_LE(calls[k].second, stream.size());
        }
        calls.clear();
        const std::vector<std::uint8_t> back = decode(
            stream, n, [&](std::uint64_t position, std::uint64_t total) { calls.emplace_back(position, total); });
        EXPECT_EQ(back, input);
        ASSERT_EQ(calls.size(), (n + 4095) / 4096) << n;
        for (std::size_t k = 0; k < calls.size(); ++k) {
            EXPECT_EQ(calls[k].first, 4096 * k) << n;
            EXPECT_EQ(calls[k].second, stream.size()) << n;
        }
    }
}

}  // namespace oxa::test

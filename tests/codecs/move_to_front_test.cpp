// Move-to-front: the encoder and both decoder loops (SSE2, and AVX2 where the
// processor has it) against a plain list that moves entries one by one, on
// code streams that reach every branch of the vector loops.
#include "codecs/filters/move_to_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace oxa::advanced;
using Bytes = std::vector<std::uint8_t>;

Bytes decodeSlowly(const Bytes& codes) {
    Bytes list(256);
    std::iota(list.begin(), list.end(), 0);
    Bytes values;
    for (const std::uint8_t code : codes) {
        const std::uint8_t c = list[code];
        std::rotate(list.begin(), list.begin() + code, list.begin() + code + 1);
        values.push_back(c);
    }
    return values;
}

struct CodeStream {
    std::string name;
    Bytes codes;
};

// Uniform codes (the noisy-block path), small codes (the one-vector path),
// a mix of both, every code in turn, and codes at the vector edges.
std::vector<CodeStream> codeStreams() {
    std::mt19937_64 random(14);
    std::vector<CodeStream> streams;
    Bytes uniform(20000), small(20000), mixed(20000), everyCode(256 * 3), edges;
    for (auto& c : uniform) c = static_cast<std::uint8_t>(random());
    for (auto& c : small) c = static_cast<std::uint8_t>(random() % 40);
    for (auto& c : mixed) c = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : random() % 3);
    for (std::size_t j = 0; j < everyCode.size(); ++j) everyCode[j] = static_cast<std::uint8_t>(j * 7);
    for (int round = 0; round < 8; ++round)
        for (const int code : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 127, 128, 224, 254, 255})
            edges.push_back(static_cast<std::uint8_t>(code));
    streams.push_back({"uniform", uniform});
    streams.push_back({"small", small});
    streams.push_back({"mixed", mixed});
    streams.push_back({"everyCode", everyCode});
    streams.push_back({"edges", edges});
    streams.push_back({"empty", {}});
    return streams;
}

TEST(MoveToFront, DecodersMatchThePlainListAndTheEncoderInvertsThem) {
    for (const CodeStream& s : codeStreams()) {
        SCOPED_TRACE(s.name);
        const Bytes expected = decodeSlowly(s.codes);
        Bytes values(s.codes.size());
        detail::decodeMoveToFrontSse2(s.codes.data(), s.codes.size(), values.data());
        EXPECT_EQ(values, expected);
        if (detail::moveToFrontHasAvx2()) {
            std::fill(values.begin(), values.end(), 0);
            detail::decodeMoveToFrontAvx2(s.codes.data(), s.codes.size(), values.data());
            EXPECT_EQ(values, expected);
        }
        std::fill(values.begin(), values.end(), 0);
        decodeMoveToFront(s.codes.data(), s.codes.size(), values.data());
        EXPECT_EQ(values, expected);
        Bytes codes(values.size());
        encodeMoveToFront(expected.data(), expected.size(), codes.data());
        EXPECT_EQ(codes, s.codes);
    }
}

}  // namespace

// The coding of one pack: the method search over the pack, then the smallest
// of its three forms (the raw bytes, a whole-pack "OXA-1" coding, a packet
// frame of sub-blocks), ties going to the earlier form.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/search/method_search.h"
#include "codecs/search/search_records.h"

namespace oxa {

// The pack methods the coder chooses between (the values of the pack head).
inline constexpr std::uint32_t kPackMethodStored = 0;
inline constexpr std::uint32_t kPackMethodOxa1 = 1;
inline constexpr std::uint32_t kPackMethodFrame = 2;

// Full tests of one pack.
inline constexpr std::int32_t kFullTestsIntensive = 8;
inline constexpr std::int32_t kFullTestsSpeed = 1;
inline constexpr std::int32_t kFullTestsDefault = 2;

inline constexpr char kExtendedPacketSizeMessage[] = "Ungueltige erweiterte OXA-Paketgroesse.";

struct ExtendedPacket {
    std::vector<std::uint8_t> payload;
    std::uint32_t method = kPackMethodStored;
    // All zero unless method is kPackMethodFrame.
    advanced::SearchStatistics statistics;
};

// The budget of full tests of one pack searched with options.
std::int32_t packFullTestBudget(const advanced::SearchOptions& options);

// Codes one pack of 1..16 MiB (kExtendedPacketSizeMessage otherwise).
// reference: the stream's preceding bytes (at most 16 MiB, may be empty).
ExtendedPacket encodeExtendedPacket(const std::vector<std::uint8_t>& data,
                                    const std::vector<std::uint8_t>& reference,
                                    const advanced::SearchOptions& options,
                                    const advanced::SearchProgress& progress);

// The smallest of the three forms of data given the search's leaf: stored,
// then the whole-block "OXA-1" alternative, then the frame of the leaf's
// records, each replacing the one before only when strictly shorter.
ExtendedPacket choosePackForm(const std::vector<std::uint8_t>& data, advanced::Leaf leaf, bool ansParallel32);

}  // namespace oxa

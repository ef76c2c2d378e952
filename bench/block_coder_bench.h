// A bench row body shared by the block coders ("OXA-1", "Kontext-2"):
// `oxa-bench <row> FILE [rounds]`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace oxa::bench {

struct BlockCoder {
    const char* name;
    std::uint64_t maxBlockBytes;
    std::vector<std::uint8_t> (*encode)(std::span<const std::uint8_t> block);
    std::vector<std::uint8_t> (*decode)(std::span<const std::uint8_t> coded, std::uint64_t decodedSize);
};

// Codes FILE (argv[1]) block by block, best of [rounds] (argv[2], default 1);
// returns 0 when the round trip gave the file back.
int runBlockCoderRow(const BlockCoder& coder, int argc, char** argv);

}  // namespace oxa::bench

// Format files built byte by byte for the reader tests: "FXA1", u64 original
// size, u32 part count, then parts of kind (u8), source length (u32), stored
// length (u32) and the stored bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/encoding.h"

namespace oxa::test {

struct FormatBytes {
    std::vector<std::uint8_t> bytes;
    FormatBytes(std::uint64_t size, std::uint64_t parts, const char* magic = "FXA1")
        : bytes(magic, magic + 4) {
        appendLE(bytes, size, 8);
        appendLE(bytes, parts, 4);
    }
    FormatBytes& part(std::uint8_t kind, std::uint64_t sourceLength,
                      const std::vector<std::uint8_t>& stored) {
        appendLE(bytes, kind, 1);
        appendLE(bytes, sourceLength, 4);
        appendLE(bytes, stored.size(), 4);
        bytes.insert(bytes.end(), stored.begin(), stored.end());
        return *this;
    }
    FormatBytes& raw(const std::vector<std::uint8_t>& stored) { return part(0, stored.size(), stored); }
    // Bytes behind the parts so far, as they are (a part head and its bytes).
    FormatBytes& append(const std::vector<std::uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

}  // namespace oxa::test

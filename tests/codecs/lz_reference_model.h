// A slow, literal model of the two LZ token encoders, written from their
// rules alone (its own hash, no ring, byte-by-byte extension) and sharing no
// code with codecs/lz_dictionary.cpp. The tests require both to give the same
// token streams.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace oxa::test {

struct ModelTokens {
    std::vector<std::uint8_t> tokens;
    std::uint64_t matchedBytes = 0;
};

ModelTokens modelReferenceLz(const std::vector<std::uint8_t>& data,
                             const std::vector<std::uint8_t>& reference);

// The streaming encoder's state with the whole history kept.
class ModelDictionary {
  public:
    ModelDictionary();
    ModelTokens encode(const std::vector<std::uint8_t>& data, bool lazy, unsigned step);

  private:
    struct Entry {
        std::uint64_t content = 0;
        std::uint64_t q = 0;
    };
    std::vector<std::uint8_t> history_;
    std::vector<std::array<Entry, 4>> buckets_;
    std::uint64_t fill_ = 0;
};

}  // namespace oxa::test

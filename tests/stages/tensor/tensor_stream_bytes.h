// Byte builders for hand-made tensor channel streams and tensor records, so
// that the reader tests can state every field they break.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "stages/tensor/channel_stream.h"
#include "stages/tensor/tensor_unsupported.h"

namespace oxa::test {

// One channel head: coder byte, u32 raw length, u32 stored length.
inline void appendChannelHead(std::vector<std::uint8_t>& out, std::uint8_t coder, std::uint32_t rawBytes,
                              std::uint32_t storedBytes) {
    out.push_back(coder);
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(rawBytes >> (8 * i)));
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(storedBytes >> (8 * i)));
}

// A stream that stores every channel as it is (coder 0).
inline std::vector<std::uint8_t> storedStream(const llm::TensorChannels& channels) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(channels.size())};
    for (const auto& channel : channels) {
        appendChannelHead(out, 0, static_cast<std::uint32_t>(channel.size()),
                          static_cast<std::uint32_t>(channel.size()));
        out.insert(out.end(), channel.begin(), channel.end());
    }
    return out;
}

// A tensor record: mode byte, layout byte, then the payload.
inline std::vector<std::uint8_t> recordOf(std::uint8_t mode, std::uint8_t layout,
                                          const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out(2 + payload.size());
    out[0] = mode;
    out[1] = layout;
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
}

// A record whose channels are stored as they are.
inline std::vector<std::uint8_t> storedRecord(std::uint8_t mode, std::uint8_t layout,
                                              const llm::TensorChannels& channels) {
    return recordOf(mode, layout, storedStream(channels));
}

// "Unsupported: " or "runtime: " and the message of what f throws, so that a
// table can tell the tensor stage's refusals from stream errors; "" when f
// throws nothing.
template <class F>
std::string kindAndMessageOf(F&& f) {
    try {
        f();
    } catch (const llm::Unsupported& error) {
        return std::string("Unsupported: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime: ") + error.what();
    }
    return "";
}

}  // namespace oxa::test

// Packet frames are not read yet: both steps refuse with one message.
#include "engine/frame_decode.h"

#include <stdexcept>

namespace oxa::frame_decode {

Prepared prepare(const std::vector<std::uint8_t>&, std::uint64_t, const Tick&, unsigned) {
    throw std::runtime_error(kFramesUnsupported);
}

std::vector<std::uint8_t> reconstruct(const Prepared&, const std::vector<std::uint8_t>&,
                                      const Tick&, Result&) {
    throw std::runtime_error(kFramesUnsupported);
}

}  // namespace oxa::frame_decode

// The one place where the pack reader meets packet frames (pack method 2):
// entropy decoding on a pool task (prepare) and the inverse filters against the
// preceding output at commit time (reconstruct). Until the packet-frame decoder
// is built into this program, prepare refuses the pack with a clear message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/records.h"

namespace oxa::frame_decode {

// What prepare hands to reconstruct; opaque to the pipeline.
struct Prepared {
    std::shared_ptr<const void> state;
};

using Tick = std::function<void()>;

inline constexpr const char* kFramesUnsupported =
    "Paketrahmen (Packmethode 2) werden von diesem Programm noch nicht gelesen.";

// Runs on a pool task; touches only its arguments.
Prepared prepare(const std::vector<std::uint8_t>& payload, std::uint64_t rawLength,
                 const Tick& tick, unsigned maxFrameVersion);

// Runs on the committing thread in pack order; adds the frame's statistics to
// result. window: the stream's last at most 16 MiB before this pack.
std::vector<std::uint8_t> reconstruct(const Prepared& prepared,
                                      const std::vector<std::uint8_t>& window,
                                      const Tick& tick, Result& result);

}  // namespace oxa::frame_decode

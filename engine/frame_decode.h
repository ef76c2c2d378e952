// The one place where the pack reader meets packet frames (pack method 2):
// entropy decoding on a pool task (prepare) and the inverse filters against the
// preceding output at commit time (reconstruct), which also adds the frame's
// statistics to the operation's Result.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/records.h"
#include "codecs/search/packet_frame.h"

namespace oxa::frame_decode {

using Prepared = advanced::PreparedDecode;
using Tick = std::function<void()>;

// Runs on a pool task; touches only its arguments.
Prepared prepare(const std::vector<std::uint8_t>& payload, std::uint64_t rawLength, const Tick& tick,
                 unsigned maxFrameVersion);

// Whether any sub-block's inverse filter reads the stream's preceding bytes
// (only the dictionary LZ filter does); the pipeline reads no window otherwise.
bool readsWindow(const Prepared& prepared);

// Runs on the committing thread in pack order; adds the frame's statistics to
// result. window: the stream's last at most 16 MiB before this pack.
std::vector<std::uint8_t> reconstruct(const Prepared& prepared, const std::vector<std::uint8_t>& window,
                                      const Tick& tick, Result& result);

}  // namespace oxa::frame_decode

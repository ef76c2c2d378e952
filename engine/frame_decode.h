// The one place where the pack reader meets packet frames (pack method 2):
// entropy decoding on a pool task (prepare) and the inverse filters against the
// preceding output at commit time (reconstructInto), which also adds the
// frame's statistics to the operation's Result.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/records.h"
#include "codecs/search/packet_frame.h"

namespace oxa::frame_decode {

using Prepared = advanced::PreparedDecode;
using Tick = std::function<void()>;

// Runs on a pool task; touches only its arguments.
Prepared prepare(std::span<const std::uint8_t> payload, std::uint64_t rawLength, const Tick& tick,
                 unsigned maxFrameVersion);

// Runs on the committing thread in pack order; appends the rebuilt pack to
// stream, whose bytes so far are the stream's preceding bytes (its last
// 16 MiB are the window), and adds the frame's statistics to result. A
// failure leaves stream unchanged.
void reconstructInto(const Prepared& prepared, std::vector<std::uint8_t>& stream, const Tick& tick,
                     Result& result);

}  // namespace oxa::frame_decode

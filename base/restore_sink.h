// The two callbacks a structured stage's restore function is handed by the
// deduplicated reader: the sink receives the rebuilt bytes of one file in file
// order (the reader adds them to the file's SHA-256 and writes them to the
// target), the tick is called from time to time (cancel check and progress).
// Both may throw; the exception passes through the restore function.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace oxa {

using RestoreSink = std::function<void(std::span<const std::uint8_t> bytes)>;
using RestoreTick = std::function<void()>;

}  // namespace oxa

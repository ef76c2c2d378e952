// Format sub-streams: a byte stream cut into parts of 1 MiB, each stored
// plainly or with the smallest result of the order-0, context and OXA-1
// coders. unpackPart can charge the declared size against a budget shared by
// all sub-streams of one recipe before anything is decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/encoding.h"
#include "media/format/format_part.h"

namespace oxa::format {

enum class FormatCoder : std::uint8_t {
    stored = 0,
    ansO0 = 1,
    ansContext16 = 2,
    ansContext256 = 3,
    oxa1 = 4,
};
inline constexpr std::uint8_t kMaxFormatCoder = 4;

inline constexpr std::uint64_t kMaxSubStreamBytes = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kSubStreamPartBytes = std::uint64_t{1} << 20;
// A packed sub-stream never grows beyond this (stored parts plus their heads).
inline constexpr std::uint64_t kMaxPackedSubStreamBytes = kMaxSubStreamBytes + 4096;
static_assert(kMaxSubStreamBytes / kSubStreamPartBytes * 5 + 4 <= 4096);

std::vector<std::uint8_t> packPart(const std::vector<std::uint8_t>& data, const Tick& tick, bool strong);

// Reads one sub-stream at the cursor and moves the cursor past it. budget
// may be null; otherwise the declared total is taken from it first.
std::vector<std::uint8_t> unpackPart(advanced::Cursor& cursor, const Tick& tick, std::uint64_t* budget);

namespace detail {
// Test seam: the sub-streams of the calling thread whose parts unpackPart
// began to read (counted after the total length passed its checks).
std::uint64_t unpackedSubStreamCount();
// Measurement seam: called on the calling thread with every sub-stream that
// packPart returns, also those of recipes that are not kept; empty to stop.
using PackObserver = std::function<void(const std::vector<std::uint8_t>& packed)>;
void setPackObserverForMeasurement(PackObserver observer);
}  // namespace detail

}  // namespace oxa::format

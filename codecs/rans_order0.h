// Codec "ANS-O0": a byte-wise rANS coder with one static order-0 table of
// total 4096 stored in front of the coded bytes: u16 symbol count, per symbol
// its byte and u16 frequency, the u32 initial decoder state, then the
// renormalisation bytes in reading order. An empty input codes to nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/rans_tables.h"
#include "codecs/tick.h"

namespace oxa::advanced {

// Codes any number of bytes (callers stay within kAnsMaxBlockBytes). The tick
// runs every 65536 bytes while counting and while coding.
std::vector<std::uint8_t> encodeAnsO0(std::span<const std::uint8_t> input, const Tick& tick = {});
inline std::vector<std::uint8_t> encodeAnsO0(const std::vector<std::uint8_t>& input, const Tick& tick = {}) {
    return encodeAnsO0(std::span<const std::uint8_t>(input), tick);
}

// The stream of encodeAnsO0 when it is shorter than limit bytes, else empty.
// It stops as soon as a lower bound of the stream's length (its table, state,
// emitted bytes and the code lengths still to come) reaches the limit, so an
// input that cannot gain against a raw copy costs little more than its count.
std::vector<std::uint8_t> encodeAnsO0Below(std::span<const std::uint8_t> input, std::size_t limit,
                                           const Tick& tick = {});

// Decodes exactly decodedSize (1..kAnsMaxBlockBytes) bytes from a stream that
// must be consumed completely, or throws std::runtime_error.
std::vector<std::uint8_t> decodeAnsO0(std::span<const std::uint8_t> stream, std::uint64_t decodedSize,
                                      const Tick& tick = {});
inline std::vector<std::uint8_t> decodeAnsO0(const std::vector<std::uint8_t>& stream,
                                             std::uint64_t decodedSize, const Tick& tick = {}) {
    return decodeAnsO0(std::span<const std::uint8_t>(stream), decodedSize, tick);
}

// decodeAnsO0 into out (out.size() is the decoded size); out's contents are
// unspecified after a failure.
void decodeAnsO0Into(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out,
                     const Tick& tick = {});

namespace detail {
// Test seam: encodeAnsO0 with the emitted bytes' area first sized to
// initialRoomBytes instead of the predicted coded length, so that its growth
// path runs. The stream is the same.
std::vector<std::uint8_t> encodeAnsO0WithRoom(std::span<const std::uint8_t> input,
                                              std::optional<std::size_t> initialRoomBytes, const Tick& tick);
// Both seams of the encoder: the area's first size and the limit of
// encodeAnsO0Below (none: encodeAnsO0).
std::vector<std::uint8_t> encodeAnsO0Limited(std::span<const std::uint8_t> input,
                                             std::optional<std::size_t> initialRoomBytes,
                                             std::optional<std::size_t> limit, const Tick& tick);

// Test seam: decodeAnsO0Into with its fast steps taking the slot by a
// bit-field extract (x86 BMI1; only when available) or by a shift and mask.
// Both give the same bytes and failures.
bool ansO0BitFieldExtractAvailable();
void decodeAnsO0IntoUsing(bool bitFieldExtract, std::span<const std::uint8_t> stream,
                          std::span<std::uint8_t> out, const Tick& tick);
}  // namespace detail

}  // namespace oxa::advanced

// Entry points that offload the byte shuffle, the bit-plane transposition and
// batches of correction words to the operation's GPU session. They never fail:
// false means nothing usable was produced and the caller computes the same
// bytes on the CPU.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace oxa::gpu {

// kind 0: byte shuffle by word width (2, 4 or 8); kind 1: bit-plane
// transposition of 256-byte blocks (width 1, 2, 4 or 8). Uses the calling
// thread's currentGpuSession; without one the answer is false.
bool tryGpuTransform(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                     std::uint32_t kind, std::uint32_t width, bool inverse);

// The CPU bytes of a transform, the answer every GPU transform must equal:
// the byte shuffle (kind 0) or bit-plane transposition (kind 1) of the layout
// filters. Width not 1, 2, 4 or 8: "GPU-Referenz: ungueltige Wortbreite.";
// other kinds: "GPU-Referenz: ungueltige Transformation.".
inline constexpr char kReferenceWidthMessage[] = "GPU-Referenz: ungueltige Wortbreite.";
inline constexpr char kReferenceKindMessage[] = "GPU-Referenz: ungueltige Transformation.";
std::vector<std::uint8_t> cpuTransformReference(std::span<const std::uint8_t> input, std::uint32_t kind,
                                                std::uint32_t width, bool inverse);

// One four-byte correction word per 64 KiB block, in block order. mode 0
// creates words for a new file, mode 1 recomputes them to check a file; any
// other mode answers false.
bool tryGpuEcc(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
               std::uint32_t mode);

// The CPU words of a batch: 4 x ceil(n / 65536) bytes, the answer every GPU
// result must equal. Above 16 MiB: "ECC-Referenz: Batch zu gross.".
inline constexpr char kEccReferenceSizeMessage[] = "ECC-Referenz: Batch zu gross.";
std::vector<std::uint8_t> cpuEccReference(std::span<const std::uint8_t> input);

// The decision a calibration stores for one size slot from its measured
// medians: 1 (the GPU) when the adapter is preferred, or when the GPU took
// less than 0.9 of the CPU's time; else 0.
int calibrationDecision(bool preferGpu, double cpuSeconds, double gpuSeconds);

}  // namespace oxa::gpu

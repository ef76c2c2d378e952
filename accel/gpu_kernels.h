// The OpenCL C source of the two device kernels (the byte-level transforms and
// the correction words of the protection layer) and the field table the
// correction-word kernel reads. Both compute exactly the CPU references' bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxa::gpu {

// Transform kinds as the parameter block carries them.
enum class TransformKind : std::uint32_t { byteShuffle = 0, bitPlanes = 1 };

inline constexpr char kTransformKernelName[] = "transformMain";
inline constexpr char kEccKernelName[] = "eccMain";
// Both kernels run groups of 256 work items; a transform work item writes 4
// output bytes, a correction-word group one 64 KiB block.
inline constexpr std::size_t kGroupSize = 256;
inline constexpr std::size_t kTransformGroupBytes = 4 * kGroupSize;
inline constexpr std::size_t kEccBlockBytesOnDevice = 65536;
// Parameter block: byteCount, width, inverse, kind (four u32).
inline constexpr std::size_t kParameterBytes = 16;

// Field table: log[0..65535], then the doubled exponential table exp[0..131069].
inline constexpr std::size_t kGaloisLogEntries = 65536;
inline constexpr std::size_t kGaloisExpEntries = 131070;
inline constexpr std::size_t kGaloisEntries = kGaloisLogEntries + kGaloisExpEntries;  // 196,606
inline constexpr std::size_t kGaloisTableBytes = 4 * kGaloisEntries;                   // 786,424
static_assert(kGaloisTableBytes == 786424);

// The kernel source, built at run time by the device's compiler.
const char* kernelSource();

// Builds the field table for the polynomial 0x1100B; throws
// "GPU-ECC: GF-Periode ungueltig" when 2 does not have period 65,535.
std::vector<std::uint32_t> buildGaloisTable(std::uint32_t polynomial = 0x1100B);

}  // namespace oxa::gpu

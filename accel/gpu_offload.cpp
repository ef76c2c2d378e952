// Offload entry points: find the operation's session and hand the work to it.
#include "accel/gpu_offload.h"

#include "accel/gpu_session.h"
#include <stdexcept>

#include "base/execution_context.h"
#include "codecs/filters/layout_filters.h"
#include "wrappers/block_ecc.h"

namespace oxa::gpu {

bool tryGpuTransform(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                     std::uint32_t kind, std::uint32_t width, bool inverse) {
    const std::shared_ptr<Session>& session = currentGpuSession();
    if (!session) return false;
    return session->runTransform(input, output, kind, width, inverse);
}

bool tryGpuEcc(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
               std::uint32_t mode) {
    if (mode > 1) return false;
    const std::shared_ptr<Session>& session = currentGpuSession();
    if (!session) return false;
    return session->runEcc(input, output, mode);
}

std::vector<std::uint8_t> cpuTransformReference(std::span<const std::uint8_t> input, std::uint32_t kind,
                                                std::uint32_t width, bool inverse) {
    if (width != 1 && width != 2 && width != 4 && width != 8) throw std::runtime_error(kReferenceWidthMessage);
    // The filters' own CPU computation, so that filter and check cannot drift apart.
    if (kind == 0) return advanced::shuffleBytesCpu(input, width, inverse);
    if (kind == 1) return advanced::transposeBitPlanesCpu(input, inverse);
    throw std::runtime_error(kReferenceKindMessage);
}

std::vector<std::uint8_t> cpuEccReference(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> words(protection::kEccWordBytes * protection::eccBlockCount(input.size()));
    protection::computeEccWords(input, words.data());
    return words;
}

}  // namespace oxa::gpu

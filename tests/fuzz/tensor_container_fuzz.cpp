// Fuzz target: restore on hostile tensor record containers. Byte 0 picks the
// reader's flags (bit 0 allowV2, bit 1 allowV3), whether four pool threads
// decode (bit 2), and where the expected original size comes from (bit 3:
// the container's own field, else bytes 1..4 as a u32). The rest is the
// container. A refusal is a runtime error (Unsupported or the decoder's); an
// accepted container must have handed exactly the original size to the sink.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "base/scratch_file.h"
#include "fuzz/fuzz_support.h"
#include "stages/tensor/tensor_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("tensor-container");
    static const std::shared_ptr<oxa::parallel::Pool> pool = oxa::parallel::makePool(4);
    if (size < 5) return 0;
    const std::uint8_t flags = data[0];
    const std::uint8_t* container = data + 5;
    const std::size_t containerBytes = size - 5;
    std::uint64_t original = oxa::loadLE(data + 1, 4);
    if ((flags & 8) != 0 && containerBytes >= 12) original = oxa::loadLE(container + 4, 8);

    const oxa::parallel::SavedPool saved =
        oxa::parallel::swapCurrentPool((flags & 4) != 0 ? pool : nullptr, false, (flags & 4) != 0);
    std::uint64_t delivered = 0;
    bool accepted = false;
    {
        oxa::detail::ScratchFile file(folder / "stream-restore.raw");
        if (containerBytes != 0) file.write(0, container, containerBytes);
        try {
            oxa::llm::restore(
                file, original, [&](std::span<const std::uint8_t> piece) { delivered += piece.size(); }, {},
                (flags & 1) != 0, (flags & 2) != 0);
            accepted = true;
        } catch (const std::runtime_error&) {
        }
    }
    oxa::parallel::restoreCurrentPool(saved);
    folder.clear();
    if (accepted) oxa::fuzz::require(delivered == original, "accepted container rebuilt another size");
    return 0;
}

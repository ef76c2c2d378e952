// Fuzz target: the SXA1 reader on a hostile container. Byte 0 gives the
// expected family (low 2 bits) and, with bit 2 set, takes the expected
// source size from the container's own size field so that inputs get past
// the header check; else bytes 1..2 give it (little-endian). The rest is the
// container. A refusal is a runtime error; a success must hand the sink
// exactly the expected number of bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "base/scratch_file.h"
#include "fuzz/fuzz_support.h"
#include "stages/special/special_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static oxa::fuzz::ScratchFolder folder("special-restore");
    if (size < 3) return 0;
    const unsigned family = data[0] & 3;
    const std::uint8_t* container = data + 3;
    const std::size_t containerBytes = size - 3;
    std::uint64_t expected = std::uint64_t{data[1]} | (std::uint64_t{data[2]} << 8);
    if ((data[0] & 4) != 0 && containerBytes >= 12) expected = oxa::loadLE(container + 4, 8);
    folder.clear();
    auto work = oxa::detail::makeScratchFile(folder.path() / "stream-restore.raw");
    if (containerBytes > 0) work->write(0, container, containerBytes);
    std::uint64_t sunk = 0;
    try {
        oxa::special::restore(*work, expected, family, [&](std::span<const std::uint8_t> part) { sunk += part.size(); },
                              {});
    } catch (const std::runtime_error&) {
        return 0;
    }
    oxa::fuzz::require(sunk == expected, "a finished restore rebuilt the expected size");
    return 0;
}

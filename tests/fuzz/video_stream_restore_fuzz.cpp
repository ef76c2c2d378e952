// Fuzz target: restore of a hostile VXA1 stream. The input is the stream; its
// own source-size field is the expected size when byte 0 of the input is even
// (so that the header passes and the records are reached), otherwise a u32
// from bytes 1..4. A refusal is a runtime error; an accepted stream hands
// exactly the expected size to the sink.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "base/encoding.h"
#include "base/scratch_file.h"
#include "fuzz/fuzz_support.h"
#include "media/video/video_record_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("video-restore");
    if (size < 1) return 0;
    std::uint64_t expected = 0;
    if (data[0] % 2 == 0)
        expected = size >= 12 ? oxa::loadLE(data + 4, 8) : 0;
    else
        expected = size >= 5 ? oxa::loadLE(data + 1, 4) : 0;
    folder.clear();
    {
        oxa::detail::ScratchFile stream(folder / "stream-restore.raw");
        stream.write(0, data, size);
        std::uint64_t produced = 0;
        try {
            oxa::video::restore(stream, expected,
                                [&](std::span<const std::uint8_t> bytes) { produced += bytes.size(); }, {});
            oxa::fuzz::require(produced == expected, "restored stream has another size");
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}

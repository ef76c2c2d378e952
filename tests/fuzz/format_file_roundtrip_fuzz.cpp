// Fuzz target: the round trip readFormatFile(buildFormatFile(x)) == x. Byte 0
// picks the name (0: "datei.bin", 1: "datei.dfl", 2: "datei.pdf") and, bit 7,
// the strong flag; the rest is the file. buildFormatFile must not fail (its
// candidates' refusals stay inside), and a format file it returns must be
// smaller than the input and rebuild it exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "media/format/format_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const names[] = {"datei.bin", "datei.dfl", "datei.pdf", "datei.bin"};
    const std::string name = names[data[0] & 3];
    const bool strong = (data[0] & 0x80) != 0;
    const std::vector<std::uint8_t> input(data + 1, data + size);
    const auto result = oxa::format::buildFormatFile(input, name, {}, strong);
    if (result.data.empty()) {
        oxa::fuzz::require(result.recoded == 0 && result.saved == 0, "counters without a format file");
        return 0;
    }
    oxa::fuzz::require(result.data.size() < input.size(), "format file not smaller than the input");
    std::uint64_t recoded = 0;
    const auto rebuilt = oxa::format::readFormatFile(result.data, input.size(), {}, &recoded);
    oxa::fuzz::require(rebuilt == input, "format file does not rebuild the input");
    oxa::fuzz::require(recoded == result.recoded, "recoded parts counted differently");
    return 0;
}

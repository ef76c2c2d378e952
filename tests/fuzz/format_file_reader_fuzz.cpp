// Fuzz target: the rebuild of hostile format files, whole and in pieces.
// Bytes 0..3 (u32 little-endian): the low 22 bits give the expected size
// (capped so that one input stays fast), the high 10 bits the size of the
// pieces the format file is handed over in (bits + 1 bytes). The rest is the
// format file. A refusal is a runtime error; an accepted file must rebuild
// exactly the expected number of bytes, and the pieces must give the same
// bytes or the same refusal as the whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "media/format/format_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t parameters = oxa::loadLE(data, 4);
    const std::uint64_t expected = parameters % (std::uint64_t{1} << 22);
    const std::size_t piece = static_cast<std::size_t>(parameters >> 22) + 1;
    const std::vector<std::uint8_t> file(data + 4, data + size);

    std::string wholeMessage;
    std::vector<std::uint8_t> whole;
    try {
        std::uint64_t recoded = 0;
        whole = oxa::format::readFormatFile(file, expected, {}, &recoded);
        oxa::fuzz::require(whole.size() == expected, "rebuilt size differs from the expected size");
    } catch (const std::runtime_error& e) {
        wholeMessage = e.what();
    }

    std::string piecesMessage;
    std::vector<std::uint8_t> pieces;
    try {
        oxa::format::FormatFileRestorer restorer(
            file.size(), expected,
            [&](std::span<const std::uint8_t> b) { pieces.insert(pieces.end(), b.begin(), b.end()); }, {});
        for (std::size_t at = 0; at < file.size(); at += piece)
            restorer.feed(std::span<const std::uint8_t>(file).subspan(at, std::min(piece, file.size() - at)));
        restorer.finish();
    } catch (const std::runtime_error& e) {
        piecesMessage = e.what();
    }
    oxa::fuzz::require(piecesMessage == wholeMessage, "pieces and whole end differently");
    if (wholeMessage.empty()) oxa::fuzz::require(pieces == whole, "pieces rebuild other bytes");
    return 0;
}

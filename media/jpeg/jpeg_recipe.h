// The JPEG recipe: one baseline sequential Huffman-coded JPEG stored as its
// marker skeleton (every byte except the entropy-coded segments, as a format
// sub-stream) and one scan recipe per scan that rebuilds its segment bit for
// bit. Also the frame context both directions derive from the marker
// segments, the restart-marker check and findJpegEnd, which steps over a
// JPEG the recipe refused. Every other JPEG process is refused, and the
// caller keeps those bytes unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "media/format/format_part.h"
#include "media/format/huffman_decoder.h"

namespace oxa::format {

inline constexpr std::uint8_t kJpegRecipeVersion = 1;
// Only this much of the input is looked at; also the largest JPEG length.
inline constexpr std::uint64_t kMaxJpegBytes = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kMaxJpegScans = 16;
inline constexpr std::uint64_t kMaxJpegScanRecipeBytes = std::uint64_t{128} << 20;
inline constexpr std::size_t kJpegRecipeHeadBytes = 9;
inline constexpr std::size_t kJpegScanHeadBytes = 8;  // skeleton offset, scan recipe length
inline constexpr std::uint32_t kMaxJpegComponents = 4;
inline constexpr std::uint32_t kMaxJpegSampling = 4;
inline constexpr std::uint64_t kMaxJpegPixels = 100000000;
inline constexpr std::uint64_t kMaxJpegScanBlocks = 4000000;
inline constexpr std::size_t kJpegTableSlots = 8;  // DC 0..3, AC 4..7
inline constexpr std::size_t kMaxJpegTreeNodes = 512;
inline constexpr std::uint32_t kMaxJpegRestartFill = 1024;  // 0xFF bytes before an RSTn code
inline constexpr std::uint32_t kMaxJpegEndMarkers = 100000;
inline constexpr std::uint64_t kJpegEndTickInterval = 65536;

inline constexpr char kJpegWorkBudgetMessage[] = "JPEG: kumulatives Datei-Arbeitslimit";

struct JpegComponent {
    std::uint32_t id = 0;
    std::uint32_t horizontalSampling = 1;
    std::uint32_t verticalSampling = 1;
};

struct JpegScanComponent {
    std::uint32_t componentIndex = 0;  // place in JpegFrame::components
    std::uint32_t dcSlot = 0;          // 0..3
    std::uint32_t acSlot = 4;          // 4..7
    std::uint32_t blocksPerMcu = 1;
};

// The frame context of one image, filled as its marker segments pass.
struct JpegFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t maxHorizontalSampling = 1;
    std::uint32_t maxVerticalSampling = 1;
    std::uint32_t restartInterval = 0;
    std::vector<JpegComponent> components;
    std::array<HuffmanDecoder, kJpegTableSlots> tables{};
    std::array<bool, kJpegTableSlots> tablePresent{};
    std::array<bool, kMaxJpegComponents> componentCoded{};
    bool frameSeen = false;
};

struct JpegRecipeResult {
    std::vector<std::uint8_t> recipe;
    std::uint64_t jpegLength = 0;  // SOI through EOI
    std::uint32_t scanCount = 0;
};

struct JpegModels;
class JpegBitReader;

// input starts at FF D8 and runs to the end of the available data; only its
// first kMaxJpegBytes are looked at. models null: every scan gets a fresh
// set; otherwise the set serves every scan and is left adapted. Throws
// format::Unsupported for everything that is not recoded.
JpegRecipeResult encodeJpegRecipe(std::span<const std::uint8_t> input, const Tick& tick, JpegModels* models);

// Rebuilds the image. models must be null when the encoder got null, or a set
// in the state the encoder's set had when encoding began; it is adapted the
// same way.
std::vector<std::uint8_t> decodeJpegRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                           JpegModels* models);
// The same for a caller that knows the length the recipe must yield: another
// JPEG length is refused before anything is decoded, and the skeleton is read
// with that length as its budget.
std::vector<std::uint8_t> decodeJpegRecipe(const std::vector<std::uint8_t>& recipe, const Tick& tick,
                                           JpegModels* models, std::uint64_t expectedLength);

// Applies one marker segment (body: the bytes after the two length bytes).
void parseJpegFrameHeader(JpegFrame& frame, std::uint8_t marker, std::span<const std::uint8_t> body);

// The components of one SOS segment; marks them coded.
std::vector<JpegScanComponent> parseJpegScanHeader(JpegFrame& frame, std::span<const std::uint8_t> body);

std::uint64_t jpegMcuCount(const JpegFrame& frame, const std::vector<JpegScanComponent>& components);

// Consumes the restart marker restartIndex (counted from 0 in the scan) at
// the reader's position and returns its bytes (the 0xFF bytes and the RSTn
// code), which stay in the reader's input.
std::span<const std::uint8_t> handleJpegRestart(JpegBitReader& reader, std::uint32_t restartIndex);

// The length of the JPEG at the start of data through its EOI, or 0.
std::uint64_t findJpegEnd(std::span<const std::uint8_t> data, const Tick& tick);

namespace detail {
// Charges bytes a JPEG candidate reads against the calling thread's JPEG
// work budget (none installed: free). Spent: kJpegWorkBudgetMessage, and the
// budget stays at 0.
void chargeJpegWork(std::uint64_t bytes);
}  // namespace detail

}  // namespace oxa::format

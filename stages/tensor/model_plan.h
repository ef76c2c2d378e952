// Planning of the tensor stage: recognises GGUF (v2/v3, little-endian) and
// safetensors model files from their headers and lists their tensors with
// absolute offsets, lengths and element layouts. Also holds the layout table
// that every tensor coder uses and the GGML type table. Planning reads only the
// first 32 MiB of a file and never a byte of tensor data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "stages/tensor/json_reader.h"
#include "stages/tensor/tensor_unsupported.h"

namespace oxa::llm {

// ---- layouts -----------------------------------------------------------------

enum class TensorLayoutId : std::uint32_t {
    raw = 0,
    f32 = 1,
    f16 = 2,
    bf16 = 3,
    f64 = 4,
    int16 = 5,
    int32 = 6,
    int64 = 7,
    int8 = 8,
    fp8E4M3 = 9,
    fp8E5M2 = 10,
    q8_0 = 16,
    q4_0 = 17,
    q4_1 = 18,
    q5_0 = 19,
    q5_1 = 20,
    q2_K = 21,
    q3_K = 22,
    q4_K = 23,
    q5_K = 24,
    q6_K = 25,
};

// A chunk of a model file, and so a record's raw length, is at most this
// many bytes; records are cut at element and block boundaries below it.
inline constexpr std::uint64_t kMaxTensorChunkBytes = 1048576;

// The quantised block layouts are q8_0..q6_K (ids 16 to 25).
inline constexpr std::uint32_t kFirstBlockLayoutId = 16;
inline constexpr std::uint32_t kLastTensorLayoutId = 25;

// bytes: one element, or one block of the quantised layouts. A non-zero
// exponent width marks a float layout.
struct TensorLayout {
    std::uint32_t bytes = 1;
    std::uint32_t elementsPerBlock = 1;
    std::uint32_t mantissaBits = 0;
    std::uint32_t exponentBits = 0;

    bool isFloat() const noexcept { return exponentBits != 0; }
    friend bool operator==(const TensorLayout&, const TensorLayout&) = default;
};

inline constexpr char kUnknownLayoutMessage[] = "Unbekannte Tensor-Layoutkennung";

// The layout of an id; ids 11 to 15 and above 25: Unsupported
// "Unbekannte Tensor-Layoutkennung".
const TensorLayout& tensorLayout(std::uint32_t id);
inline const TensorLayout& tensorLayout(TensorLayoutId id) {
    return tensorLayout(static_cast<std::uint32_t>(id));
}
// True for the ids of the table (no exception).
bool isKnownTensorLayout(std::uint32_t id) noexcept;

// The layout of a safetensors dtype, compared as the whole string; the FP8
// names only when allowFp8 is set. Unknown dtypes give TensorLayoutId::raw.
TensorLayoutId safetensorsLayout(std::string_view dtype, bool allowFp8);

// The layout of a GGML type number; types without one give TensorLayoutId::raw.
TensorLayoutId ggmlTypeLayout(std::uint32_t ggmlType) noexcept;

// ---- plan ----------------------------------------------------------------------

struct TensorInfo {
    std::uint64_t offset = 0;  // absolute position of the tensor data in the file
    std::uint64_t length = 0;  // bytes of tensor data
    std::uint32_t layout = 0;  // TensorLayoutId; 0 when the type has no layout
    std::string name;
    std::string typeName;  // GGUF: "GGML_" + type number; safetensors: the dtype

    friend bool operator==(const TensorInfo&, const TensorInfo&) = default;
};

// An empty plan (empty name, everything 0) declines the file.
struct Plan {
    std::string formatName;  // "GGUF", "Safetensors" or empty
    std::uint64_t fileSize = 0;
    // GGUF: the end of the tensor descriptors (before alignment padding);
    // safetensors: 8 + the JSON header length.
    std::uint64_t dataStart = 0;
    std::vector<TensorInfo> tensors;  // sorted by offset
    // Tensors with a layout other than 0 (safetensors: typed tensors of
    // length 0 included, which have no TensorInfo).
    std::uint32_t typedTensorCount = 0;

    friend bool operator==(const Plan&, const Plan&) = default;
};

// ---- limits --------------------------------------------------------------------

// No header byte beyond this is read.
inline constexpr std::uint64_t kMaxModelHeaderBytes = std::uint64_t{32} << 20;
// Files below this size are never planned.
inline constexpr std::uint64_t kMinModelFileBytes = 16;
inline constexpr std::uint64_t kMaxGgufTensors = 262144;
inline constexpr std::uint64_t kMaxGgufMetadataEntries = 262144;
inline constexpr std::uint64_t kMaxGgufKeyBytes = 1048576;
inline constexpr std::uint64_t kMaxGgufTensorNameBytes = 65536;
inline constexpr std::uint32_t kMaxGgufDimensions = 4;
inline constexpr std::uint64_t kMaxGgufDimension = (std::uint64_t{1} << 63) - 1;
inline constexpr std::uint32_t kDefaultGgufAlignment = 32;
inline constexpr std::uint32_t kMaxGgufAlignment = 1048576;
inline constexpr std::uint32_t kMaxGgufValueType = 12;
inline constexpr std::uint32_t kMaxGgufValueDepth = 1;
inline constexpr std::uint64_t kMaxGgufArrayElements = 16777216;
inline constexpr std::uint64_t kMinSafetensorsHeaderBytes = 2;
inline constexpr std::uint64_t kMaxSafetensorsHeaderBytes = kMaxModelHeaderBytes - 8;
inline constexpr std::uint64_t kMaxSafetensorsMembers = 262145;
inline constexpr std::uint64_t kMaxSafetensorsShapeEntries = 32;

// ---- messages that several steps raise ----------------------------------------

inline constexpr char kSourceUnreadableMessage[] = "LLM-Quelldatei nicht lesbar";
inline constexpr char kHeaderUnreadableMessage[] = "LLM-Header nicht lesbar";
inline constexpr char kHeaderSeekMessage[] = "LLM-Headerposition nicht lesbar";
inline constexpr char kHeaderLimitMessage[] = "Modellheader zu gross oder abgeschnitten";
inline constexpr char kProductOverflowMessage[] = "Tensor-Dimensionsprodukt laeuft ueber";

// ---- header reader -------------------------------------------------------------

// Bounded reader over the start of a model file: nothing beyond limit is read.
struct HeaderReader {
    std::istream& stream;
    const Tick& tick;
    std::uint64_t position = 0;  // bytes consumed from the start of the file
    std::uint64_t limit = 0;     // min(file size, kMaxModelHeaderBytes)

    HeaderReader(std::istream& in, const Tick& t, std::uint64_t fileSize);

    // Calls tick, checks the limit ("Modellheader zu gross oder abgeschnitten")
    // and reads n bytes (stream failure: runtime error "LLM-Header nicht lesbar").
    void read(void* data, std::uint64_t n);
    // n = 1..8 bytes as a little-endian value.
    std::uint64_t readUnsigned(unsigned n);
    // Seeks n bytes forward ("Modellheader-Sprung ausserhalb Limit"; stream
    // failure: runtime error "LLM-Headerposition nicht lesbar"), then calls tick.
    void skip(std::uint64_t n);
    // Bytes between position and limit.
    std::uint64_t left() const noexcept { return position < limit ? limit - position : 0; }
};

// ---- planning ------------------------------------------------------------------

// Plans one file: GGUF by its magic whatever the name, else safetensors by the
// extension ".gguf" or ".safetensors" (lower-cased). Every Unsupported of the
// parsers gives the empty plan. Only "LLM-Quelldatei nicht lesbar" (the file is
// not a readable regular file), "LLM-Header nicht lesbar", "LLM-Headerposition
// nicht lesbar" and what tick throws leave it.
Plan planModelFile(const std::filesystem::path& file, std::uint64_t size, const Tick& tick, bool allowFp8);
// The same on a source the caller opened and checked: fd (borrowed; read
// from its start, its position moved) is the file of that size; file gives
// only the extension.
Plan planModelFile(int fd, const std::filesystem::path& file, std::uint64_t size, const Tick& tick,
                   bool allowFp8);

// The parsers take the stream at offset 0 and throw Unsupported for every rule.
Plan parseGguf(std::istream& in, std::uint64_t fileSize, const Tick& tick);
Plan parseSafetensors(std::istream& in, std::uint64_t fileSize, const Tick& tick, bool allowFp8);

// Skips one GGUF metadata value of the given type; depth 0 at the top.
void skipGgufValue(HeaderReader& reader, std::uint32_t type, std::uint32_t depth);

// ---- helpers on JSON values and sizes -------------------------------------------

// The member of an object ("Safetensors-Pflichtfeld fehlt").
const JsonValue& requiredMember(const JsonValue& value, const std::string& name);
// A non-negative integer ("Tensorwert ist keine vorzeichenlose Ganzzahl",
// "Tensor-Ganzzahlueberlauf").
std::uint64_t toUnsigned(const JsonValue& value);
// a x b ("Tensor-Dimensionsprodukt laeuft ueber").
std::uint64_t checkedMultiply(std::uint64_t a, std::uint64_t b);

}  // namespace oxa::llm

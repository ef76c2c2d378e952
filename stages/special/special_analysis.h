// Which special stage takes a source file, and how: the plan (family, text
// mode and delimiter, payload regions of samples or pixel rows), the checked
// reader of the source file that the analysis and the record writer share,
// the format parsers and the stage's refusal exception. Only headers, chunk
// and tag structures and the first 4 KiB are read here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/tick.h"
#include "platform/files.h"

namespace oxa::special {

// The same numbers are the container's family byte and the mode byte of a
// coded record; the archive entry kind is family + 4.
enum class SpecialFamily : std::uint32_t { none = 0, text = 1, pcm = 2, raster = 3 };

enum class TextMode : std::uint32_t { csv = 1, jsonl = 2, log = 3 };

inline constexpr char kWavDescription[] = "WAV Integer-PCM";
inline constexpr char kAiffDescription[] = "AIFF Integer-PCM";
inline constexpr char kAiffcDescription[] = "AIFF-C Integer-PCM";
inline constexpr char kBmpDescription[] = "BMP unkomprimiert";
inline constexpr char kTiffDescription[] = "TIFF unkomprimierte Streifen";
inline constexpr char kCsvDescription[] = "CSV/TSV Originalfelder";
inline constexpr char kJsonlDescription[] = "JSONL/NDJSON lexikalisch";
inline constexpr char kLogDescription[] = "Log-Wortspalten";

// One payload region: whole PCM frames or whole pixel rows.
struct SpecialRegion {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // never 0 in a plan
    std::uint32_t bytesPerSample = 0;  // PCM 1..4, raster 1 or 2
    std::uint32_t channels = 0;        // PCM channels 1..8, raster samples per pixel 1..4
    std::uint32_t width = 0;           // raster pixels per row; PCM 0
    std::uint32_t rowStride = 0;       // raster bytes per row with padding; PCM 0
    std::uint8_t bigEndian = 0;
    std::uint8_t colour = 0;
};

inline constexpr std::uint64_t kMaxSpecialRegions = 262144;
inline constexpr std::uint32_t kMaxRowStrideBytes = 1048576;
inline constexpr std::uint32_t kCommaDelimiter = 44;
inline constexpr std::uint32_t kSemicolonDelimiter = 59;
inline constexpr std::uint32_t kTabDelimiter = 9;

struct SpecialPlan {
    SpecialFamily family = SpecialFamily::none;
    TextMode textMode = TextMode::csv;
    std::uint32_t delimiter = kCommaDelimiter;
    std::string description;      // empty when the file is not taken
    std::uint64_t fileSize = 0;   // 0 when the file is not taken
    std::vector<SpecialRegion> regions;  // sorted, disjoint; empty for text

    // Appends region when it lies inside the file and the plan holds fewer
    // than kMaxSpecialRegions (else Unsupported "Spezialparser:
    // Datenbereich/Anzahl"); a region of length 0 is dropped.
    void addRegion(const SpecialRegion& region);
};

// The plan for one source file; family none when no enabled stage takes it
// (files under 8 bytes are never opened). Refusals of the parsers end in the
// family-none plan; errors of the source reader and Cancelled pass out.
SpecialPlan analyze(const std::filesystem::path& file, std::uint64_t size, bool text, bool audio, bool raster,
                    const advanced::Tick& tick);
// The same on a source the caller opened and checked: fd (borrowed, read at
// offsets) is the file of that size; file gives only the extension.
SpecialPlan analyze(int fd, const std::filesystem::path& file, std::uint64_t size, bool text, bool audio,
                    bool raster, const advanced::Tick& tick);

namespace impl {

// The stage declines something (a file, a text window). Control flow only:
// the analysis and the text coder catch it; anywhere else it is a failure.
class Unsupported : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A text tokenizer declined a window only because it holds more lines or
// fields than one text record takes. fitBytes is the window's length up to
// the last line end that keeps both counts within their limits (0 when
// there is none). The text record coder lets this one refusal pass to the
// record writer, which then codes the window cut to fitBytes.
class TextCountRefusal : public Unsupported {
  public:
    TextCountRefusal(const std::string& message, std::uint64_t fitBytes)
        : Unsupported(message), fitBytes_(fitBytes) {}
    std::uint64_t fitBytes() const noexcept { return fitBytes_; }

  private:
    std::uint64_t fitBytes_ = 0;
};

inline constexpr char kSourceUnreadableMessage[] = "Spezialquelle nicht lesbar: ";
inline constexpr char kSourceChangedMessage[] = "Spezialquelle wurde veraendert";
inline constexpr char kReadRangeMessage[] = "Spezialparser: Bereich/Leselimit";
inline constexpr char kShortReadMessage[] = "Spezialquelle konnte nicht vollstaendig gelesen werden";

// Largest single read of the source.
inline constexpr std::uint64_t kMaxSourceReadBytes = 16777216;

// The source file, opened once (regular files only, no link as last path
// element, no wait in the open), or a descriptor its caller opened; every
// read is bounded by expectedSize.
class SpecialSource {
  public:
    // "Spezialquelle nicht lesbar: " + path when the open fails or finds no
    // regular file; "Spezialquelle wurde veraendert" when its size is not
    // expectedSize.
    SpecialSource(const std::filesystem::path& path, std::uint64_t expectedSize, advanced::Tick tick);
    // Reads fd, borrowed: the caller opened it, checked that it is the file
    // of expectedSize it means, and keeps it open while this reads.
    SpecialSource(int fd, std::uint64_t expectedSize, advanced::Tick tick);

    // Exactly length bytes at offset. Outside the expected size or above
    // kMaxSourceReadBytes: Unsupported "Spezialparser: Bereich/Leselimit";
    // a short read: "Spezialquelle konnte nicht vollstaendig gelesen werden".
    // Calls the tick first (also for length 0).
    std::vector<std::uint8_t> readBytes(std::uint64_t offset, std::uint64_t length);
    // The unsigned integer of width 1..8 bytes at offset.
    std::uint64_t readInteger(std::uint64_t offset, unsigned width, bool bigEndian);

    const std::uint64_t expectedSize;

  private:
    platform::FileDescriptor owned_;
    int fd_ = -1;
    advanced::Tick tick_;
};

// One tag of the current TIFF directory.
struct TiffTagEntry {
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t valuePosition = 0;  // directory offset + 10 + 12 x entry index
};

// What readTiffArray needs of the directory being read.
struct TiffDirectoryContext {
    const std::map<std::uint16_t, TiffTagEntry>& tags;
    std::uint64_t& valueTotal;  // values read from this file so far, all directories
    SpecialSource& source;
    bool bigEndian = false;
};

// Limits of the structure walks.
inline constexpr std::uint64_t kSampleBytes = 4096;
inline constexpr std::uint64_t kMaxChunks = 65536;
inline constexpr std::uint64_t kMaxFormatChunkBytes = 65536;
inline constexpr std::uint64_t kMaxTiffDirectories = 1024;
inline constexpr std::uint64_t kMaxTiffEntriesPerDirectory = 4096;
inline constexpr std::uint64_t kMaxTiffEntries = 65536;
inline constexpr std::uint64_t kMaxTiffTagValues = 262144;
inline constexpr std::uint64_t kMaxTiffValuesPerFile = 1048576;
inline constexpr std::uint64_t kMaxTiffRowBytes = 1048576;

// Each returns the filled plan or throws Unsupported.
SpecialPlan parseWav(SpecialSource& source);
SpecialPlan parseAiff(SpecialSource& source, bool aiffc);
SpecialPlan parseBmp(SpecialSource& source);
SpecialPlan parseTiff(SpecialSource& source, bool bigEndian);

// Sorts the plan's regions by offset; overlapping regions give Unsupported
// "Spezialparser: ueberlappende Datenbereiche", none at all "Keine passenden
// Nutzdaten".
void checkPlanRegions(SpecialPlan& plan);

// The values of one tag: {defaultValue} when absent and not required.
std::vector<std::uint64_t> readTiffArray(TiffDirectoryContext& context, std::uint16_t tag, std::uint64_t defaultValue,
                                         bool required);

}  // namespace impl
}  // namespace oxa::special

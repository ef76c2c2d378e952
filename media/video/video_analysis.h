// The video stage's planning call: decides whether a file is an AVI (with its
// "AVIX" extensions), an unfragmented MP4/MOV/3GP or an MPEG transport stream
// and lists the byte ranges the record encoder treats specially. It reads
// headers, chunk headers and sample tables only, never media payload, and
// declines a damaged or hostile file with the empty plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/video/video_region.h"
#include "platform/files.h"

namespace oxa::video {

inline constexpr std::uint64_t kMinVideoFileBytes = 16;
inline constexpr std::uint64_t kMaxVideoRegions = 2000000;
inline constexpr std::uint64_t kMaxAviChunkHeaders = 2000000;
inline constexpr std::uint32_t kMaxAviListDepth = 12;
inline constexpr std::uint64_t kMaxMp4BoxHeaders = 200000;
inline constexpr std::uint32_t kMaxMp4Tracks = 64;
// Samples, chunks and "stsc" rows per track; entries of "stts", "ctts", "stss".
inline constexpr std::uint64_t kMaxMp4TableEntries = 2000000;
inline constexpr std::uint32_t kMaxStsdEntries = 128;
inline constexpr std::uint64_t kMaxVideoReadBytes = 33554432;
inline constexpr unsigned kMaxVideoIntegerBytes = 8;
// Packets whose sync byte the transport-stream probe looks at.
inline constexpr std::uint64_t kTsProbePackets = 8;
inline constexpr std::uint32_t kTsPacketBytes = 188;
inline constexpr std::uint32_t kM2tsPacketBytes = 192;
inline constexpr std::uint8_t kTsSyncByte = 0x47;
// A visual sample entry: 8 header bytes and 78 bytes of fixed fields.
inline constexpr std::uint64_t kVisualSampleEntryBytes = 86;

// Every table limit is read into one buffer each.
static_assert(12 * kMaxMp4TableEntries <= kMaxVideoReadBytes);
static_assert(8 * kMaxMp4TableEntries <= kMaxVideoReadBytes);

inline constexpr char kContainerAvi[] = "AVI/MJPEG";
inline constexpr char kContainerMp4[] = "MP4/MOV";
inline constexpr char kContainerTs[] = "MPEG-TS";
inline constexpr char kContainerM2ts[] = "M2TS";

inline constexpr char kVideoReadChangedMessage[] =
    "Videodatei waehrend des Lesens geaendert oder nicht lesbar";
inline constexpr char kVideoOpenMessage[] = "Videodatei nicht lesbar: ";

struct VideoPlan {
    std::string container;  // empty: the file is not handled
    std::uint64_t fileSize = 0;
    std::uint64_t mediaUnits = 0;
    std::uint32_t tsPacketSize = 0;    // 188 or 192 for a transport stream
    std::vector<VideoRegion> regions;  // sorted, non-overlapping, inside the file

    bool operator==(const VideoPlan&) const = default;
};

// One MP4 box header.
struct Mp4Box {
    std::uint64_t start = 0;
    std::uint64_t size = 0;     // including the header
    std::uint64_t payload = 0;  // first byte after the 8- or 16-byte header
    std::uint32_t type = 0;     // first type character in the high byte

    std::uint64_t end() const { return start + size; }
    std::uint64_t payloadBytes() const { return start + size - payload; }
};

struct SampleEntryInfo {
    VideoRegionKind kind = VideoRegionKind::opaque;
    std::uint32_t unitSize = 0;

    bool operator==(const SampleEntryInfo&) const = default;
};

struct StscEntry {
    std::uint32_t firstChunk = 0;
    std::uint32_t samplesPerChunk = 0;
    std::uint32_t descriptionIndex = 0;
};

// The checked reader of the source. Opens a regular file only (no wait in the
// open, a link at the last element refused); anything else is the runtime
// error kVideoOpenMessage + path (escaped for the message) at once. Size and
// time are those of the opened descriptor: an opened size other than the
// caller's is the runtime error kVideoReadChangedMessage. No read goes beyond
// the size the caller gives; consecutive reads never seek.
class VideoSource {
  public:
    VideoSource(const std::filesystem::path& path, std::uint64_t size, Tick tick);
    // Reads fd, borrowed: the caller opened it, checked that it is the file
    // of this size it means, and keeps it open while this reads. opened()
    // is then left empty.
    VideoSource(int fd, std::uint64_t size, Tick tick);

    // Exactly [offset, offset + length): outside the size or at 2^63 and
    // beyond: "Videobereich ausserhalb der Datei"; a short or failed read:
    // the runtime error kVideoReadChangedMessage.
    void read(std::uint64_t offset, void* destination, std::uint64_t length);
    // Above kMaxVideoReadBytes: "Video-Headerpufferlimit".
    std::vector<std::uint8_t> readBytes(std::uint64_t offset, std::uint64_t length);
    // width 0..8 ("Video-Ganzzahlbreite" above); 0 for width 0.
    std::uint64_t readInteger(std::uint64_t offset, unsigned width, bool bigEndian);

    std::uint64_t size() const { return size_; }
    // Size and modification time of the file as it was opened.
    const platform::OpenedFileStatus& opened() const { return opened_; }
    const Tick& tick() const { return tick_; }
    // Bytes read from the file so far (measurement).
    std::uint64_t bytesRead() const { return bytesRead_; }

  private:
    platform::FileDescriptor owned_;
    int fd_ = -1;
    platform::OpenedFileStatus opened_;
    std::uint64_t size_ = 0;
    Tick tick_;
    std::uint64_t bytesRead_ = 0;
};

// The planning call. Throws only the runtime errors of VideoSource (open,
// changed file) and what tick throws; every refusal gives the empty plan.
VideoPlan analyze(const std::filesystem::path& path, std::uint64_t size, const Tick& tick);
// The same on a source the caller opened and checked: fd (borrowed, read at
// offsets) is the file of that size; path gives only the extension.
VideoPlan analyze(int fd, const std::filesystem::path& path, std::uint64_t size, const Tick& tick);

// analyze, also telling how many bytes it read from the file.
VideoPlan analyzeCounting(const std::filesystem::path& path, std::uint64_t size, const Tick& tick,
                          std::uint64_t& bytesRead);

// The parse steps; each throws Unsupported with the message of the violated rule.
VideoPlan parseAvi(VideoSource& source);
void walkAviChunks(VideoSource& source, VideoPlan& plan, std::uint64_t start, std::uint64_t end, bool inMovi,
                   std::uint32_t depth, std::uint64_t& chunkCounter);
VideoPlan parseMp4(VideoSource& source);
Mp4Box readBoxHeader(VideoSource& source, std::uint64_t start, std::uint64_t end);
std::vector<Mp4Box> readBoxList(VideoSource& source, std::uint64_t start, std::uint64_t end,
                                std::uint64_t& boxCounter);
void readSampleTables(VideoSource& source, VideoPlan& plan, const Mp4Box& stbl,
                      const std::vector<Mp4Box>& mdats, std::uint32_t track, std::uint64_t& boxCounter);
std::vector<SampleEntryInfo> classifySampleEntries(VideoSource& source, const Mp4Box& stsd,
                                                   std::uint64_t& boxCounter);
// The 188/192-byte probe of a transport stream.
VideoPlan probeTransportStream(VideoSource& source);
// Sorts the regions and refuses overlapping ones or ones outside the file.
void sortAndCheckRegions(VideoPlan& plan);

// The four type characters as a box type value ("moov" -> 0x6d6f6f76).
constexpr std::uint32_t boxType(const char (&name)[5]) {
    return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
           (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

}  // namespace oxa::video

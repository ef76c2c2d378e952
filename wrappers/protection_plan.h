// The protection plan: which byte ranges of a protected file are management
// data (headers, entry records, pack heads, metadata packs, trailers, or for
// an encrypted container its header, tags and the ciphertext of the inner
// management data), and where each lands in the mirror copy. Native archives
// are walked here from their header to their trailer without the engine's
// container code; only heads are read, payloads are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/records.h"
#include "wrappers/layer_files.h"

namespace oxa::protection {

inline constexpr std::uint64_t kMaxPlanRanges = 4000000;
inline constexpr std::uint64_t kMirrorHeadBytes = 16;
inline constexpr std::uint64_t kMirrorEntryBytes = 16;
inline constexpr std::uint64_t kDirectHeaderBytes = 72;
inline constexpr std::uint64_t kDedupHeaderBytes = 160;
inline constexpr std::uint64_t kPackHeadBytes = 41;
inline constexpr std::uint64_t kTrailerBytes = 40;
inline constexpr std::uint64_t kMinNativeArchiveBytes = 112;  // direct header + trailer
inline constexpr std::uint64_t kMinDedupArchiveBytes = 200;   // dedup header + trailer
inline constexpr std::uint32_t kMaxNativeVersion = 11;
inline constexpr std::uint32_t kMaxRecordNameBytes = 32767;
inline constexpr std::uint64_t kRecordFixedBytes = 21;  // kind, name length, size, time
inline constexpr std::uint64_t kFileDigestBytes = 32;

// True when the 8 bytes are the magic of a native archive of any version 1
// to kMaxNativeVersion: "OXA" + version character + 0D 0A 1A 0A.
bool isNativeArchiveMagic(const std::uint8_t* eightBytes) noexcept;

using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct MetadataRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t mirrorOffset = 0;
};

struct Plan {
    std::uint64_t archiveLength = 0;
    std::uint64_t originalSize = 0;
    std::uint64_t mirrorLength = 0;
    std::vector<MetadataRange> ranges;

    // Appends a range or extends the last one (ranges must come in ascending
    // order; a range that starts where the last ends is merged into it).
    void addRange(std::uint64_t offset, std::uint64_t length);
    // Mirror offsets in order, starting behind the mirror copy's range table.
    void assignMirrorOffsets();
};

// Sum that throws "Schutz: Groessenueberlauf." when it does not fit 64 bits.
std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b);

// Positions the sequential reads of `input`: "Schutz: Offset zu gross." for an
// offset of 2^63 or more.
void seekInput(layers::InputFile& input, std::uint64_t offset);

// State of the native walk: the open archive, its length, the pack size, the
// walk position and the plan being filled.
struct NativeWalk {
    layers::InputFile& input;
    std::uint64_t archiveLength;
    std::uint64_t packSize;
    std::uint64_t position;
    Plan& plan;
};

// One pack or block head at the walk position; returns its raw length.
std::uint64_t readNativePackHeader(NativeWalk& walk, std::uint64_t bytesExpected, bool wholePackIsMetadata);

Plan planForNative(const std::filesystem::path& archive, const Options& options);
Plan planForEncrypted(std::uint64_t containerLength, const ByteRanges& ranges);
ByteRanges nativeMetadataRanges(const std::filesystem::path& archive, const Options& options);

}  // namespace oxa::protection

// The packet frame of a pack of method 2: the reader (entropy decoding of every
// sub-block, then the inverse filters in order against the preceding output),
// the writer's two building blocks (one sub-block record, the whole frame) with
// the reader's limits enforced, and the pack statistics fed into Result.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/records.h"
#include "codecs/lz_dictionary.h"
#include "codecs/search/codec_ids.h"
#include "codecs/search/search_records.h"
#include "codecs/tick.h"

namespace oxa::advanced {

inline constexpr char kPacketLimitMessage[] = "Ungueltiges OXA-Paketlimit.";
inline constexpr char kFrameVersionMessage[] = "Unbekannte OXA-Frame-Version.";
inline constexpr char kSubBlockCountMessage[] = "Ungueltige OXA-Unterblockzahl.";
inline constexpr char kFrameFilterIdMessage[] = "Ungueltige Filterkennung.";
inline constexpr char kSubBlockHeadMessage[] = "Ungueltiger OXA-Unterblockkopf.";
inline constexpr char kLzCodecWithoutDictionaryMessage[] = "LZ-Teilstromcodec ohne Woerterbuchfilter.";
inline constexpr char kCodedLengthMismatchMessage[] = "OXA-Transformationslaenge stimmt nicht.";
inline constexpr char kSubBlocksShortMessage[] = "OXA-Unterbloecke decken Paket nicht ab.";
inline constexpr char kReconstructionLengthMessage[] = "OXA-Rekonstruktionslaenge.";
inline constexpr char kReconstructionIncompleteMessage[] = "OXA-Rekonstruktion unvollstaendig.";

// One sub-block after entropy decoding: bytes holds the o filter-output bytes
// that the inverse filter turns into decodedLength bytes of the pack.
struct PreparedSubBlock {
    std::uint64_t decodedLength = 0;
    std::uint8_t filter = 0;
    std::uint32_t parameter = 0;
    std::uint32_t codec = 0;
    std::vector<std::uint8_t> bytes;
};

struct PreparedDecode {
    std::uint64_t packetSize = 0;
    std::vector<PreparedSubBlock> subBlocks;
};

// Only the dictionary LZ filter reads the stream's preceding bytes.
inline bool readsWindow(const PreparedSubBlock& block) { return block.filter == kLzFilterId; }

// Checks the whole frame and entropy-decodes every sub-block. Touches only its
// arguments, so it runs on pool tasks. maxFrameVersion: the highest frame
// version the pack's container admits. Errors of the decoders and of tick pass
// through unchanged.
PreparedDecode prepareDecode(std::span<const std::uint8_t> frame, std::uint64_t packetSize, const Tick& tick,
                             unsigned maxFrameVersion);

// The frame version this system writes.
inline constexpr std::uint8_t kFrameVersionWritten = 3;
inline constexpr std::uint8_t kFrameVersionWrittenParallel32 = 4;
inline constexpr std::uint8_t frameVersionToWrite(bool ansParallel32) {
    return ansParallel32 ? kFrameVersionWrittenParallel32 : kFrameVersionWritten;
}

// Whether a sub-block with these fields passes the reader's head checks in a
// frame of the given version (the running sum of decoded lengths aside).
bool subBlockFitsReader(unsigned frameVersion, std::uint64_t decodedBytes, std::uint32_t filter,
                        std::uint32_t parameter, std::uint32_t codec, std::uint64_t codedBytes,
                        std::uint64_t storedBytes);

// Appends one sub-block record (the 15-byte head, then the stored bytes) to
// records. decodedBytes: m; codedBytes: o, the filter output length the entropy
// decoder must produce. Throws std::logic_error for fields that no frame
// version's reader accepts, so a search trial has to be judged with
// subBlockFitsReader before its record is written.
void appendSubBlockRecord(std::vector<std::uint8_t>& records, std::uint64_t decodedBytes,
                          std::uint32_t filter, std::uint32_t parameter, std::uint32_t codec,
                          std::uint64_t codedBytes, std::span<const std::uint8_t> storedBytes);

// The frame: version, sub-block count, then the records unchanged. Throws
// std::logic_error unless records holds exactly count well-formed records
// within the version's filter and codec limits.
std::vector<std::uint8_t> buildPacketFrame(std::uint8_t version, std::uint32_t count,
                                           std::span<const std::uint8_t> records);

}  // namespace oxa::advanced

namespace oxa {

// Runs the inverse filters in sub-block order and returns exactly the packet
// size in bytes. window: the stream's bytes before this pack (at most the
// last 16 MiB are used; empty for the first pack). Only the dictionary filter
// reads it: a sub-block of that filter sees the last 16 MiB of window followed
// by the output so far. statistics may be null; otherwise the frame's
// statistics are added to it, and only when the whole packet was rebuilt.
std::vector<std::uint8_t> reconstructPacket(const advanced::PreparedDecode& prepared,
                                            const std::vector<std::uint8_t>& window,
                                            const advanced::Tick& tick,
                                            advanced::SearchStatistics* statistics);

// The same rebuilt at the end of stream: the bytes stream holds on entry are
// the stream's preceding bytes (only its last 16 MiB are read), and exactly
// the packet size in bytes is appended. A failure leaves stream as it was.
// The dictionary filter reads its window straight out of stream, so neither
// the window nor the output so far is copied for it; a caller that keeps
// stream's capacity from pack to pack allocates nothing per pack.
void reconstructPacketInto(const advanced::PreparedDecode& prepared, std::vector<std::uint8_t>& stream,
                           const advanced::Tick& tick, advanced::SearchStatistics* statistics);

// Adds one frame pack's statistics to the operation's totals (sub-block count
// aside); called once for every pack of method 2 on both the write and the
// read side, so both report the same counts.
void addPackStatistics(Result& result, const advanced::SearchStatistics& statistics);

}  // namespace oxa

// The read pipeline of the pack streams of deduplicated containers: heads and
// payloads are read in archive order on the calling thread, up to four packs
// are decoded at once on the operation's pool, and the decoded packs are
// committed strictly in stream order into a work file, each checked against
// its length and SHA-256.
#pragma once

#include <cstdint>
#include <functional>

#include "base/records.h"

namespace oxa {

class Reader;
namespace detail {
class ScratchFile;
}

// Packs decoded ahead of the commit point at most.
inline constexpr unsigned kMaxPacksInFlight = 4;

// Reads packs from the reader's position until `total` raw bytes have been
// read and appends their decoded bytes to `out`. Returns the archive bytes
// consumed (heads and payloads). allowFrames admits pack method 2; the frame
// version limit follows result.containerVersion, which the caller has set.
// Counts packs in progress and result.codecUses; reports through callback.
std::uint64_t readPacks(Reader& reader, detail::ScratchFile& out, std::uint64_t total,
                        unsigned packSize, Progress& progress, const ProgressCallback& callback,
                        CancelFlag cancel, bool allowFrames, Result& result);

namespace detail {

// Test seam: called on the decoding thread as the very last step of each
// decode task (also when it ends by an exception), with the pack's raw
// length. Set it only while no readPacks runs; each call of readPacks uses the
// observer installed when it started. Empty by default.
using DecodeEndObserver = std::function<void(std::uint64_t rawLength)>;
void setDecodeEndObserver(DecodeEndObserver observer);

}  // namespace detail

}  // namespace oxa

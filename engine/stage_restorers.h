// The one seam between the deduplicated reader and the stages that rebuild
// entries of kinds 2 to 7 (format files, tensor models, video, the special
// text, PCM and raster families) from the bytes their references cover. The
// reader asks here before it makes anything, and an entry whose stage is
// missing is refused by its kind. Format files are rebuilt in memory by the
// reader itself; the streamed kinds 3 to 7 go through the table of restorers
// below, one per kind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/restore_sink.h"
#include "base/scratch_file.h"
#include "engine/entry_kind.h"

namespace oxa {

// Rebuilds one streamed entry: reads its whole record stream from
// recordStream (offset 0 to its end), hands the rebuilt bytes in file order
// to sink and calls tick from time to time. containerVersion is the
// archive's (the tensor stage admits its newer streams by it).
using StreamRestorer = std::function<void(detail::ScratchFile& recordStream, std::uint64_t originalSize,
                                          unsigned containerVersion, RestoreSink sink, RestoreTick tick)>;

// True when this program can rebuild entries of kind (kinds 0, 1 and 2
// always, kinds 3 to 7 when a restorer is there).
bool stageRestorerAvailable(EntryKind kind);

// The restorer of a streamed kind (3 to 7), or null when there is none.
const StreamRestorer* streamRestorer(EntryKind kind);

// The text that names a failed target write of a rebuilt entry, followed by
// its name: "Schreibfehler bei Formatrekonstruktion: " (kind 2),
// "LLM-Zieldatei nicht schreibbar: " (3), "Video-Zieldatei nicht schreibbar: "
// (4), "Spezial-Zieldatei nicht schreibbar: " (5 to 7).
const char* stagedWriteFailureMessage(EntryKind kind);

// The German name of a staged kind, e.g. "Tensormodell" for kind 3.
const char* entryKindLabel(EntryKind kind);

// "Eintraege der Art 3 (Tensormodell) werden von diesem Programm noch nicht
// wiederhergestellt: " + name.
std::string stageUnavailableMessage(EntryKind kind, const std::string& name);

namespace detail {
// Test seam: installs a restorer for a streamed kind (an empty function
// restores this program's).
void setStreamRestorerForTesting(EntryKind kind, StreamRestorer restorer);
}  // namespace detail

}  // namespace oxa

// The one seam between the deduplicated reader and the stages that rebuild
// entries of kinds 2 to 7 (format files, tensor models, video, the special
// text, PCM and raster families) from the bytes their references cover. No
// such stage is part of this program yet: the reader asks here before it
// makes anything, and an entry whose stage is missing is refused by its kind.
#pragma once

#include <string>

#include "engine/entry_kind.h"

namespace oxa {

// True when this program can rebuild entries of kind (kinds 0 and 1 always).
bool stageRestorerAvailable(EntryKind kind);

// The German name of a staged kind, e.g. "Tensormodell" for kind 3.
const char* entryKindLabel(EntryKind kind);

// "Eintraege der Art 3 (Tensormodell) werden von diesem Programm noch nicht
// wiederhergestellt: " + name.
std::string stageUnavailableMessage(EntryKind kind, const std::string& name);

}  // namespace oxa

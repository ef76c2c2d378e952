// Which staged entry kinds can be rebuilt, and the refusal of the others.
#include "engine/stage_restorers.h"

#include "base/message_text.h"

namespace oxa {

bool stageRestorerAvailable(EntryKind kind) {
    return kind == EntryKind::directory || kind == EntryKind::file;
}

const char* entryKindLabel(EntryKind kind) {
    switch (kind) {
        case EntryKind::directory:
            return "Verzeichnis";
        case EntryKind::file:
            return "Datei";
        case EntryKind::formatFile:
            return "Formatdatei";
        case EntryKind::tensorModel:
            return "Tensormodell";
        case EntryKind::video:
            return "Video";
        case EntryKind::specialText:
            return "Spezialtext";
        case EntryKind::specialPcm:
            return "Spezial-PCM";
        case EntryKind::specialRaster:
            return "Spezialraster";
    }
    return "unbekannt";
}

std::string stageUnavailableMessage(EntryKind kind, const std::string& name) {
    return "Eintraege der Art " + std::to_string(static_cast<unsigned>(kind)) + " (" + entryKindLabel(kind) +
           ") werden von diesem Programm noch nicht wiederhergestellt: " + escapeForMessage(name);
}

}  // namespace oxa

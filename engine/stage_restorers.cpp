// Which staged entry kinds can be rebuilt, their restorers, and the refusal
// of the others.
#include "engine/stage_restorers.h"

#include <array>
#include <utility>

#include "base/message_text.h"
#include "media/video/video_record_container.h"
#include "stages/special/special_container.h"
#include "stages/tensor/tensor_container.h"

namespace oxa {
namespace {

// The streamed kinds form one unbroken range of enum values, from tensorModel to
// kHighestEntryKind; a kind's slot in the table is its value minus this one.
constexpr std::uint8_t kFirstStreamedKind = static_cast<std::uint8_t>(EntryKind::tensorModel);
// One table slot for each kind in that range. For kinds 3 to 7 this gives 5 slots.
constexpr std::size_t kStreamedKinds = kHighestEntryKind - kFirstStreamedKind + 1;

bool isStreamed(EntryKind kind) {
    const auto k = static_cast<std::uint8_t>(kind);
    return k >= kFirstStreamedKind && k <= kHighestEntryKind;
}

// This program's restorer of each streamed kind.
StreamRestorer builtInRestorer(EntryKind kind) {
    // Every kind is listed. Directory, file and format file fall through to the empty function;
    // restorerTable never asks for them.
    switch (kind) {
        case EntryKind::tensorModel:
            // Containers 10 and 11 admit the second tensor container
            // version, 11 also the third.
            return [](detail::ScratchFile& stream, std::uint64_t size, unsigned version, RestoreSink sink,
                      RestoreTick tick) {
                // Any container version other than 10 or 11 passes false for both flags.
                llm::restore(stream, size, std::move(sink), std::move(tick), version == 10 || version == 11,
                             version == 11);
            };
        case EntryKind::video:
            return [](detail::ScratchFile& stream, std::uint64_t size, unsigned, RestoreSink sink,
                      RestoreTick tick) { video::restore(stream, size, std::move(sink), std::move(tick)); };
        case EntryKind::specialText:
        case EntryKind::specialPcm:
        case EntryKind::specialRaster: {
            // The special kinds map to families 1 to 3: specialText (5) gives 1, specialPcm 2 and
            // specialRaster 3. This matches the family + 4 mapping the special analysis uses to
            // pick the kind.
            const unsigned family = static_cast<unsigned>(kind) - 4;
            return [family](detail::ScratchFile& stream, std::uint64_t size, unsigned, RestoreSink sink,
                            RestoreTick tick) {
                special::restore(stream, size, family, std::move(sink), std::move(tick));
            };
        }
        case EntryKind::directory:
        case EntryKind::file:
        case EntryKind::formatFile:
            break;
    }
    // An empty function means there is no restorer; streamRestorer reports it as null.
    return {};
}

std::array<StreamRestorer, kStreamedKinds>& restorerTable() {
    // The table is built once, on the first call, by static-local initialization. The test seam
    // later overwrites its slots in place.
    static std::array<StreamRestorer, kStreamedKinds> table = [] {
        std::array<StreamRestorer, kStreamedKinds> built;
        for (std::size_t i = 0; i < kStreamedKinds; ++i)
            built[i] = builtInRestorer(static_cast<EntryKind>(kFirstStreamedKind + i));
        return built;
    }();
    return table;
}

}  // namespace

// The reader rebuilds kinds 0 to 2 itself, so they need no table entry.
bool stageRestorerAvailable(EntryKind kind) {
    return kind == EntryKind::directory || kind == EntryKind::file || kind == EntryKind::formatFile ||
           streamRestorer(kind) != nullptr;
}

const StreamRestorer* streamRestorer(EntryKind kind) {
    if (!isStreamed(kind)) return nullptr;
    // The isStreamed check above keeps this index inside the array.
    const StreamRestorer& restorer = restorerTable()[static_cast<std::uint8_t>(kind) - kFirstStreamedKind];
    // The pointer points into the static table, so it stays valid. Replacing that slot through the
    // test seam changes what it points to.
    return restorer ? &restorer : nullptr;
}

const char* stagedWriteFailureMessage(EntryKind kind) {
    switch (kind) {
        case EntryKind::formatFile:
            return "Schreibfehler bei Formatrekonstruktion: ";
        case EntryKind::tensorModel:
            return "LLM-Zieldatei nicht schreibbar: ";
        case EntryKind::video:
            return "Video-Zieldatei nicht schreibbar: ";
        case EntryKind::specialText:
        case EntryKind::specialPcm:
        case EntryKind::specialRaster:
            return "Spezial-Zieldatei nicht schreibbar: ";
        case EntryKind::directory:
        case EntryKind::file:
            break;
    }
    // Directory, file and any value outside the enumerators share the general unpack text.
    return "Schreibfehler beim Entpacken: ";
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
    // Only a value that matches no enumerator reaches this line.
    return "unbekannt";
}

std::string stageUnavailableMessage(EntryKind kind, const std::string& name) {
    // The kind goes in both as its number and as its label. The name is escaped for the message.
    return "Eintraege der Art " + std::to_string(static_cast<unsigned>(kind)) + " (" + entryKindLabel(kind) +
           ") werden von diesem Programm noch nicht wiederhergestellt: " + escapeForMessage(name);
}

namespace detail {
void setStreamRestorerForTesting(EntryKind kind, StreamRestorer restorer) {
    // Non-streamed kinds have no slot, so the call does nothing.
    if (!isStreamed(kind)) return;
    // Passing an empty function puts this program's built-in restorer back.
    restorerTable()[static_cast<std::uint8_t>(kind) - kFirstStreamedKind] =
        restorer ? std::move(restorer) : builtInRestorer(kind);
}
}  // namespace detail

}  // namespace oxa

// Archive name rules, path and text conversions, times, containment, the
// checks of new output paths and the free-space check.
#include "base/archive_names.h"

#include <stdexcept>
#include <system_error>

#include "base/encoding.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "base/utf8_decode.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace oxa {
namespace {

// Flags the bytes that Windows forbids in a name, every control byte below 0x20 and DEL; "/"
// passes because it separates components.
bool isUnsafeByte(uint8_t b) {
    switch (b) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
        case 0x7F:
            return true;
        default:
            return b < 0x20;
    }
}

// The part of a component before its first ".", compared with ASCII letters
// made capital.
bool isReservedDeviceName(std::string_view component) {
    const size_t dot = component.find('.');
    const std::string_view stem = component.substr(0, dot);
    // No reserved name is longer than seven characters ("CONOUT$"), so a longer stem is refused
    // without copying it.
    if (stem.size() > 7) return false;
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr const char* kReserved[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"};
    for (const char* name : kReserved)
        if (upper == name) return true;
    // Only the digits 1 to 9 count: "com1.txt" has the stem "COM1" and is reserved, while "COM0"
    // is not.
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

bool isUnsafeComponent(std::string_view component) {
    // An empty component comes from a leading, trailing or doubled "/"; "." and ".." would step
    // out of the extraction folder.
    if (component.empty() || component == "." || component == "..") return true;
    const char last = component.back();
    // Windows drops a trailing dot or space, so "a." and "a" would name the same file.
    return last == '.' || last == ' ';
}

// A failed query of a path the user gave or a path in the source tree.
[[noreturn]] void throwFilesystem(const fs::path& p, std::error_code ec) {
    throw fileSystemError(pathToUtf8(p), ec);
}

}  // namespace

bool isValidFileTimeSeconds(int64_t seconds) noexcept {
    return seconds >= kMinFileTimeSeconds && seconds <= kMaxFileTimeSeconds;
}

void validateUtf8Name(const std::string& name) {
    size_t i = 0;
    char32_t codePoint;
    while (i < name.size()) {
        switch (decodeUtf8(name, i, codePoint)) {
            case Utf8Fault::none:
                break;
            case Utf8Fault::badLead:
                throw std::runtime_error("Dateiname ist kein gueltiges UTF-8.");
            case Utf8Fault::truncated:
                throw std::runtime_error("Abgeschnittener UTF-8-Dateiname.");
            case Utf8Fault::badContinuation:
                throw std::runtime_error("Ungueltiger UTF-8-Dateiname.");
            case Utf8Fault::badCodePoint:
                throw std::runtime_error("Ungueltiger Unicode-Codepunkt.");
        }
    }
}

void validateArchivePath(const std::string& name) {
    if (name.empty() || name.size() > kMaxArchivePathBytes)
        throw std::runtime_error("Ungueltige Laenge eines Archivpfads.");
    validateUtf8Name(name);
    // Each byte is tested before the component it ends; the end of the name
    // ends the last component.
    size_t componentStart = 0;
    // The loop runs to name.size() inclusive so that the end of the name closes the last
    // component. For "a/b." the components "a" and "b." are checked, and "b." throws. Bytes are
    // checked before their component, so "a:b/.." reports the unsafe character first.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size()) {
            const uint8_t b = static_cast<uint8_t>(name[i]);
            if (isUnsafeByte(b))
                throw std::runtime_error("Unsicheres Zeichen im Archivpfad: " + escapeForMessage(name));
            if (b != '/') continue;
        }
        const std::string_view component = std::string_view(name).substr(componentStart, i - componentStart);
        if (isUnsafeComponent(component))
            throw std::runtime_error("Unsicherer relativer Archivpfad: " + escapeForMessage(name));
        if (isReservedDeviceName(component))
            throw std::runtime_error("Reservierter Windows-Dateiname: " + escapeForMessage(name));
        // The next component starts after the "/" just handled.
        componentStart = i + 1;
    }
}

std::string pathToUtf8(const fs::path& p) { return p.string(); }

fs::path pathFromUtf8(const std::string& name) { return fs::path(name); }

std::string lowerPathExtension(const fs::path& p) {
    std::string name = pathToUtf8(p.filename());
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    if (name == "." || name == "..") return {};
    // Examples: "Archiv.TAR.GZ" gives ".gz", and ".profile" gives none because its only dot is at
    // position 0.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension = name.substr(dot);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::wstring utf8ToWide(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    size_t i = 0;
    char32_t codePoint;
    while (i < text.size()) {
        if (decodeUtf8(text, i, codePoint) != Utf8Fault::none) {
            // Not UTF-8: show the bytes as Latin-1, which cannot fail.
            wide.assign(text.begin(), text.end());
            for (size_t k = 0; k < text.size(); ++k)
                wide[k] = static_cast<wchar_t>(static_cast<uint8_t>(text[k]));
            return wide;
        }
        wide.push_back(static_cast<wchar_t>(codePoint));
    }
    return wide;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) noexcept {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ca, cb;
        // A byte that fails to decode is taken alone and moved above the last Unicode code point,
        // so it can only match the same raw byte and never a decoded character.
        if (decodeUtf8(a, i, ca) != Utf8Fault::none) ca = 0x110000u + static_cast<uint8_t>(a[i++]);
        if (decodeUtf8(b, j, cb) != Utf8Fault::none) cb = 0x110000u + static_cast<uint8_t>(b[j++]);
        if (ca != cb && simpleCaseFold(ca) != simpleCaseFold(cb)) return false;
    }
    // Both texts must be used up, so a prefix does not count as equal.
    return i == a.size() && j == b.size();
}

bool isReparsePoint(const fs::path& p) {
    std::error_code ec;
    const platform::EntryKind kind = platform::entryKindNoFollow(p, ec);
    if (ec) throwFilesystem(p, ec);
    if (kind == platform::EntryKind::symbolicLink) return true;
    // A query without an error that still finds nothing is reported as unreadable attributes.
    if (kind == platform::EntryKind::missing)
        throw std::runtime_error("Dateiattribute nicht lesbar: " + escapeForMessage(pathToUtf8(p)));
    return false;
}

bool isInside(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    // Both iterators move together; running out of p's elements before root's means p is shorter
    // and so not inside.
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (pi == p.end()) return false;
        if (!equalIgnoringCase(ri->native(), pi->native())) return false;
    }
    return true;
}

int64_t fileTimeSeconds(const fs::path& p) {
    std::error_code ec;
    const int64_t seconds = platform::modificationTimeSeconds(p, ec);
    if (ec) throw std::runtime_error("Zeitstempel nicht lesbar: " + escapeForMessage(pathToUtf8(p)));
    return seconds;
}

void setFileTimeSeconds(const fs::path& p, int64_t seconds) {
    // The range is checked before the file is touched, so an invalid time never opens it.
    if (!isValidFileTimeSeconds(seconds)) throw std::runtime_error("Ungueltiger Zeitstempel.");
    std::error_code ec;
    switch (platform::setModificationTimeSeconds(p, seconds, ec)) {
        case platform::SetTimeOutcome::done:
            return;
        case platform::SetTimeOutcome::openFailed:
            throw std::runtime_error("Zeitstempel nicht setzbar: " + escapeForMessage(pathToUtf8(p)));
        case platform::SetTimeOutcome::setFailed:
            throw std::runtime_error("Zeitstempel nicht wiederherstellbar: " +
                                     escapeForMessage(pathToUtf8(p)));
    }
}

void rejectJunctionInPath(const fs::path& p) {
    fs::path prefix;
    for (const fs::path& element : p) {
        if (element.empty()) continue;  // a trailing separator adds nothing
        prefix /= element;
        std::error_code ec;
        // Missing prefixes are skipped, because the directories still to be created cannot be
        // links yet.
        const bool present = fs::exists(prefix, ec);
        if (ec) throwFilesystem(prefix, ec);
        // isReparsePoint does not follow the link, so a link is found even when its target exists.
        if (present && isReparsePoint(prefix))
            throw std::runtime_error("Zielpfad enthaelt eine Verknuepfung/Junction: " +
                                     escapeForMessage(pathToUtf8(prefix)));
    }
}

fs::path checkDestination(const fs::path& target) {
    if (target.empty()) throw std::runtime_error("Zielpfad fehlt.");
    std::error_code ec;
    fs::path p = fs::absolute(target, ec);
    if (ec) throwFilesystem(target, ec);
    // ".." and "." are resolved textually before the name and parent are checked, so "dir/new/.."
    // is taken as "dir".
    p = p.lexically_normal();

    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("Ungueltiger Zielname.");

    const fs::path parent = p.parent_path();
    const fs::file_status parentStatus = fs::status(parent, ec);
    // A missing parent is not a query failure; its empty status makes the directory test below
    // report it.
    if (ec && !platform::isMissingPathError(ec)) throwFilesystem(parent, ec);
    if (!fs::is_directory(parentStatus)) throw std::runtime_error("Zielverzeichnis existiert nicht.");

    // Links are refused before canonical() below, which would otherwise resolve them silently into
    // the returned path.
    rejectJunctionInPath(parent);

    const std::string taken = "Ziel existiert bereits. Bitte einen neuen Namen waehlen: ";
    // exists follows links, so a link to an existing file counts here, and a dangling link is
    // caught by symlink_status next.
    const bool present = fs::exists(p, ec);
    if (ec) throwFilesystem(p, ec);
    if (present) throw std::runtime_error(taken + escapeForMessage(pathToUtf8(p)));
    // A dangling link is a taken name too: creating through it would follow it.
    const fs::file_status own = fs::symlink_status(p, ec);
    if (ec && !platform::isMissingPathError(ec)) throwFilesystem(p, ec);
    if (fs::is_symlink(own)) throw std::runtime_error(taken + escapeForMessage(pathToUtf8(p)));

    fs::path canonicalParent = fs::canonical(parent, ec);
    if (ec) throwFilesystem(parent, ec);
    // The name is joined to the resolved parent without being resolved itself, since it does not
    // exist yet.
    return canonicalParent / name;
}

void requireFreeSpace(const fs::path& p, uint64_t bytes, const char* what) {
    std::error_code ec;
    const uint64_t available = platform::availableBytes(p, ec);
    if (ec) throwFilesystem(p, ec);
    // Exactly the available amount still passes; only a larger request throws.
    if (bytes > available)
        throw std::runtime_error(std::string("Nicht genug freier Platz fuer ") + what + " (" +
                                 formatByteSize(bytes) + ").");
}

}  // namespace oxa

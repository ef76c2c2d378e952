// The boundary between archive entry names (UTF-8, "/" separated) and the
// file system: the name rules, path and text conversions, modification times
// as Unix seconds, case-insensitive containment, the checks of a new output
// path, refusal of links on the way to it, and the free-space check.
// Every check is a snapshot; nothing is changed on disk by a check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace oxa {

// Longest archive name in bytes.
inline constexpr size_t kMaxArchivePathBytes = 32767;

// Range of modification times (Unix seconds) that can be set on a file and
// that the archive readers accept: 1900-01-01 to 2200-01-01 inclusive.
inline constexpr int64_t kMinFileTimeSeconds = -2208988800LL;
inline constexpr int64_t kMaxFileTimeSeconds = 7258118400LL;

// True when seconds lies in kMinFileTimeSeconds..kMaxFileTimeSeconds.
bool isValidFileTimeSeconds(int64_t seconds) noexcept;

// Returns when name is a valid archive name, else throws std::runtime_error:
// "Ungueltige Laenge eines Archivpfads.", the messages of validateUtf8Name,
// "Unsicheres Zeichen im Archivpfad: " + name,
// "Unsicherer relativer Archivpfad: " + name,
// "Reservierter Windows-Dateiname: " + name.
void validateArchivePath(const std::string& name);

// Strict UTF-8 test alone (the empty string passes). Throws
// "Dateiname ist kein gueltiges UTF-8.", "Abgeschnittener UTF-8-Dateiname.",
// "Ungueltiger UTF-8-Dateiname." or "Ungueltiger Unicode-Codepunkt.".
void validateUtf8Name(const std::string& name);

// The path as UTF-8 text. On Linux a path is already UTF-8 bytes and "\" is
// an ordinary name byte, so it is kept (validateArchivePath must see it).
std::string pathToUtf8(const std::filesystem::path& p);

// UTF-8 text as a path; separators are not changed.
std::filesystem::path pathFromUtf8(const std::string& name);

// The extension of the path's last component by the usual rule, as UTF-8
// with ASCII letters lower-cased: from its last "."; none when the name has
// no ".", its only "." is its first character, or it is "." or ".."; a ":"
// and what follows it (an alternate data stream where such names exist) is
// not part of the name.
std::string lowerPathExtension(const std::filesystem::path& p);

// UTF-8 text as a wide string for display. Never fails: strict UTF-8 is
// decoded; other input is taken byte by byte as Latin-1.
std::wstring utf8ToWide(const std::string& text);

// Simple (one-to-one) Unicode case folding of one code point; code points
// without a folding are returned unchanged.
char32_t simpleCaseFold(char32_t c) noexcept;

// Compares two UTF-8 texts code point by code point after simple case
// folding. Bytes that are not strict UTF-8 are compared as they are.
bool equalIgnoringCase(std::string_view a, std::string_view b) noexcept;

// True for a symbolic link (the Linux form of a reparse point). A query error
// other than a missing path raises fileSystemError (base/file_system_error.h)
// naming p; a missing path raises "Dateiattribute nicht lesbar: " + path.
bool isReparsePoint(const std::filesystem::path& p);

// True when root's elements are a prefix of p's elements, compared ignoring
// case; equal paths count as inside. Callers pass canonical paths.
bool isInside(const std::filesystem::path& p, const std::filesystem::path& root);

// Last-write time of a file or directory in Unix seconds (rounded down).
// Failure: "Zeitstempel nicht lesbar: " + path.
int64_t fileTimeSeconds(const std::filesystem::path& p);

// Sets the last-write time of an existing file or directory (access time is
// left alone; a link at p is not followed). Failures: "Ungueltiger
// Zeitstempel." (out of range), "Zeitstempel nicht setzbar: " + path (cannot
// open), "Zeitstempel nicht wiederherstellbar: " + path (cannot set).
void setFileTimeSeconds(const std::filesystem::path& p, int64_t seconds);

// Validates the path of a new output and returns the path to use: the
// canonical parent joined with the file name. Failures: "Zielpfad fehlt.",
// "Ungueltiger Zielname.", "Zielverzeichnis existiert nicht.", the message of
// rejectJunctionInPath, "Ziel existiert bereits. Bitte einen neuen Namen
// waehlen: " + path (also for a dangling link); a failed query names the
// path in German (fileSystemError).
std::filesystem::path checkDestination(const std::filesystem::path& target);

// Throws "Zielpfad enthaelt eine Verknuepfung/Junction: " + prefix when an
// existing prefix of p (root first, then one element more at a time) is a link.
void rejectJunctionInPath(const std::filesystem::path& p);

// Throws "Nicht genug freier Platz fuer " + what + " (" + formatByteSize(bytes)
// + ")." when the volume of p has fewer than bytes available to the caller.
// A failing query raises fileSystemError naming p.
void requireFreeSpace(const std::filesystem::path& p, uint64_t bytes, const char* what);

}  // namespace oxa

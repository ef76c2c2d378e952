// Path texts as the window shows and edits them: parent folder and name of a
// path text, joining, and the search for an output name that does not exist
// yet. On Linux '/' is the only separator ('\' is an ordinary name byte) and
// "/" is the root, its own parent with an empty name.
#pragma once

#include <QString>

namespace oxa::gui {

inline constexpr int kMaxOutputNameSuffix = 99999;

// The text before the last run of separators that follows the root; the root
// itself stays ("/a.oxa" -> "/"). A bare name gives an empty text.
QString parentPathText(const QString& path);
// The text after the last separator (empty for "/" and for "a/").
QString fileNameText(const QString& path);
// folder + '/' + name; no separator is added when the folder is empty or
// already ends in one.
QString joinPathText(const QString& folder, const QString& name);

// The first of folder/name+extension, folder/name_2+extension, ...,
// folder/name_99999+extension that does not exist. Any directory entry under
// the name makes it taken, a symbolic link too, even one whose target is
// missing. Not-found answers (also an invalid or unreachable path) make it
// free; any other failure of the query throws "Dateisystemfehler
// (Windows-Fehler " + code + "): " + the path (fileSystemError). All taken:
// std::runtime_error "Kein freier Zielname gefunden.".
QString freeOutputPath(const QString& folder, const QString& name, const QString& extension);

}  // namespace oxa::gui

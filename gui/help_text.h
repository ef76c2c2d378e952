// The fixed texts of the info page: the maker line, the web-page address and
// the built-in German help text (lines ended by CR LF).
#pragma once

#include <QString>

namespace oxa::gui {

inline const QString kProductName = QStringLiteral("Orvalis");
inline const QString kProductVersion = QStringLiteral("0.15.1");
inline const QString kMakerName = QStringLiteral("OXA-Projekt");
inline const QString kWebPageAddress = QStringLiteral("https://oxa.example.org");

// "OXA-Projekt  ·  https://oxa.example.org": footer, info page and help text.
QString makerLine();
// The help text; its first line is "ORVALIS – INFO UND HILFE", its second the
// maker line, then nine headings, each followed by an empty line.
QString helpText();

}  // namespace oxa::gui

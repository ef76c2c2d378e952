// Conversion of the engine's and the GPU probe's UTF-8 texts for display.
#pragma once

#include <QString>
#include <string_view>

namespace oxa::gui {

// Never fails: empty gives empty, valid UTF-8 is converted strictly, anything
// else is read as Latin-1 (the Linux stand-in for the ANSI code page, so every
// byte still shows). "Text konnte nicht dargestellt werden." is kept for a
// text that cannot be shown at all.
QString utf8ToWide(std::string_view utf8);

inline const QString kUndisplayableText = QStringLiteral("Text konnte nicht dargestellt werden.");

}  // namespace oxa::gui

// Strict UTF-8 decoding with a Latin-1 fall-back for display.
#include "gui/text_conversion.h"

#include <QStringDecoder>

namespace oxa::gui {

QString utf8ToWide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // ConvertInitialBom keeps a leading byte-order mark in the text as U+FEFF instead of dropping
    // it, so the shown text matches the bytes.
    QStringDecoder strict(QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = strict.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
    if (!strict.hasError()) return text;
    // Latin-1 turns each byte into one character, so nothing is lost. For example, a lone byte
    // 0xE9, which is invalid UTF-8, shows as é.
    QString fallback = QString::fromLatin1(utf8.data(), static_cast<qsizetype>(utf8.size()));
    return fallback.isEmpty() ? kUndisplayableText : fallback;
}

}  // namespace oxa::gui

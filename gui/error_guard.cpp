// Catches what a handler throws and shows it; reporting itself must not throw
// either, so a failing box is swallowed.
#include "gui/error_guard.h"

#include <exception>

#include "gui/text_conversion.h"
#include "gui/user_interaction.h"

namespace oxa::gui {
namespace {

void report(UserInteraction& interaction, QWidget* owner, const QString& title,
            const QString& text) noexcept {
    try {
        interaction.messageBox({owner, title, text, MessageIcon::error, MessageButtons::ok, false});
    } catch (...) {
        // Nothing is left to tell the user with; the window stays usable.
    }
}

}  // namespace

bool runGuarded(UserInteraction& interaction, QWidget* owner, const std::function<void()>& handler) noexcept {
    try {
        handler();
        return true;
    } catch (const std::exception& error) {
        QString text;
        try {
            text = utf8ToWide(error.what());
        } catch (...) {
            text = kUndisplayableText;
        }
        report(interaction, owner, QStringLiteral("OXA – Fehler"), text);
    } catch (...) {
        report(interaction, owner, QStringLiteral("OXA"),
               QStringLiteral("Unerwarteter Fehler in der Oberfläche."));
    }
    return false;
}

}  // namespace oxa::gui

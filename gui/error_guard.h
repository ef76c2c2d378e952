// The one guard every event handler of the window runs through: an exception
// never leaves a Qt event handler. A standard exception shows its message in a
// box titled "OXA – Fehler"; anything else shows "Unerwarteter Fehler in der
// Oberfläche." titled "OXA". The window keeps running.
#pragma once

#include <functional>

class QWidget;

namespace oxa::gui {

class UserInteraction;

// Runs the handler; true when it returned normally, false when the guard
// caught and reported an exception. The box is owned by `owner`.
bool runGuarded(UserInteraction& interaction, QWidget* owner, const std::function<void()>& handler) noexcept;

}  // namespace oxa::gui

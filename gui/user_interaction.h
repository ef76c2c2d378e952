// The one seam through which the window talks to the user outside its own
// controls: file and folder pickers, message boxes, the password dialog and
// opening a web address. The program uses QtUserInteraction; tests answer
// through a scripted implementation.
#pragma once

#include <QString>

class QFileDialog;
class QWidget;

namespace oxa::gui {

struct PasswordRequest;

enum class MessageIcon { information, warning, error, question };
enum class MessageButtons { ok, yesNo };
enum class MessageAnswer { ok, yes, no };

struct MessageBoxRequest {
    QWidget* owner = nullptr;
    QString title;
    QString text;
    MessageIcon icon = MessageIcon::information;
    MessageButtons buttons = MessageButtons::ok;
    bool defaultNo = false;  // only with yesNo: No is the default button
};

struct PathRequest {
    QWidget* owner = nullptr;
    bool pickFolder = false;
    bool saveDialog = false;
    QString title;
    QString initialPath;
};

class UserInteraction {
  public:
    virtual ~UserInteraction() = default;

    // Runs a picker; an empty result means the user cancelled. A failing
    // picker throws std::runtime_error with its German message.
    virtual QString browseForPath(const PathRequest& request) = 0;
    virtual MessageAnswer messageBox(const MessageBoxRequest& request) = 0;
    // Runs the modal password dialog; true when it ended with OK and stored a
    // password in the request.
    virtual bool runPasswordDialog(QWidget* owner, PasswordRequest& request) = 0;
    // False when the desktop could not open the address.
    virtual bool openUrl(const QString& address) = 0;
};

// Sets up a desktop picker for a request: mode, filter, start folder, preset
// name and options. A save picker never asks to overwrite, since no job ever
// replaces an existing file.
void configurePicker(QFileDialog& dialog, const PathRequest& request);

// The real dialogs of the desktop (Qt file dialogs, message boxes, the desktop
// URL handler).
class QtUserInteraction final : public UserInteraction {
  public:
    QString browseForPath(const PathRequest& request) override;
    MessageAnswer messageBox(const MessageBoxRequest& request) override;
    bool runPasswordDialog(QWidget* owner, PasswordRequest& request) override;
    bool openUrl(const QString& address) override;
};

}  // namespace oxa::gui

// The desktop's own pickers, message boxes and URL handler behind the
// UserInteraction seam.
#include "gui/user_interaction.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "gui/password_dialog.h"
#include "gui/path_text.h"

namespace oxa::gui {

void configurePicker(QFileDialog& dialog, const PathRequest& request) {
    // The start folder is the initial path itself for a folder picker and its
    // parent for a file picker; a save dialog also presets the name.
    QString startFolder;
    QString presetName;
    if (!request.initialPath.isEmpty()) {
        startFolder = request.pickFolder ? request.initialPath : parentPathText(request.initialPath);
        if (request.saveDialog) presetName = fileNameText(request.initialPath);
    }
    // A start folder that does not exist or is not a directory is dropped, so the dialog opens in
    // Qt's own default instead of failing.
    if (!startFolder.isEmpty() && !QFileInfo(startFolder).isDir()) startFolder.clear();

    dialog.setWindowTitle(request.title);
    if (request.pickFolder) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        // The filter shows only .oxa files. The default suffix adds .oxa to a name the user types
        // without one.
        dialog.setNameFilter(QStringLiteral("OXA-Archiv (*.oxa)"));
        dialog.setDefaultSuffix(QStringLiteral("oxa"));
        // Saving takes AnyFile so that a name that does not exist yet can be chosen. Opening
        // insists on an existing file.
        dialog.setFileMode(request.saveDialog ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    }
    dialog.setAcceptMode(request.saveDialog ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The program never overwrites: a job refuses an existing name, so the
    // picker must not ask whether to replace it.
    if (request.saveDialog) dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!startFolder.isEmpty()) dialog.setDirectory(startFolder);
    if (!presetName.isEmpty()) dialog.selectFile(presetName);
}

QString QtUserInteraction::browseForPath(const PathRequest& request) {
    QFileDialog dialog(request.owner, request.title);
    configurePicker(dialog, request);
    // A cancelled or closed dialog gives an empty string, which the interface treats as a cancel.
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return {};
    return chosen.front();
}

MessageAnswer QtUserInteraction::messageBox(const MessageBoxRequest& request) {
    // Information is set before the switch, so the icon stays defined even if the switch matches
    // nothing.
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (request.icon) {
        case MessageIcon::information:
            icon = QMessageBox::Information;
            break;
        case MessageIcon::warning:
            icon = QMessageBox::Warning;
            break;
        case MessageIcon::error:
            icon = QMessageBox::Critical;
            break;
        case MessageIcon::question:
            icon = QMessageBox::Question;
            break;
    }
    QMessageBox box(icon, request.title, request.text, QMessageBox::NoButton, request.owner);
    // An OK-only box answers ok however it was closed, including by Escape.
    if (request.buttons == MessageButtons::ok) {
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return MessageAnswer::ok;
    }
    // German buttons are added by hand instead of Qt's standard Yes and No.
    QPushButton* yes = box.addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Nein"), QMessageBox::NoRole);
    box.setDefaultButton(request.defaultNo ? no : yes);
    // Escape, and closing the box by its title bar, press No. So the only way to get yes is a real
    // click on Ja.
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes ? MessageAnswer::yes : MessageAnswer::no;
}

bool QtUserInteraction::runPasswordDialog(QWidget* owner, PasswordRequest& request) {
    PasswordDialog dialog(request, *this, owner);
    // A dialog that ended with OK but left no password in the request counts as not successful.
    return dialog.exec() == PasswordDialog::kOkResult && request.password != nullptr;
}

// QUrl parses the text tolerantly. A false result comes straight from the desktop handler.
bool QtUserInteraction::openUrl(const QString& address) { return QDesktopServices::openUrl(QUrl(address)); }

}  // namespace oxa::gui

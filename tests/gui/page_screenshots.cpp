// Renders each page of the main window at its default size, the archive and
// extract pages also with the details shown, and the password dialog in both
// modes, to PNG files in the folder given as the only argument. Meant for the
// offscreen platform (QT_QPA_PLATFORM=offscreen): the pictures show what the
// fonts really render.
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <cstdio>

#include "gui/main_window.h"
#include "gui/password_dialog.h"
#include "screenshot_files.h"
#include "scripted_interaction.h"

namespace {}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::optional<QDir> outputFolder =
        oxa::gui::testing::screenshotFolder(argc, argv, "orvalis_page_screenshots");
    if (!outputFolder) return 2;
    const QDir& folder = *outputFolder;

    using namespace oxa::gui;
    testing::ScriptedInteraction interaction;
    MainWindow window(interaction);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.resize(initialWindowSize(screen->availableGeometry()));
    window.show();
    QApplication::processEvents();

    bool ok = true;
    const struct {
        ControlId button;
        const char* name;
    } pages[] = {{ControlId::archivePageButton, "page-0-archive"},
                 {ControlId::extractPageButton, "page-1-extract"},
                 {ControlId::settingsPageButton, "page-2-settings"},
                 {ControlId::helpButton, "page-3-info"}};
    for (const auto& page : pages) {
        window.handleCommand(toInt(page.button));
        QApplication::processEvents();
        ok = oxa::gui::testing::saveScreenshot(window, folder, QString::fromLatin1(page.name)) && ok;
    }
    window.handleCommand(toInt(ControlId::detailsButton));
    for (int i = 0; i < 2; ++i) {
        window.handleCommand(toInt(i == 0 ? ControlId::archivePageButton : ControlId::extractPageButton));
        window.state().scrollY = 1000;  // the layout clamps it to the bottom
        window.layoutWindow();
        QApplication::processEvents();
        ok = oxa::gui::testing::saveScreenshot(
                 window, folder,
                 QString::fromLatin1(i == 0 ? "page-0-details-bottom" : "page-1-details-bottom")) &&
             ok;
    }
    for (bool createMode : {true, false}) {
        PasswordRequest request{createMode, nullptr};
        PasswordDialog dialog(request, interaction, &window);
        dialog.show();
        QApplication::processEvents();
        ok = oxa::gui::testing::saveScreenshot(
                 dialog, folder, QString::fromLatin1(createMode ? "password-create" : "password-open")) &&
             ok;
    }
    return ok ? 0 : 1;
}

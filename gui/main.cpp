// The program `orvalis`: the desktop window. One optional argument, the path
// of an archive, opens the extract page with that archive.
#include <QApplication>
#include <QScreen>

#include "gui/help_text.h"
#include "gui/main_window.h"
#include "gui/user_interaction.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(oxa::gui::kProductName);
    QApplication::setApplicationVersion(oxa::gui::kProductVersion);
    QGuiApplication::setDesktopFileName(QStringLiteral("Tolvane.Orvalis"));

    oxa::gui::QtUserInteraction interaction;
    oxa::gui::MainWindow window(interaction);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.resize(oxa::gui::initialWindowSize(screen->availableGeometry()));
    window.applyCommandLine(QApplication::arguments());
    window.layoutWindow();
    window.show();
    const int code = QApplication::exec();
    window.shutdown();
    return code;
}

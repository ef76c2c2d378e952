// The program `orvalis`: the desktop window with its jobs over the real
// engine and the GPU probe. One optional argument, the path of an archive,
// opens the extract page with that archive.
#include <QApplication>
#include <QScreen>
#include <exception>

#include "gui/gpu_probe.h"
#include "gui/help_text.h"
#include "gui/job_engine.h"
#include "gui/job_start.h"
#include "gui/main_window.h"
#include "gui/qt_translations.h"
#include "gui/text_conversion.h"
#include "gui/user_interaction.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(oxa::gui::kProductName);
    QApplication::setApplicationVersion(oxa::gui::kProductVersion);
    QGuiApplication::setDesktopFileName(QStringLiteral("Tolvane.Orvalis"));
    // Before any widget exists, so every Qt text is German from the start.
    oxa::gui::installQtGermanTexts(application);

    // The engine outlives the window (whose shutdown joins the job worker),
    // the window outlives the job controller.
    oxa::gui::PublicEngine engine;
    oxa::gui::QtUserInteraction interaction;
    oxa::gui::MainWindow window(interaction);
    oxa::gui::JobController jobs(window, engine);
    jobs.install();
    try {
        oxa::gui::startGpuProbe(window.state());
    } catch (const std::exception& error) {
        // Without the probe thread the window is not made.
        interaction.messageBox({nullptr, QStringLiteral("OXA – Fehler"), oxa::gui::utf8ToWide(error.what()),
                                oxa::gui::MessageIcon::error, oxa::gui::MessageButtons::ok, false});
        return 1;
    }
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.resize(oxa::gui::initialWindowSize(screen->availableGeometry()));
    window.applyCommandLine(QApplication::arguments());
    window.layoutWindow();
    window.show();
    const int code = QApplication::exec();
    window.shutdown();
    return code;
}

// The program's run: the order in which the mask, the application, the
// window, its threads and the event loop are set up and taken down.
#include "gui/window_program.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <optional>

#include "gui/gpu_probe.h"
#include "gui/help_text.h"
#include "gui/job_start.h"
#include "gui/main_window.h"
#include "gui/qt_translations.h"
#include "gui/quit_signals.h"
#include "gui/text_conversion.h"

namespace oxa::gui {

int runWindowProgram(int argc, char** argv, const WindowProgramHooks& hooks) {
    // Before QApplication and before any thread: every thread inherits the
    // mask, so no thread of Qt's, the job's or the GPU probe's (whose OpenCL
    // runtime installs handlers of its own) can be handed a quit signal.
    sigset_t quitSignals;
    try {
        quitSignals = blockQuitSignals();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(kProductName);
    QApplication::setApplicationVersion(kProductVersion);
    QGuiApplication::setDesktopFileName(QStringLiteral("Tolvane.Orvalis"));
    // Before any widget exists, so every Qt text is German from the start.
    installQtGermanTexts(application);

    // The engine outlives the window (whose shutdown joins the job worker),
    // the window outlives the job controller.
    PublicEngine publicEngine;
    const std::unique_ptr<JobEngine> wrappedEngine =
        hooks.wrapEngine ? hooks.wrapEngine(publicEngine) : nullptr;
    JobEngine& engine = wrappedEngine ? *wrappedEngine : publicEngine;
    QtUserInteraction desktop;
    const std::unique_ptr<UserInteraction> wrappedInteraction =
        hooks.wrapInteraction ? hooks.wrapInteraction(desktop) : nullptr;
    UserInteraction& interaction = wrappedInteraction ? *wrappedInteraction : desktop;
    MainWindow window(interaction);
    JobController jobs(window, engine);
    jobs.install();
    try {
        startGpuProbe(window.state());
    } catch (const std::exception& error) {
        // Without the probe thread the window is not made.
        interaction.messageBox({nullptr, QStringLiteral("OXA – Fehler"), utf8ToWide(error.what()),
                                MessageIcon::error, MessageButtons::ok, false});
        return 1;
    }
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.resize(initialWindowSize(screen->availableGeometry()));
    window.applyCommandLine(QApplication::arguments());
    window.layoutWindow();
    window.show();
    // Blocked, the quit signals would otherwise go unanswered; the program
    // does not run without the thread that takes them.
    std::optional<QuitSignalRelay> relay;
    try {
        relay.emplace(window, quitSignals);
    } catch (const std::exception& error) {
        interaction.messageBox({nullptr, QStringLiteral("OXA – Fehler"), utf8ToWide(error.what()),
                                MessageIcon::error, MessageButtons::ok, false});
        window.shutdown();
        return 1;
    }
    if (hooks.started) QTimer::singleShot(0, &window, [&window, &hooks] { hooks.started(window); });
    const int code = QApplication::exec();
    window.shutdown();
    return code;
}

}  // namespace oxa::gui

// The program `orvalis`: the desktop window with its jobs over the real
// engine and the GPU probe. One optional argument, the path of an archive,
// opens the extract page with that archive. SIGTERM, SIGHUP, SIGINT and
// SIGQUIT cancel a running job and quit once it has cleaned up, with status
// 128 + signal.
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <optional>

#include "gui/gpu_probe.h"
#include "gui/help_text.h"
#include "gui/job_engine.h"
#include "gui/job_start.h"
#include "gui/main_window.h"
#include "gui/qt_translations.h"
#include "gui/quit_signals.h"
#include "gui/test_hook.h"
#include "gui/text_conversion.h"
#include "gui/user_interaction.h"

int main(int argc, char** argv) {
    // Before QApplication and before any thread: every thread inherits the
    // mask, so no thread of Qt's, the job's or the GPU probe's (whose OpenCL
    // runtime installs handlers of its own) can be handed a quit signal.
    sigset_t quitSignals;
    try {
        quitSignals = oxa::gui::blockQuitSignals();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(oxa::gui::kProductName);
    QApplication::setApplicationVersion(oxa::gui::kProductVersion);
    QGuiApplication::setDesktopFileName(QStringLiteral("Tolvane.Orvalis"));
    // Before any widget exists, so every Qt text is German from the start.
    oxa::gui::installQtGermanTexts(application);

    // The tests' hook (gui/test_hook.h): only they set its variable.
    std::optional<oxa::gui::TestJob> testJob;
    try {
        testJob = oxa::gui::testJobFromEnvironment();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }

    // The engine outlives the window (whose shutdown joins the job worker),
    // the window outlives the job controller.
    oxa::gui::PublicEngine publicEngine;
    std::optional<oxa::gui::CancelIgnoringEngine> cancelIgnoringEngine;
    oxa::gui::JobEngine& engine = testJob && testJob->ignoreCancel
                                      ? static_cast<oxa::gui::JobEngine&>(cancelIgnoringEngine.emplace(publicEngine))
                                      : publicEngine;
    oxa::gui::QtUserInteraction desktop;
    std::optional<oxa::gui::TestJobInteraction> testInteraction;
    oxa::gui::UserInteraction& interaction =
        testJob ? static_cast<oxa::gui::UserInteraction&>(testInteraction.emplace(desktop, *testJob)) : desktop;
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
    // Blocked, the quit signals would otherwise go unanswered; the program
    // does not run without the thread that takes them.
    std::optional<oxa::gui::QuitSignalRelay> relay;
    try {
        relay.emplace(window, quitSignals);
    } catch (const std::exception& error) {
        interaction.messageBox({nullptr, QStringLiteral("OXA – Fehler"), oxa::gui::utf8ToWide(error.what()),
                                oxa::gui::MessageIcon::error, oxa::gui::MessageButtons::ok, false});
        window.shutdown();
        return 1;
    }
    if (testJob) QTimer::singleShot(0, &window, [&window, &testJob] { oxa::gui::startTestJob(window, *testJob); });
    const int code = QApplication::exec();
    window.shutdown();
    return code;
}

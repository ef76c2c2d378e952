// The window as the program `orvalis` sets it up (the quit signals blocked
// first, the real engine, the GPU probe, the signal relay right before the
// event loop), with scripted dialogs in place of the desktop's, for the tests
// that stop it with a signal. "idle" only waits; "compress SOURCE ARCHIVE"
// fills the source and archive fields and presses the start control as a user
// would; with "--encrypted" the confidential-work question is answered Yes and
// the password dialog gives a password; with "--ask-close" the window is then
// asked to close, and the real question box asks whether to cancel. Lines on
// stdout mark the steps ("bereit", "gestartet", "Frage offen", then the
// question's answer: "Antwort: ja" or "Antwort: nein"); the exit status is
// the event loop's, 3 when the job did not start.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "gui/control_ids.h"
#include "gui/gpu_probe.h"
#include "gui/job_engine.h"
#include "gui/job_start.h"
#include "gui/main_window.h"
#include "gui/qt_translations.h"
#include "gui/quit_signals.h"
#include "gui/user_interaction.h"
#include "scripted_interaction.h"
#include "wrappers/password.h"

namespace {

using oxa::gui::ControlId;

constexpr int kJobNotStarted = 3;
constexpr char kPassword[] = "Abmelden-waehrend-des-Packens";

void mark(const char* step) {
    std::fputs(step, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Script {
    bool compress = false;
    QString source;
    QString archive;
    bool encrypted = false;
    bool askClose = false;
};

std::optional<Script> readScript(int argc, char** argv) {
    Script script;
    if (argc >= 2 && std::strcmp(argv[1], "idle") == 0)
        return argc == 2 ? std::optional(script) : std::nullopt;
    if (argc < 4 || std::strcmp(argv[1], "compress") != 0) return std::nullopt;
    script.compress = true;
    script.source = QString::fromLocal8Bit(argv[2]);
    script.archive = QString::fromLocal8Bit(argv[3]);
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--encrypted") == 0)
            script.encrypted = true;
        else if (std::strcmp(argv[i], "--ask-close") == 0)
            script.askClose = true;
        else
            return std::nullopt;
    }
    return script;
}

// The start as a user makes it; ends the program when no job runs afterwards.
void startCompress(oxa::gui::MainWindow& window, oxa::gui::testing::ScriptedInteraction& ui,
                   const Script& script) {
    window.setControlText(ControlId::sourceEdit, script.source);
    window.setControlText(ControlId::archiveEdit, script.archive);
    window.controlAs<QCheckBox>(ControlId::encryptCheck)->setChecked(script.encrypted);
    window.controlAs<QAbstractButton>(ControlId::createButton)->click();
    if (!window.state().running) {
        for (const oxa::gui::MessageBoxRequest& box : ui.boxes)
            std::fprintf(stderr, "%s: %s\n", qPrintable(box.title), qPrintable(box.text));
        QCoreApplication::exit(kJobNotStarted);
        return;
    }
    mark("gestartet");
    if (script.askClose) QTimer::singleShot(0, &window, [&window] { window.close(); });
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t quitSignals;
    try {
        quitSignals = oxa::gui::blockQuitSignals();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    const std::optional<Script> script = readScript(argc, argv);
    if (!script) {
        std::fprintf(stderr,
                     "Aufruf: orvalis_quit_signal_child idle | compress QUELLE ARCHIV [--encrypted] "
                     "[--ask-close]\n");
        return 2;
    }
    QApplication application(argc, argv);
    oxa::gui::installQtGermanTexts(application);

    oxa::gui::PublicEngine engine;
    oxa::gui::QtUserInteraction desktop;
    oxa::gui::testing::ScriptedInteraction ui;
    oxa::gui::MainWindow window(ui);
    oxa::gui::JobController jobs(window, engine);
    jobs.install();
    // No learning profile is saved in the user's data folder.
    jobs.setLocalDataFolderSource([] { return QString(); });
    if (script->encrypted) {
        ui.answerBox(oxa::gui::MessageAnswer::yes);  // "Vertrauliche Arbeitsdaten"
        ui.passwordAnswers.push_back([](oxa::gui::PasswordRequest& request) {
            request.password = std::make_shared<oxa::encryption::Password>(
                reinterpret_cast<const std::uint8_t*>(kPassword), std::strlen(kPassword));
            return true;
        });
    }
    if (script->askClose) {
        ui.boxAnswers.push_back([&desktop](const oxa::gui::MessageBoxRequest& request) {
            mark("Frage offen");
            const oxa::gui::MessageAnswer answer = desktop.messageBox(request);
            mark(answer == oxa::gui::MessageAnswer::yes ? "Antwort: ja" : "Antwort: nein");
            return answer;
        });
    }
    try {
        oxa::gui::startGpuProbe(window.state());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    window.layoutWindow();
    window.show();
    const oxa::gui::QuitSignalRelay relay(window, quitSignals);
    QTimer::singleShot(0, &window, [&] {
        mark("bereit");
        if (script->compress) startCompress(window, ui, *script);
    });
    const int code = QApplication::exec();
    window.shutdown();
    return code;
}

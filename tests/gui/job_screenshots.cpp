// Renders the job pages of the main window to PNG files in the folder given
// as the only argument: the archive page during a running compression (a
// fake engine holds the job at a realistic report) and after a finished
// direct-mode compression of a small tree by the real engine, each also with
// the details shown. Meant for the offscreen platform
// (QT_QPA_PLATFORM=offscreen), so a person can look at the real pixels.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fake_engine.h"
#include "gui/job_engine.h"
#include "gui/job_start.h"
#include "gui/main_window.h"
#include "screenshot_files.h"
#include "scripted_interaction.h"

namespace {

using namespace oxa::gui;
using Id = ControlId;

// The window size of every shot.
constexpr QSize kShotSize(980, 880);

// Processes events for up to 60 s while the job runs; it returns false when the job is still
// running at the limit.
bool waitIdle(MainWindow& window) {
    QElapsedTimer timer;
    timer.start();
    while (window.state().running && timer.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return !window.state().running;
}

// Both with the details hidden and, scrolled to the bottom, shown.
bool saveBoth(MainWindow& window, const QDir& folder, const QString& name) {
    // The second save is tried even when the first failed, because ok is only combined after the
    // call.
    bool ok = oxa::gui::testing::saveScreenshot(window, folder, name);
    // The first command shows the details and the one further down hides them again, so the window
    // leaves this function as it entered it.
    window.handleCommand(toInt(Id::detailsButton));
    window.state().scrollY = 1000;  // the layout clamps it to the bottom
    window.layoutWindow();
    ok = oxa::gui::testing::saveScreenshot(window, folder, name + QStringLiteral("-details")) && ok;
    window.handleCommand(toInt(Id::detailsButton));
    window.state().scrollY = 0;
    window.layoutWindow();
    return ok;
}

// The fake engine publishes one full report and then blocks on the gate, so the shot shows a job
// in the middle of its work.
bool runningJob(const QDir& folder, const QTemporaryDir& work) {
    testing::FakeEngine engine;
    testing::Gate gate;
    engine.behaviour = [&gate](const testing::EngineCall&, const oxa::ProgressCallback& callback,
                               oxa::CancelFlag cancel) {
        oxa::Progress p;
        p.stage = static_cast<std::int32_t>(oxa::ProgressStage::compress);
        p.detail = "Paket 37 von 120";
        p.item = "/home/nutzer/Projekte/Fotos 2026/Urlaub/IMG_4711.jpg";
        p.resourceText = "RAM-Reserve 6,00 GiB · Cache 64,00 MiB · Index 256,00 MiB · 8 CPU-Worker";
        p.gpuText = "GPU: Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU";
        p.total = 1'250'000'000;
        p.done = 463'125'000;
        p.originalBytes = 463'125'000;
        p.archiveBytes = 171'900'000;
        p.filesDone = 1834;
        p.fileCount = 4960;
        p.dedupValid = true;
        p.references = 2210;
        p.uniqueChunks = 1977;
        p.uniqueBytes = 402'000'000;
        p.reusedBytes = 61'125'000;
        callback(p);
        // wait returns false on a cancel, which ends the job like a cancelled operation.
        if (!gate.wait(cancel)) throw oxa::Cancelled();
        return oxa::Result();
    };
    testing::ScriptedInteraction ui;
    MainWindow window(ui);
    JobController controller(window, engine);
    controller.install();
    // With the timer stopped only the explicit refreshTick below draws the snapshot, so the shot
    // does not depend on timer timing.
    window.refreshTimer().stop();
    window.resize(kShotSize);
    window.show();
    window.setControlText(Id::sourceEdit, QStringLiteral("/home/nutzer/Projekte/Fotos 2026"));
    window.setControlText(Id::archiveEdit, work.path() + QStringLiteral("/Fotos 2026.oxa"));
    window.controlAs<QAbstractButton>(Id::createButton)->click();
    QElapsedTimer timer;
    timer.start();
    // Waits, bounded by the test limit, until the worker has copied the report into the snapshot;
    // a non-zero done marks that it arrived.
    while (timer.elapsed() < oxa::test::kWaitLimitMs) {
        {
            std::lock_guard lock(window.state().stateMutex);
            if (window.state().snapshot.done != 0) break;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    window.refreshTick();  // renders the snapshot as the 100 ms timer does
    const bool ok = saveBoth(window, folder, QStringLiteral("job-running"));
    // Releases the engine so the job ends and its thread is done before the window and engine go
    // out of scope.
    gate.open();
    return waitIdle(window) && ok;
}

// Builds a small real tree, one text file of 3000 lines and a CSV file, for the real engine to
// compress.
bool finishedJob(const QDir& folder, const QTemporaryDir& work) {
    namespace fs = std::filesystem;
    const fs::path source = fs::path(work.path().toStdString()) / "Bericht";
    fs::create_directories(source / "Kapitel");
    {
        std::ofstream text(source / "Kapitel" / "eins.txt");
        for (int i = 0; i < 3000; ++i) text << "Absatz " << i << ": Messwerte, Tabellen und Beobachtungen.\n";
        std::ofstream(source / "inhalt.csv") << "name;wert\nalpha;1\nbeta;2\n";
    }
    PublicEngine engine;
    testing::ScriptedInteraction ui;
    MainWindow window(ui);
    JobController controller(window, engine);
    controller.install();
    window.resize(kShotSize);
    window.show();
    // Index 2 of the method box is the direct mode.
    window.controlAs<QComboBox>(Id::methodCombo)->setCurrentIndex(2);  // direct
    window.setControlText(Id::sourceEdit, QString::fromStdString(source.native()));
    window.setControlText(Id::archiveEdit, work.path() + QStringLiteral("/Bericht"));
    window.controlAs<QAbstractButton>(Id::createButton)->click();
    // A job that ended without success is reported with the path label's text, which then carries
    // the job's message.
    if (!waitIdle(window) || !window.state().done) {
        std::fprintf(stderr, "the compression did not succeed: %s\n",
                     qPrintable(window.controlText(Id::pathLabel)));
        return false;
    }
    return saveBoth(window, folder, QStringLiteral("job-finished"));
}

}  // namespace

// Exit code 2 when no output folder was given, 1 when the work folder cannot be made or either
// page failed, else 0.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::optional<QDir> outputFolder =
        oxa::gui::testing::screenshotFolder(argc, argv, "orvalis_job_screenshots");
    if (!outputFolder) return 2;
    const QDir& folder = *outputFolder;
    QTemporaryDir work;
    if (!work.isValid()) return 1;
    bool ok = runningJob(folder, work);
    // The finished page is rendered even when the running page failed, so one run yields as many
    // files as it can.
    ok = finishedJob(folder, work) && ok;
    return ok ? 0 : 1;
}

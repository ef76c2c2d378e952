// A shown main window with the job start installed over an engine and a
// scripted interaction seam, plus helpers that set controls, click buttons
// through the window's guard (as a user's click does) and wait for the end of
// a job. The refresh timer is stopped; tests tick by hand.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_engine.h"
#include "gui/job_engine.h"
#include "gui/job_start.h"
#include "gui/main_window.h"
#include "scripted_interaction.h"

namespace oxa::gui::testing {

template <class Engine>
struct BasicJobFixture {
    Engine engine;
    ScriptedInteraction ui;
    MainWindow window{ui};
    JobController controller{window, engine};
    QTemporaryDir dir;

    BasicJobFixture() {
        window.refreshTimer().stop();
        controller.install();
        controller.setLocalDataFolderSource([] { return QStringLiteral("/daten/home"); });
        window.resize(860, 620);
        window.show();
        QCoreApplication::processEvents();
    }
    ~BasicJobFixture() { waitIdle(); }

    // A path inside the fixture's temporary folder.
    QString path(const QString& name) const { return dir.path() + u'/' + name; }
    std::filesystem::path fsPath(const QString& name) const {
        return std::filesystem::path(path(name).toStdString());
    }
    QString makeFolder(const QString& name) const {
        std::filesystem::create_directories(fsPath(name));
        return path(name);
    }
    QString makeFile(const QString& name, const std::string& bytes = "x") const {
        std::ofstream(fsPath(name), std::ios::binary) << bytes;
        return path(name);
    }

    void setText(ControlId id, const QString& text) { window.setControlText(id, text); }
    void setChecked(ControlId id, bool on) { window.controlAs<QCheckBox>(id)->setChecked(on); }
    void select(ControlId id, int index) { window.controlAs<QComboBox>(id)->setCurrentIndex(index); }
    // A click as the user makes it: through the button, so the window's guard
    // turns a failed check into its box.
    void click(ControlId id) { window.controlAs<QAbstractButton>(id)->click(); }
    void start(Job job) {
        const ControlId buttons[] = {ControlId::createButton, ControlId::extractButton,
                                     ControlId::verifyButton, ControlId::repairButton,
                                     ControlId::protectButton};
        click(buttons[static_cast<int>(job)]);
    }
    // Waits until the worker has ended and finishJob has run.
    bool waitIdle(int timeoutMs = oxa::test::kWaitLimitMs) {
        QElapsedTimer timer;
        timer.start();
        while (window.state().running && timer.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QTest::qSleep(1);
        }
        return !window.state().running;
    }
};

// Over the fake engine (most job tests) and over the real operations.
using JobFixture = BasicJobFixture<FakeEngine>;
using EngineJobFixture = BasicJobFixture<PublicEngine>;

}  // namespace oxa::gui::testing

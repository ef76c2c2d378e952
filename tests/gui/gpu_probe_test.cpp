// QTest cases of the GPU probe (QT_QPA_PLATFORM=offscreen).
#include "gpu_probe_test.h"

#include <QTest>
#include <cstdlib>
#include <stdexcept>

#include "gui/gpu_probe.h"
#include "gui/help_text.h"
#include "gui/text_conversion.h"
#include "job_fixture.h"

namespace oxa::gui::testing {
namespace {

using Id = ControlId;

// A fixed probe result with a status text and two adapters, so the tests can compare what probeGpu
// hands over with statusText and adapterReport of the same value instead of spelling out every
// line; the second adapter differs from the first in every field, including the flag in the last
// place.
oxa::gpu::GpuStatus twoAdapters() {
    oxa::gpu::GpuStatus status;
    status.statusText = "Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU";
    status.adapters.push_back({"Testkarte", 0x10DE, 1, 1ull << 30, 2ull << 30, false});
    status.adapters.push_back({"Software-Rasterizer", 0x1414, 2, 0, 1ull << 30, true});
    return status;
}

// Counts non-overlapping occurrences of part, so the tests can check that the hardware heading was
// added to the info text exactly once however often the window refreshes.
int occurrences(const QString& text, const QString& part) { return static_cast<int>(text.count(part)); }

// The expected info text is built from pieces joined with "\r\n", but the control's text is
// compared with LF line ends, so each CRLF is turned into a single LF before the comparison.
QString lf(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

}  // namespace

void GpuProbeTest::probeHandsOverLineAndReportThenReady() {
    GuiState state;
    int queries = 0;
    // The counter proves that probeGpu calls the query exactly once and does not retry or ask
    // again while building the line and the report.
    probeGpu(state, [&queries] {
        ++queries;
        return twoAdapters();
    });
    QCOMPARE(queries, 1);
    QVERIFY(state.gpuReady.load());
    std::lock_guard lock(state.stateMutex);
    // With no device name in the status the line is "GPU: " followed by the status text, as the
    // next comparison spells out for this value.
    QCOMPARE(state.gpuLine, oxa::gpu::statusText(twoAdapters()));
    QCOMPARE(state.gpuLine,
             std::string("GPU: Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU"));
    QCOMPARE(state.gpuReport, oxa::gpu::adapterReport(twoAdapters()));
    // The report must name the first adapter in the form the assertion expects, not only carry its
    // raw name.
    QVERIFY(state.gpuReport.find("NVIDIA: Testkarte") != std::string::npos);
}

void GpuProbeTest::failingProbeNamesTheFailure() {
    GuiState state;
    // A query that throws still ends with gpuReady set, so the window never waits forever; the
    // line names the exception's message after a fixed prefix and the report stays empty.
    probeGpu(state, []() -> oxa::gpu::GpuStatus { throw std::runtime_error("Geraeteliste nicht lesbar"); });
    QVERIFY(state.gpuReady.load());
    std::lock_guard lock(state.stateMutex);
    QCOMPARE(state.gpuLine, std::string("GPU-Startpruefung nicht moeglich; CPU: Geraeteliste nicht lesbar"));
    QVERIFY(state.gpuReport.empty());
}

void GpuProbeTest::windowShowsTheProbeOnceOnTheInfoPage() {
    JobFixture f;
    GuiState& state = f.window.state();
    // Unlike the other tests this runs the real probe, so the asserted texts are computed from
    // whatever processGpuStatus reports on this machine.
    startGpuProbe(state);  // the process-wide session of this build
    QTRY_VERIFY_WITH_TIMEOUT(state.gpuReady.load(), oxa::test::kWaitLimitMs);
    // Joining only after ready is seen means the probe thread has already done its last step, so
    // the join returns at once and the status read next is final.
    state.gpuThread.join();
    const oxa::gpu::GpuStatus status = processGpuStatus();
    // Before the first refreshTick the label still shows the placeholder: the probe only stores
    // its result in the state and the window picks it up on a tick.
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel),
             QStringLiteral("GPU-Startprüfung: NVIDIA, Modell und VRAM werden ermittelt …"));
    f.window.refreshTick();
    // The line is the session's own: its device with the VRAM when one was
    // admitted, else its reason for running on the CPU.
    const QString line = f.window.controlText(Id::gpuStatusLabel);
    QCOMPARE(line, utf8ToWide(oxa::gpu::statusText(status)));
    // Two shapes of line: without an admitted device it is the prefix and the status text; with
    // one it starts with the name, the formatted VRAM and the status text, followed by a CRLF and
    // further lines.
    if (status.deviceName.empty()) {
        QCOMPARE(line, QStringLiteral("GPU: ") + utf8ToWide(status.statusText));
    } else {
        QVERIFY2(line.startsWith(utf8ToWide(status.deviceName + " | VRAM " + oxa::gpu::formatGiB(status.vram) +
                                            " | " + status.statusText + "\r\n")),
                 qPrintable(line));
    }
    // The run that admits the OpenCL CPU device must really have one.
    if (std::getenv("OXA_GUI_EXPECT_GPU_DEVICE")) QVERIFY2(status.deviceCreated, status.statusText.c_str());
    // The info page is the help text, then the hardware heading, then the adapter report, all with
    // LF line ends after lf().
    const QString expected = lf(helpText() + QStringLiteral("\r\nAKTUELLE GRAFIKHARDWARE\r\n") +
                                utf8ToWide(oxa::gpu::adapterReport(status)));
    QCOMPARE(f.window.controlText(Id::infoText), expected);
    // Further ticks and page switches do not append it again.
    for (int i = 0; i < 5; ++i) f.window.refreshTick();
    f.click(Id::helpButton);
    f.click(Id::archivePageButton);
    f.click(Id::helpButton);
    QCOMPARE(occurrences(f.window.controlText(Id::infoText), QStringLiteral("AKTUELLE GRAFIKHARDWARE")), 1);
    QCOMPARE(f.window.controlText(Id::infoText), expected);
}

// A job that has already put its own GPU text into the snapshot keeps that text on the label even
// when the probe finishes later.
void GpuProbeTest::jobStartedEarlyKeepsItsOwnGpuText() {
    JobFixture f;
    Gate gate;
    f.engine.behaviour = [&gate](const EngineCall&, const oxa::ProgressCallback& callback, oxa::CancelFlag) {
        oxa::Progress p;
        p.stage = 0;
        p.gpuText = "GPU des Auftrags";
        callback(p);
        // The job stays inside the engine until the gate opens, so the probe below finishes while
        // it is running.
        gate.wait(nullptr);
        return oxa::Result();  // no GPU text in the result: the report's stays
    };
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("a.oxa"));
    f.start(Job::compress);
    // Polls the snapshot under the state mutex until the job's report has been published by the
    // worker thread.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::lock_guard lock(f.window.state().stateMutex);
            return f.window.state().snapshot.gpuText == "GPU des Auftrags";
        }(),
        oxa::test::kWaitLimitMs);
    f.window.refreshTick();
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU des Auftrags"));

    // The probe finishes while the job runs.
    GuiState& state = f.window.state();
    // startGpuProbe with an injected query, so the report is the known two-adapter one.
    startGpuProbe(state, twoAdapters);
    // Ready is its last step: the join below returns at once.
    QTRY_VERIFY_WITH_TIMEOUT(state.gpuReady.load(), oxa::test::kWaitLimitMs);
    state.gpuThread.join();
    f.window.refreshTick();
    // The probe's result arrived during the job, yet the label keeps the job's line while the
    // report still reaches the info page once.
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU des Auftrags"));
    QCOMPARE(occurrences(f.window.controlText(Id::infoText), QStringLiteral("AKTUELLE GRAFIKHARDWARE")), 1);
    QVERIFY(f.window.controlText(Id::infoText).contains(QStringLiteral("NVIDIA: Testkarte")));

    gate.open();
    QVERIFY(f.waitIdle());
    // After the job ends the label still shows the job's text, since the result carries no GPU
    // text of its own.
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU des Auftrags"));
    f.window.refreshTick();  // idle now; the probe's line was taken once and is not shown late
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU des Auftrags"));
}

}  // namespace oxa::gui::testing

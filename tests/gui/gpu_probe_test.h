// QTest cases of the GPU probe: the texts it hands over, its failure line,
// and the pick-up by the window (once, on the info page; a running job keeps
// its own GPU line) with the process-wide session of this build.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

class GpuProbeTest : public QObject {
    Q_OBJECT
  private slots:
    void probeHandsOverLineAndReportThenReady();
    void failingProbeNamesTheFailure();
    void windowShowsTheProbeOnceOnTheInfoPage();
    void jobStartedEarlyKeepsItsOwnGpuText();
};

}  // namespace oxa::gui::testing

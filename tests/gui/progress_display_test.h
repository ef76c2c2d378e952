// QTest cases of the progress and result display: number texts, stage
// labels, the rendering of snapshots, the outcome of a success, and cancelled
// and failed jobs run through the window over a fake engine.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

class ProgressDisplayTest : public QObject {
    Q_OBJECT
  private slots:
    void formatDecimalAndRatio();
    void stageLabels();
    void showProgressRendersEverySnapshotField();
    void provisionalFactorAfterTheFirstPackIsNearTheFinal();
    void successShowsTheResultSummary();
    void failureAndCancelTextsFromTheSharedState();
    void refreshTickRendersTheRunningJob();
    void cancelledJobEndsWithInputsEnabled();
    void failedJobShowsItsMessageInPathLineAndBox();
};

}  // namespace oxa::gui::testing

// QTest cases of the job worker: the throttled progress callback with an
// injectable clock, its final-report rule under several reporting threads,
// and runJob's choice of operation and its one stored outcome.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

class JobRunnerTest : public QObject {
    Q_OBJECT
  private slots:
    void publishKeepsFirstThenOnePerIntervalAndEveryFinal();
    void reportsWithinTheIntervalLeaveFirstAndFinal();
    void lateReportsFromOtherThreadsKeepTheFinalSnapshot();
    void runJobCallsTheOperationOfItsJob();
    void runJobStoresExactlyOneOutcome();
};

}  // namespace oxa::gui::testing

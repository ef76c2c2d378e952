// QTest cases of the job start: Options and request from the controls, the
// start checks, output names, the confidential-work question and the password
// step, and a second start while a job runs. The engine is a fake.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

class JobStartTest : public QObject {
    Q_OBJECT
  private slots:
    void extensionRuleAndStem();
    void requestAndOptionsFollowJobAndControls();
    void initialControlsGiveTheRecordsDefaults();
    void everyCheckBoxFillsItsOwnField();
    void learningProfileLivesInTheLocalDataFolder();
    void archiveWithoutExtensionGetsOxa();
    void startFailuresShowTheirMessageAndStartNothing();
    void outputNamesAreNumberedWhenTaken();
    void encryptedArchiveAsksConfirmationThenPassword();
    void encryptedCompressionForcesVerifyAndNoLearning();
    void secondStartWhileRunningDoesNothing();
    void startResetsTheSharedStateAndShowsThePreparation();
    void workerThatCannotStartLeavesTheWindowIdle();
};

}  // namespace oxa::gui::testing

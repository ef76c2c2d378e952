// QTest cases of the main window: controls, pages, layout, scrolling, focus,
// F1, the command line, the pickers and boxes through the interaction seam,
// the error guard, the refresh timer and the close protocol.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

// QTest runs each private slot of this QObject as one test function, in declaration order, so
// adding a slot here adds a case. No initTestCase, init or cleanup slots are declared, so every
// case has to build and tear down its own window and interaction.
class MainWindowTest : public QObject {
    Q_OBJECT
  private slots:
    // The slot names are the test names QTest prints in its report and accepts as command-line
    // arguments to run only the named cases.
    void everyControlHasItsIdTextDefaultAndPage();
    void controlsAreCreatedInKeyboardOrder();
    void pageButtonsSwitchPagesAndPageTexts();
    void detailsToggleChangesLabelAndContentHeight();
    void layoutTablePlacesControlsAtSeveralSizes();
    void tallWindowCollapsesTheScrollRange();
    void wheelStepsAndClamping();
    void scrollBarStepsAndClamping();
    void focusStaysInAnEditWhileScrolling();
    void f1OpensTheInfoPageFromAnEdit();
    void commandLineArgumentOpensTheExtractPage();
    void sourcePickerProposesAFreeArchiveName();
    void sourcePickerAtTheRootLeavesTheArchiveUnchanged();
    void archivePickersFillArchiveAndTarget();
    void cancelledPickersChangeNothing();
    void pickerOptionsNeverOfferToOverwrite();
    void failingPickerReachesTheErrorGuard();
    void unknownExceptionReachesTheErrorGuard();
    void webPageButtonOpensTheAddressOrWarns();
    void jobButtonsDoNothingWithoutAJobStart();
    void runningJobLocksInputsButNotPages();
    void disabledInputsLookDisabled();
    void cancelButtonWorksOnceWhileRunning();
    void closeWhileIdleClosesAtOnce();
    void closeDuringJobAnsweredNoChangesNothing();
    void closeDuringJobAnsweredYesWaitsForTheJob();
    void closeAnsweredYesAfterTheJobEndedClosesAtOnce();
    void failingCloseQuestionKeepsTheWindow();
    void refreshTimerPicksUpTheGpuReportOnce();
    void idlePlanPreviewEveryThreeSecondsUntilASuccess();
    void helpTextHasItsHeadingsInOrder();
    void nothingIsClippedOrOverlappingAtTheDefaultSize();
    void ownerButtonColoursAndFocusRectangle();
    // Like every slot here, it runs after all the slots declared above it.
    void utf8ToWideFallsBackForInvalidText();
};

}  // namespace oxa::gui::testing

// QTest cases of the password dialog in both modes.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

// QTest runs these private slots as test functions in declaration order. The slot names are what
// the report prints and what the command line accepts to pick single cases.
class PasswordDialogTest : public QObject {
    Q_OBJECT
  private slots:
    void openModeShowsOneFieldAndAcceptsAnyText();
    void createModeRefusesEmptyAndMismatch();
    void shortPasswordAsksFirst();
    void twelveCharactersNeedNoQuestion();
    void utf8LimitIs1024Bytes();
    void loneSurrogateIsRefused();
    void editsTakeAtMost1024Characters();
    void escapeCloseBoxAndCancelAllCancel();
    void showToggleUnmasksBothFields();
    void strictUtf8LengthTable();
};

}  // namespace oxa::gui::testing

// Runs every QTest class of the window under one QApplication; the exit code
// is the number of failed test classes.
#include <QApplication>
#include <QTest>

#include "main_window_test.h"
#include "password_dialog_test.h"
#include "path_text_test.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int failed = 0;
    {
        oxa::gui::testing::PathTextTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    {
        oxa::gui::testing::MainWindowTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    {
        oxa::gui::testing::PasswordDialogTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    return failed;
}

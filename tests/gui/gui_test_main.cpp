// Runs every QTest class of the window under one QApplication; the exit code
// is the number of failed test classes.
#include <QApplication>
#include <QTest>

#include "gpu_probe_test.h"
#include "job_runner_test.h"
#include "job_start_test.h"
#include "job_window_test.h"
#include "main_window_test.h"
#include "password_dialog_test.h"
#include "path_text_test.h"
#include "progress_display_test.h"
#include "qt_translations_test.h"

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
    {
        oxa::gui::testing::JobStartTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    {
        oxa::gui::testing::JobRunnerTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    {
        oxa::gui::testing::ProgressDisplayTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    {
        oxa::gui::testing::GpuProbeTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    {
        oxa::gui::testing::JobWindowTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    {
        oxa::gui::testing::QtTranslationsTest test;
        failed += QTest::qExec(&test, argc, argv) != 0;
    }
    return failed;
}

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

namespace {

// "--only Class" in front of the QTest arguments runs that one test class.
QByteArray onlyClass;
int classesRun = 0;

template <class Test>
int run(const char* name, int argc, char** argv) {
    if (!onlyClass.isEmpty() && onlyClass != name) return 0;
    ++classesRun;
    Test test;
    return QTest::qExec(&test, argc, argv) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && qstrcmp(argv[1], "--only") == 0) {
        onlyClass = argv[2];
        for (int i = 3; i <= argc; ++i) argv[i - 2] = argv[i];
        argc -= 2;
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int failed = 0;
    failed += run<oxa::gui::testing::PathTextTest>("PathTextTest", argc, argv);
    failed += run<oxa::gui::testing::MainWindowTest>("MainWindowTest", argc, argv);
    failed += run<oxa::gui::testing::PasswordDialogTest>("PasswordDialogTest", argc, argv);
    failed += run<oxa::gui::testing::JobStartTest>("JobStartTest", argc, argv);
    failed += run<oxa::gui::testing::JobRunnerTest>("JobRunnerTest", argc, argv);
    failed += run<oxa::gui::testing::ProgressDisplayTest>("ProgressDisplayTest", argc, argv);
    failed += run<oxa::gui::testing::GpuProbeTest>("GpuProbeTest", argc, argv);
    failed += run<oxa::gui::testing::JobWindowTest>("JobWindowTest", argc, argv);
    failed += run<oxa::gui::testing::QtTranslationsTest>("QtTranslationsTest", argc, argv);
    // A class name that matches nothing must not pass silently.
    return classesRun == 0 ? 1 : failed;
}

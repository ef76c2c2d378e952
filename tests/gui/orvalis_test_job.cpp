// The program orvalis_test_job: `orvalis` as the tests run it, the window's
// own start function with the test hook's job, answers and cancel-blind
// engine (tests/gui/test_hook.h) where OXA_GUI_TEST_JOB asks for a job, and
// without any hook where it is unset.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "gui/window_program.h"
#include "tests/gui/test_hook.h"

int main(int argc, char** argv) {
    std::optional<oxa::gui::TestJob> job;
    try {
        job = oxa::gui::testJobFromEnvironment();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    oxa::gui::WindowProgramHooks hooks;
    if (job) {
        if (job->ignoreCancel)
            hooks.wrapEngine = [](oxa::gui::JobEngine& engine) {
                return std::make_unique<oxa::gui::CancelIgnoringEngine>(engine);
            };
        hooks.wrapInteraction = [job = *job](oxa::gui::UserInteraction& desktop) {
            return std::make_unique<oxa::gui::TestJobInteraction>(desktop, job);
        };
        hooks.started = [job = *job](oxa::gui::MainWindow& window) { oxa::gui::startTestJob(window, job); };
    }
    return oxa::gui::runWindowProgram(argc, argv, hooks);
}

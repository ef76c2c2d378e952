// The test hook of orvalis_test_job (tests/gui/orvalis_test_job.cpp), the
// program the tests run and stop with signals in place of `orvalis`: the same
// start function (gui/window_program.h), so the same mask, threads and exit
// statuses, and with the environment variable OXA_GUI_TEST_JOB set the window
// starts a compress or an extract as soon as its event loop runs, as a user
// would start it, and the program ends when that job ends. `orvalis` itself
// reads no such variable.
//
// The variable holds lines: "compress", the source folder, the archive, or
// "extract", the archive, the folder to extract into (the window's target
// folder, in which the job makes its "_entpackt" folder); then any of the
// flags
//   encrypted      the question "Vertrauliche Arbeitsdaten" is answered Yes
//                  and the password dialog gives kTestJobPassword;
//   ask-close      once the job runs, the window is asked to close, and the
//                  real question whether to cancel opens;
//   ignore-cancel  the engine runs on to its end whatever the cancel flag
//                  says, as a job does whose publication is already done.
// Lines on stdout mark the steps: "gestartet", then "Frage offen" when a
// question other than the confidential-work one opens and "Antwort: ja" or
// "Antwort: nein" when it closes. A message box with only OK is written to
// stderr instead of being shown; a job that does not start ends the program
// with kTestJobNotStarted.
#pragma once

#include <QString>
#include <atomic>
#include <optional>

#include "gui/job_engine.h"
#include "gui/user_interaction.h"

namespace oxa::gui {

class MainWindow;

inline constexpr char kTestJobVariable[] = "OXA_GUI_TEST_JOB";
inline constexpr char kTestJobPassword[] = "Abmelden-waehrend-des-Packens";
inline constexpr int kTestJobNotStarted = 3;

struct TestJob {
    bool extract = false;
    QString source;  // compress only
    QString archive;
    QString target;  // extract only
    bool encrypted = false;
    bool askClose = false;
    bool ignoreCancel = false;
};

// The job the variable asks for; nullopt when it is unset. Throws
// std::runtime_error when it is set but not of the form above.
std::optional<TestJob> testJobFromEnvironment();

// The answers the hook gives; what it does not answer goes to desktop.
class TestJobInteraction final : public UserInteraction {
  public:
    TestJobInteraction(UserInteraction& desktop, const TestJob& job) : desktop_(desktop), job_(job) {}

    QString browseForPath(const PathRequest& request) override;
    MessageAnswer messageBox(const MessageBoxRequest& request) override;
    bool runPasswordDialog(QWidget* owner, PasswordRequest& request) override;
    bool openUrl(const QString& address) override;

  private:
    UserInteraction& desktop_;
    TestJob job_;
};

// Forwards to inner with a cancel flag of its own that is never set.
class CancelIgnoringEngine final : public JobEngine {
  public:
    explicit CancelIgnoringEngine(JobEngine& inner) : inner_(inner) {}

    oxa::Result compressDirectory(const std::filesystem::path& source, const std::filesystem::path& archive,
                                  const oxa::Options& options, const oxa::ProgressCallback& callback,
                                  oxa::CancelFlag cancel) override;
    oxa::Result extractArchive(const std::filesystem::path& archive,
                               const std::filesystem::path& targetFolder, const oxa::Options& options,
                               const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override;
    oxa::Result verifyArchive(const std::filesystem::path& archive, const oxa::Options& options,
                              const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override;
    oxa::Result repairArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                              const oxa::Options& options, const oxa::ProgressCallback& callback,
                              oxa::CancelFlag cancel) override;
    oxa::Result protectArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                               const oxa::Options& options, const oxa::ProgressCallback& callback,
                               oxa::CancelFlag cancel) override;
    bool needsPassword(const std::filesystem::path& archive) override;

  private:
    JobEngine& inner_;
    const std::atomic<bool> never_{false};
};

// Starts the job in window as the start control does; call it on the
// window's thread once the event loop runs.
void startTestJob(MainWindow& window, const TestJob& job);

}  // namespace oxa::gui

// The test hook's job, answers and cancel-blind engine.
#include "tests/gui/test_hook.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "gui/control_ids.h"
#include "gui/main_window.h"
#include "gui/password_dialog.h"
#include "wrappers/password.h"

namespace oxa::gui {
namespace {

// Each step goes to stdout on a line of its own and is flushed at once, because stdout is fully
// buffered when it is a file, and the test polls that file for "Frage offen" before it sends its
// signal.
void mark(const char* step) {
    std::fputs(step, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

std::optional<TestJob> testJobFromEnvironment() {
    const char* value = std::getenv(kTestJobVariable);
    if (value == nullptr) return std::nullopt;
    const QStringList lines = QString::fromLocal8Bit(value).split(u'\n');
    const bool extract = lines.size() >= 1 && lines[0] == QStringLiteral("extract");
    if (lines.size() < 3 || (lines[0] != QStringLiteral("compress") && !extract) || lines[1].isEmpty() ||
        lines[2].isEmpty())
        throw std::runtime_error(std::string(kTestJobVariable) +
                                 ": compress, source and archive, or extract, archive and target expected");
    TestJob job;
    job.extract = extract;
    job.source = extract ? QString() : lines[1];
    job.archive = extract ? lines[1] : lines[2];
    job.target = extract ? lines[2] : QString();
    for (qsizetype i = 3; i < lines.size(); ++i) {
        if (lines[i] == QStringLiteral("encrypted"))
            job.encrypted = true;
        else if (lines[i] == QStringLiteral("ask-close"))
            job.askClose = true;
        else if (lines[i] == QStringLiteral("ignore-cancel"))
            job.ignoreCancel = true;
        else
            throw std::runtime_error(std::string(kTestJobVariable) + ": unknown flag " + lines[i].toStdString());
    }
    return job;
}

// With no answers scripted, every file picker is cancelled.
QString TestJobInteraction::browseForPath(const PathRequest&) { return {}; }

// An OK-only box is written to stderr and answered without being shown. The confidential-work
// question follows the encrypted flag, and any other question is shown by desktop between two
// marks.
MessageAnswer TestJobInteraction::messageBox(const MessageBoxRequest& request) {
    if (request.buttons == MessageButtons::ok) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(request.title), qPrintable(request.text));
        return MessageAnswer::ok;
    }
    if (request.title == QStringLiteral("Vertrauliche Arbeitsdaten"))
        return job_.encrypted ? MessageAnswer::yes : MessageAnswer::no;
    mark("Frage offen");
    const MessageAnswer answer = desktop_.messageBox(request);
    // Any answer but Yes is marked "nein", so a question the quit ended unanswered reads as No.
    mark(answer == MessageAnswer::yes ? "Antwort: ja" : "Antwort: nein");
    return answer;
}

// Without the encrypted flag the dialog counts as cancelled; with it, the password is the bytes of
// kTestJobPassword without its terminating zero.
bool TestJobInteraction::runPasswordDialog(QWidget*, PasswordRequest& request) {
    if (!job_.encrypted) return false;
    request.password = std::make_shared<oxa::encryption::Password>(
        reinterpret_cast<const std::uint8_t*>(kTestJobPassword), std::strlen(kTestJobPassword));
    return true;
}

// No address is ever reported as opened.
bool TestJobInteraction::openUrl(const QString&) { return false; }

// The window's own cancel flag is dropped. A quit signal therefore never stops the inner engine,
// and the job publishes, as the row expecting status 0 and the archive needs.
oxa::Result CancelIgnoringEngine::compressDirectory(const std::filesystem::path& source,
                                                    const std::filesystem::path& archive,
                                                    const oxa::Options& options,
                                                    const oxa::ProgressCallback& callback, oxa::CancelFlag) {
    return inner_.compressDirectory(source, archive, options, callback, &never_);
}

oxa::Result CancelIgnoringEngine::extractArchive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& targetFolder,
                                                 const oxa::Options& options,
                                                 const oxa::ProgressCallback& callback, oxa::CancelFlag) {
    return inner_.extractArchive(archive, targetFolder, options, callback, &never_);
}

oxa::Result CancelIgnoringEngine::verifyArchive(const std::filesystem::path& archive,
                                                const oxa::Options& options,
                                                const oxa::ProgressCallback& callback, oxa::CancelFlag) {
    return inner_.verifyArchive(archive, options, callback, &never_);
}

oxa::Result CancelIgnoringEngine::repairArchive(const std::filesystem::path& archive,
                                                const std::filesystem::path& output,
                                                const oxa::Options& options,
                                                const oxa::ProgressCallback& callback, oxa::CancelFlag) {
    return inner_.repairArchive(archive, output, options, callback, &never_);
}

oxa::Result CancelIgnoringEngine::protectArchive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& output,
                                                 const oxa::Options& options,
                                                 const oxa::ProgressCallback& callback, oxa::CancelFlag) {
    return inner_.protectArchive(archive, output, options, callback, &never_);
}

bool CancelIgnoringEngine::needsPassword(const std::filesystem::path& archive) {
    return inner_.needsPassword(archive);
}

// The controls are filled before the click, as a user would fill them; encryption is set on the
// check box, so the create path itself asks the confidential and password questions.
void startTestJob(MainWindow& window, const TestJob& job) {
    window.setControlText(ControlId::archiveEdit, job.archive);
    if (job.extract) {
        window.setControlText(ControlId::targetEdit, job.target);
        window.controlAs<QAbstractButton>(ControlId::extractButton)->click();
    } else {
        window.setControlText(ControlId::sourceEdit, job.source);
        window.controlAs<QCheckBox>(ControlId::encryptCheck)->setChecked(job.encrypted);
        window.controlAs<QAbstractButton>(ControlId::createButton)->click();
    }
    // When the click started nothing, for example after a refused question, the event loop ends
    // with kTestJobNotStarted (3).
    if (!window.state().running) {
        QCoreApplication::exit(kTestJobNotStarted);
        return;
    }
    mark("gestartet");
    // The program ends with the job, as after a confirmed close: the window
    // closes once the job's outcome is shown.
    window.state().closeRequested = true;
    // The close is queued rather than called here, so it runs from the event loop after this
    // returns and opens the real cancel question while the job runs.
    if (job.askClose) QTimer::singleShot(0, &window, [&window] { window.close(); });
}

}  // namespace oxa::gui

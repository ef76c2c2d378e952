// The job start: Options from the controls, path checks, output names, the
// confidential-work question, the password step and the worker's start.
#include "gui/job_start.h"

#include <QCheckBox>
#include <QComboBox>
#include <QProgressBar>
#include <QStandardPaths>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/message_text.h"
#include "gui/job_engine.h"
#include "gui/main_window.h"
#include "gui/password_dialog.h"
#include "gui/path_text.h"
#include "gui/progress_display.h"
#include "gui/text_conversion.h"
#include "gui/user_interaction.h"

namespace oxa::gui {
namespace {

using Id = ControlId;

// Precondition: id must name a QCheckBox in the window, because the returned pointer is used
// without a check.
bool checked(const MainWindow& window, Id id) { return window.controlAs<QCheckBox>(id)->isChecked(); }
// An empty combo box yields -1. jobOptions then treats it like index 0 for the pack size (1 MiB),
// as mode 0 without enhanced for the method, and as not intensive for the search profile.
int selection(const MainWindow& window, Id id) { return window.controlAs<QComboBox>(id)->currentIndex(); }

// An existing directory, links followed; any failure of the query counts as not.
bool isExistingDirectory(const QString& path) {
    if (path.isEmpty()) return false;
    std::error_code error;
    // The error_code overload does not throw, so a missing path, a permission error or a broken
    // link all give false.
    return std::filesystem::is_directory(toFilesystemPath(path), error);
}

// The position of the extension's '.' in the file name, or -1.
qsizetype extensionDot(const QString& name) {
    // A name made only of dots has no extension. Without this check, ".." would report a dot at
    // index 1.
    if (name == QStringLiteral(".") || name == QStringLiteral("..")) return -1;
    const qsizetype dot = name.lastIndexOf(u'.');
    // dot > 0 keeps a leading dot out: ".profile" has no extension. "a.tar.gz" gives 5, so the
    // extension is ".gz". "backup." gives 6 and counts as having an extension even though that
    // extension is empty.
    return dot > 0 ? dot : -1;
}

}  // namespace

// Every control is read in one pass into a plain JobControls. All later checks work on this copy,
// not on the widgets. formatStage comes from the jpegDeflateCheck box.
JobControls readJobControls(const MainWindow& window) {
    JobControls c;
    c.source = window.controlText(Id::sourceEdit);
    c.archive = window.controlText(Id::archiveEdit);
    c.target = window.controlText(Id::targetEdit);
    c.workFolder = window.controlText(Id::workFolderEdit);
    c.packSizeSelection = selection(window, Id::packSizeCombo);
    c.methodSelection = selection(window, Id::methodCombo);
    c.searchProfileSelection = selection(window, Id::searchProfileCombo);
    c.verify = checked(window, Id::verifyCheck);
    c.protect = checked(window, Id::protectCheck);
    c.encrypt = checked(window, Id::encryptCheck);
    c.speed = checked(window, Id::speedCheck);
    c.skipArchives = checked(window, Id::skipArchivesCheck);
    c.internalPatterns = checked(window, Id::internalPatternsCheck);
    c.factors = checked(window, Id::factorsCheck);
    c.learning = checked(window, Id::learningCheck);
    c.contextSegmentAns = checked(window, Id::contextAnsCheck);
    c.lzSubstreams = checked(window, Id::lzSubstreamsCheck);
    c.formatStage = checked(window, Id::jpegDeflateCheck);
    c.tensorStage = checked(window, Id::tensorCheck);
    c.videoStage = checked(window, Id::videoCheck);
    c.textStage = checked(window, Id::textFieldsCheck);
    c.pcmStage = checked(window, Id::pcmAudioCheck);
    c.rasterStage = checked(window, Id::rasterCheck);
    c.extendedTensorMethods = checked(window, Id::extendedTensorCheck);
    c.targetedTensorSearch = checked(window, Id::tensorSearchCheck);
    return c;
}

// Every field is set explicitly, whatever oxa::Options defaults to. Encryption, confidential mode
// and the password always start off here; only the password step in startJob turns them on.
oxa::Options jobOptions(const JobControls& c, const QString& localDataFolder) {
    oxa::Options o;
    o.encrypt = false;
    o.confidential = false;
    o.password.reset();
    o.autoResources = true;
    o.useGpu = true;
    o.parallelAnsNeedsCuda = true;
    o.parallel = true;
    o.ansParallel32 = true;
    o.resourcePlanText.clear();
    o.availableMemory = 0;
    o.usableMemory = 0;
    // Index 1 gives 4 MiB and index 2 gives 16 MiB. Any other index, including -1, gives 1 MiB.
    o.packSize = c.packSizeSelection == 1   ? oxa::kPackSize4MiB
                 : c.packSizeSelection == 2 ? oxa::kPackSize16MiB
                                            : oxa::kPackSize1MiB;
    // Method box: 0 optimised (mode 0, enhanced), 1 basic (mode 0), 2 direct
    // (mode 1), 3 Maximum (mode 2, enhanced).
    o.mode = c.methodSelection == 2 ? 1u : c.methodSelection == 3 ? 2u : 0u;
    o.enhanced = c.methodSelection == 0 || c.methodSelection == 3;
    o.verify = c.verify;
    o.protect = c.protect;
    o.speed = c.speed;
    o.skipArchives = c.skipArchives;
    o.cacheBytes = kJobCacheBytes;
    o.formatStage = c.formatStage;
    o.textStage = c.textStage;
    o.pcmStage = c.pcmStage;
    o.rasterStage = c.rasterStage;
    o.videoStage = c.videoStage;
    o.tensorStage = c.tensorStage;
    o.extendedTensorMethods = c.extendedTensorMethods;
    o.targetedTensorSearch = c.targetedTensorSearch;
    o.trialCompare = true;
    o.intensive = c.searchProfileSelection == 1;
    o.allowSplit = true;
    o.tryContext2 = true;
    o.grouping = true;
    o.internalPatterns = c.internalPatterns;
    o.factors = c.factors;
    o.contextSegmentAns = c.contextSegmentAns;
    o.lzSubstreams = c.lzSubstreams;
    o.learningSelector = c.learning;
    o.workers = 0;
    o.keepWorkers = false;
    o.selectorPath.clear();
    // The selector path is set only when learning is on and a data folder is known. With an empty
    // folder, learningSelector stays true but selectorPath stays empty.
    if (c.learning && !localDataFolder.isEmpty()) {
        o.selectorPath = toFilesystemPath(
            joinPathText(joinPathText(localDataFolder, kProfileFolderName), kProfileFileName));
    }
    o.indexBytes = kJobIndexBytes;
    // An empty work-folder text gives an empty path.
    o.workFolder = toFilesystemPath(c.workFolder);
    o.maxTotalBytes = kJobMaxTotalBytes;
    o.maxEntries = kJobMaxEntries;
    o.maxUniqueChunks = kJobMaxUniqueChunks;
    o.maxReferences = kJobMaxReferences;
    o.maxMetadataBytes = kJobMaxMetadataBytes;
    return o;
}

QString systemLocalDataFolder() {
    // Qt returns an empty string when the location cannot be determined; jobOptions then sets no
    // selector path.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

// Only fileNameText(path) is examined: "backup" gives false and "backup.oxa" gives true.
bool hasFileExtension(const QString& path) { return extensionDot(fileNameText(path)) >= 0; }

// "data.tar.gz" gives "data.tar". ".hidden" and "backup" come back whole.
QString fileStem(const QString& path) {
    const QString name = fileNameText(path);
    const qsizetype dot = extensionDot(name);
    return dot < 0 ? name : name.left(dot);
}

std::filesystem::path toFilesystemPath(const QString& text) {
    // QString::toStdString yields UTF-8, and those bytes become the path.
    return std::filesystem::path(text.toStdString());
}

// The data-folder lookup and the worker start are held as function objects. The default starter
// wraps the body in a std::thread, which launch stores in state.jobThread.
JobController::JobController(MainWindow& window, JobEngine& engine, SteadyClock clock)
    : window_(window),
      engine_(engine),
      clock_(std::move(clock)),
      localDataFolder_(systemLocalDataFolder),
      workerStarter_([](std::function<void()> body) { return std::thread(std::move(body)); }) {}

JobController::~JobController() {
    // The window outlives the controller; its hooks must not call into it.
    window_.setJobStarter({});
    window_.setProgressDisplay({});
    window_.setOutcomeDisplay({});
}

// The three hooks capture this, so the controller must stay alive until its destructor clears them
// again.
void JobController::install() {
    window_.setJobStarter([this](Job job) { startJob(job); });
    window_.setProgressDisplay([this](const oxa::Progress& progress) { showProgress(window_, progress); });
    window_.setOutcomeDisplay([this] { showOutcome(window_); });
}

// The disk encryption named is the one a Linux user has at hand.
bool JobController::askConfidentialWork() {
    // Only an explicit yes proceeds; a no, or any other answer, cancels the job.
    const MessageAnswer answer = window_.interaction().messageBox(
        {&window_, QStringLiteral("Vertrauliche Arbeitsdaten"),
         QStringLiteral(
             "Während Kompression und Entpacken können temporäre Klartextdateien entstehen. Verwende für "
             "Quelle, Arbeitsordner und Ziel einen verschlüsselten Datenträger (z. B. LUKS). "
             "Dauerhaftes Lernen bleibt für diesen Vorgang ausgeschaltet.\n\nFortfahren?"),
         MessageIcon::warning, MessageButtons::yesNo, true});
    return answer == MessageAnswer::yes;
}

void JobController::startJob(Job job) {
    GuiState& state = window_.state();
    // A start while a job is running is ignored without a message.
    if (state.running) return;

    const JobControls controls = readJobControls(window_);
    JobRequest request;
    request.job = job;
    // The data folder is queried only when the learning box is checked.
    request.options = jobOptions(controls, controls.learning ? localDataFolder_() : QString());

    QString archive = controls.archive;
    // Input errors are thrown as German runtime_error texts. This first one comes before anything
    // in the window has changed.
    if (archive.isEmpty()) throw std::runtime_error("Bitte den Pfad des OXA-Archivs auswaehlen.");

    bool askPassword = false;
    switch (job) {
        case Job::compress:
            // The engine checks that the folder exists.
            if (controls.source.isEmpty()) throw std::runtime_error("Bitte ein Quellverzeichnis auswaehlen.");
            // "backup" becomes "backup.oxa", and the edit is updated too, because launch reads the
            // archive text back from that edit for the path label.
            if (!hasFileExtension(archive)) {
                archive += QStringLiteral(".oxa");
                window_.setControlText(Id::archiveEdit, archive);
            }
            request.source = toFilesystemPath(controls.source);
            // Compress asks for a password only when encryption is chosen. Every other job asks
            // the archive itself, further down.
            if (controls.encrypt) {
                request.options.encrypt = true;
                askPassword = true;
            }
            break;
        case Job::extract:
            if (!isExistingDirectory(controls.target))
                throw std::runtime_error("Bitte ein vorhandenes Zielverzeichnis auswaehlen.");
            // For example, archive "/x/fotos.oxa" gives the base name "fotos_entpackt" inside the
            // target, passed to freeOutputPath with an empty suffix.
            request.output = toFilesystemPath(
                freeOutputPath(controls.target, fileStem(archive) + QStringLiteral("_entpackt"), QString()));
            break;
        case Job::repair:
        case Job::protect: {
            QString folder = controls.target;
            // An empty target falls back to the archive's own folder, made absolute first, so that
            // a relative "set.oxa" resolves to the current directory.
            if (folder.isEmpty())
                folder = QString::fromStdString(
                    std::filesystem::absolute(toFilesystemPath(archive)).parent_path().native());
            if (!isExistingDirectory(folder)) throw std::runtime_error("Zielordner existiert nicht.");
            const QString suffix =
                job == Job::repair ? QStringLiteral("_repariert") : QStringLiteral("_geschuetzt");
            // For example, repairing "/data/set.oxa" with no target gives folder "/data", base
            // "set_repariert" and suffix ".oxa".
            request.output =
                toFilesystemPath(freeOutputPath(folder, fileStem(archive) + suffix, QStringLiteral(".oxa")));
            break;
        }
        case Job::verify:
        default:
            break;
    }
    request.archive = toFilesystemPath(archive);
    // needsPassword can throw here; that exception leaves startJob before any worker exists.
    if (job != Job::compress) askPassword = engine_.needsPassword(request.archive);

    if (askPassword) {
        // The warning comes before the password dialog. Declining either one returns with the job
        // not started.
        if (!askConfidentialWork()) return;
        PasswordRequest passwordRequest{job == Job::compress, nullptr};
        // A dialog that reports success but leaves the password null also aborts.
        if (!window_.interaction().runPasswordDialog(&window_, passwordRequest) ||
            passwordRequest.password == nullptr)
            return;
        request.options.password = std::move(passwordRequest.password);
        // With a password, the job always runs confidential and with verification, whatever the
        // boxes say. Persistent learning and its selector path are dropped, as the warning text
        // announces.
        request.options.confidential = true;
        request.options.learningSelector = false;
        request.options.selectorPath.clear();
        request.options.verify = true;
    }
    launch(std::move(request));
}

void JobController::launch(JobRequest request) {
    GuiState& state = window_.state();
    // A worker that has ended but was not joined yet (finishJob joins it
    // normally).
    if (state.jobThread.joinable()) state.jobThread.join();
    {
        // The previous outcome is cleared under the mutex, so a stale result, error or cancel flag
        // cannot be shown for the new job.
        std::lock_guard lock(state.stateMutex);
        state.snapshot = oxa::Progress();
        state.result = oxa::Result();
        state.errorText.clear();
        state.cancelled = false;
        state.done = false;
    }
    // The job kind is copied here because request is moved away at the make_shared below.
    const Job job = request.job;
    // For compress, this text already carries the ".oxa" that startJob appended.
    const QString archive = window_.controlText(Id::archiveEdit);
    window_.enterRunningState(job);  // clears the cancel flag before the worker exists
    window_.setControlText(
        Id::resultDetailsLabel,
        QStringLiteral("Der aktuelle Auftrag wird verarbeitet. Endergebnis und Schutzkosten "
                       "erscheinen nach Abschluss."));
    // The figures are reset to zero placeholders until the first progress report arrives.
    window_.setControlText(Id::factorValue, QStringLiteral("0,00000 : 1"));
    window_.setControlText(Id::originalValue, QStringLiteral("0 B"));
    window_.setControlText(Id::archiveValue, QStringLiteral("0 B"));
    window_.setControlText(Id::statusLabel, QStringLiteral("Vorgang wird vorbereitet …"));
    window_.setControlText(Id::pathLabel, utf8ToWide(escapeForMessage(archive.toStdString())));
    window_.controlAs<QProgressBar>(Id::progressBar)->setValue(0);

    try {
        // JobRequest is move-only, but std::function needs a copyable callable. Capturing a
        // shared_ptr makes the lambda copyable while only one request exists.
        auto owned = std::make_shared<JobRequest>(std::move(request));
        MainWindow* window = &window_;
        // The raw pointers assume that the window and the engine outlive the worker thread.
        JobEngine* engine = &engine_;
        // The thread owns the request and releases it (and with it the job's
        // reference to the password) when the job has ended; a thread that
        // cannot be started releases it at once.
        state.jobThread =
            workerStarter_([owned = std::move(owned), engine, window, clock = clock_]() mutable {
                // runJob never throws and always calls the finished hook last, which posts the end
                // of the job to the window.
                runJob(*owned, *engine, window->state(), clock,
                       [window] { MainWindow::postJobFinished(window); });
                // The request, and with it the password reference, is released before the thread
                // ends rather than when the std::function is destroyed.
                owned.reset();
            });
    } catch (...) {
        // If the thread cannot be started, the running state is undone and the inputs are
        // re-enabled before the exception goes on to the caller.
        state.running = false;
        window_.setInputsEnabled(true);
        throw;
    }
}

}  // namespace oxa::gui

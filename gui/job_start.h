// The start of a job from the window: the Options of the job from the
// controls and fixed values, the path checks, free output names, the
// confidential-work question and the password step, the reset of the shared
// state and the start of the one worker thread. A failed check throws
// std::runtime_error with its German message; the window's guard shows it in
// the box "OXA – Fehler" and nothing is started. JobController also installs
// the progress and outcome display into the window.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/records.h"
#include "gui/control_ids.h"
#include "gui/job_runner.h"

namespace oxa::gui {

class JobEngine;
class MainWindow;

// Fixed values of every job's Options.
inline constexpr std::uint64_t kJobCacheBytes = 0x4000000;          // 64 MiB
inline constexpr std::uint64_t kJobIndexBytes = 0x10000000;         // 256 MiB
inline constexpr std::uint64_t kJobMaxTotalBytes = 0x100000000000;  // 16 TiB
inline constexpr std::uint64_t kJobMaxEntries = 1000000;
inline constexpr std::uint64_t kJobMaxUniqueChunks = 250000000;
inline constexpr std::uint64_t kJobMaxReferences = 2000000000;
inline constexpr std::uint64_t kJobMaxMetadataBytes = 0x200000000;  // 8 GiB

// The learning profile lives in <local data folder>/Orvalis/selector-v1.model.
inline const QString kProfileFolderName = QStringLiteral("Orvalis");
inline const QString kProfileFileName = QStringLiteral("selector-v1.model");

// The controls a job start reads, as plain values (control ids in brackets).
struct JobControls {
    QString source;                     // 93
    QString archive;                    // 96
    QString target;                     // 100
    QString workFolder;                 // 145
    int packSizeSelection = 1;          // 103
    int methodSelection = 0;            // 122
    int searchProfileSelection = 0;     // 127
    bool verify = true;                 // 104
    bool protect = true;                // 147
    bool encrypt = false;               // 157
    bool speed = true;                  // 142
    bool skipArchives = false;          // 143
    bool internalPatterns = true;       // 129
    bool factors = true;                // 130
    bool learning = true;               // 131
    bool contextSegmentAns = true;      // 132
    bool lzSubstreams = true;           // 133
    bool formatStage = true;            // 134
    bool tensorStage = true;            // 135
    bool videoStage = true;             // 136
    bool textStage = true;              // 137
    bool pcmStage = true;               // 138
    bool rasterStage = true;            // 139
    bool extendedTensorMethods = true;  // 140
    bool targetedTensorSearch = true;   // 141
};

JobControls readJobControls(const MainWindow& window);

// The Options of a job before the password step. localDataFolder is the
// system's folder for local application data (empty when it cannot be had);
// the profile path is formed only when the learning box is checked, and the
// folder is not created here.
oxa::Options jobOptions(const JobControls& controls, const QString& localDataFolder);

// The writable local data folder of the desktop (XDG data home); empty when
// the system has none.
QString systemLocalDataFolder();

// The extension rule: the extension starts at the last '.' of the file name
// that is not its first character; "." and ".." have none.
bool hasFileExtension(const QString& path);
// The file name without its extension.
QString fileStem(const QString& path);

std::filesystem::path toFilesystemPath(const QString& text);

class JobController {
  public:
    // The window and the engine must outlive the controller; so must every
    // job it starts (the window joins its worker when it shuts down).
    JobController(MainWindow& window, JobEngine& engine, SteadyClock clock = steadyNanoseconds);
    ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Sets the window's job start, progress display and outcome display.
    void install();

    // Starts a job, or throws std::runtime_error with the message of the
    // failed check. Returns without doing anything while a job runs, and
    // without a message when the confirmation is declined or the password
    // dialog is cancelled.
    void startJob(Job job);

    // Replaces the source of the local data folder (tests).
    void setLocalDataFolderSource(std::function<QString()> source) { localDataFolder_ = std::move(source); }

    // Starts the worker thread with its body; tests replace it to make the
    // start fail as a system without threads or memory would.
    using WorkerStarter = std::function<std::thread(std::function<void()> body)>;
    void setWorkerStarter(WorkerStarter starter) { workerStarter_ = std::move(starter); }

  private:
    bool askConfidentialWork();
    void launch(JobRequest request);

    MainWindow& window_;
    JobEngine& engine_;
    SteadyClock clock_;
    std::function<QString()> localDataFolder_;
    WorkerStarter workerStarter_;
};

}  // namespace oxa::gui

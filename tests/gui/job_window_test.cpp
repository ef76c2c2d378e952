// QTest cases of jobs run from the window over the real engine
// (QT_QPA_PLATFORM=offscreen).
#include "job_window_test.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "gui/password_dialog.h"
#include "gui/progress_display.h"
#include "job_fixture.h"
#include "wrappers/password.h"

namespace oxa::gui::testing {
namespace {

using Id = ControlId;
namespace fs = std::filesystem;

// Positions in the method combo box, as passed to select; the deduplicated methods at 0 and 1 are
// used by the loop in deduplicatedMethodsCompressAndExtract.
constexpr int kDirectMethod = 2;   // "Direkt / ohne Deduplizierung"
constexpr int kMaximumMethod = 3;  // "Maximum – bis zu acht vollständige Archive"

// The labels of Maximum's variants with every switch on, in the order they run.
const char* const kVariantLabels[] = {"Maximum: OXA-10 Tensoroptimierung",
                                      "Maximum: OXA-9 Text/PCM/Raster",
                                      "Maximum: OXA-8 Videostufe",
                                      "Maximum: OXA-7 Tensorstufe",
                                      "Maximum: OXA-6 mit Formatstufe",
                                      "Maximum: OXA-5 ohne Formatstufe",
                                      "Maximum: OXA-2 Basis",
                                      "Maximum: direkte Kompression"};

// Relative path -> bytes of every regular file, and "dir/" entries for folders.
std::map<std::string, std::string> readTree(const fs::path& root) {
    // std::map keeps its keys sorted, so two trees compare equal with == whatever order the
    // directory iterator visits the entries in.
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // generic_string uses forward slashes on every platform, so the keys of the source tree
        // and of the extracted tree match.
        const std::string name = fs::relative(entry.path(), root).generic_string();
        // Folders get a key with a trailing slash and an empty value, so an empty folder missing
        // after extraction makes the comparison fail, and a folder key never collides with a file
        // key.
        if (entry.is_directory()) {
            tree[name + "/"] = "";
        } else {
            // Binary mode keeps line endings and all other bytes exactly as stored.
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            // Streaming rdbuf copies the whole file; a zero-length file yields an empty string.
            bytes << in.rdbuf();
            tree[name] = bytes.str();
        }
    }
    return tree;
}

// Creates any missing parent folders first, so nested paths can be written in one call; the
// temporary stream is flushed and closed at the end of the statement.
void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A small tree: text, incompressible bytes, an empty file, an empty folder,
// a nested folder and a non-ASCII name.
fs::path makeSourceTree(const fs::path& root) {
    // 400 near-identical lines give text that compresses well, in contrast to the noise below.
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "Zeile " + std::to_string(i) + ": das gleiche Muster wiederholt sich.\n";
    // 70000 bytes; the deduplication test copies this file and then expects reusedBytes to be
    // exactly 70000.
    std::string noise(70000, '\0');
    // A fixed seed makes the noise identical on every run.
    std::uint32_t x = 0x12345678;
    for (char& c : noise) {
        // Linear congruential step; unsigned arithmetic wraps modulo 2^32.
        x = x * 1664525u + 1013904223u;
        // Keeps the top byte of the state, whose bits vary more than the low ones.
        c = static_cast<char>(x >> 24);
    }
    writeBytes(root / "liesmich.txt", text);
    writeBytes(root / "daten" / "rauschen.bin", noise);
    // A zero-length file two folders deep covers empty entries and nested paths at once.
    writeBytes(root / "daten" / "tief" / "leer.dat", "");
    // A non-ASCII file name checks that the name survives compression and extraction unchanged.
    writeBytes(root / "Übersicht.csv", "a;b;c\n1;2;3\n");
    // Only a folder, with no file in it: readTree lists it as "leerer Ordner/". The tree therefore
    // holds four regular files, the fileCount the direct round trip expects.
    fs::create_directories(root / "leerer Ordner");
    return root;
}

// Wraps the string's bytes as given, without a terminator; the shared_ptr lets a test check later
// through use_count who still holds the password.
std::shared_ptr<oxa::encryption::Password> makePassword(const std::string& text) {
    return std::make_shared<oxa::encryption::Password>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                       text.size());
}

// Queues two scripted answers in order, Yes for the message box and then a password callback that
// sets the given object and reports success; it must be called before start so the answers are
// waiting when the job asks.
void answerPasswordStep(ScriptedInteraction& ui, const std::shared_ptr<oxa::encryption::Password>& password) {
    ui.answerBox(MessageAnswer::yes);  // the confidential-work question
    // The lambda captures the shared_ptr by value, so the password stays alive until the answer
    // runs.
    ui.passwordAnswers.push_back([password](PasswordRequest& request) {
        request.password = password;
        return true;
    });
}

// The question answered Yes, then the real password dialog with the text
// typed into its fields and OK pressed.
void typePasswordInDialog(ScriptedInteraction& ui, MainWindow& window, const QString& text) {
    // Answers Yes to the confidential-work question before the dialog step, matching the order the
    // job asks in.
    ui.answerBox(MessageAnswer::yes);
    // ui and window are captured by reference, so the answer must be used while the fixture that
    // owns them still exists.
    ui.passwordAnswers.push_back([&ui, &window, text](PasswordRequest& request) {
        PasswordDialog dialog(request, ui, &window);
        dialog.passwordEdit()->setText(text);
        // The repeat field is filled only in create mode; otherwise the dialog is used with just
        // the single password field.
        if (request.createMode) dialog.repeatEdit()->setText(text);
        dialog.accept();
        // Success needs both the OK result and a password left in the request, so an accepted
        // dialog that produced no password counts as a refusal.
        return dialog.result() == PasswordDialog::kOkResult && request.password != nullptr;
    });
}

// Path text in the platform's own string form, for typing into the window's path edits.
QString nativeText(const fs::path& path) { return QString::fromStdString(path.native()); }

// Looks only at the direct children of the folder for a name starting with ".oxa-work-"; the
// Maximum test uses it to show a job left no work folder behind.
bool hasWorkFolder(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".oxa-work-", 0) == 0) return true;
    return false;
}

// The real engine, except that a report bringing a new Maximum label
// (Progress::detail) holds the run until the window has shown that label, or
// the wait limit has passed. Meanwhile the report is handed over again and again:
// the window's publisher drops reports that follow another too closely.
class LabelGatedEngine final : public JobEngine {
  public:
    // Called from the GUI thread for each label seen in the status line; the engine side polls the
    // set through wasShown.
    void acknowledge(const std::string& label) {
        std::lock_guard lock(shownMutex_);
        shown_.insert(label);
    }

    oxa::Result compressDirectory(const fs::path& source, const fs::path& archive,
                                  const oxa::Options& options, const oxa::ProgressCallback& callback,
                                  oxa::CancelFlag cancel) override {
        std::mutex gateMutex;  // reports may come from several engine threads
        // The last Maximum label that was held; it is local to each call, so every compression
        // starts with none.
        std::string current;
        return real_.compressDirectory(
            source, archive, options,
            [&](const oxa::Progress& p) {
                // Every report first reaches the window unchanged, so reports without a Maximum
                // label pass straight through.
                callback(p);
                if (p.detail.rfind("Maximum: ", 0) != 0) return;
                std::lock_guard gate(gateMutex);
                // Only the first report bearing a new label waits; later reports with the same
                // label return at once.
                if (p.detail == current) return;
                current = p.detail;
                // The deadline bounds each wait, so a label the window never shows slows the run
                // but cannot hold it forever.
                const auto deadline = std::chrono::steady_clock::now() + oxa::test::kWaitLimit;
                // gateMutex stays locked during the wait, so Maximum reports from other engine
                // threads block at the lock and cannot slip a later label in meanwhile.
                while (!wasShown(current) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    // The same report is sent again every 5 ms until the window has shown it or
                    // the deadline passes.
                    callback(p);
                }
            },
            cancel);
    }
    // Every operation except compression passes straight to the real engine, ungated.
    oxa::Result extractArchive(const fs::path& archive, const fs::path& target, const oxa::Options& options,
                               const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override {
        return real_.extractArchive(archive, target, options, callback, cancel);
    }
    oxa::Result verifyArchive(const fs::path& archive, const oxa::Options& options,
                              const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override {
        return real_.verifyArchive(archive, options, callback, cancel);
    }
    oxa::Result repairArchive(const fs::path& archive, const fs::path& output, const oxa::Options& options,
                              const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override {
        return real_.repairArchive(archive, output, options, callback, cancel);
    }
    oxa::Result protectArchive(const fs::path& archive, const fs::path& output, const oxa::Options& options,
                               const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override {
        return real_.protectArchive(archive, output, options, callback, cancel);
    }
    bool needsPassword(const fs::path& archive) override { return real_.needsPassword(archive); }

  private:
    // Locks shownMutex_ because the engine thread reads the set while acknowledge writes it from
    // the GUI thread.
    bool wasShown(const std::string& label) {
        std::lock_guard lock(shownMutex_);
        return shown_.count(label) != 0;
    }

    PublicEngine real_;
    std::mutex shownMutex_;
    // Never cleared, so a label acknowledged during an earlier job on the same engine passes the
    // gate at once in a later job.
    std::set<std::string> shown_;
};

using GatedJobFixture = BasicJobFixture<LabelGatedEngine>;

// Ticks the window by hand until the job has ended (at most ten minutes) and
// returns the Maximum labels the status line showed, in order. onLabel runs
// when a label first shows, before the engine may go on.
std::vector<QString> watchVariantLabels(GatedJobFixture& f,
                                        const std::function<void(const QString&)>& onLabel) {
    // Each label is recorded only when it differs from the one before, giving the order in which
    // the variants appeared.
    std::vector<QString> labels;
    QElapsedTimer timer;
    timer.start();
    // 600000 ms is the ten-minute limit; the window is driven by hand here instead of waitIdle so
    // the status text can be read after every tick.
    while (f.window.state().running && timer.elapsed() < 600000) {
        // Delivers queued events, for up to 10 ms, so the job's end and other signals reach the
        // window.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Checked again after the events: if the job ended while they were processed, the loop
        // stops without one more tick.
        if (!f.window.state().running) break;
        // Brings the status line up to date with the latest report before it is read.
        f.window.refreshTick();
        // The status text joins its fields with "  ·  "; only the first field, such as "Maximum:
        // OXA-2 Basis", is the variant label.
        const QString label = f.window.controlText(Id::statusLabel).section(QStringLiteral("  ·  "), 0, 0);
        if (label.startsWith(QStringLiteral("Maximum: "))) {
            // Repeats of the same label are collapsed, so onLabel runs once each time the label
            // changes.
            if (labels.empty() || labels.back() != label) {
                labels.push_back(label);
                // onLabel runs before acknowledge, while the engine is still held on this label,
                // so a cancel clicked here lands during that variant.
                onLabel(label);
            }
            // Acknowledged on every tick, not only the first; inserting into the set twice does
            // nothing.
            f.engine.acknowledge(label.toStdString());
        }
        // A 1 ms pause between ticks keeps the loop from spinning.
        QTest::qSleep(1);
    }
    return labels;
}

}  // namespace

void JobWindowTest::directCompressionAndExtractionRoundTrip() {
    // Direct method with learning off: compress, then extract twice to check the numbering of
    // output folders.
    EngineJobFixture f;
    const fs::path source = makeSourceTree(f.fsPath("quelle/baum"));
    const auto original = readTree(source);
    f.select(Id::methodCombo, kDirectMethod);
    f.setChecked(Id::learningCheck, false);
    f.setText(Id::sourceEdit, nativeText(source));
    // The archive edit is given no extension; the check below expects it rewritten to the full
    // "archive/baum.oxa".
    f.setText(Id::archiveEdit, f.makeFolder("archive") + "/baum");  // ".oxa" is added
    f.start(Job::compress);
    QVERIFY(f.waitIdle(60000));
    // On failure the message shows the first box's text; the empty branch keeps front() from being
    // read on an empty list.
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    const QString archive = f.path("archive/baum.oxa");
    QCOMPARE(f.window.controlText(Id::archiveEdit), archive);
    QVERIFY(fs::is_regular_file(archive.toStdString()));
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abgeschlossen. SHA-256-Integritätsprüfung erfolgreich."));
    QCOMPARE(f.window.controlText(Id::pathLabel), archive);
    QCOMPARE(f.window.controlText(Id::factorCaption), QStringLiteral("Gesamtfaktor · inklusive Schutz"));
    QCOMPARE(f.window.controlAs<QProgressBar>(Id::progressBar)->value(), 10000);
    oxa::Result result;
    {
        // The result is copied under stateMutex because the worker thread writes the shared state.
        std::lock_guard lock(f.window.state().stateMutex);
        result = f.window.state().result;
    }
    QVERIFY(f.window.state().done);
    // Four regular files in the source tree; folders are not counted.
    QCOMPARE(result.fileCount, std::uint64_t{4});
    // Compares the reported size with the file actually on disk.
    QCOMPARE(result.archiveBytes, static_cast<std::uint64_t>(fs::file_size(archive.toStdString())));
    // The factor shows formatRatio of original over archive bytes, followed by " : 1".
    QCOMPARE(f.window.controlText(Id::factorValue),
             QString::fromStdString(oxa::formatRatio(result.originalBytes, result.archiveBytes)) + " : 1");
    QVERIFY(f.window.controlText(Id::summaryLabel).endsWith(QStringLiteral("  |  Dateien: 4")));
    QVERIFY(
        f.window.controlText(Id::resultDetailsLabel)
            .startsWith(QStringLiteral("Verschlüsselung: aus  |  Basisschutz: aktiv\r\nSchutz-Zusatz: ")));
    QVERIFY(!f.window.controlText(Id::gpuStatusLabel).startsWith(QStringLiteral("GPU-Startprüfung")));

    // Extract into a new folder below the target, named after the archive.
    f.click(Id::extractPageButton);
    const QString target = f.makeFolder("ziel");
    f.setText(Id::targetEdit, target);
    f.start(Job::extract);
    QVERIFY(f.waitIdle(60000));
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    // Extraction creates "<stem>_entpackt" below the chosen target rather than writing into the
    // target itself.
    QCOMPARE(f.window.controlText(Id::pathLabel), target + "/baum_entpackt");
    QVERIFY(readTree(fs::path((target + "/baum_entpackt").toStdString())) == original);

    // A second extraction goes to the next free name.
    f.start(Job::extract);
    QVERIFY(f.waitIdle(60000));
    QCOMPARE(f.window.controlText(Id::pathLabel), target + "/baum_entpackt_2");
    QVERIFY(readTree(fs::path((target + "/baum_entpackt_2").toStdString())) == original);
}

void JobWindowTest::encryptedRoundTripThroughThePasswordSeam() {
    EngineJobFixture f;
    const fs::path source = makeSourceTree(f.fsPath("quelle/geheim"));
    const auto original = readTree(source);
    // Non-ASCII characters in the password check that the dialog and makePassword produce the same
    // bytes.
    const QString typed = QStringLiteral("ein langes, einzigartiges Passwort – äöü");
    const auto password = makePassword(typed.toStdString());
    f.select(Id::methodCombo, kDirectMethod);
    f.setChecked(Id::encryptCheck, true);
    f.setChecked(Id::verifyCheck, false);  // a password turns verification on
    f.setText(Id::sourceEdit, nativeText(source));
    f.setText(Id::archiveEdit, f.makeFolder("archive") + "/geheim.oxa");
    // Queued before start; compressing is create mode, so the dialog fills both fields.
    typePasswordInDialog(f.ui, f.window, typed);
    f.start(Job::compress);
    QVERIFY(f.waitIdle(60000));
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});  // only the question
    QCOMPARE(f.ui.boxes[0].title, QStringLiteral("Vertrauliche Arbeitsdaten"));
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abgeschlossen. Authentifizierung und Archivprüfung erfolgreich."));
    QVERIFY(f.window.controlText(Id::resultDetailsLabel)
                .startsWith(
                    QStringLiteral("Verschlüsselung: AES-256-GCM · authentifiziert  |  Basisschutz: aktiv")));
    const fs::path archive = f.fsPath("archive/geheim.oxa");
    {
        std::ifstream in(archive, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Searches the raw archive for a phrase from liesmich.txt; not finding it shows the text
        // is not stored readable.
        QVERIFY(bytes.str().find("das gleiche Muster") == std::string::npos);  // no plain text inside
    }

    // Extraction asks again and restores the bytes; the password object
    // made here holds the same UTF-8 bytes as the dialog's.
    f.click(Id::extractPageButton);
    const QString target = f.makeFolder("ziel");
    f.setText(Id::targetEdit, target);
    // Adds one more box and one password answer, so the box count becomes two.
    answerPasswordStep(f.ui, password);
    f.start(Job::extract);
    QVERIFY(f.waitIdle(60000));
    QCOMPARE(f.ui.boxes.size(), std::size_t{2});
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abgeschlossen. Authentifizierung und Archivprüfung erfolgreich."));
    QVERIFY(readTree(fs::path((target + "/geheim_entpackt").toStdString())) == original);
    QCOMPARE(password.use_count(), 1L);  // the ended job let go of it

    // A wrong password fails with the engine's message in the box and the path line.
    answerPasswordStep(f.ui, makePassword("falsches Passwort"));
    f.start(Job::verify);
    QVERIFY(f.waitIdle(60000));
    QCOMPARE(f.ui.boxes.size(), std::size_t{4});
    const MessageBoxRequest& failure = f.ui.boxes.back();
    QCOMPARE(failure.title, QStringLiteral("OXA – Fehler"));
    QVERIFY(!failure.text.isEmpty());
    // The path line shows the same engine message as the error box.
    QCOMPARE(f.window.controlText(Id::pathLabel), failure.text);
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Vorgang fehlgeschlagen. Keine fertige Ausgabe freigegeben."));
}

void JobWindowTest::protectVerifyAndRepairFromTheWindow() {
    EngineJobFixture f;
    const fs::path source = makeSourceTree(f.fsPath("quelle/akte"));
    const auto original = readTree(source);
    f.select(Id::methodCombo, kDirectMethod);
    // Protection is off when compressing, so the protect step has something to add; the details
    // line ends with "Basisschutz: aus".
    f.setChecked(Id::protectCheck, false);
    f.setText(Id::sourceEdit, nativeText(source));
    const QString folder = f.makeFolder("archive");
    f.setText(Id::archiveEdit, folder + "/akte.oxa");
    f.start(Job::compress);
    QVERIFY(f.waitIdle(60000));
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    QVERIFY(f.window.controlText(Id::resultDetailsLabel).endsWith(QStringLiteral("Basisschutz: aus")));

    // Protect writes <stem>_geschuetzt.oxa next to the archive (no target folder).
    f.click(Id::extractPageButton);
    // An empty target puts the protected archive next to the source archive.
    f.setText(Id::targetEdit, QString());
    f.start(Job::protect);
    QVERIFY(f.waitIdle(60000));
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    const QString protectedArchive = folder + "/akte_geschuetzt.oxa";
    QCOMPARE(f.window.controlText(Id::pathLabel), protectedArchive);
    QVERIFY(f.window.controlText(Id::resultDetailsLabel)
                .contains(QStringLiteral("Basisschutz: aktiv\r\nSchutz-Zusatz: ")));

    // Verify the protected archive.
    f.setText(Id::archiveEdit, protectedArchive);
    f.start(Job::verify);
    QVERIFY(f.waitIdle(60000));
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abgeschlossen. SHA-256-Integritätsprüfung erfolgreich."));

    // Damage one byte in the middle, then repair into a new file.
    const fs::path damagedPath = fs::path(protectedArchive.toStdString());
    {
        std::fstream file(damagedPath, std::ios::in | std::ios::out | std::ios::binary);
        // Half the file size, for example offset 5000 in a 10000-byte archive.
        const auto middle = static_cast<std::streamoff>(fs::file_size(damagedPath) / 2);
        file.seekg(middle);
        char byte = 0;
        file.get(byte);
        // A seek is needed before writing after a read on the same fstream; it also returns to the
        // byte just read.
        file.seekp(middle);
        // XOR with a nonzero mask always changes the byte.
        file.put(static_cast<char>(byte ^ 0x5A));
    }
    // The fstream closed at the brace above, so the damage is on disk before repair reads the
    // archive.
    f.start(Job::repair);
    QVERIFY(f.waitIdle(60000));
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    // Repair appends "_repariert" to the input's stem, and extraction later appends "_entpackt" to
    // that name.
    const QString repaired = folder + "/akte_geschuetzt_repariert.oxa";
    QCOMPARE(f.window.controlText(Id::pathLabel), repaired);
    const QString details = f.window.controlText(Id::resultDetailsLabel);
    // Exactly one damaged symbol is reported repaired.
    QVERIFY2(details.contains(QStringLiteral("\r\nRepariert: 1 Symbole · restauriert: ")),
             qPrintable(details));

    // The repaired archive extracts to the original bytes.
    f.setText(Id::archiveEdit, repaired);
    const QString target = f.makeFolder("ziel");
    f.setText(Id::targetEdit, target);
    f.start(Job::extract);
    QVERIFY(f.waitIdle(60000));
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    QVERIFY(readTree(fs::path((target + "/akte_geschuetzt_repariert_entpackt").toStdString())) == original);
}

void JobWindowTest::deduplicatedMethodsCompressAndExtract() {
    // "OXA optimiert – Standard" and "OXA-2 Basis" both write deduplicated archives.
    for (const int method : {0, 1}) {
        // Each method gets a fresh fixture, so folders and archives from the other pass cannot
        // interfere.
        EngineJobFixture f;
        const fs::path source = makeSourceTree(f.fsPath("quelle/baum"));
        // A second copy of the noise: stored once in the archive.
        fs::create_directories(source / "kopie");
        // The copy of the 70000-byte noise gives reusedBytes 70000 and a fileCount of 5.
        fs::copy_file(source / "daten" / "rauschen.bin", source / "kopie" / "rauschen.bin");
        const auto original = readTree(source);
        f.select(Id::methodCombo, method);
        f.setChecked(Id::learningCheck, false);
        f.setText(Id::sourceEdit, nativeText(source));
        f.setText(Id::archiveEdit, f.makeFolder("archive") + "/baum");
        f.start(Job::compress);
        // Deduplicated methods get a 120-second limit, twice that of the direct method.
        QVERIFY(f.waitIdle(120000));
        QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
        const QString archive = f.path("archive/baum.oxa");
        QCOMPARE(f.window.controlText(Id::pathLabel), archive);
        QCOMPARE(f.window.controlText(Id::statusLabel),
                 QStringLiteral("Abgeschlossen. SHA-256-Integritätsprüfung erfolgreich."));
        oxa::Result result;
        {
            std::lock_guard lock(f.window.state().stateMutex);
            result = f.window.state().result;
        }
        QVERIFY(result.deduplicated);
        // The basic method writes version 2; the optimised one a later version.
        if (method == 1)
            QCOMPARE(result.containerVersion, 2);
        else
            QVERIFY(result.containerVersion >= 5);
        QCOMPARE(result.reusedBytes, std::uint64_t{70000});
        QCOMPARE(result.fileCount, std::uint64_t{5});

        f.click(Id::extractPageButton);
        const QString target = f.makeFolder("ziel");
        f.setText(Id::targetEdit, target);
        f.start(Job::extract);
        QVERIFY(f.waitIdle(120000));
        QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
        QVERIFY(readTree(fs::path((target + "/baum_entpackt").toStdString())) == original);
    }
}

void JobWindowTest::maximumCompressShowsEveryVariantAndCancels() {
    GatedJobFixture f;
    const fs::path source = makeSourceTree(f.fsPath("quelle/baum"));
    const auto original = readTree(source);
    // A new user: every control at its default, only the method set to Maximum.
    f.select(Id::methodCombo, kMaximumMethod);
    f.setText(Id::sourceEdit, nativeText(source));
    const QString folder = f.makeFolder("archive");
    f.setText(Id::archiveEdit, folder + "/baum");
    f.start(Job::compress);
    // No action on labels: the first run is only watched, to the end.
    const std::vector<QString> labels = watchVariantLabels(f, [](const QString&) {});
    QVERIFY(!f.window.state().running);
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    // All eight labels must appear, in the order of kVariantLabels.
    QCOMPARE(labels, std::vector<QString>(std::begin(kVariantLabels), std::end(kVariantLabels)));
    const QString archive = folder + "/baum.oxa";
    QCOMPARE(f.window.controlText(Id::pathLabel), archive);
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abgeschlossen. SHA-256-Integritätsprüfung erfolgreich."));
    QCOMPARE(f.window.controlText(Id::factorCaption), QStringLiteral("Gesamtfaktor · inklusive Schutz"));
    oxa::Result result;
    {
        std::lock_guard lock(f.window.state().stateMutex);
        result = f.window.state().result;
    }
    QVERIFY(result.maximumWinner);
    QVERIFY(result.isProtected);
    QCOMPARE(result.archiveBytes, static_cast<std::uint64_t>(fs::file_size(archive.toStdString())));
    // A finished Maximum run leaves no work folder next to the archive.
    QVERIFY(!hasWorkFolder(fs::path(folder.toStdString())));

    f.click(Id::extractPageButton);
    const QString target = f.makeFolder("ziel");
    f.setText(Id::targetEdit, target);
    f.start(Job::extract);
    QVERIFY(f.waitIdle(120000));
    QVERIFY2(f.ui.boxes.empty(), f.ui.boxes.empty() ? "" : qPrintable(f.ui.boxes.front().text));
    QVERIFY(readTree(fs::path((target + "/baum_entpackt").toStdString())) == original);

    // The same again, cancelled while the third variant is written.
    f.click(Id::archivePageButton);
    f.setText(Id::archiveEdit, folder + "/zweiter.oxa");
    f.start(Job::compress);
    // Index 2 is the third variant in the list.
    const QString third = QString::fromUtf8(kVariantLabels[2]);
    const std::vector<QString> cancelled = watchVariantLabels(f, [&](const QString& label) {
        // The cancel click happens inside onLabel, while the engine is still held on the third
        // label.
        if (label == third) f.click(Id::cancelButton);
    });
    QVERIFY(!f.window.state().running);
    QVERIFY(f.ui.boxes.empty());
    // Only the first three labels were seen before the job stopped.
    QCOMPARE(cancelled, std::vector<QString>(std::begin(kVariantLabels), std::begin(kVariantLabels) + 3));
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abgebrochen. Kein fertiges Ergebnis freigegeben."));
    // After cancelling, neither the archive nor a work folder remains, and the create button is
    // enabled again.
    QVERIFY(!fs::exists(f.fsPath("archive/zweiter.oxa")));
    QVERIFY(!hasWorkFolder(fs::path(folder.toStdString())));
    QVERIFY(f.window.control(Id::createButton)->isEnabled());
}

}  // namespace oxa::gui::testing

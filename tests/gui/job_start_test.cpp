// QTest cases of the job start (run under QT_QPA_PLATFORM=offscreen).
#include "job_start_test.h"

#include <unistd.h>

#include <QProgressBar>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "gui/path_text.h"
#include "job_fixture.h"
#include "tests/support/bounded_call.h"
#include "tests/support/option_fields.h"
#include "wrappers/password.h"

namespace oxa::gui::testing {
namespace {

using Id = ControlId;
namespace fs = std::filesystem;

// Every field of the record in its order, as "name=value", so that a
// mismatch names the field.
QStringList optionFields(const oxa::Options& o) {
    // Both records are turned into the same list of strings, so QCOMPARE prints the differing
    // field by name and value.
    QStringList fields;
    for (const std::string& field : oxa::test::optionFields(o)) fields.append(QString::fromStdString(field));
    return fields;
}

// The Options a start makes from the window's initial controls, written out
// field by field (not through jobOptions): pack box on 4 MiB, method 0,
// automatic search, every check at its default.
oxa::Options defaultJobOptions() {
    oxa::Options o;
    o.encrypt = false;
    o.confidential = false;
    o.autoResources = true;
    o.useGpu = true;
    o.parallelAnsNeedsCuda = true;
    o.parallel = true;
    o.ansParallel32 = true;
    o.availableMemory = 0;
    o.usableMemory = 0;
    // 0x400000 bytes is 4 MiB, the pack box's initial entry.
    o.packSize = 0x400000;
    // Method 0 gives mode 0 with enhanced on; the rows below show the other method entries.
    o.mode = 0;
    o.verify = true;
    o.protect = true;
    o.speed = true;
    o.skipArchives = false;
    o.cacheBytes = 0x4000000;
    o.enhanced = true;
    o.formatStage = o.textStage = o.pcmStage = o.rasterStage = o.videoStage = o.tensorStage = true;
    o.extendedTensorMethods = o.targetedTensorSearch = true;
    o.trialCompare = true;
    o.intensive = false;
    o.allowSplit = o.tryContext2 = o.grouping = true;
    o.internalPatterns = o.factors = o.contextSegmentAns = o.lzSubstreams = true;
    o.learningSelector = true;
    o.workers = 0;
    o.keepWorkers = false;
    // The fixture's local data folder is "/daten/home", so the profile lies in its Orvalis
    // subfolder.
    o.selectorPath = "/daten/home/Orvalis/selector-v1.model";
    o.indexBytes = 0x10000000;
    o.workFolder.clear();
    o.maxTotalBytes = 0x100000000000ull;
    o.maxEntries = 1000000;
    o.maxUniqueChunks = 250000000;
    o.maxReferences = 2000000000;
    o.maxMetadataBytes = 0x200000000ull;
    return o;
}

// Starts one job and returns the engine call it made (fails the test when
// none or more than one was made).
EngineCall startAndTakeCall(JobFixture& f, Job job) {
    // Counting from the calls already made lets one fixture run several starts in a row.
    const std::size_t before = f.engine.calls().size();
    f.start(job);
    // QVERIFY returns from the function it sits in on failure, so it is wrapped in a void lambda
    // here, because this function must return an EngineCall.
    [&] { QVERIFY(f.waitIdle()); }();
    const auto calls = f.engine.calls();
    if (calls.size() != before + 1) {
        // An empty call is returned after the failure so the caller still gets a value; the test
        // is already failed.
        QTest::qFail("expected exactly one engine call", __FILE__, __LINE__);
        return {};
    }
    return calls.back();
}

void answerPassword(ScriptedInteraction& ui, const std::shared_ptr<oxa::encryption::Password>& password,
                    QList<bool>* createModes = nullptr) {
    // The answer records whether the dialog was in create mode, hands over the password and
    // confirms the dialog.
    ui.passwordAnswers.push_back([password, createModes](PasswordRequest& request) {
        if (createModes != nullptr) createModes->append(request.createMode);
        request.password = password;
        return true;
    });
}

std::shared_ptr<oxa::encryption::Password> makePassword(const char* text) {
    // The password is made from the text's bytes, without the terminating zero.
    const std::string bytes(text);
    return std::make_shared<oxa::encryption::Password>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                       bytes.size());
}

}  // namespace

void JobStartTest::extensionRuleAndStem() {
    struct Case {
        const char* path;
        bool extension;
        const char* stem;
    };
    // A '.' counts as the start of an extension only inside the last path part and not at its
    // start; a trailing '.' gives an empty extension that still counts.
    const Case cases[] = {
        {"/d/projekt", false, "projekt"},
        {"/d/projekt.zip", true, "projekt"},
        {"/d/projekt.tar.oxa", true, "projekt.tar"},
        {"/d/.hidden", false, ".hidden"},  // a leading '.' starts no extension
        {"/d/..", false, ".."},
        {"/d/.", false, "."},
        {"/d/projekt.", true, "projekt"},
        {"/d.x/projekt", false, "projekt"},  // a '.' in a folder name does not count
        {"projekt.oxa", true, "projekt"},
        {"/d/", false, ""},
    };
    // Both functions are checked on the same path, so the extension rule and the stem agree.
    for (const Case& c : cases) {
        QVERIFY2(hasFileExtension(QString::fromUtf8(c.path)) == c.extension, c.path);
        QCOMPARE(fileStem(QString::fromUtf8(c.path)), QString::fromUtf8(c.stem));
    }
}

// Each row sets controls, starts one job and compares operation, paths and the whole options
// record, the latter as changes to defaultJobOptions().
void JobStartTest::requestAndOptionsFollowJobAndControls() {
    JobFixture f;
    const QString target = f.makeFolder("ziel");
    const QString archiveFolder = f.makeFolder("archive");
    const QString archive = f.makeFile("archive/fotos.oxa");

    struct Row {
        const char* name;
        Job job;
        std::function<void(JobFixture&)> controls;
        const char* operation;
        QString first, second;
        std::function<void(oxa::Options&)> expected;  // changes to defaultJobOptions()
    };
    const Row rows[] = {
        {"compress with the initial controls", Job::compress,
         [&](JobFixture& g) {
             g.setText(Id::sourceEdit, "/quelle/fotos");
             g.setText(Id::archiveEdit, target + "/fotos.oxa");
         },
         "compress", "/quelle/fotos", target + "/fotos.oxa", [](oxa::Options&) {}},
        {"compress, 1 MiB, direct, intensive, work folder", Job::compress,
         [&](JobFixture& g) {
             g.setText(Id::sourceEdit, "/quelle/fotos");
             g.setText(Id::archiveEdit, target + "/fotos.oxa");
             // Pack box entry 0 is 1 MiB, so packSize becomes 0x100000.
             g.select(Id::packSizeCombo, 0);
             // Method entry 2 (direct) gives mode 1 with enhanced off, entry 1 gives mode 0 with
             // enhanced off, and entry 3 gives mode 2 with enhanced on.
             g.select(Id::methodCombo, 2);
             // Search profile entry 1 turns on intensive.
             g.select(Id::searchProfileCombo, 1);
             g.setText(Id::workFolderEdit, "/schnell/arbeit");
         },
         "compress", "/quelle/fotos", target + "/fotos.oxa",
         [](oxa::Options& o) {
             o.packSize = 0x100000;
             o.mode = 1;
             o.enhanced = false;
             o.intensive = true;
             o.workFolder = "/schnell/arbeit";
         }},
        {"compress, 16 MiB, basic method", Job::compress,
         [&](JobFixture& g) {
             g.setText(Id::sourceEdit, "/quelle/fotos");
             g.setText(Id::archiveEdit, target + "/fotos.oxa");
             g.select(Id::packSizeCombo, 2);
             g.select(Id::methodCombo, 1);
         },
         "compress", "/quelle/fotos", target + "/fotos.oxa",
         [](oxa::Options& o) {
             o.packSize = 0x1000000;
             o.mode = 0;
             o.enhanced = false;
         }},
        {"compress, Maximum, no verify, no protection, skip archives", Job::compress,
         [&](JobFixture& g) {
             g.setText(Id::sourceEdit, "/quelle/fotos");
             g.setText(Id::archiveEdit, target + "/fotos.oxa");
             g.select(Id::methodCombo, 3);
             g.setChecked(Id::verifyCheck, false);
             g.setChecked(Id::protectCheck, false);
             g.setChecked(Id::skipArchivesCheck, true);
         },
         "compress", "/quelle/fotos", target + "/fotos.oxa",
         [](oxa::Options& o) {
             o.mode = 2;
             o.enhanced = true;
             o.verify = false;
             o.protect = false;
             o.skipArchives = true;
         }},
        {"extract into an existing folder", Job::extract,
         [&](JobFixture& g) {
             g.setText(Id::archiveEdit, archive);
             g.setText(Id::targetEdit, target);
             // Extract does not read the source field, so this path must not appear in the call.
             g.setText(Id::sourceEdit, "/wird/nicht/gelesen");
         },
         "extract", archive, target + "/fotos_entpackt", [](oxa::Options&) {}},
        {"verify needs no target", Job::verify,
         [&](JobFixture& g) {
             g.setText(Id::archiveEdit, archive);
             g.setText(Id::targetEdit, QString());
         },
         "verify", archive, QString(), [](oxa::Options&) {}},
        {"repair into the archive's own folder", Job::repair,
         [&](JobFixture& g) {
             g.setText(Id::archiveEdit, archive);
             g.setText(Id::targetEdit, QString());
         },
         "repair", archive, archiveFolder + "/fotos_repariert.oxa", [](oxa::Options&) {}},
        {"protect into the target folder, without learning", Job::protect,
         [&](JobFixture& g) {
             g.setText(Id::archiveEdit, archive);
             g.setText(Id::targetEdit, target);
             g.setChecked(Id::learningCheck, false);
         },
         "protect", archive, target + "/fotos_geschuetzt.oxa",
         [](oxa::Options& o) {
             // Turning learning off also clears the profile path.
             o.learningSelector = false;
             o.selectorPath.clear();
         }},
    };
    for (const Row& row : rows) {
        // Every row starts from a fresh fixture, so controls set by one row cannot carry into the
        // next; the outer fixture only provides the folders and the archive.
        JobFixture g;
        row.controls(g);
        const EngineCall call = startAndTakeCall(g, row.job);
        QVERIFY2(g.ui.boxes.empty(), row.name);
        QCOMPARE(QString::fromStdString(call.operation), QString::fromLatin1(row.operation));
        QCOMPARE(QString::fromStdString(call.first.native()), row.first);
        QCOMPARE(QString::fromStdString(call.second.native()), row.second);
        oxa::Options expected = defaultJobOptions();
        row.expected(expected);
        // Only the archive jobs ask the engine whether the archive is encrypted, and each asks
        // once; a compression makes a new archive and asks nothing.
        QCOMPARE(optionFields(call.options), optionFields(expected));
        // Unencrypted jobs are tested for encryption, compress is not.
        QCOMPARE(g.engine.encryptionQueries().size(), std::size_t{row.job == Job::compress ? 0u : 1u});
    }
}

// The record's defaults are the window's: a job from the initial controls
// without a local data folder (so without a saved profile) hands the engine
// a record equal to a fresh one. The shell driver starts from a fresh record,
// so it makes the archive the window makes.
void JobStartTest::initialControlsGiveTheRecordsDefaults() {
    JobFixture f;
    // An empty data folder means no profile path, which matches a default-constructed record field
    // by field.
    f.controller.setLocalDataFolderSource([] { return QString(); });
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("a.oxa"));
    const EngineCall call = startAndTakeCall(f, Job::compress);
    QCOMPARE(optionFields(call.options), optionFields(oxa::Options{}));
}

void JobStartTest::everyCheckBoxFillsItsOwnField() {
    // One row per check box: only that box unchecked, only its field false.
    const struct {
        Id id;
        // A pointer to the bool field of Options that the row's check box must fill.
        bool oxa::Options::*field;
    } rows[] = {
        {Id::verifyCheck, &oxa::Options::verify},
        {Id::protectCheck, &oxa::Options::protect},
        {Id::speedCheck, &oxa::Options::speed},
        {Id::internalPatternsCheck, &oxa::Options::internalPatterns},
        {Id::factorsCheck, &oxa::Options::factors},
        {Id::contextAnsCheck, &oxa::Options::contextSegmentAns},
        {Id::lzSubstreamsCheck, &oxa::Options::lzSubstreams},
        {Id::jpegDeflateCheck, &oxa::Options::formatStage},
        {Id::tensorCheck, &oxa::Options::tensorStage},
        {Id::videoCheck, &oxa::Options::videoStage},
        {Id::textFieldsCheck, &oxa::Options::textStage},
        {Id::pcmAudioCheck, &oxa::Options::pcmStage},
        {Id::rasterCheck, &oxa::Options::rasterStage},
        {Id::extendedTensorCheck, &oxa::Options::extendedTensorMethods},
        {Id::tensorSearchCheck, &oxa::Options::targetedTensorSearch},
    };
    JobFixture f;
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("a.oxa"));
    for (const auto& row : rows) {
        // Each box is turned off only for its own start and back on at once, so each call differs
        // from the defaults in that one field.
        f.setChecked(row.id, false);
        const EngineCall call = startAndTakeCall(f, Job::compress);
        f.setChecked(row.id, true);
        oxa::Options expected = defaultJobOptions();
        // Sets the row's field through the member pointer, leaving all other fields at their
        // defaults.
        expected.*row.field = false;
        QCOMPARE(optionFields(call.options), optionFields(expected));
    }
    // The skip box starts unchecked; checking it sets its field.
    f.setChecked(Id::skipArchivesCheck, true);
    // skipArchives is the one check box whose default is off.
    QVERIFY(startAndTakeCall(f, Job::compress).options.skipArchives);
}

void JobStartTest::learningProfileLivesInTheLocalDataFolder() {
    JobFixture f;
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("a.oxa"));
    int asked = 0;
    QString folder = QStringLiteral("/home/nutzer/.local/share");
    // The counting source shows how often a start asks for the data folder.
    f.controller.setLocalDataFolderSource([&] {
        ++asked;
        return folder;
    });
    EngineCall call = startAndTakeCall(f, Job::compress);
    QCOMPARE(QString::fromStdString(call.options.selectorPath.native()),
             QStringLiteral("/home/nutzer/.local/share/Orvalis/selector-v1.model"));
    QVERIFY(call.options.learningSelector);
    // One start asks once; the profile file is only named, and the next check shows it was not
    // created.
    QCOMPARE(asked, 1);
    // The folder is only named, not created.
    QVERIFY(!fs::exists("/home/nutzer/.local/share/Orvalis/selector-v1.model"));

    // No known folder: learning stays on, without a profile path.
    folder.clear();
    call = startAndTakeCall(f, Job::compress);
    QVERIFY(call.options.learningSelector);
    // An empty folder keeps learning on but leaves the path empty.
    QVERIFY(call.options.selectorPath.empty());

    // Unchecked: the system is not asked.
    f.setChecked(Id::learningCheck, false);
    folder = QStringLiteral("/x");
    call = startAndTakeCall(f, Job::compress);
    QVERIFY(!call.options.learningSelector);
    QVERIFY(call.options.selectorPath.empty());
    // The third start, with learning unchecked, did not ask, so the count stays at 2.
    QCOMPARE(asked, 2);

    // The real source is the desktop's data folder (XDG data home).
    qputenv("XDG_DATA_HOME", "/tmp/oxa-xdg-daten");
    // systemLocalDataFolder follows XDG_DATA_HOME; the variable is removed again so later tests
    // see the real environment.
    QCOMPARE(systemLocalDataFolder(), QStringLiteral("/tmp/oxa-xdg-daten"));
    qunsetenv("XDG_DATA_HOME");
}

// Each row types an archive name and checks that the engine and the edit field both get the name
// the start settles on.
void JobStartTest::archiveWithoutExtensionGetsOxa() {
    const struct {
        const char* typed;
        const char* used;
    } rows[] = {
        {"projekt", "projekt.oxa"},           {"projekt.zip", "projekt.zip"},
        {"projekt.oxa", "projekt.oxa"},       {".sicherung", ".sicherung.oxa"},
        {"v1.2/projekt", "v1.2/projekt.oxa"},
    };
    // A leading '.' starts no extension, so ".sicherung" gets ".oxa", and the '.' in "v1.2" is in
    // a folder name and does not count.
    for (const auto& row : rows) {
        JobFixture f;
        // Creates the folder that the last row's archive lies in.
        f.makeFolder("v1.2");
        f.setText(Id::sourceEdit, "/quelle");
        f.setText(Id::archiveEdit, f.path(QString::fromUtf8(row.typed)));
        const EngineCall call = startAndTakeCall(f, Job::compress);
        const QString used = f.path(QString::fromUtf8(row.used));
        QCOMPARE(QString::fromStdString(call.second.native()), used);
        QCOMPARE(f.window.controlText(Id::archiveEdit), used);
    }
    // Written back even when a later step ends the start.
    JobFixture f;
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("geheim"));
    f.setChecked(Id::encryptCheck, true);
    // Declining the confidentiality question ends the start before the engine is called, but the
    // edit already holds the name with ".oxa".
    f.ui.answerBox(MessageAnswer::no);
    f.start(Job::compress);
    QCOMPARE(f.window.controlText(Id::archiveEdit), f.path("geheim.oxa"));
    QVERIFY(f.engine.calls().empty());
}

void JobStartTest::startFailuresShowTheirMessageAndStartNothing() {
    JobFixture base;
    const QString folder = base.makeFolder("ordner");
    const QString file = base.makeFile("datei.txt");
    const QString archive = base.makeFile("fotos.oxa");
    // Every name fotos_entpackt, fotos_entpackt_2 ... _99999 taken by dangling links.
    const QString full = base.makeFolder("voll");
    {
        // Side by side: creating 99999 entries is the slow part of this test.
        const std::string prefix = (full + "/fotos_entpackt").toStdString();
        // Counts symlink calls that failed, since the workers cannot report a failure to QTest
        // themselves.
        std::atomic<int> failures{0};
        std::vector<oxa::test::BoundedThread> workers;
        constexpr int kWorkers = 8;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&prefix, &failures, w] {
                // Worker w takes every eighth number starting at 1+w; for example worker 1 makes
                // the names _2, _10, _18 and so on, and number 1 is the bare name without a
                // suffix.
                for (int n = 1 + w; n <= kMaxOutputNameSuffix; n += kWorkers) {
                    const std::string name = n == 1 ? prefix : prefix + "_" + std::to_string(n);
                    // Each link points to the relative name "fehlt", which does not exist, so
                    // every link dangles yet takes its name.
                    if (::symlink("fehlt", name.c_str()) != 0) ++failures;
                }
            });
        }
        for (oxa::test::BoundedThread& worker : workers) worker.join();
        QCOMPARE(failures.load(), 0);
    }

    struct Row {
        const char* name;
        Job job;
        std::function<void(JobFixture&)> controls;
        const char* message;
        // When set, it replaces the fake engine's encryption test, so a row can make opening the
        // archive fail.
        std::function<bool(const fs::path&)> encryption = {};
    };
    const Row rows[] = {
        {"compress without archive", Job::compress, [&](JobFixture& f) { f.setText(Id::sourceEdit, folder); },
         "Bitte den Pfad des OXA-Archivs auswaehlen."},
        {"extract without archive", Job::extract, [&](JobFixture& f) { f.setText(Id::targetEdit, folder); },
         "Bitte den Pfad des OXA-Archivs auswaehlen."},
        {"verify without archive", Job::verify, [](JobFixture&) {},
         "Bitte den Pfad des OXA-Archivs auswaehlen."},
        {"repair without archive", Job::repair, [](JobFixture&) {},
         "Bitte den Pfad des OXA-Archivs auswaehlen."},
        {"protect without archive", Job::protect, [](JobFixture&) {},
         "Bitte den Pfad des OXA-Archivs auswaehlen."},
        {"compress without source", Job::compress,
         [&](JobFixture& f) { f.setText(Id::archiveEdit, folder + "/a.oxa"); },
         "Bitte ein Quellverzeichnis auswaehlen."},
        {"extract without target", Job::extract, [&](JobFixture& f) { f.setText(Id::archiveEdit, archive); },
         "Bitte ein vorhandenes Zielverzeichnis auswaehlen."},
        {"extract into a missing folder", Job::extract,
         [&](JobFixture& f) {
             f.setText(Id::archiveEdit, archive);
             f.setText(Id::targetEdit, folder + "/fehlt");
         },
         "Bitte ein vorhandenes Zielverzeichnis auswaehlen."},
        {"extract into a file", Job::extract,
         [&](JobFixture& f) {
             f.setText(Id::archiveEdit, archive);
             f.setText(Id::targetEdit, file);
         },
         "Bitte ein vorhandenes Zielverzeichnis auswaehlen."},
        {"repair into a missing folder", Job::repair,
         [&](JobFixture& f) {
             f.setText(Id::archiveEdit, archive);
             f.setText(Id::targetEdit, folder + "/fehlt");
         },
         "Zielordner existiert nicht."},
        {"protect next to an archive in a missing folder", Job::protect,
         [&](JobFixture& f) { f.setText(Id::archiveEdit, folder + "/fehlt/fotos.oxa"); },
         "Zielordner existiert nicht."},
        {"protect into a file", Job::protect,
         [&](JobFixture& f) {
             f.setText(Id::archiveEdit, archive);
             f.setText(Id::targetEdit, file);
         },
         "Zielordner existiert nicht."},
        {"extract with every output name taken", Job::extract,
         [&](JobFixture& f) {
             f.setText(Id::archiveEdit, archive);
             f.setText(Id::targetEdit, full);
         },
         "Kein freier Zielname gefunden."},
        {"verify of an archive that cannot be opened", Job::verify,
         [&](JobFixture& f) { f.setText(Id::archiveEdit, folder + "/fehlt.oxa"); }, "Archiv nicht lesbar.",
         [](const fs::path&) -> bool { throw std::runtime_error("Archiv nicht lesbar."); }},
    };
    // Each row uses a fresh fixture and must end with one error box, no engine call, no worker
    // thread and the window back in its idle texts and button states.
    for (const Row& row : rows) {
        JobFixture f;
        if (row.encryption) f.engine.encryptionTest = row.encryption;
        row.controls(f);
        f.start(row.job);
        // Exactly one box, so a failed check stops the start before any further question or
        // message.
        QVERIFY2(f.ui.boxes.size() == 1, row.name);
        const MessageBoxRequest& box = f.ui.boxes.front();
        QCOMPARE(box.title, QStringLiteral("OXA – Fehler"));
        QCOMPARE(box.text, QString::fromUtf8(row.message));
        QCOMPARE(box.icon, MessageIcon::error);
        QCOMPARE(box.owner, &f.window);
        QVERIFY2(f.engine.calls().empty(), row.name);
        QVERIFY2(!f.window.state().running, row.name);
        // The worker thread was never created, so there is nothing left to join.
        QVERIFY(!f.window.state().jobThread.joinable());
        QVERIFY(f.window.control(Id::createButton)->isEnabled());
        QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
        QCOMPARE(f.window.controlText(Id::statusLabel), QStringLiteral("Bereit"));
        QCOMPARE(f.window.controlText(Id::resultDetailsLabel),
                 QStringLiteral("Ergebnisdetails zum aktuellen Auftrag."));
    }
    // Faster than the temporary folder's own clean-up.
    fs::remove_all(full.toStdString());
}

// Numbering starts at _2 once the plain name is taken, and a name counts as taken whatever kind of
// entry holds it.
void JobStartTest::outputNamesAreNumberedWhenTaken() {
    JobFixture f;
    const QString target = f.makeFolder("ziel");
    f.makeFolder("a");
    f.setText(Id::archiveEdit, f.makeFile("a/fotos.oxa"));
    f.setText(Id::targetEdit, target);

    // Free names first.
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::extract).second.native()),
             target + "/fotos_entpackt");
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::repair).second.native()),
             target + "/fotos_repariert.oxa");
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::protect).second.native()),
             target + "/fotos_geschuetzt.oxa");

    // Taken by a folder, a file and a dangling link: the _2 names.
    f.makeFolder("ziel/fotos_entpackt");
    f.makeFile("ziel/fotos_repariert.oxa");
    fs::create_symlink(f.fsPath("ziel/nirgends"), f.fsPath("ziel/fotos_geschuetzt.oxa"));
    // exists follows the link and reports false, yet the name still counts as taken.
    QVERIFY(!fs::exists(f.fsPath("ziel/fotos_geschuetzt.oxa")));  // the link dangles
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::extract).second.native()),
             target + "/fotos_entpackt_2");
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::repair).second.native()),
             target + "/fotos_repariert_2.oxa");
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::protect).second.native()),
             target + "/fotos_geschuetzt_2.oxa");

    // A link to a folder and a link to a link take a name as well.
    fs::create_directory_symlink(f.fsPath("ziel"), f.fsPath("ziel/fotos_entpackt_2"));
    fs::create_symlink(f.fsPath("ziel/fotos_geschuetzt.oxa"), f.fsPath("ziel/fotos_geschuetzt_2.oxa"));
    // A link to a folder and a link to a dangling link take the _2 names, so extract and protect
    // go on to _3.
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::extract).second.native()),
             target + "/fotos_entpackt_3");
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::protect).second.native()),
             target + "/fotos_geschuetzt_3.oxa");

    // Repair with an empty target folder writes next to the archive.
    f.setText(Id::targetEdit, QString());
    f.makeFile("a/fotos_repariert.oxa");
    // With an empty target the name is looked up in the archive's folder, where the plain repair
    // name is now taken.
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::repair).second.native()),
             f.path("a/fotos_repariert_2.oxa"));
    QVERIFY(f.ui.boxes.empty());
}

void JobStartTest::encryptedArchiveAsksConfirmationThenPassword() {
    const QString question = QStringLiteral(
        "Während Kompression und Entpacken können temporäre Klartextdateien entstehen. Verwende für Quelle, "
        "Arbeitsordner und Ziel einen verschlüsselten Datenträger (z. B. LUKS). Dauerhaftes Lernen "
        "bleibt für "
        "diesen Vorgang ausgeschaltet.\n\nFortfahren?");
    // Each archive job except compression, with the engine saying that the archive is encrypted.
    for (Job job : {Job::extract, Job::verify, Job::repair, Job::protect}) {
        JobFixture f;
        f.engine.encryptionTest = [](const fs::path&) { return true; };
        f.setText(Id::archiveEdit, f.makeFile("geheim.oxa"));
        f.setText(Id::targetEdit, f.makeFolder("ziel"));
        // Verify is unchecked here, but a password job must run with verify on, as checked further
        // down.
        f.setChecked(Id::verifyCheck, false);  // forced on by the password
        int dialogs = 0;
        // The first answer cancels the dialog; the counter shows whether it was shown at all.
        f.ui.passwordAnswers.push_back([&dialogs](PasswordRequest&) {
            ++dialogs;
            return false;
        });

        // Declined confirmation: no dialog, no message, nothing started.
        f.ui.answerBox(MessageAnswer::no);
        f.start(job);
        QCOMPARE(f.ui.boxes.size(), std::size_t{1});
        const MessageBoxRequest& box = f.ui.boxes.front();
        QCOMPARE(box.title, QStringLiteral("Vertrauliche Arbeitsdaten"));
        QCOMPARE(box.text, question);
        QCOMPARE(box.icon, MessageIcon::warning);
        QCOMPARE(box.buttons, MessageButtons::yesNo);
        QVERIFY(box.defaultNo);
        QCOMPARE(box.owner, &f.window);
        QCOMPARE(dialogs, 0);
        QVERIFY(f.engine.calls().empty());
        QVERIFY(!f.window.state().running);

        // Confirmed, dialog cancelled: still nothing, and no message.
        f.ui.answerBox(MessageAnswer::yes);
        f.start(job);
        // The confidentiality question was asked again, and only then the password dialog, which
        // was cancelled.
        QCOMPARE(f.ui.boxes.size(), std::size_t{2});
        QCOMPARE(dialogs, 1);
        QVERIFY(f.engine.calls().empty());
        QVERIFY(!f.window.state().running);

        // A dialog that says OK without a password counts as cancelled.
        f.ui.answerBox(MessageAnswer::yes);
        // The dialog confirms but never sets a password, so the start treats it as cancelled.
        f.ui.passwordAnswers.push_back([](PasswordRequest&) { return true; });
        f.start(job);
        QVERIFY(f.engine.calls().empty());

        // Confirmed with a password: the job runs confidentially.
        const auto password = makePassword("lange einzigartige Passphrase");
        QList<bool> createModes;
        f.ui.answerBox(MessageAnswer::yes);
        answerPassword(f.ui, password, &createModes);
        const EngineCall call = startAndTakeCall(f, job);
        // For an existing archive the dialog is asked in open mode, not in create mode.
        QCOMPARE(createModes, QList<bool>({false}));
        QCOMPARE(call.options.password, password);
        QVERIFY(call.options.confidential);
        QVERIFY(call.options.verify);
        // A password job turns learning off and clears the profile path.
        QVERIFY(!call.options.learningSelector);
        QVERIFY(call.options.selectorPath.empty());
        QVERIFY(!call.options.encrypt);  // only a compression encrypts
        // Four questions in all, one per start, and no error box among them.
        QCOMPARE(f.ui.boxes.size(), std::size_t{4});
    }
}

// A compression with encryption checked asks the question once, asks for a new password in create
// mode and forces verify on and learning off.
void JobStartTest::encryptedCompressionForcesVerifyAndNoLearning() {
    JobFixture f;
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("geheim.oxa"));
    f.setChecked(Id::encryptCheck, true);
    f.setChecked(Id::verifyCheck, false);
    f.setChecked(Id::learningCheck, true);
    const auto password = makePassword("kurz");
    QList<bool> createModes;
    f.ui.answerBox(MessageAnswer::yes);
    answerPassword(f.ui, password, &createModes);
    const EngineCall call = startAndTakeCall(f, Job::compress);
    QCOMPARE(createModes, QList<bool>({true}));
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});
    QCOMPARE(f.ui.boxes.front().title, QStringLiteral("Vertrauliche Arbeitsdaten"));
    oxa::Options expected = defaultJobOptions();
    expected.encrypt = true;
    expected.confidential = true;
    expected.password = password;
    expected.verify = true;
    expected.learningSelector = false;
    expected.selectorPath.clear();
    QCOMPARE(optionFields(call.options), optionFields(expected));
    QCOMPARE(call.options.password, password);
    // A new archive is not tested for encryption, so no query was made.
    QVERIFY(f.engine.encryptionQueries().empty());  // a new archive is not tested

    // The worker released its reference when the job ended: what is left is
    // this test's, the fake's record and the copy taken from it.
    expected.password.reset();
    // With the expected record's reference dropped, three owners remain: this test's variable, the
    // fake engine's recorded call and the copy returned by startAndTakeCall.
    QCOMPARE(password.use_count(), 3L);
}

// While a job runs, every way to start again must leave the engine, the queries, the boxes and the
// job kind unchanged.
void JobStartTest::secondStartWhileRunningDoesNothing() {
    JobFixture f;
    Gate gate;
    f.engine.behaviour = [&gate](const EngineCall&, const oxa::ProgressCallback&, oxa::CancelFlag cancel) {
        if (!gate.wait(cancel)) throw oxa::Cancelled();
        return oxa::Result();
    };
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("a.oxa"));
    f.setText(Id::targetEdit, f.makeFolder("ziel"));
    f.start(Job::compress);
    QVERIFY(f.window.state().running);
    // Waits until the worker is inside the engine, so the later starts really overlap a running
    // job.
    QTRY_COMPARE_WITH_TIMEOUT(f.engine.calls().size(), std::size_t{1}, oxa::test::kWaitLimitMs);
    // Buttons are disabled, the dispatcher ignores them, and startJob itself
    // returns without doing anything.
    for (Job job : {Job::compress, Job::extract, Job::verify, Job::repair, Job::protect}) {
        // A click on a disabled button, the command dispatcher and startJob called directly, once
        // for each job kind.
        f.start(job);
        f.window.handleCommand(toInt(ControlId::createButton));
        f.controller.startJob(job);
    }
    // Gives any start that got through time to reach the engine before the count is checked.
    QTest::qWait(20);
    QCOMPARE(f.engine.calls().size(), std::size_t{1});
    QVERIFY(f.engine.encryptionQueries().empty());
    QVERIFY(f.ui.boxes.empty());
    QCOMPARE(f.window.state().jobKind, Job::compress);
    gate.open();
    QVERIFY(f.waitIdle());
    QCOMPARE(f.engine.calls().size(), std::size_t{1});
}

// Leftovers from an earlier job are planted in the state and the controls, and a new start must
// clear all of them before the worker reports anything.
void JobStartTest::startResetsTheSharedStateAndShowsThePreparation() {
    JobFixture f;
    Gate gate;
    f.engine.behaviour = [&gate](const EngineCall&, const oxa::ProgressCallback&, oxa::CancelFlag cancel) {
        if (!gate.wait(cancel)) throw oxa::Cancelled();
        return oxa::Result();
    };
    GuiState& state = f.window.state();
    {
        std::lock_guard lock(state.stateMutex);
        state.snapshot.stage = 13;
        state.snapshot.item = "alt";
        state.result.fileCount = 9;
        state.errorText = "alter Fehler";
        state.cancelled = true;
        state.done = true;
    }
    // cancelFlag is set outside the mutex, as the start must reset it to false as well.
    state.cancelFlag = true;
    f.window.controlAs<QProgressBar>(Id::progressBar)->setValue(5000);
    f.setText(Id::factorValue, "3,00000 : 1");
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("neu"));
    const auto before = std::chrono::steady_clock::now();
    f.start(Job::compress);
    QVERIFY(state.running);
    QCOMPARE(state.jobKind, Job::compress);
    // jobStart is taken at the start, so it is not earlier than the time read just before.
    QVERIFY(state.jobStart >= before);
    QVERIFY(!state.cancelFlag.load());
    {
        std::lock_guard lock(state.stateMutex);
        QCOMPARE(state.snapshot.stage, 0);
        QVERIFY(state.snapshot.item.empty());
        QCOMPARE(state.result.fileCount, std::uint64_t{0});
        QVERIFY(state.errorText.empty());
        QVERIFY(!state.cancelled);
        QVERIFY(!state.done);
    }
    QCOMPARE(
        f.window.controlText(Id::resultDetailsLabel),
        QStringLiteral("Der aktuelle Auftrag wird verarbeitet. Endergebnis und Schutzkosten erscheinen nach "
                       "Abschluss."));
    QCOMPARE(f.window.controlText(Id::factorValue), QStringLiteral("0,00000 : 1"));
    QCOMPARE(f.window.controlText(Id::originalValue), QStringLiteral("0 B"));
    QCOMPARE(f.window.controlText(Id::archiveValue), QStringLiteral("0 B"));
    QCOMPARE(f.window.controlText(Id::statusLabel), QStringLiteral("Vorgang wird vorbereitet …"));
    // The path label shows the name with the added ".oxa".
    QCOMPARE(f.window.controlText(Id::pathLabel), f.path("neu.oxa"));
    QCOMPARE(f.window.controlAs<QProgressBar>(Id::progressBar)->value(), 0);
    QVERIFY(!f.window.control(Id::createButton)->isEnabled());
    QVERIFY(f.window.control(Id::cancelButton)->isEnabled());
    gate.open();
    QVERIFY(f.waitIdle());
}

// The injected starter throws as thread creation does when resources run out, so the start must
// undo its preparation and show the error.
void JobStartTest::workerThatCannotStartLeavesTheWindowIdle() {
    JobFixture f;
    int attempts = 0;
    f.controller.setWorkerStarter([&attempts](std::function<void()>) -> std::thread {
        ++attempts;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Arbeitsthread nicht startbar");
    });
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("geheim.oxa"));
    f.setChecked(Id::encryptCheck, true);
    const auto password = makePassword("lange einzigartige Passphrase");
    f.ui.answerBox(MessageAnswer::yes);
    answerPassword(f.ui, password);
    f.start(Job::compress);
    QCOMPARE(attempts, 1);
    // First the confidentiality question, then the error box.
    QCOMPARE(f.ui.boxes.size(), std::size_t{2});  // the question, then the error
    const MessageBoxRequest& box = f.ui.boxes.back();
    QCOMPARE(box.title, QStringLiteral("OXA – Fehler"));
    // Only the beginning is compared, since the system_error's message may carry more than the
    // given text.
    QVERIFY2(box.text.startsWith(QStringLiteral("Arbeitsthread nicht startbar")), qPrintable(box.text));
    QCOMPARE(box.icon, MessageIcon::error);
    QVERIFY(!f.window.state().running);
    QVERIFY(!f.window.state().jobThread.joinable());
    QVERIFY(f.window.control(Id::createButton)->isEnabled());
    QVERIFY(f.window.control(Id::encryptCheck)->isEnabled());
    QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
    // The preparation texts stay; nothing reached the engine, and the
    // request with its password reference is gone.
    QCOMPARE(f.window.controlText(Id::statusLabel), QStringLiteral("Vorgang wird vorbereitet …"));
    QVERIFY(f.engine.calls().empty());
    // A use count of 1 means only this test's variable still holds the password: the failed start
    // kept no reference.
    QCOMPARE(password.use_count(), 1L);

    // The next start runs normally.
    f.controller.setWorkerStarter([](std::function<void()> body) { return std::thread(std::move(body)); });
    // With a normal starter and encryption off, the next start reaches the engine as a
    // compression.
    f.setChecked(Id::encryptCheck, false);
    QCOMPARE(QString::fromStdString(startAndTakeCall(f, Job::compress).operation),
             QStringLiteral("compress"));
}

}  // namespace oxa::gui::testing

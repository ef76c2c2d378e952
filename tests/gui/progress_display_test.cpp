// QTest cases of the progress and result display (QT_QPA_PLATFORM=offscreen).
#include "progress_display_test.h"

#include <QProgressBar>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/operations.h"
#include "gui/progress_display.h"
#include "job_fixture.h"

namespace oxa::gui::testing {
namespace {

using Id = ControlId;
using namespace std::chrono_literals;

// In these cases the bar runs from 0 to 10000: 1 of 3 gives 3333, 37,05 % gives 3705, and
// completion gives 10000.
int bar(MainWindow& window) { return window.controlAs<QProgressBar>(Id::progressBar)->value(); }

// Holds the bar value and all nine texts of one display state, so a table row can state its whole
// expected outcome.
struct Shown {
    int bar;
    QString status, path, factor, original, archive, caption, summary, dedup, unique;
};

// The braced list fills the fields in declaration order, so it has to follow the order of Shown's
// members.
Shown shown(MainWindow& w) {
    return {bar(w),
            w.controlText(Id::statusLabel),
            w.controlText(Id::pathLabel),
            w.controlText(Id::factorValue),
            w.controlText(Id::originalValue),
            w.controlText(Id::archiveValue),
            w.controlText(Id::factorCaption),
            w.controlText(Id::summaryLabel),
            w.controlText(Id::dedupLabel),
            w.controlText(Id::uniqueLabel)};
}

}  // namespace

// formatDecimal always writes five decimals with a comma separator, rounding 2/3 to 0,66667.
void ProgressDisplayTest::formatDecimalAndRatio() {
    const struct {
        double x;
        const char* text;
    } decimals[] = {
        {75.5, "75,50000"},     {-3.0, "-3,00000"},     {0.0, "0,00000"},   {1.0 / 3.0, "0,33333"},
        {2.0 / 3.0, "0,66667"}, {1e6, "1000000,00000"}, {60.0, "60,00000"}, {-100.0, "-100,00000"},
    };
    for (const auto& d : decimals) QCOMPARE(oxa::formatDecimal(d.x), std::string(d.text));
    // formatRatio gives a/b, or 0,00000 whenever b is 0. For the largest uint64 the quotient is
    // taken in double, where 2^64−1 rounds up to 2^64 and is printed as 18446744073709551616.
    const struct {
        std::uint64_t a, b;
        const char* text;
    } ratios[] = {
        {1000, 400, "2,50000"},
        {5, 0, "0,00000"},  // no archive bytes yet
        {0, 0, "0,00000"},
        {0, 5, "0,00000"},
        {1, 3, "0,33333"},
        {1000, 2000, "0,50000"},
        {std::numeric_limits<std::uint64_t>::max(), 1, "18446744073709551616,00000"},  // in double precision
    };
    for (const auto& r : ratios) QCOMPARE(oxa::formatRatio(r.a, r.b), std::string(r.text));
}

// Stage codes 0 to 13 index this list directly. -1, 14 and 1000 fall outside it and give an empty
// name.
void ProgressDisplayTest::stageLabels() {
    const QStringList labels = {
        "Verzeichnis wird analysiert",
        "Video-/Tensor-/Medienstrukturen bytegenau verarbeiten",
        "Variable Datenblöcke deduplizieren",
        "Ähnliche Inhalte gemeinsam gruppieren",
        "Komprimierung läuft",
        "Wiederherstellungslisten komprimieren",
        "Vollständige Archive vergleichen",
        "Archiv wird vollständig geprüft",
        "Archiv wird entpackt",
        "Basisschutz / Fehlerkorrektur prüfen oder erstellen",
        "Archiv in eine neue Datei reparieren",
        "Archiv verschlüsseln / authentifizieren",
        "Passwort und verschlüsselte Daten prüfen",
        "Abschluss",
    };
    for (int code = 0; code < labels.size(); ++code) QCOMPARE(stageName(code), labels[code]);
    for (int code : {-1, 14, 1000}) QCOMPARE(stageName(code), QString());
}

// Each row fills a default Progress, sets the cancel flag, and renders with start + elapsed as the
// clock, so the runtime is fixed: 12340 ms shows as 12.3 s and 940 ms as 0.9 s. The runtime uses a
// point while all other figures use a comma.
void ProgressDisplayTest::showProgressRendersEverySnapshotField() {
    JobFixture f;
    const auto start = std::chrono::steady_clock::now();
    f.window.state().jobStart = start;
    struct Row {
        const char* name;
        std::function<void(oxa::Progress&)> report;
        bool cancelRequested;
        std::chrono::nanoseconds elapsed;
        Shown expected;
    };
    // Shown on the path line while the report names no item.
    const QString preparing = QStringLiteral("Verzeichnis / Archiv vorbereiten …");
    const QString provisional = QStringLiteral("Kompressionsfaktor · vorläufig");
    const QString noDedup = QStringLiteral("Direkte Kompression / noch keine Deduplizierungsdaten");
    const QString noUnique = QStringLiteral("Einmalige Daten: 0 B  |  Wiederverwendet: 0 B");
    // Worked figures from these rows. The factor is original over archive, so 1000/400 gives
    // 2,50000. Savings are 1 − archive/original: 400 of 1000 gives 60 %, 5000 original bytes with
    // no archive bytes give 100 %, and twice the original gives −100 %. Sizes stay in bytes below
    // 1024, then use two decimals: 5000 B is 4,88 KiB. A total of 0 shows no percentage and a 0
    // bar. Done above total stops at 100,00 % and 10000.
    const Row rows[] = {
        {"total 0: no bar and no percentage",
         [](oxa::Progress&) {},
         false,
         0ns,
         {0, "Verzeichnis wird analysiert", preparing, "0,00000 : 1", "0 B", "0 B", provisional,
          "Ersparnis: 0,00000 %  |  Laufzeit: 0.0 s  |  Dateien: 0", noDedup, noUnique}},
        {"done above total",
         [](oxa::Progress& p) {
             p.stage = 7;
             p.total = 100;
             p.done = 150;
             p.item = "fotos/a.jpg";
         },
         false,
         12340ms,
         {10000, "Archiv wird vollständig geprüft  ·  100,00 %", "fotos/a.jpg", "0,00000 : 1", "100 B", "0 B",
          provisional, "Ersparnis: 0,00000 %  |  Laufzeit: 12.3 s  |  Dateien: 0", noDedup, noUnique}},
        {"percent with two digits, archive bytes 0",
         [](oxa::Progress& p) {
             p.stage = 4;
             p.total = 10000;
             p.done = 3705;
             p.originalBytes = 5000;
             p.filesDone = 17;
         },
         false,
         940ms,
         {3705, "Komprimierung läuft  ·  37,05 %", preparing, "0,00000 : 1", "4,88 KiB", "0 B", provisional,
          "Ersparnis: 100,00000 %  |  Laufzeit: 0.9 s  |  Dateien: 17", noDedup, noUnique}},
        {"the example figures",
         [](oxa::Progress& p) {
             p.stage = 4;
             p.total = 3;
             p.done = 1;
             p.originalBytes = 1000;
             p.archiveBytes = 400;
             p.filesDone = 2;
         },
         false,
         2000ms,
         {3333, "Komprimierung läuft  ·  33,33 %", preparing, "2,50000 : 1", "1000 B", "400 B", provisional,
          "Ersparnis: 60,00000 %  |  Laufzeit: 2.0 s  |  Dateien: 2", noDedup, noUnique}},
        {"detail, a requested cancel and an archive larger than the original",
         [](oxa::Progress& p) {
             p.stage = 4;
             // The detail comes before the stage label in the status line, and the cancel note
             // after the percentage.
             p.detail = "Paket 3 von 9";
             p.total = 100;
             p.done = 5;
             p.originalBytes = 1000;
             p.archiveBytes = 2000;
         },
         true,
         0ns,
         {500, "Paket 3 von 9  ·  Komprimierung läuft  ·  5,00 %  ·  Abbruch angefordert", preparing,
          "0,50000 : 1", "1000 B", "1,95 KiB", provisional,
          "Ersparnis: -100,00000 %  |  Laufzeit: 0.0 s  |  Dateien: 0", noDedup, noUnique}},
        {"deduplication figures and the index on disk",
         [](oxa::Progress& p) {
             p.stage = 2;
             // With dedupValid the counts appear on the dedup line. The unique line shows the byte
             // figures (3 MiB reused as 3,00 MiB), and indexOnDisk appends its note.
             p.dedupValid = true;
             p.references = 12;
             p.uniqueChunks = 7;
             p.uniqueBytes = 1024;
             p.reusedBytes = 3 * 1024 * 1024;
             p.indexOnDisk = true;
         },
         false,
         0ns,
         {0, "Variable Datenblöcke deduplizieren", preparing, "0,00000 : 1", "0 B", "0 B", provisional,
          "Ersparnis: 0,00000 %  |  Laufzeit: 0.0 s  |  Dateien: 0",
          "Deduplizierung: 12 Verweise / 7 einmalige Blöcke",
          "Einmalige Daten: 1,00 KiB  |  Wiederverwendet: 3,00 MiB  |  Index auf Festplatte"}},
        {"the final stage",
         [](oxa::Progress& p) {
             // Stage 13 switches the caption from the provisional factor to the total factor
             // including protection.
             p.stage = 13;
             p.total = 10;
             p.done = 10;
             p.originalBytes = 2048;
             p.archiveBytes = 1024;
         },
         false,
         0ns,
         {10000, "Abschluss  ·  100,00 %", preparing, "2,00000 : 1", "2,00 KiB", "1,00 KiB",
          "Gesamtfaktor · inklusive Schutz", "Ersparnis: 50,00000 %  |  Laufzeit: 0.0 s  |  Dateien: 0",
          noDedup, noUnique}},
        {"an unknown stage has no label",
         [](oxa::Progress& p) { p.stage = 42; },
         false,
         0ns,
         {0, "", preparing, "0,00000 : 1", "0 B", "0 B", provisional,
          "Ersparnis: 0,00000 %  |  Laufzeit: 0.0 s  |  Dateien: 0", noDedup, noUnique}},
    };
    for (const Row& row : rows) {
        oxa::Progress p;
        row.report(p);
        // The cancel note comes from the window state, not from the report, so each row sets the
        // flag itself. It is cleared after the table for the checks that follow.
        f.window.state().cancelFlag = row.cancelRequested;
        showProgress(f.window, p, start + row.elapsed);
        const Shown s = shown(f.window);
        // Only this check names the failing row. The QCOMPAREs below print the differing values
        // but not which row they came from.
        QVERIFY2(s.bar == row.expected.bar, row.name);
        QCOMPARE(s.status, row.expected.status);
        QCOMPARE(s.path, row.expected.path);
        QCOMPARE(s.factor, row.expected.factor);
        QCOMPARE(s.original, row.expected.original);
        QCOMPARE(s.archive, row.expected.archive);
        QCOMPARE(s.caption, row.expected.caption);
        QCOMPARE(s.summary, row.expected.summary);
        QCOMPARE(s.dedup, row.expected.dedup);
        QCOMPARE(s.unique, row.expected.unique);
    }
    f.window.state().cancelFlag = false;

    // Plan and GPU texts only when the report has them.
    oxa::Progress p;
    p.resourceText = "RAM 8,00 GiB · 4 Worker";
    p.gpuText = "GPU: aus";
    showProgress(f.window, p, start);
    QCOMPARE(f.window.controlText(Id::resourcePlanLabel), QStringLiteral("RAM 8,00 GiB · 4 Worker"));
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU: aus"));
    // A report without plan and GPU texts leaves the earlier texts in place; only a non-empty text
    // overwrites these labels.
    showProgress(f.window, oxa::Progress(), start);
    QCOMPARE(f.window.controlText(Id::resourcePlanLabel), QStringLiteral("RAM 8,00 GiB · 4 Worker"));
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU: aus"));
}

namespace {

// A tree of text-like files with one duplicate, several packs of 1 MiB long.
void writeTextTree(const std::filesystem::path& root) {
    // The fixed seed gives the same tree on every run, and the uint32_t arithmetic wraps modulo
    // 2^32. Each file grows to just over 1,100,000 bytes, more than a 1 MiB pack. The text is made
    // of eight words and numbers below 1000, with a line break when the low four bits are 0, about
    // one word in 16.
    static const char* const words[] = {"Archiv", "Block", "Datei", "Paket", "Wert", "Zeile", "und", "der"};
    std::filesystem::create_directories(root / "kopie");
    std::uint32_t a = 12345;
    std::string first;
    for (int file = 0; file < 4; ++file) {
        std::string text;
        while (text.size() < 1100000) {
            a = a * 1664525u + 1013904223u;
            text += words[(a >> 24) % 8];
            text += ' ';
            text += std::to_string((a >> 8) % 1000);
            text += (a & 15) == 0 ? '\n' : ' ';
        }
        std::ofstream(root / ("teil" + std::to_string(file) + ".txt"), std::ios::binary) << text;
        if (file == 0) first = text;
    }
    // kopie/teil0.txt repeats teil0.txt byte for byte and is the one duplicate in the tree.
    std::ofstream(root / "kopie" / "teil0.txt", std::ios::binary) << first;
}

// Turns "2,50000 : 1" into 2.5. A text that does not parse gives -1, which fails the caller's
// range check.
double shownFactor(MainWindow& window) {
    QString text = window.controlText(ControlId::factorValue);
    text.remove(QStringLiteral(" : 1"));
    text.replace(u',', u'.');
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? value : -1.0;
}

}  // namespace

// Runs the real compressor on the text tree in modes 0 and 1, with 1 MiB packs and GPU,
// verification and learning selector off, keeping every report. The factor shown for the first
// report with one finished pack must then lie within a factor of two of the final factor.
void ProgressDisplayTest::provisionalFactorAfterTheFirstPackIsNearTheFinal() {
    QTemporaryDir dir;
    const std::filesystem::path root(dir.path().toStdString());
    writeTextTree(root / "quelle");
    for (const std::uint32_t mode : {0u, 1u}) {
        const std::string name = "mode " + std::to_string(mode);
        oxa::Options options;
        options.mode = mode;
        options.packSize = oxa::kPackSize1MiB;
        options.useGpu = false;
        options.verify = false;
        options.learningSelector = false;
        std::vector<oxa::Progress> reports;
        const oxa::Result result =
            oxa::compressDirectory(root / "quelle", root / ("a" + std::to_string(mode) + ".oxa"), options,
                                   [&reports](const oxa::Progress& p) { reports.push_back(p); }, nullptr);
        const std::string counts = name + ": " + std::to_string(result.storedPacks + result.codedPacks) +
                                   " packs, pool " + std::to_string(result.uniqueBytes) + " of " +
                                   std::to_string(result.originalBytes) + " bytes, structured " +
                                   std::to_string(result.structuredFiles);
        // The tree must yield at least four packs, so the first pack covers only part of the final
        // result.
        QVERIFY2(result.storedPacks + result.codedPacks >= 4, counts.c_str());
        const double finalFactor =
            static_cast<double>(result.originalBytes) / static_cast<double>(result.archiveBytes);
        QVERIFY2(finalFactor > 1.5, name.c_str());

        const auto compress = static_cast<std::int32_t>(oxa::ProgressStage::compress);
        // reports is not changed after compressDirectory returns, so this pointer into it stays
        // valid for the rest of the iteration.
        const oxa::Progress* firstPack = nullptr;
        for (const oxa::Progress& p : reports) {
            if (p.stage != compress) continue;
            // Picks the first compress-stage report whose stored and coded packs add up to one;
            // reports of other stages are skipped.
            if (p.storedPacks + p.codedPacks == 1) {
                firstPack = &p;
                break;
            }
            // Before the first pack of the pool is written, mode 0 claims no
            // coded bytes: the window shows no factor, not the header's.
            if (mode == 0) QVERIFY2(p.originalBytes == 0, name.c_str());
        }
        QVERIFY2(firstPack != nullptr, name.c_str());
        JobFixture f;
        showProgress(f.window, *firstPack);
        const double provisional = shownFactor(f.window);
        const std::string figures =
            name + ": provisional " + std::to_string(provisional) + ", final " + std::to_string(finalFactor);
        // For a final factor of 3.0, the shown value must lie between 1.5 and 6.0.
        QVERIFY2(provisional >= finalFactor / 2 && provisional <= finalFactor * 2, figures.c_str());
        // With the first pack written the bar has moved.
        QVERIFY2(progressPosition(*firstPack) > 0, figures.c_str());
    }
}

// Rows vary the job kind and the result flags over one shared state. In that state, 1000 and 400
// bytes give 2,50000 and 60 %, 3.24 s shows as 3.2 s, and 1024 unique bytes show as 1,00 KiB.
void ProgressDisplayTest::successShowsTheResultSummary() {
    struct Row {
        const char* name;
        Job job;
        std::function<void(oxa::Result&)> result;
        QString status, path, dedup, details;
    };
    const QString lastItem = QStringLiteral("letzte Datei");
    const Row rows[] = {
        {"encrypted and protected", Job::compress,
         [](oxa::Result& r) {
             // Authenticated and verified together give the authentication text, verified alone
             // gives the SHA-256 text, and neither gives the created-without-verification text.
             r.authenticated = true;
             r.verified = true;
             r.isProtected = true;
             r.protectionOverhead = 2048;
             r.eccBytes = 1024;
             r.metadataCopyBytes = 512;
             r.outputPath = "/ziel/fotos.oxa";
         },
         "Abgeschlossen. Authentifizierung und Archivprüfung erfolgreich.", "/ziel/fotos.oxa",
         "Direkte OXA-Kompression ohne Deduplizierung",
         "Verschlüsselung: AES-256-GCM · authentifiziert  |  Basisschutz: aktiv\r\nSchutz-Zusatz: 2,00 KiB · "
         "ECC: 1,00 KiB · "
         "Metadatenkopie: 512 B"},
        {"verified and deduplicated, no output path", Job::verify,
         [](oxa::Result& r) {
             r.verified = true;
             r.deduplicated = true;
             r.references = 3;
             r.uniqueChunks = 2;
         },
         "Abgeschlossen. SHA-256-Integritätsprüfung erfolgreich.", lastItem,
         "Deduplizierung: 3 Verweise / 2 einmalige Blöcke", "Verschlüsselung: aus  |  Basisschutz: aus"},
        {"created without verification", Job::compress,
         [](oxa::Result& r) { r.outputPath = "/ziel/roh.oxa"; },
         "Archiv erstellt. Zusätzliche vollständige Prüfung war deaktiviert.", "/ziel/roh.oxa",
         "Direkte OXA-Kompression ohne Deduplizierung", "Verschlüsselung: aus  |  Basisschutz: aus"},
        {"a repair adds its line", Job::repair,
         [](oxa::Result& r) {
             r.verified = true;
             r.isProtected = true;
             r.protectionOverhead = 100;
             r.eccBytes = 60;
             r.metadataCopyBytes = 40;
             // The repair line follows the protection line, with lines joined by \r\n. It appears
             // only for Job::repair: the protect row below sets repairedSymbols too and gets no
             // such line.
             r.repairedSymbols = 4;
             r.restoredMetadataBytes = 96;
             r.outputPath = "/ziel/a_repariert.oxa";
         },
         "Abgeschlossen. SHA-256-Integritätsprüfung erfolgreich.", "/ziel/a_repariert.oxa",
         "Direkte OXA-Kompression ohne Deduplizierung",
         "Verschlüsselung: aus  |  Basisschutz: aktiv\r\nSchutz-Zusatz: 100 B · ECC: 60 B · Metadatenkopie: "
         "40 B"
         "\r\nRepariert: 4 Symbole · restauriert: 96 Verwaltungsbytes"},
        {"repair counts only for a repair", Job::protect, [](oxa::Result& r) { r.repairedSymbols = 4; },
         "Archiv erstellt. Zusätzliche vollständige Prüfung war deaktiviert.", lastItem,
         "Direkte OXA-Kompression ohne Deduplizierung", "Verschlüsselung: aus  |  Basisschutz: aus"},
    };
    for (const Row& row : rows) {
        JobFixture f;
        GuiState& state = f.window.state();
        state.jobKind = row.job;
        {
            // The snapshot and result are written under stateMutex, the same lock this file holds
            // when reading the snapshot while a job thread runs.
            std::lock_guard lock(state.stateMutex);
            state.snapshot.stage = 13;
            state.snapshot.item = "letzte Datei";
            state.snapshot.total = 10;
            // Only 3 of 10 are done, yet a success still fills the bar to 10000.
            state.snapshot.done = 3;
            state.snapshot.resourceText = "Plan des Berichts";
            state.result.originalBytes = 1000;
            state.result.archiveBytes = 400;
            state.result.fileCount = 12;
            state.result.seconds = 3.24;
            state.result.uniqueBytes = 1024;
            state.result.reusedBytes = 0;
            state.result.resourceText = "Plan des Ergebnisses";
            state.result.gpuText = "GPU des Ergebnisses";
            row.result(state.result);
            state.done = true;
        }
        showOutcome(f.window, state.jobStart);
        QVERIFY2(f.ui.boxes.empty(), row.name);
        QCOMPARE(bar(f.window), 10000);
        QCOMPARE(f.window.controlText(Id::factorValue), QStringLiteral("2,50000 : 1"));
        QCOMPARE(f.window.controlText(Id::originalValue), QStringLiteral("1000 B"));
        QCOMPARE(f.window.controlText(Id::archiveValue), QStringLiteral("400 B"));
        QCOMPARE(f.window.controlText(Id::factorCaption), QStringLiteral("Gesamtfaktor · inklusive Schutz"));
        QCOMPARE(f.window.controlText(Id::statusLabel), row.status);
        // The path line shows outputPath when it is set, otherwise the snapshot's last item.
        QCOMPARE(f.window.controlText(Id::pathLabel), row.path);
        QCOMPARE(f.window.controlText(Id::summaryLabel),
                 QStringLiteral("Ersparnis: 60,00000 %  |  Laufzeit: 3.2 s  |  Dateien: 12"));
        QCOMPARE(f.window.controlText(Id::dedupLabel), row.dedup);
        QCOMPARE(f.window.controlText(Id::uniqueLabel),
                 QStringLiteral("Einmalige Daten: 1,00 KiB  |  Wiederverwendet: 0 B"));
        QCOMPARE(f.window.controlText(Id::resultDetailsLabel), row.details);
        // On success the plan and GPU texts come from the result, not from the snapshot's texts.
        QCOMPARE(f.window.controlText(Id::resourcePlanLabel), QStringLiteral("Plan des Ergebnisses"));
        QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU des Ergebnisses"));
    }
}

void ProgressDisplayTest::failureAndCancelTextsFromTheSharedState() {
    // Neither case sets done. cancelled selects the cancel texts; otherwise the error text is
    // shown.
    for (bool cancelled : {true, false}) {
        JobFixture f;
        GuiState& state = f.window.state();
        {
            std::lock_guard lock(state.stateMutex);
            state.snapshot.stage = 4;
            state.snapshot.total = 100;
            state.snapshot.done = 40;
            state.snapshot.originalBytes = 1000;
            state.snapshot.archiveBytes = 400;
            state.snapshot.resourceText = "Plan des Berichts";
            state.snapshot.gpuText = "GPU des Berichts";
            state.cancelled = cancelled;
            // An engine text that is not UTF-8 is still shown.
            if (!cancelled) state.errorText = "Datei \xE4nderte sich.";
        }
        showOutcome(f.window, state.jobStart);
        QCOMPARE(bar(f.window), 4000);  // the last report's figures stay
        QCOMPARE(f.window.controlText(Id::factorValue), QStringLiteral("2,50000 : 1"));
        QCOMPARE(f.window.controlText(Id::resourcePlanLabel), QStringLiteral("Plan des Berichts"));
        QCOMPARE(f.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU des Berichts"));
        if (cancelled) {
            QCOMPARE(f.window.controlText(Id::statusLabel),
                     QStringLiteral("Abgebrochen. Kein fertiges Ergebnis freigegeben."));
            QCOMPARE(f.window.controlText(Id::factorCaption),
                     QStringLiteral("Kompressionsfaktor · letzter Zwischenstand"));
            QCOMPARE(f.window.controlText(Id::pathLabel),
                     QStringLiteral("Die Originaldateien bleiben unverändert."));
            QVERIFY(f.ui.boxes.empty());
        } else {
            // The byte that is not valid UTF-8 appears as ä, both on the path line and in the box.
            const QString message = QStringLiteral("Datei änderte sich.");
            QCOMPARE(f.window.controlText(Id::statusLabel),
                     QStringLiteral("Vorgang fehlgeschlagen. Keine fertige Ausgabe freigegeben."));
            QCOMPARE(f.window.controlText(Id::factorCaption),
                     QStringLiteral("Kompressionsfaktor · kein gültiges Endergebnis"));
            QCOMPARE(f.window.controlText(Id::pathLabel), message);
            // Only the failure raises a box: one error box owned by the main window, carrying the
            // engine text.
            QCOMPARE(f.ui.boxes.size(), std::size_t{1});
            QCOMPARE(f.ui.boxes[0].title, QStringLiteral("OXA – Fehler"));
            QCOMPARE(f.ui.boxes[0].text, message);
            QCOMPARE(f.ui.boxes[0].icon, MessageIcon::error);
            QCOMPARE(f.ui.boxes[0].owner, &f.window);
        }
    }
}

void ProgressDisplayTest::refreshTickRendersTheRunningJob() {
    JobFixture f;
    Gate gate;
    // The engine reports 50 of 200 and then blocks on the gate, keeping the job running while the
    // display is checked.
    f.engine.behaviour = [&gate](const EngineCall&, const oxa::ProgressCallback& callback, oxa::CancelFlag) {
        oxa::Progress p;
        p.stage = 4;
        p.total = 200;
        p.done = 50;
        p.item = "fotos/b.png";
        callback(p);
        gate.wait(nullptr);
        return oxa::Result();
    };
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("a.oxa"));
    f.start(Job::compress);
    // The report reaches the controls on a refresh tick, never before.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::lock_guard lock(f.window.state().stateMutex);
            return f.window.state().snapshot.done == 50;
        }(),
        oxa::test::kWaitLimitMs);
    QCOMPARE(f.window.controlText(Id::statusLabel), QStringLiteral("Vorgang wird vorbereitet …"));
    f.window.refreshTick();
    QCOMPARE(f.window.controlText(Id::statusLabel), QStringLiteral("Komprimierung läuft  ·  25,00 %"));
    QCOMPARE(f.window.controlText(Id::pathLabel), QStringLiteral("fotos/b.png"));
    QCOMPARE(bar(f.window), 2500);
    // Opening the gate lets the engine return; without it, waitIdle could not finish.
    gate.open();
    QVERIFY(f.waitIdle());
}

void ProgressDisplayTest::cancelledJobEndsWithInputsEnabled() {
    JobFixture f;
    Gate gate;
    f.engine.behaviour = [&gate](const EngineCall&, const oxa::ProgressCallback& callback,
                                 oxa::CancelFlag cancel) {
        oxa::Progress p;
        p.stage = 4;
        p.total = 100;
        p.done = 50;
        p.originalBytes = 1000;
        p.archiveBytes = 400;
        callback(p);
        // The engine notices the request at its next check.
        gate.wait(nullptr);
        // The flag is checked only after the gate opens. A set flag turns the run into a Cancelled
        // exception.
        if (cancel->load()) throw oxa::Cancelled();
        return oxa::Result();
    };
    f.setText(Id::sourceEdit, "/quelle");
    f.setText(Id::archiveEdit, f.path("a.oxa"));
    f.start(Job::compress);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::lock_guard lock(f.window.state().stateMutex);
            return f.window.state().snapshot.done == 50;
        }(),
        oxa::test::kWaitLimitMs);
    // Cancel disables its own button at once and only records the request; the job keeps running
    // until the engine checks the flag.
    f.click(Id::cancelButton);
    QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abbruch angefordert. Der aktuelle Arbeitsschritt wird beendet …"));
    f.window.refreshTick();  // reports keep arriving until the engine notices
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Komprimierung läuft  ·  50,00 %  ·  Abbruch angefordert"));
    gate.open();
    QVERIFY(f.waitIdle());
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abgebrochen. Kein fertiges Ergebnis freigegeben."));
    QCOMPARE(f.window.controlText(Id::factorCaption),
             QStringLiteral("Kompressionsfaktor · letzter Zwischenstand"));
    QCOMPARE(f.window.controlText(Id::pathLabel), QStringLiteral("Die Originaldateien bleiben unverändert."));
    QCOMPARE(f.window.controlText(Id::factorValue), QStringLiteral("2,50000 : 1"));
    // The last report's figures stay: 50 of 100 gives bar 5000, and 1000/400 gives 2,50000.
    QCOMPARE(bar(f.window), 5000);
    QVERIFY(f.ui.boxes.empty());
    for (Id id : {Id::sourceEdit, Id::archiveEdit, Id::createButton, Id::extractButton, Id::encryptCheck,
                  Id::methodCombo, Id::workFolderBrowseButton})
        QVERIFY(f.window.control(id)->isEnabled());
    QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
    // Once idle, the job thread has been joined.
    QVERIFY(!f.window.state().jobThread.joinable());
    // The next job starts as usual and clears the request.
    f.engine.behaviour = {};
    f.start(Job::compress);
    QVERIFY(f.window.state().running);
    QVERIFY(!f.window.state().cancelFlag.load());
    QVERIFY(f.waitIdle());
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Archiv erstellt. Zusätzliche vollständige Prüfung war deaktiviert."));
}

void ProgressDisplayTest::failedJobShowsItsMessageInPathLineAndBox() {
    JobFixture f;
    const QString message = QStringLiteral("Archiv ist beschaedigt: Paket 3 fehlt.");
    f.engine.behaviour = [](const EngineCall&, const oxa::ProgressCallback&, oxa::CancelFlag) -> oxa::Result {
        throw std::runtime_error("Archiv ist beschaedigt: Paket 3 fehlt.");
    };
    // The verify job gets an existing file as its archive.
    f.setText(Id::archiveEdit, f.makeFile("a.oxa"));
    f.start(Job::verify);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Vorgang fehlgeschlagen. Keine fertige Ausgabe freigegeben."));
    QCOMPARE(f.window.controlText(Id::factorCaption),
             QStringLiteral("Kompressionsfaktor · kein gültiges Endergebnis"));
    QCOMPARE(f.window.controlText(Id::pathLabel), message);
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});
    QCOMPARE(f.ui.boxes[0].title, QStringLiteral("OXA – Fehler"));
    QCOMPARE(f.ui.boxes[0].text, message);
    QCOMPARE(f.ui.boxes[0].icon, MessageIcon::error);
    QVERIFY(f.window.control(Id::verifyButton)->isEnabled());
    // After a failure, done stays false and the job buttons are enabled again.
    QVERIFY(!f.window.state().done);
}

}  // namespace oxa::gui::testing

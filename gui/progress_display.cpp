// Stage labels, number texts, the progress rendering and the outcome display.
#include "gui/progress_display.h"

#include <QProgressBar>
#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "base/encoding.h"
#include "base/message_text.h"
#include "gui/main_window.h"
#include "gui/text_conversion.h"
#include "gui/user_interaction.h"

namespace oxa {
namespace {

// Fixed notation with `decimals` digits; to_chars never looks at the process
// locale, so the point is always '.'.
std::string fixedText(double x, int decimals) {
    // Fixed notation of a huge double can need hundreds of digits, so the buffer is sized for the
    // largest finite value.
    std::array<char, 400> text{};  // room for any finite double in fixed notation
    const auto result =
        std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed, decimals);
    // The text ends at result.ptr, the end of what to_chars wrote; the array is not
    // null-terminated.
    return std::string(text.data(), result.ptr);
}

}  // namespace

std::string formatDecimal(double x) {
    std::string text = fixedText(x, 5);
    // The only point fixedText can produce is the decimal point, so swapping it gives the German
    // decimal comma.
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string formatRatio(std::uint64_t a, std::uint64_t b) {
    // Guards the division, so an empty original shows a zero factor instead of inf or NaN.
    if (b == 0) return "0,00000";
    return formatDecimal(static_cast<double>(a) / static_cast<double>(b));
}

}  // namespace oxa

namespace oxa::gui {
namespace {

using Id = ControlId;

// The bar runs from 0 to 10000, so one step is a hundredth of a percent; showProgress splits a
// position into percent and two decimals from this scale.
constexpr int kFullBar = 10000;
const QString kSeparator = QStringLiteral("  ·  ");

QString number(std::uint64_t value) { return QString::number(value); }
QString byteSize(std::uint64_t bytes) { return QString::fromStdString(oxa::formatByteSize(bytes)); }
QString ratioText(std::uint64_t a, std::uint64_t b) {
    return QString::fromStdString(oxa::formatRatio(a, b)) + QStringLiteral(" : 1");
}

// (1 - archive / original) * 100; 0 without original bytes.
double savingsPercent(std::uint64_t originalBytes, std::uint64_t archiveBytes) {
    // Example: 1000 original and 400 archive bytes give 60, shown as "60,00000"; an archive larger
    // than the original gives a negative value, 1250 of 1000 gives -25.
    if (originalBytes == 0) return 0.0;
    return (1.0 - static_cast<double>(archiveBytes) / static_cast<double>(originalBytes)) * 100.0;
}

// The run time has a decimal point, unlike the factor and the savings.
QString summaryText(std::uint64_t originalBytes, std::uint64_t archiveBytes, double seconds,
                    std::uint64_t files) {
    // Example: 1000 and 400 bytes, 3.25 s and 7 files give "Ersparnis: 60,00000 %  |  Laufzeit:
    // 3.2 s  |  Dateien: 7"; the exact digit follows to_chars rounding.
    return QStringLiteral("Ersparnis: ") +
           QString::fromStdString(oxa::formatDecimal(savingsPercent(originalBytes, archiveBytes))) +
           QStringLiteral(" %  |  Laufzeit: ") + QString::fromStdString(fixedText(seconds, 1)) +
           QStringLiteral(" s  |  Dateien: ") + number(files);
}

void setBar(MainWindow& window, int position) {
    // Does nothing when the window has no progress bar under that id.
    if (auto* bar = window.controlAs<QProgressBar>(Id::progressBar)) bar->setValue(position);
}

QString resultDetails(const oxa::Result& result, Job job) {
    QString text = result.authenticated ? QStringLiteral("Verschlüsselung: AES-256-GCM · authentifiziert")
                                        : QStringLiteral("Verschlüsselung: aus");
    text += result.isProtected ? QStringLiteral("  |  Basisschutz: aktiv")
                               : QStringLiteral("  |  Basisschutz: aus");
    // The overhead line is appended only for protected archives, and the repair counts only for
    // repair jobs; lines are joined with "\r\n".
    if (result.isProtected) {
        text += QStringLiteral("\r\nSchutz-Zusatz: ") + byteSize(result.protectionOverhead) +
                QStringLiteral(" · ECC: ") + byteSize(result.eccBytes) +
                QStringLiteral(" · Metadatenkopie: ") + byteSize(result.metadataCopyBytes);
    }
    if (job == Job::repair) {
        text += QStringLiteral("\r\nRepariert: ") + number(result.repairedSymbols) +
                QStringLiteral(" Symbole · restauriert: ") + number(result.restoredMetadataBytes) +
                QStringLiteral(" Verwaltungsbytes");
    }
    return text;
}

void showSuccess(MainWindow& window, const oxa::Result& result) {
    // Success always fills the bar completely, whatever the last snapshot reported.
    setBar(window, kFullBar);
    window.setControlText(Id::factorValue, ratioText(result.originalBytes, result.archiveBytes));
    window.setControlText(Id::originalValue, byteSize(result.originalBytes));
    window.setControlText(Id::archiveValue, byteSize(result.archiveBytes));
    window.setControlText(Id::factorCaption, QStringLiteral("Gesamtfaktor · inklusive Schutz"));
    // Authenticated takes precedence over verified, so an encrypted archive never shows the plain
    // SHA-256 message.
    window.setControlText(
        Id::statusLabel,
        result.authenticated
            ? QStringLiteral("Abgeschlossen. Authentifizierung und Archivprüfung erfolgreich.")
        : result.verified
            ? QStringLiteral("Abgeschlossen. SHA-256-Integritätsprüfung erfolgreich.")
            : QStringLiteral("Archiv erstellt. Zusätzliche vollständige Prüfung war deaktiviert."));
    // Without an output path the path label keeps what the last showProgress call wrote.
    if (!result.outputPath.empty())
        window.setControlText(Id::pathLabel, utf8ToWide(escapeForMessage(result.outputPath.native())));
    window.setControlText(Id::summaryLabel, summaryText(result.originalBytes, result.archiveBytes,
                                                        result.seconds, result.fileCount));
    window.setControlText(Id::dedupLabel,
                          result.deduplicated
                              ? QStringLiteral("Deduplizierung: ") + number(result.references) +
                                    QStringLiteral(" Verweise / ") + number(result.uniqueChunks) +
                                    QStringLiteral(" einmalige Blöcke")
                              : QStringLiteral("Direkte OXA-Kompression ohne Deduplizierung"));
    window.setControlText(Id::uniqueLabel,
                          QStringLiteral("Einmalige Daten: ") + byteSize(result.uniqueBytes) +
                              QStringLiteral("  |  Wiederverwendet: ") + byteSize(result.reusedBytes));
    // The job kind comes from the window state, not from the result, and decides whether the
    // repair counts appear.
    window.setControlText(Id::resultDetailsLabel, resultDetails(result, window.state().jobKind));
}

}  // namespace

QString stageName(int code) {
    // Indexed by the stage code, so entry order must match the codes the worker sends; the last
    // entry, "Abschluss", has index 13.
    static const std::array<QString, 14> kLabels = {
        QStringLiteral("Verzeichnis wird analysiert"),
        QStringLiteral("Video-/Tensor-/Medienstrukturen bytegenau verarbeiten"),
        QStringLiteral("Variable Datenblöcke deduplizieren"),
        QStringLiteral("Ähnliche Inhalte gemeinsam gruppieren"),
        QStringLiteral("Komprimierung läuft"),
        QStringLiteral("Wiederherstellungslisten komprimieren"),
        QStringLiteral("Vollständige Archive vergleichen"),
        QStringLiteral("Archiv wird vollständig geprüft"),
        QStringLiteral("Archiv wird entpackt"),
        QStringLiteral("Basisschutz / Fehlerkorrektur prüfen oder erstellen"),
        QStringLiteral("Archiv in eine neue Datei reparieren"),
        QStringLiteral("Archiv verschlüsseln / authentifizieren"),
        QStringLiteral("Passwort und verschlüsselte Daten prüfen"),
        QStringLiteral("Abschluss"),
    };
    // Unknown codes give an empty label, so showProgress then shows only the detail and the
    // percentage.
    if (code < 0 || code >= static_cast<int>(kLabels.size())) return {};
    return kLabels[static_cast<std::size_t>(code)];
}

int progressPosition(const oxa::Progress& progress) {
    if (progress.total == 0) return 0;
    // Multiplying in double keeps done * 10000 from overflowing 64 bits. Example: done 3 of total
    // 8 gives 3750; done beyond total is clamped to 10000.
    const double position =
        static_cast<double>(progress.done) * kFullBar / static_cast<double>(progress.total);
    return static_cast<int>(std::min(position, static_cast<double>(kFullBar)));
}

void showProgress(MainWindow& window, const oxa::Progress& p, std::chrono::steady_clock::time_point now) {
    const int position = progressPosition(p);
    setBar(window, position);

    QString status;
    // The status reads detail, stage and percentage, joined by the dotted separator; the detail
    // part is skipped when it is empty.
    if (!p.detail.empty()) status = utf8ToWide(p.detail) + kSeparator;
    status += stageName(p.stage);
    if (p.total != 0) {
        // Position 3750 renders as "37,50 %"; the arg pads the remainder to two digits so 1205
        // reads "12,05 %" rather than "12,5 %".
        status += kSeparator + QString::number(position / 100) + u',' +
                  QStringLiteral("%1").arg(position % 100, 2, 10, QLatin1Char('0')) + QStringLiteral(" %");
    }
    // Read straight from the atomic flag, so the note appears on the next refresh after cancel is
    // pressed, before the worker reacts.
    if (window.state().cancelFlag.load()) status += QStringLiteral("  ·  Abbruch angefordert");
    window.setControlText(Id::statusLabel, status);

    window.setControlText(Id::pathLabel, p.item.empty() ? QStringLiteral("Verzeichnis / Archiv vorbereiten …")
                                                        : utf8ToWide(p.item));
    window.setControlText(Id::factorValue, ratioText(p.originalBytes, p.archiveBytes));
    // Until the worker has counted original bytes, the total is shown as the expected original
    // size.
    window.setControlText(Id::originalValue, byteSize(p.originalBytes != 0 ? p.originalBytes : p.total));
    window.setControlText(Id::archiveValue, byteSize(p.archiveBytes));
    window.setControlText(Id::factorCaption, p.stage == static_cast<std::int32_t>(oxa::ProgressStage::done)
                                                 ? QStringLiteral("Gesamtfaktor · inklusive Schutz")
                                                 : QStringLiteral("Kompressionsfaktor · vorläufig"));
    // Resource and GPU texts are only overwritten when the report carries one, so the last
    // non-empty text stays visible.
    if (!p.resourceText.empty()) window.setControlText(Id::resourcePlanLabel, utf8ToWide(p.resourceText));
    if (!p.gpuText.empty()) window.setControlText(Id::gpuStatusLabel, utf8ToWide(p.gpuText));

    // Run time is the window's clock minus jobStart; showOutcome passes the same clock, so the
    // final snapshot uses the time of display.
    const double seconds = std::chrono::duration<double>(now - window.state().jobStart).count();
    window.setControlText(Id::summaryLabel,
                          summaryText(p.originalBytes, p.archiveBytes, seconds, p.filesDone));
    window.setControlText(Id::dedupLabel,
                          p.dedupValid
                              ? QStringLiteral("Deduplizierung: ") + number(p.references) +
                                    QStringLiteral(" Verweise / ") + number(p.uniqueChunks) +
                                    QStringLiteral(" einmalige Blöcke")
                              : QStringLiteral("Direkte Kompression / noch keine Deduplizierungsdaten"));
    QString unique = QStringLiteral("Einmalige Daten: ") + byteSize(p.uniqueBytes) +
                     QStringLiteral("  |  Wiederverwendet: ") + byteSize(p.reusedBytes);
    if (p.indexOnDisk) unique += QStringLiteral("  |  Index auf Festplatte");
    window.setControlText(Id::uniqueLabel, unique);
}

void showProgress(MainWindow& window, const oxa::Progress& progress) {
    showProgress(window, progress, std::chrono::steady_clock::now());
}

void showOutcome(MainWindow& window, std::chrono::steady_clock::time_point now) {
    GuiState& state = window.state();
    oxa::Progress snapshot;
    oxa::Result result;
    std::string errorText;
    bool cancelled = false;
    bool done = false;
    {
        // All shared fields are copied under the lock and rendered after it is released, so the
        // widget updates never hold stateMutex.
        std::lock_guard lock(state.stateMutex);
        snapshot = state.snapshot;
        result = state.result;
        errorText = state.errorText;
        cancelled = state.cancelled;
        done = state.done;
    }
    // The last snapshot is drawn first; each outcome branch then overwrites the status, caption
    // and path labels it needs.
    showProgress(window, snapshot, now);
    // done is tested before cancelled, so a job that finished despite a late cancel request still
    // shows its result.
    if (done) {
        showSuccess(window, result);
    } else if (cancelled) {
        window.setControlText(Id::statusLabel,
                              QStringLiteral("Abgebrochen. Kein fertiges Ergebnis freigegeben."));
        window.setControlText(Id::factorCaption,
                              QStringLiteral("Kompressionsfaktor · letzter Zwischenstand"));
        window.setControlText(Id::pathLabel, QStringLiteral("Die Originaldateien bleiben unverändert."));
    } else {
        // A failure whose text could not be stored still says that it failed.
        const QString message =
            errorText.empty() ? QStringLiteral("Unbekannter interner Fehler.") : utf8ToWide(errorText);
        window.setControlText(Id::statusLabel,
                              QStringLiteral("Vorgang fehlgeschlagen. Keine fertige Ausgabe freigegeben."));
        window.setControlText(Id::factorCaption,
                              QStringLiteral("Kompressionsfaktor · kein gültiges Endergebnis"));
        window.setControlText(Id::pathLabel, message);
        // The failure text goes into both the path label and a modal error box, which blocks until
        // it is confirmed.
        window.interaction().messageBox({&window, QStringLiteral("OXA – Fehler"), message, MessageIcon::error,
                                         MessageButtons::ok, false});
    }
    // Applied after every branch, so the result's resource and GPU texts replace the snapshot's
    // whenever they are present, even after failure or cancellation.
    if (!result.resourceText.empty())
        window.setControlText(Id::resourcePlanLabel, utf8ToWide(result.resourceText));
    if (!result.gpuText.empty()) window.setControlText(Id::gpuStatusLabel, utf8ToWide(result.gpuText));
}

void showOutcome(MainWindow& window) { showOutcome(window, std::chrono::steady_clock::now()); }

}  // namespace oxa::gui

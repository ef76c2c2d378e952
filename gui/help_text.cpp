// The built-in help text. Kept as a list of lines so that every line ends in
// CR LF exactly once, whatever the source file's own line ends are.
#include "gui/help_text.h"

#include <QStringList>

namespace oxa::gui {

// Joins kMakerName and kWebPageAddress with two spaces, a middle dot and two spaces. It forms the
// second line of the help text.
QString makerLine() { return kMakerName + QStringLiteral("  ·  ") + kWebPageAddress; }

// A new string is built on each call, and makerLine is evaluated again each time.
QString helpText() {
    // Each element becomes exactly one line, so a paragraph is a single long element with no line
    // break inside it. An empty QString gives a blank line, such as those around each capitalised
    // heading. The three constants near the end each stand on a line of their own. A new paragraph
    // goes in as another element; a literal break inside an element would bypass the CR LF rule.
    const QStringList lines = {
        QStringLiteral("ORVALIS – INFO UND HILFE"),
        makerLine(),
        QString(),
        QStringLiteral("PACKDICHTE STATT SCHNELLEM ALLTAGSPACKEN"),
        QString(),
        QStringLiteral(
            "Orvalis packt Verzeichnisse so dicht wie möglich und so robust wie möglich. Geschwindigkeit "
            "kommt erst danach: Der Packer probiert für jede Datei mehrere Verfahren aus, vergleicht sie "
            "Byte für Byte und behält nur, was sich beim Entpacken exakt wiederherstellen lässt."),
        QStringLiteral(
            "Wer täglich viele kleine Dateien schnell austauschen will, ist mit einem gewöhnlichen "
            "ZIP-Werkzeug besser bedient. Orvalis lohnt sich für Sicherungen, Sammlungen und Modelldateien, "
            "die lange liegen und bei denen jedes gesparte Byte und jede zusätzliche Prüfung zählt."),
        QStringLiteral(
            "Der angezeigte Kompressionsfaktor enthält immer auch den Schutz und die Verschlüsselung: Was "
            "Sie sehen, ist die wirkliche Größe der fertigen Archivdatei auf dem Datenträger."),
        QStringLiteral(
            "Alle Arbeitsschritte laufen auf diesem Rechner. Es werden keine Daten übertragen, und das "
            "Programm braucht keine Netzwerkverbindung; nur die Schaltfläche auf dieser Seite öffnet auf "
            "Wunsch die Webseite im Browser."),
        QStringLiteral(
            "Ein Archiv ist eine einzige Datei mit der Endung „.oxa“. Sie enthält die Dateien und Ordner "
            "der Quelle mit ihren relativen Pfaden und Änderungszeiten; Besitzer und Zugriffsrechte werden "
            "nicht gespeichert."),
        QString(),
        QStringLiteral("ARCHIV ERSTELLEN"),
        QString(),
        QStringLiteral(
            "Wählen Sie auf der Seite „Archivieren“ den Quellordner. Orvalis schlägt daneben einen freien "
            "Namen für das neue Archiv vor; ist der Name schon vergeben, wird „_2“, „_3“ und so weiter "
            "angehängt."),
        QStringLiteral(
            "Ein vorhandenes Ziel wird nie überschrieben, und die Originaldateien bleiben unverändert. Das "
            "Archiv erscheint erst unter seinem Namen, wenn es vollständig geschrieben und, wenn gewünscht, "
            "geprüft ist."),
        QStringLiteral(
            "Empfohlen sind die Voreinstellungen: vollständige Prüfung nach dem Packen, Basisschutz mit "
            "Einzelbytekorrektur, das Verfahren „OXA optimiert – Standard“ und Pakete zu 4 MiB."),
        QStringLiteral(
            "„Intensiv“ durchsucht mehr Varianten und braucht dafür deutlich mehr Zeit; der Gewinn ist "
            "meist klein, bei gleichförmigen Daten aber spürbar. „Maximum“ schreibt bis zu acht "
            "vollständige Archive mit verschiedenen Einstellungen und behält das kleinste davon. Das dauert "
            "entsprechend länger."),
        QStringLiteral(
            "Während der Arbeit zeigt die untere Karte den aktuellen Schritt, die bearbeitete Datei, den "
            "Fortschritt und die vorläufigen Größen. „Abbrechen“ beendet den laufenden Schritt sauber; es "
            "bleibt dann keine halbfertige Ausgabe zurück."),
        QStringLiteral(
            "Zwei Namen, die sich nur in der Groß- und Kleinschreibung unterscheiden, lehnt der Packer mit "
            "einer Meldung ab, weil sie beim Entpacken auf anderen Systemen zusammenfallen würden."),
        QStringLiteral(
            "Mit „Vorhandene .oxa-Archive und alte Begleitordner auslassen“ überspringt der Packer Archive, "
            "die schon in der Quelle liegen. Das spart Zeit, wenn ein Ordner regelmäßig in sich selbst "
            "gesichert wird."),
        QString(),
        QStringLiteral("ENTPACKEN, PRÜFEN UND REPARIEREN"),
        QString(),
        QStringLiteral(
            "Die Seite „Entpacken & Prüfen“ arbeitet mit einem vorhandenen OXA-Archiv. „Entpacken“ legt im "
            "Zielordner immer einen neuen Unterordner an und schreibt nichts in bestehende Ordner."),
        QStringLiteral(
            "„Prüfen“ stellt jede Datei im Speicher wieder her und vergleicht ihre SHA-256-Prüfsumme, ohne "
            "die wiederhergestellten Dateien zu behalten. So lässt sich ein Archiv jederzeit gefahrlos "
            "kontrollieren."),
        QStringLiteral(
            "„Reparieren“ nutzt die gespeicherten Korrekturdaten und schreibt das berichtigte Archiv in "
            "eine neue Datei mit der Endung „_repariert“. Das beschädigte Original bleibt, wie es ist."),
        QStringLiteral("„Schutz ergänzen“ versieht ein intaktes Archiv ohne Schutzschicht nachträglich mit "
                       "Korrekturdaten und einer Kopie der Verwaltungsdaten; auch das ergibt eine neue Datei "
                       "(„_geschuetzt“)."),
        QStringLiteral(
            "Ein verschlüsseltes Archiv fragt vor jedem dieser Schritte nach dem Passwort. Ohne das "
            "richtige Passwort wird nichts entpackt und nichts geprüft."),
        QStringLiteral(
            "Der neue Unterordner beim Entpacken trägt den Namen des Archivs mit der Endung „_entpackt“. "
            "Gibt es ihn schon, wird eine Zahl angehängt. Erst wenn alle Dateien geschrieben sind, erhält "
            "der Ordner seinen endgültigen Namen."),
        QString(),
        QStringLiteral("KOMPRESSIONSFAKTOR VERSTEHEN"),
        QString(),
        QStringLiteral(
            "Der Faktor ist die Summe der Originalgrößen aller Dateien geteilt durch die Größe der ganzen "
            "gespeicherten Archivdatei. Dateinamen, Verwaltungsdaten, Verschlüsselung und Schutz sind darin "
            "enthalten; nichts wird herausgerechnet. Er wird mit fünf Nachkommastellen angezeigt."),
        QStringLiteral(
            "„2,00000 : 1“ bedeutet, dass das Archiv etwa halb so groß ist wie die Originale. Werte unter 1 "
            "kommen vor, wenn die Daten schon gepackt sind und der Schutz mehr kostet, als das Packen "
            "spart."),
        QStringLiteral(
            "Während der Verarbeitung sind alle Zahlen vorläufig. Erst nach dem Abschluss zeigt die Karte "
            "den Gesamtfaktor inklusive Schutz, die Ersparnis in Prozent und die Laufzeit."),
        QStringLiteral(
            "Unter „Details anzeigen“ stehen die Deduplizierung (Verweise und einmalige Blöcke), die Menge "
            "der einmaligen und der wiederverwendeten Daten sowie die Kosten von Verschlüsselung und "
            "Schutz. So lässt sich nachvollziehen, woher der Faktor kommt."),
        QString(),
        QStringLiteral("WELCHE VERFAHREN OXA VERWENDET"),
        QString(),
        QStringLiteral(
            "Gleiche Blöcke werden über alle Dateien hinweg erkannt und nur einmal gespeichert "
            "(Deduplizierung). Danach arbeiten Wörterbuch- und Modellierungscoder, die für jedes Paket die "
            "kleinste Darstellung suchen, dazu exakte numerische Modelle für Zahlenfolgen und Potenzen."),
        QStringLiteral(
            "Spezialstufen zerlegen Tensormodelle, Textdatensätze wie CSV, JSONL und Protokolle, PCM-Audio "
            "und Rasterbilder in Kanäle, die sich besser vorhersagen lassen. Medienstufen öffnen "
            "JPEG-Bilder, DEFLATE-Datenströme und Videocontainer und packen deren Inhalt neu, ohne ein "
            "einziges Bit zu verändern: Beim Entpacken entsteht wieder genau die ursprüngliche Datei."),
        QStringLiteral(
            "Jede Stufe lässt sich unter „Einstellungen“ abschalten. Was sich nicht exakt umkehren lässt, "
            "wird unverändert übernommen."),
        QStringLiteral(
            "Die lernende Auswahl merkt sich lokal, welche Verfahren bei welchen Daten gewonnen haben, und "
            "probiert diese zuerst. Das Profil liegt im Datenordner des Benutzers, enthält keine "
            "Dateiinhalte und wird bei verschlüsselten Aufträgen weder gelesen noch geschrieben."),
        QStringLiteral(
            "Die Paketgröße bestimmt, wie viele Daten ein Coder auf einmal sieht. Größere Pakete packen "
            "meist etwas dichter, brauchen aber mehr Arbeitsspeicher je Worker; 4 MiB sind ein guter "
            "Mittelweg."),
        QString(),
        QStringLiteral("ROBUSTHEIT UND FEHLERKORREKTUR"),
        QString(),
        QStringLiteral(
            "Mit dem Basisschutz speichert das Archiv Korrekturwörter über seine Daten und eine zweite "
            "Kopie der Verwaltungsdaten am Ende der Datei. Jeder Block trägt außerdem eigene Prüfsummen."),
        QStringLiteral(
            "Die Reparatur kann je Codewort ein beschädigtes 16-Bit-Symbol berichtigen und zerstörte "
            "Verwaltungsdaten aus der Kopie wiederherstellen. Größere zusammenhängende Schäden, fehlende "
            "Dateiteile oder eine abgeschnittene Datei kann sie nicht ersetzen; dafür braucht es eine "
            "zweite Sicherung an einem anderen Ort. Die Prüfung meldet solche Schäden zuverlässig."),
        QStringLiteral(
            "Auch ohne Basisschutz bemerkt jede Prüfung eine Veränderung sicher: Jede Datei trägt ihre "
            "SHA-256-Prüfsumme, und die Verwaltungsdaten sind eigens gesichert. Nur die Reparatur braucht "
            "die Korrekturdaten."),
        QStringLiteral("Der Schutz kostet je nach Archiv einige Prozent Speicherplatz. Diese Kosten sind im "
                       "angezeigten Faktor enthalten und stehen in den Details einzeln."),
        QString(),
        QStringLiteral("VERSCHLÜSSELUNG UND VERTRAULICHE DATEN"),
        QString(),
        QStringLiteral("Verschlüsselt wird mit AES-256-GCM. Der Schlüssel entsteht aus dem Passwort mit "
                       "PBKDF2-HMAC-SHA256, 1.000.000 Iterationen und einem zufälligen Salz für jede Datei."),
        QStringLiteral(
            "Verborgen sind alle Dateiinhalte, Dateinamen und Verwaltungsdaten. Sichtbar bleiben die Größe "
            "der Archivdatei und die Tatsache, dass sie ein verschlüsseltes OXA-Archiv ist."),
        QStringLiteral(
            "Es gibt keine Wiederherstellung des Passworts. Wer das Passwort verliert, verliert den Inhalt."),
        QStringLiteral(
            "Die Reihenfolge ist immer: packen, verschlüsseln, schützen. Der Schutz kann deshalb auch ein "
            "verschlüsseltes Archiv reparieren, ohne das Passwort zu kennen."),
        QStringLiteral(
            "Beim Packen und Entpacken können temporäre Klartextdateien entstehen. Legen Sie Quelle, "
            "Arbeitsordner und Ziel deshalb auf einen verschlüsselten Datenträger (z. B. LUKS)."),
        QStringLiteral(
            "Das Passwort wird nirgends gespeichert. Es lebt nur während des Auftrags im Arbeitsspeicher "
            "und wird danach überschrieben. Wählen Sie eine lange, einzigartige Passphrase; kurze "
            "Passwörter lassen sich mit genug Rechenzeit erraten."),
        QString(),
        QStringLiteral("HARDWARE UND ARBEITSDATEN"),
        QString(),
        QStringLiteral(
            "Arbeitsspeicher, Cache, Index und die Zahl der CPU-Worker plant Orvalis für jeden Auftrag "
            "automatisch aus dem freien Speicher und den verfügbaren Prozessorkernen."),
        QStringLiteral(
            "Eine Grafikkarte wird nur genutzt, wenn sie beim Start ihre Testaufgaben Byte für Byte richtig "
            "löst. NVIDIA-Karten werden bevorzugt; es wird immer nur eine Karte verwendet."),
        QStringLiteral(
            "Auf der GPU laufen Byte- und Bit-Transformationen sowie die Korrekturwörter, jeweils erst ab "
            "einer Mindestgröße, unter der die CPU schneller ist. Jeder Fehler fällt sicher auf die CPU "
            "zurück."),
        QStringLiteral(
            "Temporäre Arbeitsdaten liegen im Arbeitsordner oder im temporären Ordner des Systems und "
            "werden nach dem Auftrag gelöscht. Orvalis schreibt keine Protokolldateien."),
        QStringLiteral(
            "Ein eigener Arbeitsordner auf einer schnellen SSD außerhalb der Quelle beschleunigt große "
            "Aufträge. Er muss genug freien Platz für die Zwischendaten haben."),
        QStringLiteral(
            "Die Zeile über den Hardwareplan zeigt im Leerlauf alle drei Sekunden, wie viel Speicher und "
            "wie viele Worker ein neuer Auftrag bekäme. Die GPU-Zeile nennt nach der Startprüfung die "
            "gewählte Karte oder den Grund für den CPU-Rückfall."),
        QString(),
        kProductName,
        kMakerName,
        kWebPageAddress,
        QString(),
        QStringLiteral("PARALLELE PAKETE UND OPTIONALER CUDA-CODER"),
        QString(),
        QStringLiteral(
            "Bis zu vier Pakete oder Tensordatensätze sind gleichzeitig in Arbeit; für jedes hält die "
            "Grafikkarte einen eigenen OpenCL-Puffersatz bereit, damit keine Aufgabe auf eine andere "
            "wartet."),
        QStringLiteral(
            "Der ANS-Coder mit 32 Spuren kann ein optionales CUDA-Modul nutzen, das neben der Programmdatei "
            "liegt. Fehlt das Modul oder besteht es seine Prüfung nicht, rechnet die CPU dasselbe Ergebnis."),
        QStringLiteral(
            "Archive mit diesem Coder werden als Version „OXA-11“ geschrieben. Sie brauchen zum Entpacken "
            "einen passenden Decoder, aber keine Grafikkarte."),
    };
    // join places CR LF only between elements, and the final append ends the last line too. For
    // example, {"A", "", "B"} becomes "A\r\n\r\nB\r\n".
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

}  // namespace oxa::gui

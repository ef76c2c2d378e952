// QTest cases of the main window (run under QT_QPA_PLATFORM=offscreen).
#include "main_window_test.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "gui/help_text.h"
#include "gui/main_window.h"
#include "gui/owner_button.h"
#include "gui/text_conversion.h"
#include "gui/user_interaction.h"
#include "scripted_interaction.h"
#include "tests/support/bounded_call.h"

namespace oxa::gui::testing {
namespace {

using Id = ControlId;

// Page bit masks. Bit n stands for the page index n that the visibility loop tests with 1 << page,
// in the order archive, extract, settings, info. kAll is 15, all four bits. kJobPages is 3, the
// two job pages. hardwareNote's kPage1 | kPage2 is 6, so it shows on the extract and settings
// pages only.
constexpr int kPage0 = 1, kPage1 = 2, kPage2 = 4, kPage3 = 8, kAll = 15, kJobPages = kPage0 | kPage1;

// One row of the control table: the id, the Qt object name the widget must carry, its start-up
// text, its page mask, its start-up check state and whether it shows only while the details are
// open.
struct Expected {
    Id id;
    const char* objectName;
    QString text;
    int pages;
    int checked = -1;  // -1: not a check box
    // When true, the control stays hidden on its pages until the details are opened; the
    // visibility loop tests this as !detailsOnly || details.
    bool detailsOnly = false;
};

// The start-up text of hardwareNote, before any page switch; the page test shows that other texts
// replace it on the extract and settings pages.
QString hardwareNoteInitial() {
    return QStringLiteral(
        "Hardware automatisch: RAM-Reserve, Index, Cache und CPU-Worker. NVIDIA nach Byteprüfung "
        "bevorzugt. Transformationen und ECC nutzen GPU; weitere Stufen bleiben CPU-basiert.");
}

// The table must hold exactly kControlCount rows, so a new control needs a row here or the first
// test fails on its size check. Rows with an empty QString are edits, the progress bar and the
// info text. For infoText the empty text is never compared, because the test checks that control
// against the normalised help text instead.
std::vector<Expected> expectedControls() {
    // Shared caption of the source, target and work folder browse buttons.
    const QString choose = QStringLiteral("Auswählen …");
    return {
        {Id::titleLabel, "titleLabel", QStringLiteral("Orvalis"), kAll},
        {Id::subtitleLabel, "subtitleLabel",
         QStringLiteral("0.15.1   /   Verlustfrei. Automatisch. Geschützt."), kAll},
        {Id::helpButton, "helpButton", QStringLiteral("Info & Hilfe"), kAll},
        {Id::archivePageButton, "archivePageButton", QStringLiteral("Archivieren"), kAll},
        {Id::extractPageButton, "extractPageButton", QStringLiteral("Entpacken & Prüfen"), kAll},
        {Id::settingsPageButton, "settingsPageButton", QStringLiteral("Einstellungen"), kAll},
        {Id::footerLabel, "footerLabel", QStringLiteral("OXA-Projekt  ·  https://oxa.example.org"), kAll},
        {Id::sourceLabel, "sourceLabel", QStringLiteral("Quellordner"), kPage0},
        {Id::sourceEdit, "sourceEdit", QString(), kPage0},
        {Id::sourceBrowseButton, "sourceBrowseButton", choose, kPage0},
        {Id::archiveLabel, "archiveLabel", QStringLiteral("Neues Archiv"), kJobPages},
        {Id::archiveEdit, "archiveEdit", QString(), kJobPages},
        {Id::archiveOpenButton, "archiveOpenButton", QStringLiteral("Öffnen …"), kPage1},
        {Id::archiveSaveButton, "archiveSaveButton", QStringLiteral("Speichern …"), kPage0},
        {Id::targetLabel, "targetLabel", QStringLiteral("Zielordner – Ausgabe in einen neuen Unterordner"),
         kPage1},
        {Id::targetEdit, "targetEdit", QString(), kPage1},
        {Id::targetBrowseButton, "targetBrowseButton", choose, kPage1},
        {Id::verifyCheck, "verifyCheck", QStringLiteral("Nach dem Packen vollständig prüfen"), kPage0, 1},
        {Id::protectCheck, "protectCheck", QStringLiteral("Basisschutz + Einzelbytekorrektur"), kPage0, 1},
        {Id::encryptCheck, "encryptCheck", QStringLiteral("Mit Passwort verschlüsseln (AES-256-GCM)"), kPage0,
         0},
        {Id::createButton, "createButton", QStringLiteral("Archiv erstellen"), kPage0},
        {Id::extractButton, "extractButton", QStringLiteral("Entpacken"), kPage1},
        {Id::verifyButton, "verifyButton", QStringLiteral("Prüfen"), kPage1},
        {Id::repairButton, "repairButton", QStringLiteral("Reparieren"), kPage1},
        {Id::protectButton, "protectButton", QStringLiteral("Schutz ergänzen"), kPage1},
        {Id::cancelButton, "cancelButton", QStringLiteral("Abbrechen"), kJobPages},
        {Id::hardwareNote, "hardwareNote", hardwareNoteInitial(), kPage1 | kPage2},
        {Id::resourcePlanLabel, "resourcePlanLabel",
         QStringLiteral("RAM, Cache, Index und CPU werden automatisch geplant."), kJobPages},
        {Id::gpuStatusLabel, "gpuStatusLabel",
         QStringLiteral("GPU-Startprüfung: NVIDIA, Modell und VRAM werden ermittelt …"), kJobPages},
        {Id::statusLabel, "statusLabel", QStringLiteral("Bereit"), kJobPages},
        {Id::pathLabel, "pathLabel", QStringLiteral("Wähle einen Ordner oder ein bestehendes Archiv."),
         kJobPages},
        {Id::progressBar, "progressBar", QString(), kJobPages},
        {Id::factorCaption, "factorCaption", QStringLiteral("Kompressionsfaktor · inklusive Schutz"),
         kJobPages},
        {Id::factorValue, "factorValue", QStringLiteral("0,00000 : 1"), kJobPages},
        {Id::originalCaption, "originalCaption", QStringLiteral("Original"), kJobPages},
        {Id::originalValue, "originalValue", QStringLiteral("0 B"), kJobPages},
        {Id::archiveCaption, "archiveCaption", QStringLiteral("Archiv"), kJobPages},
        {Id::archiveValue, "archiveValue", QStringLiteral("0 B"), kJobPages},
        {Id::summaryLabel, "summaryLabel", QStringLiteral("Ersparnis: 0,00000 %  ·  Laufzeit: 0,0 s"),
         kJobPages},
        {Id::detailsButton, "detailsButton", QStringLiteral("Details anzeigen"), kJobPages},
        {Id::dedupLabel, "dedupLabel", QStringLiteral("Deduplizierung: noch keine Daten"), kJobPages, -1,
         true},
        {Id::uniqueLabel, "uniqueLabel", QStringLiteral("Einmalige Daten: 0 B"), kJobPages, -1, true},
        {Id::resultDetailsLabel, "resultDetailsLabel",
         QStringLiteral("Ergebnisdetails zum aktuellen Auftrag."), kJobPages, -1, true},
        {Id::settingsHeading, "settingsHeading", QStringLiteral("Kompression & Spezialverfahren"), kPage2},
        {Id::methodLabel, "methodLabel", QStringLiteral("Verfahren"), kPage2},
        {Id::methodCombo, "methodCombo", QStringLiteral("OXA optimiert – Standard"), kPage2},
        {Id::packSizeLabel, "packSizeLabel", QStringLiteral("Paketgröße"), kPage2},
        {Id::packSizeCombo, "packSizeCombo", QStringLiteral("4 MiB"), kPage2},
        {Id::searchProfileLabel, "searchProfileLabel", QStringLiteral("Suchprofil"), kPage2},
        {Id::searchProfileCombo, "searchProfileCombo",
         QStringLiteral("Automatisch – Tempo und Mindestnutzen"), kPage2},
        {Id::speedCheck, "speedCheck", QStringLiteral("Tempo / Mindestnutzen"), kPage2, 1},
        {Id::learningCheck, "learningCheck", QStringLiteral("Lernende Auswahl (lokal)"), kPage2, 1},
        {Id::internalPatternsCheck, "internalPatternsCheck", QStringLiteral("Interne Muster"), kPage2, 1},
        {Id::factorsCheck, "factorsCheck", QStringLiteral("Faktoren / exakte Potenzen"), kPage2, 1},
        {Id::contextAnsCheck, "contextAnsCheck", QStringLiteral("Kontext- / Segment-ANS"), kPage2, 1},
        {Id::lzSubstreamsCheck, "lzSubstreamsCheck", QStringLiteral("LZ-Teilströme"), kPage2, 1},
        {Id::jpegDeflateCheck, "jpegDeflateCheck", QStringLiteral("JPEG / DEFLATE"), kPage2, 1},
        {Id::tensorCheck, "tensorCheck", QStringLiteral("GGUF / Safetensors"), kPage2, 1},
        {Id::videoCheck, "videoCheck", QStringLiteral("Video / MJPEG"), kPage2, 1},
        {Id::extendedTensorCheck, "extendedTensorCheck", QStringLiteral("Erweiterte Tensorverfahren"), kPage2,
         1},
        {Id::textFieldsCheck, "textFieldsCheck", QStringLiteral("CSV / JSONL / Logs"), kPage2, 1},
        {Id::tensorSearchCheck, "tensorSearchCheck", QStringLiteral("Gezielte Tensor-Nachsuche"), kPage2, 1},
        {Id::pcmAudioCheck, "pcmAudioCheck", QStringLiteral("PCM-Audio / WAV / AIFF"), kPage2, 1},
        {Id::rasterCheck, "rasterCheck", QStringLiteral("Rasterbilder / BMP / TIFF"), kPage2, 1},
        {Id::skipArchivesCheck, "skipArchivesCheck",
         QStringLiteral("Vorhandene .oxa-Archive und alte Begleitordner auslassen"), kPage2, 0},
        {Id::workFolderLabel, "workFolderLabel",
         QStringLiteral("Arbeitsordner (optional, z. B. eine SSD außerhalb der Quelle)"), kPage2},
        {Id::workFolderEdit, "workFolderEdit", QString(), kPage2},
        {Id::workFolderBrowseButton, "workFolderBrowseButton", choose, kPage2},
        {Id::infoTitle, "infoTitle", QStringLiteral("Orvalis – Info & Hilfe"), kPage3},
        {Id::infoMakerLine, "infoMakerLine", QStringLiteral("OXA-Projekt  ·  https://oxa.example.org"),
         kPage3},
        {Id::infoText, "infoText", QString(), kPage3},
        {Id::webPageButton, "webPageButton", QStringLiteral("https://oxa.example.org öffnen"), kPage3},
    };
}

// A shown window at a given size with a scripted seam.
struct Fixture {
    // Declared before window so that, by member initialisation order, the script already exists
    // when the window is constructed with a reference to it.
    ScriptedInteraction ui;
    // The window sends every path request, message box and URL opening through ui. Tests therefore
    // queue answers there and read the recorded requests afterwards.
    MainWindow window{ui};
    // 860 × 620 is the size most tests assume; numbers such as 832 − 620 = 212 for the lowest
    // scroll offset follow from it.
    explicit Fixture(QSize size = {860, 620}) {
        window.refreshTimer().stop();  // the tests tick by hand
        window.resize(size);
        window.show();
        // Delivers the pending show and resize work, so visibility and geometry are settled before
        // the first check.
        QCoreApplication::processEvents();
    }
    QLineEdit* edit(Id id) { return window.controlAs<QLineEdit>(id); }
    // Drives the command handler by id, not through the widget, so a disabled button still reaches
    // the handler. The running-job and cancel tests use this to show that the handler itself
    // ignores such commands.
    void click(Id id) { window.handleCommand(toInt(id)); }
};

// The help text uses CRLF line ends, while the info text control is compared in LF form. Replacing
// each CRLF pair turns "a\r\nb" into "a\nb".
QString lfText(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

// Sends a wheel event; true when the receiver took it. (Qt passes a real
// wheel event that a child ignores on to its parents; a sent one is not.)
bool sendWheel(QWidget* target, int delta) {
    // The widget's centre in its own coordinates; the same point in global coordinates also goes
    // into the event.
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    // Only the vertical angle delta is set. 120 is one wheel notch, and a negative value scrolls
    // the content down.
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &event);
    // A wheel event starts out accepted, and a receiver that calls ignore() clears the flag, so
    // false here means the target passed on the wheel.
    return event.isAccepted();
}

// Creates a one-byte file whose only purpose is to occupy a name; an existing file is overwritten.
void writeFile(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

// The colour a widget's style paints its text with in the widget's present
// state (the disabled group while it is disabled).
QColor paintedTextColour(const QWidget* widget) {
    QStyleOption option;
    // initFrom copies the widget's palette and enabled state into the option, so the palette's
    // current colour group is the disabled one while the widget is disabled.
    option.initFrom(widget);
    // foregroundRole differs between widget kinds, so one helper serves labels, edits, combos and
    // buttons alike.
    return option.palette.color(widget->foregroundRole());
}

// The luminance (0..255) of the darkest pixel a widget paints: its text, for
// the window's controls, which draw dark text on light ground.
int darkestLuminance(QWidget* widget) {
    // grab renders the widget as it looks now, including any disabled appearance.
    const QImage image = widget->grab().toImage();
    // Starts at white, so an image with no pixels yields 255.
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
    return darkest;
}

}  // namespace

// For every table row, checks that the widget exists and carries its object name. It also checks a
// controlId property equal to its enum value, its start-up text and check state, and that it
// appears on exactly the pages of its mask.
void MainWindowTest::everyControlHasItsIdTextDefaultAndPage() {
    Fixture f;
    const auto expected = expectedControls();
    // Guards completeness: a control without a row, or a row without a control, breaks this count.
    QCOMPARE(static_cast<int>(expected.size()), kControlCount);
    for (const Expected& e : expected) {
        QWidget* widget = f.window.control(e.id);
        QVERIFY2(widget != nullptr, e.objectName);
        QCOMPARE(widget->objectName(), QString::fromLatin1(e.objectName));
        // Other tests read this same property to find controls among the window's children, for
        // example the keyboard-order test.
        QCOMPARE(widget->property("controlId").toInt(), toInt(e.id));
        if (e.id == Id::infoText) {
            // The help text is CRLF based, so it is normalised before being compared with what the
            // control returns.
            QCOMPARE(f.window.controlText(e.id), lfText(helpText()));
            QVERIFY(f.window.controlAs<QPlainTextEdit>(e.id)->isReadOnly());
        } else {
            QCOMPARE(f.window.controlText(e.id), e.text);
        }
        // Only rows with a checked value of 0 or 1 are check boxes; a value of -1 skips the cast.
        if (e.checked >= 0) QCOMPARE(f.window.controlAs<QCheckBox>(e.id)->isChecked(), e.checked == 1);
    }
    // Collects a combo box's item texts in order, so whole lists can be compared at once.
    const auto items = [&f](Id id) {
        QStringList list;
        auto* combo = f.window.controlAs<QComboBox>(id);
        for (int i = 0; i < combo->count(); ++i) list << combo->itemText(i);
        return list;
    };
    QCOMPARE(items(Id::methodCombo),
             QStringList({"OXA optimiert – Standard", "OXA-2 Basis", "Direkt / ohne Deduplizierung",
                          "Maximum – bis zu acht vollständige Archive"}));
    QCOMPARE(items(Id::packSizeCombo), QStringList({"1 MiB", "4 MiB", "16 MiB"}));
    // Index 1 is "4 MiB", matching the table's start-up text for packSizeCombo.
    QCOMPARE(f.window.controlAs<QComboBox>(Id::packSizeCombo)->currentIndex(), 1);
    QCOMPARE(items(Id::searchProfileCombo), QStringList({"Automatisch – Tempo und Mindestnutzen",
                                                         "Intensiv – größere Suche, höherer Aufwand"}));
    auto* bar = f.window.controlAs<QProgressBar>(Id::progressBar);
    QCOMPARE(bar->minimum(), 0);
    // The bar's range is fixed at 0 to 10000, and it starts empty.
    QCOMPARE(bar->maximum(), 10000);
    QCOMPARE(bar->value(), 0);
    // An idle window has nothing to cancel.
    QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
    QCOMPARE(f.window.objectName(), QStringLiteral("OrvalisMainWindow"));
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Orvalis 0.15.1"));

    // Which page shows which control; the details lines only with the details.
    const Id pageButtons[] = {Id::archivePageButton, Id::extractPageButton, Id::settingsPageButton,
                              Id::helpButton};
    // Two passes over all pages: first without details, then with them. The click in the second
    // pass opens the details, and they stay open while the pages change.
    for (bool details : {false, true}) {
        if (details) f.click(Id::detailsButton);
        // The loop index serves both as the index into pageButtons and as the Page value checked
        // next, so the buttons must stay in page order.
        for (int page = 0; page < 4; ++page) {
            f.click(pageButtons[page]);
            QCOMPARE(static_cast<int>(f.window.state().page), page);
            for (const Expected& e : expected) {
                // A control is visible exactly when the page's bit is in its mask and, for details
                // lines, when the details are open. dedupLabel, with kJobPages and detailsOnly,
                // therefore shows on pages 0 and 1 in the second pass only.
                const bool shown = (e.pages & (1 << page)) != 0 && (!e.detailsOnly || details);
                QVERIFY2(
                    f.window.control(e.id)->isVisible() == shown,
                    qPrintable(QStringLiteral("%1 on page %2").arg(QLatin1String(e.objectName)).arg(page)));
            }
        }
    }
}

// Qt's default tab order is the order in which widgets are constructed. The sequence of ids among
// the client area's children is therefore the keyboard order.
void MainWindowTest::controlsAreCreatedInKeyboardOrder() {
    Fixture f;
    // Control ids in the expected creation order; moving a control in the window's construction
    // changes this list.
    const int order[] = {90,  91,  120, 158, 159, 160, 161, 150, 151, 152, 92,  93,  94,  95,  96,
                         97,  98,  99,  100, 101, 104, 147, 157, 105, 106, 107, 148, 149, 108, 153,
                         154, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 156, 124, 125, 128,
                         155, 121, 122, 102, 103, 126, 127, 142, 131, 129, 130, 132, 133, 134, 135,
                         136, 140, 137, 141, 138, 139, 143, 144, 145, 146, 123, 119};
    QList<int> created;
    // Children without a controlId property are skipped, so only the window's own controls take
    // part.
    for (QObject* child : f.window.clientArea()->children()) {
        const QVariant id = child->property("controlId");
        if (id.isValid()) created << id.toInt();
    }
    QCOMPARE(created, QList<int>(std::begin(order), std::end(order)));
}

// The window starts on the archive page with its page button highlighted. Switching pages resets
// the scroll offset and changes the archive label and the hardware note.
void MainWindowTest::pageButtonsSwitchPagesAndPageTexts() {
    Fixture f;
    QCOMPARE(f.window.state().page, Page::archive);
    QVERIFY(f.window.controlAs<OwnerButton>(Id::archivePageButton)->isPrimary());
    // An offset is set and laid out first, so that its reset to 0 on the page switch can be seen.
    f.window.state().scrollY = 100;
    f.window.layoutWindow();
    f.click(Id::extractPageButton);
    QCOMPARE(f.window.state().page, Page::extract);
    QCOMPARE(f.window.state().scrollY, 0);
    QCOMPARE(f.window.controlText(Id::archiveLabel), QStringLiteral("Vorhandenes OXA-Archiv"));
    QCOMPARE(
        f.window.controlText(Id::hardwareNote),
        QStringLiteral(
            "Reparatur und zusätzlicher Schutz erzeugen neue Dateien. Das Original bleibt unverändert."));
    QVERIFY(f.window.controlAs<OwnerButton>(Id::extractPageButton)->isPrimary());
    QVERIFY(!f.window.controlAs<OwnerButton>(Id::archivePageButton)->isPrimary());
    // On the extract page the extract job button becomes the highlighted one.
    QVERIFY(f.window.controlAs<OwnerButton>(Id::extractButton)->isPrimary());
    f.click(Id::settingsPageButton);
    QCOMPARE(f.window.controlText(Id::hardwareNote),
             QStringLiteral(
                 "RAM, Cache, Index und CPU werden automatisch geplant. NVIDIA wird automatisch "
                 "bevorzugt: Byte-/Bit-Transformationen und ECC; sicherer CPU-Rückfall. Hinweise stehen "
                 "unter „Info & Hilfe“."));
    // The info page has no button among the three page buttons, so none of them is highlighted
    // there.
    f.click(Id::helpButton);
    QCOMPARE(f.window.state().page, Page::info);
    for (Id id : {Id::archivePageButton, Id::extractPageButton, Id::settingsPageButton})
        QVERIFY(!f.window.controlAs<OwnerButton>(id)->isPrimary());
    f.click(Id::archivePageButton);
    // Returning to the archive page restores its own label text.
    QCOMPARE(f.window.controlText(Id::archiveLabel), QStringLiteral("Neues Archiv"));
}

// Content height per page: archive and extract are 832, or 956 with the details open (124 more).
// Settings is 770 and info is 680, both unchanged by the details.
void MainWindowTest::detailsToggleChangesLabelAndContentHeight() {
    Fixture f;
    QCOMPARE(f.window.contentExtent(), 832);
    f.window.state().scrollY = 50;
    f.window.layoutWindow();
    // Toggling the details changes the caption and the extent but keeps the offset, unlike a page
    // change.
    f.click(Id::detailsButton);
    QCOMPARE(f.window.controlText(Id::detailsButton), QStringLiteral("Details ausblenden"));
    QCOMPARE(f.window.contentExtent(), 956);
    QCOMPARE(f.window.state().scrollY, 50);  // the offset is kept
    // The scroll range is extent minus client height: 956 − 620 = 336 at the fixture's size.
    QCOMPARE(f.window.verticalScrollBar()->maximum(), 956 - f.window.clientHeightUnits());
    f.click(Id::extractPageButton);
    QCOMPARE(f.window.contentExtent(), 956);
    f.click(Id::settingsPageButton);
    // The details are still open, yet the settings and info pages keep their own heights.
    QCOMPARE(f.window.contentExtent(), 770);
    f.click(Id::helpButton);
    QCOMPARE(f.window.contentExtent(), 680);
    // Closed on the info page; the archive page then returns to 832.
    f.click(Id::detailsButton);
    QCOMPARE(f.window.controlText(Id::detailsButton), QStringLiteral("Details anzeigen"));
    f.click(Id::archivePageButton);
    QCOMPARE(f.window.contentExtent(), 832);
}

// Checks fixed coordinates at three window sizes and two scroll offsets; the formulas below derive
// the column widths from the client width W.
void MainWindowTest::layoutTablePlacesControlsAtSeveralSizes() {
    for (const QSize size : {QSize(860, 620), QSize(980, 700), QSize(1400, 760)}) {
        Fixture f(size);
        QCOMPARE(f.window.size(), size);
        const int H = f.window.clientHeightUnits();
        // The client height equals the window height at these sizes, so H is 620, 700 or 760.
        QCOMPARE(H, size.height());
        QVERIFY(f.window.verticalScrollBar()->isVisible());  // 832 > H
        // The visible scroll bar's width is taken from the client width.
        const int W = size.width() - f.window.verticalScrollBar()->width();
        QCOMPARE(f.window.clientWidthUnits(), W);
        // M is a half column, Q a quarter column, B one of four buttons in a row, and X the left
        // edge of the right-hand quarter block. For W = 844 these are 396, 198, 157 and (2532 −
        // 156) / 4 + 30 = 624, all with integer division.
        const int M = (W - 52) / 2, Q = (W - 52) / 4, B = (W - 214) / 4, X = (3 * W - 156) / 4 + 30;
        // Geometry is relative to the client area, so the scroll offset shows up as a shift in y.
        auto at = [&f](Id id) { return f.window.control(id)->geometry(); };
        // Offsets 0 and 90: every y on the archive page moves up by s, while x and size stay the
        // same.
        for (int scroll : {0, 90}) {
            f.window.state().scrollY = scroll;
            // Opens the details each round; the click at the end of the round closes them again,
            // so both rounds start alike.
            f.click(Id::detailsButton);  // shows the details, keeps the offset
            QCOMPARE(f.window.state().scrollY, scroll);
            const int s = scroll;
            QCOMPARE(at(Id::helpButton), QRect(W - 162, 25 - s, 136, 32));
            QCOMPARE(at(Id::sourceBrowseButton), QRect(W - 154, 190 - s, 112, 33));
            QCOMPARE(at(Id::protectCheck), QRect(M + 26, 327 - s, M, 28));
            QCOMPARE(at(Id::factorValue), QRect(42, 681 - s, M - 20, 48));
            QCOMPARE(at(Id::originalValue), QRect(M + 32, 689 - s, Q - 18, 27));
            QCOMPARE(at(Id::archiveCaption), QRect(X, 657 - s, Q - 20, 20));
            QCOMPARE(at(Id::resultDetailsLabel), QRect(26, 855 - s, W - 52, 72));
            // The footer sits 28 units above the content's end, which is 956 with the details
            // open.
            QCOMPARE(at(Id::footerLabel), QRect(26, 956 - 28 - s, W - 52, 20));
            // The page switch resets the offset, so the extract and settings positions below carry
            // no s.
            f.click(Id::extractPageButton);  // page change: offset 0
            // These two buttons sit 2B + 16 apart, which fits equal steps of B + 8 starting from
            // the left margin of 26.
            QCOMPARE(at(Id::protectButton), QRect(3 * B + 50, 398, B, 42));
            QCOMPARE(at(Id::verifyButton), QRect(B + 34, 398, B, 42));
            f.click(Id::settingsPageButton);
            // rasterCheck lies six rows of 34 below y 296, at y 500.
            QCOMPARE(at(Id::rasterCheck), QRect(M + 36, 296 + 34 * 6, M - 32, 27));
            QCOMPARE(at(Id::skipArchivesCheck), QRect(42, 545, W - 84, 27));
            const QRect combo = at(Id::methodCombo);
            QCOMPARE(combo.topLeft(), QPoint(137, 199));
            QCOMPARE(combo.width(), W - 390);
            f.click(Id::helpButton);
            // The info page's extent stretches to the window height: E = max(680, H). At H = 760,
            // E is 760, infoText is 430 high and webPageButton sits at y 682.
            const int E = std::max(680, H);
            // Only at 620 does the info page still scroll. At 700 and 760 the scroll bar hides and
            // the client width becomes the full window width.
            const bool infoScrolls = 680 > H;  // else the scroll bar goes and W grows
            QCOMPARE(f.window.verticalScrollBar()->isVisible(), infoScrolls);
            const int Wi = infoScrolls ? W : size.width();
            QCOMPARE(f.window.clientWidthUnits(), Wi);
            QCOMPARE(at(Id::infoText), QRect(42, 238, Wi - 84, E - 330));
            QCOMPARE(at(Id::webPageButton), QRect(42, E - 78, 260, 34));
            QCOMPARE(at(Id::helpButton), QRect(Wi - 162, 25, 136, 32));
            // Closes the details and returns to the archive page, so the next round starts from
            // the same state.
            f.click(Id::detailsButton);
            f.click(Id::archivePageButton);
        }
    }
}

// A window taller than 832: the extent grows to the height, the scroll bar hides, a stale offset
// is clamped to 0, and the footer follows the bottom at 1000 − 28 = 972.
void MainWindowTest::tallWindowCollapsesTheScrollRange() {
    Fixture f(QSize(900, 1000));
    QVERIFY(!f.window.verticalScrollBar()->isVisible());
    QCOMPARE(f.window.clientWidthUnits(), 900);
    QCOMPARE(f.window.contentExtent(), 1000);
    // A stale offset beyond the now empty range; the relayout must clamp it.
    f.window.state().scrollY = 300;
    f.window.layoutWindow();
    QCOMPARE(f.window.state().scrollY, 0);
    QCOMPARE(f.window.verticalScrollBar()->maximum(), 0);
    QCOMPARE(f.window.control(Id::footerLabel)->geometry(), QRect(26, 1000 - 28, 900 - 52, 20));
    f.click(Id::helpButton);
    // The info page stretches the same way: the text is 1000 − 330 = 670 high and the button sits
    // at y 922.
    QCOMPARE(f.window.control(Id::infoText)->geometry().height(), 1000 - 330);
    QCOMPARE(f.window.control(Id::webPageButton)->geometry().y(), 1000 - 78);
}

// The window scrolls 70 units per wheel notch of 120, clamped to 0 and to extent minus client
// height. Controls that leave the wheel unused pass it on instead of scrolling.
void MainWindowTest::wheelStepsAndClamping() {
    Fixture f;
    const int bottom = 832 - f.window.clientHeightUnits();  // 212 at 620
    // Labels, edits, checks and unfocused drop-downs leave the wheel to the window.
    for (Id id : {Id::statusLabel, Id::sourceEdit, Id::verifyCheck})
        QVERIFY(!sendWheel(f.window.control(id), -120));
    f.click(Id::settingsPageButton);
    // An unfocused drop-down ignores the wheel and keeps its selected item.
    QVERIFY(!sendWheel(f.window.control(Id::methodCombo), -120));
    QCOMPARE(f.window.controlAs<QComboBox>(Id::methodCombo)->currentIndex(), 0);
    f.click(Id::archivePageButton);
    // Switching pages has reset the offset, so the steps start from 0.
    QCOMPARE(f.window.state().scrollY, 0);
    struct Step {
        int delta;
        int expected;
    };
    // From 0, one notch down gives 70 and two more give 210. Half notches either way leave 210.
    // One more notch would reach 280 but stops at 212. Four notches up would reach −68 but stop at
    // 0, and another notch up stays at 0.
    const Step steps[] = {
        {-120, 70},                        // one notch toward the user scrolls down
        {-240, 70 + 140}, {60, 210},       // less than a notch scrolls nothing
        {-60, 210},       {-120, bottom},  // clamped at the bottom
        {480, 0},                          // clamped at the top
        {120, 0},
    };
    for (const Step& step : steps) {
        // The window accepts the wheel every time, even when clamping leaves the offset unchanged.
        QVERIFY(sendWheel(&f.window, step.delta));
        QCOMPARE(f.window.state().scrollY, step.expected);
        // The scroll bar's value mirrors the offset, so it must be updated together with
        // state().scrollY.
        QCOMPARE(f.window.verticalScrollBar()->value(), step.expected);
        QCOMPARE(f.window.control(Id::titleLabel)->y(), 17 - step.expected);  // the header scrolls too
    }
    // Sent at offset 0, so one notch gives 70, just as on the window.
    sendWheel(f.window.verticalScrollBar(), -120);  // the scroll bar uses the same notch
    QCOMPARE(f.window.state().scrollY, 70);
}

// Scroll bar actions drive the same offset: a single step is 28 and a page step is the client
// height, both clamped to the range 0 to 832 − H.
void MainWindowTest::scrollBarStepsAndClamping() {
    Fixture f;
    QScrollBar* bar = f.window.verticalScrollBar();
    const int H = f.window.clientHeightUnits();
    QCOMPARE(bar->pageStep(), H);
    QCOMPARE(bar->maximum(), 832 - H);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(f.window.state().scrollY, 28);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(f.window.state().scrollY, 56);
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    QCOMPARE(f.window.state().scrollY, 28);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    // 28 + 620 = 648 at the fixture's size, beyond the range end of 212.
    QCOMPARE(f.window.state().scrollY, 832 - H);  // 28 + H, clamped
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    QCOMPARE(f.window.state().scrollY, 0);
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    QCOMPARE(f.window.state().scrollY, 0);
    bar->triggerAction(QAbstractSlider::SliderToMaximum);  // "bottom": E - H
    QCOMPARE(f.window.state().scrollY, 832 - H);
    // At offset 212 the footer sits at 832 − 28 − 212 = 592.
    QCOMPARE(f.window.control(Id::footerLabel)->y(), 832 - 28 - (832 - H));
    // Moving the thumb with tracking changes the offset at once, so sourceEdit moves from content
    // y 190 to 90.
    bar->setSliderPosition(100);  // thumb tracking
    QCOMPARE(f.window.state().scrollY, 100);
    QCOMPARE(f.window.control(Id::sourceEdit)->y(), 190 - 100);
}

// Scrolling by wheel or scroll bar, and toggling the details, must not move keyboard focus away
// from the edit.
void MainWindowTest::focusStaysInAnEditWhileScrolling() {
    Fixture f;
    // QApplication::focusWidget reports focus only within the active window, so the window is made
    // active first.
    QApplication::setActiveWindow(&f.window);
    QLineEdit* edit = f.edit(Id::archiveEdit);
    edit->setFocus(Qt::OtherFocusReason);
    QCOMPARE(QApplication::focusWidget(), edit);
    sendWheel(&f.window, -120);
    QCOMPARE(f.window.state().scrollY, 70);
    QCOMPARE(QApplication::focusWidget(), edit);
    f.window.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    QCOMPARE(QApplication::focusWidget(), edit);  // scrolled off the top, still focused
    // The edit keeps its content y of 268; its widget y is that value minus the offset.
    QCOMPARE(edit->y(), 268 - f.window.state().scrollY);
    f.click(Id::detailsButton);
    QCOMPARE(QApplication::focusWidget(), edit);
    // Typing still reaches the edit after all the scrolling and relayout.
    QTest::keyClicks(edit, QStringLiteral("abc"));
    QCOMPARE(edit->text(), QStringLiteral("abc"));
}

// F1 pressed inside an edit opens the info page at offset 0, focuses the help text and types
// nothing into the edit, also while a job runs.
void MainWindowTest::f1OpensTheInfoPageFromAnEdit() {
    Fixture f;
    QApplication::setActiveWindow(&f.window);
    QLineEdit* edit = f.edit(Id::sourceEdit);
    edit->setFocus(Qt::OtherFocusReason);
    f.window.state().scrollY = 80;
    f.window.layoutWindow();
    QTest::keyClick(edit, Qt::Key_F1);
    QCOMPARE(f.window.state().page, Page::info);
    QCOMPARE(f.window.state().scrollY, 0);
    QCOMPARE(QApplication::focusWidget(), f.window.control(Id::infoText));
    QVERIFY(edit->text().isEmpty());  // the key went nowhere else
    f.click(Id::archivePageButton);
    // Called directly, without a job starter, only to put the window into its running state.
    f.window.enterRunningState(Job::compress);  // F1 works while a job runs
    QTest::keyClick(f.window.control(Id::archiveEdit), Qt::Key_F1);
    QCOMPARE(f.window.state().page, Page::info);
}

// The first argument after the program name is taken as an archive. The extract page opens with it
// in the archive edit and its parent folder as the target; further arguments are ignored.
void MainWindowTest::commandLineArgumentOpensTheExtractPage() {
    struct Case {
        QStringList arguments;
        Page page;
        QString archive;
        QString target;
    };
    // A relative name has no parent, so the target stays empty. A file at the root gives "/", and
    // a doubled slash still yields "/daten". A missing file is accepted as text, and no argument
    // keeps the archive page.
    const Case cases[] = {
        {{"orvalis", "/daten/sicherung/backup.oxa"},
         Page::extract,
         "/daten/sicherung/backup.oxa",
         "/daten/sicherung"},
        {{"orvalis", "backup.oxa"}, Page::extract, "backup.oxa", ""},
        {{"orvalis", "/backup.oxa"}, Page::extract, "/backup.oxa", "/"},
        {{"orvalis", "/daten//backup.oxa"}, Page::extract, "/daten//backup.oxa", "/daten"},
        {{"orvalis", "/nirgends/fehlt.oxa", "extra"}, Page::extract, "/nirgends/fehlt.oxa", "/nirgends"},
        {{"orvalis"}, Page::archive, "", ""},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.window.applyCommandLine(c.arguments);
        QCOMPARE(f.window.state().page, c.page);
        QCOMPARE(f.window.controlText(Id::archiveEdit), c.archive);
        QCOMPARE(f.window.controlText(Id::targetEdit), c.target);
        // The open button exists only on the extract page, so its visibility tells which page is
        // shown.
        QCOMPARE(f.window.control(Id::archiveOpenButton)->isVisible(), c.page == Page::extract);
    }
}

// Picking a source folder proposes "<folder>.oxa" beside that folder and fills an empty target
// with the parent. A taken name moves on to _2, then _3.
void MainWindowTest::sourcePickerProposesAFreeArchiveName() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString base = dir.path();
    const QString fotos = base + QStringLiteral("/Fotos");
    QVERIFY(QDir().mkdir(fotos));
    Fixture f;
    // A previous value, which must reach the dialog as its initial path.
    f.edit(Id::sourceEdit)->setText(QStringLiteral("/vorher"));

    // Sets the answer the script gives to the next path request.
    f.ui.answerPath(fotos);
    f.click(Id::sourceBrowseButton);
    QCOMPARE(f.ui.pathRequests.size(), std::size_t{1});
    const PathRequest& request = f.ui.pathRequests.back();
    QVERIFY(request.pickFolder);
    QVERIFY(!request.saveDialog);
    QCOMPARE(request.title, QStringLiteral("Quellverzeichnis auswählen"));
    QCOMPARE(request.initialPath, QStringLiteral("/vorher"));
    QCOMPARE(request.owner, &f.window);
    QCOMPARE(f.window.controlText(Id::sourceEdit), fotos);
    // The archive name is built from the folder name and placed in the folder's parent.
    QCOMPARE(f.window.controlText(Id::archiveEdit), base + QStringLiteral("/Fotos.oxa"));
    QCOMPARE(f.window.controlText(Id::targetEdit), base);

    // Taken names: a file, then a dangling symbolic link.
    writeFile((base + QStringLiteral("/Fotos.oxa")).toStdString());
    // The target is now set by hand; the next proposal must keep it.
    f.edit(Id::targetEdit)->setText(QStringLiteral("/anderswo"));
    f.ui.answerPath(fotos);
    f.click(Id::sourceBrowseButton);
    QCOMPARE(f.window.controlText(Id::archiveEdit), base + QStringLiteral("/Fotos_2.oxa"));
    QCOMPARE(f.window.controlText(Id::targetEdit), QStringLiteral("/anderswo"));  // only filled when empty
    // create_symlink(target, link) names the link Fotos_2.oxa and points it at a path that does
    // not exist; the name still counts as taken.
    std::filesystem::create_symlink((base + QStringLiteral("/fehlt")).toStdString(),
                                    (base + QStringLiteral("/Fotos_2.oxa")).toStdString());
    f.ui.answerPath(fotos);
    f.click(Id::sourceBrowseButton);
    QCOMPARE(f.window.controlText(Id::archiveEdit), base + QStringLiteral("/Fotos_3.oxa"));
    // No message box was shown at any step.
    QVERIFY(f.ui.boxes.empty());
}

// The root has no name to build an archive from, so the archive edit keeps its old value. The
// source becomes "/", and so does the target, since it was empty.
void MainWindowTest::sourcePickerAtTheRootLeavesTheArchiveUnchanged() {
    Fixture f;
    f.edit(Id::archiveEdit)->setText(QStringLiteral("/daten/alt.oxa"));
    f.ui.answerPath(QStringLiteral("/"));
    f.click(Id::sourceBrowseButton);
    QCOMPARE(f.window.controlText(Id::sourceEdit), QStringLiteral("/"));
    QCOMPARE(f.window.controlText(Id::archiveEdit), QStringLiteral("/daten/alt.oxa"));
    QCOMPARE(f.window.controlText(Id::targetEdit), QStringLiteral("/"));
}

// The open picker fills the target with the archive's folder only when the target is empty, and
// the save picker never touches it. The target picker starts from the edit's current text, while
// the work folder picker here starts with no path.
void MainWindowTest::archivePickersFillArchiveAndTarget() {
    Fixture f;
    f.edit(Id::archiveEdit)->setText(QStringLiteral("/start/a.oxa"));
    f.ui.answerPath(QStringLiteral("/daten/archiv/b.oxa"));
    f.click(Id::archiveOpenButton);
    PathRequest request = f.ui.pathRequests.back();
    QVERIFY(!request.pickFolder);
    QVERIFY(!request.saveDialog);
    QCOMPARE(request.title, QStringLiteral("OXA-Archiv zum Entpacken oder Prüfen öffnen"));
    QCOMPARE(request.initialPath, QStringLiteral("/start/a.oxa"));
    QCOMPARE(f.window.controlText(Id::archiveEdit), QStringLiteral("/daten/archiv/b.oxa"));
    QCOMPARE(f.window.controlText(Id::targetEdit), QStringLiteral("/daten/archiv"));
    f.ui.answerPath(QStringLiteral("/woanders/c.oxa"));
    f.click(Id::archiveOpenButton);
    // The target already holds a folder, so the second open leaves it unchanged.
    QCOMPARE(f.window.controlText(Id::targetEdit), QStringLiteral("/daten/archiv"));  // not empty: kept

    // Cleared so that the save picker's effect on an empty target can be seen.
    f.edit(Id::targetEdit)->clear();
    f.ui.answerPath(QStringLiteral("/neu/d.oxa"));
    f.click(Id::archiveSaveButton);
    request = f.ui.pathRequests.back();
    QVERIFY(request.saveDialog);
    QCOMPARE(request.title,
             QStringLiteral("Neues OXA-Archiv speichern – vorhandene Dateien bleiben geschützt"));
    QCOMPARE(f.window.controlText(Id::archiveEdit), QStringLiteral("/neu/d.oxa"));
    QVERIFY(f.window.controlText(Id::targetEdit).isEmpty());  // the save picker leaves the target alone

    f.edit(Id::targetEdit)->setText(QStringLiteral("/ziel"));
    f.ui.answerPath(QStringLiteral("/ziel/neu"));
    f.click(Id::targetBrowseButton);
    request = f.ui.pathRequests.back();
    QVERIFY(request.pickFolder);
    QCOMPARE(request.title, QStringLiteral("Zielverzeichnis auswählen – neuer Unterordner wird erstellt"));
    QCOMPARE(request.initialPath, QStringLiteral("/ziel"));
    QCOMPARE(f.window.controlText(Id::targetEdit), QStringLiteral("/ziel/neu"));

    f.ui.answerPath(QStringLiteral("/ssd/arbeit"));
    f.click(Id::workFolderBrowseButton);
    request = f.ui.pathRequests.back();
    QVERIFY(request.pickFolder);
    QCOMPARE(request.title, QStringLiteral("Temporären Arbeitsordner außerhalb der Quelle wählen"));
    // The work folder edit is empty, so the picker opens without a start path.
    QVERIFY(request.initialPath.isEmpty());
    QCOMPARE(f.window.controlText(Id::workFolderEdit), QStringLiteral("/ssd/arbeit"));
}

// Every picker runs with no queued answer and is therefore cancelled; no edit may change and no
// box may appear.
void MainWindowTest::cancelledPickersChangeNothing() {
    Fixture f;
    const Id edits[] = {Id::sourceEdit, Id::archiveEdit, Id::targetEdit, Id::workFolderEdit};
    // Each edit gets a value ending in its own id, so the checks below (93, 96, 145) show which
    // text belongs to which edit.
    for (Id id : edits) f.edit(id)->setText(QStringLiteral("/vorher/") + QString::number(toInt(id)));
    // The target is left empty, to show that a cancelled open picker does not fill it with a
    // folder.
    f.edit(Id::targetEdit)->clear();
    for (Id picker : {Id::sourceBrowseButton, Id::archiveOpenButton, Id::archiveSaveButton,
                      Id::targetBrowseButton, Id::workFolderBrowseButton})
        f.click(picker);  // the script has no answers: every picker is cancelled
    // Five clicks make five requests: each picker still asks before it is cancelled.
    QCOMPARE(f.ui.pathRequests.size(), std::size_t{5});
    QCOMPARE(f.window.controlText(Id::sourceEdit), QStringLiteral("/vorher/93"));
    QCOMPARE(f.window.controlText(Id::archiveEdit), QStringLiteral("/vorher/96"));
    QVERIFY(f.window.controlText(Id::targetEdit).isEmpty());
    QCOMPARE(f.window.controlText(Id::workFolderEdit), QStringLiteral("/vorher/145"));
    QVERIFY(f.ui.boxes.empty());
}

// Turns each picker's request into a desktop file dialog through configurePicker and checks its
// modes. The save picker gets save mode, the three folder pickers get folder mode with folders
// only, and the open picker requires an existing file.
void MainWindowTest::pickerOptionsNeverOfferToOverwrite() {
    Fixture f;
    const struct {
        Id button;
        bool save;
        bool folder;
    } pickers[] = {
        {Id::sourceBrowseButton, false, true},  {Id::archiveOpenButton, false, false},
        {Id::archiveSaveButton, true, false},   {Id::targetBrowseButton, false, true},
        {Id::workFolderBrowseButton, false, true},
    };
    for (const auto& picker : pickers) {
        // No answer is queued, so the picker is cancelled; only the recorded request matters here.
        f.click(picker.button);  // the script cancels; the request is what counts
        const PathRequest request = f.ui.pathRequests.back();
        QCOMPARE(request.saveDialog, picker.save);
        QCOMPARE(request.pickFolder, picker.folder);
        // The desktop dialog this request sets up.
        QFileDialog dialog;
        // Applies the request's title, mode and options to a real dialog that is never shown.
        configurePicker(dialog, request);
        QCOMPARE(dialog.windowTitle(), request.title);
        QCOMPARE(dialog.acceptMode(), picker.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // A folder picker maps to Directory, the save picker to AnyFile because its name need not
        // exist yet, and the open picker to ExistingFile.
        QCOMPARE(dialog.fileMode(), picker.folder ? QFileDialog::Directory
                                    : picker.save ? QFileDialog::AnyFile
                                                  : QFileDialog::ExistingFile);
        QCOMPARE(dialog.testOption(QFileDialog::ShowDirsOnly), picker.folder);
        // An existing name is refused by the job; the save picker must not
        // offer to overwrite it.
        if (picker.save) QVERIFY(dialog.testOption(QFileDialog::DontConfirmOverwrite));
    }
}

// A picker that throws a std::runtime_error reaches the window's error guard. One error box owned
// by the window shows the exception's message, the edit stays empty, and the next pick works.
void MainWindowTest::failingPickerReachesTheErrorGuard() {
    Fixture f;
    // Queued in place of a path, this answer throws instead of answering.
    f.ui.pathAnswers.push_back([](const PathRequest&) -> QString {
        throw std::runtime_error("Windows-Auswahldialog ist fehlgeschlagen.");
    });
    QTest::mouseClick(f.window.control(Id::sourceBrowseButton), Qt::LeftButton);  // through the real click
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});
    QCOMPARE(f.ui.boxes[0].title, QStringLiteral("OXA – Fehler"));
    QCOMPARE(f.ui.boxes[0].text, QStringLiteral("Windows-Auswahldialog ist fehlgeschlagen."));
    QCOMPARE(f.ui.boxes[0].icon, MessageIcon::error);
    QCOMPARE(f.ui.boxes[0].owner, &f.window);
    QVERIFY(f.window.controlText(Id::sourceEdit).isEmpty());
    // The window stays usable.
    f.ui.answerPath(QStringLiteral("/daten/x"));
    QTest::mouseClick(f.window.control(Id::sourceBrowseButton), Qt::LeftButton);
    QCOMPARE(f.window.controlText(Id::sourceEdit), QStringLiteral("/daten/x"));
}

// An exception not derived from std::exception gets a generic title and text. Job starts and the
// refresh timer's handler report their errors through the same guard.
void MainWindowTest::unknownExceptionReachesTheErrorGuard() {
    Fixture f;
    // Throws an int, which no handler for std::exception can catch.
    f.ui.pathAnswers.push_back([](const PathRequest&) -> QString { throw 42; });
    f.window.setJobStarter([](Job) {});
    QTest::mouseClick(f.window.control(Id::sourceBrowseButton), Qt::LeftButton);
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});
    QCOMPARE(f.ui.boxes[0].title, QStringLiteral("OXA"));
    QCOMPARE(f.ui.boxes[0].text, QStringLiteral("Unerwarteter Fehler in der Oberfläche."));
    QCOMPARE(f.ui.boxes[0].icon, MessageIcon::error);
    // A failing job start (its checks throw) takes the same path, from a click.
    f.window.setJobStarter(
        [](Job) { throw std::runtime_error("Bitte den Pfad des OXA-Archivs auswaehlen."); });
    QTest::mouseClick(f.window.control(Id::createButton), Qt::LeftButton);
    QCOMPARE(f.ui.boxes.size(), std::size_t{2});
    QCOMPARE(f.ui.boxes[1].title, QStringLiteral("OXA – Fehler"));
    QCOMPARE(f.ui.boxes[1].text, QStringLiteral("Bitte den Pfad des OXA-Archivs auswaehlen."));
    // The refresh timer's handler is guarded too.
    f.window.setPlanPreview(
        [](std::uint32_t, bool) -> std::string { throw std::runtime_error("Speicher unbekannt"); });
    // One tick short of the preview, so the first timer tick calls the throwing preview.
    f.window.state().idleTicks = kPlanPreviewTicks - 1;
    // A 1 ms interval lets the timer fire quickly; QTRY keeps the event loop running until the
    // third box appears or the limit passes.
    f.window.refreshTimer().setInterval(1);
    f.window.refreshTimer().start();
    QTRY_COMPARE_WITH_TIMEOUT(f.ui.boxes.size(), std::size_t{3}, oxa::test::kWaitLimitMs);
    // Stopped before the text is checked, so the timer does not keep running during the rest of
    // the test.
    f.window.refreshTimer().stop();
    QCOMPARE(f.ui.boxes[2].text, QStringLiteral("Speicher unbekannt"));
}

// The web button asks the seam to open the address. When the seam reports failure, a warning box
// names the address and the info page stays open.
void MainWindowTest::webPageButtonOpensTheAddressOrWarns() {
    Fixture f;
    f.click(Id::helpButton);
    f.click(Id::webPageButton);
    QCOMPARE(f.ui.openedUrls, QStringList({QStringLiteral("https://oxa.example.org")}));
    QVERIFY(f.ui.boxes.empty());
    // From now on the seam reports that the URL could not be opened.
    f.ui.urlOpens = false;
    f.click(Id::webPageButton);
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});
    QCOMPARE(f.ui.boxes[0].title, QStringLiteral("OXA – Webseite"));
    QCOMPARE(f.ui.boxes[0].text,
             QStringLiteral("Die Webseite konnte nicht geöffnet werden. Adresse: https://oxa.example.org"));
    QCOMPARE(f.ui.boxes[0].icon, MessageIcon::warning);
    QCOMPARE(f.window.state().page, Page::info);
}

void MainWindowTest::jobButtonsDoNothingWithoutAJobStart() {
    // A window without a job start (the program installs one): a job button
    // changes no text, shows no box and starts nothing.
    Fixture f;
    // A source is set, so an empty path cannot be what keeps the jobs from starting.
    f.edit(Id::sourceEdit)->setText(QStringLiteral("/daten"));
    // A snapshot of every control's text across the whole id range, compared after the clicks.
    QStringList before;
    for (int id = kFirstControlId; id <= kLastControlId; ++id)
        before << f.window.controlText(static_cast<Id>(id));
    for (Id button :
         {Id::createButton, Id::extractButton, Id::verifyButton, Id::repairButton, Id::protectButton})
        f.click(button);
    QStringList after;
    for (int id = kFirstControlId; id <= kLastControlId; ++id)
        after << f.window.controlText(static_cast<Id>(id));
    QCOMPARE(after, before);
    QVERIFY(!f.window.state().running);
    QVERIFY(f.ui.boxes.empty());
    QVERIFY(f.ui.pathRequests.empty());

    QList<int> started;
    // With a starter installed, each job button hands its Job value to the starter.
    f.window.setJobStarter([&started](Job job) { started << static_cast<int>(job); });
    for (Id button :
         {Id::createButton, Id::extractButton, Id::verifyButton, Id::repairButton, Id::protectButton})
        f.click(button);
    // The Job values follow the button order: create 0, extract 1, verify 2, repair 3, protect 4.
    QCOMPARE(started, QList<int>({0, 1, 2, 3, 4}));
}

// While a job runs, every input and job button is disabled, but page changes, details, the web
// button and cancel stay usable. finishJob restores the inputs and disables cancel.
void MainWindowTest::runningJobLocksInputsButNotPages() {
    Fixture f;
    QList<int> started;
    f.window.setJobStarter([&started](Job job) { started << static_cast<int>(job); });
    f.window.enterRunningState(Job::compress);
    const Id inputs[] = {
        Id::sourceEdit,        Id::sourceBrowseButton, Id::archiveEdit,        Id::archiveOpenButton,
        Id::archiveSaveButton, Id::targetEdit,         Id::targetBrowseButton, Id::packSizeCombo,
        Id::methodCombo,       Id::searchProfileCombo, Id::workFolderEdit,     Id::workFolderBrowseButton,
        Id::verifyCheck,       Id::createButton,       Id::extractButton,      Id::verifyButton,
        Id::protectCheck,      Id::repairButton,       Id::protectButton,      Id::encryptCheck,
        Id::speedCheck,        Id::skipArchivesCheck};
    for (Id id : inputs)
        QVERIFY2(!f.window.control(id)->isEnabled(), qPrintable(f.window.control(id)->objectName()));
    // The contiguous ids 129 to 143 are checked as a block, in addition to the named inputs.
    for (int id = 129; id <= 143; ++id) QVERIFY(!f.window.control(static_cast<Id>(id))->isEnabled());
    for (Id id : {Id::archivePageButton, Id::extractPageButton, Id::settingsPageButton, Id::helpButton,
                  Id::detailsButton, Id::webPageButton, Id::cancelButton})
        QVERIFY(f.window.control(id)->isEnabled());
    // Pickers and job buttons are ignored even when reached directly.
    f.ui.answerPath(QStringLiteral("/x"));
    // These clicks go through the command handler, so the handler's own check, not just the
    // disabled widget, must ignore them.
    for (Id id : {Id::sourceBrowseButton, Id::archiveOpenButton, Id::createButton, Id::extractButton})
        f.click(id);
    // No picker opened and no job started, although a path answer was queued.
    QVERIFY(f.ui.pathRequests.empty());
    QVERIFY(started.isEmpty());
    f.click(Id::settingsPageButton);
    QCOMPARE(f.window.state().page, Page::settings);
    f.window.finishJob();
    for (Id id : inputs) QVERIFY(f.window.control(id)->isEnabled());
    QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
}

// Disabled controls must look disabled. Each check box's disabled label colour must differ from
// its active one, and every control the job disables must paint lighter text than it does when
// enabled.
void MainWindowTest::disabledInputsLookDisabled() {
    Fixture f;
    // Every edit shows a text, so each control has text to paint.
    for (QLineEdit* edit : f.window.findChildren<QLineEdit*>())
        if (edit->property("controlId").isValid()) edit->setText(QStringLiteral("/daten/fotos"));
    const QList<QCheckBox*> boxes = f.window.findChildren<QCheckBox*>();
    // 18 matches the number of check box rows in the table.
    QCOMPARE(boxes.size(), 18);
    f.window.enterRunningState(Job::compress);

    // The check boxes' labels: the window's text colour only while enabled.
    for (QCheckBox* box : boxes) {
        const QByteArray name = box->objectName().toUtf8();
        QVERIFY2(!box->isEnabled(), name.constData());
        // The label colour comes from the box's own palette, so its disabled group must hold a
        // different text colour from its active group.
        QVERIFY2(box->palette().color(QPalette::Disabled, QPalette::WindowText) !=
                     box->palette().color(QPalette::Active, QPalette::WindowText),
                 name.constData());
    }
    // Every control the running job disables, as it paints now...
    std::map<QWidget*, std::pair<QColor, int>> disabledLook;
    for (QWidget* widget : f.window.findChildren<QWidget*>())
        if (widget->property("controlId").isValid() && !widget->isEnabled())
            disabledLook[widget] = {paintedTextColour(widget), darkestLuminance(widget)};
    // More controls than just the check boxes are disabled, so edits, combos and buttons are
    // covered too.
    QVERIFY(disabledLook.size() > std::size_t(boxes.size()));
    f.window.finishJob();

    // ...paints darker text once enabled again.
    for (const auto& [widget, look] : disabledLook) {
        const QByteArray name = widget->objectName().toUtf8();
        QVERIFY2(widget->isEnabled(), name.constData());
        // Once enabled again, the style's text colour changes and the darkest pixel becomes
        // darker.
        QVERIFY2(paintedTextColour(widget) != look.first, name.constData());
        QVERIFY2(darkestLuminance(widget) < look.second, name.constData());
    }
}

// Cancel acts only while a job runs, and only once: it sets the shared cancel flag, disables
// itself and shows a status text.
void MainWindowTest::cancelButtonWorksOnceWhileRunning() {
    Fixture f;
    f.click(Id::cancelButton);  // idle: the button is disabled and does nothing
    QCOMPARE(f.window.controlText(Id::statusLabel), QStringLiteral("Bereit"));
    QVERIFY(!f.window.state().cancelFlag.load());
    f.window.enterRunningState(Job::verify);
    // This time the click goes through the real widget, which is enabled while the job runs.
    QTest::mouseClick(f.window.control(Id::cancelButton), Qt::LeftButton);
    QVERIFY(f.window.state().cancelFlag.load());
    QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
    QCOMPARE(f.window.controlText(Id::statusLabel),
             QStringLiteral("Abbruch angefordert. Der aktuelle Arbeitsschritt wird beendet …"));
}

// Without a running job, close succeeds at once and asks nothing.
void MainWindowTest::closeWhileIdleClosesAtOnce() {
    Fixture f;
    QVERIFY(f.window.close());
    QVERIFY(!f.window.isVisible());
    QVERIFY(f.ui.boxes.empty());
}

// Closing during a job asks a yes/no question. Answering No refuses the close and leaves the
// cancel flag, the close request and the cancel button as they were.
void MainWindowTest::closeDuringJobAnsweredNoChangesNothing() {
    Fixture f;
    f.window.enterRunningState(Job::compress);
    f.ui.answerBox(MessageAnswer::no);
    // close() returns false because the close event is ignored.
    QVERIFY(!f.window.close());
    QVERIFY(f.window.isVisible());
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});
    const MessageBoxRequest& box = f.ui.boxes[0];
    QCOMPARE(box.title, QStringLiteral("OXA"));
    QCOMPARE(box.text, QStringLiteral("Den laufenden Vorgang abbrechen und das Programm schließen?"));
    QCOMPARE(box.icon, MessageIcon::question);
    QCOMPARE(box.buttons, MessageButtons::yesNo);
    QVERIFY(!f.window.state().closeRequested);
    QVERIFY(!f.window.state().cancelFlag.load());
    QVERIFY(f.window.control(Id::cancelButton)->isEnabled());
}

// Answering Yes during a job asks the job to stop and records the close request. The window only
// goes once the worker reports its end, and the outcome is shown before it closes.
void MainWindowTest::closeDuringJobAnsweredYesWaitsForTheJob() {
    Fixture f;
    bool outcomeShown = false;
    f.window.setOutcomeDisplay([&f, &outcomeShown] {
        outcomeShown = true;
        QVERIFY(f.window.isVisible());  // the outcome is shown before the window goes
    });
    f.window.enterRunningState(Job::compress);
    f.ui.answerBox(MessageAnswer::yes);
    QVERIFY(!f.window.close());
    QVERIFY(f.window.isVisible());
    QVERIFY(f.window.state().closeRequested);
    QVERIFY(f.window.state().cancelFlag.load());
    QVERIFY(!f.window.control(Id::cancelButton)->isEnabled());
    // A second request before the end asks again.
    f.ui.answerBox(MessageAnswer::no);
    QVERIFY(!f.window.close());
    QCOMPARE(f.ui.boxes.size(), std::size_t{2});
    // The worker's end notification closes the window.
    MainWindow::postJobFinished(&f.window);
    QTRY_VERIFY_WITH_TIMEOUT(!f.window.isVisible(), oxa::test::kWaitLimitMs);
    QVERIFY(outcomeShown);
    QVERIFY(!f.window.state().running);
}

// Here the job ends while the question is open, so by the time Yes is returned nothing runs and
// close() succeeds at once.
void MainWindowTest::closeAnsweredYesAfterTheJobEndedClosesAtOnce() {
    Fixture f;
    f.window.enterRunningState(Job::extract);
    // The job ends while the question is open (its end notification is
    // handled by the box's own event loop), then the user answers Yes.
    f.ui.boxAnswers.push_back([&f](const MessageBoxRequest&) {
        // Posted and processed inside the answer, standing in for delivery by the question box's
        // own event loop.
        MainWindow::postJobFinished(&f.window);
        QCoreApplication::processEvents();
        return MessageAnswer::yes;
    });
    QVERIFY(f.window.close());
    QVERIFY(!f.window.state().running);
    QVERIFY(!f.window.isVisible());
}

// A question box that throws leaves the window open and shows the exception in an error box. A
// throwing outcome display at the job's end does the same, while the job is still marked as no
// longer running.
void MainWindowTest::failingCloseQuestionKeepsTheWindow() {
    Fixture f;
    f.window.enterRunningState(Job::compress);
    f.ui.boxAnswers.push_back([](const MessageBoxRequest&) -> MessageAnswer {
        throw std::runtime_error("Dialog nicht verfügbar");
    });
    QVERIFY(!f.window.close());
    QVERIFY(f.window.isVisible());
    // The failed question is recorded as the first box and the error box as the second.
    QCOMPARE(f.ui.boxes.size(), std::size_t{2});
    QCOMPARE(f.ui.boxes[1].title, QStringLiteral("OXA – Fehler"));
    QCOMPARE(f.ui.boxes[1].text, QStringLiteral("Dialog nicht verfügbar"));
    QVERIFY(!f.window.state().closeRequested);
    // The posted end of the job is guarded too and leaves the window open.
    f.window.setOutcomeDisplay([] { throw std::runtime_error("Anzeige fehlgeschlagen"); });
    MainWindow::postJobFinished(&f.window);
    // The third box is the guarded error from the outcome display.
    QTRY_COMPARE_WITH_TIMEOUT(f.ui.boxes.size(), std::size_t{3}, oxa::test::kWaitLimitMs);
    QCOMPARE(f.ui.boxes[2].text, QStringLiteral("Anzeige fehlgeschlagen"));
    QVERIFY(!f.window.state().running);
    QVERIFY(f.window.isVisible());
}

// The worker's GPU result is read only once gpuReady is set. The tick clears the flag, shows the
// line and appends the report to the help text, once.
void MainWindowTest::refreshTimerPicksUpTheGpuReportOnce() {
    Fixture f;
    GuiState& state = f.window.state();
    {
        // gpuLine and gpuReport are written under stateMutex, so the tick sees both together.
        std::lock_guard lock(state.stateMutex);
        state.gpuLine = "GPU: keine passende Grafikkarte; CPU-Rückfall";
        state.gpuReport = "Keine OpenCL-Geräte gefunden.";
    }
    // Without gpuReady, the tick leaves the start-up text in place.
    f.window.refreshTick();  // not ready yet: nothing changes
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel),
             QStringLiteral("GPU-Startprüfung: NVIDIA, Modell und VRAM werden ermittelt …"));
    state.gpuReady = true;
    f.window.refreshTick();
    // The tick has consumed the flag, so later ticks do not apply the report again.
    QVERIFY(!state.gpuReady.load());
    QCOMPARE(f.window.controlText(Id::gpuStatusLabel),
             QStringLiteral("GPU: keine passende Grafikkarte; CPU-Rückfall"));
    const QString withReport =
        lfText(helpText() + QStringLiteral("\r\nAKTUELLE GRAFIKHARDWARE\r\nKeine OpenCL-Geräte gefunden."));
    QCOMPARE(f.window.controlText(Id::infoText), withReport);
    // A further tick and a round trip through the pages must not append the report a second time.
    f.window.refreshTick();
    f.click(Id::helpButton);
    f.click(Id::archivePageButton);
    QCOMPARE(f.window.controlText(Id::infoText), withReport);  // appended once

    // Arriving while a job runs: the job keeps its own GPU line.
    Fixture g;
    g.window.enterRunningState(Job::compress);
    g.window.setControlText(Id::gpuStatusLabel, QStringLiteral("GPU des Auftrags"));
    g.window.state().gpuReady = true;
    g.window.refreshTick();
    QCOMPARE(g.window.controlText(Id::gpuStatusLabel), QStringLiteral("GPU des Auftrags"));
    QVERIFY(g.window.controlText(Id::infoText).contains(QStringLiteral("AKTUELLE GRAFIKHARDWARE")));
}

// Idle ticks are counted, and every 30th one calls the plan preview with the chosen pack size and
// search profile. Ticks during a job are not counted, and after a job ends with done set the
// preview is not called again.
void MainWindowTest::idlePlanPreviewEveryThreeSecondsUntilASuccess() {
    Fixture f;
    QList<QPair<std::uint32_t, bool>> calls;
    f.window.setPlanPreview([&calls](std::uint32_t pack, bool intensive) {
        calls.append({pack, intensive});
        return std::string("Plan ") + std::to_string(calls.size());
    });
    // 29 ticks call nothing yet.
    for (int i = 0; i < 29; ++i) f.window.refreshTick();
    QVERIFY(calls.isEmpty());
    f.window.refreshTick();  // the 30th idle tick
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].first, oxa::kPackSize4MiB);
    QVERIFY(!calls[0].second);
    QCOMPARE(f.window.controlText(Id::resourcePlanLabel), QStringLiteral("Plan 1"));
    // Pack size index 2 is 16 MiB and profile index 1 is the intensive search, so the next call
    // carries kPackSize16MiB and true.
    f.window.controlAs<QComboBox>(Id::packSizeCombo)->setCurrentIndex(2);
    f.window.controlAs<QComboBox>(Id::searchProfileCombo)->setCurrentIndex(1);
    for (int i = 0; i < 30; ++i) f.window.refreshTick();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[1].first, oxa::kPackSize16MiB);
    QVERIFY(calls[1].second);
    f.window.controlAs<QComboBox>(Id::packSizeCombo)->setCurrentIndex(0);
    for (int i = 0; i < 30; ++i) f.window.refreshTick();
    QCOMPARE(calls[2].first, oxa::kPackSize1MiB);
    // While a job runs the ticks are not counted; after a success the preview stays.
    f.window.enterRunningState(Job::compress);
    // 60 running ticks neither count nor call.
    for (int i = 0; i < 60; ++i) f.window.refreshTick();
    QCOMPARE(calls.size(), 3);
    // done is set before finishJob, as after a completed job.
    f.window.state().done = true;
    f.window.finishJob();
    for (int i = 0; i < 90; ++i) f.window.refreshTick();
    QCOMPARE(calls.size(), 3);
    // 29 + 1 + 30 + 30 idle ticks before the job and 90 after make 180; the 60 running ticks are
    // not included.
    QCOMPARE(f.window.state().idleTicks, 180);
}

// The help text is a list of CRLF lines: a title, the maker line, then headings in a fixed order,
// each followed by an empty line. The whole text stays below a size limit.
void MainWindowTest::helpTextHasItsHeadingsInOrder() {
    const QString text = helpText();
    QVERIFY(text.endsWith(QStringLiteral("\r\n")));
    // The final CRLF is cut before splitting, so the last element is not an empty line.
    const QStringList lines = text.left(text.size() - 2).split(QStringLiteral("\r\n"));
    // A lone CR or LF would survive the split inside a line, so none may appear.
    for (const QString& line : lines) QVERIFY(!line.contains(u'\r') && !line.contains(u'\n'));
    QCOMPARE(lines[0], QStringLiteral("ORVALIS – INFO UND HILFE"));
    QCOMPARE(lines[1], makerLine());
    const QStringList headings = {"PACKDICHTE STATT SCHNELLEM ALLTAGSPACKEN",
                                  "ARCHIV ERSTELLEN",
                                  "ENTPACKEN, PRÜFEN UND REPARIEREN",
                                  "KOMPRESSIONSFAKTOR VERSTEHEN",
                                  "WELCHE VERFAHREN OXA VERWENDET",
                                  "ROBUSTHEIT UND FEHLERKORREKTUR",
                                  "VERSCHLÜSSELUNG UND VERTRAULICHE DATEN",
                                  "HARDWARE UND ARBEITSDATEN",
                                  "PARALLELE PAKETE UND OPTIONALER CUDA-CODER"};
    QStringList found;
    for (int i = 2; i < lines.size(); ++i) {
        // A heading is any line longer than three characters that is entirely upper case, apart
        // from one excluded upper-case line.
        if (lines[i].size() > 3 && lines[i] == lines[i].toUpper() &&
            lines[i] != QStringLiteral("OXA-PROJEKT")) {
            found << lines[i];
            // Each heading needs an empty line after it, so it can never be the last line.
            QVERIFY2(i + 1 < lines.size() && lines[i + 1].isEmpty(), qPrintable(lines[i]));
        }
    }
    QCOMPARE(found, headings);
    // The product name, the maker name and the web address stand four, three and two lines above
    // the last heading.
    const qsizetype last = lines.indexOf(headings.back());
    QCOMPARE(lines[last - 4], kProductName);
    QCOMPARE(lines[last - 3], kMakerName);
    QCOMPARE(lines[last - 2], kWebPageAddress);
    QVERIFY(makerLine().contains(kMakerName) && makerLine().contains(kWebPageAddress));
    // The whole text, CRLF pairs included, must stay below kHelpTextLimit characters.
    QVERIFY(text.size() < kHelpTextLimit);
}

// At two sizes, with and without details, on every page, each visible control must be large enough
// for its content, and no two visible controls may overlap.
void MainWindowTest::nothingIsClippedOrOverlappingAtTheDefaultSize() {
    // The default size on a small screen is the minimum size.
    QCOMPARE(initialWindowSize(QRect(0, 0, 800, 600)), QSize(820, 620));
    // An 800 × 600 screen gives the minimum of 820 × 620, a 900 × 700 screen gives 20 less width
    // and 30 less height, and the large screen gives 980 × 880.
    QCOMPARE(initialWindowSize(QRect(0, 0, 1920, 1040)), QSize(980, 880));
    QCOMPARE(initialWindowSize(QRect(0, 0, 900, 700)), QSize(880, 670));
    // The smallest tested window size and the large screen's default size.
    for (const QSize size : {QSize(860, 620), QSize(980, 880)}) {
        Fixture f(size);
        for (bool details : {false, true}) {
            if (details) f.click(Id::detailsButton);
            for (Id page :
                 {Id::archivePageButton, Id::extractPageButton, Id::settingsPageButton, Id::helpButton}) {
                f.click(page);
                std::vector<QWidget*> shown;
                for (int id = kFirstControlId; id <= kLastControlId; ++id) {
                    QWidget* widget = f.window.control(static_cast<Id>(id));
                    if (!widget->isVisible()) continue;
                    shown.push_back(widget);
                    const QString what = QStringLiteral("%1 at %2x%3 page %4")
                                             .arg(widget->objectName())
                                             .arg(size.width())
                                             .arg(size.height())
                                             .arg(static_cast<int>(f.window.state().page));
                    const QRect box = widget->geometry();
                    // A word-wrapping label must be tall enough for its text at its width. Other
                    // labels are not checked, and every other control must be at least as wide as
                    // its minimum size hint.
                    if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->wordWrap()) {
                        QVERIFY2(label->heightForWidth(box.width()) <= box.height(), qPrintable(what));
                    } else if (qobject_cast<QLabel*>(widget) == nullptr) {
                        QVERIFY2(widget->minimumSizeHint().width() <= box.width(), qPrintable(what));
                    }
                    // Owner-drawn buttons need room for their text's width plus 8 units.
                    if (auto* button = qobject_cast<OwnerButton*>(widget))
                        QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) + 8 <= box.width(),
                                 qPrintable(what));
                    // Check boxes must fit their box and label in both directions.
                    if (auto* check = qobject_cast<QCheckBox*>(widget))
                        QVERIFY2(check->sizeHint().width() <= box.width() &&
                                     check->sizeHint().height() <= box.height(),
                                 qPrintable(what));
                }
                // Every pair of visible controls is compared once, so n controls take n(n − 1)/2
                // checks.
                for (std::size_t i = 0; i < shown.size(); ++i)
                    for (std::size_t j = i + 1; j < shown.size(); ++j)
                        QVERIFY2(!shown[i]->geometry().intersects(shown[j]->geometry()),
                                 qPrintable(shown[i]->objectName() + QStringLiteral(" overlaps ") +
                                            shown[j]->objectName()));
            }
        }
    }
}

// buttonColours maps the enabled, pressed and primary flags to a fill, outline and text colour;
// the focus rectangle is inset by 4 units on each side.
void MainWindowTest::ownerButtonColoursAndFocusRectangle() {
    struct Case {
        bool enabled, pressed, primary;
        QColor fill, outline, text;
    };
    // Disabled buttons share one fill and text colour whatever else is set; only their outline
    // separates primary from plain. When pressed, a primary button turns a darker blue and a plain
    // one a light blue, while plain buttons keep the same outline.
    const Case cases[] = {
        {false, true, true, {231, 234, 240}, {231, 234, 240}, {136, 144, 157}},  // disabled wins over pressed
        {false, false, false, {231, 234, 240}, {211, 219, 231}, {136, 144, 157}},
        {true, true, true, {30, 70, 160}, {30, 70, 160}, {255, 255, 255}},
        {true, true, false, {220, 229, 245}, {211, 219, 231}, {42, 53, 72}},
        {true, false, true, {38, 89, 202}, {38, 89, 202}, {255, 255, 255}},
        {true, false, false, {255, 255, 255}, {211, 219, 231}, {42, 53, 72}},
    };
    for (const Case& c : cases) {
        const ButtonColours colours = buttonColours(c.enabled, c.pressed, c.primary);
        QCOMPARE(colours.fill, c.fill);
        QCOMPARE(colours.outline, c.outline);
        QCOMPARE(colours.text, c.text);
    }
    Fixture f;
    auto* button = f.window.controlAs<OwnerButton>(Id::createButton);
    // The create button is 194 × 42, so an inset of 4 gives 186 × 34 at (4, 4).
    QCOMPARE(button->focusRect(), QRect(4, 4, 194 - 8, 42 - 8));
}

// Valid UTF-8 converts unchanged, empty input gives a null QString, and invalid input falls back
// instead of failing.
void MainWindowTest::utf8ToWideFallsBackForInvalidText() {
    QCOMPARE(utf8ToWide(""), QString());
    QCOMPARE(utf8ToWide("Prüfung fehlgeschlagen"), QStringLiteral("Prüfung fehlgeschlagen"));
    QCOMPARE(utf8ToWide("Pr\xFC"
                        "fung"),
             QStringLiteral("Prüfung"));                                   // Latin-1 byte
    QCOMPARE(utf8ToWide("\xEF\xBB\xBFx"), QString(QChar(0xFEFF)) + u'x');  // nothing is dropped
}

}  // namespace oxa::gui::testing

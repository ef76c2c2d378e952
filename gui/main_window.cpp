// The main window: creation of the 72 controls, layout and scrolling,
// painting, the command dispatcher, the pickers, the refresh timer and the
// close protocol.
#include "gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <mutex>

#include "accel/resource_planner.h"
#include "gui/error_guard.h"
#include "gui/help_text.h"
#include "gui/owner_button.h"
#include "gui/path_text.h"
#include "gui/text_conversion.h"
#include "gui/user_interaction.h"

namespace oxa::gui {

// The scrolled client area: the parent of every control, painted by the window.
class ClientArea final : public QWidget {
  public:
    // The window itself is the only parent given, so the area starts at the window's top-left
    // corner; layoutWindow later gives it the full height and the width left over beside the
    // scroll bar.
    ClientArea(MainWindow* window) : QWidget(window), window_(window) {
        setObjectName(QStringLiteral("clientArea"));
    }

  protected:
    // Every control is a child of this area and paints after it, so the background, header band
    // and cards drawn by the window always lie beneath the controls.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        window_->paintBackground(painter);
    }

  private:
    MainWindow* window_;
};

namespace {

using Id = ControlId;

// The page colour is used twice: as the window palette's background and as the first fill in
// paintBackground, so both areas show the same shade.
const QColor kPageColour(245, 247, 251);
const QColor kCardColour(255, 255, 255);
const QColor kCardOutline(222, 228, 238);
const QColor kHeaderColour(23, 35, 57);
const QColor kHeaderTextColour(246, 249, 255);
const QColor kFactorTextColour(31, 78, 177);
const QColor kStaticTextColour(42, 53, 72);
// Disabled labels and check boxes use this colour, taken from the disabled-button scheme, so
// locked inputs look the same grey as locked buttons.
const QColor kDisabledTextColour = buttonColours(false, false, false).text;

// paintBackground halves this value to get a 7-pixel corner radius for each card.
constexpr int kCardCornerDiameter = 14;
constexpr int kNormalFontPixels = 15;
constexpr int kTitleFontPixels = 27;
constexpr int kFactorFontPixels = 34;

// A path shortened in its middle when it does not fit, like "/home/…/a.oxa".
class PathLabel final : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    // QLabel's own painting is replaced: the text is elided against the contents rectangle's
    // current width at each paint, so resizing the window re-shortens the path without the label's
    // text ever changing.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect area = contentsRect();
        // A single line aligned top-left, so a long path is never wrapped; ElideMiddle keeps both
        // the start and the file name visible.
        painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()));
    }
};

// A drop-down list that changes its selection by the wheel only while it has
// the keyboard focus, so that wheeling over the settings page scrolls it.
class ChoiceBox final : public QComboBox {
  public:
    using QComboBox::QComboBox;

  protected:
    // Ignoring the event lets it travel up to the parent widgets and reach MainWindow::wheelEvent,
    // which scrolls the page instead of changing the selection.
    void wheelEvent(QWheelEvent* event) override {
        if (hasFocus())
            QComboBox::wheelEvent(event);
        else
            event->ignore();
    }
};

// Picks the widget class that createControls builds for each spec; each value has exactly one case
// in that switch.
enum class Kind { label, pathLabel, edit, helpText, button, check, combo, progress };

// One row of the control table. checked is read only for check boxes, and items and selection only
// for drop-downs; the other kinds ignore them.
struct ControlSpec {
    Id id;
    Kind kind;
    const char* name;
    QString text;
    bool checked = false;
    QStringList items = {};
    // The index selected at creation; for the pack-size list, 1 selects the middle entry, which
    // refreshTick maps to the 4 MiB pack size.
    int selection = 0;
};

// In creation order, which is also the z-order and the keyboard order.
std::vector<ControlSpec> controlSpecs() {
    // The same caption is shared by the three folder browse buttons: source, target and work
    // folder.
    const QString choose = QStringLiteral("Auswählen …");
    return {
        {Id::titleLabel, Kind::label, "titleLabel", QStringLiteral("Orvalis")},
        {Id::subtitleLabel, Kind::label, "subtitleLabel",
         QStringLiteral("0.15.1   /   Verlustfrei. Automatisch. Geschützt.")},
        {Id::helpButton, Kind::button, "helpButton", QStringLiteral("Info & Hilfe")},
        {Id::infoTitle, Kind::label, "infoTitle", QStringLiteral("Orvalis – Info & Hilfe")},
        {Id::infoMakerLine, Kind::label, "infoMakerLine", makerLine()},
        {Id::infoText, Kind::helpText, "infoText", helpText()},
        {Id::webPageButton, Kind::button, "webPageButton", kWebPageAddress + QStringLiteral(" öffnen")},
        {Id::archivePageButton, Kind::button, "archivePageButton", QStringLiteral("Archivieren")},
        {Id::extractPageButton, Kind::button, "extractPageButton", QStringLiteral("Entpacken & Prüfen")},
        {Id::settingsPageButton, Kind::button, "settingsPageButton", QStringLiteral("Einstellungen")},
        {Id::sourceLabel, Kind::label, "sourceLabel", QStringLiteral("Quellordner")},
        {Id::sourceEdit, Kind::edit, "sourceEdit", QString()},
        {Id::sourceBrowseButton, Kind::button, "sourceBrowseButton", choose},
        {Id::archiveLabel, Kind::label, "archiveLabel", QStringLiteral("Neues Archiv")},
        {Id::archiveEdit, Kind::edit, "archiveEdit", QString()},
        {Id::archiveOpenButton, Kind::button, "archiveOpenButton", QStringLiteral("Öffnen …")},
        {Id::archiveSaveButton, Kind::button, "archiveSaveButton", QStringLiteral("Speichern …")},
        {Id::targetLabel, Kind::label, "targetLabel",
         QStringLiteral("Zielordner – Ausgabe in einen neuen Unterordner")},
        {Id::targetEdit, Kind::edit, "targetEdit", QString()},
        {Id::targetBrowseButton, Kind::button, "targetBrowseButton", choose},
        {Id::verifyCheck, Kind::check, "verifyCheck", QStringLiteral("Nach dem Packen vollständig prüfen"),
         true},
        {Id::protectCheck, Kind::check, "protectCheck", QStringLiteral("Basisschutz + Einzelbytekorrektur"),
         true},
        {Id::encryptCheck, Kind::check, "encryptCheck",
         QStringLiteral("Mit Passwort verschlüsseln (AES-256-GCM)"), false},
        {Id::createButton, Kind::button, "createButton", QStringLiteral("Archiv erstellen")},
        {Id::extractButton, Kind::button, "extractButton", QStringLiteral("Entpacken")},
        {Id::verifyButton, Kind::button, "verifyButton", QStringLiteral("Prüfen")},
        {Id::repairButton, Kind::button, "repairButton", QStringLiteral("Reparieren")},
        {Id::protectButton, Kind::button, "protectButton", QStringLiteral("Schutz ergänzen")},
        {Id::cancelButton, Kind::button, "cancelButton", QStringLiteral("Abbrechen")},
        {Id::resourcePlanLabel, Kind::label, "resourcePlanLabel",
         QStringLiteral("RAM, Cache, Index und CPU werden automatisch geplant.")},
        {Id::gpuStatusLabel, Kind::label, "gpuStatusLabel",
         QStringLiteral("GPU-Startprüfung: NVIDIA, Modell und VRAM werden ermittelt …")},
        {Id::statusLabel, Kind::label, "statusLabel", QStringLiteral("Bereit")},
        {Id::pathLabel, Kind::pathLabel, "pathLabel",
         QStringLiteral("Wähle einen Ordner oder ein bestehendes Archiv.")},
        {Id::progressBar, Kind::progress, "progressBar", QString()},
        {Id::factorCaption, Kind::label, "factorCaption",
         QStringLiteral("Kompressionsfaktor · inklusive Schutz")},
        {Id::factorValue, Kind::label, "factorValue", QStringLiteral("0,00000 : 1")},
        {Id::originalCaption, Kind::label, "originalCaption", QStringLiteral("Original")},
        {Id::originalValue, Kind::label, "originalValue", QStringLiteral("0 B")},
        {Id::archiveCaption, Kind::label, "archiveCaption", QStringLiteral("Archiv")},
        {Id::archiveValue, Kind::label, "archiveValue", QStringLiteral("0 B")},
        {Id::summaryLabel, Kind::label, "summaryLabel",
         QStringLiteral("Ersparnis: 0,00000 %  ·  Laufzeit: 0,0 s")},
        {Id::detailsButton, Kind::button, "detailsButton", QStringLiteral("Details anzeigen")},
        {Id::dedupLabel, Kind::label, "dedupLabel", QStringLiteral("Deduplizierung: noch keine Daten")},
        {Id::uniqueLabel, Kind::label, "uniqueLabel", QStringLiteral("Einmalige Daten: 0 B")},
        {Id::resultDetailsLabel, Kind::label, "resultDetailsLabel",
         QStringLiteral("Ergebnisdetails zum aktuellen Auftrag.")},
        {Id::settingsHeading, Kind::label, "settingsHeading",
         QStringLiteral("Kompression & Spezialverfahren")},
        {Id::methodLabel, Kind::label, "methodLabel", QStringLiteral("Verfahren")},
        {Id::methodCombo,
         Kind::combo,
         "methodCombo",
         QString(),
         false,
         {QStringLiteral("OXA optimiert – Standard"), QStringLiteral("OXA-2 Basis"),
          QStringLiteral("Direkt / ohne Deduplizierung"),
          QStringLiteral("Maximum – bis zu acht vollständige Archive")},
         0},
        {Id::packSizeLabel, Kind::label, "packSizeLabel", QStringLiteral("Paketgröße")},
        {Id::packSizeCombo,
         Kind::combo,
         "packSizeCombo",
         QString(),
         false,
         {QStringLiteral("1 MiB"), QStringLiteral("4 MiB"), QStringLiteral("16 MiB")},
         1},
        {Id::searchProfileLabel, Kind::label, "searchProfileLabel", QStringLiteral("Suchprofil")},
        {Id::searchProfileCombo,
         Kind::combo,
         "searchProfileCombo",
         QString(),
         false,
         {QStringLiteral("Automatisch – Tempo und Mindestnutzen"),
          QStringLiteral("Intensiv – größere Suche, höherer Aufwand")},
         0},
        {Id::speedCheck, Kind::check, "speedCheck", QStringLiteral("Tempo / Mindestnutzen"), true},
        {Id::learningCheck, Kind::check, "learningCheck", QStringLiteral("Lernende Auswahl (lokal)"), true},
        {Id::internalPatternsCheck, Kind::check, "internalPatternsCheck", QStringLiteral("Interne Muster"),
         true},
        {Id::factorsCheck, Kind::check, "factorsCheck", QStringLiteral("Faktoren / exakte Potenzen"), true},
        {Id::contextAnsCheck, Kind::check, "contextAnsCheck", QStringLiteral("Kontext- / Segment-ANS"), true},
        {Id::lzSubstreamsCheck, Kind::check, "lzSubstreamsCheck", QStringLiteral("LZ-Teilströme"), true},
        {Id::jpegDeflateCheck, Kind::check, "jpegDeflateCheck", QStringLiteral("JPEG / DEFLATE"), true},
        {Id::tensorCheck, Kind::check, "tensorCheck", QStringLiteral("GGUF / Safetensors"), true},
        {Id::videoCheck, Kind::check, "videoCheck", QStringLiteral("Video / MJPEG"), true},
        {Id::extendedTensorCheck, Kind::check, "extendedTensorCheck",
         QStringLiteral("Erweiterte Tensorverfahren"), true},
        {Id::textFieldsCheck, Kind::check, "textFieldsCheck", QStringLiteral("CSV / JSONL / Logs"), true},
        {Id::tensorSearchCheck, Kind::check, "tensorSearchCheck", QStringLiteral("Gezielte Tensor-Nachsuche"),
         true},
        {Id::pcmAudioCheck, Kind::check, "pcmAudioCheck", QStringLiteral("PCM-Audio / WAV / AIFF"), true},
        {Id::rasterCheck, Kind::check, "rasterCheck", QStringLiteral("Rasterbilder / BMP / TIFF"), true},
        {Id::skipArchivesCheck, Kind::check, "skipArchivesCheck",
         QStringLiteral("Vorhandene .oxa-Archive und alte Begleitordner auslassen"), false},
        {Id::workFolderLabel, Kind::label, "workFolderLabel",
         QStringLiteral("Arbeitsordner (optional, z. B. eine SSD außerhalb der Quelle)")},
        {Id::workFolderEdit, Kind::edit, "workFolderEdit", QString()},
        {Id::workFolderBrowseButton, Kind::button, "workFolderBrowseButton", choose},
        {Id::hardwareNote, Kind::label, "hardwareNote",
         QStringLiteral(
             "Hardware automatisch: RAM-Reserve, Index, Cache und CPU-Worker. NVIDIA nach Byteprüfung "
             "bevorzugt. Transformationen und ECC nutzen GPU; weitere Stufen bleiben CPU-basiert.")},
        {Id::footerLabel, Kind::label, "footerLabel", makerLine()},
    };
}

// The inputs that a running job locks; the cancel button gets the opposite state.
constexpr std::array kInputControls = {
    Id::sourceEdit,          Id::sourceBrowseButton,    Id::archiveEdit,
    Id::archiveOpenButton,   Id::archiveSaveButton,     Id::targetEdit,
    Id::targetBrowseButton,  Id::packSizeCombo,         Id::methodCombo,
    Id::searchProfileCombo,  Id::internalPatternsCheck, Id::factorsCheck,
    Id::learningCheck,       Id::contextAnsCheck,       Id::lzSubstreamsCheck,
    Id::jpegDeflateCheck,    Id::tensorCheck,           Id::videoCheck,
    Id::textFieldsCheck,     Id::pcmAudioCheck,         Id::rasterCheck,
    Id::extendedTensorCheck, Id::tensorSearchCheck,     Id::speedCheck,
    Id::skipArchivesCheck,   Id::workFolderEdit,        Id::workFolderBrowseButton,
    Id::verifyCheck,         Id::createButton,          Id::extractButton,
    Id::verifyButton,        Id::protectCheck,          Id::repairButton,
    Id::protectButton,       Id::encryptCheck,
};
// Guards the count so that adding a control to the table cannot silently skip the
// lock-while-running list. The page buttons, help, details, web page and cancel buttons are left
// out on purpose, so they stay usable during a job.
static_assert(kInputControls.size() == 35);

// Gives the read-only help box line feeds only and caps its length at kHelpTextLimit characters.
// refreshTick appends text joined with CRLF, and that text passes through here as well.
QString displayHelpText(const QString& text) {
    // The text is copied so the caller's string is left as it was.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (shown.size() > kHelpTextLimit) shown.truncate(kHelpTextLimit);
    return shown;
}

}  // namespace

// The height of each page's full content. layoutWindow compares it with the window height to
// decide whether a scroll bar appears. Showing details adds 124 units, enough for the three detail
// labels, which end at 927.
int contentHeight(Page page, bool detailsShown) {
    switch (page) {
        case Page::info:
            return 680;
        case Page::settings:
            return 770;
        default:
            return detailsShown ? 956 : 832;
    }
}

// W is the client width without the scroll bar, and E is the scroll extent: the larger of the
// content height and the client height. The footer and the info page's bottom controls are
// anchored to E. Worked example with W = 820: M = 384 (half the card's inner width), Q = 192, B =
// 151, X = 606.
std::vector<Placement> controlPlacements(Page page, int W, int E, bool detailsShown) {
    const int M = (W - 52) / 2;
    const int Q = (W - 52) / 4;
    // Four job buttons of width B sit 8 apart, starting at 26. With W = 820 they start at 26, 185,
    // 344 and 503, and the last ends at 654, before the cancel button at W − 150 = 670.
    const int B = (W - 214) / 4;
    // X is where the archive-size column starts, one quarter-column to the right of the
    // original-size column at M + 32. With W = 820 that gives 606 against 416.
    const int X = (3 * W - 156) / 4 + 30;
    std::vector<Placement> p = {
        {Id::titleLabel, 80, 17, 400, 34},         {Id::subtitleLabel, 80, 52, W - 332, 20},
        {Id::helpButton, W - 162, 25, 136, 32},    {Id::archivePageButton, 26, 94, 155, 34},
        {Id::extractPageButton, 191, 94, 190, 34}, {Id::settingsPageButton, 391, 94, 155, 34},
    };
    // Appends a whole group of placements at once. The order of entries in p does not matter,
    // because each one positions its own control independently.
    auto add = [&p](std::initializer_list<Placement> rows) { p.insert(p.end(), rows); };
    // The archive page and the extract page share archiveLabel and archiveEdit at different
    // heights. layoutWindow also changes archiveLabel's caption depending on which of the two
    // pages is shown.
    if (page == Page::archive) {
        add({{Id::sourceLabel, 42, 161, W - 84, 23},
             {Id::sourceEdit, 42, 190, W - 217, 33},
             {Id::sourceBrowseButton, W - 154, 190, 112, 33},
             {Id::archiveLabel, 42, 239, W - 84, 23},
             {Id::archiveEdit, 42, 268, W - 217, 33},
             {Id::archiveSaveButton, W - 154, 268, 112, 33},
             {Id::verifyCheck, 28, 327, M - 8, 28},
             {Id::protectCheck, M + 26, 327, M, 28},
             {Id::encryptCheck, 28, 356, W - 56, 27},
             {Id::createButton, 26, 398, 194, 42}});
    } else if (page == Page::extract) {
        add({{Id::archiveLabel, 42, 161, W - 84, 23},
             {Id::archiveEdit, 42, 190, W - 217, 33},
             {Id::archiveOpenButton, W - 154, 190, 112, 33},
             {Id::targetLabel, 42, 239, W - 84, 23},
             {Id::targetEdit, 42, 268, W - 217, 33},
             {Id::targetBrowseButton, W - 154, 268, 112, 33},
             {Id::hardwareNote, 28, 327, W - 56, 28},
             {Id::extractButton, 26, 398, B, 42},
             {Id::verifyButton, B + 34, 398, B, 42},
             {Id::repairButton, 2 * B + 42, 398, B, 42},
             {Id::protectButton, 3 * B + 50, 398, B, 42}});
    }
    // The job-status block below is common to both job pages, so the cancel button and the
    // progress readout can be seen from either page.
    if (page == Page::archive || page == Page::extract) {
        add({{Id::cancelButton, W - 150, 398, 124, 42},
             {Id::resourcePlanLabel, 26, 462, W - 52, 38},
             {Id::gpuStatusLabel, 26, 500, W - 52, 38},
             {Id::statusLabel, 42, 554, W - 84, 24},
             {Id::pathLabel, 42, 586, W - 84, 23},
             {Id::progressBar, 42, 622, W - 84, 12},
             {Id::factorCaption, 42, 656, M - 20, 20},
             {Id::factorValue, 42, 681, M - 20, 48},
             {Id::originalCaption, M + 32, 657, Q - 18, 20},
             {Id::originalValue, M + 32, 689, Q - 18, 27},
             {Id::archiveCaption, X, 657, Q - 20, 20},
             {Id::archiveValue, X, 689, Q - 20, 27},
             {Id::summaryLabel, 26, 754, W - 237, 26},
             {Id::detailsButton, W - 201, 748, 175, 32}});
        // The three detail labels are placed only when details are shown; otherwise layoutWindow
        // hides them, since they are missing from the list.
        if (detailsShown) {
            add({{Id::dedupLabel, 26, 798, W - 52, 22},
                 {Id::uniqueLabel, 26, 825, W - 52, 22},
                 {Id::resultDetailsLabel, 26, 855, W - 52, 72}});
        }
    } else if (page == Page::settings) {
        // The drop-down heights of 180 stand for their open lists. placeControl cuts each one down
        // to the closed box's own height.
        add({{Id::settingsHeading, 42, 158, W - 84, 25},
             {Id::methodLabel, 42, 204, 88, 23},
             {Id::methodCombo, 137, 199, W - 390, 180},
             {Id::packSizeLabel, W - 238, 204, 84, 23},
             {Id::packSizeCombo, W - 146, 199, 104, 180},
             {Id::searchProfileLabel, 42, 251, 88, 23},
             {Id::searchProfileCombo, 137, 246, W - 179, 180}});
        // Seven check boxes per column, paired row by row with the right-hand array. Both arrays
        // must keep the same length of 7 that the loop below uses.
        const std::array left = {
            Id::speedCheck, Id::internalPatternsCheck, Id::contextAnsCheck, Id::jpegDeflateCheck,
            Id::videoCheck, Id::textFieldsCheck,       Id::pcmAudioCheck};
        const std::array right = {Id::learningCheck, Id::factorsCheck,        Id::lzSubstreamsCheck,
                                  Id::tensorCheck,   Id::extendedTensorCheck, Id::tensorSearchCheck,
                                  Id::rasterCheck};
        for (int r = 0; r < 7; ++r) {
            // Rows sit 34 apart, from y = 296 down to y = 500 for r = 6.
            const int y = 296 + 34 * r;
            add({{left[static_cast<std::size_t>(r)], 42, y, M - 32, 27},
                 {right[static_cast<std::size_t>(r)], M + 36, y, M - 32, 27}});
        }
        add({{Id::skipArchivesCheck, 42, 545, W - 84, 27},
             {Id::workFolderLabel, 42, 587, W - 84, 22},
             {Id::workFolderEdit, 42, 615, W - 220, 32},
             {Id::workFolderBrowseButton, W - 154, 615, 112, 32},
             {Id::hardwareNote, 42, 672, W - 84, 42}});
    } else {
        // The help text fills the space between y = 238 and E − 92. With E = 680 it is 350 high,
        // and the web page button sits below it at E − 78.
        add({{Id::infoTitle, 42, 158, W - 84, 30},
             {Id::infoMakerLine, 42, 198, W - 84, 24},
             {Id::infoText, 42, 238, W - 84, E - 330},
             {Id::webPageButton, 42, E - 78, 260, 34}});
    }
    // The footer is placed on every page, 28 above the bottom of the scroll extent.
    add({{Id::footerLabel, 26, E - 28, W - 52, 20}});
    return p;
}

// H is the client height, passed in by paintBackground. On the info page the card grows with the
// window: at H = 800 it is 618 high, and at any H up to 680 it stays 498.
std::vector<CardBand> cardBands(Page page, int H) {
    switch (page) {
        case Page::settings:
            return {{144, 582}};
        case Page::info:
            return {{144, H <= 680 ? 498 : H - 182}};
        default:
            return {{145, 170}, {540, 198}};
    }
}

// Clamps the work area, minus a small margin, between fixed bounds. A 1920×1040 area gives
// 980×880, and an 800×600 area gives the minimum of 820×620.
QSize initialWindowSize(const QRect& workArea) {
    const int width = std::min(std::max(820, workArea.width() - 20), 980);
    const int height = std::min(std::max(620, workArea.height() - 30), 880);
    return {width, height};
}

// Every measure is a fraction of size, so the same drawing works at any resolution. It draws a
// rounded square with a corner radius of 0.22·size, a ring with a pen of 0.12·size, and a central
// dot 0.16·size across.
QPixmap applicationIcon(int size) {
    QPixmap pixmap(size, size);
    // The pixmap is cleared to transparent first, so the area outside the rounded corners does not
    // show uninitialised pixels.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const qreal s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(38, 89, 202));
    painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    painter.setPen(QPen(QColor(246, 249, 255), s * 0.12));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(120, 200, 255));
    painter.drawEllipse(QRectF(s * 0.42, s * 0.42, s * 0.16, s * 0.16));
    return pixmap;
}

// registerEventType hands out an event type number not used by anything else, so event() can tell
// the job-finished notice apart from Qt's own events.
const QEvent::Type MainWindow::kJobFinishedEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// QCoreApplication::postEvent may be called from any thread. The event is queued and later
// delivered on the window's thread, where event() turns it into finishJob.
void MainWindow::postJobFinished(QObject* window) {
    QCoreApplication::postEvent(window, new QEvent(kJobFinishedEvent));
}

MainWindow::MainWindow(UserInteraction& interaction, QWidget* parent)
    : QWidget(parent), interaction_(interaction) {
    setObjectName(QStringLiteral("OrvalisMainWindow"));
    setWindowTitle(kProductName + u' ' + kProductVersion);
    // A 256-pixel icon is drawn once, then used both as the window icon and, scaled down to 36×36,
    // in the header band painted by paintBackground.
    headerIcon_ = applicationIcon(256);
    setWindowIcon(QIcon(headerIcon_));
    setMinimumSize(kMinWindowWidth, kMinWindowHeight);
    setAutoFillBackground(true);
    QPalette windowPalette = palette();
    windowPalette.setColor(QPalette::Window, kPageColour);
    setPalette(windowPalette);

    // The client area and the scroll bar are created here but get their sizes only in
    // layoutWindow, at the end of the constructor.
    client_ = new ClientArea(this);
    scrollBar_ = new QScrollBar(Qt::Vertical, this);
    scrollBar_->setObjectName(QStringLiteral("verticalScrollBar"));
    scrollBar_->setSingleStep(kScrollLineStep);
    // The filter routes wheel events over the scroll bar through scrollWheel, so they move the
    // page by the same notch step as the rest of the window.
    scrollBar_->installEventFilter(this);
    connect(scrollBar_, &QScrollBar::valueChanged, this, [this](int value) {
        // layoutWindow itself calls setValue on the scroll bar, which emits valueChanged. The
        // inLayout_ check and the equality check stop that echo from starting a second layout.
        if (inLayout_ || value == state_.scrollY) return;
        guarded([this, value] {
            state_.scrollY = value;
            layoutWindow();
        });
    });

    // The fonts must exist before createControls, which gives them to every control.
    createFonts();
    createControls();
    // The filter is installed on the whole application because a key press goes to the focused
    // child widget, not to the window. eventFilter catches F1 there.
    qApp->installEventFilter(this);
    // The default preview probes the system on every call, so refreshTick calls it only every
    // kPlanPreviewTicks idle ticks.
    planPreview_ = [](std::uint32_t packBytes, bool intensive) {
        return oxa::resourcePlanText(oxa::planResources(oxa::probeSystem(), packBytes, intensive));
    };

    refreshTimer_.setInterval(kRefreshPeriodMs);
    // The timer runs for the whole life of the window. Every tick goes through guarded, so an
    // exception becomes a message instead of escaping into the event loop.
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { guarded([this] { refreshTick(); }); });
    refreshTimer_.start();

    resize(kMinWindowWidth, kMinWindowHeight);
    // This first layout shows the controls of the starting page; until then, every control stays
    // hidden as createControls left it.
    layoutWindow();
}

MainWindow::~MainWindow() {
    // The filter is removed before the threads are joined, so no application event reaches the
    // window while it is being destroyed.
    qApp->removeEventFilter(this);
    shutdown();
}

// Every slot and event handler sends its work through here, so that runGuarded deals with
// exceptions from the handler on behalf of this window.
void MainWindow::guarded(const std::function<void()>& handler) { runGuarded(interaction_, this, handler); }

QWidget* MainWindow::clientArea() const { return client_; }

void MainWindow::createFonts() {
    // The families the window is drawn with, first match wins; DejaVu Sans
    // (fonts-dejavu-core) is what a Debian machine always has.
    const QStringList families = {QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")};
    // The font starts from a default QFont, so only the families, size and weight below differ
    // from the application's standard font.
    normalFont_ = QFont();
    normalFont_.setFamilies(families);
    normalFont_.setPixelSize(kNormalFontPixels);
    normalFont_.setWeight(QFont::Normal);
    // The title font copies the normal font's families, and the factor font copies the title
    // font's weight, so changing the base font changes all three.
    titleFont_ = normalFont_;
    titleFont_.setPixelSize(kTitleFontPixels);
    titleFont_.setWeight(QFont::DemiBold);
    factorFont_ = titleFont_;
    factorFont_.setPixelSize(kFactorFontPixels);
}

// Builds every control from the table as a hidden child of the client area. Each widget is stored
// at its id minus kFirstControlId, so control(id) is a plain index lookup, and only layoutWindow
// shows controls.
void MainWindow::createControls() {
    for (const ControlSpec& spec : controlSpecs()) {
        QWidget* widget = nullptr;
        switch (spec.kind) {
            case Kind::label: {
                auto* label = new QLabel(spec.text, client_);
                label->setWordWrap(true);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                label->setTextFormat(Qt::PlainText);
                widget = label;
                break;
            }
            case Kind::pathLabel:
                widget = new PathLabel(spec.text, client_);
                break;
            case Kind::edit: {
                auto* edit = new QLineEdit(spec.text, client_);
                widget = edit;
                break;
            }
            case Kind::helpText: {
                auto* text = new QPlainTextEdit(client_);
                text->setReadOnly(true);
                text->setTabChangesFocus(true);
                text->setFocusPolicy(Qt::StrongFocus);
                text->setPlainText(displayHelpText(spec.text));
                widget = text;
                break;
            }
            case Kind::button: {
                auto* button = new OwnerButton(spec.text, client_);
                const int id = toInt(spec.id);
                // The id is captured by value; every button click runs through guarded into the
                // one dispatcher, handleCommand.
                connect(button, &QPushButton::clicked, this,
                        [this, id] { guarded([this, id] { handleCommand(id); }); });
                widget = button;
                break;
            }
            case Kind::check: {
                auto* check = new QCheckBox(spec.text, client_);
                check->setChecked(spec.checked);
                widget = check;
                break;
            }
            case Kind::combo: {
                auto* combo = new ChoiceBox(client_);
                combo->addItems(spec.items);
                combo->setCurrentIndex(spec.selection);
                combo->setFocusPolicy(Qt::StrongFocus);
                widget = combo;
                break;
            }
            case Kind::progress: {
                auto* bar = new QProgressBar(client_);
                // The range runs from 0 to 10000, which leaves room for fractional progress values
                // without floating-point numbers.
                bar->setRange(0, 10000);
                bar->setValue(0);
                bar->setTextVisible(false);
                widget = bar;
                break;
            }
        }
        // This is reached only if a Kind value had no case in the switch above.
        if (widget == nullptr)
            throw std::runtime_error("Ein Windows-Steuerelement konnte nicht erstellt werden.");
        // The object name and the controlId property label each widget with its name and number in
        // the table.
        widget->setObjectName(QString::fromLatin1(spec.name));
        widget->setProperty("controlId", toInt(spec.id));
        widget->setFont(normalFont_);
        QPalette palette = widget->palette();
        // The title and subtitle lie on the dark header band, so they take the light header text
        // colour. The factor value gets its own accent colour, and every other control gets the
        // static text colour.
        const QColor textColour = spec.id == Id::titleLabel || spec.id == Id::subtitleLabel
                                      ? kHeaderTextColour
                                  : spec.id == Id::factorValue ? kFactorTextColour
                                                               : kStaticTextColour;
        // Only labels, path labels and check boxes get these colours. Edits, buttons, drop-downs
        // and the progress bar keep their palette's default text colours.
        if (spec.kind == Kind::label || spec.kind == Kind::pathLabel || spec.kind == Kind::check) {
            // Only the enabled groups take the window's colour: a disabled
            // label or check box (while a job runs) shows the grey of a
            // disabled button, so it does not look active.
            palette.setColor(QPalette::Active, QPalette::WindowText, textColour);
            palette.setColor(QPalette::Inactive, QPalette::WindowText, textColour);
            palette.setColor(QPalette::Disabled, QPalette::WindowText, kDisabledTextColour);
        }
        widget->setPalette(palette);
        // Every control starts hidden; layoutWindow shows only the controls it places for the
        // current page.
        widget->hide();
        controls_[static_cast<std::size_t>(toInt(spec.id) - kFirstControlId)] = widget;
    }
    // Nothing runs at start, so cancel begins disabled, the same state setInputsEnabled(true)
    // would leave it in.
    control(Id::cancelButton)->setEnabled(false);
    // These fonts are set after the loop because the loop gives every control the normal font.
    control(Id::titleLabel)->setFont(titleFont_);
    control(Id::factorValue)->setFont(factorFont_);
    controlAs<OwnerButton>(Id::createButton)->setPrimary(true);
    controlAs<OwnerButton>(Id::extractButton)->setPrimary(true);
}

// The casts are tried in this order. QCheckBox and OwnerButton are both QAbstractButton, so they
// return their captions. A drop-down returns its current entry, and the progress bar returns an
// empty string.
QString MainWindow::controlText(ControlId id) const {
    QWidget* widget = control(id);
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) return text->toPlainText();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
    return {};
}

// Drop-downs and the progress bar are left unchanged. Plain-text boxes go through displayHelpText,
// so line ends are normalised and the length is capped there as well.
void MainWindow::setControlText(ControlId id, const QString& text) {
    QWidget* widget = control(id);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(text);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        plain->setPlainText(displayHelpText(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    }
}

// arguments[0] is the program itself, and any argument after the first is ignored. Without an
// archive argument, the window stays on its starting page.
void MainWindow::applyCommandLine(const QStringList& arguments) {
    if (arguments.size() < 2) return;
    state_.page = Page::extract;
    setControlText(Id::archiveEdit, arguments.at(1));
    // The target folder is set to the archive's parent, so the extract page is ready to use at
    // once.
    setControlText(Id::targetEdit, parentPathText(arguments.at(1)));
    layoutWindow();
}

int MainWindow::clientWidthUnits() const { return client_->width(); }
int MainWindow::clientHeightUnits() const { return client_->height(); }
// The extent is at least the client height, so a short page still fills the window and the footer
// sits at its bottom.
int MainWindow::contentExtent() const {
    return std::max(contentHeight(state_.page, state_.detailsShown), clientHeightUnits());
}

// A control's y position is given in content units; subtracting scrollY moves it up by as much as
// the page has scrolled.
void MainWindow::placeControl(const Placement& placement) {
    QWidget* widget = control(placement.id);
    int height = placement.height;
    // A drop-down's given height is that of its open list; the closed box
    // keeps its own height.
    if (qobject_cast<QComboBox*>(widget) != nullptr) height = std::min(height, widget->sizeHint().height());
    // show() is called every time, since the control may have been hidden by an earlier layout of
    // another page.
    widget->setGeometry(placement.x, placement.y - state_.scrollY, placement.width, height);
    widget->show();
}

// Lays out the whole window from state_: the scroll bar, the client size, the scroll range, page
// captions, page-button highlighting and every control's position. It is safe to call at any time,
// and calls made while it is already running return at once.
void MainWindow::layoutWindow() {
    if (inLayout_) return;
    inLayout_ = true;
    // The Reset guard clears inLayout_ on every way out, including an exception. Without it, one
    // failed layout would block every later one.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{inLayout_};

    // The scroll bar exists only while the content is taller than the client.
    const int H = height();
    const int C = contentHeight(state_.page, state_.detailsShown);
    // Worked example: on the archive page without details, C = 832. At H = 700 the page scrolls, E
    // = 832 and the scroll range is 0 to 132. On the info page at H = 700, C = 680, so there is no
    // bar, E = 700 and the range is 0.
    const bool scrolls = C > H;
    const int barWidth = scrolls ? scrollBar_->sizeHint().width() : 0;
    const int W = width() - barWidth;
    client_->setGeometry(0, 0, W, H);
    scrollBar_->setGeometry(W, 0, barWidth, H);
    scrollBar_->setVisible(scrolls);

    const int E = std::max(C, H);
    // scrollY is clamped before the scroll bar gets it, so a resize that shortens the range cannot
    // leave the page scrolled past its end.
    state_.scrollY = std::clamp(state_.scrollY, 0, std::max(0, E - H));
    scrollBar_->setRange(0, E - H);
    scrollBar_->setPageStep(H);
    // This setValue emits valueChanged; the handler in the constructor drops it because inLayout_
    // is set.
    scrollBar_->setValue(state_.scrollY);

    // archiveLabel and hardwareNote are each shared by two pages, so their text is set for the
    // page being shown. Their last text stays in place on pages where they are not placed.
    if (state_.page == Page::archive) {
        setControlText(Id::archiveLabel, QStringLiteral("Neues Archiv"));
    } else if (state_.page == Page::extract) {
        setControlText(Id::archiveLabel, QStringLiteral("Vorhandenes OXA-Archiv"));
        setControlText(Id::hardwareNote,
                       QStringLiteral("Reparatur und zusätzlicher Schutz erzeugen neue Dateien. "
                                      "Das Original bleibt unverändert."));
    } else if (state_.page == Page::settings) {
        setControlText(
            Id::hardwareNote,
            QStringLiteral("RAM, Cache, Index und CPU werden automatisch geplant. NVIDIA wird automatisch "
                           "bevorzugt: Byte-/Bit-Transformationen und ECC; sicherer CPU-Rückfall. "
                           "Hinweise stehen unter „Info & Hilfe“."));
    }
    controlAs<OwnerButton>(Id::archivePageButton)->setPrimary(state_.page == Page::archive);
    controlAs<OwnerButton>(Id::extractPageButton)->setPrimary(state_.page == Page::extract);
    controlAs<OwnerButton>(Id::settingsPageButton)->setPrimary(state_.page == Page::settings);

    // Placed controls are moved, never hidden first, so that the keyboard
    // focus stays where it is while the page scrolls.
    std::array<bool, kControlCount> placed{};
    // The placed array marks every control given a place on this page; all others are hidden in
    // the loop that follows.
    for (const Placement& placement : controlPlacements(state_.page, W, E, state_.detailsShown)) {
        placeControl(placement);
        placed[static_cast<std::size_t>(toInt(placement.id) - kFirstControlId)] = true;
    }
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        if (!placed[i]) controls_[i]->hide();
    }
    // This repaints the background, because the header and cards move with scrollY.
    client_->update();
}

// Everything is drawn offset by y0 = −scrollY, so the header band and the cards scroll together
// with the controls.
void MainWindow::paintBackground(QPainter& painter) {
    const int W = client_->width();
    const int H = client_->height();
    const int y0 = -state_.scrollY;
    painter.fillRect(QRect(0, 0, W, H), kPageColour);
    painter.fillRect(QRect(0, y0, W, kHeaderBandHeight), kHeaderColour);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (!headerIcon_.isNull()) painter.drawPixmap(QRect(28, 23 + y0, 36, 36), headerIcon_);
    painter.setPen(QPen(kCardOutline, 1));
    painter.setBrush(kCardColour);
    const qreal radius = kCardCornerDiameter / 2.0;
    for (const CardBand& card : cardBands(state_.page, H)) {
        // The 0.5 offsets and the size reduced by 1 put the one-pixel antialiased outline on pixel
        // centres, inside the band's height.
        painter.drawRoundedRect(QRectF(26.5, card.y + y0 + 0.5, W - 52 - 1, card.height - 1), radius, radius);
    }
}

// Cancel always gets the opposite state of the inputs, so it is usable only while the inputs are
// locked.
void MainWindow::setInputsEnabled(bool enable) {
    for (Id id : kInputControls) control(id)->setEnabled(enable);
    control(Id::cancelButton)->setEnabled(!enable);
}

// Page switching, help, details, the web page and cancel work even while a job runs. The pickers
// and job buttons after the check on running are ignored until the job finishes.
void MainWindow::handleCommand(int controlId) {
    const auto id = static_cast<Id>(controlId);
    switch (id) {
        case Id::archivePageButton:
        case Id::extractPageButton:
        case Id::settingsPageButton:
            state_.page = id == Id::archivePageButton   ? Page::archive
                          : id == Id::extractPageButton ? Page::extract
                                                        : Page::settings;
            // Each page switch starts at the top of the new page.
            state_.scrollY = 0;
            layoutWindow();
            return;
        case Id::helpButton:
            state_.page = Page::info;
            state_.scrollY = 0;
            layoutWindow();
            // The focus moves to the help text, so the keyboard can scroll it right away.
            control(Id::infoText)->setFocus(Qt::OtherFocusReason);
            return;
        case Id::detailsButton:
            state_.detailsShown = !state_.detailsShown;
            // The caption always names the action the next click will take.
            setControlText(Id::detailsButton, state_.detailsShown ? QStringLiteral("Details ausblenden")
                                                                  : QStringLiteral("Details anzeigen"));
            layoutWindow();
            return;
        case Id::webPageButton:
            openWebPage();
            return;
        case Id::cancelButton:
            requestCancel();
            return;
        default:
            break;
    }
    if (state_.running) return;  // pickers and job buttons wait for the running job
    switch (id) {
        case Id::sourceBrowseButton:
            browseSource();
            return;
        case Id::archiveOpenButton:
            browseArchive(false);
            return;
        case Id::archiveSaveButton:
            browseArchive(true);
            return;
        case Id::targetBrowseButton:
            browseTarget();
            return;
        case Id::workFolderBrowseButton:
            browseWorkFolder();
            return;
        case Id::createButton:
        case Id::extractButton:
        case Id::verifyButton:
        case Id::repairButton:
        case Id::protectButton: {
            const Job job = id == Id::createButton    ? Job::compress
                            : id == Id::extractButton ? Job::extract
                            : id == Id::verifyButton  ? Job::verify
                            : id == Id::repairButton  ? Job::repair
                                                      : Job::protect;
            // jobStarter_ is empty until a controller installs one; until then, the job buttons do
            // nothing.
            if (jobStarter_) jobStarter_(job);
            return;
        }
        default:
            return;
    }
}

// After a folder is picked, the archive path is replaced with a name built by freeOutputPath from
// the folder's parent, the folder's name and .oxa. The target is filled with the parent only if it
// is still empty.
void MainWindow::browseSource() {
    const QString folder = interaction_.browseForPath(
        {this, true, false, QStringLiteral("Quellverzeichnis auswählen"), controlText(Id::sourceEdit)});
    if (folder.isEmpty()) return;
    setControlText(Id::sourceEdit, folder);
    const QString parent = parentPathText(folder);
    const QString name = fileNameText(folder);
    // A folder without a name, such as a root, leaves the archive path unchanged.
    if (!name.isEmpty())
        setControlText(Id::archiveEdit, freeOutputPath(parent, name, QStringLiteral(".oxa")));
    if (controlText(Id::targetEdit).isEmpty()) setControlText(Id::targetEdit, parent);
}

void MainWindow::browseArchive(bool saveDialog) {
    const QString title =
        saveDialog ? QStringLiteral("Neues OXA-Archiv speichern – vorhandene Dateien bleiben geschützt")
                   : QStringLiteral("OXA-Archiv zum Entpacken oder Prüfen öffnen");
    const QString file =
        interaction_.browseForPath({this, false, saveDialog, title, controlText(Id::archiveEdit)});
    if (file.isEmpty()) return;
    setControlText(Id::archiveEdit, file);
    // Only the open dialog, used for an existing archive, suggests a target folder. The save
    // dialog names a new archive and leaves the target alone.
    if (!saveDialog && controlText(Id::targetEdit).isEmpty())
        setControlText(Id::targetEdit, parentPathText(file));
}

void MainWindow::browseTarget() {
    const QString folder = interaction_.browseForPath(
        {this, true, false, QStringLiteral("Zielverzeichnis auswählen – neuer Unterordner wird erstellt"),
         controlText(Id::targetEdit)});
    if (!folder.isEmpty()) setControlText(Id::targetEdit, folder);
}

// Unlike the other pickers, this one starts with no initial path, not the current contents of the
// edit.
void MainWindow::browseWorkFolder() {
    const QString folder = interaction_.browseForPath(
        {this, true, false, QStringLiteral("Temporären Arbeitsordner außerhalb der Quelle wählen"),
         QString()});
    if (!folder.isEmpty()) setControlText(Id::workFolderEdit, folder);
}

void MainWindow::openWebPage() {
    // If openUrl succeeds, nothing more happens. Otherwise the box shows the address so it can be
    // opened by hand.
    if (interaction_.openUrl(kWebPageAddress)) return;
    interaction_.messageBox(
        {this, QStringLiteral("OXA – Webseite"),
         QStringLiteral("Die Webseite konnte nicht geöffnet werden. Adresse: ") + kWebPageAddress,
         MessageIcon::warning, MessageButtons::ok, false});
}

// The cancel flag is set, and it is then up to the job to notice it; the window keeps running
// until the finished event arrives. Disabling the button makes a second request impossible.
void MainWindow::requestCancel() {
    if (!state_.running) return;  // the button is enabled only while a job runs
    state_.cancelFlag.exchange(true);
    control(Id::cancelButton)->setEnabled(false);
    setControlText(Id::statusLabel,
                   QStringLiteral("Abbruch angefordert. Der aktuelle Arbeitsschritt wird beendet …"));
}

// The timer's work happens here: the GPU report is shown once when it arrives, the progress
// display is updated while a job runs, and the resource plan preview is refreshed now and then
// while idle.
void MainWindow::refreshTick() {
    // exchange(false) reads and clears the flag in one step, so each report is shown only once.
    if (state_.gpuReady.exchange(false)) {
        std::string line;
        std::string report;
        {
            // The strings are copied under the mutex and turned into text only after the lock is
            // released, so the lock is held as briefly as possible.
            std::lock_guard lock(state_.stateMutex);
            line = state_.gpuLine;
            report = state_.gpuReport;
        }
        // While a job runs, the GPU status label is left as it is; the help text gets the report
        // either way.
        if (!state_.running) setControlText(Id::gpuStatusLabel, utf8ToWide(line));
        setControlText(Id::infoText,
                       helpText() + QStringLiteral("\r\nAKTUELLE GRAFIKHARDWARE\r\n") + utf8ToWide(report));
    }
    if (state_.running) {
        oxa::Progress snapshot;
        {
            std::lock_guard lock(state_.stateMutex);
            // A copy of the progress snapshot is passed to the display, so the display never reads
            // shared state without the lock.
            snapshot = state_.snapshot;
        }
        if (progressDisplay_) progressDisplay_(snapshot);
        // The idle counter does not advance while a job runs.
        return;
    }
    ++state_.idleTicks;
    // The plan preview is refreshed only every kPlanPreviewTicks idle ticks, and no longer once
    // state_.done is set.
    if (state_.idleTicks % kPlanPreviewTicks == 0 && !state_.done && planPreview_) {
        const int packSelection = controlAs<QComboBox>(Id::packSizeCombo)->currentIndex();
        // This maps the pack-size selection to a size: index 0 is 1 MiB, 2 is 16 MiB, and anything
        // else, including the default 1, is 4 MiB, matching the list's entries.
        const std::uint32_t packBytes = packSelection == 0   ? oxa::kPackSize1MiB
                                        : packSelection == 2 ? oxa::kPackSize16MiB
                                                             : oxa::kPackSize4MiB;
        const bool intensive = controlAs<QComboBox>(Id::searchProfileCombo)->currentIndex() == 1;
        setControlText(Id::resourcePlanLabel, utf8ToWide(planPreview_(packBytes, intensive)));
    }
}

// The cancel flag is cleared before running is set, so a cancel left over from an earlier job
// cannot stop the new one.
void MainWindow::enterRunningState(Job job) {
    state_.cancelFlag.exchange(false);
    state_.running = true;
    state_.jobKind = job;
    state_.jobStart = std::chrono::steady_clock::now();
    setInputsEnabled(false);
}

// The event is handled after the worker posts it, so join returns once the thread has ended, and
// everything the thread wrote can be seen by the window's thread.
void MainWindow::finishJob() {
    if (state_.jobThread.joinable()) state_.jobThread.join();
    state_.running = false;
    setInputsEnabled(true);
    // A quit status other than zero means a signal asked the program to quit.
    if (state_.quitStatus != 0) {
        // The outcome could open a box that nobody answers, so only the exit
        // status tells it: a job whose result came back had published before
        // the cancel could take effect, and that is no failure.
        bool published = false;
        {
            std::lock_guard lock(state_.stateMutex);
            published = state_.done;
        }
        // For example, after SIGINT with the job's result already published the program exits with
        // 0; if the result was not published, it exits with the signal's status.
        QCoreApplication::exit(published ? 0 : state_.quitStatus);
        return;
    }
    if (outcomeDisplay_) outcomeDisplay_();
    // A close asked for during the job is carried out now. closeEvent then sees that nothing is
    // running and accepts.
    if (state_.closeRequested) close();
}

void MainWindow::quitForSignal(int signal) {
    guarded([this, signal] {
        // The first signal's status stays.
        if (state_.quitStatus == 0) state_.quitStatus = kSignalExitBase + signal;
        if (!state_.running) {
            // Also ends the nested loop of an open box or picker, and makes
            // every later one return at once, unanswered.
            QCoreApplication::exit(state_.quitStatus);
            return;
        }
        // While a job runs, the program quits only once finishJob sees the quit status.
        requestCancel();
    });
}

// Sets the cancel flag and then waits for both threads, so neither thread outlives the window's
// state.
void MainWindow::shutdown() {
    state_.cancelFlag.exchange(true);
    if (state_.jobThread.joinable()) state_.jobThread.join();
    if (state_.gpuThread.joinable()) state_.gpuThread.join();
}

bool MainWindow::event(QEvent* event) {
    // The custom event is consumed here and never reaches QWidget::event.
    if (event->type() == kJobFinishedEvent) {
        guarded([this] { finishJob(); });
        return true;
    }
    return QWidget::event(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // F1 opens the info page whichever control of this window has the focus.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // The check on window() limits F1 to widgets of this window, because the filter sees
        // events for the whole application.
        if (widget != nullptr && widget->window() == this) {
            guarded([this] { handleCommand(toInt(Id::helpButton)); });
            return true;
        }
    }
    if (watched == scrollBar_ && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        guarded([this, wheel] { scrollWheel(wheel->angleDelta().y()); });
        // Returning true keeps the scroll bar from also scrolling by its own step.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Without a running job, the window closes at once. While a job runs, the window asks first; on
// yes it sets the cancel flag and ignores this close, and finishJob closes the window later.
void MainWindow::closeEvent(QCloseEvent* event) {
    bool closeNow = false;
    const bool handled = runGuarded(interaction_, this, [this, &closeNow] {
        if (!state_.running) {
            closeNow = true;
            return;
        }
        const MessageAnswer answer = interaction_.messageBox(
            {this, QStringLiteral("OXA"),
             QStringLiteral("Den laufenden Vorgang abbrechen und das Programm schließen?"),
             MessageIcon::question, MessageButtons::yesNo, false});
        if (answer != MessageAnswer::yes) return;
        state_.closeRequested = true;
        state_.cancelFlag.exchange(true);
        control(Id::cancelButton)->setEnabled(false);
        // The job may have ended while the question was open; then nothing is
        // left to wait for.
        closeNow = !state_.running;
    });
    // If the handler threw, handled is false and the window stays open.
    if (handled && closeNow)
        event->accept();
    else
        event->ignore();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    // The base class runs first, then the layout uses the new size.
    QWidget::resizeEvent(event);
    guarded([this] { layoutWindow(); });
}

// The wheel delta is counted in whole notches; integer division truncates toward zero. A downward
// turn has a negative delta, so it increases scrollY, and layoutWindow then clamps the result to
// the scroll range.
void MainWindow::scrollWheel(int angleDelta) {
    state_.scrollY += angleDelta / -kWheelDeltaPerNotch * kWheelNotchStep;
    layoutWindow();
}

void MainWindow::wheelEvent(QWheelEvent* event) {
    guarded([this, event] { scrollWheel(event->angleDelta().y()); });
    // The event is always accepted, so it does not travel further up.
    event->accept();
}

}  // namespace oxa::gui

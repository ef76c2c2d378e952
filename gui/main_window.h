// The main window: a dark header band with the title, the info button and the
// three page buttons, white cards on a light background below it, and one of
// four pages, all in a single client area that scrolls as a whole. Every size
// is in units (device-independent pixels); Qt's own scaling maps them to the
// screen. Every event handler runs through runGuarded, so no exception leaves
// Qt's event processing.
#pragma once

#include <QEvent>
#include <QFont>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/control_ids.h"
#include "gui/gui_state.h"

class QScrollBar;

namespace oxa::gui {

class UserInteraction;
class ClientArea;

inline constexpr int kHeaderBandHeight = 78;
inline constexpr int kScrollLineStep = 28;  // one scroll-bar line step, units
inline constexpr int kWheelNotchStep = 70;  // one wheel notch, units
inline constexpr int kWheelDeltaPerNotch = 120;
inline constexpr int kRefreshPeriodMs = 100;
inline constexpr int kPlanPreviewTicks = 30;  // every 3 s of idle time
inline constexpr int kMinWindowWidth = 860;
inline constexpr int kMinWindowHeight = 620;
inline constexpr int kHelpTextLimit = 131072;  // characters of control 160
// A quit signal's exit status is this plus its number, as a shell reports a
// process that the signal ended.
inline constexpr int kSignalExitBase = 128;

// Content height of a page: 680 info, 770 settings, 956 / 832 on the two job
// pages with / without the details.
int contentHeight(Page page, bool detailsShown);

struct Placement {
    ControlId id;
    int x, y, width, height;  // units, y relative to the content
};
// Where layoutWindow places the controls of the header, the page and the
// footer for a client width W and content extent E (the footer last).
std::vector<Placement> controlPlacements(Page page, int clientWidth, int contentExtent, bool detailsShown);

struct CardBand {
    int y, height;
};
// The white cards of a page for a client height H.
std::vector<CardBand> cardBands(Page page, int clientHeight);

// The initial window size for a work area, clamped as the design asks.
QSize initialWindowSize(const QRect& workArea);

class MainWindow final : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(UserInteraction& interaction, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The posted end-of-job notification (the worker posts it, thread-safe).
    static const QEvent::Type kJobFinishedEvent;
    static void postJobFinished(QObject* window);

    QWidget* control(ControlId id) const {
        return controls_[static_cast<std::size_t>(toInt(id) - kFirstControlId)];
    }
    template <class T>
    T* controlAs(ControlId id) const {
        return qobject_cast<T*>(control(id));
    }
    // The whole current text of a label, edit, button, check or combo.
    QString controlText(ControlId id) const;
    void setControlText(ControlId id, const QString& text);

    // Reads the optional archive argument (arguments[1]): the extract page,
    // the archive path and its folder as the target.
    void applyCommandLine(const QStringList& arguments);

    void handleCommand(int controlId);
    void layoutWindow();
    void setInputsEnabled(bool enable);
    // The refresh timer's three duties: GPU report pick-up, progress while a
    // job runs, and the idle resource-plan preview every 3 s.
    void refreshTick();

    // The job states seen from the window. enterRunningState is the start's
    // last step before the worker exists; finishJob handles the posted
    // end-of-job notification.
    void enterRunningState(Job job);
    void finishJob();
    // Cancels and joins the job and probe threads (the program's shutdown).
    void shutdown();
    // A quit signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT) arrived: nobody may be there to
    // answer, so nothing is asked. Idle, the event loops end at once with
    // status 128 + signal; with a job running, the job is cancelled and the
    // quit follows its end (finishJob), without the outcome display, with
    // 128 + signal when the job was cancelled or failed and 0 when it had
    // finished (its result came back) before the cancel took effect. A
    // second signal meanwhile changes nothing; the first one's status stays.
    void quitForSignal(int signal);

    // Hooks filled by the job start and the job runner. The plan preview
    // starts as the resource planner's; tests replace it.
    void setJobStarter(std::function<void(Job)> starter) { jobStarter_ = std::move(starter); }
    void setOutcomeDisplay(std::function<void()> display) { outcomeDisplay_ = std::move(display); }
    void setProgressDisplay(std::function<void(const oxa::Progress&)> display) {
        progressDisplay_ = std::move(display);
    }
    void setPlanPreview(std::function<std::string(std::uint32_t packBytes, bool intensive)> preview) {
        planPreview_ = std::move(preview);
    }

    GuiState& state() { return state_; }
    UserInteraction& interaction() { return interaction_; }
    QScrollBar* verticalScrollBar() const { return scrollBar_; }
    QWidget* clientArea() const;
    int clientWidthUnits() const;
    int clientHeightUnits() const;
    int contentExtent() const;
    QTimer& refreshTimer() { return refreshTimer_; }
    const QFont& normalFont() const { return normalFont_; }

    // Paints the page background, the header band with its icon and the cards.
    void paintBackground(QPainter& painter);

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void createFonts();
    void createControls();
    void placeControl(const Placement& placement);
    void browseSource();
    void browseArchive(bool saveDialog);
    void browseTarget();
    void browseWorkFolder();
    void openWebPage();
    void requestCancel();
    void scrollWheel(int angleDelta);
    void guarded(const std::function<void()>& handler);

    UserInteraction& interaction_;
    GuiState state_;
    ClientArea* client_ = nullptr;
    QScrollBar* scrollBar_ = nullptr;
    QTimer refreshTimer_;
    std::array<QWidget*, kControlCount> controls_{};
    QFont normalFont_, titleFont_, factorFont_;
    QPixmap headerIcon_;
    bool inLayout_ = false;
    std::function<void(Job)> jobStarter_;
    std::function<void()> outcomeDisplay_;
    std::function<void(const oxa::Progress&)> progressDisplay_;
    std::function<std::string(std::uint32_t, bool)> planPreview_;
};

// The header and window icon: drawn, so the program needs no image files.
QPixmap applicationIcon(int size);

}  // namespace oxa::gui

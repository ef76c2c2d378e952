// The window's own painted push button: a rounded rectangle in the primary
// (blue) or the plain (white) look, with the text centred on one line.
#pragma once

#include <QColor>
#include <QPushButton>
#include <QRect>

namespace oxa::gui {

struct ButtonColours {
    QColor fill;
    QColor outline;
    QColor text;
};

// The colours for one state; disabled wins over pressed.
ButtonColours buttonColours(bool enabled, bool pressed, bool primary);

inline constexpr int kButtonCornerDiameter = 10;  // units
inline constexpr int kFocusInset = 4;             // pixels inside the edge

class OwnerButton final : public QPushButton {
    Q_OBJECT
  public:
    OwnerButton(const QString& text, QWidget* parent);

    void setPrimary(bool primary);
    bool isPrimary() const { return primary_; }
    // Where the focus rectangle is drawn while the button has the keyboard focus.
    QRect focusRect() const { return rect().adjusted(kFocusInset, kFocusInset, -kFocusInset, -kFocusInset); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool primary_ = false;
};

}  // namespace oxa::gui

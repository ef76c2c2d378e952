// Painting of the window's own push buttons.
#include "gui/owner_button.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace oxa::gui {

// Disabled is checked first, so a disabled button keeps its grey look even while held down;
// pressed then darkens the primary blue or tints the plain white fill.
ButtonColours buttonColours(bool enabled, bool pressed, bool primary) {
    const QColor plainOutline(211, 219, 231);
    if (!enabled) {
        const QColor fill(231, 234, 240);
        // A disabled primary button takes its fill as the outline and so shows no border, while a
        // plain one keeps the light outline.
        return {fill, primary ? fill : plainOutline, QColor(136, 144, 157)};
    }
    if (pressed) {
        if (primary) return {QColor(30, 70, 160), QColor(30, 70, 160), QColor(255, 255, 255)};
        return {QColor(220, 229, 245), plainOutline, QColor(42, 53, 72)};
    }
    if (primary) return {QColor(38, 89, 202), QColor(38, 89, 202), QColor(255, 255, 255)};
    return {QColor(255, 255, 255), plainOutline, QColor(42, 53, 72)};
}

OwnerButton::OwnerButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFocusPolicy(Qt::StrongFocus);
}

void OwnerButton::setPrimary(bool primary) {
    // Skips the repaint when the look would not change.
    if (primary_ == primary) return;
    primary_ = primary;
    update();
}

void OwnerButton::paintEvent(QPaintEvent*) {
    const ButtonColours colours = buttonColours(isEnabled(), isDown(), primary_);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(colours.outline, 1));
    painter.setBrush(colours.fill);
    const qreal radius = kButtonCornerDiameter / 2.0;
    // Pulling each edge in by half a pixel centres the one-pixel pen on the outermost pixels, so
    // the outline is not clipped; the radius is 10 / 2 = 5 units.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);

    painter.setPen(colours.text);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());

    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = focusRect();
        option.backgroundColor = colours.fill;
        // The style draws its own focus frame inside focusRect, given the current fill as
        // background.
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

}  // namespace oxa::gui

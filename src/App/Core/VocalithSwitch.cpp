/*
 * Paints an on/off toggle over QAbstractButton, which supplies the checked state, clicks and
 * signals. Each repaint reads the state and palette afresh and layers track, knob shadow, knob and
 * focus ring, in that order.
 */
#include "App/Core/VocalithSwitch.h"

#include "App/Core/VocalithTheme.h"

#include <QPainter>
#include <QPainterPath>

namespace murmurline {

namespace {

constexpr double knobInset = 2.0;

}  // namespace

VocalithSwitch::VocalithSwitch(QWidget* parent) : QAbstractButton(parent) {
    // A QAbstractButton is not checkable by default; without this a click would never turn the
    // switch on.
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize VocalithSwitch::sizeHint() const { return trackSize; }

bool VocalithSwitch::hitButton(const QPoint& position) const { return rect().contains(position); }

void VocalithSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    // Centres the track when the widget is larger than it: a 48 by 30 widget gives offsets of 5
    // and 4.
    const QRectF track = QRectF(QPointF(0, 0), QSizeF(trackSize))
                             .translated((width() - trackSize.width()) / 2.0, (height() - trackSize.height()) / 2.0);
    const double radius = track.height() / 2.0;

    QColor fill = isChecked() ? VocalithTheme::primaryAction(colours)
                              : VocalithTheme::withOpacity(VocalithTheme::primaryText(colours), 0.16);
    // Opacities multiply, so a disabled switch that is off keeps 0.16 * 0.5 = 0.08 of the text
    // colour's alpha.
    if (!isEnabled()) fill = VocalithTheme::withOpacity(fill, 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);

    // The knob is 22 - 4 = 18 across; its left edge sits 2 from the track's left when off and 18
    // when on.
    const double knob = track.height() - 2 * knobInset;
    const double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    const QRectF knobRect(x, track.top() + knobInset, knob, knob);
    painter.setBrush(VocalithTheme::withOpacity(VocalithTheme::shadow(colours), 0.18));
    painter.drawEllipse(knobRect.translated(0, 0.6).adjusted(-0.3, -0.3, 0.3, 0.3));
    // The knob stays white in both modes, as a switch's knob does on every desktop.
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(knobRect);

    // The ring marks focus reached from the keyboard only, as the desktop's own controls do.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QPen ring(VocalithTheme::withOpacity(VocalithTheme::primaryAction(colours), 0.5), 2.0);
        painter.setPen(ring);
        // The white brush of the knob is still set and would otherwise fill the whole track.
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }
}

}  // namespace murmurline

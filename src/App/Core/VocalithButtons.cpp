/*
 * Paints three custom buttons entirely by hand, while QAbstractButton supplies their input
 * handling and their checked, pressed and focus state. Each paintEvent derives its picture afresh
 * from that state, the palette and the widget's size, so a change shows at the next repaint. Only
 * the primary button keeps something moving: a timer advances its spinner phase and asks for the
 * repaint. Layout widths come from font metrics, measured again at each paint.
 */
#include "App/Core/VocalithButtons.h"

#include "App/Core/VocalithTheme.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>

namespace murmurline {

namespace {

// The gap between knob and track edge on every side: a track 22 high leaves a knob 18 across.
constexpr double knobInset = 2.0;

}  // namespace

// VocalithSwitch

VocalithSwitch::VocalithSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Layouts neither stretch nor shrink the switch, which stays at its size hint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize VocalithSwitch::sizeHint() const { return trackSize; }

// The whole widget reacts, including any margin around the track when the widget is larger than
// it.
bool VocalithSwitch::hitButton(const QPoint& position) const { return rect().contains(position); }

void VocalithSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    // Centred in the widget: at 58 by 30 the track starts at (10, 4).
    const QRectF track = QRectF(QPointF(0, 0), QSizeF(trackSize))
                             .translated((width() - trackSize.width()) / 2.0,
                                         (height() - trackSize.height()) / 2.0);
    const double radius = track.height() / 2.0;

    QColor fill = isChecked() ? VocalithTheme::primaryAction(colours)
                              : VocalithTheme::withOpacity(VocalithTheme::primaryText(colours), 0.16);
    if (!isEnabled()) fill = VocalithTheme::withOpacity(fill, 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);

    const double knob = track.height() - 2 * knobInset;
    // In a track starting at 0 the knob's left edge is at 2 when off and at 38 - 2 - 18 = 18 when
    // on.
    const double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    const QRectF knobRect(x, track.top() + knobInset, knob, knob);
    // The shadow is a slightly larger ellipse shifted down, and has to be painted before the knob
    // that covers most of it.
    painter.setBrush(VocalithTheme::withOpacity(VocalithTheme::shadow(colours), 0.18));
    painter.drawEllipse(knobRect.translated(0, 0.6).adjusted(-0.3, -0.3, 0.3, 0.3));
    // The knob stays white in both modes, as a switch's knob does on every desktop.
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(knobRect);

    // The ring marks focus reached from the keyboard only, as the desktop's own controls do.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QPen ring(VocalithTheme::withOpacity(VocalithTheme::primaryAction(colours), 0.5), 2.0);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }
}

// VocalithPrimaryButton

VocalithPrimaryButton::VocalithPrimaryButton(QWidget* parent)
    : QAbstractButton(parent),
      spinnerTimer_(new QTimer(this)) {
    setFixedSize(286, 38);
    // Reached with Tab only; a click does not move the focus here.
    setFocusPolicy(Qt::TabFocus);
    setFont(VocalithTheme::systemFont(14.5, QFont::DemiBold));
    // Eight steps of 80 ms make one turn in 0.64 seconds. The timer does not run until progress is
    // shown.
    spinnerTimer_->setInterval(80);
    connect(spinnerTimer_, &QTimer::timeout, this, [this] {
        spinnerPhase_ = (spinnerPhase_ + 1) % 8;
        update();
    });
}

void VocalithPrimaryButton::setShowsProgress(bool shows) {
    // Starting a running QTimer restarts its interval, so repeated calls with the same value must
    // not get through or the spinner would stall.
    if (shows == showsProgress_) return;
    showsProgress_ = shows;
    if (shows)
        spinnerTimer_->start();
    else
        spinnerTimer_->stop();
    // Needed in both directions, since the title shifts sideways when the spinner comes or goes.
    update();
}

void VocalithPrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = VocalithTheme::primaryAction(palette());
    // Disabled takes precedence over pressed, so the two effects never combine.
    if (!isEnabled())
        fill = VocalithTheme::withOpacity(fill, 0.45);
    else if (isDown())
        fill = fill.darker(118);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 11, 11);
    if (hasFocus()) {
        painter.setPen(QPen(VocalithTheme::withOpacity(Qt::white, 0.7), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The ring is inset by 2 and its radius reduced from 11 to 9, which keeps its corners
        // parallel to the button's.
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 9, 9);
    }

    const QFontMetrics metrics(font());
    const int spinner = showsProgress_ ? 16 : 0;
    const int gap = showsProgress_ ? 8 : 0;
    const int textWidth = metrics.horizontalAdvance(text());
    // Spinner, gap and title are centred as one group: a title 120 wide with the spinner makes
    // 144, so the group starts at 71 and the title at 95.
    const int left = (width() - (spinner + gap + textWidth)) / 2;
    if (showsProgress_) {
        const QPointF centre(left + spinner / 2.0, height() / 2.0);
        for (int spoke = 0; spoke < 8; ++spoke) {
            const double angle = (spoke * 45.0) * M_PI / 180.0;
            // Adding 8 keeps the remainder from going negative. At phase 3, spoke 3 has age 0 and
            // is faintest at 0.25, while spoke 2 has age 7 and is fully opaque, so the bright
            // spoke trails the phase by one and moves clockwise.
            const int age = (spoke - spinnerPhase_ + 8) % 8;
            painter.setPen(QPen(VocalithTheme::withOpacity(Qt::white, 0.25 + 0.75 * (age / 7.0)), 1.8,
                                Qt::SolidLine, Qt::RoundCap));
            const QPointF direction(std::cos(angle), std::sin(angle));
            // The outer end at 7 plus half the 1.8 pen stays within the 8 available on each side
            // of the centre.
            painter.drawLine(centre + direction * 3.5, centre + direction * 7.0);
        }
    }
    painter.setPen(isEnabled() ? QColor(Qt::white) : VocalithTheme::withOpacity(Qt::white, 0.75));
    painter.setFont(font());
    // One pixel more than the measured advance, so the title is not cut at its edge.
    painter.drawText(QRect(left + spinner + gap, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}

// VocalithLink

VocalithLink::VocalithLink(const QString& title, const QFont& font, Tone tone, std::optional<Leading> leading,
                           QWidget* parent)
    : QAbstractButton(parent),
      tone_(tone),
      leading_(leading) {
    setText(title);
    setFont(font);
    // A click leaves the focus where it was; only Tab brings it here.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize VocalithLink::sizeHint() const {
    const QFontMetrics metrics(font());
    const int symbol = leading_ ? static_cast<int>(std::lround(leading_->size)) + leading_->gap : 0;
    // The 4 extra pixels leave 2 on each side: a title 80 wide with a symbol of 13 and a gap of 5
    // asks for 102. A minimum height set on the widget acts as a floor.
    return {metrics.horizontalAdvance(text()) + symbol + 4, std::max(metrics.height(), minimumHeight())};
}

void VocalithLink::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& colours = palette();
    // While pressed, an accent link darkens, whereas a secondary one steps up to the primary text
    // colour.
    const QColor colour = tone_ == Tone::accent ? (isDown() ? VocalithTheme::primaryAction(colours).darker(125)
                                                            : VocalithTheme::primaryAction(colours))
                                                : (isDown() ? VocalithTheme::primaryText(colours)
                                                            : VocalithTheme::secondaryText(colours));
    painter.setFont(font());
    if (!leading_) {
        painter.setPen(colour);
        painter.drawText(rect(), Qt::AlignCenter, text());
        return;
    }
    // The symbol and the title together sit in the middle.
    const int textWidth = QFontMetrics(font()).horizontalAdvance(text());
    const double symbol = leading_->size;
    // Continuing the 102 wide example, the content takes 98, so the symbol starts at 2 and the
    // title at 20.
    const int left = (width() - (static_cast<int>(symbol) + leading_->gap + textWidth)) / 2;
    VocalithGlyphs::paint(painter, leading_->glyph, QPointF(left + symbol / 2, height() / 2.0), symbol, colour,
                          leading_->weight);
    // Set after the glyph is painted, so the title's colour does not depend on the pen the glyph
    // leaves behind.
    painter.setPen(colour);
    const int textLeft = left + static_cast<int>(symbol) + leading_->gap;
    painter.drawText(QRect(textLeft, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace murmurline

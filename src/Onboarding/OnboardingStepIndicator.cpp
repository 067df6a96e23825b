/*
 * Draws a row of step marks whose widths and colours follow a fractional position. setCurrent()
 * records the new step at once and, when animated, lets the glide carry the drawn position there,
 * repainting at each value. Painting reads the moving position, while markRect() reads the step
 * itself and so gives the layout at rest.
 */
#include "Onboarding/OnboardingStepIndicator.h"

#include "App/Core/VocalithTheme.h"

#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace murmurline {

OnboardingStepIndicator::OnboardingStepIndicator(int stepCount, QWidget* parent)
    : QWidget(parent),
      stepCount_(stepCount),
      glide_(new QVariantAnimation(this)) {
    glide_->setDuration(animationMilliseconds);
    glide_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(glide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        position_ = value.toDouble();
        update();
    });
    setFixedSize(sizeHint());
    setAccessibleName(accessibilityLabel(0, stepCount_));
}

QString OnboardingStepIndicator::accessibilityLabel(int index, int count) {
    return QStringLiteral("Setup step %1 of %2").arg(index + 1).arg(count);
}

QSize OnboardingStepIndicator::sizeHint() const {
    // One long mark plus a short mark and a gap for each other step: five steps give 24 + 4 * 13 =
    // 76 wide.
    return {currentWidth + (stepCount_ - 1) * (otherWidth + spacing), markHeight};
}

void OnboardingStepIndicator::setCurrent(int index, bool animated) {
    if (index == current_) return;
    // An interrupted glide goes on from where the marks are now, say 1.4, so they do not jump.
    const double from = position_;
    current_ = index;
    setAccessibleName(accessibilityLabel(index, stepCount_));
    glide_->stop();
    if (!animated) {
        position_ = index;
        update();
        return;
    }
    glide_->setStartValue(from);
    glide_->setEndValue(static_cast<double>(index));
    glide_->start();
}

void OnboardingStepIndicator::finishGlide() {
    glide_->stop();
    position_ = current_;
    update();
}

double OnboardingStepIndicator::widthAt(int index, double position) const {
    // A mark is long by how close the glide's position is to it.
    const double nearness = std::clamp(1.0 - std::abs(position - index), 0.0, 1.0);
    // At position 1.25 mark 1 is 7 + 17 * 0.75 = 19.75 wide and mark 2 is 11.25; together they
    // stay 31, so the row keeps its length while it moves.
    return otherWidth + (currentWidth - otherWidth) * nearness;
}

QRectF OnboardingStepIndicator::markRect(int index) const {
    double x = 0;
    for (int i = 0; i < index; ++i) x += widthAt(i, current_) + spacing;
    return {x, 0, widthAt(index, current_), static_cast<double>(markHeight)};
}

void OnboardingStepIndicator::paintEvent(QPaintEvent*) {
    const QColor current = VocalithTheme::primaryAction(palette());
    const QColor inactive = VocalithTheme::inactive(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor done = VocalithTheme::withOpacity(current, doneOpacity);
    double x = 0;
    for (int i = 0; i < stepCount_; ++i) {
        const double w = widthAt(i, position_);
        // Before the glide's position a mark is done, at it current, after it inactive.
        const double offset = i - position_;
        QColor color;
        // At position 1.25 the offsets are -1.25, -0.25, 0.75 and 1.75: mark 0 is done, marks 1
        // and 2 are mixed by 0.25 and 0.75, mark 3 is inactive.
        if (offset <= -1)
            color = done;
        else if (offset < 0)
            color = VocalithTheme::mix(current, done, -offset);
        else if (offset < 1)
            color = VocalithTheme::mix(current, inactive, offset);
        else
            color = inactive;
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(x, 0, w, markHeight), markHeight / 2.0, markHeight / 2.0);
        x += w + spacing;
    }
}

}  // namespace murmurline

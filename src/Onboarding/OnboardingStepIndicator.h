#pragma once

#include <QWidget>

class QVariantAnimation;

namespace murmurline {

// One mark per setup step: a long mark for the current step, dimmed marks for the steps done
// and inactive marks for those to come. Marks glide to a new step over 0.24 s.
class OnboardingStepIndicator final : public QWidget {
public:
    static constexpr int markHeight = 7;
    static constexpr int currentWidth = 24;
    static constexpr int otherWidth = 7;
    static constexpr int spacing = 6;
    static constexpr double doneOpacity = 0.38;
    static constexpr int animationMilliseconds = 240;

    OnboardingStepIndicator(int stepCount, QWidget* parent = nullptr);
    void setCurrent(int index, bool animated = true);
    int current() const { return current_; }
    // Ends a running glide at the current step.
    void finishGlide();
    QSize sizeHint() const override;
    // Where each mark is drawn once the glide has ended.
    QRectF markRect(int index) const;

    static QString accessibilityLabel(int index, int count);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double widthAt(int index, double position) const;

    int stepCount_;
    int current_ = 0;
    // The glide's position between steps, as a fractional step index.
    double position_ = 0;
    QVariantAnimation* glide_;
};

}  // namespace murmurline

#pragma once

#include <QAbstractButton>

namespace murmurline {

// A switch-style toggle: a rounded track, filled with the theme's primary action colour while
// on, and a round knob. A checkable button, so the keyboard (Space), the accessibility tree
// and `toggled` behave as any check box's.
class VocalithSwitch final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr QSize trackSize{38, 22};

    explicit VocalithSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
};

}  // namespace murmurline

#pragma once

#include "App/Core/VocalithGlyphs.h"

#include <QAbstractButton>
#include <QFont>

#include <optional>

class QTimer;

namespace murmurline {

// The buttons of the home and setup windows. Each is a QAbstractButton, so the keyboard, the
// accessibility tree and `clicked` behave as any button's; each reads its colours from the
// theme at paint time.

// A switch-style toggle: a rounded track, filled with the theme's primary action colour while
// on, and a round knob. Checkable, so Space and `toggled` behave as a check box's.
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

// The prominent button of the setup pages: 286 by 38 in the primary action colour with its
// title in white, optionally with a spinner before the title.
class VocalithPrimaryButton final : public QAbstractButton {
public:
    explicit VocalithPrimaryButton(QWidget* parent = nullptr);
    void setShowsProgress(bool shows);
    bool showsProgress() const { return showsProgress_; }
    QSize sizeHint() const override { return {286, 38}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool showsProgress_ = false;
    int spinnerPhase_ = 0;
    QTimer* spinnerTimer_;
};

// A button drawn as its title alone, without a bezel: a link in the accent colour, or a quiet
// one in the secondary text colour, optionally with a symbol before the title.
class VocalithLink final : public QAbstractButton {
public:
    enum class Tone { accent, secondary };
    struct Leading {
        VocalithGlyph glyph;
        double size;
        QFont::Weight weight;
        int gap;
    };

    VocalithLink(const QString& title, const QFont& font, Tone tone, std::optional<Leading> leading = std::nullopt,
                 QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Tone tone_;
    std::optional<Leading> leading_;
};

}  // namespace murmurline

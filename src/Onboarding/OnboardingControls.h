#pragma once

#include "App/Core/VocalithGlyphs.h"

#include <QFont>
#include <QString>
#include <QWidget>

class QLabel;

namespace murmurline {

// Multi-line text drawn as plain text (never markup), wrapped to the width, with extra line
// spacing and at most `maxLines` lines (the last one elided).
class SetupText final : public QWidget {
public:
    enum class Tone { primary, secondary, tertiary };

    SetupText(QFont font, Tone tone, int lineSpacing, int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // Takes exactly the height its lines need at its width.
    void fitHeight() { setFixedHeight(heightForWidth(maximumWidth())); }
    // The lines as drawn at the widget's width.
    QStringList visibleLines() const { return lines(width()); }
    // The width of its widest line unwrapped.
    int naturalWidth() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QStringList lines(int width) const;

    QString text_;
    QFont font_;
    Tone tone_;
    int lineSpacing_;
    int maxLines_;
};

// A single-line plain label: outside text shown as written.
QLabel* plainLabel(const QFont& font, QWidget* parent);

// A symbol on a circle filling 72 by 72.
class SymbolBadge final : public QWidget {
public:
    enum class Tone { accent, success };

    explicit SymbolBadge(QWidget* parent = nullptr);
    void setSymbol(VocalithGlyph glyph, double size, QFont::Weight weight, Tone tone);
    VocalithGlyph glyph() const { return glyph_; }
    Tone tone() const { return tone_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    VocalithGlyph glyph_ = VocalithGlyph::checkmark;
    double size_ = 27;
    QFont::Weight weight_ = QFont::DemiBold;
    Tone tone_ = Tone::accent;
};

// The drawn keycap of the gesture cards, naming the dictation key: "fn" for Fn, the key's
// own word elsewhere ("Ctrl" for Right Control), at least 33 wide.
class FnKeycap final : public QWidget {
public:
    static constexpr const char* accessibilitySuffix = " key";
    explicit FnKeycap(const QString& keyLabel = QStringLiteral("Fn"), QWidget* parent = nullptr);
    void setKey(const QString& keyLabel);
    // What the cap shows for a key: "fn" for "Fn", "Ctrl" for "Right Ctrl", "F13" for "F13".
    static QString capText(const QString& keyLabel);
    const QString& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
};

}  // namespace murmurline

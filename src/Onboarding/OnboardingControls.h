#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QWidget>

class QLabel;
class QPainter;
class QTimer;

namespace murmurline {

// The setup window's colours: the theme's, read from the widget's palette at paint time so
// that they follow the desktop's light and dark appearance, with the text levels the pages use.
struct SetupColors {
    QColor primaryAction;
    QColor canvas;
    QColor surface;
    QColor control;
    QColor controlBorder;
    QColor inactive;
    QColor shadow;
    QColor success;
    QColor successFill;
    QColor primaryText;
    QColor secondaryText;
    QColor tertiaryText;
    // The plain secondary colour of the system, as the status dots use it.
    QColor systemSecondary;

    static SetupColors from(const QPalette& palette);
    static QColor withAlpha(QColor color, double opacity);
};

// The theme's system font at a size in layout units and a weight.
QFont setupFont(double size, QFont::Weight weight = QFont::Normal);

// The symbols the setup window shows, drawn as paths so that no symbol font is needed.
enum class SetupGlyph {
    checkmark,
    arrowDown,
    waveform,
    magicWand,
    micFill,
    keyboardBadgeEllipsis,
    checkmarkCircleFill,
    circle,
    chevronLeft,
    exclamationCircleFill,
};

// Strokes of the symbols by font weight, in the 24-unit design square.
double glyphStroke(QFont::Weight weight);
// Paints `glyph` at `size` points, centred on `centre`.
void paintGlyph(QPainter& painter, SetupGlyph glyph, QPointF centre, double size, const QColor& color,
                QFont::Weight weight);

// Fills `rect` with the card surface, with no shadow.
void paintSurface(QPainter& painter, const QRectF& rect, double radius, const SetupColors& colors);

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
    void setSymbol(SetupGlyph glyph, double size, QFont::Weight weight, Tone tone);
    SetupGlyph glyph() const { return glyph_; }
    Tone tone() const { return tone_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    SetupGlyph glyph_ = SetupGlyph::checkmark;
    double size_ = 27;
    QFont::Weight weight_ = QFont::DemiBold;
    Tone tone_ = Tone::accent;
};

// The application's icon at 64 by 64 in a rounded clip with a soft shadow; our own drawn
// mark when the application has none.
class AppIconView final : public QWidget {
public:
    explicit AppIconView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The primary button of every page: 286 by 38, optionally with a spinner before its title.
class PrimaryButton final : public QAbstractButton {
public:
    explicit PrimaryButton(QWidget* parent = nullptr);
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

// The "Back" link: a chevron and the word, without a bezel.
class BackLink final : public QAbstractButton {
public:
    static constexpr const char* title = "Back";
    explicit BackLink(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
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

// A link in the accent colour, without a bezel.
class TextLink final : public QAbstractButton {
public:
    TextLink(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace murmurline

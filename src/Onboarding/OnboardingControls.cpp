#include "Onboarding/OnboardingControls.h"

#include "App/Core/VocalithSurface.h"
#include "App/Core/VocalithTheme.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace murmurline {

// SetupText

SetupText::SetupText(QFont font, Tone tone, int lineSpacing, int maxLines, QWidget* parent)
    : QWidget(parent),
      font_(std::move(font)),
      tone_(tone),
      lineSpacing_(lineSpacing),
      maxLines_(maxLines) {
    setFont(font_);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SetupText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QStringList SetupText::lines(int width) const {
    QStringList result;
    if (text_.isEmpty() || width <= 0) return result;
    // Keeps at most `limit` of `lines`, the last one taking the rest, elided.
    const auto cut = [this, width](QStringList lines, int limit) {
        if (limit <= 0 || lines.size() <= limit) return lines;
        QString last = lines[limit - 1];
        for (int i = limit; i < lines.size(); ++i) last += QLatin1Char(' ') + lines[i];
        lines = lines.mid(0, limit);
        lines.back() = QFontMetrics(font_).elidedText(last, Qt::ElideRight, width);
        return lines;
    };
    // A line feed starts a new line, as it does where the text is drawn; with a line limit
    // each paragraph gets its share, so that a long one never pushes the next out of sight.
    const QStringList paragraphs = text_.split(QLatin1Char('\n'));
    const int share = maxLines_ > 0 ? std::max(1, maxLines_ / static_cast<int>(paragraphs.size())) : 0;
    for (const QString& paragraph : paragraphs) {
        QStringList wrapped;
        QTextLayout layout(paragraph, font_);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            wrapped << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        result << cut(wrapped, paragraphs.size() > 1 ? share : 0);
    }
    return cut(result, maxLines_);
}

int SetupText::naturalWidth() const {
    const QFontMetrics metrics(font_);
    int widest = 0;
    for (const QString& paragraph : text_.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(paragraph));
    return widest;
}

int SetupText::heightForWidth(int width) const {
    const int count = static_cast<int>(lines(width).size());
    if (count == 0) return 0;
    return count * QFontMetrics(font_).height() + (count - 1) * lineSpacing_;
}

QSize SetupText::sizeHint() const {
    const int width = maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : 440;
    return {width, heightForWidth(width)};
}

void SetupText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(tone_ == Tone::primary     ? VocalithTheme::primaryText(palette())
                   : tone_ == Tone::secondary ? VocalithTheme::secondaryText(palette())
                                              : VocalithTheme::tertiaryText(palette()));
    const QFontMetrics metrics(font_);
    int y = 0;
    for (const QString& line : lines(width())) {
        painter.drawText(QRect(0, y, width(), metrics.height()), Qt::AlignHCenter | Qt::AlignTop, line);
        y += metrics.height() + lineSpacing_;
    }
}

QLabel* plainLabel(const QFont& font, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    return label;
}

// SymbolBadge

SymbolBadge::SymbolBadge(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }

void SymbolBadge::setSymbol(VocalithGlyph glyph, double size, QFont::Weight weight, Tone tone) {
    if (glyph == glyph_ && size == size_ && weight == weight_ && tone == tone_) return;
    glyph_ = glyph;
    size_ = size;
    weight_ = weight;
    tone_ = tone;
    update();
}

void SymbolBadge::paintEvent(QPaintEvent*) {
    const QPalette& colours = palette();
    const QColor foreground = tone_ == Tone::success ? VocalithTheme::success(colours)
                                                     : VocalithTheme::primaryAction(colours);
    const QColor fill = tone_ == Tone::success
                            ? VocalithTheme::successFill(colours)
                            : VocalithTheme::withOpacity(VocalithTheme::primaryAction(colours), 0.1);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()));
    VocalithGlyphs::paint(painter, glyph_, QRectF(rect()).center(), size_, foreground, weight_);
}

// FnKeycap

FnKeycap::FnKeycap(const QString& keyLabel, QWidget* parent) : QWidget(parent) { setKey(keyLabel); }

QString FnKeycap::capText(const QString& keyLabel) {
    if (keyLabel == QStringLiteral("Fn")) return QStringLiteral("fn");
    for (const QString& side : {QStringLiteral("Right "), QStringLiteral("Left ")})
        if (keyLabel.startsWith(side)) return keyLabel.mid(side.size());
    return keyLabel;
}

void FnKeycap::setKey(const QString& keyLabel) {
    text_ = capText(keyLabel);
    const int textWidth = QFontMetrics(VocalithTheme::systemFont(10.5, QFont::DemiBold)).horizontalAdvance(text_);
    setFixedSize(std::max(33, textWidth + 16), 29);
    setAccessibleName(keyLabel + QString::fromUtf8(accessibilitySuffix));
    update();
}

void FnKeycap::paintEvent(QPaintEvent*) {
    const QPalette& colours = palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF cap(0.5, 0, width() - 1, 27.5);
    const QPainterPath outline = VocalithSurface::shape(cap, 6);
    painter.fillPath(outline.translated(0, 1), VocalithTheme::withOpacity(VocalithTheme::shadow(colours), 0.16));
    QLinearGradient fill(cap.topLeft(), cap.bottomLeft());
    fill.setColorAt(0, VocalithTheme::surface(colours));
    fill.setColorAt(1, VocalithTheme::control(colours));
    painter.setBrush(fill);
    painter.setPen(QPen(VocalithTheme::controlBorder(colours), 0.75));
    painter.drawPath(outline);
    painter.setFont(VocalithTheme::systemFont(10.5, QFont::DemiBold));
    painter.setPen(VocalithTheme::primaryText(colours));
    painter.drawText(cap, Qt::AlignCenter, text_);
}

}  // namespace murmurline

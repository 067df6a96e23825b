#include "Onboarding/OnboardingControls.h"

#include "App/Core/VocalithIcon.h"
#include "App/Core/VocalithTheme.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace murmurline {

SetupColors SetupColors::from(const QPalette& palette) {
    SetupColors c;
    c.primaryAction = VocalithTheme::primaryAction(palette);
    c.canvas = VocalithTheme::canvas(palette);
    c.surface = VocalithTheme::surface(palette);
    c.control = VocalithTheme::control(palette);
    c.controlBorder = VocalithTheme::controlBorder(palette);
    c.inactive = VocalithTheme::inactive(palette);
    c.shadow = VocalithTheme::shadow(palette);
    c.success = VocalithTheme::success(palette);
    c.successFill = VocalithTheme::successFill(palette);
    c.primaryText = VocalithTheme::primaryText(palette);
    c.secondaryText = VocalithTheme::secondaryText(palette);
    // The theme has no tertiary level: the summary line's faint digits.
    c.tertiaryText = withAlpha(c.primaryText, 0.32);
    c.systemSecondary = VocalithTheme::secondaryText(palette);
    return c;
}

QColor SetupColors::withAlpha(QColor color, double opacity) { return VocalithTheme::withOpacity(color, opacity); }

QFont setupFont(double size, QFont::Weight weight) { return VocalithTheme::systemFont(size, weight); }

double glyphStroke(QFont::Weight weight) {
    if (weight >= QFont::Bold) return 3.0;
    if (weight >= QFont::DemiBold) return 2.6;
    if (weight >= QFont::Medium) return 2.2;
    return 1.9;
}

namespace {

QPainterPath checkPath(double scale) {
    QPainterPath path;
    path.moveTo(4.5 * scale, 12.8 * scale);
    path.lineTo(9.6 * scale, 17.8 * scale);
    path.lineTo(19.5 * scale, 6.4 * scale);
    return path;
}

QPainterPath sparkle(QPointF c, double r) {
    QPainterPath path;
    const double w = r * 0.28;
    path.moveTo(c.x(), c.y() - r);
    path.quadTo(c.x() + w, c.y() - w, c.x() + r, c.y());
    path.quadTo(c.x() + w, c.y() + w, c.x(), c.y() + r);
    path.quadTo(c.x() - w, c.y() + w, c.x() - r, c.y());
    path.quadTo(c.x() - w, c.y() - w, c.x(), c.y() - r);
    return path;
}

}  // namespace

void paintGlyph(QPainter& painter, SetupGlyph glyph, QPointF centre, double size, const QColor& color,
                QFont::Weight weight) {
    // Symbols are designed in a 24-unit square that spans a little more than the font size.
    const double side = size * 1.12;
    const double s = side / 24.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(centre.x() - side / 2, centre.y() - side / 2);
    QPen pen(color, glyphStroke(weight) * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QColor cutout = Qt::white;
    switch (glyph) {
        case SetupGlyph::checkmark:
            painter.drawPath(checkPath(s));
            break;
        case SetupGlyph::arrowDown: {
            painter.drawLine(QPointF(12 * s, 3.5 * s), QPointF(12 * s, 20 * s));
            QPainterPath head;
            head.moveTo(5.5 * s, 13.5 * s);
            head.lineTo(12 * s, 20 * s);
            head.lineTo(18.5 * s, 13.5 * s);
            painter.drawPath(head);
            break;
        }
        case SetupGlyph::waveform: {
            const double heights[] = {5, 11, 17, 9, 14, 7, 3.5};
            pen.setWidthF(std::max(1.8, glyphStroke(weight)) * s);
            painter.setPen(pen);
            for (int i = 0; i < 7; ++i) {
                const double x = (3 + i * 3) * s;
                const double h = heights[i] * s;
                painter.drawLine(QPointF(x, 12 * s - h / 2), QPointF(x, 12 * s + h / 2));
            }
            break;
        }
        case SetupGlyph::magicWand: {
            pen.setWidthF(glyphStroke(weight) * 1.25 * s);
            painter.setPen(pen);
            painter.drawLine(QPointF(4 * s, 20 * s), QPointF(14.5 * s, 9.5 * s));
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawPath(sparkle({18 * s, 5.5 * s}, 4.2 * s));
            painter.drawPath(sparkle({9.5 * s, 4.5 * s}, 2.6 * s));
            painter.drawPath(sparkle({20 * s, 14 * s}, 2.6 * s));
            break;
        }
        case SetupGlyph::micFill: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawRoundedRect(QRectF(8 * s, 1.5 * s, 8 * s, 13.5 * s), 4 * s, 4 * s);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            QPainterPath stand;
            stand.moveTo(4.5 * s, 10.5 * s);
            stand.arcTo(QRectF(4.5 * s, 4 * s, 15 * s, 14.5 * s), 180, 180);
            painter.drawPath(stand);
            painter.drawLine(QPointF(12 * s, 18.5 * s), QPointF(12 * s, 22 * s));
            painter.drawLine(QPointF(8.5 * s, 22 * s), QPointF(15.5 * s, 22 * s));
            break;
        }
        case SetupGlyph::keyboardBadgeEllipsis: {
            pen.setWidthF(glyphStroke(weight) * 0.8 * s);
            painter.setPen(pen);
            painter.drawRoundedRect(QRectF(1.5 * s, 5 * s, 17 * s, 12 * s), 2.5 * s, 2.5 * s);
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            for (int row = 0; row < 2; ++row)
                for (int col = 0; col < 4; ++col)
                    painter.drawRoundedRect(QRectF((4 + col * 3.3) * s, (7.6 + row * 3) * s, 1.9 * s, 1.8 * s),
                                            0.4 * s, 0.4 * s);
            painter.drawRoundedRect(QRectF(6 * s, 13.6 * s, 8 * s, 1.6 * s), 0.5 * s, 0.5 * s);
            painter.drawEllipse(QPointF(18.5 * s, 17.5 * s), 5.3 * s, 5.3 * s);
            painter.setBrush(cutout);
            for (int dot = -1; dot <= 1; ++dot)
                painter.drawEllipse(QPointF((18.5 + dot * 2.6) * s, 17.5 * s), 0.95 * s, 0.95 * s);
            break;
        }
        case SetupGlyph::checkmarkCircleFill: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QPointF(12 * s, 12 * s), 10.5 * s, 10.5 * s);
            QPen inner(cutout, 2.4 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(inner);
            painter.setBrush(Qt::NoBrush);
            QPainterPath check;
            check.moveTo(7.5 * s, 12.4 * s);
            check.lineTo(10.7 * s, 15.6 * s);
            check.lineTo(16.6 * s, 8.8 * s);
            painter.drawPath(check);
            break;
        }
        case SetupGlyph::circle:
            pen.setWidthF(1.7 * s);
            painter.setPen(pen);
            painter.drawEllipse(QPointF(12 * s, 12 * s), 10 * s, 10 * s);
            break;
        case SetupGlyph::chevronLeft: {
            QPainterPath chevron;
            chevron.moveTo(15.5 * s, 3.5 * s);
            chevron.lineTo(7.5 * s, 12 * s);
            chevron.lineTo(15.5 * s, 20.5 * s);
            painter.drawPath(chevron);
            break;
        }
        case SetupGlyph::exclamationCircleFill: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QPointF(12 * s, 12 * s), 10.5 * s, 10.5 * s);
            QPen inner(cutout, 2.6 * s, Qt::SolidLine, Qt::RoundCap);
            painter.setPen(inner);
            painter.drawLine(QPointF(12 * s, 6.5 * s), QPointF(12 * s, 13 * s));
            painter.drawPoint(QPointF(12 * s, 17.2 * s));
            break;
        }
    }
    painter.restore();
}

void paintSurface(QPainter& painter, const QRectF& rect, double radius, const SetupColors& colors) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.surface);
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

// SetupText

SetupText::SetupText(QFont font, Tone tone, int lineSpacing, int maxLines, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), tone_(tone), lineSpacing_(lineSpacing), maxLines_(maxLines) {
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
    const SetupColors colors = SetupColors::from(palette());
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(tone_ == Tone::primary     ? colors.primaryText
                   : tone_ == Tone::secondary ? colors.secondaryText
                                              : colors.tertiaryText);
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

void SymbolBadge::setSymbol(SetupGlyph glyph, double size, QFont::Weight weight, Tone tone) {
    if (glyph == glyph_ && size == size_ && weight == weight_ && tone == tone_) return;
    glyph_ = glyph;
    size_ = size;
    weight_ = weight;
    tone_ = tone;
    update();
}

void SymbolBadge::paintEvent(QPaintEvent*) {
    const SetupColors colors = SetupColors::from(palette());
    const QColor foreground = tone_ == Tone::success ? colors.success : colors.primaryAction;
    const QColor fill =
        tone_ == Tone::success ? colors.successFill : SetupColors::withAlpha(colors.primaryAction, 0.1);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()));
    paintGlyph(painter, glyph_, QRectF(rect()).center(), size_, foreground, weight_);
}

// AppIconView

AppIconView::AppIconView(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }

void AppIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF icon(4, 4, 64, 64);
    // A soft shadow 5 below, built from a few widening translucent outlines.
    painter.setPen(Qt::NoPen);
    for (int ring = 6; ring >= 1; --ring) {
        const double grow = ring * 1.0;
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.1 / 6)));
        painter.drawRoundedRect(icon.translated(0, 5).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2),
                                18 + grow / 2, 18 + grow / 2);
    }
    QPainterPath clip;
    clip.addRoundedRect(icon, 18, 18);
    painter.setClipPath(clip);
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull()) {
        painter.drawPixmap(icon.toRect(), appIcon.pixmap(QSize(64, 64), devicePixelRatioF()));
        return;
    }
    // A view rendered on its own has no application icon; the same mark stands in.
    VocalithIcon::paintApplicationIcon(painter, icon);
}

// PrimaryButton

PrimaryButton::PrimaryButton(QWidget* parent) : QAbstractButton(parent), spinnerTimer_(new QTimer(this)) {
    setFixedSize(286, 38);
    setFocusPolicy(Qt::TabFocus);
    setFont(setupFont(14.5, QFont::DemiBold));
    spinnerTimer_->setInterval(80);
    connect(spinnerTimer_, &QTimer::timeout, this, [this] {
        spinnerPhase_ = (spinnerPhase_ + 1) % 8;
        update();
    });
}

void PrimaryButton::setShowsProgress(bool shows) {
    if (shows == showsProgress_) return;
    showsProgress_ = shows;
    if (shows)
        spinnerTimer_->start();
    else
        spinnerTimer_->stop();
    update();
}

void PrimaryButton::paintEvent(QPaintEvent*) {
    const SetupColors colors = SetupColors::from(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = colors.primaryAction;
    if (!isEnabled())
        fill = SetupColors::withAlpha(fill, 0.45);
    else if (isDown())
        fill = fill.darker(118);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 11, 11);
    if (hasFocus()) {
        painter.setPen(QPen(SetupColors::withAlpha(Qt::white, 0.7), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 9, 9);
    }

    const QFontMetrics metrics(font());
    const int spinner = showsProgress_ ? 16 : 0;
    const int gap = showsProgress_ ? 8 : 0;
    const int textWidth = metrics.horizontalAdvance(text());
    const int left = (width() - (spinner + gap + textWidth)) / 2;
    if (showsProgress_) {
        const QPointF centre(left + spinner / 2.0, height() / 2.0);
        for (int spoke = 0; spoke < 8; ++spoke) {
            const double angle = (spoke * 45.0) * M_PI / 180.0;
            const int age = (spoke - spinnerPhase_ + 8) % 8;
            painter.setPen(QPen(SetupColors::withAlpha(Qt::white, 0.25 + 0.75 * (age / 7.0)), 1.8,
                                Qt::SolidLine, Qt::RoundCap));
            const QPointF direction(std::cos(angle), std::sin(angle));
            painter.drawLine(centre + direction * 3.5, centre + direction * 7.0);
        }
    }
    painter.setPen(isEnabled() ? QColor(Qt::white) : SetupColors::withAlpha(Qt::white, 0.75));
    painter.setFont(font());
    painter.drawText(QRect(left + spinner + gap, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}

// BackLink

BackLink::BackLink(QWidget* parent) : QAbstractButton(parent) {
    setText(QString::fromUtf8(title));
    setFont(setupFont(11.5, QFont::Medium));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(14);
}

QSize BackLink::sizeHint() const {
    return {QFontMetrics(font()).horizontalAdvance(text()) + 9 + 4 + 4, 14};
}

void BackLink::paintEvent(QPaintEvent*) {
    const SetupColors colors = SetupColors::from(palette());
    QPainter painter(this);
    QColor color = colors.secondaryText;
    if (isDown()) color = colors.primaryText;
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const int left = (width() - (9 + 4 + textWidth)) / 2;
    paintGlyph(painter, SetupGlyph::chevronLeft, QPointF(left + 4.5, height() / 2.0), 9, color, QFont::Bold);
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(QRect(left + 13, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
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
    const int textWidth = QFontMetrics(setupFont(10.5, QFont::DemiBold)).horizontalAdvance(text_);
    setFixedSize(std::max(33, textWidth + 16), 29);
    setAccessibleName(keyLabel + QString::fromUtf8(accessibilitySuffix));
    update();
}

void FnKeycap::paintEvent(QPaintEvent*) {
    const SetupColors colors = SetupColors::from(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF cap(0.5, 0, width() - 1, 27.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SetupColors::withAlpha(colors.shadow, 0.16));
    painter.drawRoundedRect(cap.translated(0, 1), 6, 6);
    QLinearGradient fill(cap.topLeft(), cap.bottomLeft());
    fill.setColorAt(0, colors.surface);
    fill.setColorAt(1, colors.control);
    painter.setBrush(fill);
    painter.setPen(QPen(colors.controlBorder, 0.75));
    painter.drawRoundedRect(cap, 6, 6);
    QFont font = setupFont(10.5, QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(colors.primaryText);
    painter.drawText(cap, Qt::AlignCenter, text_);
}

// TextLink

TextLink::TextLink(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFont(setupFont(10.5, QFont::DemiBold));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
}

QSize TextLink::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 4, metrics.height()};
}

void TextLink::paintEvent(QPaintEvent*) {
    const SetupColors colors = SetupColors::from(palette());
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(isDown() ? colors.primaryAction.darker(125) : colors.primaryAction);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace murmurline

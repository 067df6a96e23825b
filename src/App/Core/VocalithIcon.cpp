#include "App/Core/VocalithIcon.h"

#include "App/Core/VocalithSurface.h"
#include "App/Core/VocalithTheme.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>

#include <algorithm>
#include <array>
#include <cmath>

namespace murmurline {
namespace {

// On a 24-unit grid, centred on the middle line: two bars either side of the microphone.
struct Stroke {
    double x;
    double width;
    double height;
};
constexpr double grid = 24.0;
constexpr std::array<Stroke, 5> strokes{{
    {2.0, 2.0, 7.0},
    {6.0, 2.0, 12.0},
    {10.0, 4.0, 18.0},
    {16.0, 2.0, 12.0},
    {20.0, 2.0, 7.0},
}};

// The mark takes this share of the application icon's side.
constexpr double markShare = 0.72;
constexpr double tileCornerShare = 0.225;

QRectF strokeRect(const Stroke& stroke) {
    return QRectF(stroke.x, (grid - stroke.height) / 2, stroke.width, stroke.height);
}

QRectF markBox(const QRectF& iconBox) {
    const double side = iconBox.width() * markShare;
    return QRectF(iconBox.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
}

QString svgNumber(double value) { return QString::number(value, 'g', 6); }

}  // namespace

QPainterPath VocalithIcon::markPath(const QRectF& box, bool snapToPixels) {
    const double side = box.width();
    const double unit = side / grid;
    // An edge on whole pixels, rounded from the nearer side of the box so that the mark stays
    // symmetric.
    const auto place = [&](double edge) {
        if (!snapToPixels) return edge * unit;
        return edge <= grid / 2 ? std::round(edge * unit) : side - std::round((grid - edge) * unit);
    };
    QPainterPath path;
    for (const Stroke& stroke : strokes) {
        const QRectF rect = strokeRect(stroke);
        const QRectF placed(QPointF(box.left() + place(rect.left()), box.top() + place(rect.top())),
                            QPointF(box.left() + place(rect.right()), box.top() + place(rect.bottom())));
        const double radius = placed.width() / 2;
        path.addRoundedRect(placed, radius, radius);
    }
    return path;
}

void VocalithIcon::paintApplicationIcon(QPainter& painter, const QRectF& box) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(box.topLeft(), box.bottomLeft());
    ground.setColorAt(0, tileTop);
    ground.setColorAt(1, tileBottom);
    const double corner = box.width() * tileCornerShare;
    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    painter.drawRoundedRect(box, corner, corner);
    painter.fillPath(markPath(markBox(box)), markColour);
    painter.restore();
}

QImage VocalithIcon::applicationIconImage(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintApplicationIcon(painter, QRectF(0, 0, side, side));
    painter.end();
    return image;
}

QIcon VocalithIcon::applicationIcon() {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 44, 48, 64, 88, 128, 144, 256, 512})
        icon.addPixmap(QPixmap::fromImage(applicationIconImage(side)));
    return icon;
}

std::string VocalithIcon::applicationIconSvg() {
    const QRectF box(0, 0, grid, grid);
    const QRectF mark = markBox(box);
    const double unit = mark.width() / grid;
    QString svg;
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg += QStringLiteral(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" viewBox=\"0 0 %1 %1\">\n")
               .arg(svgNumber(grid));
    svg += QStringLiteral("  <title>Vocalith</title>\n");
    svg += QStringLiteral("  <defs>\n    <linearGradient id=\"tile\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">\n");
    svg += QStringLiteral("      <stop offset=\"0\" stop-color=\"%1\"/>\n").arg(tileTop.name());
    svg += QStringLiteral("      <stop offset=\"1\" stop-color=\"%1\"/>\n").arg(tileBottom.name());
    svg += QStringLiteral("    </linearGradient>\n  </defs>\n");
    svg += QStringLiteral("  <rect width=\"%1\" height=\"%1\" rx=\"%2\" fill=\"url(#tile)\"/>\n")
               .arg(svgNumber(grid), svgNumber(grid * tileCornerShare));
    svg += QStringLiteral("  <g fill=\"%1\">\n").arg(markColour.name());
    for (const Stroke& stroke : strokes) {
        const QRectF rect = strokeRect(stroke);
        svg += QStringLiteral("    <rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" rx=\"%5\"/>\n")
                   .arg(svgNumber(mark.left() + rect.left() * unit), svgNumber(mark.top() + rect.top() * unit),
                        svgNumber(rect.width() * unit), svgNumber(rect.height() * unit),
                        svgNumber(stroke.width / 2 * unit));
    }
    svg += QStringLiteral("  </g>\n</svg>\n");
    return svg.toStdString();
}

// A tray draws the icon on a panel whose colour the application cannot know, and nothing
// tints it: a light mark with a dark outline reads on both. The outline is a device pixel at
// the small sizes and grows slowly, so that the gaps between the strokes stay open when drawn
// large; the grid's margin leaves room for it. Strokes sit on whole pixels, or a thin one
// would blur into its outline.
QIcon VocalithIcon::trayIcon(bool recording) {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 44, 48, 64}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const double outline = std::max(1.0, std::floor(side / 22.0));
        const QPainterPath mark = markPath(QRectF(0, 0, side, side), true);
        QPen pen(outlineColour, 2 * outline);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.strokePath(mark, pen);
        painter.fillPath(mark, recording ? recordingColour : markColour);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

VocalithIconTile::VocalithIconTile(Style style, QWidget* parent) : QWidget(parent), style_(style) {
    const int side = static_cast<int>(std::ceil(style_.side));
    setFixedSize(side, side);
}

QRectF VocalithIconTile::iconRect() const {
    const QPointF half(style_.side / 2, style_.side / 2);
    return {QRectF(rect()).center() - half, QRectF(rect()).center() + half};
}

void VocalithIconTile::paintShadow(QPainter& painter, const QWidget& host, const QRegion& dirty) const {
    const QRectF icon = iconRect().translated(mapTo(&host, QPoint(0, 0)));
    const double reach = style_.shadowRadius + style_.shadowOffsetY;
    // A repaint elsewhere in the host (a spinner's turn) skips the blur.
    if (!dirty.intersects(icon.adjusted(-reach, -reach, reach, reach).toAlignedRect())) return;
    VocalithSurface::paintShadow(painter, VocalithSurface::shape(icon, style_.cornerRadius),
                                 VocalithTheme::withOpacity(Qt::black, style_.shadowOpacity), style_.shadowRadius,
                                 QPointF(0, style_.shadowOffsetY));
}

void VocalithIconTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QRectF frame = iconRect();
    painter.setClipPath(VocalithSurface::shape(frame, style_.cornerRadius));
    const QIcon icon = QGuiApplication::windowIcon();
    if (!icon.isNull()) {
        painter.drawPixmap(frame, icon.pixmap(frame.size().toSize(), devicePixelRatioF()), QRectF());
        return;
    }
    VocalithIcon::paintApplicationIcon(painter, frame);
}

}  // namespace murmurline

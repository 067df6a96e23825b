/*
 * Draws four small one-colour symbols with QPainter. The public paint call fits a 16 × 16 design
 * square into the caller's box, then hands over to one helper per symbol, which works purely in
 * design coordinates. The helpers change pen and brush freely, because paint saves the painter's
 * state before them and restores it afterwards.
 */
#include "App/Shell/HomeViewGlyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace murmurline {

namespace {

// A four-pointed sparkle centred on `centre`.
QPainterPath sparkle(QPointF centre, double reach) {
    // The control points sit only 0.084 × reach from the centre on each axis, which pulls the
    // sides inward. For a reach of 2.6 a side passes about 0.76 from the centre on each axis at
    // its midpoint, where a straight edge would pass at 1.3.
    const double waist = reach * 0.28;
    QPainterPath path;
    path.moveTo(centre.x(), centre.y() - reach);
    path.quadTo(centre.x() + waist * 0.3, centre.y() - waist * 0.3, centre.x() + reach, centre.y());
    path.quadTo(centre.x() + waist * 0.3, centre.y() + waist * 0.3, centre.x(), centre.y() + reach);
    path.quadTo(centre.x() - waist * 0.3, centre.y() + waist * 0.3, centre.x() - reach, centre.y());
    path.quadTo(centre.x() - waist * 0.3, centre.y() - waist * 0.3, centre.x(), centre.y() - reach);
    path.closeSubpath();
    return path;
}

// Each symbol is drawn in a 16 × 16 design square, scaled to the box.
void magicWand(QPainter& p, const QColor& colour) {
    QPen stick(colour, 2.2);
    stick.setCapStyle(Qt::RoundCap);
    p.setPen(stick);
    p.drawLine(QPointF(2.5, 13.5), QPointF(10.0, 6.0));
    // The wand's bright tip, a short thick stroke at its upper end.
    QPen tip(colour, 3.2);
    tip.setCapStyle(Qt::RoundCap);
    p.setPen(tip);
    p.drawLine(QPointF(10.2, 5.8), QPointF(11.4, 4.6));
    // The pen goes off first, or the 3.2-wide tip stroke would also outline the sparkles and
    // fatten them.
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(sparkle({5.2, 3.6}, 2.6));
    p.drawPath(sparkle({13.4, 10.6}, 2.2));
    p.drawPath(sparkle({13.6, 1.9}, 1.5));
}

void exclamationCircle(QPainter& p, const QColor& colour) {
    QPainterPath disc;
    disc.addEllipse(QRectF(1, 1, 14, 14));
    QPainterPath mark;
    mark.addRoundedRect(QRectF(7.05, 3.8, 1.9, 5.9), 0.95, 0.95);
    mark.addEllipse(QRectF(6.9, 10.6, 2.2, 2.2));
    p.setPen(Qt::NoPen);
    // The mark is cut out of the disc rather than painted over it, so whatever lies behind the
    // symbol shows through and one colour is enough.
    p.fillPath(disc.subtracted(mark), colour);
}

void wordSpacing(QPainter& p, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // Two words on a line, with the space between them measured by a double arrow below.
    p.drawRoundedRect(QRectF(0.5, 2.5, 5.5, 5.0), 1.3, 1.3);
    p.drawRoundedRect(QRectF(10.0, 2.5, 5.5, 5.0), 1.3, 1.3);
    QPen line(colour, 1.5);
    line.setCapStyle(Qt::RoundCap);
    line.setJoinStyle(Qt::RoundJoin);
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(3.0, 12.0), QPointF(13.0, 12.0));
    p.drawPolyline(QPolygonF({QPointF(5.2, 9.8), QPointF(3.0, 12.0), QPointF(5.2, 14.2)}));
    p.drawPolyline(QPolygonF({QPointF(10.8, 9.8), QPointF(13.0, 12.0), QPointF(10.8, 14.2)}));
}

void waveform(QPainter& p, const QColor& colour) {
    QPen bar(colour, 1.8);
    bar.setCapStyle(Qt::RoundCap);
    p.setPen(bar);
    const double heights[] = {4.0, 9.0, 13.0, 7.0, 11.0, 5.0};
    for (int i = 0; i < 6; ++i) {
        // The six bars run from x = 1.5 to 14.5, centred on 8. The tallest, 13 high, spans 1.5 to
        // 14.5 vertically, and its round caps add 0.9 at each end, still inside the square.
        const double x = 1.5 + i * 2.6;
        p.drawLine(QPointF(x, 8.0 - heights[i] / 2), QPointF(x, 8.0 + heights[i] / 2));
    }
}

}  // namespace

void HomeViewGlyphs::paint(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& colour) {
    constexpr double design = 16.0;
    const double side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Translation comes before scaling so that the offset is in the box's own units. A 32 × 20 box
    // at the origin gives a side of 20, an offset of (6, 0) and a scale of 1.25.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / design, side / design);
    switch (symbol) {
        case Symbol::magicWand: magicWand(painter, colour); break;
        case Symbol::exclamationCircle: exclamationCircle(painter, colour); break;
        case Symbol::wordSpacing: wordSpacing(painter, colour); break;
        case Symbol::waveform: waveform(painter, colour); break;
    }
    painter.restore();
}

}  // namespace murmurline

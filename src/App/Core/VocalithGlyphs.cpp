/*
 * Draws a symbol from coordinates laid out in a 24-unit square, scaled to the requested size and
 * centred on a point. The free helpers build shapes in design units. The paint method picks the
 * parts for one glyph and hands them to its lambdas, which stroke a path, fill it, or turn a
 * stroke into a shape that can be joined to others or cut out of them. Nothing is kept between
 * calls.
 */
#include "App/Core/VocalithGlyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <algorithm>

namespace murmurline {

namespace {

// A four-pointed star whose tips lie r from the centre. The control points sit at only 0.28 r on
// each axis, which pulls the sides inwards: halfway between two tips the curve passes 0.39 r from
// the centre on each axis, where a straight side would pass 0.5 r.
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

QPainterPath disc(QPointF centre, double radius) {
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// The area a line of `width` with round ends and joins covers along `path`.
QPainterPath outlined(const QPainterPath& path, double width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

// The first point opens the path and the rest extend it, so an empty list gives an empty path. The
// path stays open; a caller that needs a joined last corner must close it.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    for (const QPointF& point : points) {
        if (path.elementCount() == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    return path;
}

}  // namespace

// Tested from the heaviest down, so a weight between two named ones takes the lighter one's
// stroke.
double VocalithGlyphs::stroke(QFont::Weight weight) {
    if (weight >= QFont::Bold) return 3.0;
    if (weight >= QFont::DemiBold) return 2.6;
    if (weight >= QFont::Medium) return 2.2;
    return 1.9;
}

void VocalithGlyphs::paint(QPainter& painter, VocalithGlyph glyph, QPointF centre, double size,
                           const QColor& colour, QFont::Weight weight) {
    // Symbols are designed in a 24-unit square that spans a little more than the font size.
    // The design is mapped onto the pixels before it is stroked, so that round ends and joins
    // are as fine at every size.
    const double side = size * 1.12;
    // Painter units per design unit: size 15 gives a side of 16.8 and a scale of 0.7, so a
    // 2.2-unit stroke comes out 1.54 wide.
    const double s = side / 24.0;
    const QTransform design = QTransform::fromScale(s, s);
    const double weightStroke = stroke(weight);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Only the position goes into the painter; the scale is applied to the paths, so pen widths
    // must be multiplied by it separately.
    painter.translate(centre.x() - side / 2, centre.y() - side / 2);
    const auto line = [&](const QPainterPath& path, double width) {
        painter.strokePath(design.map(path), QPen(colour, width * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    };
    // A filled symbol is one area, filled once, so that its parts do not add up where they meet.
    const auto area = [&](const QPainterPath& path) { painter.fillPath(design.map(path), colour); };
    const auto outline = [&](const QPainterPath& path, double width) {
        // The stroke is made at its final size, then mapped back to design units so that it can be
        // combined with unscaled shapes before area scales the result.
        return design.inverted().map(outlined(design.map(path), width * s));
    };
    switch (glyph) {
    case VocalithGlyph::checkmark: line(polyline({{4.5, 12.8}, {9.6, 17.8}, {19.5, 6.4}}), weightStroke); break;
    case VocalithGlyph::xmark:
        line(polyline({{5.6, 5.6}, {18.4, 18.4}}), weightStroke);
        line(polyline({{5.6, 18.4}, {18.4, 5.6}}), weightStroke);
        break;
    case VocalithGlyph::arrowDown:
        line(polyline({{12, 3.5}, {12, 20}}), weightStroke);
        line(polyline({{5.5, 13.5}, {12, 20}, {18.5, 13.5}}), weightStroke);
        break;
    case VocalithGlyph::chevronLeft: line(polyline({{15.5, 3.5}, {7.5, 12}, {15.5, 20.5}}), weightStroke); break;
    case VocalithGlyph::waveform: {
        const double heights[] = {5, 11, 17, 9, 14, 7, 3.5};
        for (int i = 0; i < 7; ++i) {
            // Bar centres run from 3 to 21 in steps of 3, which puts the fourth bar on the middle
            // line at 12.
            const double x = 3 + i * 3;
            line(polyline({{x, 12 - heights[i] / 2}, {x, 12 + heights[i] / 2}}), std::max(1.8, weightStroke));
        }
        break;
    }
    case VocalithGlyph::magicWand:
        line(polyline({{4, 20}, {14.5, 9.5}}), weightStroke * 1.25);
        area(sparkle({18, 5.5}, 4.2));
        area(sparkle({9.5, 4.5}, 2.6));
        area(sparkle({20, 14}, 2.6));
        break;
    case VocalithGlyph::wordSpacing: {
        // Two words on a line, with the space between them measured by a double arrow below.
        QPainterPath words = roundedRect(QRectF(0.75, 3.75, 8.25, 7.5), 1.95);
        words.addPath(roundedRect(QRectF(15, 3.75, 8.25, 7.5), 1.95));
        QPainterPath arrow = polyline({{4.5, 18}, {19.5, 18}});
        arrow.addPath(polyline({{7.8, 14.7}, {4.5, 18}, {7.8, 21.3}}));
        arrow.addPath(polyline({{16.2, 14.7}, {19.5, 18}, {16.2, 21.3}}));
        area(words.united(outline(arrow, weightStroke * 0.85)));
        break;
    }
    case VocalithGlyph::micFill: {
        area(roundedRect(QRectF(8, 1.5, 8, 13.5), 4));
        QPainterPath stand;
        stand.moveTo(4.5, 10.5);
        // Qt's angles run counter-clockwise from the right, so this sweeps from the left through
        // the bottom to the right. The lowest point is at 4 + 14.5 = 18.5, where the stem below
        // starts.
        stand.arcTo(QRectF(4.5, 4, 15, 14.5), 180, 180);
        line(stand, weightStroke);
        line(polyline({{12, 18.5}, {12, 22}}), weightStroke);
        line(polyline({{8.5, 22}, {15.5, 22}}), weightStroke);
        break;
    }
    case VocalithGlyph::keyboardBadgeEllipsis: {
        QPainterPath keyboard = outline(roundedRect(QRectF(1.5, 5, 17, 12), 2.5), weightStroke * 0.8);
        // The keys lie in the hollow of the frame, which is a stroked outline rather than a filled
        // rectangle.
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 4; ++col)
                keyboard.addPath(roundedRect(QRectF(4 + col * 3.3, 7.6 + row * 3, 1.9, 1.8), 0.4));
        keyboard.addPath(roundedRect(QRectF(6, 13.6, 8, 1.6), 0.5));
        QPainterPath dots;
        for (int dot = -1; dot <= 1; ++dot) dots.addPath(disc(QPointF(18.5 + dot * 2.6, 17.5), 0.95));
        // The dots are cut last: cut before the badge disc was added, they would be filled in
        // again by it.
        area(keyboard.united(disc(QPointF(18.5, 17.5), 5.3)).subtracted(dots));
        break;
    }
    // This width is fixed, as are the marks of the filled circles and the triangle below, so the
    // font weight does not change them.
    case VocalithGlyph::circle: line(disc(QPointF(12, 12), 10), 1.7); break;
    case VocalithGlyph::checkmarkCircleFill:
        area(disc(QPointF(12, 12), 10.5)
                 .subtracted(outline(polyline({{7.5, 12.4}, {10.7, 15.6}, {16.6, 8.8}}), 2.4)));
        break;
    case VocalithGlyph::exclamationCircleFill: {
        QPainterPath mark = roundedRect(QRectF(10.7, 5.2, 2.6, 9.1), 1.3);
        mark.addPath(disc(QPointF(12, 17.2), 1.3));
        area(disc(QPointF(12, 12), 10.5).subtracted(mark));
        break;
    }
    case VocalithGlyph::exclamationTriangleFill: {
        QPainterPath triangle = polyline({{12, 3.86}, {21.43, 19.43}, {2.57, 19.43}});
        // Without closing, the outline would end in two caps at the top instead of a join.
        triangle.closeSubpath();
        QPainterPath mark = roundedRect(QRectF(10.79, 8.14, 2.43, 7.0), 1.21);
        mark.addPath(disc(QPointF(12, 17.14), 1.36));
        // The outline adds half its width, 1.43, all round and rounds the corners: the tip moves
        // from 3.86 up to 2.43.
        area(triangle.united(outline(triangle, 2.86)).subtracted(mark));
        break;
    }
    }
    painter.restore();
}

}  // namespace murmurline

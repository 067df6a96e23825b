#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>

class QPainter;

namespace murmurline {

// The symbols of the home window, the setup window and the overlay, drawn with the painter so
// that no icon theme or symbol font is needed. A filled symbol's marks are cut out of it, so
// whatever lies below shows through them.
enum class VocalithGlyph {
    checkmark,
    xmark,
    arrowDown,
    chevronLeft,
    waveform,
    magicWand,
    wordSpacing,
    micFill,
    keyboardBadgeEllipsis,
    circle,
    checkmarkCircleFill,
    exclamationCircleFill,
    exclamationTriangleFill,
};

struct VocalithGlyphs {
    // The stroke of the symbols by font weight, in the 24-unit design square.
    static double stroke(QFont::Weight weight);

    // Paints `glyph` as a symbol set at `size` points would be, centred on `centre`.
    static void paint(QPainter& painter, VocalithGlyph glyph, QPointF centre, double size, const QColor& colour,
                      QFont::Weight weight);
};

}  // namespace murmurline

#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace murmurline {

// The home window's symbols, drawn with the painter so that no icon theme or symbol font is
// needed; each fills the square it is given in one colour.
struct HomeViewGlyphs {
    enum class Symbol { magicWand, exclamationCircle, wordSpacing, waveform };

    static void paint(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& colour);
};

}  // namespace murmurline

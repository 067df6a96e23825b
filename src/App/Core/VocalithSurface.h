#pragma once

#include <QPainterPath>
#include <QWidget>

class QPainter;

namespace murmurline {

// The card surface every card of the home and setup windows is drawn with: the theme's
// surface colour filling a rounded rectangle with continuous corners, clipped to it, and, when
// asked, the theme's shadow at 12% opacity, blur radius 12, 4 units below.
//
// Two ways to use it: a `VocalithSurface` widget that child widgets are laid out on, or
// `paint` from a view's own paint code. Colours are read from the palette at paint time.
class VocalithSurface final : public QWidget {
public:
    static constexpr double shadowOpacity = 0.12;
    static constexpr double shadowBlurRadius = 12.0;
    static constexpr double shadowOffsetY = 4.0;

    VocalithSurface(double cornerRadius, bool shadow, QWidget* parent = nullptr);

    double cornerRadius() const { return cornerRadius_; }
    bool hasShadow() const { return shadow_; }

    // The rounded rectangle with continuous corners: the card's outline and its clip.
    static QPainterPath shape(const QRectF& rect, double cornerRadius);

    // Paints the shadow (when `shadow`) and then the card's fill into `rect`, leaving the
    // painter's clip set to the card's shape for the content painted after it. The shadow
    // reaches shadowBlurRadius beyond `rect` (and shadowOffsetY more below): leave room.
    static void paint(QPainter& painter, const QRectF& rect, const QPalette& palette,
                      double cornerRadius, bool shadow);

    // The shadow alone, for shapes other than a card.
    static void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour,
                            double blurRadius, QPointF offset);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_;
    bool shadow_;
};

}  // namespace murmurline

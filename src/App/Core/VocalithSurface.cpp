#include "App/Core/VocalithSurface.h"

#include "App/Core/VocalithTheme.h"

#include <QGraphicsEffect>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace murmurline {

namespace {

// How far along each edge a continuous corner starts, in corner radii, and where its two
// control points sit: the curvature rises gradually from the straight edge instead of
// jumping to a circle's, which is what tells a continuous corner from a circular one.
constexpr double cornerExtent = 1.28;
constexpr double cornerControl = 0.38;

// One pass of a running-average blur over the alpha channel along rows (or columns).
void boxBlurAlpha(QImage& image, int radius, bool alongRows) {
    if (radius < 1) return;
    const int width = image.width();
    const int height = image.height();
    const int lines = alongRows ? height : width;
    const int length = alongRows ? width : height;
    std::vector<int> source(static_cast<std::size_t>(length));
    const int window = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        auto pixel = [&](int i) -> QRgb& {
            const int x = alongRows ? i : line;
            const int y = alongRows ? line : i;
            return reinterpret_cast<QRgb*>(image.scanLine(y))[x];
        };
        for (int i = 0; i < length; ++i) source[static_cast<std::size_t>(i)] = qAlpha(pixel(i));
        int sum = 0;
        for (int i = -radius; i <= radius; ++i)
            if (i >= 0 && i < length) sum += source[static_cast<std::size_t>(i)];
        for (int i = 0; i < length; ++i) {
            const int alpha = sum / window;
            pixel(i) = qRgba(0, 0, 0, alpha);
            const int leaving = i - radius;
            const int entering = i + radius + 1;
            if (leaving >= 0) sum -= source[static_cast<std::size_t>(leaving)];
            if (entering < length) sum += source[static_cast<std::size_t>(entering)];
        }
    }
}

// Draws the source and, behind it, the card's shadow, which lies outside the widget's own
// rectangle where only an effect may paint.
class SurfaceShadowEffect final : public QGraphicsEffect {
public:
    SurfaceShadowEffect(VocalithSurface& surface) : QGraphicsEffect(&surface), surface_(surface) {}

    QRectF boundingRectFor(const QRectF& rect) const override {
        const double reach = VocalithSurface::shadowBlurRadius;
        return rect.adjusted(-reach, -reach, reach, reach + VocalithSurface::shadowOffsetY);
    }

protected:
    void draw(QPainter* painter) override {
        const QRectF card = sourceBoundingRect(Qt::LogicalCoordinates);
        VocalithSurface::paintShadow(
            *painter, VocalithSurface::shape(card, surface_.cornerRadius()),
            VocalithTheme::withOpacity(VocalithTheme::shadow(surface_.palette()),
                                       VocalithSurface::shadowOpacity),
            VocalithSurface::shadowBlurRadius, QPointF(0, VocalithSurface::shadowOffsetY));
        drawSource(painter);
    }

private:
    VocalithSurface& surface_;
};

}  // namespace

VocalithSurface::VocalithSurface(double cornerRadius, bool shadow, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius), shadow_(shadow) {
    if (shadow_) setGraphicsEffect(new SurfaceShadowEffect(*this));
}

QPainterPath VocalithSurface::shape(const QRectF& rect, double cornerRadius) {
    QPainterPath path;
    const double r = std::clamp(cornerRadius, 0.0, std::min(rect.width(), rect.height()) / 2.0);
    if (r <= 0.0) {
        path.addRect(rect);
        return path;
    }
    // The corner's reach along the edges, shortened on a card too small to hold all of it.
    const double e = std::min(r * cornerExtent, std::min(rect.width(), rect.height()) / 2.0);
    const double c = r * cornerControl;
    const double l = rect.left(), t = rect.top(), rr = rect.right(), b = rect.bottom();
    path.moveTo(l + e, t);
    path.lineTo(rr - e, t);
    path.cubicTo(rr - c, t, rr, t + c, rr, t + e);
    path.lineTo(rr, b - e);
    path.cubicTo(rr, b - c, rr - c, b, rr - e, b);
    path.lineTo(l + e, b);
    path.cubicTo(l + c, b, l, b - c, l, b - e);
    path.lineTo(l, t + e);
    path.cubicTo(l, t + c, l + c, t, l + e, t);
    path.closeSubpath();
    return path;
}

void VocalithSurface::paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour,
                                  double blurRadius, QPointF offset) {
    if (colour.alpha() == 0) return;
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QRectF bounds = shape.boundingRect().adjusted(-blurRadius, -blurRadius, blurRadius, blurRadius);
    QImage mask((bounds.size() * ratio).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter maskPainter(&mask);
        maskPainter.setRenderHint(QPainter::Antialiasing);
        maskPainter.scale(ratio, ratio);
        maskPainter.translate(-bounds.topLeft());
        maskPainter.fillPath(shape, Qt::black);
    }
    // Three box passes of half the radius come close to a Gaussian whose deviation is half the
    // radius, the usual reading of a shadow's radius.
    const int box = std::max(1, int(std::lround(blurRadius * ratio / 2.0)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurAlpha(mask, box, true);
        boxBlurAlpha(mask, box, false);
    }
    {
        QPainter tint(&mask);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(mask.rect(), colour);
    }
    mask.setDevicePixelRatio(ratio);
    painter.drawImage(bounds.topLeft() + offset, mask);
}

void VocalithSurface::paint(QPainter& painter, const QRectF& rect, const QPalette& palette,
                            double cornerRadius, bool shadow) {
    const QPainterPath outline = shape(rect, cornerRadius);
    if (shadow)
        paintShadow(painter, outline, VocalithTheme::withOpacity(VocalithTheme::shadow(palette), shadowOpacity),
                    shadowBlurRadius, QPointF(0, shadowOffsetY));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outline, VocalithTheme::surface(palette));
    painter.setClipPath(outline, Qt::IntersectClip);
}

void VocalithSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The shadow of a widget card is its effect's: the widget cannot paint outside itself.
    paint(painter, QRectF(rect()), palette(), cornerRadius_, false);
}

}  // namespace murmurline

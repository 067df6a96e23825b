/*
 * Paints each symbol onto a plain green picture and reads the pixels back. One test makes sure
 * that a symbol leaves visible ink and stays within its square; the other, that the marks of
 * filled symbols are real holes. Both rely on the same fixed size and centre, so that points of
 * the 24-unit design can be turned into pixels.
 */
#include "App/Core/VocalithGlyphs.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Support/OffscreenApplication.h"

namespace murmurline {
namespace {

class VocalithGlyphsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { offscreenApplication(); }
};

// Symbols at 48 points are 53.76 wide, two pixels to a design unit and a little more.
constexpr double size = 48;
constexpr double side = size * 1.12;
const QColor ground(0, 160, 80);
const QColor ink(200, 30, 30);

QImage drawn(VocalithGlyph glyph) {
    QImage image(100, 100, QImage::Format_ARGB32);
    image.fill(ground);
    QPainter painter(&image);
    VocalithGlyphs::paint(painter, glyph, QPointF(50, 50), size, ink, QFont::DemiBold);
    return image;
}

// A point of the 24-unit design square, in the picture.
QPoint at(double x, double y) {
    // The design's middle, (12, 12), lands on the centre (50, 50). A unit is 2.24 pixels, so (12,
    // 4) gives y = 32.08, rounded to 32.
    return QPointF(50 - side / 2 + x * side / 24, 50 - side / 2 + y * side / 24).toPoint();
}

TEST_F(VocalithGlyphsTest, EverySymbolInksOnlyItsOwnSquare) {
    const VocalithGlyph glyphs[] = {
        VocalithGlyph::checkmark,
        VocalithGlyph::xmark,
        VocalithGlyph::arrowDown,
        VocalithGlyph::chevronLeft,
        VocalithGlyph::waveform,
        VocalithGlyph::magicWand,
        VocalithGlyph::wordSpacing,
        VocalithGlyph::micFill,
        VocalithGlyph::keyboardBadgeEllipsis,
        VocalithGlyph::circle,
        VocalithGlyph::checkmarkCircleFill,
        VocalithGlyph::exclamationCircleFill,
        VocalithGlyph::exclamationTriangleFill,
    };
    // Rounded outwards, from 23.12–76.88 to 23–77, so that half-covered pixels along the edge
    // still count as inside.
    const QRect square = QRectF(50 - side / 2, 50 - side / 2, side, side).toAlignedRect();
    for (const VocalithGlyph glyph : glyphs) {
        const QImage image = drawn(glyph);
        int inked = 0, outside = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // Even a faint antialiased trace differs from the ground and counts as ink, which
                // makes the check for ink outside strict.
                if (image.pixelColor(x, y) == ground) continue;
                ++inked;
                if (!square.contains(x, y)) ++outside;
            }
        EXPECT_GT(inked, 60) << static_cast<int>(glyph);
        EXPECT_EQ(outside, 0) << static_cast<int>(glyph);
    }
}

// A filled symbol's marks are holes: what lies below shows through them, whatever its colour.
TEST_F(VocalithGlyphsTest, AFilledSymbolsMarksShowTheGroundThrough) {
    const struct {
        VocalithGlyph glyph;
        QPoint mark;
        QPoint body;
    } cases[] = {
        {VocalithGlyph::exclamationCircleFill, at(12, 9.5), at(6, 12)},
        {VocalithGlyph::exclamationCircleFill, at(12, 17.2), at(18, 12)},
        {VocalithGlyph::checkmarkCircleFill, at(10.7, 15.6), at(12, 4)},
        {VocalithGlyph::exclamationTriangleFill, at(12, 11.5), at(7, 17.5)},
        {VocalithGlyph::exclamationTriangleFill, at(12, 17.14), at(17, 17.5)},
        {VocalithGlyph::keyboardBadgeEllipsis, at(18.5, 17.5), at(18.5, 21)},
    };
    for (const auto& c : cases) {
        const QImage image = drawn(c.glyph);
        // The colours must match exactly, so each sample point has to lie well inside its mark or
        // body, away from edges where antialiasing mixes the two.
        EXPECT_EQ(image.pixelColor(c.mark), ground) << static_cast<int>(c.glyph) << " mark";
        EXPECT_EQ(image.pixelColor(c.body), ink) << static_cast<int>(c.glyph) << " body";
    }
}

}  // namespace
}  // namespace murmurline

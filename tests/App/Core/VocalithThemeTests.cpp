/*
 * Checks the theme's colours, cards, icon tile and fonts by computing values from a light and a
 * dark palette and by painting into images. The shadow tests share one pattern: sample a pixel
 * just below the shape, one just above and one far away, and compare lightness with the plain
 * canvas. Exact shades are not fixed for shadows, only that they are visible, fall downwards and
 * end. Widgets are grabbed into pictures, so no window needs to be shown.
 */
#include "App/Core/VocalithIcon.h"
#include "App/Core/VocalithSurface.h"
#include "App/Core/VocalithTheme.h"

#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QPainter>

#include <functional>

#include "Support/DesktopPalettes.h"
#include "Support/OffscreenApplication.h"

namespace murmurline {
namespace {

class VocalithThemeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { offscreenApplication(); }
    // Before the process's own teardown, which Qt's windowing must not outlive.
    static void TearDownTestSuite() { endOffscreenApplication(); }
};

TEST_F(VocalithThemeTest, EveryColourFollowsTheDesktopsLightOrDarkPalette) {
    const QPalette light = testing::lightDesktopPalette();
    const QPalette dark = testing::darkDesktopPalette();
    const struct {
        const char* name;
        std::function<QColor(const QPalette&)> colour;
    } cases[] = {
        {"primaryAction", [](const QPalette& p) { return VocalithTheme::primaryAction(p); }},
        {"canvas", [](const QPalette& p) { return VocalithTheme::canvas(p); }},
        {"surface", [](const QPalette& p) { return VocalithTheme::surface(p); }},
        {"control", [](const QPalette& p) { return VocalithTheme::control(p); }},
        {"controlBorder", [](const QPalette& p) { return VocalithTheme::controlBorder(p); }},
        {"inactive", [](const QPalette& p) { return VocalithTheme::inactive(p); }},
        {"success", [](const QPalette& p) { return VocalithTheme::success(p); }},
        {"successFill", [](const QPalette& p) { return VocalithTheme::successFill(p); }},
    };
    // Only a difference between the two palettes is asked for, so shades can be tuned without
    // touching this test; a colour that ignored the palette would fail.
    for (const auto& c : cases) EXPECT_NE(c.colour(light), c.colour(dark)) << c.name;
    EXPECT_FALSE(VocalithTheme::isDark(light));
    EXPECT_TRUE(VocalithTheme::isDark(dark));
    // The shadow stays black in both; only its opacity makes it soft.
    EXPECT_EQ(VocalithTheme::shadow(light), VocalithTheme::shadow(dark));
    // The tolerance leaves room for opacity kept in 255 steps, where 0.1 becomes about 26/255 =
    // 0.102.
    EXPECT_NEAR(VocalithTheme::successFill(dark).alphaF(), 0.1, 0.005);
    // QColor::rgb() leaves the opacity out, so this compares the hue and shade alone.
    EXPECT_EQ(VocalithTheme::successFill(dark).rgb(), VocalithTheme::success(dark).rgb());

    // An inset strip stays visible on the card in both modes.
    for (const QPalette* p : {&light, &dark})
        EXPECT_GT(std::abs(VocalithTheme::control(*p).lightness() - VocalithTheme::surface(*p).lightness()), 10);
}

TEST_F(VocalithThemeTest, ACardCastsASoftShadowBelowOnlyWhenAsked) {
    const QPalette light = testing::lightDesktopPalette();
    // The card covers x 40 to 160 and y 40 to 100, which puts the samples at y 104 and y 36 four
    // pixels outside its lower and upper edges.
    const QRectF card(40, 40, 120, 60);
    for (const bool shadow : {false, true}) {
        SCOPED_TRACE(shadow);
        QImage image(200, 160, QImage::Format_ARGB32);
        image.fill(VocalithTheme::canvas(light));
        {
            // The block ends the painter before the image is read.
            QPainter painter(&image);
            VocalithSurface::paint(painter, card, light, 12, shadow);
        }
        const QColor ground = VocalithTheme::canvas(light);
        EXPECT_EQ(image.pixelColor(100, 70), VocalithTheme::surface(light)) << "the card's fill";
        const int below = image.pixelColor(100, 104).lightness();  // 4 under the card's edge
        const int above = image.pixelColor(100, 36).lightness();
        const int far = image.pixelColor(100, 150).lightness();
        EXPECT_EQ(far, ground.lightness());
        if (shadow) {
            EXPECT_LT(below, ground.lightness() - 4) << "a visible shadow below";
            // The blur may darken the canvas above the card too, so the offset shows only in the
            // comparison of both sides.
            EXPECT_LT(below, above) << "offset downwards";
        } else {
            EXPECT_EQ(below, ground.lightness());
            EXPECT_EQ(above, ground.lightness());
            // Checked without a shadow only, since a shadow could tint this pixel. With a radius
            // of 12 the corner's arc passes well inside (40, 40).
            EXPECT_EQ(image.pixelColor(40, 40), ground) << "a rounded corner leaves its tip empty";
        }
    }
}

TEST_F(VocalithThemeTest, ACardWidgetsShadowReachesOutsideTheWidget) {
    const QPalette light = testing::lightDesktopPalette();
    for (const bool shadow : {false, true}) {
        SCOPED_TRACE(shadow);
        QWidget ground;
        ground.setPalette(light);
        ground.setAutoFillBackground(true);
        ground.resize(200, 160);
        // The card is a child of the ground but lives on the stack. Declared after its parent it
        // is destroyed first and detaches itself, so the parent does not try to delete it.
        VocalithSurface card(14, shadow, &ground);
        card.setGeometry(40, 40, 120, 60);
        const QImage image = ground.grab().toImage();
        const QColor canvas = light.color(QPalette::Window);
        EXPECT_EQ(image.pixelColor(100, 70), VocalithTheme::surface(light));
        // This pixel lies below the card's geometry, which ends at y 100, and Qt clips a child's
        // ordinary painting to that geometry. The shadow must therefore reach the ground by
        // another way.
        const int below = image.pixelColor(100, 104).lightness();
        if (shadow)
            EXPECT_LT(below, canvas.lightness() - 4);
        else
            EXPECT_EQ(below, canvas.lightness());
        EXPECT_EQ(image.pixelColor(100, 150), canvas);
    }
}

// The tile's shadow lies outside it: the widget under it paints it, and only where it reaches.
TEST_F(VocalithThemeTest, AnIconTilesShadowFallsBelowItWhereTheWidgetUnderItPaints) {
    class Ground final : public QWidget {
    public:
        VocalithIconTile* tile = nullptr;

    protected:
        void paintEvent(QPaintEvent* event) override {
            QPainter painter(this);
            painter.fillRect(rect(), VocalithTheme::canvas(palette()));
            // The event's region is handed on so that the tile can leave out a shadow that the
            // repaint does not touch.
            tile->paintShadow(painter, *this, event->region());
        }
    };
    const QPalette light = testing::lightDesktopPalette();
    Ground ground;
    ground.setPalette(light);
    ground.resize(200, 200);
    // The ground owns the tile as its parent and deletes it. The pointer must be set before the
    // first paint, because paintEvent uses it unchecked.
    ground.tile = new VocalithIconTile(
        {.side = 64, .cornerRadius = 18, .shadowOpacity = 0.1, .shadowRadius = 12, .shadowOffsetY = 5}, &ground);
    ground.tile->setFixedSize(72, 72);
    ground.tile->move(64, 40);
    // The spare room is shared evenly: (72 - 64) / 2 = 4. With the tile moved to (64, 40), the
    // icon covers x 68 to 132 and y 44 to 108 of the ground.
    EXPECT_EQ(ground.tile->iconRect(), QRectF(4, 4, 64, 64)) << "the icon sits in the middle of its frame";

    const QImage image = ground.grab().toImage();
    const QColor canvas = VocalithTheme::canvas(light);
    // The icon's own blue beside the mark, clipped to its rounded square: the tip of a corner
    // is no blue (only the shadow's grey reaches it).
    const auto blueness = [&](int x, int y) {
        // Grey has equal red and blue and gives about 0, so the difference tells the icon's blue
        // from a shadow of any darkness.
        return image.pixelColor(x, y).blue() - image.pixelColor(x, y).red();
    };
    EXPECT_GT(blueness(72, 60), 60);
    // (68, 44) is the very tip of the icon's square, which the corner radius of 18 cuts away.
    EXPECT_LT(blueness(68, 44), 10);
    const int below = image.pixelColor(100, 114).lightness();  // 6 under the icon, outside the tile
    const int above = image.pixelColor(100, 40).lightness();
    EXPECT_LT(below, canvas.lightness() - 4) << "a visible shadow below";
    EXPECT_LT(below, above) << "offset downwards";
    EXPECT_EQ(image.pixelColor(100, 190), canvas);

    // A repaint that misses the shadow's reach leaves it out, and so costs no blur.
    QImage part(200, 200, QImage::Format_ARGB32);
    part.fill(Qt::white);
    {
        QPainter painter(&part);
        // The painter has no clip of its own, so the white pixel below shows that paintShadow
        // itself heeds the region, here only the rows from 180 to 199.
        ground.tile->paintShadow(painter, ground, QRegion(0, 180, 200, 20));
    }
    EXPECT_EQ(part.pixelColor(100, 114), QColor(Qt::white));
}

TEST_F(VocalithThemeTest, FontSizesAreLayoutUnits) {
    const struct {
        double size;
        QFont::Weight weight;
    } cases[] = {{28, QFont::DemiBold}, {13.5, QFont::DemiBold}, {10.5, QFont::Normal}};
    for (const auto& c : cases) {
        const QFont font = VocalithTheme::systemFont(c.size, c.weight);
        // QFontInfo tells the size of the font really found, in whole pixels, so 13.5 can come out
        // as 13 or 14; the tolerance of 0.75 allows for that. A size taken as points would miss it
        // wherever a point is not a pixel.
        EXPECT_NEAR(QFontInfo(font).pixelSize(), c.size, 0.75) << c.size;
        EXPECT_EQ(font.weight(), c.weight);
    }
}

}  // namespace
}  // namespace murmurline

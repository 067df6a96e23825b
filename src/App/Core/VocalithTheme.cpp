/*
 * Derives the interface's colours from a palette the caller passes in, and its font from the
 * application's. Palette roles are read through one helper, then used as they are, thinned by an
 * opacity or blended with another role. No colour is stored, so a changed palette shows as soon as
 * the caller asks again.
 */
#include "App/Core/VocalithTheme.h"

#include <QGuiApplication>

namespace murmurline {

namespace {

constexpr double controlMix = 0.09;
constexpr double separatorOpacity = 0.14;
constexpr double quaternaryOpacity = 0.25;
constexpr double secondaryOpacity = 0.55;
constexpr double tertiaryOpacity = 0.32;
constexpr double successFillOpacity = 0.1;
constexpr int successHue = 135;

// Reads the active group whatever the widget's state, so colours do not shift when a window loses
// focus. A disabled look is therefore up to the caller.
QColor role(const QPalette& palette, QPalette::ColorRole colourRole) {
    return palette.color(QPalette::Active, colourRole);
}

}  // namespace

QPalette VocalithTheme::defaultPalette() { return QGuiApplication::palette(); }

QColor VocalithTheme::withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(float(colour.alphaF() * opacity));
    return colour;
}

// Linear in each channel, alpha included: 0 gives the first colour and 1 the second. The amount is
// not clamped.
QColor VocalithTheme::mix(const QColor& from, const QColor& to, double amount) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * amount),
                            float(from.greenF() + (to.greenF() - from.greenF()) * amount),
                            float(from.blueF() + (to.blueF() - from.blueF()) * amount),
                            float(from.alphaF() + (to.alphaF() - from.alphaF()) * amount));
}

bool VocalithTheme::isDark(const QPalette& palette) { return role(palette, QPalette::Window).lightnessF() < 0.5; }

QColor VocalithTheme::primaryAction(const QPalette& palette) { return role(palette, QPalette::Highlight); }
QColor VocalithTheme::canvas(const QPalette& palette) { return role(palette, QPalette::Window); }
QColor VocalithTheme::surface(const QPalette& palette) { return role(palette, QPalette::Base); }

// Blending two opaque colours stays opaque, unlike the thinned colours below, which let the ground
// through. Black text on a white base gives a grey of 0.91.
QColor VocalithTheme::control(const QPalette& palette) {
    return mix(role(palette, QPalette::Base), role(palette, QPalette::Text), controlMix);
}

QColor VocalithTheme::controlBorder(const QPalette& palette) {
    return withOpacity(role(palette, QPalette::WindowText), separatorOpacity);
}

QColor VocalithTheme::inactive(const QPalette& palette) {
    return withOpacity(role(palette, QPalette::WindowText), quaternaryOpacity);
}

QColor VocalithTheme::shadow(const QPalette& palette) { return role(palette, QPalette::Shadow); }

QColor VocalithTheme::success(const QPalette& palette) {
    // Brighter on a dark ground, deeper on a light one, as the desktop's own greens are.
    return isDark(palette) ? QColor::fromHsl(successHue, 160, 110) : QColor::fromHsl(successHue, 150, 90);
}

// Built on success, so it follows the same choice between dark and light.
QColor VocalithTheme::successFill(const QPalette& palette) {
    return withOpacity(success(palette), successFillOpacity);
}

QColor VocalithTheme::primaryText(const QPalette& palette) { return role(palette, QPalette::WindowText); }

QColor VocalithTheme::secondaryText(const QPalette& palette) {
    return withOpacity(role(palette, QPalette::WindowText), secondaryOpacity);
}

QColor VocalithTheme::tertiaryText(const QPalette& palette) {
    return withOpacity(role(palette, QPalette::WindowText), tertiaryOpacity);
}

QFont VocalithTheme::systemFont(double size, QFont::Weight weight, double letterSpacing) {
    QFont font = QGuiApplication::font();
    // The size counts 96 units to the inch and points count 72, so 16 becomes 12 points. It must
    // be above zero, as Qt rejects other point sizes.
    font.setPointSizeF(size * 72.0 / 96.0);
    font.setWeight(weight);
    // Zero leaves the application font's own spacing untouched.
    if (letterSpacing != 0.0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

}  // namespace murmurline

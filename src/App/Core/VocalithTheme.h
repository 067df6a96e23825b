#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace murmurline {

// The one palette of the home window and the setup window, and the one place their colours
// are made. Every colour is read from the
// palette it is given (a widget's own, by default the application's) when it is asked for, so
// a desktop switching between light and dark repaints every themed colour without a widget
// being rebuilt. Call these from paint code, never cache the result.
//
// Qt 6.4 has no accent or colour-scheme role, so the mapping is chosen here once:
//   primaryAction  Highlight (the desktop's selection colour is its accent)
//   canvas         Window
//   surface        Base (the fill of entry fields, the desktop's "control background")
//   control        Base mixed 9% towards Text: a quiet inset strip that reads on a card
//   controlBorder  WindowText at 14%: the separator colour
//   inactive       WindowText at 25%: the faintest label level
//   shadow         Shadow
//   success        a green whose lightness follows the desktop's light or dark mode; no role
//                  carries one
//   successFill    success at 10%
//   dark           the Window colour's lightness below one half
class VocalithTheme final {
public:
    VocalithTheme() = delete;

    static QColor primaryAction(const QPalette& palette = defaultPalette());
    static QColor canvas(const QPalette& palette = defaultPalette());
    static QColor surface(const QPalette& palette = defaultPalette());
    static QColor control(const QPalette& palette = defaultPalette());
    static QColor controlBorder(const QPalette& palette = defaultPalette());
    static QColor inactive(const QPalette& palette = defaultPalette());
    static QColor shadow(const QPalette& palette = defaultPalette());
    static QColor success(const QPalette& palette = defaultPalette());
    static QColor successFill(const QPalette& palette = defaultPalette());

    // The three text levels the views write in: primary is the window's text colour, secondary
    // the same at the opacity of a subordinate label, tertiary fainter still (the setup
    // window's summary line).
    static QColor primaryText(const QPalette& palette = defaultPalette());
    static QColor secondaryText(const QPalette& palette = defaultPalette());
    static QColor tertiaryText(const QPalette& palette = defaultPalette());

    static bool isDark(const QPalette& palette = defaultPalette());

    // The system font at `size` layout units, the unit the windows' frames are given in (one
    // device-independent pixel at the reference 96 dpi). A Qt point is 4/3 of that unit, and
    // sizes taken as Qt points would overflow every fixed frame.
    static QFont systemFont(double size, QFont::Weight weight = QFont::Normal, double letterSpacing = 0.0);

    // `colour` with its alpha multiplied by `opacity`.
    static QColor withOpacity(QColor colour, double opacity);
    // The colour `amount` of the way from `from` to `to`, alpha included.
    static QColor mix(const QColor& from, const QColor& to, double amount);

private:
    static QPalette defaultPalette();
};

}  // namespace murmurline

#pragma once

#include <QColor>
#include <QPalette>

namespace murmurline::testing {

// A desktop's own colours, which the views take their grounds and text from.
inline QPalette desktopPalette(QColor window, QColor text, QColor base, QColor button, QColor highlight) {
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Shadow, Qt::black);
    return p;
}

// The light and the dark desktop the home window's pictures and tests are made on.
inline QPalette lightDesktopPalette() {
    return desktopPalette({236, 236, 236}, {20, 20, 20}, {255, 255, 255}, {246, 246, 246}, {0, 110, 230});
}
inline QPalette darkDesktopPalette() {
    return desktopPalette({36, 36, 38}, {235, 235, 235}, {52, 52, 56}, {64, 64, 68}, {40, 140, 255});
}

}  // namespace murmurline::testing

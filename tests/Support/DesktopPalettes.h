#pragma once

#include <QColor>
#include <QPalette>

namespace murmurline::testing {

// The light and the dark desktop palettes the home window's pictures and tests are made in:
// a desktop's own colours, which the views take their grounds and text from.
inline QPalette lightDesktopPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(236, 236, 236));
    p.setColor(QPalette::WindowText, QColor(20, 20, 20));
    p.setColor(QPalette::Base, QColor(255, 255, 255));
    p.setColor(QPalette::Text, QColor(20, 20, 20));
    p.setColor(QPalette::Button, QColor(246, 246, 246));
    p.setColor(QPalette::ButtonText, QColor(20, 20, 20));
    p.setColor(QPalette::Highlight, QColor(0, 110, 230));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Shadow, Qt::black);
    return p;
}

inline QPalette darkDesktopPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(36, 36, 38));
    p.setColor(QPalette::WindowText, QColor(235, 235, 235));
    p.setColor(QPalette::Base, QColor(52, 52, 56));
    p.setColor(QPalette::Text, QColor(235, 235, 235));
    p.setColor(QPalette::Button, QColor(64, 64, 68));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    p.setColor(QPalette::Highlight, QColor(40, 140, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Shadow, Qt::black);
    return p;
}

}  // namespace murmurline::testing

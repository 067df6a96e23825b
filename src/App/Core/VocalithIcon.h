#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include <string>

class QPainter;

namespace murmurline {

// The application's one mark, a waveform whose middle stroke is a microphone, and the two
// ways it is shown: the application icon (the white mark on a blue rounded square: windows,
// the desktop's menu, the home and setup windows) and the tray icon (the mark alone, outlined
// so that it reads on light and dark panels alike). The same numbers draw every size and
// write the icon theme's SVG, so they cannot drift apart.
struct VocalithIcon {
    // The desktop's name for the application: its desktop entry's and its icon's in the icon
    // theme.
    static constexpr const char* applicationId = "org.murmurline.Vocalith";

    static constexpr QColor tileTop{0x62, 0xA0, 0xEA};
    static constexpr QColor tileBottom{0x1A, 0x5F, 0xB4};
    static constexpr QColor markColour{0xFF, 0xFF, 0xFF};
    // The tray's outline, and the mark's colour there while recording.
    static constexpr QColor outlineColour{0x1E, 0x1E, 0x1E};
    static constexpr QColor recordingColour{0xFF, 0x7A, 0x70};

    // The mark filling `box` (a square): five rounded strokes, their edges on whole units of
    // the box when `snapToPixels` (the box then given in device pixels).
    static QPainterPath markPath(const QRectF& box, bool snapToPixels = false);

    static void paintApplicationIcon(QPainter& painter, const QRectF& box);
    static QImage applicationIconImage(int side);
    static QIcon applicationIcon();
    // The application icon as an SVG document, for the icon theme.
    static std::string applicationIconSvg();

    static QIcon trayIcon(bool recording);
};

// The application icon as the home and setup windows show it: the icon the application
// carries (else the mark drawn here, since a view rendered on its own has none), a square of
// `side` in the middle of the widget, clipped to a rounded square with continuous corners,
// over a soft black shadow.
class VocalithIconTile final : public QWidget {
public:
    struct Style {
        double side;
        double cornerRadius;
        double shadowOpacity;
        double shadowRadius;
        double shadowOffsetY;
    };

    explicit VocalithIconTile(Style style, QWidget* parent = nullptr);

    // Where the icon sits in the widget.
    QRectF iconRect() const;

    // The shadow lies outside the tile, where only the widget under it can paint: that widget
    // calls this from its paint code with its own painter and the region being painted.
    void paintShadow(QPainter& painter, const QWidget& host, const QRegion& dirty) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style style_;
};

}  // namespace murmurline

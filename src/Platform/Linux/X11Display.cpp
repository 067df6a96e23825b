/*
 * Reaches Qt's Xlib connection through two lookups, each giving null when the application or
 * platform is of another kind.
 */
#include "Platform/Linux/X11Display.h"

#include <QGuiApplication>

namespace murmurline {

Display* qtX11Display() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application == nullptr) return nullptr;
    auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->display() : nullptr;
}

}  // namespace murmurline

#pragma once

#include <QApplication>

namespace murmurline {

// The one Qt application of a test, tool or benchmark process: on the offscreen platform
// unless the environment names one, with no session bus, made on first use. It is never
// destroyed: Qt's own statics made after it (the input devices of the first key event) go
// first at exit, and its destructor would reach into them.
inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "murmurline-tests";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// A first base of a fixture, so that the application exists before any widget member.
struct WithOffscreenApplication {
    WithOffscreenApplication() { offscreenApplication(); }
};

}  // namespace murmurline

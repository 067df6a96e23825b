#pragma once

#include <QApplication>

namespace murmurline {

// The one Qt application of a test process, on the offscreen platform unless the test
// chose one, and with no session bus.
inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "murmurline-tests";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    static QApplication application(argc, argv);
    return application;
}

}  // namespace murmurline

namespace murmurline {

// A first base of a fixture, so that the application exists before any widget member.
struct WithOffscreenApplication {
    WithOffscreenApplication() { offscreenApplication(); }
};

}  // namespace murmurline

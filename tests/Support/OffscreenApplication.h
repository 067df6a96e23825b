#pragma once

#include <QApplication>

namespace murmurline {

namespace detail {

inline QApplication*& offscreenApplicationSlot() {
    static QApplication* application = nullptr;
    return application;
}

}  // namespace detail

// Ends the application now; the next `offscreenApplication()` makes a new one. Tests whose
// cases send input events call it from TearDownTestSuite: Qt's input devices, made after the
// application, go first at exit, and the application's destructor would reach into them.
inline void endOffscreenApplication() {
    QApplication*& application = detail::offscreenApplicationSlot();
    delete application;
    application = nullptr;
}

// The one Qt application of a test, tool or benchmark process: on the offscreen platform
// unless the environment names one, with no session bus, made on first use and ended at exit.
inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "murmurline-tests";
    static char* argv[] = {name, nullptr};
    QApplication*& application = detail::offscreenApplicationSlot();
    if (!application) {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        application = new QApplication(argc, argv);
        // Made once the first application is, so that at exit it ends the application before
        // the statics Qt made while making it.
        static const struct Ender {
            ~Ender() { endOffscreenApplication(); }
        } ender;
    }
    return *application;
}

// A first base of a fixture, so that the application exists before any widget member.
struct WithOffscreenApplication {
    WithOffscreenApplication() { offscreenApplication(); }
};

}  // namespace murmurline

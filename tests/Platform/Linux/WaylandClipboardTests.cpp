#include "Platform/Qt/QtPasteboard.h"

#include "Support/BlockingWait.h"
#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

// libxkbcommon-x11, under Qt's X11 connection, copies atom names with strndup from replies
// that are not NUL-terminated, which ASan's strict string checks take for an overflow.
extern "C" const char* __asan_default_options() { return "strict_string_checks=0"; }

namespace murmurline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `found` until it yields a value or the servers have had `limit` to start.
template <typename Found>
auto waitFor(Found found, std::chrono::milliseconds limit) -> decltype(found()) {
    decltype(found()) value;
    eventually([&] { return bool(value = found()); }, {.limit = limit, .pause = 50ms});
    return value;
}

std::optional<std::string> missingProgram() {
    for (const char* program : {"Xvfb", "weston", "Xwayland", "wl-paste"})
        if (Subprocess::run({"sh", "-c", std::string("command -v ") + program}).exitCode != 0) return program;
    return std::nullopt;
}

// A Wayland desktop of its own: Weston with XWayland, drawing into a private Xvfb. Weston's
// headless backend has no seat, and a clipboard lives on a seat, so the X11 backend stands
// in for the screen and the keyboard.
struct WestonDesktop {
    TemporaryFolder folder;
    fs::path runtime = folder.path() / "runtime";
    std::unique_ptr<Subprocess> xvfb;
    std::unique_ptr<Subprocess> weston;
    std::string socket = "murmurline-test";
    std::string xwaylandDisplay;
    std::string whyNot;

    WestonDesktop() {
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        const fs::path displayFile = folder.path() / "xvfb.display";
        xvfb = std::make_unique<Subprocess>(std::vector<std::string>{
            "bash", "-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>\"$0\" 2>\"$0.log\"",
            displayFile.string()});
        const auto xvfbDisplay = waitFor(
            [&]() -> std::optional<std::string> {
                std::string number = contentsOf(displayFile);
                if (number.find('\n') == std::string::npos) return std::nullopt;
                return ":" + number.substr(0, number.find('\n'));
            },
            10s);
        if (!xvfbDisplay) {
            whyNot = "Xvfb did not start: " + contentsOf(displayFile.string() + ".log");
            return;
        }
        const fs::path log = folder.path() / "weston.log";
        weston = std::make_unique<Subprocess>(std::vector<std::string>{
            "env", "DISPLAY=" + *xvfbDisplay, "XDG_RUNTIME_DIR=" + runtime.string(), "WAYLAND_DISPLAY=",
            "weston", "--backend=x11-backend.so", "--socket=" + socket, "--xwayland", "--idle-time=0",
            "--no-config", "--log=" + log.string()});
        const auto display = waitFor(
            [&]() -> std::optional<std::string> {
                std::smatch match;
                const std::string text = contentsOf(log);
                if (!std::regex_search(text, match, std::regex("xserver listening on display (:[0-9]+)")))
                    return std::nullopt;
                return match[1].str();
            },
            15s);
        if (!display) {
            whyNot = "Weston did not start XWayland: " + contentsOf(log);
            return;
        }
        xwaylandDisplay = *display;
    }
    ~WestonDesktop() {
        weston.reset();
        xvfb.reset();
    }

    // What a Wayland client pastes, read while this process's event loop serves the
    // selection; nothing when wl-paste fails or hangs.
    std::optional<std::string> paste() const {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("WAYLAND_DISPLAY", QString::fromStdString(socket));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        environment.remove("DISPLAY");
        process.setProcessEnvironment(environment);
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10s, &loop, &QEventLoop::quit);
        process.start("wl-paste", {"--no-newline", "--type", "text/plain;charset=utf-8"});
        loop.exec();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            return std::nullopt;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
        return process.readAllStandardOutput().toStdString();
    }

    // What a Wayland client pastes once it is `expected`, or the last paste after `limit`.
    // XWayland's window manager offers a new X selection to Wayland clients only after it has
    // seen the change, which on a busy machine can take a while: until then wl-paste finds no
    // selection, or the one before. Between tries this process's event loop keeps running, as
    // the window manager may be asking it for the text.
    std::optional<std::string> pasteOnceOffered(const std::string& expected, std::chrono::milliseconds limit) const {
        std::optional<std::string> pasted;
        eventually([&] { return (pasted = paste()) == expected; },
                   [] {
                       QEventLoop pause;
                       QTimer::singleShot(100ms, &pause, &QEventLoop::quit);
                       pause.exec();
                   },
                   {.limit = limit});
        return pasted;
    }
};

TEST(WaylandClipboard, AWaylandClientPastesWhatTheApplicationPutOnTheClipboardThroughXWayland) {
    if (const auto program = missingProgram()) GTEST_SKIP() << *program << " is not installed";
    WestonDesktop desktop;
    if (!desktop.whyNot.empty()) GTEST_SKIP() << desktop.whyNot;

    // The application as it runs on a Wayland desktop: an X11 client of XWayland.
    ::setenv("DISPLAY", desktop.xwaylandDisplay.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    static int argc = 1;
    static char name[] = "WaylandClipboardTests";
    static char* argv[] = {name, nullptr};
    QGuiApplication application(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    QtPasteboard pasteboard;
    for (const char* text : {"héllo it’s dictated — ✓", "line one\nline two"}) {
        ASSERT_TRUE(pasteboard.replaceContents(text)) << text;
        EXPECT_EQ(desktop.pasteOnceOffered(text, 10s), std::optional<std::string>(text)) << text;
    }
}

}  // namespace
}  // namespace murmurline

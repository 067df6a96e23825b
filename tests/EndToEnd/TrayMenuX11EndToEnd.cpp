// The tray menu as a user meets it: the whole application on the test desktop (Xvfb, openbox,
// trayer), its menu opened with the pointer on the tray icon and each item chosen in turn;
// the process must live through every one and end only on "Quit Vocalith". Minimized windows
// come back from a click on the icon and from a second launch.
//
//   TrayMenuX11EndToEnd APPLICATION PASTE_TARGET PICTURES
#include <gtest/gtest.h>

// X11's macros, which the desktop's header brings, break GoogleTest's headers: those first.
#include "EndToEnd/EndToEndDesktop.h"
#include "EndToEnd/PocketsphinxSpeechEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {
namespace {
using namespace endtoend;

struct Configuration {
    std::string application;
    std::string pasteTarget;
    fs::path pictures;
};
Configuration configuration;

constexpr const char* homeTitle = "Vocalith";
constexpr const char* setupTitle = "Vocalith Setup";

// What the window manager and the pointer show of windows, over a connection of its own.
class WindowManagerView {
public:
    WindowManagerView() : display_(XOpenDisplay(nullptr)) {}
    ~WindowManagerView() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    WindowManagerView(const WindowManagerView&) = delete;
    WindowManagerView& operator=(const WindowManagerView&) = delete;

    void movePointer(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }
    void click(int x, int y, unsigned button) {
        movePointer(x, y);
        std::this_thread::sleep_for(80ms);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(60ms);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XSync(display_, False);
    }

    // ICCCM's WM_STATE: 1 normal, 3 iconic; absent while withdrawn.
    std::optional<long> wmState(Window window) {
        const auto values = longs(window, "WM_STATE", XInternAtom(display_, "WM_STATE", False));
        if (!values || values->empty()) return std::nullopt;
        return static_cast<long>(values->front());
    }
    std::vector<std::string> atomNames(Window window, const char* property) {
        std::vector<std::string> names;
        for (const unsigned long value : longs(window, property, XA_ATOM).value_or(std::vector<unsigned long>{})) {
            char* name = XGetAtomName(display_, static_cast<Atom>(value));
            if (name != nullptr) {
                names.emplace_back(name);
                XFree(name);
            }
        }
        return names;
    }
    bool has(Window window, const char* property, const std::string& name) {
        const auto names = atomNames(window, property);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // The functions the window asks the window manager to offer (_MOTIF_WM_HINTS), when it
    // names any.
    std::optional<unsigned long> motifFunctions(Window window) {
        const Atom hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
        const auto values = longs(window, "_MOTIF_WM_HINTS", hints);
        if (!values || values->size() < 2 || ((*values)[0] & motifHasFunctions) == 0) return std::nullopt;
        return (*values)[1];
    }
    static constexpr unsigned long motifHasFunctions = 1, motifMinimize = 1 << 3, motifMaximize = 1 << 4,
                                   motifClose = 1 << 5;

    std::optional<unsigned long> desktopOf(Window window) { return first(window, "_NET_WM_DESKTOP"); }
    std::optional<unsigned long> currentDesktop() { return first(DefaultRootWindow(display_), "_NET_CURRENT_DESKTOP"); }

    // What the window manager's minimize button does.
    void minimize(Window window) {
        XIconifyWindow(display_, window, DefaultScreen(display_));
        XSync(display_, False);
    }
    // What the close button does.
    void close(Window window) { send(window, "_NET_CLOSE_WINDOW", {CurrentTime, 2}); }
    // What a pager does.
    void switchToDesktop(unsigned long desktop) { send(DefaultRootWindow(display_), "_NET_CURRENT_DESKTOP", {static_cast<long>(desktop), CurrentTime}); }

private:
    std::optional<std::vector<unsigned long>> longs(Window window, const char* property, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom name = XInternAtom(display_, property, False);
        std::optional<std::vector<unsigned long>> values;
        if (XGetWindowProperty(display_, window, name, 0, 64, False, type, &actual, &format, &count, &after, &data) ==
                Success &&
            actual == type && format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.emplace(items, items + count);
        }
        if (data != nullptr) XFree(data);
        return values;
    }
    std::optional<unsigned long> first(Window window, const char* property) {
        const auto values = longs(window, property, XA_CARDINAL);
        if (!values || values->empty()) return std::nullopt;
        return values->front();
    }
    void send(Window window, const char* message, std::vector<long> data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, message, False);
        event.xclient.format = 32;
        for (std::size_t index = 0; index < data.size() && index < 5; ++index) event.xclient.data.l[index] = data[index];
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(display_, False);
    }

    Display* display_;
};

// One row of an open menu as the pointer finds it: the stretch of the menu that lights up
// while the pointer is over it.
struct MenuRow {
    int top = 0;
    int bottom = 0;
    int middle() const { return (top + bottom) / 2; }
};

class TrayMenuEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.isOpen()) GTEST_SKIP() << "no X server: DISPLAY is unset (scripts/test starts one)";
        if (!desktop.hasWindowManager()) GTEST_SKIP() << "no window manager on DISPLAY (scripts/test starts openbox)";
        if (std::getenv("PULSE_SERVER") == nullptr || !PulseAudioTestServer::ensureRunning())
            GTEST_SKIP() << "no audio server: PULSE_SERVER is unset or silent (scripts/test starts one); "
                         << PulseAudioTestServer::problem();
        if (Subprocess::run({"xdotool", "search", "--classname", "trayer"}).output.empty())
            GTEST_SKIP() << "no tray on DISPLAY (scripts/test starts trayer)";
        ASSERT_TRUE(desktop.hasXTest()) << "the X server lacks the XTest extension";
        if (!PocketsphinxSpeechEngine::isSystemModelInstalled())
            GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/install-deps installs it)";
        microphone = std::make_unique<VirtualMicrophone>("Tray microphone");
        home.emplace(folder.path());
        ASSERT_NO_THROW({
            PocketsphinxSpeechEngine().download(std::nullopt, false, SpeechRecognitionEngine::ModelVersion::v3,
                                                SpeechRecognitionEngine::EncoderPrecision::int8, {});
            installQwen3Model({});
        });
        target = std::make_unique<PasteTarget>(configuration.pasteTarget);
        ASSERT_TRUE(waitUntil([&] { return target->readyPid().has_value(); }, 15s))
            << "the paste target never reported ready";
        ASSERT_TRUE(waitUntil([&] { return desktop.ownerOf(desktop.activeWindow()) == *target->readyPid(); }, 10s))
            << "the paste target's window never became active";
        targetWindow = desktop.activeWindow();
    }

    void TearDown() override {
        if (!desktop.isOpen()) return;
        if (application.program && application.program->isRunning() && !application.program->stop())
            std::fprintf(stderr, "note: the application did not end by itself on SIGTERM\n");
        if (HasFailure() && application.program)
            std::fprintf(stderr, "--- application log ---\n%s\n", application.log().c_str());
    }

    void start(bool setupCompleted) {
        home->writePreferences(microphone->sourceName(), false);
        if (!setupCompleted) {
            std::ofstream(preferencesFile()) << "{\n  \"completedOnboarding\": false\n}\n";
        }
        const std::vector<std::string> arguments{configuration.application, "--pocketsphinx"};
        if (setupCompleted) {
            const auto problem = startApplication(desktop, arguments, home->environment(),
                                                  folder.path() / "application.log", targetWindow, application);
            ASSERT_FALSE(problem.has_value()) << *problem;
        } else {
            application.logFile = folder.path() / "application.log";
            application.program =
                std::make_unique<LaunchedProgram>(arguments, home->environment(), application.logFile);
        }
    }

    pid_t pid() const { return application.program->pid(); }
    bool running() { return application.program->isRunning(); }
    fs::path preferencesFile() const {
        return home->home / ".config" / std::string(JsonDefaultsStore::folderName) / "defaults.json";
    }
    nlohmann::json preferences() const {
        return nlohmann::json::parse(readFile(preferencesFile()), nullptr, false);
    }

    // Ended by itself with status 0, as the orderly quit ends it.
    void expectOrderlyEnd() {
        const auto status = application.program->endStatus();
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                     : "exit status " + std::to_string(WEXITSTATUS(*status)));
    }

    void picture(const std::string& moment) {
        fs::create_directories(configuration.pictures);
        const fs::path file = configuration.pictures / ("tray-" + moment + ".png");
        EXPECT_TRUE(desktop.screenshot(file)) << "no screenshot written to " << file;
    }

    // Every window the application shows is named for the program as the user knows it.
    void expectNamesSayVocalith(const std::string& moment) {
        for (const auto& window : shownWindows())
            EXPECT_EQ(window.name.find("Murmurline"), std::string::npos) << moment << ": \"" << window.name << '"';
    }

    std::vector<Desktop::WindowInfo> shownWindows() {
        std::vector<Desktop::WindowInfo> shown;
        for (const auto& window : desktop.windowsOf(pid()))
            if (window.viewable) shown.push_back(window);
        return shown;
    }
    // The icon the tray docks: the application's small window inside the tray's strip at the
    // top of the screen.
    std::optional<Desktop::WindowInfo> trayIcon() {
        for (const auto& window : shownWindows())
            if (window.y < 40 && window.width <= 48 && window.height <= 48 && window.name != overlayName) return window;
        return std::nullopt;
    }
    // The application's top-level window titled `title` as the window manager manages it.
    std::optional<Window> managedWindow(const std::string& title) {
        for (const auto& window : desktop.windowsOf(pid()))
            if (const auto state = wm.wmState(window.id); window.name == title && (state == 1 || state == 3))
                return window.id;
        return std::nullopt;
    }
    bool shownAndNotIconic(Window window) {
        return wm.wmState(window) == 1 && !wm.has(window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN") && isShown(window);
    }
    std::string describe(Window window) {
        std::string text = "WM_STATE " + std::to_string(wm.wmState(window).value_or(-1)) + ", _NET_WM_STATE:";
        for (const auto& name : wm.atomNames(window, "_NET_WM_STATE")) text += " " + name;
        text += ", desktop " + std::to_string(wm.desktopOf(window).value_or(99)) + " of current " +
                std::to_string(wm.currentDesktop().value_or(99)) + ", allowed:";
        for (const auto& name : wm.atomNames(window, "_NET_WM_ALLOWED_ACTIONS")) text += " " + name;
        return text;
    }

    // A popup of the application that was not there before: an open menu.
    std::optional<Desktop::WindowInfo> newPopup(const std::vector<Window>& before) {
        for (const auto& window : shownWindows())
            if (std::find(before.begin(), before.end(), window.id) == before.end() && window.name != overlayName &&
                !wm.wmState(window.id).has_value() && window.height > 40)
                return window;
        return std::nullopt;
    }
    bool isShown(Window id) {
        for (const auto& window : shownWindows())
            if (window.id == id) return true;
        return false;
    }
    std::vector<Window> shownIds() {
        std::vector<Window> ids;
        for (const auto& window : shownWindows()) ids.push_back(window.id);
        return ids;
    }

    // The rows of the open menu `menu` that light up under the pointer, top to bottom, found by
    // moving the pointer down its middle from where it is now, outside the menu.
    std::vector<MenuRow> rowsUnderPointer(const Desktop::WindowInfo& menu) {
        const int x = menu.x + menu.width / 2;
        const auto look = [&] { return desktop.pixels(menu.x, menu.y, menu.width, menu.height); };
        const auto settled = [&] {
            auto seen = look();
            for (int tries = 0; tries < 20; ++tries) {
                std::this_thread::sleep_for(25ms);
                auto again = look();
                if (again == seen) break;
                seen = std::move(again);
            }
            return seen;
        };
        const auto idle = settled();
        std::vector<MenuRow> rows;
        std::vector<std::uint32_t> current;
        for (int y = menu.y + 2; y < menu.y + menu.height - 2; y += 2) {
            wm.movePointer(x, y);
            const auto seen = settled();
            if (seen == idle) {
                current.clear();
                continue;
            }
            if (!rows.empty() && seen == current) {
                rows.back().bottom = y;
                continue;
            }
            current = seen;
            rows.push_back({y, y});
        }
        return rows;
    }

    struct OpenMenu {
        Desktop::WindowInfo window;
        std::vector<MenuRow> rows;
    };
    // Clicks the tray icon with the right button and finds the menu's rows.
    std::optional<OpenMenu> openTrayMenu(const std::string& moment) {
        const auto icon = trayIcon();
        if (!icon) {
            ADD_FAILURE() << "no tray icon; the application's windows:" << desktop.describeWindowsOf(pid());
            return std::nullopt;
        }
        const auto before = shownIds();
        wm.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
        std::optional<Desktop::WindowInfo> menu;
        if (!waitUntil([&] { return (menu = newPopup(before)).has_value(); }, 10s)) {
            ADD_FAILURE() << "the tray menu never opened; the application's windows:" << desktop.describeWindowsOf(pid());
            return std::nullopt;
        }
        std::this_thread::sleep_for(300ms);
        picture(moment);
        expectNamesSayVocalith(moment);
        OpenMenu open{*menu, rowsUnderPointer(*menu)};
        // The version, the microphone submenu, the three commands and quit; the version row is
        // disabled and does not light up.
        if (open.rows.size() != 5) {
            ADD_FAILURE() << "the tray menu shows " << open.rows.size() << " rows that the pointer can choose";
            return std::nullopt;
        }
        return open;
    }
    enum Item { microphoneSubmenu, startRecording, checkForUpdates, runSetupAgain, quit };
    void choose(const OpenMenu& menu, Item row) {
        wm.click(menu.window.x + menu.window.width / 2, menu.rows[row].middle(), 1);
    }

    Desktop desktop;
    WindowManagerView wm;
    TemporaryFolder folder;
    std::unique_ptr<VirtualMicrophone> microphone;
    std::optional<ApplicationHome> home;
    std::unique_ptr<PasteTarget> target;
    Window targetWindow = 0;
    RunningApplication application;
};

TEST_F(TrayMenuEndToEnd, EveryItemChosenWithThePointerLeavesTheApplicationRunningUntilQuit) {
    start(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return trayIcon().has_value(); }, 10s))
        << "no tray icon; the application's windows:" << desktop.describeWindowsOf(pid());

    // "Start Recording": a hands-free recording, which Escape throws away.
    {
        const auto menu = openTrayMenu("menu-open");
        ASSERT_TRUE(menu.has_value());
        choose(*menu, startRecording);
        EXPECT_TRUE(application.waitForOverlay(desktop, true)) << "no recording began";
        picture("recording");
        ASSERT_TRUE(running()) << "the application ended after \"Start Recording\"";
        desktop.tap(XK_Escape);
        EXPECT_TRUE(application.waitForOverlay(desktop, false)) << "Escape left the recording going";
    }

    // "Check for Updates…": this build has no feed, so a notice says so; the user dismisses it.
    {
        const auto menu = openTrayMenu("menu-before-update-check");
        ASSERT_TRUE(menu.has_value());
        const auto before = shownIds();
        choose(*menu, checkForUpdates);
        std::optional<Desktop::WindowInfo> notice;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const auto& window : shownWindows())
                    if (std::find(before.begin(), before.end(), window.id) == before.end() &&
                        wm.wmState(window.id).has_value())
                        return (notice = window).has_value();
                return false;
            },
            10s))
            << "no notice came up; the application's windows:" << desktop.describeWindowsOf(pid());
        picture("update-notice");
        expectNamesSayVocalith("the update notice");
        ASSERT_TRUE(running()) << "the application ended after \"Check for Updates…\"";
        if (notice) {
            wm.close(notice->id);
            EXPECT_TRUE(waitUntil([&] { return !isShown(notice->id); }, 10s)) << "the notice stayed";
        }
    }

    // The microphone submenu: the system default, chosen instead of the stored microphone,
    // removes the stored choice.
    {
        ASSERT_EQ(preferences().value("selectedInputDeviceUID", ""), microphone->sourceName());
        const auto menu = openTrayMenu("menu-before-microphone");
        ASSERT_TRUE(menu.has_value());
        const auto before = shownIds();
        wm.movePointer(menu->window.x + menu->window.width / 2, menu->rows[microphoneSubmenu].middle());
        std::optional<Desktop::WindowInfo> submenu;
        ASSERT_TRUE(waitUntil([&] { return (submenu = newPopup(before)).has_value(); }, 10s))
            << "the Microphone submenu never opened; the application's windows:" << desktop.describeWindowsOf(pid());
        std::this_thread::sleep_for(300ms);
        picture("microphone-submenu");
        // Straight across into the submenu, then down its rows.
        const auto rows = rowsUnderPointer(*submenu);
        ASSERT_GE(rows.size(), 2u) << "the submenu lists the system default and at least one microphone";
        wm.click(submenu->x + submenu->width / 2, rows.front().middle(), 1);
        EXPECT_TRUE(waitUntil([&] { return !preferences().contains("selectedInputDeviceUID"); }, 10s))
            << "choosing the system default left " << readFile(preferencesFile());
        ASSERT_TRUE(running()) << "the application ended after a microphone was chosen";
    }

    // "Run Setup Again…": the tray icon goes and the setup window comes.
    std::optional<Window> setup;
    {
        const auto menu = openTrayMenu("menu-before-setup");
        ASSERT_TRUE(menu.has_value());
        choose(*menu, runSetupAgain);
        EXPECT_TRUE(waitUntil([&] { return (setup = managedWindow(setupTitle)).has_value(); }, 10s))
            << "no setup window; the application's windows:" << desktop.describeWindowsOf(pid());
        std::this_thread::sleep_for(500ms);
        picture("setup-again");
        expectNamesSayVocalith("setup");
        ASSERT_TRUE(running()) << "the application ended after \"Run Setup Again…\"";
        ASSERT_TRUE(setup.has_value());
        EXPECT_FALSE(trayIcon().has_value()) << "the tray icon stayed during setup";
        // A setup that runs has nothing to minimize to: no tray icon. Closing it quits. Openbox
        // draws a minimize button on every normal window whatever it is asked; what the window
        // asks is read here.
        const auto functions = wm.motifFunctions(*setup);
        ASSERT_TRUE(functions.has_value()) << "the setup window leaves its buttons to the window manager";
        EXPECT_EQ(*functions & WindowManagerView::motifMinimize, 0u) << "the setup window asks for minimize";
        EXPECT_NE(*functions & WindowManagerView::motifClose, 0u) << "the setup window has no close";
        EXPECT_TRUE(wm.has(*setup, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_CLOSE")) << describe(*setup);
    }

    // Minimized all the same (a window manager may offer it from its own menu), the setup
    // window comes back at a second launch.
    {
        wm.minimize(*setup);
        ASSERT_TRUE(waitUntil([&] { return wm.wmState(*setup) == 3; }, 10s)) << describe(*setup);
        LaunchedProgram second({configuration.application, "--pocketsphinx"}, home->environment(),
                               folder.path() / "second.log");
        EXPECT_TRUE(waitUntil([&] { return !second.isRunning(); }, 30s)) << "the second launch stayed";
        EXPECT_TRUE(waitUntil([&] { return shownAndNotIconic(*setup); }, 10s))
            << "the second launch left the setup window " << describe(*setup);
        ASSERT_TRUE(running());
    }

    // Through setup with the Return key, which presses each page's primary button, back to the
    // home window and the tray.
    {
        desktop.activate(*setup);
        std::optional<Window> homeWindow;
        for (int press = 0; press < 40 && running(); ++press) {
            if ((homeWindow = managedWindow(homeTitle)) && shownAndNotIconic(*homeWindow) && trayIcon()) break;
            if (press == 2) picture("setup-page");
            desktop.tap(XK_Return);
            std::this_thread::sleep_for(700ms);
        }
        picture("after-setup");
        ASSERT_TRUE(running()) << "the application ended during setup";
        ASSERT_TRUE(homeWindow.has_value()) << "setup never finished; the application's windows:"
                                            << desktop.describeWindowsOf(pid());
        EXPECT_TRUE(trayIcon().has_value()) << "the tray icon did not come back";
        EXPECT_FALSE(desktop.shownWindowNamed(pid(), setupTitle).has_value()) << "the setup window stayed";
    }

    // The home window, fixed in size, cannot be maximized; minimized and sent to another
    // desktop's background, a click on the tray icon brings it back to the desktop in view.
    {
        const auto homeWindow = managedWindow(homeTitle);
        ASSERT_TRUE(homeWindow.has_value());
        EXPECT_FALSE(wm.has(*homeWindow, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MAXIMIZE_HORZ"))
            << describe(*homeWindow);
        EXPECT_FALSE(wm.has(*homeWindow, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MAXIMIZE_VERT"))
            << describe(*homeWindow);
        EXPECT_TRUE(wm.has(*homeWindow, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MINIMIZE"))
            << describe(*homeWindow);
        const auto functions = wm.motifFunctions(*homeWindow);
        EXPECT_TRUE(functions.has_value() && (*functions & WindowManagerView::motifMaximize) == 0)
            << "the home window asks for maximize";

        wm.minimize(*homeWindow);
        ASSERT_TRUE(waitUntil([&] { return wm.wmState(*homeWindow) == 3; }, 10s)) << describe(*homeWindow);
        picture("home-minimized");
        const auto icon = trayIcon();
        ASSERT_TRUE(icon.has_value());
        wm.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 1);
        EXPECT_TRUE(waitUntil([&] { return shownAndNotIconic(*homeWindow); }, 10s))
            << "a click on the tray icon left the home window " << describe(*homeWindow);
        std::this_thread::sleep_for(500ms);
        picture("home-restored");
        expectNamesSayVocalith("home");

        wm.minimize(*homeWindow);
        ASSERT_TRUE(waitUntil([&] { return wm.wmState(*homeWindow) == 3; }, 10s)) << describe(*homeWindow);
        const unsigned long elsewhere = wm.currentDesktop().value_or(0) == 0 ? 1 : 0;
        wm.switchToDesktop(elsewhere);
        ASSERT_TRUE(waitUntil([&] { return wm.currentDesktop() == elsewhere; }, 10s))
            << "the window manager has one desktop only";
        LaunchedProgram second({configuration.application, "--pocketsphinx"}, home->environment(),
                               folder.path() / "second.log");
        EXPECT_TRUE(waitUntil([&] { return !second.isRunning(); }, 30s)) << "the second launch stayed";
        EXPECT_TRUE(waitUntil(
            [&] { return shownAndNotIconic(*homeWindow) && wm.desktopOf(*homeWindow) == elsewhere; }, 10s))
            << "a second launch left the home window " << describe(*homeWindow);
        std::this_thread::sleep_for(500ms);
        picture("home-on-another-desktop");
        ASSERT_TRUE(running());
    }

    // "Quit Vocalith" ends it, in order.
    {
        const auto menu = openTrayMenu("menu-before-quit");
        ASSERT_TRUE(menu.has_value());
        choose(*menu, quit);
        EXPECT_TRUE(waitUntil([&] { return !running(); }, 15s)) << "\"Quit Vocalith\" left the application running";
        expectOrderlyEnd();
    }
}

TEST_F(TrayMenuEndToEnd, ClosingTheSetupWindowQuitsTheApplication) {
    start(false);
    if (HasFatalFailure()) return;
    std::optional<Window> setup;
    ASSERT_TRUE(waitUntil([&] { return (setup = managedWindow(setupTitle)).has_value(); }, 60s))
        << "no setup window; the application's windows:" << desktop.describeWindowsOf(pid());
    std::this_thread::sleep_for(500ms);
    picture("first-setup");
    wm.close(*setup);
    EXPECT_TRUE(waitUntil([&] { return !running(); }, 15s)) << "closing the setup window left the application running";
    expectOrderlyEnd();
}

}  // namespace
}  // namespace murmurline

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s APPLICATION PASTE_TARGET PICTURES\n", argv[0]);
        return 2;
    }
    murmurline::configuration.application = argv[1];
    murmurline::configuration.pasteTarget = argv[2];
    murmurline::configuration.pictures = argv[3];
    return RUN_ALL_TESTS();
}

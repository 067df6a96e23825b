// Delivery of a transcript into other processes on a real X server with a window manager:
// the clipboard, the activation of the target's window and the synthesized paste.
#include "Concurrency/JoinHandle.h"
#include "Concurrency/SteadyClock.h"
#include "Platform/Qt/QtMainExecutor.h"
#include "Platform/Qt/QtPasteboard.h"
#include "Platform/Linux/X11Display.h"
#include "Platform/Linux/X11Workspace.h"
#include "Platform/Linux/XTestKeyEventPoster.h"
#include "Support/BlockingWait.h"
#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"
#include "System/FocusedTextInserter.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// The accented letter, the curly apostrophe, the dash and the check mark lie outside ASCII, so a
// paste that damaged the UTF-8 on its way would fail the comparisons.
const std::string dictated = "héllo it’s dictated — ✓";

// Turns the Qt loop (our process serves the clipboard meanwhile) until `done` holds; false
// when the other side never got there.
bool turnUntil(const std::function<bool()>& done) {
    // The second argument runs between two checks of `done` and handles Qt events for at most 20
    // ms, so the condition is looked at again soon even when events keep coming.
    return eventually(done, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }, {.limit = 10s});
}

// A window of another process, which reports what it received line by line.
class TargetWindow {
public:
    // Passes the report path first and the options after it, then returns only once the process
    // has announced itself, so a test can use `pid` straight away. A window that stays away is
    // recorded as a failure, not thrown.
    explicit TargetWindow(const std::vector<std::string>& options) : report_(folder_.path() / "report") {
        std::vector<std::string> arguments{MURMURLINE_PASTE_TARGET, report_.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        process_ = std::make_unique<Subprocess>(arguments);
        // "ready " is six characters long, so "ready 4711" gives pid 4711. While pid is 0 the
        // workspace is not asked.
        const bool ready = turnUntil([&] {
            for (const auto& line : lines())
                if (line.starts_with("ready ")) pid = std::stoi(line.substr(6));
            return pid != 0 && X11Workspace(qtX11Display()).isRunning(pid);
        });
        EXPECT_TRUE(ready) << "the target window did not come up";
        // Let the window manager finish mapping and focusing it.
        settle(300ms);
    }

    // Reads the whole report afresh on each call, which picks up lines written since the last one.
    // A report that does not exist yet gives an empty list.
    std::vector<std::string> lines() const {
        std::ifstream file(report_);
        std::vector<std::string> read;
        for (std::string line; std::getline(file, line);) read.push_back(line);
        return read;
    }
    // Compares whole lines: "key Ctrl+Shift+V" does not satisfy a wait for "key Ctrl+V".
    bool waitFor(const std::string& line) const {
        return turnUntil([&] {
            const std::vector<std::string> seen = lines();
            return std::ranges::find(seen, line) != seen.end();
        });
    }
    // Drops the announcement, so an empty result means that the window reported neither keys nor
    // text.
    std::vector<std::string> received() const {
        std::vector<std::string> seen = lines();
        std::erase_if(seen, [](const std::string& line) { return line.starts_with("ready "); });
        return seen;
    }

    // Stays 0 until the announcement has been read.
    ProcessId pid = 0;

private:
    // Handles events for the whole duration; a plain sleep would leave requests to this process's
    // Qt connection unanswered.
    static void settle(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // The order of these members matters: report_ is built from folder_, and process_, declared
    // last, is destroyed before the folder that holds its report.
    TemporaryFolder folder_;
    std::filesystem::path report_;
    std::unique_ptr<Subprocess> process_;
};

// Joins the real pasteboard, workspace and key poster in one inserter. GoogleTest constructs these
// members before SetUp runs, so without a display the workspace and the key poster are built with
// a null pointer before the test is skipped.
class X11Desktop : public testing::Test {
protected:
    void SetUp() override {
        if (qtX11Display() == nullptr) GTEST_SKIP() << "no X server: DISPLAY is unset (scripts/test starts one)";
        // An empty desktop may have no application in front even with a window manager running.
        // The atom is therefore looked up as well: with True, XInternAtom does not create it and
        // returns None when nobody has used the name on this server.
        if (!workspace.frontmostApplication() && XInternAtom(qtX11Display(), "_NET_SUPPORTING_WM_CHECK", True) == None)
            GTEST_SKIP() << "no window manager on DISPLAY (scripts/test starts openbox)";
        ASSERT_TRUE(keys.mayPostKeyEvents()) << "the X server lacks the XTest extension";
    }

    // The delivery is spawned on the executor of the Qt loop, so this thread has to keep turning
    // that loop for it to reach its end; blocking here would stall it.
    TextInsertionResult insert(ProcessId target) {
        auto delivery = spawn(loop, inserter.insert(dictated, target));
        EXPECT_TRUE(turnUntil([&] { return delivery.isDone(); }));
        return delivery.result();
    }

    SteadyClock clock;
    QtMainExecutor loop{clock};
    QtPasteboard pasteboard;
    X11Workspace workspace{qtX11Display()};
    XTestKeyEventPoster keys{qtX11Display()};
    // Declared last because it is built from the members above, and so it is also destroyed before
    // them.
    FocusedTextInserter inserter{pasteboard, workspace, keys, clock};
};

TEST_F(X11Desktop, PastesIntoAnotherProcessInEveryKeyboardLayout) {
    // The layout belongs to the X server and would outlast the test. A destructor puts it back
    // even when a failed ASSERT leaves the function early.
    struct Restore {
        ~Restore() { Subprocess::run({"setxkbmap", "us"}); }
    } restore;
    // The first word is the layout and the second its variant: {"us", "dvorak"} runs "setxkbmap us
    // dvorak". Dvorak has V on another physical key than the US layout, so a fixed key code for V
    // would paste in one and not in the other.
    const std::vector<std::vector<std::string>> layouts = {{"us"}, {"us", "dvorak"}, {"fr"}};
    for (const auto& layout : layouts) {
        std::vector<std::string> command{"setxkbmap"};
        command.insert(command.end(), layout.begin(), layout.end());
        ASSERT_EQ(Subprocess::run(command).exitCode, 0) << layout.back();

        TargetWindow target({});
        // Opened second to take the front, so the insertion has to activate `target` before it
        // pastes.
        TargetWindow inFront({});
        ASSERT_EQ(workspace.frontmostApplication(), FrontmostApplication{inFront.pid}) << layout.back();

        EXPECT_EQ(insert(target.pid), TextInsertionResult::pasted) << layout.back();
        // The result alone only tells what the inserter believes; this line shows that the text
        // arrived in the other process.
        EXPECT_TRUE(target.waitFor("text " + dictated)) << layout.back();
        EXPECT_EQ(workspace.frontmostApplication(), FrontmostApplication{target.pid}) << layout.back();
        EXPECT_TRUE(inFront.received().empty()) << layout.back();
    }
}

// Terminals by their window class: most paste the clipboard on Control+Shift+V; xterm and
// urxvt paste only the primary selection, on Shift+Insert, and find the text there too.
TEST_F(X11Desktop, ATerminalGetsThePasteKeysOfItsKind) {
    const struct {
        const char* windowClass;
        const char* keys;
        bool primary;
    } cases[] = {
        {"gnome-terminal", "key Ctrl+Shift+V", false},
        {"xterm", "key Shift+Ins", true},
        {"urxvt", "key Shift+Ins", true},
    };
    for (const auto& c : cases) {
        // Gives the primary selection a known text before each case. Afterwards gnome-terminal
        // must have left it alone, while for xterm and urxvt it must hold the dictated text.
        QGuiApplication::clipboard()->setText("selected before", QClipboard::Selection);
        TargetWindow terminal({"--keys", "--class", c.windowClass});
        EXPECT_EQ(insert(terminal.pid), TextInsertionResult::pasted) << c.windowClass;
        EXPECT_TRUE(terminal.waitFor(c.keys)) << c.windowClass;
        // The whole list is compared, so a second paste or a stray key would fail here.
        EXPECT_EQ(terminal.received(), std::vector<std::string>{c.keys}) << c.windowClass;
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), dictated) << c.windowClass;
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString(),
                  c.primary ? dictated : std::string("selected before"))
            << c.windowClass;
    }
}

// A real xterm, whose shell hands every byte it receives to a file: the pasted text lands.
TEST_F(X11Desktop, ThePasteIntoARealXtermLandsTheText) {
    if (Subprocess::run({"sh", "-c", "command -v xterm"}).exitCode != 0)
        GTEST_SKIP() << "xterm is not installed (scripts/install-deps installs it)";
    TemporaryFolder folder;
    const auto received = folder.path() / "received";
    // The shell writes $PPID here, the identifier of its parent, which is xterm. It does so after
    // stty, so once the number can be read the terminal is already raw.
    const auto started = folder.path() / "started";
    // Raw and without echo, so that cat gets the pasted bytes as they come, with no newline.
    Subprocess xterm({"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-e", "sh", "-c",
                      "stty raw -echo; echo $PPID > '" + started.string() + "'; exec cat > '" + received.string() + "'"});
    ProcessId pid = 0;
    ASSERT_TRUE(turnUntil([&] {
        std::ifstream in(started);
        // The extraction fails while the file is missing or still empty, and the next turn tries
        // again.
        if (!(in >> pid)) return false;
        return X11Workspace(qtX11Display()).isRunning(pid) &&
               workspace.frontmostApplication() == FrontmostApplication{pid};
    })) << "xterm's window never came up in front";

    EXPECT_EQ(insert(pid), TextInsertionResult::pasted);
    auto landed = [&] {
        std::ifstream in(received);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Waits for the full text rather than for any bytes, since cat may write it in several pieces.
    EXPECT_TRUE(turnUntil([&] { return landed() == dictated; })) << "xterm received \"" << landed() << '"';
}

TEST_F(X11Desktop, AHeldShiftIsLiftedForThePasteAndPutBack) {
    Display* display = qtX11Display();
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    // XQueryKeymap fills 32 bytes with one bit for each key code. Key code 50, for example, is bit
    // 2 of byte 6.
    auto shiftIsDown = [&] {
        char pressed[32] = {};
        XQueryKeymap(display, pressed);
        return (pressed[shift / 8] & (1 << (shift % 8))) != 0;
    };
    TargetWindow window({"--keys"});
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    // The round trip makes sure that the server has handled the press before the key map is read.
    XSync(display, False);
    ASSERT_TRUE(shiftIsDown());

    EXPECT_EQ(insert(window.pid), TextInsertionResult::pasted);
    // A Shift still down during the paste would have shown up in the reported key combination.
    EXPECT_TRUE(window.waitFor("key Ctrl+V"));
    EXPECT_TRUE(shiftIsDown()) << "the user's Shift is held again after the paste";
    // A key pressed through XTest stays down on the server until it is released, and would
    // otherwise reach into the tests that follow.
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(window.received(), std::vector<std::string>{"key Ctrl+V"});
}

TEST_F(X11Desktop, ATargetThatNeverBecomesActiveKeepsTheTextOnTheClipboard) {
    TargetWindow unfocusable({"--refuse-focus"});
    TargetWindow inFront({});
    // No paste keys may be sent here, as they would land in the window that is in front. Both
    // reports must therefore stay empty, and the user is left with the text on the clipboard.
    EXPECT_EQ(insert(unfocusable.pid), TextInsertionResult::copiedToClipboard);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), dictated);
    EXPECT_EQ(workspace.frontmostApplication(), FrontmostApplication{inFront.pid});
    EXPECT_TRUE(inFront.received().empty());
    EXPECT_TRUE(unfocusable.received().empty());
}

}  // namespace
}  // namespace murmurline

int main(int argc, char** argv) {
    // Runs before Qt sees the arguments, because it removes the GoogleTest flags from them.
    testing::InitGoogleTest(&argc, argv);
    // Stays null without a display, since creating a QApplication on the xcb platform would abort
    // the process; the fixture then skips its tests.
    std::unique_ptr<QApplication> application;
    // Only an X server will do: the offscreen plugin has no windows of other processes.
    if (std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0') {
        // Has to be set before the application is constructed, which is when Qt picks its platform
        // plugin.
        qputenv("QT_QPA_PLATFORM", "xcb");
        application = std::make_unique<QApplication>(argc, argv);
    }
    return RUN_ALL_TESTS();
}

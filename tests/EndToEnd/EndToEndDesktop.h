#pragma once

// A dictation on a real desktop, as the end-to-end test and the end-to-end benchmark drive
// it: the X server with its window manager, another process's text field to dictate into,
// the application under test started with a private home, and the record of what its
// speech engine recognized.
#include "EndToEnd/Recognitions.h"
#include "Inference/Parakeet/ParakeetSpeechEngine.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Inference/Qwen3/TinyQwen3Repository.h"
#include "Platform/Linux/CurlModelHubClient.h"
#include "Platform/Linux/JsonDefaultsStore.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/PulseAudioTestServer.h"
#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"
#include "Transcription/TranscriptPostProcessor.h"

#include <QImage>

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmurline::endtoend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The window the application's overlay draws in.
inline constexpr const char* overlayName = "Vocalith Overlay";

// Polls `done` every `interval` until it holds or `limit` passes.
inline bool waitUntil(const std::function<bool()>& done, Steady::duration limit, Steady::duration interval = 20ms) {
    const auto giveUp = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() > giveUp) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The X server as the user's desktop sees it: windows, their owners, the active window and
// the keyboard.
class Desktop {
public:
    Desktop() : display_(XOpenDisplay(nullptr)) {
        // Other processes' windows come and go while they are read; a window that went away
        // reads as one without properties instead of ending the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Desktop() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    bool hasWindowManager() {
        return property(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK").has_value();
    }
    bool hasXTest() {
        int event = 0, error = 0, major = 0, minor = 0;
        return XTestQueryExtension(display_, &event, &error, &major, &minor) == True;
    }

    Window activeWindow() {
        return static_cast<Window>(property(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW").value_or(0));
    }
    std::optional<pid_t> ownerOf(Window window) {
        const auto pid = property(window, "_NET_WM_PID");
        if (!pid) return std::nullopt;
        return static_cast<pid_t>(*pid);
    }

    struct WindowInfo {
        Window id;
        std::string name;
        pid_t pid;
        bool viewable;
        int x, y, width, height;
    };
    // Every window of `pid` on the screen, frames of the window manager looked through.
    std::vector<WindowInfo> windowsOf(pid_t pid) {
        std::vector<WindowInfo> found;
        visit(DefaultRootWindow(display_), true, [&](Window window, bool viewable) {
            if (ownerOf(window) != pid) return;
            XWindowAttributes attributes{};
            XGetWindowAttributes(display_, window, &attributes);
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
            found.push_back({window, nameOf(window), pid, viewable, x, y, attributes.width, attributes.height});
        });
        return found;
    }
    std::string describeWindowsOf(pid_t pid) {
        std::ostringstream text;
        for (const auto& window : windowsOf(pid))
            text << "\n  \"" << window.name << "\" " << (window.viewable ? "shown" : "hidden") << " at " << window.x
                 << "," << window.y << " " << window.width << "x" << window.height;
        return text.str().empty() ? " none" : text.str();
    }
    std::optional<WindowInfo> shownWindowNamed(pid_t pid, const std::string& name) {
        for (const auto& window : windowsOf(pid))
            if (window.viewable && window.name == name) return window;
        return std::nullopt;
    }

    // Asks the window manager to activate `window`, as a click on it or a pager would.
    void activate(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(display_, False);
    }

    void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void tap(KeySym symbol) {
        key(symbol, true);
        std::this_thread::sleep_for(60ms);
        key(symbol, false);
    }

    // The pixels of a part of the screen, as they are seen.
    std::vector<std::uint32_t> pixels(int x, int y, int width, int height) {
        std::vector<std::uint32_t> seen;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) return seen;
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                seen.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff));
        XDestroyImage(image);
        return seen;
    }

    // The whole screen as a PNG.
    bool screenshot(const fs::path& file) {
        const Window root = DefaultRootWindow(display_);
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, root, &attributes);
        XImage* image = XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        const bool saved = image->bits_per_pixel == 32 &&
                           QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                                  image->bytes_per_line, QImage::Format_RGB32)
                               .save(QString::fromStdString(file.string()));
        XDestroyImage(image);
        return saved;
    }

private:
    std::optional<unsigned long> property(Window window, const char* name) {
        const Atom atom = XInternAtom(display_, name, True);
        if (atom == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(display_, window, atom, 0, 1, False, AnyPropertyType, &type, &format,
                                              &count, &after, &data);
        std::optional<unsigned long> value;
        if (status == Success && data != nullptr && count == 1 && format == 32)
            value = *reinterpret_cast<unsigned long*>(data);
        if (data != nullptr) XFree(data);
        return value;
    }
    std::string nameOf(Window window) {
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string name;
        if (XGetWindowProperty(display_, window, netName, 0, 256, False, utf8, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr)
            name.assign(reinterpret_cast<char*>(data), count);
        if (data != nullptr) XFree(data);
        return name;
    }
    void visit(Window window, bool viewable, const std::function<void(Window, bool)>& each) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return;
        for (unsigned int index = 0; index < count; ++index) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[index], &attributes) == 0) continue;
            const bool shown = viewable && attributes.map_state == IsViewable;
            each(children[index], shown);
            visit(children[index], shown, each);
        }
        if (children != nullptr) XFree(children);
    }

    Display* display_;
};

// A program started with an environment of our choosing and its standard error kept in a
// file, stopped by its pid.
class LaunchedProgram {
public:
    LaunchedProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    const fs::path& log) {
        std::vector<char*> argv, envp;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~LaunchedProgram() { stop(); }
    LaunchedProgram(const LaunchedProgram&) = delete;
    LaunchedProgram& operator=(const LaunchedProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning() {
        if (pid_ < 0 || exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }
    // How it ended by itself, as waitpid has it; absent while it runs or when it was stopped.
    std::optional<int> endStatus() const { return status_; }
    // SIGTERM, then SIGKILL when it does not end within a few seconds; true for an orderly end.
    bool stop() {
        if (pid_ < 0 || exited_) return false;
        kill(pid_, SIGTERM);
        int status = 0;
        bool orderly = false;
        if (waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
            orderly = WIFEXITED(status);
            if (!orderly) std::fprintf(stderr, "ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        } else {
            std::fprintf(stderr, "still running 10 s after SIGTERM\n");
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        exited_ = true;
        return orderly;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::optional<int> status_;
};


// The other application dictated into: a focused text field in a process of its own that
// reports its contents, one "text ..." line per change, in a report file.
class PasteTarget {
public:
    explicit PasteTarget(const std::string& program) : report_(folder_.path() / "report") {
        process_ = std::make_unique<Subprocess>(std::vector<std::string>{program, report_.string()});
    }
    std::vector<std::string> lines() const {
        std::ifstream file(report_);
        std::vector<std::string> read;
        for (std::string line; std::getline(file, line);) read.push_back(line);
        return read;
    }
    std::optional<pid_t> readyPid() const {
        for (const auto& line : lines())
            if (line.starts_with("ready ")) return std::stoi(line.substr(6));
        return std::nullopt;
    }
    // The field's contents as last reported.
    std::string contents() const {
        std::string latest;
        for (const auto& line : lines())
            if (line.starts_with("text ")) latest = line.substr(5);
        return latest;
    }
    std::string report() const {
        std::string text;
        for (const auto& line : lines()) text += line + '\n';
        return text;
    }
    int changes() const {
        int count = 0;
        for (const auto& line : lines()) count += line.starts_with("text ");
        return count;
    }

private:
    TemporaryFolder folder_;
    fs::path report_;
    std::unique_ptr<Subprocess> process_;
};

// A Parakeet model with random weights of `shape` in the published layout, put in place by
// the product's own engine from a loopback hub, so that the folder holds what a real download
// leaves: the files, the prepared int8 encoder and the completion record. The weights are
// written where the download keeps them; the hub lists them with their sizes, so only the
// preparation runs. A complete model already there is kept.
inline void installParakeetModel(const fs::path& dataFolder, const testing::ParakeetTestShape& shape,
                                 std::uint64_t seed) {
    CurlModelHubClient::Options options;
    LoopbackHttpServer hub;
    options.endpoint = hub.baseUrl() + "/";
    CurlModelHubClient client(dataFolder, options);
    const std::string repository(SpeechRecognitionEngine::parakeetRepository);
    const fs::path destination = client.localRepositoryFolder(repository);
    if (ParakeetSpeechEngine::isComplete(destination)) return;
    testing::writeParakeetTestModel(destination, shape, seed);
    auto siblings = nlohmann::json::array();
    for (const auto& name : ParakeetSpeechEngine::downloadedFiles())
        siblings.push_back({{"rfilename", name}, {"size", fs::file_size(destination / name)}});
    hub.route("/api/models/" + repository + "/revision/main?blobs=true",
              {200, nlohmann::json{{"siblings", siblings}}.dump(), {}, {}, {}, false});
    SoxrResampler resampler;
    ParakeetSpeechEngine engine(client, resampler);
    const fs::path folder = engine.download(std::nullopt, false, SpeechRecognitionEngine::ModelVersion::v3,
                                            SpeechRecognitionEngine::EncoderPrecision::int8, {});
    if (!ParakeetSpeechEngine::isComplete(folder))
        throw std::runtime_error("the speech model in " + folder.string() + " is not complete");
}

// A Qwen3 model with random weights of `shape` where the application looks for its language
// model; one already there is kept.
inline void installQwen3Model(const testing::TinyQwen3Shape& shape) {
    if (TranscriptPostProcessor::isModelDownloaded(PostProcessingModel::qwen3_0_6b)) return;
    testing::writeTinyQwen3Repository(
        TranscriptPostProcessor::modelFolder(PostProcessingModel::qwen3_0_6b, TranscriptPostProcessor::modelCacheRoot()),
        shape);
}

// A private home for the application, with the setup completed and `microphone` chosen. The
// folders the application finds its models in follow XDG_DATA_HOME, for this process as for
// the application, so it is set here too.
struct ApplicationHome {
    fs::path home;
    fs::path temporary;

    explicit ApplicationHome(const fs::path& base) : home(base / "home"), temporary(base / "tmp") {
        fs::create_directories(home / ".local" / "share");
        fs::create_directories(temporary);
        fs::permissions(temporary, fs::perms::owner_all);
        setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    }

    void writePreferences(const std::string& microphone, bool polishing) const {
        const fs::path preferences = home / ".config" / std::string(JsonDefaultsStore::folderName) / "defaults.json";
        fs::create_directories(preferences.parent_path());
        std::ofstream(preferences) << "{\n  \"completedOnboarding\": true,\n  \"postProcessingEnabled\": "
                                   << (polishing ? "true" : "false") << ",\n"
                                   << "  \"selectedInputDeviceUID\": \"" << microphone << "\"\n}\n";
    }

    // The application's environment: this home, no session bus, and the desktop's servers.
    std::vector<std::string> environment() const {
        std::vector<std::string> variables{
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_RUNTIME_DIR=" + temporary.string(),
            "TMPDIR=" + temporary.string(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "QT_QPA_PLATFORM=xcb",
            "LANG=C.UTF-8",
        };
        for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "PULSE_SERVER", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                 "TSAN_OPTIONS", "MURMURLINE_MAX_ISA"})
            if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
        return variables;
    }
};

// flite's speech of `text` in a 16 kHz voice (the default voice is an 8 kHz one), written to
// `file`; empty when flite failed.
inline std::optional<fs::path> speak(const fs::path& file, const std::string& voice, const std::string& text) {
    if (Subprocess::run({"flite", "-voice", voice, "-t", text, "-o", file.string()}).exitCode != 0) return std::nullopt;
    return file;
}

// The application running on the desktop, with the other application's field focused again
// and the overlay's idle look taken from the screen.
struct RunningApplication {
    std::unique_ptr<LaunchedProgram> program;
    fs::path logFile;
    Desktop::WindowInfo overlayArea{};
    std::vector<std::uint32_t> overlayIdle;

    std::string log() const { return readFile(logFile); }

    // The overlay's window stays mapped while idle and draws nothing there (without a
    // compositor it is cut to its idle tab), so whether it is shown is read from the screen:
    // its area against the same area while the application was idle.
    bool overlayShown(Desktop& desktop) const {
        const auto now = desktop.pixels(overlayArea.x, overlayArea.y, overlayArea.width, overlayArea.height);
        if (now.size() != overlayIdle.size()) return false;
        int changed = 0;
        for (std::size_t index = 0; index < now.size(); ++index) changed += now[index] != overlayIdle[index];
        return changed > 20;
    }
    bool waitForOverlay(Desktop& desktop, bool shown, Steady::duration limit = 10s) const {
        return waitUntil([&] { return overlayShown(desktop) == shown; }, limit);
    }
};

// Starts the application and waits until the user could dictate: its first window shown, the
// field `target` active again, the overlay up. Returns what did not come up, or nothing.
inline std::optional<std::string> startApplication(Desktop& desktop, const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment,
                                                   const fs::path& logFile, Window target,
                                                   RunningApplication& running) {
    running.logFile = logFile;
    running.program = std::make_unique<LaunchedProgram>(arguments, environment, logFile);
    LaunchedProgram& application = *running.program;
    if (application.pid() <= 0) return "could not start " + arguments.front();
    // Its tray icon is its first window; the key watch is up by the time the loop runs.
    const bool shown = waitUntil(
        [&] {
            if (!application.isRunning()) return true;
            for (const auto& window : desktop.windowsOf(application.pid()))
                if (window.viewable) return true;
            return false;
        },
        60s);
    if (!shown)
        return "the application showed no window within 60 s; its windows:" +
               desktop.describeWindowsOf(application.pid());
    if (!application.isRunning()) return "the application ended at start; its log:\n" + running.log();
    // At start the application shows its home window; the user goes back to the other
    // application's field to dictate into it.
    std::this_thread::sleep_for(1s);
    desktop.activate(target);
    if (!waitUntil([&] { return desktop.activeWindow() == target; }, 10s))
        return "the paste target could not be activated again; the active window belongs to pid " +
               std::to_string(desktop.ownerOf(desktop.activeWindow()).value_or(0)) + "; the application's windows:" +
               desktop.describeWindowsOf(application.pid());
    if (!waitUntil([&] { return desktop.shownWindowNamed(application.pid(), overlayName).has_value(); }, 10s))
        return "the overlay's window never came up; the application's windows:" +
               desktop.describeWindowsOf(application.pid());
    std::this_thread::sleep_for(500ms);
    running.overlayArea = *desktop.shownWindowNamed(application.pid(), overlayName);
    running.overlayIdle = desktop.pixels(running.overlayArea.x, running.overlayArea.y, running.overlayArea.width,
                                         running.overlayArea.height);
    if (running.overlayIdle.empty()) return "the overlay's area could not be read from the screen";
    return std::nullopt;
}

// One dictation with the trigger key (Right Control) held while `speech` plays into the
// microphone, up to the text in the field.
struct HeldDictation {
    std::optional<double> milliseconds;  // from the key's release to the text in the field
    double released = 0;                 // when the key was released, in `systemMilliseconds`
    std::string arrived;                 // what the dictation added to the field
    std::vector<std::string> problems;   // what went wrong on the way
};

// `moment` is told "recording" while the key is held and "processing" right after the
// release, for a picture, say; `poll` is how often the field's report is read.
inline HeldDictation dictateHeld(Desktop& desktop, const RunningApplication& application, const PasteTarget& target,
                                 Window targetWindow, VirtualMicrophone& microphone, const fs::path& speech,
                                 const std::function<void(const std::string&)>& moment = {},
                                 Steady::duration poll = 20ms) {
    HeldDictation dictation;
    const int changesBefore = target.changes();
    const std::string before = target.contents();
    desktop.key(XK_Control_R, true);
    if (!application.waitForOverlay(desktop, true))
        dictation.problems.push_back("the overlay never appeared while the key was held; windows:" +
                                     desktop.describeWindowsOf(application.program->pid()));
    if (desktop.activeWindow() != targetWindow) dictation.problems.push_back("the overlay took the focus");
    microphone.play(speech);
    std::this_thread::sleep_for(300ms);
    if (moment) moment("recording");
    if (desktop.activeWindow() != targetWindow) dictation.problems.push_back("the focus moved during the recording");
    const auto released = Steady::now();
    dictation.released = systemMilliseconds();
    desktop.key(XK_Control_R, false);
    if (moment) moment("processing");
    const bool arrived = waitUntil([&] { return target.changes() > changesBefore; }, 120s, poll);
    const auto latency = std::chrono::duration<double, std::milli>(Steady::now() - released).count();
    if (!arrived) {
        dictation.problems.push_back("no text arrived in the other process's field within 120 s; its report:\n" +
                                     target.report());
        return dictation;
    }
    dictation.milliseconds = latency;
    // The paste lands at once; give the field a moment for nothing more to follow.
    std::this_thread::sleep_for(300ms);
    if (!application.waitForOverlay(desktop, false))
        dictation.problems.push_back("the overlay stayed after the paste; windows:" +
                                     desktop.describeWindowsOf(application.program->pid()));
    if (desktop.activeWindow() != targetWindow)
        dictation.problems.push_back("the focus is not back on the other application");
    dictation.arrived = target.contents();
    // The paste lands at the field's cursor, at the end of what it held.
    if (dictation.arrived.starts_with(before)) dictation.arrived = dictation.arrived.substr(before.size());
    else dictation.problems.push_back("the field's earlier contents \"" + before + "\" changed to \"" +
                                      dictation.arrived + '"');
    return dictation;
}

}  // namespace murmurline::endtoend

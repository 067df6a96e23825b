// A dictation from the trigger key to text in another process, with the whole application
// on a real desktop: the X server, the window manager, the tray and PulseAudio's virtual
// microphone that flite speaks into. The trigger key (Right Control) is typed through XTest,
// so the X11 key backend hears it.
//
//   DictationX11EndToEnd APPLICATION PASTE_TARGET PICTURES [--pocketsphinx]
//
// With --pocketsphinx the application recognizes with pocketsphinx, and the spoken words
// must arrive; without it, it runs its own engines on small random models.
#include "EndToEnd/PocketsphinxSpeechEngine.h"
#include "EndToEnd/SpokenWords.h"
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

#include <gtest/gtest.h>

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace murmurline {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* sentence = "please call me back tomorrow morning";

struct Configuration {
    std::string application;
    std::string pasteTarget;
    fs::path pictures;
    bool pocketsphinx = false;
    std::string runName() const { return pocketsphinx ? "pocketsphinx" : "our-engines"; }
};
Configuration configuration;

// Polls `done` until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, Clock::duration limit) {
    const auto giveUp = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readFile(const fs::path& file) {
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
        if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }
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
};

// The other application dictated into: a focused text field that reports its contents.
class PasteTarget {
public:
    PasteTarget() : report_(folder_.path() / "report") {
        process_ = std::make_unique<Subprocess>(std::vector<std::string>{configuration.pasteTarget, report_.string()});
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

class DictationEndToEnd : public ::testing::Test {
protected:
    static constexpr const char* overlayName = "Murmurline Overlay";

    void SetUp() override {
        if (!desktop.isOpen()) GTEST_SKIP() << "no X server: DISPLAY is unset (scripts/test starts one)";
        if (!desktop.hasWindowManager()) GTEST_SKIP() << "no window manager on DISPLAY (scripts/test starts openbox)";
        if (std::getenv("PULSE_SERVER") == nullptr || !PulseAudioTestServer::ensureRunning())
            GTEST_SKIP() << "no audio server: PULSE_SERVER is unset or silent (scripts/test starts one); "
                         << PulseAudioTestServer::problem();
        ASSERT_TRUE(desktop.hasXTest()) << "the X server lacks the XTest extension";
        if (configuration.pocketsphinx && !PocketsphinxSpeechEngine::isSystemModelInstalled())
            GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/install-deps installs it)";

        microphone = std::make_unique<VirtualMicrophone>("End-to-end microphone");
        speech = speak("rms", sentence);
        prepareHome();
        if (HasFatalFailure()) return;

        target = std::make_unique<PasteTarget>();
        ASSERT_TRUE(waitUntil([&] { return target->readyPid().has_value(); }, 15s))
            << "the paste target never reported ready";
        targetPid = *target->readyPid();
        ASSERT_TRUE(waitUntil([&] { return desktop.ownerOf(desktop.activeWindow()) == targetPid; }, 10s))
            << "the paste target's window never became active; the active window belongs to pid "
            << desktop.ownerOf(desktop.activeWindow()).value_or(0);
        targetWindow = desktop.activeWindow();

        startApplication();
    }

    void TearDown() override {
        if (!desktop.isOpen()) return;
        desktop.key(XK_Control_R, false);
        if (application && application->isRunning() && !application->stop())
            std::fprintf(stderr, "note: the application did not end by itself on SIGTERM\n");
        if (HasFailure()) std::fprintf(stderr, "--- application log ---\n%s\n", log().c_str());
    }

    // flite's speech in a 16 kHz voice; the default voice is an 8 kHz one.
    fs::path speak(const std::string& voice, const std::string& text) {
        const fs::path file = folder.path() / (voice + ".wav");
        EXPECT_EQ(Subprocess::run({"flite", "-voice", voice, "-t", text, "-o", file.string()}).exitCode, 0)
            << "flite failed";
        return file;
    }

    // A private home with the setup completed, the virtual microphone chosen and the models
    // present, so the application starts straight into its tray. Our engines' run polishes.
    void prepareHome() {
        home = folder.path() / "home";
        temporary = folder.path() / "tmp";
        const fs::path preferences = home / ".config" / std::string(JsonDefaultsStore::folderName) / "defaults.json";
        fs::create_directories(preferences.parent_path());
        fs::create_directories(home / ".local" / "share");
        fs::create_directories(temporary);
        fs::permissions(temporary, fs::perms::owner_all);
        std::ofstream(preferences)
            << "{\n  \"completedOnboarding\": true,\n  \"postProcessingEnabled\": "
            << (configuration.pocketsphinx ? "false" : "true") << ",\n"
            << "  \"selectedInputDeviceUID\": \"" << microphone->sourceName() << "\"\n}\n";
        // The folders the application finds its models in follow XDG_DATA_HOME, for this
        // process as for the application.
        setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
        if (configuration.pocketsphinx)
            PocketsphinxSpeechEngine().download(std::nullopt, false, SpeechRecognitionEngine::ModelVersion::v3,
                                                SpeechRecognitionEngine::EncoderPrecision::int8, {});
        else
            downloadSmallParakeetModel(ParakeetSpeechEngine::defaultDataFolder());
        // The setup counts as complete only with the language model on disk, polishing or not.
        murmurline::testing::writeTinyQwen3Repository(
            TranscriptPostProcessor::modelFolder(PostProcessingModel::qwen3_0_6b, TranscriptPostProcessor::modelCacheRoot()));
    }

    // A small Parakeet model with random weights in the published layout, downloaded from a
    // loopback hub by the product's own engine, so the folder holds what a real download
    // leaves: the files, the prepared int8 encoder and the completion record.
    void downloadSmallParakeetModel(const fs::path& data) {
        const fs::path source = folder.path() / "parakeet-source";
        murmurline::testing::writeParakeetTestModel(source, {});
        LoopbackHttpServer hub;
        const std::string repository = "/mlx-community/parakeet-tdt-0.6b-v3";
        auto siblings = nlohmann::json::array();
        for (const auto& name : ParakeetSpeechEngine::downloadedFiles()) {
            const std::string contents = readFile(source / name);
            siblings.push_back({{"rfilename", name}, {"size", contents.size()}});
            hub.route(repository + "/resolve/main/" + name, {200, contents, {}, {}, {}, false});
        }
        hub.route("/api/models" + repository + "/revision/main",
                  {200, nlohmann::json{{"siblings", siblings}}.dump(), {}, {}, {}, false});
        CurlModelHubClient::Options options;
        options.endpoint = hub.baseUrl() + "/";
        CurlModelHubClient client(data, options);
        SoxrResampler resampler;
        ParakeetSpeechEngine engine(client, resampler);
        const fs::path folder = engine.download(std::nullopt, false, SpeechRecognitionEngine::ModelVersion::v3,
                                                SpeechRecognitionEngine::EncoderPrecision::int8, {});
        ASSERT_TRUE(ParakeetSpeechEngine::isComplete(folder)) << "the small speech model in " << folder
                                                              << " is not complete";
    }

    void startApplication() {
        std::vector<std::string> arguments{configuration.application};
        if (configuration.pocketsphinx) arguments.push_back("--pocketsphinx");
        std::vector<std::string> environment{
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
                                 "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        logFile = folder.path() / "application.log";
        application = std::make_unique<LaunchedProgram>(arguments, environment, logFile);
        ASSERT_GT(application->pid(), 0) << "could not start " << configuration.application;
        // Its tray icon is its first window; the key watch is up by the time the loop runs.
        ASSERT_TRUE(waitUntil(
            [&] {
                if (!application->isRunning()) return true;
                for (const auto& window : desktop.windowsOf(application->pid()))
                    if (window.viewable) return true;
                return false;
            },
            30s))
            << "the application showed no window within 30 s; its windows:" << desktop.describeWindowsOf(application->pid());
        ASSERT_TRUE(application->isRunning()) << "the application ended at start; its log:\n" << log();
        // At start the application shows its home window; the user goes back to the other
        // application's field to dictate into it.
        std::this_thread::sleep_for(1s);
        desktop.activate(targetWindow);
        ASSERT_TRUE(waitUntil([&] { return desktop.activeWindow() == targetWindow; }, 10s))
            << "the paste target could not be activated again; the active window belongs to pid "
            << desktop.ownerOf(desktop.activeWindow()).value_or(0) << "; the application's windows:"
            << desktop.describeWindowsOf(application->pid());
        ASSERT_TRUE(waitUntil([&] { return desktop.shownWindowNamed(application->pid(), overlayName).has_value(); }, 10s))
            << "the overlay's window never came up; the application's windows:"
            << desktop.describeWindowsOf(application->pid());
        std::this_thread::sleep_for(500ms);
        overlayArea = *desktop.shownWindowNamed(application->pid(), overlayName);
        overlayIdle = desktop.pixels(overlayArea.x, overlayArea.y, overlayArea.width, overlayArea.height);
        ASSERT_FALSE(overlayIdle.empty()) << "the overlay's area could not be read from the screen";
    }

    std::string log() const { return readFile(logFile); }

    // The overlay's window stays mapped while idle and draws nothing there (without a
    // compositor it is cut to its idle tab), so whether it is shown is read from the screen:
    // its area against the same area while the application was idle.
    bool overlayShown() {
        const auto now = desktop.pixels(overlayArea.x, overlayArea.y, overlayArea.width, overlayArea.height);
        if (now.size() != overlayIdle.size()) return false;
        int changed = 0;
        for (std::size_t index = 0; index < now.size(); ++index) changed += now[index] != overlayIdle[index];
        return changed > 20;
    }

    bool waitForOverlay(bool shown, Clock::duration limit = 10s) {
        return waitUntil([&] { return overlayShown() == shown; }, limit);
    }

    std::vector<fs::path> recordingsLeft() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(temporary))
            if (entry.path().extension() == ".caf") files.push_back(entry.path());
        return files;
    }

    void picture(const std::string& moment) {
        fs::create_directories(configuration.pictures);
        const fs::path file = configuration.pictures / (configuration.runName() + "-" + moment + ".png");
        EXPECT_TRUE(desktop.screenshot(file)) << "no screenshot written to " << file;
    }

    // One held dictation of the sentence: returns the milliseconds from the key's release to
    // the text in the field, or nothing when the text never arrived.
    std::optional<double> dictateHeld(const std::string& moments) {
        const int changesBefore = target->changes();
        const std::string before = target->contents();
        desktop.key(XK_Control_R, true);
        EXPECT_TRUE(waitForOverlay(true)) << "the overlay never appeared while the key was held; windows:"
                                          << desktop.describeWindowsOf(application->pid());
        EXPECT_EQ(desktop.activeWindow(), targetWindow) << "the overlay took the focus";
        microphone->play(speech);
        std::this_thread::sleep_for(300ms);
        if (!moments.empty()) picture(moments + "recording");
        EXPECT_EQ(desktop.activeWindow(), targetWindow) << "the focus moved during the recording";
        const auto released = Clock::now();
        desktop.key(XK_Control_R, false);
        if (!moments.empty()) picture(moments + "processing");
        const bool arrived = waitUntil([&] { return target->changes() > changesBefore; }, 60s);
        const auto latency = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
        EXPECT_TRUE(arrived) << "no text arrived in the other process's field within 60 s; its report:\n"
                             << target->report();
        if (!arrived) return std::nullopt;
        // The paste lands at once; give the field a moment for nothing more to follow.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(waitForOverlay(false)) << "the overlay stayed after the paste; windows:"
                                           << desktop.describeWindowsOf(application->pid());
        if (!moments.empty()) picture(moments + "after-paste");
        EXPECT_EQ(desktop.activeWindow(), targetWindow) << "the focus is not back on the other application";
        arrivedText = target->contents();
        if (arrivedText.starts_with(before)) arrivedText = arrivedText.substr(before.size());
        return latency;
    }

    Desktop desktop;
    TemporaryFolder folder;
    std::unique_ptr<VirtualMicrophone> microphone;
    fs::path speech;
    fs::path home;
    fs::path temporary;
    fs::path logFile;
    std::unique_ptr<PasteTarget> target;
    pid_t targetPid = 0;
    Window targetWindow = 0;
    std::unique_ptr<LaunchedProgram> application;
    std::string arrivedText;
    Desktop::WindowInfo overlayArea{};
    std::vector<std::uint32_t> overlayIdle;
};

// Pocketsphinx hears the sentence. A small random speech model hears some text, and a tiny
// random language model's answers fail the polishing's acceptance rules, so what arrives on
// our engines is the cleaned transcript of that text: not empty is all it can be held to.
void expectWordsArrived(const std::string& arrived) {
    if (configuration.pocketsphinx)
        EXPECT_GE(testing::wordsHeardInOrder(sentence, arrived), 5) << "the field received \"" << arrived << '"';
    else
        EXPECT_FALSE(arrived.empty());
}

TEST_F(DictationEndToEnd, HeldKeyDictatesIntoAnotherProcess) {
    const auto latency = dictateHeld("held-");
    ASSERT_TRUE(latency.has_value());
    expectWordsArrived(arrivedText);
    std::printf("[ FIGURE   ] %s: %.0f ms from the key's release to the text in the other process's field; "
                "%d of 6 words arrived: \"%s\"\n",
                configuration.runName().c_str(), *latency, testing::wordsHeardInOrder(sentence, arrivedText),
                arrivedText.c_str());
}

// A double tap records hands-free until the next press; Escape throws the recording away.
TEST_F(DictationEndToEnd, EscapeDiscardsAHandsFreeRecording) {
    desktop.tap(XK_Control_R);
    std::this_thread::sleep_for(150ms);
    desktop.tap(XK_Control_R);
    ASSERT_TRUE(waitForOverlay(true)) << "the overlay never appeared after a double tap; windows:"
                                      << desktop.describeWindowsOf(application->pid());
    // Well past the quick tap's acceptance: a hands-free recording keeps going.
    microphone->play(speech);
    ASSERT_TRUE(overlayShown()) << "the hands-free recording ended by itself";
    EXPECT_EQ(desktop.activeWindow(), targetWindow) << "the overlay took the focus";
    picture("hands-free");
    desktop.tap(XK_Escape);
    EXPECT_TRUE(waitForOverlay(false)) << "the overlay stayed after Escape; windows:"
                                       << desktop.describeWindowsOf(application->pid());
    // Nothing may arrive: give a paste the time it takes when one is made.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(target->changes(), 0) << "the field received: " << target->report();
    const auto left = recordingsLeft();
    EXPECT_TRUE(left.empty()) << "a recording file was left: " << left.front();
    EXPECT_EQ(desktop.activeWindow(), targetWindow);
}

// With the chosen microphone gone, a dictation fails visibly and pastes nothing; the next
// press, with the microphone back, dictates as before.
TEST_F(DictationEndToEnd, ADictationWithoutTheMicrophoneFailsAndTheNextOneRecovers) {
    microphone->removeSource();
    const std::size_t logBefore = log().size();
    desktop.key(XK_Control_R, true);
    std::this_thread::sleep_for(2500ms);
    picture("microphone-removed");
    desktop.key(XK_Control_R, false);
    // A chosen microphone that is gone gives way to the default one, which hears silence here.
    // Pocketsphinx hears no speech in it, so the dictation ends with that failure and pastes
    // nothing; a small random speech model hears words in any sound, silence too, so on our
    // engines only the end of that dictation is checked.
    const std::string ending = configuration.pocketsphinx ? "Dictation ended without speech" : "finished";
    EXPECT_TRUE(waitUntil([&] { return log().find(ending, logBefore) != std::string::npos; }, 30s))
        << "the dictation without its microphone never ended with \"" << ending << "\"; the log since the press:\n"
        << log().substr(logBefore);
    picture("microphone-removed-failure");
    EXPECT_TRUE(waitForOverlay(false, 30s)) << "the overlay stayed after the failure";
    if (configuration.pocketsphinx) {
        EXPECT_EQ(target->changes(), 0) << "the field received: " << target->report();
    }
    // The next press comes once the dictation has wound down, as a user's would.
    std::this_thread::sleep_for(2s);

    // The same microphone is plugged in again.
    const std::string module = PulseAudioTestServer::pactl(
        {"load-module", "module-remap-source", "master=" + microphone->sinkName() + ".monitor",
         "source_name=" + microphone->sourceName(), "source_properties=device.description=End-to-end"});
    struct Unplug {
        std::string module;
        ~Unplug() { Subprocess::run({"pactl", "unload-module", module}); }
    } unplug{module};
    const auto latency = dictateHeld("");
    ASSERT_TRUE(latency.has_value());
    expectWordsArrived(arrivedText);
}

}  // namespace
}  // namespace murmurline

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s APPLICATION PASTE_TARGET PICTURES [--pocketsphinx]\n", argv[0]);
        return 2;
    }
    murmurline::configuration.application = argv[1];
    murmurline::configuration.pasteTarget = argv[2];
    murmurline::configuration.pictures = argv[3];
    murmurline::configuration.pocketsphinx = argc > 4 && std::strcmp(argv[4], "--pocketsphinx") == 0;
    return RUN_ALL_TESTS();
}

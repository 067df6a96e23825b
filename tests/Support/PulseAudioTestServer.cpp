#include "Support/PulseAudioTestServer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace murmurline {
namespace {

std::string& problemText() {
    static std::string text;
    return text;
}

// Every PulseAudio client of this process (libpulse in the tests, pactl, pacat, paplay)
// keeps its cookie and state under the home and XDG folders: those are a folder of this
// process, never the user's, set before any test runs.
struct PrivateHome {
    TemporaryFolder folder;
    PrivateHome() {
        const auto set = [this](const char* name, const char* child) {
            const auto path = folder.path() / child;
            std::filesystem::create_directories(path);
            setenv(name, path.c_str(), 1);
        };
        set("HOME", "home");
        set("XDG_CONFIG_HOME", "home/.config");
        set("XDG_DATA_HOME", "home/.local/share");
        set("XDG_STATE_HOME", "home/.local/state");
        set("XDG_CACHE_HOME", "home/.cache");
        set("XDG_RUNTIME_DIR", "runtime");
        std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
    }
};
const PrivateHome privateHome;

// A server this process started because the test services had not. It is stopped and gone
// before its folder is removed: a server still shutting down would write into it again.
struct PrivateServer {
    TemporaryFolder folder;
    pid_t pid = -1;
    ~PrivateServer() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        // Not a child of this process (its starter script has exited), so it cannot be
        // waited for; it is gone once signalling it fails.
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(50'000);
        if (::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(10'000);
        }
    }
};

bool reachable() { return Subprocess::run({"pactl", "info"}).exitCode == 0; }

// Module arguments quote the property list in single quotes and its value in double quotes.
std::string sourceProperties(const std::string& description) {
    return "source_properties='device.description=\"" + description + "\"'";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

bool PulseAudioTestServer::ensureRunning() {
    static std::once_flag once;
    static bool running = false;
    static std::unique_ptr<PrivateServer> server;
    std::call_once(once, [] {
        if (std::getenv("PULSE_SERVER") != nullptr) {
            running = reachable();
            if (!running) problemText() = "PULSE_SERVER is set but the server does not answer";
            return;
        }
        server = std::make_unique<PrivateServer>();
        const std::string script =
            (std::filesystem::path(MURMURLINE_SOURCE_DIR) / "scripts/services/pulseaudio.sh").string();
        const auto result = Subprocess::run({"bash", script, server->folder.path().string()});
        std::ifstream pidFile(server->folder.path() / "pulseaudio.pid");
        pidFile >> server->pid;
        const std::string prefix = "export PULSE_SERVER=";
        const auto at = result.output.find(prefix);
        if (result.exitCode != 0 || at == std::string::npos) {
            problemText() = "the private PulseAudio server did not start";
            return;
        }
        setenv("PULSE_SERVER", trimmed(result.output.substr(at + prefix.size())).c_str(), 1);
        running = reachable();
        if (!running) problemText() = "the private PulseAudio server does not answer";
    });
    return running;
}

const std::string& PulseAudioTestServer::problem() { return problemText(); }

std::string PulseAudioTestServer::uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return "murmurline_test_" + stem + "_" + std::to_string(getpid()) + "_" +
           std::to_string(counter++);
}

std::string PulseAudioTestServer::pactl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = Subprocess::run(command);
    if (result.exitCode != 0) {
        std::ostringstream text;
        for (const auto& argument : command) text << argument << ' ';
        throw std::runtime_error("failed: " + text.str());
    }
    return trimmed(result.output);
}

VirtualMicrophone::VirtualMicrophone(const std::string& description, bool keepAwake)
    : sink_(PulseAudioTestServer::uniqueName("sink")),
      source_(PulseAudioTestServer::uniqueName("mic")) {
    sinkModule_ = PulseAudioTestServer::pactl(
        {"load-module", "module-null-sink", "sink_name=" + sink_, "rate=48000", "channels=2",
         "sink_properties=device.description=" + sink_});
    sourceModule_ = PulseAudioTestServer::pactl(
        {"load-module", "module-remap-source", "master=" + sink_ + ".monitor",
         "source_name=" + source_, sourceProperties(description)});
    if (keepAwake) {
        keepAwake_ = std::make_unique<Subprocess>(std::vector<std::string>{
            "pacat", "--playback", "--device=" + sink_, "--raw", "--format=s16le",
            "--rate=48000", "--channels=2", "/dev/zero"});
    }
}

VirtualMicrophone::~VirtualMicrophone() {
    keepAwake_.reset();
    removeSource();
    Subprocess::run({"pactl", "unload-module", sinkModule_});
}

void VirtualMicrophone::play(const std::filesystem::path& file) {
    Subprocess::run({"paplay", "--device=" + sink_, file.string()});
}

std::unique_ptr<Subprocess> VirtualMicrophone::startPlaying(const std::filesystem::path& file) {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{"paplay", "--device=" + sink_, file.string()});
}

void VirtualMicrophone::removeSource() {
    if (sourceModule_.empty()) return;
    Subprocess::run({"pactl", "unload-module", sourceModule_});
    sourceModule_.clear();
}

StalledMicrophone::StalledMicrophone(const std::string& description)
    : source_(PulseAudioTestServer::uniqueName("stalled")) {
    module_ = PulseAudioTestServer::pactl(
        {"load-module", "module-pipe-source", "source_name=" + source_,
         "file=" + (folder_.path() / "pipe").string(), "format=float32le", "rate=16000",
         "channels=1", sourceProperties(description)});
}

StalledMicrophone::~StalledMicrophone() { Subprocess::run({"pactl", "unload-module", module_}); }

SpokenPhrase SpokenPhrase::make(const std::filesystem::path& folder, const std::string& text) {
    SpokenPhrase phrase;
    phrase.file = folder / "phrase.wav";
    if (Subprocess::run({"flite", "-t", text, "-o", phrase.file.string()}).exitCode != 0)
        throw std::runtime_error("flite failed");
    const auto seconds = Subprocess::run({"soxi", "-D", phrase.file.string()});
    if (seconds.exitCode != 0) throw std::runtime_error("flite wrote no readable file");
    phrase.duration = std::stod(seconds.output);
    return phrase;
}

}  // namespace murmurline

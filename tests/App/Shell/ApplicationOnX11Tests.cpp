// The application as a user starts it: the real program on the test desktop (Xvfb, openbox,
// a tray, the test audio server), with a home of its own and no models.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Support/BlockingWait.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// The top-level windows whose _NET_WM_PID is `pid`, as the window manager lists them.
std::vector<std::string> windowsOf(pid_t pid) {
    std::vector<std::string> windows;
    const auto list = Subprocess::run({"xprop", "-root", "_NET_CLIENT_LIST"}).output;
    const auto hash = list.find('#');
    if (hash == std::string::npos) return windows;
    std::stringstream ids(list.substr(hash + 1));
    for (std::string id; std::getline(ids, id, ',');) {
        id.erase(0, id.find_first_not_of(' '));
        id.erase(id.find_last_not_of(" \n") + 1);
        if (id.empty()) continue;
        const auto owner = Subprocess::run({"xprop", "-id", id, "_NET_WM_PID"}).output;
        if (owner.find("= " + std::to_string(pid)) != std::string::npos) windows.push_back(id);
    }
    return windows;
}

template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
    return eventually(done, {.limit = limit, .pause = 100ms});
}

class ApplicationOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: start the test services (scripts/test)";
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                 "TMPDIR", "ASAN_OPTIONS"})
            saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
        const auto& root = home_.path();
        std::filesystem::create_directories(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root / "tmp");
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // libxkbcommon-x11, under the program's X11 connection, copies atom names with strndup
        // from replies that are not NUL-terminated, which ASan's strict string checks take for
        // an overflow; the later option wins.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            setenv("ASAN_OPTIONS", (std::string(asan) + ":strict_string_checks=0").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

    TemporaryFolder home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ApplicationOnX11, StartsInSetupHandsASecondLaunchToTheFirstAndQuitsOnSigterm) {
    Subprocess first({MURMURLINE_APPLICATION});
    ASSERT_TRUE(waitFor([&] { return !windowsOf(first.pid()).empty(); }, 20s))
        << "no window of the application appeared";

    // A second launch hands "reopen" to the first and ends at once.
    const auto second = Subprocess::run({MURMURLINE_APPLICATION});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first instance still runs";
    EXPECT_FALSE(windowsOf(first.pid()).empty());

    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), 0) << "SIGTERM ends it through the orderly quit";
    std::size_t recordings = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "tmp"))
        recordings += entry.path().extension() == ".caf";
    EXPECT_EQ(recordings, 0u);
}

// Whether `program` ended within `limit`, and then its exit code. Looks without reaping, so
// that the program's own wait collects it.
std::optional<int> exitWithin(Subprocess& program, std::chrono::milliseconds limit) {
    const bool ended = eventually(
        [&] {
            siginfo_t info{};
            return ::waitid(P_PID, id_t(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == program.pid();
        },
        {.limit = limit});
    if (!ended) return std::nullopt;
    return program.wait();
}

// Every regular file under `folder` whose name is not hidden.
std::vector<std::string> visibleFilesUnder(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
            files.push_back(std::filesystem::relative(entry.path(), folder).string());
    return files;
}

// Both models are being downloaded from a hub that has stopped sending when the quit comes:
// the process still ends at once, leaves no model file, and a launch right after it is the
// new primary instance and shows setup again.
TEST_F(ApplicationOnX11, QuitsWithinASecondWhileBothModelsDownload) {
    LoopbackHttpServer hub;
    const auto serveRepository = [&](const std::string& repository, const std::vector<std::string>& jsonFiles) {
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& name : jsonFiles) {
            siblings.push_back({{"rfilename", name}, {"size", 2}});
            hub.route("/" + repository + "/resolve/main/" + name, {200, "{}", {}, {}, {}, false});
        }
        siblings.push_back({{"rfilename", "model.safetensors"}, {"size", 5'000'000}});
        LoopbackHttpServer::Response stalled{200, std::string(5'000'000, 'w'), {}, {}, {}, false};
        stalled.stallAfter = 50'000;
        hub.route("/" + repository + "/resolve/main/model.safetensors", stalled);
        hub.route("/api/models/" + repository + "/revision/main?blobs=true",
                  {200, nlohmann::json{{"siblings", siblings}}.dump(), {}, {}, {}, false});
    };
    const std::string speech = "mlx-community/parakeet-tdt-0.6b-v3";
    serveRepository(speech, {"config.json"});
    serveRepository("mlx-community/Qwen3-0.6B-4bit", {"config.json", "tokenizer.json", "tokenizer_config.json"});
    setenv("HF_ENDPOINT", hub.baseUrl().c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("HF_ENDPOINT"); }
    } unset;

    Subprocess first({MURMURLINE_APPLICATION});
    ASSERT_TRUE(waitFor([&] { return !windowsOf(first.pid()).empty(); }, 20s)) << "no setup window appeared";
    // The output page's primary action starts both downloads.
    const std::string window = windowsOf(first.pid()).front();
    Subprocess::run({"xdotool", "windowactivate", "--sync", window});
    Subprocess::run({"xdotool", "key", "--window", window, "Return"});
    ASSERT_TRUE(waitFor([&] { return !hub.requestsFor("/" + speech + "/resolve/main/model.safetensors").empty(); }, 20s))
        << "the speech model's download did not start";

    ::kill(first.pid(), SIGTERM);
    const auto status = exitWithin(first, 1s);
    ASSERT_TRUE(status) << "the process still ran a second after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(visibleFilesUnder(home_.path() / ".local/share/Vocalith/models/" / speech) ==
                std::vector<std::string>{"config.json"})
        << "only the small file that was complete may be in place";
    for (const auto& name : visibleFilesUnder(home_.path() / ".local/share/Vocalith/Models"))
        EXPECT_NE(std::filesystem::path(name).extension(), ".safetensors") << name;

    Subprocess second({MURMURLINE_APPLICATION});
    EXPECT_TRUE(waitFor([&] { return !windowsOf(second.pid()).empty(); }, 20s))
        << "a launch right after the quit showed no setup window";
    ::kill(second.pid(), SIGTERM);
    EXPECT_TRUE(exitWithin(second, 5s));
}

TEST(Application, WithoutADisplayItSaysSoAndFails) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const auto result = Subprocess::run({MURMURLINE_APPLICATION});
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(result.exitCode, 1);
}

// A release in `versions/<folder>` as the updater leaves it: a program that says it ran, and
// the record of what `key` signed (none when `recordBuild` is empty).
void installRelease(const std::filesystem::path& versions, const std::string& folder, const std::string& recordBuild,
                    const std::filesystem::path& key, const std::filesystem::path& marker) {
    std::filesystem::create_directories(versions / folder / "bin");
    const auto program = versions / folder / "bin" / "murmurline";
    std::ofstream(program) << "#!/bin/sh\necho \"$MURMURLINE_HANDED_OVER $*\" > '" << marker.string() << "'\nexit 7\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    if (recordBuild.empty()) return;
    const std::string statement = "Vocalith release 1\nbuild " + recordBuild + "\nversion " + recordBuild +
                                  "\narchive-length 1\narchive-sha256 " + std::string(64, 'a') + "\n";
    const auto statementFile = versions / "statement";
    std::ofstream(statementFile) << statement;
    const auto signatureFile = versions / "signature";
    ASSERT_EQ(Subprocess::run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in",
                               statementFile.string(), "-out", signatureFile.string()})
                  .exitCode,
              0);
    auto signature = Subprocess::run({"openssl", "base64", "-A", "-in", signatureFile.string()}).output;
    while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) signature.pop_back();
    std::ofstream(versions / folder / "release.signed") << statement << "signature " << signature << "\n";
    std::filesystem::remove(statementFile);
    std::filesystem::remove(signatureFile);
}

// The system's copy, started from the menu, runs the newest release the updater installed in
// the user's versions folder, and only one whose own record the build's update key signed and
// which says it is newer: a folder named after a newer build proves nothing.
TEST(Application, HandsOverToANewerInstalledReleaseOnly) {
    TemporaryFolder home;
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const std::string saved = savedData ? savedData : "";
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const auto versions = home.path() / "Vocalith" / "versions";
    const auto marker = home.path() / "handed-over";
    const std::filesystem::path key = MURMURLINE_UPDATE_TEST_KEY;
    const auto otherKey = home.path() / "other-key.pem";
    ASSERT_EQ(Subprocess::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", otherKey.string()}).exitCode, 0);
    struct Case {
        const char* program;  // the product, or the build of 140 with the tests' update key
        const char* folder;
        const char* recordBuild;  // "": no record
        bool otherSigner;
        bool handsOver;
    } cases[] = {
        {MURMURLINE_SIGNED_APPLICATION, "999", "999", false, true},
        {MURMURLINE_SIGNED_APPLICATION, "140", "140", false, false},
        {MURMURLINE_SIGNED_APPLICATION, "139", "139", false, false},
        {MURMURLINE_SIGNED_APPLICATION, "999", "", false, false},
        {MURMURLINE_SIGNED_APPLICATION, "99999", "139", false, false},
        {MURMURLINE_SIGNED_APPLICATION, "999", "999", true, false},
        {MURMURLINE_SIGNED_APPLICATION, "0999", "0999", false, false},
        // The product of this build has no update key: it installs nothing and runs only itself.
        {MURMURLINE_APPLICATION, "999", "999", false, false},
        {MURMURLINE_APPLICATION, "999", "", false, false},
        {MURMURLINE_APPLICATION, "0.9", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " with " + c.folder + " recorded as " + c.recordBuild);
        std::filesystem::remove_all(versions);
        std::filesystem::remove(marker);
        installRelease(versions, c.folder, c.recordBuild, c.otherSigner ? otherKey : key, marker);
        std::filesystem::create_directory_symlink(c.folder, versions / "current");

        const auto result = Subprocess::run({c.program});
        if (c.handsOver) {
            EXPECT_EQ(result.exitCode, 7) << "the newer release ran in its place";
            std::ifstream written(marker);
            std::string line;
            std::getline(written, line);
            EXPECT_EQ(line, "1 ") << "marked as handed over, so it cannot hand back";
        } else {
            EXPECT_EQ(result.exitCode, 1) << "this program ran, and found no display";
            EXPECT_FALSE(std::filesystem::exists(marker));
        }
    }
    if (!saved.empty()) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

}  // namespace
}  // namespace murmurline

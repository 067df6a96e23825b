#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a command line through the shell; its output and exit status together.
Subprocess::Result shell(const std::string& command) {
    return Subprocess::run({"/bin/sh", "-c", command + " 2>&1"});
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The real user id of a running process, from /proc.
int uidOf(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) return std::atoi(line.c_str() + 4);
    return -1;
}

bool hasEnded(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

fs::path programOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

// A copy of this checkout as a user would clone it, owned by a throwaway user made for the
// run, with stand-ins for apt-get and apt first on the PATH that write down every call. The
// copy's program is built once, as root through scripts/run itself, so that the runs under
// test start from a built clone as a returning user does.
class RunScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new TemporaryFolder;
        const fs::path base = scratch_->path();
        ::chmod(base.c_str(), 0755);
        clone_ = base / "clone";
        calls_ = base / "apt-calls";
        fs::create_directories(clone_);
        fs::create_directories(base / "bin");
        for (const char* name : {"apt-get", "apt"}) {
            const fs::path standIn = base / "bin" / name;
            std::ofstream(standIn) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>" << quoted(calls_)
                                   << "\nexit 100\n";
            fs::permissions(standIn, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        }
        std::ofstream(calls_).close();
        ::chmod(calls_.c_str(), 0666);
        path_ = (base / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

        setupOutput_ += shell("cd '" MURMURLINE_SOURCE_DIR "' && git ls-files -z --cached --others --exclude-standard"
                              " | xargs -0 cp --parents -t " + quoted(clone_)).output;
        user_ = "vocalithrun" + std::to_string(::getpid());
        home_ = base / "home";
        setupOutput_ += shell("useradd -M -d " + quoted(home_) + " -s /bin/sh " + user_).output;
        userCreated_ = true;
        fs::create_directories(home_);
        uid_ = std::atoi(shell("id -u " + user_).output.c_str());
        gid_ = std::atoi(shell("id -g " + user_).output.c_str());

        const auto built = shell("cd " + quoted(clone_) + " && PATH=" + path_ + " scripts/run --version");
        setupOutput_ += built.output;
        builtAsRoot_ = built.exitCode == 0;
        rootCalls_ = readFile(calls_);
        shell("chown -R " + user_ + ": " + quoted(clone_) + " " + quoted(home_));
    }
    static void TearDownTestSuite() {
        if (userCreated_) shell("userdel " + user_);
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(builtAsRoot_) << setupOutput_;
        ASSERT_GT(uid_, 0) << setupOutput_;
        ASSERT_EQ(rootCalls_, "") << "apt-get was called with everything installed";
        std::ofstream(calls_, std::ios::trunc).close();
    }

    static inline TemporaryFolder* scratch_ = nullptr;
    static inline fs::path clone_;
    static inline fs::path calls_;
    static inline fs::path home_;
    static inline std::string path_;
    static inline std::string user_;
    static inline bool userCreated_ = false;
    static inline int uid_ = -1;
    static inline int gid_ = -1;
    static inline bool builtAsRoot_ = false;
    static inline std::string rootCalls_;
    static inline std::string setupOutput_;
};

// As the user, and as root through sudo (which scripts/run knows by SUDO_USER), the program
// starts as the user, on the desktop, without a call to apt-get; it is ended as a logout ends
// it, once its first window is up.
TEST_F(RunScriptTest, StartsTheProgramAsTheInvokingUserWithoutApt) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ASSERT_FALSE(display.empty()) << "the desktop tests' X server";
    const std::string desktop = "DISPLAY=" + display + " XAUTHORITY=/dev/null DBUS_SESSION_BUS_ADDRESS=disabled: ";
    const struct {
        const char* how;
        std::string command;
    } cases[] = {
        {"as a normal user",
         "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
             " --init-groups env -i HOME=" + quoted(home_) + " USER=" + user_ + " LOGNAME=" + user_ +
             " PATH=" + path_ + " " + desktop + quoted(clone_ / "scripts/run")},
        {"as root through sudo",
         "env HOME=/root SUDO_USER=" + user_ + " SUDO_UID=" + std::to_string(uid_) + " SUDO_GID=" +
             std::to_string(gid_) + " PATH=" + path_ + " " + desktop + quoted(clone_ / "scripts/run")},
    };
    const fs::path program = clone_ / "build/app/src/App/murmurline";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Every step from scripts/run to the program is an exec, so the process started here
        // becomes the program.
        Subprocess run({"/bin/sh", "-c", "cd " + quoted(clone_) + " && exec " + c.command});
        bool windowShown = false;
        for (int attempt = 0; attempt < 600 && !windowShown; ++attempt) {
            if (programOf(run.pid()) == program) {
                const auto windows = shell("xdotool search --onlyvisible --pid " + std::to_string(run.pid()));
                windowShown = windows.exitCode == 0 && !windows.output.empty();
            }
            if (!windowShown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (hasEnded(run.pid())) break;
        }
        ASSERT_TRUE(windowShown) << "no window of " << program << " appeared";
        EXPECT_EQ(uidOf(run.pid()), uid_);
        ::kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.wait(), 0);
        EXPECT_EQ(readFile(calls_), "");
    }
}

}  // namespace
}  // namespace murmurline

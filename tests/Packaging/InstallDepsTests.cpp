#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace murmurline {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeProgram(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0755);
}

// scripts/install-deps with the package database, sudo and apt-get stood in for on the PATH:
// dpkg-query reports the packages named in `missing` as not installed and every other one
// as installed; sudo and apt-get write down how they were called.
TEST(InstallDeps, InstallsOnlyWhatIsMissingThroughSudoWhenNotRoot) {
    const struct {
        const char* what;
        bool asUser;
        bool hasSudo;
        std::string group;
        std::string missing;
        int exitCode;
        std::string calls;
    } cases[] = {
        {"everything there, as a user", true, true, "app", "", 0, ""},
        {"everything there, as root", false, true, "", "", 0, ""},
        {"a build package missing, as a user", true, true, "app", "qt6-svg-dev", 0,
         "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq\n"
         "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qt6-svg-dev\n"},
        {"a build package missing, as root", false, true, "app", "qt6-svg-dev", 0,
         "apt-get update -qq\napt-get install -y -qq --no-install-recommends qt6-svg-dev\n"},
        {"a build package missing, as a user without sudo", true, false, "app", "qt6-svg-dev", 1, ""},
        {"only a test package missing, for running", true, true, "app", "xvfb", 0, ""},
        {"only a test package missing, for the tests", false, true, "", "xvfb", 0,
         "apt-get update -qq\napt-get install -y -qq --no-install-recommends xvfb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TemporaryFolder folder;
        ::chmod(folder.path().c_str(), 0755);
        const fs::path bin = folder.path() / "bin";
        const fs::path calls = folder.path() / "calls";
        fs::create_directories(bin);
        std::ofstream(calls).close();
        ::chmod(calls.c_str(), 0666);
        writeProgram(bin / "dpkg-query",
                     "#!/bin/sh\nfor name; do :; done\ncase \" " + c.missing +
                         " \" in *\" $name \"*) printf 'unknown ok not-installed' ;; *) printf 'install ok installed' ;; "
                         "esac\n");
        writeProgram(bin / "apt-get", "#!/bin/sh\necho \"apt-get $*\" >>'" + calls.string() + "'\n");
        if (c.hasSudo) writeProgram(bin / "sudo", "#!/bin/sh\necho \"sudo $*\" >>'" + calls.string() + "'\n");
        // The PATH holds the stand-ins and the shell and env the script runs on, nothing else:
        // a sudo of the machine's own must not be found.
        for (const char* tool : {"/bin/bash", "/usr/bin/env"})
            fs::create_symlink(tool, bin / fs::path(tool).filename());
        // A copy of the script, since the checkout itself may lie in a folder the other user
        // cannot enter (a clone in a private temporary folder).
        const fs::path script = folder.path() / "install-deps";
        fs::copy_file(MURMURLINE_SOURCE_DIR "/scripts/install-deps", script);
        ::chmod(script.c_str(), 0755);
        std::string command = "env -i PATH='" + bin.string() + "' '" + script.string() + "' " + c.group;
        if (c.asUser) command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
        const auto run = Subprocess::run({"/bin/sh", "-c", command + " >/dev/null 2>&1"});
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(readFile(calls), c.calls);
    }
}

}  // namespace
}  // namespace murmurline

/*
 * Runs the built program through a shell with four sets of options and checks its exit code,
 * standard output and standard error. The streams come back by separate routes, so text printed on
 * the wrong one fails the case. The expected version text comes from AppUpdater and follows the
 * build.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Support/Subprocess.h"
#include "System/AppUpdater.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

// The program of the same build as this test.
std::string program() {
    return (std::filesystem::path(MURMURLINE_BINARY_DIR) / "src" / "App" / "murmurline").string();
}

TEST(EntryPoint, AnswersItsOptionsAndRefusesUnknownOnes) {
    ASSERT_TRUE(std::filesystem::exists(program())) << program();
    const struct {
        std::string arguments;
        int exitCode;
        std::string standardOutput;
        std::string standardError;
    } cases[] = {
        {"--help", 0,
         "Usage: murmurline [--help | --version]\n"
         "Push-to-talk dictation: hold the key, speak, release.\n",
         ""},
        {"--version", 0, "Vocalith " + AppUpdater::versionDescription() + "\n", ""},
        {"--bogus", 2, "", "murmurline: unknown option --bogus\nUsage: murmurline [--help | --version]\n"},
        {"setup --help", 2, "", "murmurline: unknown option setup\nUsage: murmurline [--help | --version]\n"},
    };
    const TemporaryFolder folder;
    const auto out = folder.path() / "standard-output";
    for (const auto& c : cases) {
        // Standard error through the pipe, standard output into a file.
        const auto errors = Subprocess::run(
            {"/bin/sh", "-c", "\"$0\" " + c.arguments + " 2>&1 >\"$1\"; echo \"exit $?\"", program(), out.string()});
        std::string output;
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) output.append(buffer, n);
            std::fclose(f);
        }
        EXPECT_EQ(errors.output, c.standardError + "exit " + std::to_string(c.exitCode) + "\n") << c.arguments;
        EXPECT_EQ(output, c.standardOutput) << c.arguments;
    }
}

}  // namespace
}  // namespace murmurline

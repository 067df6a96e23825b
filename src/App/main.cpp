// Murmurline's process entry point: installs the platform's log and preferences, then
// reports what setup still needs.
#include "App/AppPreferences.h"
#include "Platform/Linux/JournalSystemLog.h"
#include "Platform/Linux/JsonDefaultsStore.h"
#include "System/Logger.h"

#include <cstdio>
#include <memory>
#include <string_view>

namespace {

constexpr const char* usage = "Usage: murmurline [--help | --version]\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace murmurline;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            std::fputs("Push-to-talk dictation: hold the key, speak, release.\n", stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("Vocalith %s\n", MURMURLINE_VERSION);
            return 0;
        }
        std::fprintf(stderr, "murmurline: unknown option %s\n", argv[i]);
        std::fputs(usage, stderr);
        return 2;
    }
    Logger::installDestination(std::make_shared<JournalSystemLog>());
    JsonDefaultsStore defaults(JsonDefaultsStore::standardPath());
    AppPreferences preferences(defaults);

    std::printf("Murmurline\n");
    std::printf("Preferences: %s\n", defaults.file().c_str());
    std::printf("Setup completed: %s\n", preferences.completedOnboarding() ? "yes" : "no");
    return 0;
}

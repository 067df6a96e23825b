// Murmurline's process entry point: installs the platform's log and preferences, then
// reports what setup still needs.
#include "App/AppPreferences.h"
#include "Platform/Linux/JournalSystemLog.h"
#include "Platform/Linux/JsonDefaultsStore.h"
#include "System/Logger.h"

#include <cstdio>
#include <memory>

int main() {
    using namespace murmurline;
    Logger::installDestination(std::make_shared<JournalSystemLog>());
    JsonDefaultsStore defaults(JsonDefaultsStore::standardPath());
    AppPreferences preferences(defaults);

    std::printf("Murmurline\n");
    std::printf("Preferences: %s\n", defaults.file().c_str());
    std::printf("Setup completed: %s\n", preferences.completedOnboarding() ? "yes" : "no");
    return 0;
}

// The preferences file: the user may edit it by hand, a crash may leave it half written, and
// another version of the program may have written entries this one does not understand. It is
// read up to its size limit of a megabyte, so the runs go that far. Whatever the store makes of
// a file, what it writes back it must read back.
#include <cstdlib>
#include <filesystem>

#include "FuzzInput.h"
#include "Platform/Linux/JsonDefaultsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    const auto folder = fuzz::freshFolder("preferences");
    const auto file = folder / "defaults.json";
    fuzz::writeFile(file, data, size);
    {
        JsonDefaultsStore store(file);
        for (const char* key : {"completedOnboarding", "selectedInputDeviceName", "usage.totalWords", "a", ""})
            (void)store.value(key);
        if (!store.setValue("fuzz", DefaultsStore::Value(std::string("value")))) return 0;
    }
    const auto entries = [&] {
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    };
    const auto before = entries();
    JsonDefaultsStore reopened(file);
    // Set aside, or without the value just saved: the store wrote a file it refuses.
    if (entries() != before || reopened.value("fuzz") != DefaultsStore::Value(std::string("value"))) std::abort();
    return 0;
}

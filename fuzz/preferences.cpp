// The preferences file: the user may edit it by hand, and a crash may leave it half written.
#include "FuzzInput.h"
#include "Platform/Linux/JsonDefaultsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    JsonDefaultsStore store(fuzz::inputFile(data, size, "preferences.json"));
    for (const char* key : {"selectedLanguage", "hotkey", "postProcessingEnabled", "a", ""}) (void)store.value(key);
    (void)store.setValue("fuzz", DefaultsStore::Value(std::string("value")));
    return 0;
}
